#pragma once
// A recording platform for unit tests: windows are plain records, scripts and tray changes
// are logged, posted work runs at once (the test thread is the "main" thread).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/platform.hpp"

namespace mirv {

class fake_platform : public platform {
public:
    struct window_rec {
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        bool maximized = false;
        bool on_top = false;
        bool on_bottom = false;
        window_geometry geometry{100, 100, 1080, 720};  // physical
        std::optional<std::pair<double, double>> min_size;  // physical
        std::string title;
    };
    double scale = 1.0;
    monitor_info monitor{"fake", 0, 0, 1920, 1080, 1.0};

    fake_platform();

    bool has_window(const std::string& label) const override { return windows.count(label) > 0; }
    std::vector<std::string> window_labels() const override;
    result<void> show_window(const std::string& label) override;
    result<void> hide_window(const std::string& label) override;
    result<void> unminimize_window(const std::string& label) override;
    result<void> focus_window(const std::string& label) override;
    result<bool> window_visible(const std::string& label) const override;
    result<window_geometry> inner_geometry(const std::string& label) const override;
    result<window_geometry> outer_geometry(const std::string& label) const override { return inner_geometry(label); }
    result<double> scale_factor(const std::string& label) const override;
    result<bool> is_maximized(const std::string& label) const override;
    result<bool> is_minimized(const std::string& label) const override;
    result<void> set_maximized(const std::string& label, bool maximized) override;
    result<void> minimize_window(const std::string& label) override;
    result<void> set_size(const std::string& label, double width, double height, bool logical) override;
    result<void> set_min_size(const std::string& label, std::optional<std::pair<double, double>> size,
                              bool logical) override;
    result<void> set_position(const std::string& label, double x, double y, bool logical) override;
    result<void> set_always_on_top(const std::string& label, bool on_top) override;
    result<void> set_always_on_bottom(const std::string& label, bool on_bottom) override;
    result<monitor_info> current_monitor(const std::string& label) const override;
    result<std::string> window_title(const std::string& label) const override;
    void eval_in_page(const std::string& label, const std::string& script) override;
    result<void> set_tray(const tray_spec& spec) override;
    result<void> set_tray_menu(const std::vector<menu_item>& menu) override;
    result<void> set_tray_tooltip(const std::string& tooltip) override;
    void set_tray_handlers(std::function<void(const std::string&)> on_menu, std::function<void()> on_click) override {
        tray_menu_handler = std::move(on_menu);
        tray_click_handler = std::move(on_click);
    }
    void repaint_desktop() override { ++repaints; }
    void post(std::function<void()> fn) override { fn(); }
    bool on_main_thread() const override { return true; }
    void exit(int code) override { exit_code = code; }

    std::map<std::string, window_rec> windows;
    std::vector<std::pair<std::string, std::string>> scripts;  // (window, script)
    std::vector<std::string> ops;                               // "show main", "hide widget", ...
    bool tray_exists = false;
    tray_spec tray;
    std::string fail_tray;  // when set, tray calls fail with this text
    std::function<void(const std::string&)> tray_menu_handler;  // simulate a menu pick
    std::function<void()> tray_click_handler;                    // simulate a left click
    int repaints = 0;
    int exit_code = -1;
};

}  // namespace mirv
