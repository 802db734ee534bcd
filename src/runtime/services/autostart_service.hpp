#pragma once
// The "autostart" service: start at login, through the platform's autostart backend.
//
//   is_enabled {} -> true when the program starts at login
//   enable     {} -> null; the program starts at login from now on
//   disable    {} -> null; it no longer does (when it did not, no error)

#include "runtime/app.hpp"

namespace mirv {

class autostart_service : public service {
public:
    explicit autostart_service(autostart_backend& backend) : backend_(backend) {}

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;

private:
    autostart_backend& backend_;
};

}  // namespace mirv
