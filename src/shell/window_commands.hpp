#pragma once
// The shell's own commands and handlers around its windows: `app_version` (the version the
// pages show), `widget_repaint` (redraws the desktop under the widget), and what a window's
// close request and focus change do.

#include "runtime/app.hpp"

namespace mirv {

// `app_version` and `widget_repaint`; the window manager's word on a window's "above" state goes
// to that window's pages as "window://above-changed" with true or false.
void register_window_commands(app& a);

// A window's close request: see close_window (shell/windows.hpp).
void on_window_close_requested(app& a, const std::string& label);

// A window gained or lost the keyboard focus: its own pages hear "window://focus-changed" with
// true or false.
void on_window_focus_changed(app& a, const std::string& label, bool focused);

}  // namespace mirv
