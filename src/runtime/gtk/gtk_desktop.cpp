#include "runtime/gtk/gtk_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace mirv {

namespace {

// X11 window sizes are 16-bit on the wire; servers refuse more than this.
constexpr int x_max_extent = 32767;

// The card's desktop layer while it waits to be mapped (attach of a hidden card).
constexpr const char* pending_layer_key = "mirv-pending-layer";
constexpr const char* map_hook_key = "mirv-layer-map-hook";

Display* x_display() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(d);
}

// Runs `fn` with X errors trapped (a window may vanish between two requests).
template <class F>
void trapped(F&& fn) {
    GdkDisplay* d = gdk_display_get_default();
    gdk_x11_display_error_trap_push(d);
    fn();
    gdk_x11_display_error_trap_pop_ignored(d);
}

// A 32-bit property of X ids or atoms; empty when it is absent.
std::vector<unsigned long> long_property(Display* dpy, Window w, Atom property, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && actual == type && format == 32) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

bool is_desktop_window(Display* dpy, Window w) {
    const Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
    const Atom desktop = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    for (unsigned long t : long_property(dpy, w, type, XA_ATOM))
        if (t == desktop) return true;
    return false;
}

bool window_manager_runs(Display* dpy) {
    Window root = DefaultRootWindow(dpy);
    auto check = long_property(dpy, root, XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW);
    return !check.empty() && check[0] != 0;
}

// Directly above `layer`: asked of the window manager (restack above the sibling, then the
// bottom of the card's own layer, which is just above the desktop layer), or done at once when
// no window manager runs.
void stack_above(GtkWindow* card, native_window layer) {
    Display* dpy = x_display();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(card));
    if (!dpy || !gw) return;
    const Window xid = gdk_x11_window_get_xid(gw);
    trapped([&] {
        if (window_manager_runs(dpy)) {
            XEvent e;
            std::memset(&e, 0, sizeof e);
            e.xclient.type = ClientMessage;
            e.xclient.window = xid;
            e.xclient.message_type = XInternAtom(dpy, "_NET_RESTACK_WINDOW", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;  // from a pager-like source: honoured without focus rules
            e.xclient.data.l[1] = static_cast<long>(layer);
            e.xclient.data.l[2] = Above;
            XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XLowerWindow(dpy, xid);
        } else {
            XWindowChanges changes{};
            changes.sibling = static_cast<Window>(layer);
            changes.stack_mode = Above;
            XConfigureWindow(dpy, xid, CWSibling | CWStackMode, &changes);
        }
        XFlush(dpy);
    });
}

gboolean on_card_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
    auto layer =
        static_cast<native_window>(reinterpret_cast<guintptr>(g_object_get_data(G_OBJECT(widget), pending_layer_key)));
    if (layer != 0) {
        g_object_set_data(G_OBJECT(widget), pending_layer_key, nullptr);
        stack_above(GTK_WINDOW(widget), layer);
    }
    return FALSE;
}

int scale_of(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

// Whether a compositor places the windows: GTK on Wayland, or on an X server that is XWayland
// (its screens are named XWAYLAND0, XWAYLAND1, ...).
bool compositor_places_windows() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return false;
    if (!GDK_IS_X11_DISPLAY(d)) return true;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
        const char* model = gdk_monitor_get_model(gdk_display_get_monitor(d, i));
        if (model && g_str_has_prefix(model, "XWAYLAND")) return true;
    }
    return false;
}

// A shown X11 window in a session whose compositor places the windows: the requests on it are
// checked. (A hidden window's requests are kept for its next show, and are taken as done.)
GdkWindow* checked_window(GtkWindow* w) {
    if (!compositor_places_windows() || !x_display() || !gtk_widget_get_mapped(GTK_WIDGET(w))) return nullptr;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    return gw && GDK_IS_X11_WINDOW(gw) ? gw : nullptr;
}

// How long a checked request waits for the window manager, which answers a request at once when
// it carries it out.
constexpr auto wm_answer_wait = std::chrono::milliseconds(250);

// Waits until `done` holds, at most wm_answer_wait; `done` asks the X server (a round trip), so
// it sees what the window manager did meanwhile.
template <class F>
bool settles(F&& done) {
    const auto until = std::chrono::steady_clock::now() + wm_answer_wait;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        g_usleep(2000);
    }
}

// Whether the window manager lists this _NET_WM_STATE_ state among the ones it supports.
bool wm_supports(Display* dpy, const char* state) {
    const Atom wanted = XInternAtom(dpy, state, False);
    for (unsigned long a :
         long_property(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM))
        if (a == wanted) return true;
    return false;
}

// Whether the window's _NET_WM_STATE holds this state now.
bool has_state(Display* dpy, GdkWindow* gw, const char* state) {
    const Atom wanted = XInternAtom(dpy, state, False);
    bool found = false;
    trapped([&] {
        for (unsigned long a :
             long_property(dpy, gdk_x11_window_get_xid(gw), XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM))
            if (a == wanted) found = true;
    });
    return found;
}

// A checked stacking state: on only where the window manager supports it and shows it on the
// window once it answered; off once the window no longer shows it.
bool state_settles(GdkWindow* gw, const char* state, bool on) {
    Display* dpy = x_display();
    if (on && !wm_supports(dpy, state)) return false;
    return settles([&] { return has_state(dpy, gw, state) == on; });
}

}  // namespace

