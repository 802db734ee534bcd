#pragma once
// Another X client may destroy one of our windows (any client may destroy any window; `xdotool
// windowclose` does). GDK learns of it only when it handles the window's DestroyNotify: until then
// GTK and the web view still make requests on the window, and GDK takes the X server's errors
// about them as fatal (the program ends with "BadDrawable"); after it, GTK and the web view tear
// down a widget whose window is gone (criticals about a missing frame clock).
//
// So the GTK window of a toplevel destroyed from outside is destroyed by GTK itself as soon as
// the destruction shows (the toplevel's UnmapNotify, when the window is gone on the server, or
// its DestroyNotify), before GDK handles it, with the errors of that teardown trapped: it runs
// as for any window the program destroys, and GDK's own handling of the DestroyNotify finds the
// window destroyed already. X errors about windows known to be destroyed (seen, or with their
// DestroyNotify queued) are dropped; every other X error goes to GDK's handler as before.

#include <gdk/gdk.h>

namespace mirv {

// Watches the display's events and installs the error handler (X11 only; once per process).
void survive_outside_destroys(GdkDisplay* display);

}  // namespace mirv
