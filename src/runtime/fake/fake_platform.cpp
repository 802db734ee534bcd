/*
 * Simulates window, tray and desktop operations in memory, so their effects can be read back
 * without a real screen. The platform half keeps window state by label and appends a text line to
 * ops for its window and tray changes; page scripts are stored separately. The desktop half works
 * on native handles, keeps a card of state for each, and reports through note. Its
 * compositor_places flag decides whether placement and stacking requests take effect or are only
 * logged.
 */
#include "runtime/fake/fake_platform.hpp"

namespace mirv {

fake_platform::fake_platform() {
    windows["main"] = {true, false, true};
    windows["widget"] = {};
    windows["widget-settings"] = {};
}

std::vector<std::string> fake_platform::window_labels() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : windows) out.push_back(k);
    return out;
}

result<void> fake_platform::show_window(const std::string& label) {
    // Logged before the lookup, so ops also shows attempts on unknown labels that end in failure.
    ops.push_back("show " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    it->second.visible = true;
    return {};
}

result<void> fake_platform::hide_window(const std::string& label) {
    ops.push_back("hide " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    it->second.visible = false;
    return {};
}

result<void> fake_platform::unminimize_window(const std::string& label) {
    ops.push_back("unminimize " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    it->second.minimized = false;
    return {};
}

result<void> fake_platform::attach_launch(const std::string& label, const launch_token& launch) {
    ops.push_back("launch " + label + " " + launch.startup_id + "|" + launch.activation);
    // The launch token is only logged; no window state changes, and the label is checked just to
    // report an unknown window.
    if (!windows.count(label)) return fail("window not found: " + label);
    return {};
}

result<void> fake_platform::focus_window(const std::string& label) {
    ops.push_back("focus " + label);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    // Clearing every window first leaves exactly one focused. The lookup comes earlier so that an
    // unknown label leaves the current focus alone.
    for (auto& [k, w] : windows) w.focused = false;
    it->second.focused = true;
    return {};
}

result<bool> fake_platform::window_visible(const std::string& label) const {
    auto it = windows.find(label);
    if (it == windows.end()) return fail("window not found: " + label);
    return it->second.visible;
}

void fake_platform::eval_in_page(const std::string& label, const std::string& script) {
    // Scripts are stored in call order and never run, and the label is not checked against the
    // known windows.
    scripts.emplace_back(label, script);
}

result<void> fake_platform::set_tray(const tray_spec& spec) {
    // A non-empty fail_tray becomes the error text. Unlike the window calls, a failed tray call
    // adds nothing to ops and leaves the tray unchanged.
    if (!fail_tray.empty()) return fail(fail_tray);
    tray = spec;
    // Opens the way for set_tray_menu and set_tray_tooltip, which fail until this has been set.
    tray_exists = true;
    ops.push_back("tray " + spec.id);
    return {};
}

result<void> fake_platform::set_tray_menu(const std::vector<menu_item>& menu) {
    if (!fail_tray.empty()) return fail(fail_tray);
    if (!tray_exists) return fail("no tray icon");
    // Replaces the menu alone; the rest of the stored spec stays as set_tray left it.
    tray.menu = menu;
    ops.push_back("tray-menu");
    return {};
}

result<void> fake_platform::set_tray_tooltip(const std::string& tooltip) {
    if (!fail_tray.empty()) return fail(fail_tray);
    if (!tray_exists) return fail("no tray icon");
    tray.tooltip = tooltip;
    ops.push_back("tray-tooltip");
    return {};
}

}  // namespace mirv

namespace mirv {

namespace {
// Templated on the map so that const methods get a pointer to a const window and the setters a
// mutable one. The begin() in the return type is never evaluated, so an empty map is fine.
template <class W>
auto find_window(W& windows, const std::string& label) -> decltype(&windows.begin()->second) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
}
}  // namespace

// Declares var and returns from the enclosing method when the label is unknown, so it needs a
// parameter called label and a result return type. It expands to several statements and cannot be
// the body of an unbraced if.
#define MIRV_FAKE_WINDOW(var)                \
    auto* var = find_window(windows, label); \
    if (!var) return fail("window not found: " + label)

result<window_geometry> fake_platform::inner_geometry(const std::string& label) const {
    MIRV_FAKE_WINDOW(w);
    return w->geometry;
}

result<double> fake_platform::scale_factor(const std::string& label) const {
    // The lookup serves only to reject unknown labels, since one scale is shared by all windows.
    MIRV_FAKE_WINDOW(w);
    (void)w;
    return scale;
}

result<bool> fake_platform::is_maximized(const std::string& label) const {
    MIRV_FAKE_WINDOW(w);
    return w->maximized;
}

result<bool> fake_platform::is_minimized(const std::string& label) const {
    MIRV_FAKE_WINDOW(w);
    return w->minimized;
}

result<void> fake_platform::set_maximized(const std::string& label, bool maximized) {
    // Must stay above the macro, which may return, or failed attempts would be missing from ops.
    ops.push_back((maximized ? "maximize " : "unmaximize ") + label);
    MIRV_FAKE_WINDOW(w);
    w->maximized = maximized;
    return {};
}

result<void> fake_platform::minimize_window(const std::string& label) {
    ops.push_back("minimize " + label);
    MIRV_FAKE_WINDOW(w);
    w->minimized = true;
    return {};
}

result<void> fake_platform::set_size(const std::string& label, double width, double height, bool logical) {
    // The log holds the requested numbers before scaling, cut to whole numbers, with the unit they
    // were given in.
    ops.push_back("size " + label + " " + std::to_string(static_cast<int>(width)) + "x" +
                  std::to_string(static_cast<int>(height)) + (logical ? " logical" : " physical"));
    MIRV_FAKE_WINDOW(w);
    // Geometry is stored in physical pixels. At scale 1.5 a logical 800x600 is logged as 800x600
    // but stored as 1200x900, while a physical size is kept as given. Fractions are dropped, and
    // min_size is not applied.
    double f = logical ? scale : 1.0;
    w->geometry.width = static_cast<int>(width * f);
    w->geometry.height = static_cast<int>(height * f);
    return {};
}

result<void> fake_platform::set_min_size(const std::string& label, std::optional<std::pair<double, double>> size,
                                         bool logical) {
    ops.push_back("min-size " + label +
                  (size ? " " + std::to_string(static_cast<int>(size->first)) + "x" +
                              std::to_string(static_cast<int>(size->second))
                        : std::string(" none")));
    MIRV_FAKE_WINDOW(w);
    double f = logical ? scale : 1.0;
    // The limit is stored scaled but not rounded, and an empty size removes it. The window's
    // present geometry is not adjusted to fit.
    if (size)
        w->min_size = std::make_pair(size->first * f, size->second * f);
    else
        w->min_size.reset();
    return {};
}

result<void> fake_platform::set_position(const std::string& label, double x, double y, bool logical) {
    ops.push_back("position " + label + " " + std::to_string(static_cast<int>(x)) + "," +
                  std::to_string(static_cast<int>(y)));
    MIRV_FAKE_WINDOW(w);
    // Same scaling as set_size, with the cast cutting toward zero: a logical x of -7 at scale 1.5
    // gives -10.5 and is stored as -10.
    double f = logical ? scale : 1.0;
    w->geometry.x = static_cast<int>(x * f);
    w->geometry.y = static_cast<int>(y * f);
    return {};
}

result<void> fake_platform::set_always_on_top(const std::string& label, bool on_top) {
    ops.push_back(std::string("on-top ") + label + (on_top ? " on" : " off"));
    MIRV_FAKE_WINDOW(w);
    // Independent of on_bottom: setting one flag here does not clear the other, unlike the
    // stacking calls of fake_desktop.
    w->on_top = on_top;
    return {};
}

result<void> fake_platform::set_always_on_bottom(const std::string& label, bool on_bottom) {
    ops.push_back(std::string("on-bottom ") + label + (on_bottom ? " on" : " off"));
    MIRV_FAKE_WINDOW(w);
    w->on_bottom = on_bottom;
    return {};
}

result<monitor_info> fake_platform::current_monitor(const std::string& label) const {
    MIRV_FAKE_WINDOW(w);
    (void)w;
    return monitor;
}

result<std::string> fake_platform::window_title(const std::string& label) const {
    MIRV_FAKE_WINDOW(w);
    return w->title;
}

#undef MIRV_FAKE_WINDOW

}  // namespace mirv

namespace mirv {

void fake_desktop::note(const std::string& line) {
    // The line is stored before the hook runs, so during finds it already in the log. Methods that
    // change a card do so before calling note, so the hook sees the new state too.
    log_.push_back(line);
    if (during) during(line);
}

std::string fake_desktop::name_of(native_window window) const {
    // Searches the handles backwards from value to label; a handle with no label is logged as its
    // number, so 42 gives "42".
    for (const auto& [label, h] : handles)
        if (h == window) return label;
    return std::to_string(window);
}

result<native_window> fake_desktop::window_handle(const std::string& label) {
    // A set failure text wins even over a known label.
    if (!handle_failure.empty()) return fail(handle_failure);
    auto it = handles.find(label);
    if (it == handles.end()) return fail("window not found: " + label);
    return it->second;
}

bool fake_desktop::move(native_window window, std::int32_t x, std::int32_t y) {
    // When the compositor places windows the request is still logged, but the card keeps its
    // position and the result is false.
    if (!compositor_places) {
        cards[window].x = x;
        cards[window].y = y;
    }
    note("move " + name_of(window) + " " + std::to_string(x) + "," + std::to_string(y));
    return !compositor_places;
}

void fake_desktop::resize(native_window window, std::int32_t width, std::int32_t height) {
    // Sizes are applied in both modes, unlike positions. Indexing creates a card for a handle not
    // seen before.
    cards[window].width = width;
    cards[window].height = height;
    note("resize " + name_of(window) + " " + std::to_string(width) + "x" + std::to_string(height));
}

bool fake_desktop::set_top_most(native_window window, bool top) {
    if (!compositor_places) {
        cards[window].top_most = top;
        // Top-most and below exclude each other, so raising clears below; turning top-most off
        // does not send the window to the bottom.
        if (top) cards[window].below = false;
    }
    note(std::string("top-most ") + name_of(window) + (top ? " on" : " off"));
    // With compositor_places set nothing was changed, so this is true only if the card already
    // held the requested state. It is read after note, so a change made by the hook counts.
    return !compositor_places || cards[window].top_most == top;
}

bool fake_desktop::send_to_bottom(native_window window) {
    if (!compositor_places) {
        cards[window].top_most = false;
        cards[window].below = true;
    }
    note("to-bottom " + name_of(window));
    return !compositor_places;
}

bool fake_desktop::start_move(const std::string& label) {
    note("start-move " + label);
    // The reverse of move: an interactive move is accepted only where the compositor does the
    // placing.
    return compositor_places;
}

native_window fake_desktop::find_wallpaper_layer() {
    note("find-layer");
    return wallpaper;
}

void fake_desktop::attach_to_layer(native_window window, native_window layer) {
    cards[window].layer = layer;
    note("attach " + name_of(window) + " " + std::to_string(layer));
}

void fake_desktop::detach_from_layer(native_window window) {
    // Layer 0 marks a window as attached to none.
    cards[window].layer = 0;
    note("detach " + name_of(window));
}

}  // namespace mirv
