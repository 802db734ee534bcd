#pragma once
// The "notification" service: desktop notifications through the platform's notification backend.
//
//   is_permission_granted {}                         -> true when a notification server answers
//   request_permission    {}                         -> "granted" or "denied" (the same test)
//   notify                {options: {id?, title, body?}} -> null once handed to the server
//   register_listener     {event}                    -> a listener id; the calling window then
//                                                       receives `action_event` on clicks
//   remove_listener       {event, channelId}         -> null
//
// The click event's payload is {actionId, notification: {id, title, body}} with the id the page
// gave (notification null when the server reports a click on one no longer known).
//
// A notification server coming onto the session bus or leaving it is told to every listening
// page as `server_event` with {running}: the permission's answer has changed.

#include <memory>
#include <string>

#include "runtime/app.hpp"

namespace mirv {

class notification_service : public service {
public:
    static constexpr const char* action_event = "notification://action-performed";
    static constexpr const char* server_event = "notification://server-changed";

    explicit notification_service(notification_backend& backend);
    ~notification_service() override;

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;

private:
    struct listeners;
    notification_backend& backend_;
    std::shared_ptr<listeners> listeners_;
};

}  // namespace mirv
