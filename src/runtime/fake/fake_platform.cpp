#include "runtime/fake/fake_platform.hpp"

namespace mirv {

fake_platform::fake_platform() {
    windows["main"] = {true, false, true};
    windows["widget"] = {};
    windows["widget-settings"] = {};
}

std::vector<std::string> fake_platform::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : windows) out.push_back(k);
    return out;
}

result<void> fake_platform::show_window(const std::string& label) {
    ops.push_back("show " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    it->second.visible = true;
    return {};
}

result<void> fake_platform::hide_window(const std::string& label) {
    ops.push_back("hide " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    it->second.visible = false;
    return {};
}

result<void> fake_platform::unminimize_window(const std::string& label) {
    ops.push_back("unminimize " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    it->second.minimized = false;
    return {};
}

result<void> fake_platform::focus_window(const std::string& label) {
    ops.push_back("focus " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    for (auto& [k, w] : windows) w.focused = false;
    it->second.focused = true;
    return {};
}

result<bool> fake_platform::window_visible(const std::string& label) const {
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    return it->second.visible;
}

void fake_platform::eval_in_page(const std::string& label, const std::string& script) {
    scripts.emplace_back(label, script);
}

result<void> fake_platform::set_tray(const tray_spec& spec) {
    if (!fail_tray.empty()) return fail(fail_tray);
    tray = spec;
    tray_exists = true;
    ops.push_back("tray " + spec.id);
    return {};
}

result<void> fake_platform::set_tray_menu(const std::vector<menu_item>& menu) {
    if (!fail_tray.empty()) return fail(fail_tray);
    if (!tray_exists) return fail("no tray icon");
    tray.menu = menu;
    ops.push_back("tray-menu");
    return {};
}

result<void> fake_platform::set_tray_tooltip(const std::string& tooltip) {
    if (!fail_tray.empty()) return fail(fail_tray);
    if (!tray_exists) return fail("no tray icon");
    tray.tooltip = tooltip;
    ops.push_back("tray-tooltip");
    return {};
}

}  // namespace mirv
