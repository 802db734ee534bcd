#pragma once
// The application icon as pixbufs, for the windows and the tray.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>
#include <vector>

#include "runtime/icon_image.hpp"

namespace mirv {

// One pixbuf per image that decodes, in the images' order; the caller owns a reference to each.
std::vector<GdkPixbuf*> icon_pixbufs(std::span<const icon_image> images);

// Every window of the process takes the icon (X11: _NET_WM_ICON with each size).
void set_default_window_icon(std::span<const icon_image> images);

}  // namespace mirv
