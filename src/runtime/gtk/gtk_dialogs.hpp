#pragma once
// Open and save dialogs (GtkFileChooserNative) and message boxes over the program's windows.

#include <gtk/gtk.h>

#include <functional>

#include "runtime/platform.hpp"

namespace mirv {

class gtk_dialogs : public dialog_backend {
public:
    // Finds the window a dialog belongs to (null: no parent).
    explicit gtk_dialogs(std::function<GtkWindow*(const std::string& label)> parent_of)
        : parent_of_(std::move(parent_of)) {}

    void pick(const std::string& window, const file_dialog_request& request,
              std::function<void(std::optional<std::vector<std::string>>)> done) override;
    void message(const std::string& window, const message_dialog_request& request,
                 std::function<void(bool)> done) override;
    void message_and_wait(const message_dialog_request& request) override;

private:
    std::function<GtkWindow*(const std::string&)> parent_of_;
};

}  // namespace mirv
