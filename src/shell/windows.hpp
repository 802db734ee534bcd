#pragma once
// Window operations shared by the tray, the second-start hand-over and a window's close.

#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace mirv {

// Shows the window `main`, restores it from the minimised state and gives it the focus, in
// this order. A missing window does nothing; a failing step is ignored and the next one runs.
// With the launch token of a later start, the window first takes it up (attach_launch): the
// show ends that start's launch feedback and the focus is asked with its time.
void show_main_window(app& a, const launch_token& launch = {});

// A window asked to close (the window manager's close). With a tray to come back from, the
// window hides and every page hears "mirv://window-hidden". With no tray host showing the icon
// there is no way back to a hidden main window: closing `main` ends the program as the tray's
// quit does, and the other windows only hide (no page is told of a tray that is not there).
void close_window(app& a, const std::string& label);

// The program was started again: the running one shows its main window for that start. The
// arguments and the working folder are not used.
void on_second_instance(app& a, const std::vector<std::string>& args, const std::string& cwd,
                        const launch_token& launch);

}  // namespace mirv
