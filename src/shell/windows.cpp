#include "shell/windows.hpp"

namespace mirv {

void show_main_window(app& a, const launch_token& launch) {
    platform& p = a.plat();
    if (!p.has_window("main")) return;
    if (!launch.empty()) (void)p.attach_launch("main", launch);
    (void)p.show_window("main");
    (void)p.unminimize_window("main");
    (void)p.focus_window("main");
}

void on_second_instance(app& a, const std::vector<std::string>&, const std::string&, const launch_token& launch) {
    show_main_window(a, launch);
}

}  // namespace mirv
