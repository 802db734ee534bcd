// The window service over the recording platform: argument shapes, target windows, answers.

#include <gtest/gtest.h>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/window_service.hpp"

using namespace mirv;

namespace {

// Answers as a page in the given window would get them. The result starts as a failure, so a
// command that never answers shows up as "no answer". The callback writes into a local, so the
// answer has to come before dispatch returns.
result<json> call(app& a, const std::string& window, const std::string& cmd, json args) {
    ipc_call c;
    c.window = window;
    c.cmd = "plugin:window|" + cmd;
    c.args = std::move(args);
    result<json> out = fail("no answer");
    a.dispatch(c, [&](result<json> r) { out = std::move(r); });
    return out;
}

}  // namespace

TEST(WindowService, MiniModeSequenceOnTheCallingWindow) {
    fake_platform p;
    // At scale 2 logical and physical sizes differ: the logical 420 by 700 set below must come
    // back as 840 by 1400.
    p.scale = 2.0;
    app a(p);
    a.register_service("window", std::make_shared<window_service>());
    p.windows["main"].maximized = true;
    ASSERT_TRUE(call(a, "main", "unmaximize", json::object()));
    // Two shapes of a size are in use: here the unit stands in a type field beside the numbers, in
    // set_size below it is the key around them. Both must be read.
    ASSERT_TRUE(call(a, "main", "set_min_size", {{"value", {{"type", "Logical"}, {"width", 360}, {"height", 480}}}}));
    ASSERT_TRUE(call(a, "main", "set_size", {{"value", {{"Logical", {{"width", 420}, {"height", 700}}}}}}));
    ASSERT_TRUE(call(a, "main", "set_always_on_top", {{"value", true}}));
    EXPECT_FALSE(p.windows["main"].maximized);
    EXPECT_TRUE(p.windows["main"].on_top);
    EXPECT_EQ(p.windows["main"].geometry.width, 840);  // physical at scale 2
    auto size = call(a, "main", "inner_size", json::object());
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (json{{"width", 840}, {"height", 1400}}));
    EXPECT_EQ(*call(a, "main", "scale_factor", json::object()), 2.0);
}

// A page acts on its own window: naming another one is refused (the card-settings page could
// hide the main window, the widget could show the popup that only `widget_settings` shows),
// unless the window table lets the caller act on that window.
TEST(WindowService, APageActsOnItsOwnWindowOnly) {
    fake_platform p;
    app a(p);
    a.register_service("window", std::make_shared<window_service>());
    p.windows["main"].visible = true;
    auto hide = call(a, "widget-settings", "hide", {{"label", "main"}});
    ASSERT_FALSE(hide);
    // The whole text is compared: it names the command, the caller and the target, in that order.
    EXPECT_EQ(
        hide.error_text(),
        "plugin:window|hide refused for window `widget-settings`: a page acts on its own window only, not on `main`");
    EXPECT_TRUE(p.windows["main"].visible);
    EXPECT_FALSE(call(a, "widget", "show", {{"label", "widget-settings"}}));
    EXPECT_FALSE(p.windows["widget-settings"].visible);
    EXPECT_FALSE(call(a, "widget", "set_focus", {{"label", "main"}}));
    // Its own label, or none, is its own window.
    ASSERT_TRUE(call(a, "widget", "show", {{"label", "widget"}}));
    EXPECT_TRUE(p.windows["widget"].visible);
    ASSERT_TRUE(call(a, "widget", "hide", json::object()));
    EXPECT_FALSE(p.windows["widget"].visible);

    // A second app on the same platform, so the window states carry over: widget-settings is still
    // hidden here, and the show below has something to change.
    app granted(p);
    granted.register_service("window",
                             std::make_shared<window_service>([](const std::string& caller, const std::string& target) {
                                 return caller == "widget" && target == "widget-settings";
                             }));
    ASSERT_TRUE(call(granted, "widget", "show", {{"label", "widget-settings"}}));
    EXPECT_TRUE(p.windows["widget-settings"].visible);
    // The rule is asked with the caller first, so a grant runs one way: widget may act on
    // widget-settings, not the reverse.
    EXPECT_FALSE(call(granted, "widget-settings", "hide", {{"label", "widget"}}));
}

TEST(WindowService, TargetsAndErrors) {
    fake_platform p;
    app a(p);
    // This rule allows any pair, so the failures below come from the target lookup and the
    // argument checks.
    a.register_service("window",
                       std::make_shared<window_service>([](const std::string&, const std::string&) { return true; }));
    ASSERT_TRUE(call(a, "widget", "show", {{"label", "widget-settings"}}));
    EXPECT_TRUE(p.windows["widget-settings"].visible);
    // The label picks the window that changes; the caller's own stays hidden.
    EXPECT_FALSE(p.windows["widget"].visible);
    EXPECT_EQ(call(a, "main", "show", {{"label", "nope"}}).error_text(), "window not found: nope");
    // Bad arguments are refused, not filled in or converted: a size without height or unit, a
    // string for a bool, a number written as a string.
    EXPECT_FALSE(call(a, "main", "set_size", {{"value", {{"width", 1}}}}));
    EXPECT_FALSE(call(a, "main", "set_always_on_top", {{"value", "yes"}}));
    EXPECT_FALSE(call(a, "main", "set_size", {{"value", {{"type", "Physical"}, {"width", "1"}, {"height", 2}}}}));
    auto m = call(a, "widget", "current_monitor", json::object());
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["size"]["width"], 1920);
    // Looks for the phrase alone, so the rest of the message may change.
    EXPECT_NE(call(a, "main", "start_dragging", json::object()).error_text().find("not supported"), std::string::npos);
}
