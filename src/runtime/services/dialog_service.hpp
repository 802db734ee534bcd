#pragma once
// The "dialog" service: open and save dialogs and message boxes through the platform's dialog
// backend. Every picked path is handed to `on_picked` (the file-system scope admits it) before
// the page receives it.
//
//   open    {options: {title?, defaultPath?, filters?, directory?, multiple?}}
//                          -> the path, a list of paths (multiple), or null when cancelled
//   save    {options: {title?, defaultPath?, filters?, askReplace?}} -> the path, or null
//                          (askReplace false: no question when the file chosen exists)
//   message {message, title?, kind?, buttons?, okLabel?, cancelLabel?}
//                          -> "Ok"/"Cancel", or "Yes"/"No" for the buttons "YesNo"

#include <functional>

#include "runtime/app.hpp"

namespace mirv {

class dialog_service : public service {
public:
    using picked_fn = std::function<void(const std::string& path, bool directory)>;
    dialog_service(dialog_backend& backend, picked_fn on_picked)
        : backend_(backend), on_picked_(std::move(on_picked)) {}
    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;

private:
    dialog_backend& backend_;
    picked_fn on_picked_;
};

}  // namespace mirv
