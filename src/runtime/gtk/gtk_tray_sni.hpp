#pragma once
// The tray icon as a StatusNotifierItem on the session bus (org.kde.StatusNotifierItem at
// /StatusNotifierItem under the name org.kde.StatusNotifierItem-PID-1), registered with the
// StatusNotifierWatcher whenever one runs, its menu exported through dbusmenu at /MenuBar.
// A watcher alone shows nothing: the item counts as shown only while the watcher also reports
// a registered host (IsStatusNotifierHostRegistered, followed through its signals).
//
// The item is not a menu (ItemIsMenu false): Activate is a left click, SecondaryActivate a
// middle click, ContextMenu a right click; each goes to the icon handler, and ContextMenu also
// asks for the menu to open at the given point (a host that reads the dbusmenu shows it itself).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/platform.hpp"

namespace mirv {

class sni_item {
public:
    struct callbacks {
        std::function<void(const tray_icon_event&)> icon;      // Activate, SecondaryActivate, ContextMenu
        std::function<void(const std::string& item_id)> pick;  // an enabled menu item was clicked
        std::function<void(int x, int y)> open_menu;           // ContextMenu
        // Held by a watcher that has a host to show it (true), or not (false: no watcher runs,
        // it refused the item, it went away, or it has no host registered); told at the start
        // too, and again on every change.
        std::function<void(bool shown)> shown;
    };
    struct identity {
        std::string id;     // Id: stable name of the application
        std::string title;  // Title: its name for people
    };

    // Exports the item on the session bus and registers it with the watcher as soon as both the
    // item's name and a watcher are there. `icon_name` is empty when the icon theme lacks the
    // icon; the pixbufs always go out as IconPixmap. Null when there is no session bus.
    static std::unique_ptr<sni_item> start(identity who, std::string icon_name, const std::vector<GdkPixbuf*>& pixbufs,
                                           std::string tooltip, const std::vector<menu_item>& menu, callbacks cb);
    ~sni_item();
    sni_item(const sni_item&) = delete;
    sni_item& operator=(const sni_item&) = delete;

    // Replaces the menu as a whole (a new layout revision). Items that left the menu still act
    // on what they named when a host clicks them in a menu it read before: the last
    // `retired_items_kept` to leave (two leave at each change of the next task, so a menu still
    // open after 32 such changes acts as it showed); a click on an older one is told as
    // `tray_item_gone`.
    void set_menu(const std::vector<menu_item>& menu);
    static constexpr std::size_t retired_items_kept = 64;
    // Sets the tooltip's text and, when it changed, tells the host (NewToolTip).
    void set_tooltip(const std::string& text);
    // Whether a watcher with a host holds the item now.
    bool shown() const;

    struct impl;

private:
    explicit sni_item(std::unique_ptr<impl> p);
    std::unique_ptr<impl> impl_;
};

// The dbusmenu label of a caption: an underscore is the access-key mark there, so each is
// doubled to show as itself.
std::string dbusmenu_label(const std::string& caption);

// IconPixmap of the application icon: one (width, height, ARGB32 bytes in network order) per
// compiled size, smallest first.
GVariant* sni_icon_pixmaps(const std::vector<GdkPixbuf*>& pixbufs);

}  // namespace mirv
