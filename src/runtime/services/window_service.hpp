#pragma once
// The "window" service: the pages' window control. Every command takes an optional `label`
// (the calling window when absent) and, where it sets something, a `value`:
//   size     {type: "Logical"|"Physical", width, height}  (or {Logical: {width, height}})
//   position {type: "Logical"|"Physical", x, y}           (or {Physical: {x, y}})
// Sizes and positions are answered in physical pixels: {width, height}, {x, y}.

#include "runtime/app.hpp"

namespace mirv {

class window_service : public service {
public:
    // Told to every page when a window hides instead of closing.
    static constexpr const char* hidden_event = "mirv://window-hidden";
    // Told to a window's own pages when it gains (true) or loses (false) the keyboard focus.
    static constexpr const char* focus_changed_event = "window://focus-changed";

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
};

}  // namespace mirv
