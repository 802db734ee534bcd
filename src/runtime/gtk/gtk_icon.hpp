#pragma once
// The compiled-in application icon as pixbufs, for the windows and the tray.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

namespace mirv {

// One pixbuf per compiled size, smallest first; the caller owns a reference to each.
std::vector<GdkPixbuf*> app_icon_pixbufs();

// Every window of the process takes the icon (X11: _NET_WM_ICON with each size).
void set_default_window_icon();

}  // namespace mirv
