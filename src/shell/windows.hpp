#pragma once
// Window operations shared by the tray and the second-start hand-over.

#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace mirv {

// Shows the window `main`, restores it from the minimised state and gives it the focus, in
// this order. A missing window does nothing; a failing step is ignored and the next one runs.
// With the launch token of a later start, the window first takes it up (attach_launch): the
// show ends that start's launch feedback and the focus is asked with its time.
void show_main_window(app& a, const launch_token& launch = {});

// The program was started again: the running one shows its main window for that start. The
// arguments and the working folder are not used.
void on_second_instance(app& a, const std::vector<std::string>& args, const std::string& cwd,
                        const launch_token& launch);

}  // namespace mirv
