// The widget's eight window commands over the recording platform: argument reading, the calling
// window, the null handle, the desktop lock (and its poisoned state), the size clamp, a desktop
// whose compositor places the windows, and where the card-settings popup is placed.

#include "widget/widget_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "runtime/fake/fake_platform.hpp"
#include "shell/tray.hpp"

namespace mirv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the window commands through app dispatch, as a page's message would arrive, against a
// platform that records instead of acting. A call names its window, command and JSON arguments;
// the test then compares the answer with the texts in plat_.ops and the state in plat_.desk. Later
// tests check the popup's placement arithmetic directly, then the popup command with single
// platform reads and actions made to fail. gtest builds a fresh fixture for each test, so a lock
// poisoned in one test does not reach the next. Within a test ops and repaints accumulate, so
// tests that look at one step clear them first.
class widget_test : public ::testing::Test {
protected:
    void SetUp() override {
        register_widget_commands(app_);
        plat_.windows["widget"].geometry = {100, 100, 360, 300};
        plat_.windows["widget-settings"].geometry = {0, 0, 312, 620};
    }

    // Calls a command as the page of `window` would.
    result<json> call(const std::string& cmd, json args = json::object(), const std::string& window = "widget") {
        ipc_call c;
        c.window = window;
        c.cmd = cmd;
        c.args = std::move(args);
        // Starts as a failure so that a command which does not answer before dispatch returns
        // shows up as "no answer". The callback writes to this local by reference, so the answer
        // has to arrive during the dispatch call.
        result<json> out = fail("no answer");
        app_.dispatch(c, [&out](result<json> r) { out = std::move(r); });
        return out;
    }

    // Poisons the lock by letting an exception escape from a function run under it, and checks
    // that the exception still reaches the caller. The ASSERT here ends only this helper, not the
    // test that called it.
    void poison_lock() {
        auto& lock = app_.state<widget_desktop_lock>().lock;
        EXPECT_THROW((void)lock.with([](std::monostate&) { throw std::runtime_error("inside"); }), std::runtime_error);
        ASSERT_TRUE(lock.poisoned());
    }

    // Must stay above app_: members are built in declaration order and destroyed in reverse, so
    // the platform exists before the app that is constructed with it and outlives it.
    fake_platform plat_;
    app app_{plat_};
};

const json null_value = json(nullptr);

// ---- arguments ----------------------------------------------------------------------------