gtk_desktop::gtk_desktop(std::function<GtkWindow*(const std::string&)> by_label,
                         std::function<std::vector<GtkWindow*>()> all)
    : by_label_(std::move(by_label)), all_(std::move(all)) {}

result<native_window> gtk_desktop::window_handle(const std::string& label) {
    GtkWindow* w = by_label_(label);
    if (!w) return fail("window not found: " + label);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return native_window{0};
    return static_cast<native_window>(gdk_x11_window_get_xid(gw));
}

GtkWindow* gtk_desktop::ours(native_window window) const {
    for (GtkWindow* w : all_()) {
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        if (gw && GDK_IS_X11_WINDOW(gw) && gdk_x11_window_get_xid(gw) == window) return w;
    }
    return nullptr;
}

bool gtk_desktop::move(native_window window, std::int32_t x, std::int32_t y) {
    GtkWindow* w = ours(window);
    if (!w) return true;
    const int s = scale_of(w);
    gtk_window_move(w, x / s, y / s);
    GdkWindow* gw = checked_window(w);
    if (!gw) return true;
    // GTK sends the move of a shown window when it next lays it out: ask now, and see where the
    // window manager leaves the window (its frame's corner is the position asked).
    gdk_window_move(gw, x / s, y / s);
    return settles([&] {
        GdkRectangle frame{};
        trapped([&] { gdk_window_get_frame_extents(gw, &frame); });
        return frame.x == x / s && frame.y == y / s;
    });
}

void gtk_desktop::resize(native_window window, std::int32_t width, std::int32_t height) {
    GtkWindow* w = ours(window);
    if (!w) return;
    const int s = scale_of(w);
    gtk_window_resize(w, std::clamp(width / s, 1, x_max_extent), std::clamp(height / s, 1, x_max_extent));
}

bool gtk_desktop::set_top_most(native_window window, bool top) {
    GtkWindow* w = ours(window);
    if (!w) return true;
    gtk_window_set_keep_above(w, top);  // on also lifts "below"
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w)); top && gw) gdk_window_raise(gw);
    GdkWindow* gw = checked_window(w);
    return !gw || state_settles(gw, "_NET_WM_STATE_ABOVE", top);
}

bool gtk_desktop::send_to_bottom(native_window window) {
    GtkWindow* w = ours(window);
    if (!w) return true;
    gtk_window_set_keep_below(w, TRUE);  // also lifts "above"
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_lower(gw);
    GdkWindow* gw = checked_window(w);
    return !gw || state_settles(gw, "_NET_WM_STATE_BELOW", true);
}

std::optional<bool> gtk_desktop::kept_above(GtkWindow* window) {
    Display* dpy = x_display();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    if (!dpy || !gw || !GDK_IS_X11_WINDOW(gw) || !gtk_widget_get_mapped(GTK_WIDGET(window))) return std::nullopt;
    return has_state(dpy, gw, "_NET_WM_STATE_ABOVE");
}

bool gtk_desktop::start_move(const std::string& label) {
    if (!compositor_places_windows()) return false;
    GtkWindow* w = by_label_(label);
    GdkWindow* gw = w && gtk_widget_get_mapped(GTK_WIDGET(w)) ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    if (!gw) return true;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return true;
    // The press that started the drag is still held: the compositor moves the card with the
    // pointer until it is released (the page sees no more of that press).
    GdkModifierType held{};
    gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &held);
    if (!(held & GDK_BUTTON1_MASK)) return true;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
    return true;
}

native_window gtk_desktop::find_wallpaper_layer() {
    Display* dpy = x_display();
    if (!dpy) return 0;
    native_window found = 0;
    trapped([&] {
        Window root = DefaultRootWindow(dpy);
        // Bottom first in both lists; the topmost desktop window wins.
        std::vector<unsigned long> windows =
            long_property(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
        if (windows.empty()) {
            Window root_back = 0, parent = 0;
            Window* children = nullptr;
            unsigned int n = 0;
            if (XQueryTree(dpy, root, &root_back, &parent, &children, &n) && children) {
                windows.assign(children, children + n);
                XFree(children);
            }
        }
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if (is_desktop_window(dpy, static_cast<Window>(*it))) {
                found = *it;
                return;
            }
        }
    });
    return found;
}

void gtk_desktop::attach_to_layer(native_window window, native_window layer) {
    GtkWindow* w = ours(window);
    if (!w) return;
    gtk_window_stick(w);
    gtk_window_set_keep_below(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    if (gtk_widget_get_mapped(GTK_WIDGET(w))) {
        stack_above(w, layer);
        return;
    }
    // A hidden card is stacked once the window manager has mapped it.
    g_object_set_data(G_OBJECT(w), pending_layer_key, reinterpret_cast<gpointer>(static_cast<guintptr>(layer)));
    if (!g_object_get_data(G_OBJECT(w), map_hook_key)) {
        g_signal_connect(w, "map-event", G_CALLBACK(&on_card_mapped), nullptr);
        g_object_set_data(G_OBJECT(w), map_hook_key, GINT_TO_POINTER(1));
    }
}

void gtk_desktop::detach_from_layer(native_window window) {
    GtkWindow* w = ours(window);
    if (!w) return;
    g_object_set_data(G_OBJECT(w), pending_layer_key, nullptr);
    gtk_window_unstick(w);
    gtk_window_set_keep_below(w, FALSE);
}

}  // namespace mirv
