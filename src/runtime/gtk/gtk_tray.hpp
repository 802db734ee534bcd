#pragma once
// The tray icon of the GTK backend. While a StatusNotifierWatcher with a host holds our
// StatusNotifierItem (gtk_tray_sni), that is the icon; while none does (none runs, it has no
// host, or it went away), an XEmbed icon stands in its place in an X11 system tray
// (gtk_tray_xembed). Both show the application icon and the tooltip, report clicks to the icon
// handler and open the same menu; the backend knows whether either of the two is shown.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/icon_image.hpp"
#include "runtime/platform.hpp"
#include "runtime/result.hpp"

namespace mirv {

class gtk_tray {
public:
    using menu_handler = std::function<void(const std::string& item_id)>;
    using icon_handler = std::function<void(const tray_icon_event&)>;
    struct identity {
        std::string id;         // stable id of the application (the item's Id, the XEmbed icon's class)
        std::string title;      // the item's title
        std::string icon_name;  // the application icon in the icon theme
        std::span<const icon_image> images;
    };

    explicit gtk_tray(identity who);
    ~gtk_tray();

    bool exists() const;
    // Puts the icon up (once).
    result<void> create(const std::string& tooltip, const std::vector<menu_item>& menu);
    result<void> set_menu(const std::vector<menu_item>& menu);
    result<void> set_tooltip(const std::string& tooltip);
    void set_handlers(menu_handler on_menu, icon_handler on_icon);
    // Whether a tray host shows the icon: a StatusNotifier host holds the item, or an X11 system
    // tray embedded the XEmbed icon (followed as they come and go).
    bool shown() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace mirv
