/*
 * Turns page calls into desktop and window operations for the widget. Most handlers take the
 * calling window's label from the call, read their arguments, run the matching body and turn its
 * outcome into JSON or an error; the popup's handler needs no label, as it works on two fixed
 * windows. Bodies that need the native window resolve its handle first, and those that change
 * stacking or the wallpaper layer then work under one shared lock. The popup's place is computed
 * by functions that make no platform call, in 64-bit numbers that are narrowed only at the end.
 */
#include "widget/widget_commands.hpp"

#include <cmath>
#include <limits>
#include <memory>

namespace mirv {

namespace {

constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

// Clamps instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative number.
std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(v < i32_min ? i32_min : v > i32_max ? i32_max : v);
}

widget_desktop_lock& desktop_lock(app& a) {
    // Made on first use and then kept: a second lock would not keep out a holder of the first.
    // Registration calls this once so that the commands find the lock in place.
    if (!a.try_state<widget_desktop_lock>()) a.manage(std::make_shared<widget_desktop_lock>());
    return a.state<widget_desktop_lock>();
}

// Steps 1 and 2 of every command on the calling window: its handle, or the error text.
result<native_window> card_handle(app& a, const std::string& window, const char* command) {
    auto handle = a.plat().desktop().window_handle(window);
    if (!handle) return handle.err();
    // A zero handle becomes an error here, so the command bodies can pass the handle on without
    // testing it again.
    if (*handle == 0) return fail(widget_null_handle_text(command));
    return *handle;
}

// The registry's own refusal of a call that does not come from a window showing a page.
result<std::string> calling_window(app& a, const ipc_call& call) {
    // Both an empty label and a label whose window does not exist are refused, before any argument
    // is read.
    if (call.window.empty() || !a.plat().has_window(call.window))
        return fail("invalid args `window` for command `" + call.cmd +
                    "`: the call comes from no window with a web page");
    return call.window;
}

result<json> null_or_error(result<void> r) {
    if (!r) return r.err();
    return json(nullptr);
}

// False is an ordinary answer, such as no wallpaper layer found, and reaches the page as a value;
// only a failed result becomes an error.
result<json> bool_or_error(result<bool> r) {
    if (!r) return r.err();
    return json(*r);
}

}  // namespace

std::string widget_null_handle_text(const std::string& command) { return command + ": 空窗口句柄"; }

result<void> widget_move(app& a, const std::string& window, std::int32_t x, std::int32_t y) {
    auto h = card_handle(a, window, "widget_move");
    if (!h) return h.err();
    if (!a.plat().desktop().move(*h, x, y)) return fail(widget_move_refused_text);
    return {};
}

result<void> widget_resize(app& a, const std::string& window, std::uint32_t w, std::uint32_t h) {
    auto handle = card_handle(a, window, "widget_resize");
    if (!handle) return handle.err();
    // The unsigned sizes widen to 64 bits on their way into the clamp, so a width above 2147483647
    // cannot turn negative. Unlike a move, no refusal is looked for afterwards.
    a.plat().desktop().resize(*handle, saturate(w), saturate(h));
    return {};
}

result<void> widget_set_top(app& a, const std::string& window, bool top) {
    auto h = card_handle(a, window, "widget_set_top");
    if (!h) return h.err();
    // Two failures are told apart: `with` itself may fail, and its error is passed on, or the call
    // ran and the desktop answered false, which becomes the refusal text.
    auto done = desktop_lock(a).lock.with([&](std::monostate&) { return a.plat().desktop().set_top_most(*h, top); });
    if (!done) return done.err();
    if (!*done) return fail(widget_top_refused_text);
    return {};
}

result<void> widget_to_bottom(app& a, const std::string& window) {
    auto h = card_handle(a, window, "widget_to_bottom");
    if (!h) return h.err();
    auto done = desktop_lock(a).lock.with([&](std::monostate&) { return a.plat().desktop().send_to_bottom(*h); });
    if (!done) return done.err();
    if (!*done) return fail(widget_bottom_refused_text);
    return {};
}

result<bool> widget_attach(app& a, const std::string& window) {
    auto h = card_handle(a, window, "widget_attach");
    if (!h) return h.err();
    // Finding the layer and attaching to it happen under one hold of the lock, so no other command
    // that takes it can come between them. Without a layer the card stays as it is and the answer
    // is false.
    return desktop_lock(a).lock.with([&](std::monostate&) {
        desktop_backend& desk = a.plat().desktop();
        native_window layer = desk.find_wallpaper_layer();
        if (layer == 0) return false;
        desk.attach_to_layer(*h, layer);
        return true;
    });
}

result<bool> widget_detach(app& a, const std::string& window) {
    auto h = card_handle(a, window, "widget_detach");
    if (!h) return h.err();
    return desktop_lock(a).lock.with([&](std::monostate&) {
        a.plat().desktop().detach_from_layer(*h);
        // The repaint comes after the release, so the desktop is redrawn with the card already out
        // of the layer.
        a.plat().repaint_desktop();
        return true;
    });
}

// Works from the window's label, so there is no handle to resolve and no null-handle answer; the
// lock is not taken either.
result<bool> widget_start_drag(app& a, const std::string& window) { return a.plat().desktop().start_move(window); }

