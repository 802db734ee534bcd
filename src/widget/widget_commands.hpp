#pragma once
// The desktop widget's window commands: move, resize, raise, lower, embed in and release from
// the desktop's wallpaper layer (acting on the calling window), hand a drag of the card to the
// compositor, and show, place or hide the card-settings popup beside the card. The desktop work
// goes through the platform's desktop_backend; attach, detach and the two stacking commands hold
// the widget desktop lock.
//
// Where a compositor places the windows (a Wayland session, XWayland included) the program can
// neither move its windows nor keep them above or below the others: move and the two stacking
// commands answer so (checked after the request) instead of success, and the card is dragged by
// the compositor (widget_start_drag).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/app.hpp"
#include "runtime/state.hpp"

namespace mirv {

// The process-wide lock of the attach, detach, top-most and bottom commands (managed state).
struct widget_desktop_lock {
    guarded<std::monostate> lock;
};

// "<command>: 空窗口句柄", the answer to a call whose window has no native handle.
std::string widget_null_handle_text(const std::string& command);

// The answers of requests that the compositor did not carry out.
inline constexpr const char* widget_move_refused_text =
    "widget_move: 桌面合成器不允许程序移动窗口（Wayland），卡片未移动";
inline constexpr const char* widget_top_refused_text = "widget_set_top: 桌面合成器不支持窗口置顶（Wayland），层次未变";
inline constexpr const char* widget_bottom_refused_text =
    "widget_to_bottom: 桌面合成器不支持窗口置底（Wayland），层次未变";

// The popup's window and the card's window.
inline constexpr const char* widget_window_label = "widget";
inline constexpr const char* widget_settings_label = "widget-settings";
inline constexpr const char* widget_settings_missing_text = "widget_settings: 找不到 widget-settings 窗";

// Registers the eight commands and the lock.
void register_widget_commands(app& a);

// The command bodies, for the registry and the tray's quit handling. `window` is the label of
// the window the command acts on.
result<void> widget_move(app& a, const std::string& window, std::int32_t x, std::int32_t y);
result<void> widget_resize(app& a, const std::string& window, std::uint32_t w, std::uint32_t h);
result<void> widget_set_top(app& a, const std::string& window, bool top);
result<void> widget_to_bottom(app& a, const std::string& window);
result<bool> widget_attach(app& a, const std::string& window);
result<bool> widget_detach(app& a, const std::string& window);
result<void> widget_settings(app& a, bool show);
// A press on the card has started to drag it: where a compositor places the windows it moves the
// card from the held press (true); elsewhere the page moves it (false).
result<bool> widget_start_drag(app& a, const std::string& window);

// ---- where the popup goes ---------------------------------------------------------------------

struct screen_rect {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
};

struct popup_place_input {
    std::int64_t card_x = 0, card_y = 0, card_width = 0;  // the card's outer position and width
    std::int64_t popup_width = 0, popup_height = 0;       // the popup's outer size
    std::optional<double> scale;                          // the card's scale factor; none: unreadable
    std::optional<screen_rect> monitor;                   // the card's monitor (full rectangle); none: unknown
};

struct popup_position {
    std::int32_t x = 0, y = 0;
    bool operator==(const popup_position&) const = default;
};

// The gap between card and popup: 8 × scale, truncated toward zero and saturated to 32 bits
// (not a number: 0); 8 when the scale cannot be read.
std::int32_t popup_gap(std::optional<double> scale);

// Right of the card with tops level; on the card's left when it would cross the monitor's right
// edge; at least 4 px from the monitor's left and top edges, its bottom at least 8 px above the
// monitor's bottom (the left and top limits win).
popup_position place_settings_popup(const popup_place_input& in);

}  // namespace mirv
