#pragma once
// The "event" service: listen, unlisten, emit and emit_to from the pages.

#include "runtime/app.hpp"

namespace mirv {

class event_service : public service {
public:
    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;
};

}  // namespace mirv
