#include "runtime/gtk/gtk_outside_destroy.hpp"

// The standard headers first: Xlib's internal header defines min and max as macros.
#include <algorithm>
#include <deque>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef min
#undef max

namespace mirv {

namespace {

// The windows seen destroyed, newest last (a few hundred are plenty: errors about a window come
// while its destruction is handled). Events and X errors come on the thread that talks to the
// display, GTK's.
constexpr std::size_t remembered = 256;
std::deque<XID> destroyed;
XErrorHandler gdk_handler = nullptr;

bool known_destroyed(XID w) { return std::find(destroyed.begin(), destroyed.end(), w) != destroyed.end(); }

void remember(XID w) {
    if (w == None || known_destroyed(w)) return;
    destroyed.push_back(w);
    if (destroyed.size() > remembered) destroyed.pop_front();
}

// Whether the DestroyNotify of `w` waits in Xlib's queue. Reads the queue only: an error handler
// may neither send requests nor read from the connection.
bool destroy_queued(Display* display, XID w) {
    for (_XQEvent* q = display->head; q; q = q->next)
        if (q->event.type == DestroyNotify && q->event.xdestroywindow.window == w) return true;
    return false;
}

int on_x_error(Display* display, XErrorEvent* e) {
    if ((e->error_code == BadWindow || e->error_code == BadDrawable) &&
        (known_destroyed(e->resourceid) || destroy_queued(display, e->resourceid)))
        return 0;
    return gdk_handler ? gdk_handler(display, e) : 0;
}

// The X ids of a GDK window and its native descendants.
void remember_tree(GdkWindow* gw) {
    if (gdk_window_has_native(gw)) remember(gdk_x11_window_get_xid(gw));
    GList* children = gdk_window_peek_children(gw);
    for (GList* c = children; c; c = c->next) remember_tree(static_cast<GdkWindow*>(c->data));
}

// Whether the window still exists on the server (a round trip, errors trapped).
bool exists(GdkDisplay* display, XID w) {
    XWindowAttributes attributes;
    gdk_x11_display_error_trap_push(display);
    const Status ok = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), w, &attributes);
    gdk_x11_display_error_trap_pop_ignored(display);
    return ok != 0;
}

GdkFilterReturn watch(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != DestroyNotify && e->type != UnmapNotify) return GDK_FILTER_CONTINUE;
    const bool destroy = e->type == DestroyNotify;
    const XID w = destroy ? e->xdestroywindow.window : e->xunmap.window;
    if (destroy) remember(w);
    auto* display = static_cast<GdkDisplay*>(data);
    GdkWindow* gw = gdk_x11_window_lookup_for_display(display, w);
    if (!gw || gdk_window_is_destroyed(gw)) return GDK_FILTER_CONTINUE;  // not ours, or GDK's own doing
    GdkWindow* top = gdk_window_get_toplevel(gw);
    gpointer widget = nullptr;
    gdk_window_get_user_data(top, &widget);
    if (!widget || !GTK_IS_WINDOW(widget)) return GDK_FILTER_CONTINUE;
    // A toplevel's unmap is a destruction when the window is gone (its DestroyNotify may not have
    // come in yet); every other unmap (hide, minimise) is left alone.
    if (!destroy && (gw != top || (!destroy_queued(e->xunmap.display, w) && exists(display, w))))
        return GDK_FILTER_CONTINUE;
    remember(w);
    remember_tree(top);
    // Everything asked of the server on the way is about windows that are gone: trapped.
    gdk_x11_display_error_trap_push(display);
    gtk_widget_destroy(GTK_WIDGET(widget));
    gdk_x11_display_error_trap_pop_ignored(display);
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void survive_outside_destroys(GdkDisplay* display) {
    if (!display || !GDK_IS_X11_DISPLAY(display) || gdk_handler) return;
    gdk_handler = XSetErrorHandler(&on_x_error);
    gdk_window_add_filter(nullptr, &watch, display);
}

}  // namespace mirv
