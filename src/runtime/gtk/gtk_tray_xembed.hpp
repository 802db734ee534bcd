#pragma once
// The tray icon in an X11 system tray (XEmbed, GtkStatusIcon), for desktops where no
// StatusNotifier host shows the item; it docks in a tray that starts later as well. Button
// presses and releases go to the icon handler as they come; the button that opens context menus
// asks for the menu.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/platform.hpp"

namespace mirv {

class xembed_icon {
public:
    struct callbacks {
        std::function<void(const tray_icon_event&)> icon;
        // Open the menu below the icon (the button and time of the press that asked for it).
        std::function<void(GtkStatusIcon* icon, guint button, guint32 time)> open_menu;
        // A system tray embedded the icon or let it go (see embedded()).
        std::function<void()> embedding;
    };
    // `icon_name` is used when the icon theme has it, else the pixbufs (the size nearest above
    // the tray's, scaled). Shown at once: the tray docks it as soon as it is made.
    xembed_icon(const std::string& title, const std::string& icon_name, const std::vector<GdkPixbuf*>& pixbufs,
                callbacks cb);
    ~xembed_icon();
    xembed_icon(const xembed_icon&) = delete;
    xembed_icon& operator=(const xembed_icon&) = delete;

    void set_tooltip(const std::string& text);
    void set_visible(bool visible);
    // Whether a system tray shows the icon now (one that starts later docks it, one that quits
    // lets it go).
    bool embedded() const;

private:
    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self);
    static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self);
    static gboolean on_size_changed(GtkStatusIcon*, gint size, gpointer self);
    static void on_embedded(GObject*, GParamSpec*, gpointer self);

    GtkStatusIcon* icon_ = nullptr;
    std::vector<GdkPixbuf*> pixbufs_;  // smallest first; empty when the theme's icon is used
    callbacks cb_;
};

}  // namespace mirv
