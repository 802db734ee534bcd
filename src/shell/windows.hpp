#pragma once
// Window operations shared by the tray and the second-start hand-over.

#include "runtime/app.hpp"

namespace mirv {

// Shows the window `main`, restores it from the minimised state and gives it the focus, in
// this order. A missing window does nothing; a failing step is ignored and the next one runs.
void show_main_window(app& a);

}  // namespace mirv
