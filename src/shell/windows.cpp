#include "shell/windows.hpp"

namespace mirv {

void show_main_window(app& a) {
    platform& p = a.plat();
    if (!p.has_window("main")) return;
    (void)p.show_window("main");
    (void)p.unminimize_window("main");
    (void)p.focus_window("main");
}

}  // namespace mirv
