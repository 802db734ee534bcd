#pragma once
// The "app" service: the program's identity for the pages.
//
//   name {} -> "岚 Mirv"     version {} -> "0.31.1"     identifier {} -> "com.volenix.mirv"
//
// The group's other commands (the bundle type, listeners, the runtime's own version, ...)
// answer "not supported on this platform"; no page calls them.

#include "runtime/app.hpp"

namespace mirv {

class app_info_service : public service {
public:
    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
};

}  // namespace mirv
