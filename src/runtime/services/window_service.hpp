#pragma once
// The "window" service: the pages' window control. Every command takes an optional `label`
// (the calling window when absent; another window only when the window table lets the caller
// act on it) and, where it sets something, a `value`:
//   size     {type: "Logical"|"Physical", width, height}  (or {Logical: {width, height}})
//   position {type: "Logical"|"Physical", x, y}           (or {Physical: {x, y}})
// Sizes and positions are answered in physical pixels: {width, height}, {x, y}.

#include <functional>
#include <string>

#include "runtime/app.hpp"

namespace mirv {

class window_service : public service {
public:
    // Told to every page when a window hides instead of closing.
    static constexpr const char* hidden_event = "mirv://window-hidden";
    // Told to a window's own pages when it gains (true) or loses (false) the keyboard focus.
    static constexpr const char* focus_changed_event = "window://focus-changed";
    // Told to a window's own pages when the window manager puts it into (true) or takes it out of
    // (false) its "above" state.
    static constexpr const char* above_changed_event = "window://above-changed";

    // Whether the page of window `caller` may act on window `target` (another window).
    using control_rule = std::function<bool(const std::string& caller, const std::string& target)>;

    // Without a rule a page acts on its own window only.
    explicit window_service(control_rule may_control = {}) : may_control_(std::move(may_control)) {}

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;

private:
    control_rule may_control_;
};

}  // namespace mirv
