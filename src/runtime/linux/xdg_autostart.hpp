#pragma once
// Start at login as an XDG autostart entry, ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/mirv.desktop,
// whose Exec line starts the program with no arguments and whose TryExec names the same program,
// so that a desktop skips the entry once the program is gone (uninstalled, package removed). The
// entry counts as on when it exists and is not switched off inside (Hidden=true or
// X-GNOME-Autostart-enabled=false).

#include <filesystem>
#include <string>

#include "runtime/platform.hpp"

namespace mirv {

class xdg_autostart : public autostart_backend {
public:
    // The running executable (current_executable()), named `product_name` in the entry and shown
    // with the theme icon `icon_name` (none when empty).
    xdg_autostart(std::string product_name, std::string icon_name);
    xdg_autostart(std::string product_name, std::string icon_name, std::string exe_path);

    result<bool> is_enabled() override;
    result<void> enable() override;
    result<void> disable() override;

    // The entry's file; "no config dir" when neither variable gives an absolute folder.
    static result<std::filesystem::path> entry_path();
    // The entry's text for a program path.
    static std::string desktop_entry(const std::string& product_name, const std::string& icon_name,
                                     const std::string& exe_path);
    // One Exec argument, quoted by the desktop-entry rules and escaped as a string value.
    static std::string exec_argument(const std::string& arg);

private:
    std::string product_name_;
    std::string icon_name_;
    std::string exe_;
};

}  // namespace mirv
