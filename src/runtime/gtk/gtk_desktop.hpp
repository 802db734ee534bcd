#pragma once
// The desktop operations of the widget card on X11, through GTK and the window manager's
// EWMH protocol: the handle is the window's X id; top-most and bottom are the "above" and "below"
// states; the wallpaper layer is the window of type _NET_WM_WINDOW_TYPE_DESKTOP, found in
// _NET_CLIENT_LIST_STACKING (or among the root's children when no window manager runs). Attaching
// makes the card sticky, kept below, out of the taskbar and pager and not taking the focus, and
// stacks it directly above that window. Under a display other than X11 no window has a handle.
//
// Where a compositor places the windows (GTK on Wayland, or on X11 through XWayland, whose
// screens are named XWAYLAND<n>), a move is asked at once and checked where the window manager
// leaves the window; the stacking states are checked against the window manager's list of
// supported states and the window's states after it answered. A drag of the card is handed to
// the compositor (gtk_window_begin_move_drag from the held press).

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/platform.hpp"

namespace mirv {

class gtk_desktop : public desktop_backend {
public:
    // The program's windows: by label, and all of them (to find a window by its handle).
    gtk_desktop(std::function<GtkWindow*(const std::string&)> by_label, std::function<std::vector<GtkWindow*>()> all);

    result<native_window> window_handle(const std::string& label) override;
    bool move(native_window window, std::int32_t x, std::int32_t y) override;
    void resize(native_window window, std::int32_t width, std::int32_t height) override;
    bool set_top_most(native_window window, bool top) override;
    bool send_to_bottom(native_window window) override;
    bool start_move(const std::string& label) override;
    native_window find_wallpaper_layer() override;
    void attach_to_layer(native_window window, native_window layer) override;
    void detach_from_layer(native_window window) override;

    // Whether the window manager keeps a shown X11 window above the others (its _NET_WM_STATE
    // holds _NET_WM_STATE_ABOVE); nothing for a hidden window or one that is not on X11.
    static std::optional<bool> kept_above(GtkWindow* window);

private:
    GtkWindow* ours(native_window window) const;

    std::function<GtkWindow*(const std::string&)> by_label_;
    std::function<std::vector<GtkWindow*>()> all_;
};

}  // namespace mirv
