#pragma once
// The "autostart" service: start at login, through the platform's autostart backend.
//
//   is_enabled {} -> true when the program starts at login
//   enable     {} -> null; the program starts at login from now on
//   disable    {} -> null; it no longer does (when it did not, no error)

#include <functional>

#include "runtime/app.hpp"

namespace mirv {

class autostart_service : public service {
public:
    // Told the state each command found or made (on after a read that says so or an enable,
    // off likewise), on the thread that ran the command.
    using state_observer = std::function<void(bool on)>;

    explicit autostart_service(autostart_backend& backend, state_observer observer = {})
        : backend_(backend), observer_(std::move(observer)) {}

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;

private:
    void tell(bool on) const {
        if (observer_) observer_(on);
    }

    autostart_backend& backend_;
    state_observer observer_;
};

}  // namespace mirv