TEST_F(widget_test, reads_each_commands_arguments_with_their_types) {
    // Gives attach a layer to find; without it the answer would be false. 0x99 is 153 in decimal,
    // which is the number in the expected "attach widget 153".
    plat_.desk.wallpaper = 0x99;
    struct tc {
        const char* cmd;
        json args;
        json answer;     // the value when the call succeeds
        const char* op;  // the desktop operation it made, "" for none
    };
    // Move takes signed 32-bit values, both ends included. Resize takes unsigned 32-bit values and
    // then clamps to the signed maximum: 4294967295 is accepted and becomes 2147483647, and
    // 2147483648 comes down by one. Zero passes through unchanged, and keys a command does not
    // know are ignored.
    const tc cases[] = {
        {"widget_move", {{"x", 10}, {"y", -5}}, null_value, "move widget 10,-5"},
        {"widget_move", {{"x", -2147483648LL}, {"y", 2147483647}}, null_value, "move widget -2147483648,2147483647"},
        {"widget_move", {{"x", 1}, {"y", 2}, {"extra", "ignored"}}, null_value, "move widget 1,2"},
        {"widget_resize", {{"w", 4294967295LL}, {"h", 1}}, null_value, "resize widget 2147483647x1"},
        {"widget_resize", {{"w", 2147483648LL}, {"h", 2147483647}}, null_value, "resize widget 2147483647x2147483647"},
        {"widget_resize", {{"w", 0}, {"h", 0}}, null_value, "resize widget 0x0"},
        {"widget_resize", {{"w", 360}, {"h", 300}}, null_value, "resize widget 360x300"},
        {"widget_set_top", {{"top", true}}, null_value, "top-most widget on"},
        {"widget_set_top", {{"top", false}}, null_value, "top-most widget off"},
        {"widget_to_bottom", json::object(), null_value, "to-bottom widget"},
        {"widget_attach", json::object(), json(true), "attach widget 153"},
        {"widget_detach", {{"anything", 1}}, json(true), "detach widget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
        plat_.ops.clear();
        auto r = call(c.cmd, c.args);
        ASSERT_TRUE(r.ok()) << r.error_text();
        EXPECT_EQ(*r, c.answer);
        // Stops the test before back() is called on an empty list.
        ASSERT_FALSE(plat_.ops.empty());
        // Looks at the last operation, not the whole list, because attach records "find-layer"
        // before the attach itself.
        EXPECT_EQ(plat_.ops.back(), c.op);
    }
}

TEST_F(widget_test, refuses_arguments_that_do_not_fit_before_the_command_runs) {
    struct tc {
        const char* cmd;
        json args;
        const char* key;  // the key the refusal names
    };
    // The numeric cases sit just outside the accepted ranges: 2147483648 and -2147483649 for the
    // signed coordinates, -1 and 4294967296 for the unsigned sizes. The others show that nothing
    // is converted: a fraction, a numeric string and null are not integers, and 1, 0 or "true" is
    // not a boolean.
    const tc cases[] = {
        {"widget_move", {{"y", 0}}, "x"},
        {"widget_move", {{"x", 0}}, "y"},
        {"widget_move", {{"x", 2147483648LL}, {"y", 0}}, "x"},
        {"widget_move", {{"x", 1.5}, {"y", 0}}, "x"},
        {"widget_move", {{"x", "12"}, {"y", 0}}, "x"},
        {"widget_move", {{"x", 0}, {"y", -2147483649LL}}, "y"},
        {"widget_resize", {{"w", -1}, {"h", 1}}, "w"},
        {"widget_resize", {{"w", 4294967296LL}, {"h", 1}}, "w"},
        {"widget_resize", {{"w", 1}, {"h", nullptr}}, "h"},
        {"widget_set_top", json::object(), "top"},
        {"widget_set_top", {{"top", 1}}, "top"},
        {"widget_set_top", {{"top", "true"}}, "top"},
        {"widget_settings", json::object(), "show"},
        {"widget_settings", {{"show", 0}}, "show"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
        plat_.ops.clear();
        auto r = call(c.cmd, c.args);
        ASSERT_FALSE(r.ok());
        // Compares the beginning only, so the reason that follows the key and command names can
        // change without breaking the test.
        EXPECT_THAT(r.error_text(),
                    StartsWith(std::string("invalid args `") + c.key + "` for command `" + c.cmd + "`"));
        // The streamed front() is evaluated only when the expectation fails, that is, when the
        // list has an element.
        EXPECT_TRUE(plat_.ops.empty()) << plat_.ops.front();
    }
}

TEST_F(widget_test, acts_on_the_calling_window_and_refuses_a_caller_without_one) {
    ASSERT_TRUE(call("widget_move", {{"x", 3}, {"y", 4}}, "main").ok());
    EXPECT_THAT(plat_.ops, ElementsAre("move main 3,4"));
    plat_.ops.clear();
    // One caller has no window name and the other names a window the platform does not have; both
    // get the same refusal about `window`.
    for (const char* caller : {"", "elsewhere"}) {
        SCOPED_TRACE(caller);
        for (const char* cmd :
             {"widget_move", "widget_resize", "widget_set_top", "widget_to_bottom", "widget_attach", "widget_detach"}) {
            // One object carries the arguments of all six commands. Unknown keys are ignored, so
            // the missing window is the one thing left to refuse.
            auto r = call(cmd, {{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}, {"top", true}}, caller);
            ASSERT_FALSE(r.ok()) << cmd;
            EXPECT_THAT(r.error_text(), StartsWith(std::string("invalid args `window` for command `") + cmd + "`"));
        }
    }
    EXPECT_TRUE(plat_.ops.empty());
}

// ---- handles and the lock -----------------------------------------------------------------

TEST_F(widget_test, a_window_without_a_handle_gets_the_commands_own_text_and_nothing_happens) {
    // The lookup succeeds here but yields a null handle, and the command answers in its own words.
    // A lookup that itself fails is a different case, covered by the next test.
    plat_.desk.handles["widget"] = 0;
    plat_.desk.wallpaper = 0x99;
    const std::pair<const char*, const char*> cases[] = {
        {"widget_attach", "widget_attach: 空窗口句柄"},   {"widget_detach", "widget_detach: 空窗口句柄"},
        {"widget_resize", "widget_resize: 空窗口句柄"},   {"widget_move", "widget_move: 空窗口句柄"},
        {"widget_set_top", "widget_set_top: 空窗口句柄"}, {"widget_to_bottom", "widget_to_bottom: 空窗口句柄"},
    };
    for (const auto& [cmd, text] : cases) {
        auto r = call(cmd, {{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}, {"top", true}});
        ASSERT_FALSE(r.ok()) << cmd;
        EXPECT_EQ(r.error_text(), text);
    }
    // Not even "find-layer" is recorded, so attach checks the handle before it searches for the
    // desktop, although a layer is there to be found.
    EXPECT_TRUE(plat_.ops.empty());
    EXPECT_EQ(plat_.repaints, 0);
    // The null-handle check comes before the lock: a poisoned lock does not change the answer.
    poison_lock();
    EXPECT_EQ(call("widget_attach").error_text(), "widget_attach: 空窗口句柄");
}

TEST_F(widget_test, a_failed_handle_lookup_is_answered_with_the_runtimes_text) {
    // The lookup's error text must come through unchanged, without the command's name in front,
    // and the same for all six commands.
    plat_.desk.handle_failure = "window not realised: widget";
    for (const char* cmd :
         {"widget_move", "widget_resize", "widget_set_top", "widget_to_bottom", "widget_attach", "widget_detach"}) {
        auto r = call(cmd, {{"x", 1}, {"y", 1}, {"w", 1}, {"h", 1}, {"top", true}});
        EXPECT_EQ(r.ok() ? std::string("ok") : r.error_text(), "window not realised: widget") << cmd;
    }
    EXPECT_TRUE(plat_.ops.empty());
}

// Attach, detach, set-top and to-bottom run under the desktop lock. If a command starts or stops
// taking the lock, it has to move between the two halves of this test.
TEST_F(widget_test, a_poisoned_lock_stops_the_four_guarded_commands_only) {
    plat_.desk.wallpaper = 0x99;
    poison_lock();
    for (const char* cmd : {"widget_attach", "widget_detach", "widget_set_top", "widget_to_bottom"}) {
        auto r = call(cmd, {{"top", true}});
        ASSERT_FALSE(r.ok()) << cmd;
        EXPECT_EQ(r.error_text(), "poisoned lock: another task failed inside");
    }
    // An empty list also rules out "find-layer": attach takes the lock before it searches, so a
    // poisoned lock prevents the search as well.
    EXPECT_TRUE(plat_.ops.empty()) << "the window was touched";
    EXPECT_EQ(plat_.repaints, 0);
    // Move, resize and the popup take no lock.
    EXPECT_TRUE(call("widget_move", {{"x", 1}, {"y", 2}}).ok());
    EXPECT_TRUE(call("widget_resize", {{"w", 300}, {"h", 200}}).ok());
    EXPECT_TRUE(call("widget_settings", {{"show", false}}).ok());
    EXPECT_THAT(plat_.ops, ElementsAre("move widget 1,2", "resize widget 300x200", "hide widget-settings"));
}

TEST_F(widget_test, a_failure_inside_the_lock_poisons_it_for_good) {
    // The hook receives the text of the operation being made. rfind with position 0 is a prefix
    // test, so it throws for "to-bottom widget" and lets other operations pass. The throw happens
    // while the command holds the lock, which is what poisons it.
    plat_.desk.during = [](const std::string& op) {
        if (op.rfind("to-bottom", 0) == 0) throw std::runtime_error("desktop went away");
    };
    auto first = call("widget_to_bottom");
    ASSERT_FALSE(first.ok());
    // The first caller gets the exception's own message; the poisoned-lock text is for the calls
    // that come after.
    EXPECT_EQ(first.error_text(), "desktop went away");
    // With the hook gone the desktop works again, so the refusals below can come only from the
    // lock.
    plat_.desk.during = nullptr;
    // Asked twice to show that reporting the poisoned state does not clear it.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(call("widget_set_top", {{"top", true}}).error_text(), "poisoned lock: another task failed inside");
}

// The fixture sets no wallpaper layer. That is an ordinary outcome, not an error: the call
// succeeds with the value false, so a page has to look at the value and not just at success.
TEST_F(widget_test, attach_without_a_desktop_window_answers_false_and_changes_nothing) {
    auto r = call("widget_attach");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, json(false));
    EXPECT_THAT(plat_.ops, ElementsAre("find-layer"));
    EXPECT_EQ(plat_.desk.cards[0x22].layer, 0u);
}

TEST_F(widget_test, attach_then_detach_and_detach_of_a_floating_card_answer_true_and_repaint) {
    plat_.desk.wallpaper = 0x99;
    ASSERT_EQ(*call("widget_attach"), json(true));
    EXPECT_EQ(plat_.desk.cards[0x22].layer, 0x99u);
    // Attaching an attached card is not cut short: the layer is searched for and the card attached
    // a second time, as the full operation list below shows.
    ASSERT_EQ(*call("widget_attach"), json(true));  // again: all steps again
    ASSERT_EQ(*call("widget_detach"), json(true));
    EXPECT_EQ(plat_.desk.cards[0x22].layer, 0u);
    // The card is already floating here; detach still makes its operation and answers true.
    ASSERT_EQ(*call("widget_detach"), json(true));
    EXPECT_THAT(plat_.ops, ElementsAre("find-layer", "attach widget 153", "find-layer", "attach widget 153",
                                       "detach widget", "detach widget"));
    // The total over two attaches and two detaches, so a repaint does not follow every call.
    EXPECT_EQ(plat_.repaints, 2);
}

// Giving up top-most and going below other windows are separate states: after set-top false both
// top_most and below are false, and it takes to-bottom to set below.
TEST_F(widget_test, set_top_false_does_not_lower_the_card_to_bottom_does) {
    ASSERT_TRUE(call("widget_set_top", {{"top", true}}).ok());
    EXPECT_TRUE(plat_.desk.cards[0x22].top_most);
    ASSERT_TRUE(call("widget_set_top", {{"top", false}}).ok());
    EXPECT_FALSE(plat_.desk.cards[0x22].top_most);
    EXPECT_FALSE(plat_.desk.cards[0x22].below);
    ASSERT_TRUE(call("widget_to_bottom").ok());
    EXPECT_TRUE(plat_.desk.cards[0x22].below);
}

// ---- a compositor that places the windows (Wayland) ----------------------------------------

// What the compositor did not do is answered as such, in the command's own words; what it does
// (resize, the wallpaper layer's search, release) answers as everywhere. A drag is its to make.
TEST_F(widget_test, where_a_compositor_places_windows_moves_and_stacking_answer_that_they_had_no_effect) {
    plat_.desk.compositor_places = true;
    struct tc {
        const char* cmd;
        json args;
        std::string answer;  // the error text, or the JSON text of the value
    };
    // Attach answers false because this test sets no wallpaper layer, just as it would without a
    // compositor. The drag stays last because the check of ops.back() further down expects its
    // operation there.
    const tc cases[] = {
        {"widget_move", {{"x", 10}, {"y", 20}}, widget_move_refused_text},
        {"widget_set_top", {{"top", true}}, widget_top_refused_text},
        {"widget_set_top", {{"top", false}}, "null"},  // not top-most, as asked
        {"widget_to_bottom", json::object(), widget_bottom_refused_text},
        {"widget_resize", {{"w", 400}, {"h", 320}}, "null"},
        {"widget_attach", json::object(), "false"},
        {"widget_detach", json::object(), "true"},
        {"widget_start_drag", json::object(), "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
        auto r = call(c.cmd, c.args);
        // Folds both outcomes into one string: a value becomes its JSON text, so success without a
        // value reads "null", and a failure becomes its error text.
        EXPECT_EQ(r.ok() ? r->dump() : r.error_text(), c.answer);
    }
    // The refused move asked for x 10 and the refused set-top for true; neither may leave a trace
    // in the card's state, while the resize to 400 must.
    EXPECT_EQ(plat_.desk.cards[0x22].x, 0);
    EXPECT_FALSE(plat_.desk.cards[0x22].top_most);
    EXPECT_EQ(plat_.desk.cards[0x22].width, 400);
    // The cases above compare answers with these same constants and would not notice a wrong
    // wording, so the command prefix is checked on the constants themselves.
    EXPECT_THAT(std::string(widget_move_refused_text), StartsWith("widget_move: "));
    EXPECT_THAT(std::string(widget_top_refused_text), StartsWith("widget_set_top: "));
    EXPECT_THAT(std::string(widget_bottom_refused_text), StartsWith("widget_to_bottom: "));
    // The drag is handed over for the calling window; a caller without a window is refused.
    EXPECT_EQ(plat_.ops.back(), "start-move widget");
    EXPECT_THAT(call("widget_start_drag", json::object(), "").error_text(),
                StartsWith("invalid args `window` for command `widget_start_drag`"));
}

TEST_F(widget_test, where_the_program_places_its_windows_the_page_drags_the_card) {
    auto r = call("widget_start_drag");
    ASSERT_TRUE(r.ok()) << r.error_text();
    // False is a successful answer telling the page that the platform did not take over the drag.
    // The platform is still asked first, hence the recorded "start-move".
    EXPECT_EQ(*r, json(false));
    EXPECT_THAT(plat_.ops, ElementsAre("start-move widget"));
    // The drag takes no lock: a poisoned one does not stop it.
    poison_lock();
    EXPECT_EQ(*call("widget_start_drag"), json(false));
}

TEST_F(widget_test, quitting_from_the_tray_hides_detaches_under_the_lock_and_repaints_twice) {
    plat_.desk.wallpaper = 0x99;
    ASSERT_TRUE(call("widget_attach").ok());
    ASSERT_TRUE(create_tray(app_).ok());
    // Drops what the attach recorded, so the list and the repaint count below belong to the quit
    // alone.
    plat_.ops.clear();
    plat_.repaints = 0;
    plat_.tray_menu_handler("quit");
    EXPECT_THAT(plat_.ops, ElementsAre("hide widget", "detach widget"));
    EXPECT_EQ(plat_.repaints, 2);
    EXPECT_EQ(plat_.exit_code, 0);
    // With the lock poisoned the detach is refused and the quit goes on.
    poison_lock();
    // On this second quit the hide still happens, which shows that it does not depend on the lock;
    // only the detach is missing from the list.
    plat_.ops.clear();
    plat_.tray_menu_handler("quit");
    EXPECT_THAT(plat_.ops, ElementsAre("hide widget"));
    EXPECT_EQ(plat_.exit_code, 0);
}

// ---- the card-settings popup --------------------------------------------------------------

TEST(popup_gap, is_eight_times_the_scale_truncated) {
    // 1.3 gives 10.4 and is cut to 10. A scale that could not be read counts as 1, so the gap is
    // 8, while NaN gives 0. 1e12 would give 8e12, beyond 32 bits, and stops at the nearest limit
    // instead of overflowing.
    const std::pair<std::optional<double>, std::int32_t> cases[] = {
        {1.0, 8},
        {1.25, 10},
        {1.5, 12},
        {1.3, 10},
        {std::nullopt, 8},
        {2.0, 16},
        {0.0, 0},
        {std::nan(""), 0},
        {1e12, std::numeric_limits<std::int32_t>::max()},
        {-1e12, std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& [scale, gap] : cases) {
        SCOPED_TRACE(scale ? std::to_string(*scale) : std::string("unreadable"));
        EXPECT_EQ(popup_gap(scale), gap);
    }
}

TEST(place_settings_popup, keeps_the_popup_beside_the_card_and_on_its_monitor) {
    const screen_rect full_hd{0, 0, 1920, 1080};
    struct tc {
        const char* name;
        popup_place_input in;
        popup_position at;
    };
    // Inputs are the card's x, y and width, the popup's width and height, the scale and the
    // monitor. The proposal is x + width + gap: 100 + 360 + 8 = 468. From 1500 it is 1868, and
    // 1868 + 312 = 2180 crosses 1920, so the left side is used: 1500 - 312 - 8 = 1180. If that is
    // off the monitor too (100 - 320 = -220), x becomes 4. Vertically 600 + 620 = 1220 crosses
    // 1080, so y becomes 1080 - 620 - 8 = 452. Edges count from the monitor's own origin: the
    // second one ends at 1920 + 2560 = 4480.
    const tc cases[] = {
        {"scale 1: right of the card, tops level", {100, 100, 360, 312, 620, 1.0, full_hd}, {468, 100}},
        {"scale 1.25", {100, 100, 360, 312, 620, 1.25, full_hd}, {470, 100}},
        {"scale 1.5", {100, 100, 360, 312, 620, 1.5, full_hd}, {472, 100}},
        {"scale 1.3 (10.4 truncated)", {100, 100, 360, 312, 620, 1.3, full_hd}, {470, 100}},
        {"scale unreadable", {100, 100, 360, 312, 620, std::nullopt, full_hd}, {468, 100}},
        {"right edge: on the card's left", {1500, 100, 360, 312, 620, 1.0, full_hd}, {1180, 100}},
        {"right edge, no room on the left either: 4 px from the left edge",
         {100, 100, 360, 312, 620, 1.0, screen_rect{0, 0, 600, 1080}},
         {4, 100}},
        {"exactly at the right edge stays right",
         {1592, 100, 0, 312, 620, 1.0, screen_rect{0, 0, 1912, 1080}},
         {1600, 100}},
        {"bottom edge: lifted to 8 px above it", {100, 600, 360, 312, 620, 1.0, full_hd}, {468, 452}},
        {"bottom exactly 8 px above the edge stays", {100, 452, 360, 312, 620, 1.0, full_hd}, {468, 452}},
        {"taller than the monitor: 4 px from the top",
         {100, 100, 360, 312, 620, 1.0, screen_rect{0, 0, 1920, 600}},
         {468, 4}},
        {"above the monitor's top", {100, -50, 360, 312, 620, 1.0, full_hd}, {468, 4}},
        {"second monitor to the right", {2020, 300, 360, 312, 620, 2.0, screen_rect{1920, 0, 2560, 1440}}, {2396, 300}},
        {"second monitor, card at its right edge",
         {4000, 300, 360, 312, 620, 2.0, screen_rect{1920, 0, 2560, 1440}},
         {3672, 300}},
        {"no monitor: the proposed place", {1800, 1000, 360, 312, 620, 1.0, std::nullopt}, {2168, 1000}},
        {"far outside the 32-bit range saturates",
         {2147483000LL, 0, 4000, 312, 620, 1.0, std::nullopt},
         {2147483647, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(place_settings_popup(c.in), c.at)
            << place_settings_popup(c.in).x << "," << place_settings_popup(c.in).y;
    }
}

// A platform whose window reads fail on demand.
class failing_platform : public fake_platform {
public:
    // Fails for one named window, so the card's and the popup's geometry can be made unreadable
    // separately. The window itself still exists, which differs from erasing it from the
    // platform's windows.
    result<window_geometry> inner_geometry(const std::string& label) const override {
        if (label == fail_geometry_of) return fail("cannot read the geometry of " + label);
        return fake_platform::inner_geometry(label);
    }
    result<double> scale_factor(const std::string& label) const override {
        if (fail_scale) return fail("no scale");
        return fake_platform::scale_factor(label);
    }
    result<monitor_info> current_monitor(const std::string& label) const override {
        if (fail_monitor) return fail("no monitor");
        return fake_platform::current_monitor(label);
    }
    // A refusal returns before the base class is reached, so a refused focus leaves no entry in
    // ops. Refusing to show works the same way.
    result<void> focus_window(const std::string& label) override {
        if (fail_focus) return fail("focus refused");
        return fake_platform::focus_window(label);
    }
    result<void> show_window(const std::string& label) override {
        if (fail_show) return fail("show refused");
        return fake_platform::show_window(label);
    }
    std::string fail_geometry_of;
    bool fail_scale = false, fail_monitor = false, fail_focus = false, fail_show = false;
};

// The same set-up as the first fixture, but over the platform that can fail. The card stands near
// the right and bottom edges and the scale is 1.5, so showing the popup exercises the gap, the
// switch to the left side and the lift together.
class popup_test : public ::testing::Test {
protected:
    void SetUp() override {
        register_widget_commands(app_);
        plat_.windows["widget"].geometry = {1500, 600, 360, 300};
        plat_.windows["widget-settings"].geometry = {0, 0, 312, 620};
        plat_.scale = 1.5;
    }
    result<json> settings(bool show) {
        ipc_call c;
        c.window = "widget";
        c.cmd = "widget_settings";
        c.args = {{"show", show}};
        result<json> out = fail("no answer");
        app_.dispatch(c, [&out](result<json> r) { out = std::move(r); });
        return out;
    }
    failing_platform plat_;
    app app_{plat_};
};

TEST_F(popup_test, show_places_the_popup_beside_the_card_shows_and_focuses_it) {
    auto r = settings(true);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, null_value);
    // Right of the card would cross 1920: left of it with a 12 px gap; lifted above the bottom.
    EXPECT_THAT(plat_.ops,
                ElementsAre("position widget-settings 1176,452", "show widget-settings", "focus widget-settings"));
    EXPECT_TRUE(plat_.windows["widget-settings"].visible);
}

TEST_F(popup_test, hide_looks_at_nothing_else) {
    // Hiding must work even when the card's window is gone, so it may not depend on reading the
    // card.
    plat_.windows.erase("widget");
    ASSERT_TRUE(settings(false).ok());
    EXPECT_THAT(plat_.ops, ElementsAre("hide widget-settings"));
}

TEST_F(popup_test, unreadable_scale_uses_8_and_a_missing_monitor_keeps_the_proposal) {
    plat_.fail_scale = true;
    plat_.fail_monitor = true;
    ASSERT_TRUE(settings(true).ok());
    // 1500 + 360 + 8 = 1868. With no monitor to compare against, neither the right nor the bottom
    // limit applies, and the popup keeps the card's y of 600.
    EXPECT_EQ(plat_.ops.front(), "position widget-settings 1868,600");
}

TEST_F(popup_test, without_the_card_the_popup_is_shown_where_it_is) {
    // A missing card is not an error: the position step is left out, and show and focus still
    // follow. A card that exists but cannot be read does fail the command, as the failures test
    // checks.
    plat_.windows.erase("widget");
    ASSERT_TRUE(settings(true).ok());
    EXPECT_THAT(plat_.ops, ElementsAre("show widget-settings", "focus widget-settings"));
}

TEST_F(popup_test, failures) {
    {
        plat_.fail_focus = true;
        EXPECT_TRUE(settings(true).ok()) << "a refused focus is dropped";
        plat_.fail_focus = false;
    }
    // Both geometries are needed to compute the place. If either read fails, its text is the
    // answer and the popup is neither moved nor shown.
    for (const char* which : {"widget", "widget-settings"}) {
        SCOPED_TRACE(which);
        plat_.fail_geometry_of = which;
        plat_.ops.clear();
        auto r = settings(true);
        EXPECT_EQ(r.ok() ? "ok" : r.error_text(), std::string("cannot read the geometry of ") + which);
        EXPECT_TRUE(plat_.ops.empty()) << "moved or shown: " << plat_.ops.front();
    }
    plat_.fail_geometry_of.clear();
    // Unlike a refused focus, a refused show is reported, since the popup would not be visible.
    plat_.fail_show = true;
    EXPECT_EQ(settings(true).error_text(), "show refused");
    // fail_show is still set, yet the answer is the missing-window text, so the popup's existence
    // is checked before it is shown. Hiding makes the same check.
    plat_.windows.erase("widget-settings");
    EXPECT_EQ(settings(true).error_text(), "widget_settings: 找不到 widget-settings 窗");
    EXPECT_EQ(settings(false).error_text(), "widget_settings: 找不到 widget-settings 窗");
}

}  // namespace
}  // namespace mirv::testing
