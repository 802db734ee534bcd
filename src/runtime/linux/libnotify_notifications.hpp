#pragma once
// Desktop notifications through libnotify. All D-Bus work runs on the backend's own thread with
// its own main context (started with the first request), so a slow or missing notification
// server never blocks the event loop, and clicks ("ActionInvoked") are received there. Every
// notification carries the action "default" when the server supports actions, which servers
// invoke on a click of the notification itself. A body goes to the server as plain text. From its
// start the thread watches the server's bus name, so that a server that comes after the program
// (a desktop whose daemon starts late) or goes away is told.

#include <memory>
#include <string>

#include "runtime/platform.hpp"

namespace mirv {

class libnotify_notifications : public notification_backend {
public:
    static constexpr const char* default_action = "default";

    // `app_name` is the name the server shows for our notifications.
    explicit libnotify_notifications(std::string app_name);
    ~libnotify_notifications() override;  // ends the thread after what is queued to it

    void query_server(std::function<void(bool)> done) override;
    void show(notification_request request, std::function<void(result<void>)> done) override;
    void set_action_handler(action_handler handler) override;
    void set_server_handler(std::function<void(bool)> handler) override;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace mirv
