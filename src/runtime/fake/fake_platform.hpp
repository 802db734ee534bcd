#pragma once
// A recording platform for unit tests: windows are plain records, scripts and tray changes
// are logged, posted work runs at once (the test thread is the "main" thread).

#include <map>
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
    };

    fake_platform();

    bool has_window(const std::string& label) const override { return windows.count(label) > 0; }
    std::vector<std::string> window_labels() const override;
    result<void> show_window(const std::string& label) override;
    result<void> hide_window(const std::string& label) override;
    result<void> unminimize_window(const std::string& label) override;
    result<void> focus_window(const std::string& label) override;
    result<bool> window_visible(const std::string& label) const override;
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
