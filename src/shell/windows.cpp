/*
 * Wraps the platform's show, hide and focus calls for its callers; a second start takes the same
 * path as a plain showing of `main`, and closing depends on whether the tray icon is shown at that
 * moment.
 */
#include "shell/windows.hpp"

#include "runtime/services/window_service.hpp"
#include "shell/tray.hpp"

namespace mirv {

void show_main_window(app& a, const launch_token& launch) {
    platform& p = a.plat();
    if (!p.has_window("main")) return;
    if (!launch.empty()) (void)p.attach_launch("main", launch);
    (void)p.show_window("main");
    (void)p.unminimize_window("main");
    (void)p.focus_window("main");
}

void close_window(app& a, const std::string& label) {
    platform& p = a.plat();
    if (!p.tray_shown()) {
        if (label == "main") return quit_program(a);
        (void)p.hide_window(label);
        return;
    }
    (void)p.hide_window(label);
    // Sent whichever window was hidden, even if the hide failed, since its result is dropped.
    a.events().emit(window_service::hidden_event, json(nullptr));
}

void on_second_instance(app& a, const std::vector<std::string>&, const std::string&, const launch_token& launch) {
    show_main_window(a, launch);
}

}  // namespace mirv
