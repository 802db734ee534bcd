#pragma once
// The "dialog" service on GTK: open and save dialogs (GtkFileChooserNative) and message boxes.
// Every picked path is handed to `on_picked` (the file-system scope admits it) before the page
// receives it.

#include <functional>

#include "runtime/app.hpp"

namespace mirv {

class dialog_service : public service {
public:
    using picked_fn = std::function<void(const std::string& path, bool directory)>;
    explicit dialog_service(picked_fn on_picked) : on_picked_(std::move(on_picked)) {}
    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;

private:
    picked_fn on_picked_;
};

}  // namespace mirv