std::int32_t popup_gap(std::optional<double> scale) {
    if (!scale) return 8;
    double g = 8.0 * *scale;
    // Not a number must be caught first: it fails both range tests below, and converting it to an
    // integer is undefined, as is converting a value out of range. In the normal case a scale of
    // 1.3 gives 10.4 and so a gap of 10.
    if (std::isnan(g)) return 0;
    g = std::trunc(g);
    if (g <= static_cast<double>(i32_min)) return static_cast<std::int32_t>(i32_min);
    if (g >= static_cast<double>(i32_max)) return static_cast<std::int32_t>(i32_max);
    return static_cast<std::int32_t>(g);
}

popup_position place_settings_popup(const popup_place_input& in) {
    const std::int64_t g = popup_gap(in.scale);
    std::int64_t x = in.card_x + in.card_width + g;
    std::int64_t y = in.card_y;
    // With no monitor known, the popup stays right of the card without limits. Example at scale 1
    // on a 1920×1080 monitor at 0,0: a card at 1700,900 of width 200 and a popup of 300×400 give x
    // = 1908, which crosses the edge and flips to 1392, and y moves from 900 up to 672.
    if (in.monitor) {
        const screen_rect& m = *in.monitor;
        if (x + in.popup_width > m.x + m.width) x = in.card_x - g - in.popup_width;
        // Must follow the flip, which can land off the monitor: a card at x 500, 1000 wide, with a
        // popup 1000 wide flips to -508 and ends at 4, over the card.
        if (x < m.x + 4) x = m.x + 4;
        if (in.card_y + in.popup_height > m.y + m.height - 8) y = m.y + m.height - 8 - in.popup_height;
        // Comes last so that the top wins: a popup 1100 high on a 1080 monitor would start at -28
        // and is put at 4, its bottom running off the screen.
        if (y < m.y + 4) y = m.y + 4;
    }
    return {saturate(x), saturate(y)};
}

result<void> widget_settings(app& a, bool show) {
    platform& p = a.plat();
    if (!p.has_window(widget_settings_label)) return fail(widget_settings_missing_text);
    if (!show) return p.hide_window(widget_settings_label);
    // Placing comes before showing, so the popup appears at its new spot. Without a card window
    // the popup is shown without being moved.
    if (p.has_window(widget_window_label)) {
        auto card = p.outer_geometry(widget_window_label);
        if (!card) return card.err();
        auto popup = p.outer_geometry(widget_settings_label);
        if (!popup) return popup.err();
        popup_place_input in;
        in.card_x = card->x;
        in.card_y = card->y;
        in.card_width = card->width;
        in.popup_width = popup->width;
        in.popup_height = popup->height;
        // A scale or monitor that cannot be read only drops that input and its fallback applies,
        // while unreadable geometry or a failed move ends the command before the popup is shown.
        if (auto s = p.scale_factor(widget_window_label)) in.scale = *s;
        if (auto m = p.current_monitor(widget_window_label)) in.monitor = screen_rect{m->x, m->y, m->width, m->height};
        popup_position at = place_settings_popup(in);
        if (auto moved = p.set_position(widget_settings_label, at.x, at.y, false); !moved) return moved;
    }
    if (auto shown = p.show_window(widget_settings_label); !shown) return shown;
    (void)p.focus_window(widget_settings_label);
    return {};
}

void register_widget_commands(app& a) {
    (void)desktop_lock(a);
    auto& commands = a.commands();

    // The window is checked first, then the arguments in the order they are read, then the body
    // runs; the first failure is the answer, and nothing has been moved by then.
    commands.add("widget_move", [](app& a, const ipc_call& call) -> result<json> {
        auto window = calling_window(a, call);
        if (!window) return window.err();
        args_reader args(call);
        auto x = args.i32("x");
        if (!x) return x.err();
        auto y = args.i32("y");
        if (!y) return y.err();
        return null_or_error(widget_move(a, *window, *x, *y));
    });

    commands.add("widget_resize", [](app& a, const ipc_call& call) -> result<json> {
        auto window = calling_window(a, call);
        if (!window) return window.err();
        args_reader args(call);
        auto w = args.u32("w");
        if (!w) return w.err();
        auto h = args.u32("h");
        if (!h) return h.err();
        return null_or_error(widget_resize(a, *window, *w, *h));
    });

    commands.add("widget_set_top", [](app& a, const ipc_call& call) -> result<json> {
        auto window = calling_window(a, call);
        if (!window) return window.err();
        auto top = args_reader(call).boolean("top");
        if (!top) return top.err();
        return null_or_error(widget_set_top(a, *window, *top));
    });

    commands.add("widget_to_bottom", [](app& a, const ipc_call& call) -> result<json> {
        auto window = calling_window(a, call);
        if (!window) return window.err();
        return null_or_error(widget_to_bottom(a, *window));
    });

    commands.add("widget_attach", [](app& a, const ipc_call& call) -> result<json> {
        auto window = calling_window(a, call);
        if (!window) return window.err();
        return bool_or_error(widget_attach(a, *window));
    });

    commands.add("widget_detach", [](app& a, const ipc_call& call) -> result<json> {
        auto window = calling_window(a, call);
        if (!window) return window.err();
        return bool_or_error(widget_detach(a, *window));
    });

    commands.add("widget_start_drag", [](app& a, const ipc_call& call) -> result<json> {
        auto window = calling_window(a, call);
        if (!window) return window.err();
        return bool_or_error(widget_start_drag(a, *window));
    });

    // Any caller's window will do here: the label is not checked, and the body picks its windows
    // by their fixed labels.
    commands.add("widget_settings", [](app& a, const ipc_call& call) -> result<json> {
        auto show = args_reader(call).boolean("show");
        if (!show) return show.err();
        return null_or_error(widget_settings(a, *show));
    });
}

}  // namespace mirv
