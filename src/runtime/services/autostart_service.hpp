#pragma once
// The "autostart" service: start at login as an XDG autostart entry,
// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/mirv.desktop, whose Exec line starts the
// running executable with no arguments.
//
//   is_enabled {} -> true when the entry exists and is not switched off inside
//                    (Hidden=true or X-GNOME-Autostart-enabled=false)
//   enable     {} -> null; writes the entry (replacing a switched-off one)
//   disable    {} -> null; removes the entry (no entry is no error)

#include <filesystem>
#include <string>

#include "runtime/app.hpp"

namespace mirv {

class autostart_service : public service {
public:
    autostart_service();                               // the running executable (/proc/self/exe)
    explicit autostart_service(std::string exe_path);  // a given program path

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;

    // ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/mirv.desktop; "no config dir" when neither
    // gives an absolute folder.
    static result<std::filesystem::path> entry_path();
    // The entry's text for a program path.
    static std::string desktop_entry(const std::string& exe_path);
    // One Exec argument, quoted by the desktop-entry rules and escaped as a string value.
    static std::string exec_argument(const std::string& arg);

    result<bool> is_enabled() const;
    result<void> enable() const;
    result<void> disable() const;

private:
    std::string exe_;
};

}  // namespace mirv
