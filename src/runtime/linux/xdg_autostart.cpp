#include "runtime/linux/xdg_autostart.hpp"

#include <cstdlib>
#include <fstream>

#include "runtime/executable.hpp"
#include "runtime/file_io.hpp"

namespace mirv {

namespace {

namespace fs = std::filesystem;

constexpr const char* entry_file = "mirv.desktop";

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Key and value of an entry line, blanks around "=" ignored.
bool key_value(const std::string& line, std::string& key, std::string& value) {
    auto eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
    return true;
}

// The escapes of a string value: a backslash and the control characters a path can hold.
std::string string_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string running_executable() {
    auto exe = current_executable();
    return exe ? exe->string() : std::string();
}

}  // namespace

xdg_autostart::xdg_autostart(std::string product_name, std::string icon_name)
    : xdg_autostart(std::move(product_name), std::move(icon_name), running_executable()) {}

xdg_autostart::xdg_autostart(std::string product_name, std::string icon_name, std::string exe_path)
    : product_name_(std::move(product_name)), icon_name_(std::move(icon_name)), exe_(std::move(exe_path)) {}

result<fs::path> xdg_autostart::entry_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "autostart" / entry_file;
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".config" / "autostart" / entry_file;
    return fail("no config dir");
}

std::string xdg_autostart::exec_argument(const std::string& arg) {
    // Quoting rule of the Exec key: inside double quotes, '"', '`', '$' and '\' take a
    // backslash; '%' is written "%%" (field codes). Then the string-value escapes apply on top,
    // so every backslash is doubled again and control characters are written as escapes.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return string_value(quoted);
}

std::string xdg_autostart::desktop_entry(const std::string& product_name, const std::string& icon_name,
                                         const std::string& exe_path) {
    std::string s;
    s += "[Desktop Entry]\n";
    s += "Type=Application\n";
    s += "Version=1.0\n";
    s += "Name=" + product_name + "\n";
    s += "Exec=" + exec_argument(exe_path) + "\n";
    // The path itself (no quoting, no field codes): a desktop checks that it is an executable
    // file before it starts the entry.
    s += "TryExec=" + string_value(exe_path) + "\n";
    if (!icon_name.empty()) s += "Icon=" + icon_name + "\n";
    s += "Terminal=false\n";
    s += "X-GNOME-Autostart-enabled=true\n";
    return s;
}

result<bool> xdg_autostart::is_enabled() {
    auto path = entry_path();
    if (!path) return path.err();
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return false;
    std::ifstream in(*path);
    if (!in) return fail("unable to read " + path->string());
    std::string line, key, value;
    while (std::getline(in, line)) {
        if (!key_value(line, key, value)) continue;
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

result<void> xdg_autostart::enable() {
    if (exe_.empty()) return fail("unable to find the running program");
    auto path = entry_path();
    if (!path) return path.err();
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail("unable to create " + path->parent_path().string() + ": " + ec.message());
    // Written beside it and renamed, so a crash never leaves half an entry.
    auto written = write_file_replacing(*path, desktop_entry(product_name_, icon_name_, exe_), file_access::as_umask);
    if (!written) return fail("unable to write " + path->string() + ": " + written.error_text());
    return {};
}

result<void> xdg_autostart::disable() {
    auto path = entry_path();
    if (!path) return path.err();
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return fail("unable to remove " + path->string() + ": " + ec.message());
    return {};
}

}  // namespace mirv
