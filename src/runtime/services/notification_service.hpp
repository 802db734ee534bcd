#pragma once
// The "notification" service: desktop notifications through libnotify.
//
//   is_permission_granted {}                         -> true when a notification server answers
//   request_permission    {}                         -> "granted" or "denied" (the same test)
//   notify                {options: {id?, title, body?}} -> null once handed to the server
//   register_listener     {event}                    -> a listener id; the calling window then
//                                                       receives `action_event` on clicks
//   remove_listener       {event, channelId}         -> null
//
// All D-Bus work runs on the service's own thread with its own main context, so a slow or
// missing notification server never blocks the event loop, and clicks ("ActionInvoked") are
// received there and handed to the event bus. Every notification carries the action
// "default" when the server supports actions, which servers invoke on a click of the
// notification itself. The click event's payload is
//   {actionId: "default", notification: {id, title, body}}
// with the id the page gave.

#include <memory>
#include <string>

#include "runtime/app.hpp"

namespace mirv {

class notification_service : public service {
public:
    static constexpr const char* action_event = "notification://action-performed";

    notification_service();
    ~notification_service() override;

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace mirv
