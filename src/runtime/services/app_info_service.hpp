#pragma once
// The "app" service: the program's identity for the pages.
//
//   name {} -> the product name     version {} -> "major.minor.patch"     identifier {} -> the id
//
// The group's other commands (the bundle type, listeners, the runtime's own version, ...)
// answer "not supported on this platform"; no page calls them.

#include <string>

#include "runtime/app.hpp"

namespace mirv {

struct app_identity {
    std::string name;
    std::string version;
    std::string identifier;
};

class app_info_service : public service {
public:
    explicit app_info_service(app_identity identity) : identity_(std::move(identity)) {}
    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;

private:
    app_identity identity_;
};

}  // namespace mirv
