#pragma once
// The name of the GL renderer that the display gives (GL_RENDERER), read through EGL the way
// the page engine itself reaches GL.

#include <gdk/gdk.h>

#include <string>

namespace mirv {

// GL_RENDERER of a context made on `display` through EGL; empty when none can be made. The
// display's EGL connection is left initialized: the page engine opens the same one next and
// finds it ready (so the driver is loaded once).
std::string display_gl_renderer(GdkDisplay* display);

}  // namespace mirv
