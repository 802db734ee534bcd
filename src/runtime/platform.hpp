#pragma once
// The platform seam: everything the native half asks of the desktop (windows, pages, tray,
// desktop operations, the main loop). `gtk/` implements it for the program; `fake/` records
// the calls for unit tests.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace mirv {

struct menu_item {
    std::string id;      // empty for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;
};

struct tray_spec {
    std::string id;       // "main"
    std::string tooltip;
    std::vector<menu_item> menu;
};

struct window_geometry {
    int x = 0, y = 0;
    int width = 0, height = 0;
};

struct monitor_info {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    double scale = 1.0;
};

class platform {
public:
    virtual ~platform() = default;

    // Windows, by label.
    virtual bool has_window(const std::string& label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual result<void> show_window(const std::string& label) = 0;
    virtual result<void> hide_window(const std::string& label) = 0;
    virtual result<void> unminimize_window(const std::string& label) = 0;
    virtual result<void> focus_window(const std::string& label) = 0;
    virtual result<bool> window_visible(const std::string& label) const = 0;

    // Window control for the pages' window service. Sizes and positions are physical pixels
    // unless `logical` is set; the scale factor converts between the two.
    virtual result<window_geometry> inner_geometry(const std::string& label) const = 0;  // physical
    virtual result<window_geometry> outer_geometry(const std::string& label) const = 0;  // physical
    virtual result<double> scale_factor(const std::string& label) const = 0;
    virtual result<bool> is_maximized(const std::string& label) const = 0;
    virtual result<bool> is_minimized(const std::string& label) const = 0;
    virtual result<void> set_maximized(const std::string& label, bool maximized) = 0;
    virtual result<void> minimize_window(const std::string& label) = 0;
    virtual result<void> set_size(const std::string& label, double width, double height, bool logical) = 0;
    virtual result<void> set_min_size(const std::string& label, std::optional<std::pair<double, double>> size,
                                      bool logical) = 0;
    virtual result<void> set_position(const std::string& label, double x, double y, bool logical) = 0;
    virtual result<void> set_always_on_top(const std::string& label, bool on_top) = 0;
    virtual result<void> set_always_on_bottom(const std::string& label, bool on_bottom) = 0;
    virtual result<monitor_info> current_monitor(const std::string& label) const = 0;
    virtual result<std::string> window_title(const std::string& label) const = 0;

    // Runs a script in the page of a window (event delivery).
    virtual void eval_in_page(const std::string& label, const std::string& script) = 0;

    // Tray icon: creates it the first time, replaces menu and tooltip afterwards.
    virtual result<void> set_tray(const tray_spec& spec) = 0;
    // Menu only (keeps the icon and tooltip).
    virtual result<void> set_tray_menu(const std::vector<menu_item>& menu) = 0;
    virtual result<void> set_tray_tooltip(const std::string& tooltip) = 0;
    // Tray handlers, run on the event-loop thread: a menu item picked (by id), a left click.
    virtual void set_tray_handlers(std::function<void(const std::string& item_id)> on_menu,
                                   std::function<void()> on_left_click) = 0;

    // Desktop repaint; never fails.
    virtual void repaint_desktop() = 0;

    // Runs `fn` on the event-loop thread (safe from any thread).
    virtual void post(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;

    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
};

}  // namespace mirv
