/*
 * Drives the tray icon and its menu on a fake platform and checks what reaches the windows, the
 * pages and the program's exit. A test makes the tray, changes the next task through the
 * `tray_next` command or function, then hands a row's id to the menu handler the platform
 * recorded. Events come back through listeners that note the payload in one list and the name in
 * the platform's operation log, where window operations, repaints and the exit also stand, so
 * their order can be compared. The tray has to be made before anything is picked. Further tests
 * cover the autostart service and the closing of windows with and without a tray host.
 */
#include "shell/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/services/autostart_service.hpp"
#include "shell/shell_commands.hpp"
#include "shell/window_commands.hpp"
#include "shell_test_support.hpp"

namespace mirv::testing {
namespace {

using ::testing::ElementsAre;

// The recording platform, with the desktop repaint and the exit written into the same log as
// the window operations, so that their order can be checked.
class ordered_platform : public fake_platform {
public:
    void repaint_desktop() override {
        ops.push_back("repaint");
        fake_platform::repaint_desktop();
    }
    // The base call records the code and returns, so a test goes on after an exit. `exit_code` is
    // -1 until then, which the tests read as "still running".
    void exit(int code) override {
        ops.push_back("exit " + std::to_string(code));
        fake_platform::exit(code);
    }
    // Fails before the base is reached, so the recorded tooltip keeps its former text.
    result<void> set_tray_tooltip(const std::string& tooltip) override {
        if (!fail_tooltip.empty()) return fail(fail_tooltip);
        return fake_platform::set_tray_tooltip(tooltip);
    }
    // When set, the tooltip fails with this text while the menu can still be replaced. `fail_tray`
    // makes the menu itself fail, so the two halves of `tray_next` can be broken separately.
    std::string fail_tooltip;
};

// Holds one app on the ordered platform, with listeners in place for the five tray events. The
// tray itself is not made here, because some tests need the time before it exists.
class tray_test : public ::testing::Test {
protected:
    void SetUp() override {
        register_shell_commands(app_);
        for (const char* e : {"mirv://tray-new-task", "mirv://tray-pause", "mirv://tray-autostart",
                              "mirv://tray-complete-next", "mirv://tray-postpone-next"}) {
            // The listener keeps its own copy of the name, since it runs long after this turn of
            // the loop is over.
            std::string name = e;
            app_.events().listen(name, [this, name](const json& payload) {
                // The payload goes into `events` and the name into the operation log. A test that
                // checks what was sent reads the first, one that checks when it was sent reads the
                // second.
                events.emplace_back(name, payload);
                plat_.ops.push_back("event " + name);
            });
        }
    }

    // A failed ASSERT leaves this helper but not the test that called it, so later checks still
    // run and may fail as well.
    void make_tray() { ASSERT_TRUE(create_tray(app_).ok()); }

    // Goes through the app's dispatcher, so the reading of the arguments is tested too. A direct
    // `tray_next(...)` skips that. The answer must arrive before `dispatch` returns, otherwise "no
    // answer" comes back.
    result<json> call_tray_next(json args) {
        ipc_call c;
        c.window = "main";
        c.cmd = "tray_next";
        c.args = std::move(args);
        result<json> out = fail("no answer");
        app_.dispatch(c, [&out](result<json> r) { out = std::move(r); });
        return out;
    }

    // The id goes straight to the handler, with no look at whether the menu has such a row or
    // whether it is enabled. That is how the tests click disabled rows, rows of an earlier menu
    // and ids that never existed.
    void pick(const std::string& id) {
        ASSERT_TRUE(plat_.tray_menu_handler);
        plat_.tray_menu_handler(id);
    }

    // Positions count from 1 and include the separators: row 2 is "complete_next" and row 8 is
    // "pause". The reference points into the current menu, so an id needed after the next rebuild
    // has to be copied.
    const menu_item& row(std::size_t position) { return plat_.tray.menu.at(position - 1); }

    // An exception leaving the function passed to `with` marks the lock as poisoned and comes out
    // here, where it is caught. The final assertion makes sure the state really is poisoned before
    // a test builds on it.
    void poison_state() {
        auto& state = app_.state<TrayNextState>();
        try {
            (void)state.id.with([](std::int64_t&) -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {}
        ASSERT_TRUE(state.id.poisoned());
    }

    // The one icon event that shows the main window: the left button, on its release.
    const tray_icon_event left_release{tray_icon_event::kind::click, tray_icon_event::mouse_button::left,
                                       tray_icon_event::button_state::up, 0, 0};
    ordered_platform plat_;
    app app_{plat_};
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(tray_test, created_with_the_menu_for_no_task) {
    make_tray();
    EXPECT_EQ(plat_.tray.id, "main");
    EXPECT_EQ(plat_.tray.tooltip, "今天没安排了");
    struct expected_row {
        const char* id;
        const char* text;
        bool enabled;
        bool separator;
    };
    const expected_row rows[] = {
        {"next_label", "今天没安排了", false, false},
        {"complete_next", "完成这条", false, false},
        {"postpone_next", "推迟到明天", false, false},
        {"", "", true, true},
        {"show", "打开 Mirv", true, false},
        {"new_task", "新建任务", true, false},
        {"", "", true, true},
        {"pause", "暂停提醒（今天）", true, false},
        {"autostart", "开机自启", true, false},
        {"", "", true, true},
        {"quit", "退出", true, false},
    };
    // An ASSERT, because the loop below uses the positions of `rows` to index the menu.
    ASSERT_EQ(plat_.tray.menu.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i + 1);
        const menu_item& item = plat_.tray.menu[i];
        EXPECT_EQ(item.separator, rows[i].separator);
        // For a separator only the flag counts. The id, text and enabled state in its row of the
        // table are never compared.
        if (item.separator) continue;
        EXPECT_EQ(item.id, rows[i].id);
        EXPECT_EQ(item.text, rows[i].text);
        EXPECT_EQ(item.enabled, rows[i].enabled);
    }
    // 0 stands for "no task" in the stored state.
    EXPECT_EQ(*app_.state<TrayNextState>().id.with([](std::int64_t& v) { return v; }), 0);
    // Nothing is stored yet, so the task items emit nothing.
    pick("complete_next");
    pick("postpone_next");
    EXPECT_TRUE(events.empty());
}

// The platform's own error text must come through `create_tray` unchanged.
TEST_F(tray_test, create_fails_when_the_icon_cannot_be_made) {
    plat_.fail_tray = "tray host gone";
    auto made = create_tray(app_);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error_text(), "tray host gone");
}

TEST_F(tray_test, tray_next_stores_the_task_and_rebuilds_the_menu) {
    struct tc {
        std::int64_t task_id;
        std::int64_t stored;
    };
    // An id below 1 is stored as 0, so -5 and INT64_MIN both end as "no task". INT64_MAX has to
    // come through exactly, which a detour through a floating-point number would not allow.
    for (tc c : {tc{-5, 0}, tc{0, 0}, tc{42, 42}, tc{INT64_MIN, 0}, tc{INT64_MAX, INT64_MAX}}) {
        SCOPED_TRACE(c.task_id);
        // Runs again in each turn, so `create_tray` must also succeed when a tray and its stored
        // task are already there.
        make_tray();
        events.clear();
        auto r =
            call_tray_next({{"taskId", c.task_id}, {"label", "下一条：写周报 14:00"}, {"tooltip", "岚 Mirv\n写周报"}});
        ASSERT_TRUE(r.ok()) << r.error_text();
        EXPECT_EQ(*r, json(nullptr));
        EXPECT_EQ(row(1).text, "下一条：写周报 14:00");
        EXPECT_FALSE(row(1).enabled);
        // The label is taken as given even when no task is stored. What depends on the id is
        // whether the two task items can be clicked.
        EXPECT_EQ(row(2).enabled, c.stored != 0);
        EXPECT_EQ(row(3).enabled, c.stored != 0);
        EXPECT_EQ(plat_.tray.tooltip, "岚 Mirv\n写周报");
        EXPECT_EQ(*app_.state<TrayNextState>().id.with([](std::int64_t& v) { return v; }), c.stored);
        // The task items' ids name the menu's task.
        EXPECT_EQ(row(2).id, c.stored ? "complete_next:" + std::to_string(c.stored) + ":" : "complete_next");
        // Without a `file` argument the last part of the id stays empty, as in
        // `postpone_next:42:`. With no task the id has no colon at all.
        EXPECT_EQ(row(3).id, c.stored ? "postpone_next:" + std::to_string(c.stored) + ":" : "postpone_next");

        pick(row(2).id);
        pick(row(2).id);  // the stored id is not consumed
        pick(row(3).id);
        // With no task the row ids are the bare names, and picking them sends nothing.
        if (c.stored == 0) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 3u);
            // The menu was made without a file, so the payload is the plain number. With a file it
            // is an object holding both, as the next test shows.
            EXPECT_EQ(events[0], std::make_pair(std::string("mirv://tray-complete-next"), json(c.stored)));
            EXPECT_EQ(events[1], std::make_pair(std::string("mirv://tray-complete-next"), json(c.stored)));
            EXPECT_EQ(events[2], std::make_pair(std::string("mirv://tray-postpone-next"), json(c.stored)));
        }
    }
}

// A menu that stays open while the next task changes (the XEmbed menu keeps its items; a
// StatusNotifier host may click an item of the layout it read before): each task item acts on
// the task and the store file of the menu it belongs to, never on the task stored since.
TEST_F(tray_test, a_task_item_acts_on_the_task_and_file_of_its_own_menu) {
    make_tray();
    ASSERT_TRUE(call_tray_next({{"taskId", 7}, {"label", "下一条：任务X"}, {"tooltip", "x"}, {"file", "3"}}).ok());
    // Copied as strings, because the two rebuilds below replace the rows.
    const std::string complete_x = row(2).id, postpone_x = row(3).id;
    EXPECT_EQ(complete_x, "complete_next:7:3");
    // An earlier task arrives (or the store was replaced and its next task has the same id).
    ASSERT_TRUE(call_tray_next({{"taskId", 9}, {"label", "下一条：新任务"}, {"tooltip", "y"}, {"file", "3"}}).ok());
    // Task 7 again, but of file "4". The task id alone can no longer tell this menu from the
    // first, so the file part of the id has to.
    ASSERT_TRUE(call_tray_next({{"taskId", 7}, {"label", "下一条：别的库"}, {"tooltip", "z"}, {"file", "4"}}).ok());
    EXPECT_EQ(*app_.state<TrayNextState>().id.with([](std::int64_t& v) { return v; }), 7);

    // Ids from the first menu are picked while the state holds task 7 of file "4". They must still
    // send file "3", which shows that the payload comes from the id and not from the state.
    pick(complete_x);
    pick(postpone_x);
    pick(row(2).id);
    const json of_x = {{"taskId", 7}, {"file", "3"}}, of_new_file = {{"taskId", 7}, {"file", "4"}};
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], std::make_pair(std::string("mirv://tray-complete-next"), of_x));
    EXPECT_EQ(events[1], std::make_pair(std::string("mirv://tray-postpone-next"), of_x));
    EXPECT_EQ(events[2], std::make_pair(std::string("mirv://tray-complete-next"), of_new_file));

    // Ids that name no task of any menu do nothing: the bare items, a task below 1, a broken number.
    events.clear();
    // `complete_next:7` lacks the second colon, `postpone_next::3` has no number, and `x7` and
    // `7x` are not numbers from end to end. A reader that stopped at the first wrong character
    // would take `7x` for 7.
    for (const char* id : {"complete_next", "postpone_next", "complete_next:0:3", "complete_next:-2:3",
                           "complete_next:7", "complete_next:x7:3", "complete_next:7x:3", "postpone_next::3"})
        pick(id);
    EXPECT_TRUE(events.empty());
    // A file argument that is not text is refused like the others.
    auto r = call_tray_next({{"taskId", 5}, {"label", "x"}, {"tooltip", "x"}, {"file", 3}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text().rfind("invalid args `file` for command `tray_next`", 0), 0u) << r.error_text();
    // The refused call named task 5. The row still carries task 7 of file "4", so nothing of it
    // was applied.
    EXPECT_EQ(row(2).id, "complete_next:7:4");
}

// Empty text is a value like any other and is not replaced by the "no task" text. The label row
// also keeps its id and stays disabled.
TEST_F(tray_test, empty_label_and_tooltip_are_kept_empty) {
    make_tray();
    ASSERT_TRUE(tray_next(app_, 3, "", "").ok());
    EXPECT_EQ(row(1).text, "");
    EXPECT_FALSE(row(1).enabled);
    EXPECT_EQ(row(1).id, "next_label");
    EXPECT_EQ(plat_.tray.tooltip, "");
}

TEST_F(tray_test, argument_errors_leave_the_tray_alone) {
    make_tray();
    ASSERT_TRUE(tray_next(app_, 7, "A", "A").ok());
    // From here on the log must stay empty, which proves that a refused call does not reach the
    // platform at all.
    plat_.ops.clear();
    struct tc {
        json args;
        std::string error;
    };
    // The text "12" and the fraction 3.5 are refused rather than converted to a whole number. The
    // cases with a missing key spell out the whole message, the others just its start.
    const tc cases[] = {
        {{{"label", "x"}, {"tooltip", "x"}},
         "invalid args `taskId` for command `tray_next`: command tray_next missing required key taskId"},
        {{{"taskId", "12"}, {"label", "x"}, {"tooltip", "x"}}, "invalid args `taskId` for command `tray_next`"},
        {{{"taskId", 3.5}, {"label", "x"}, {"tooltip", "x"}}, "invalid args `taskId` for command `tray_next`"},
        {{{"taskId", 9}, {"tooltip", "x"}},
         "invalid args `label` for command `tray_next`: command tray_next missing required key label"},
        {{{"taskId", 9}, {"label", "x"}, {"tooltip", 1}}, "invalid args `tooltip` for command `tray_next`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = call_tray_next(c.args);
        ASSERT_FALSE(r.ok());
        // `rfind(text, 0) == 0` tests for a prefix, which leaves the rest of the message, the
        // detail about the wrong type, open.
        EXPECT_EQ(r.error_text().rfind(c.error, 0), 0u) << r.error_text();
    }
    EXPECT_TRUE(plat_.ops.empty());
    EXPECT_EQ(row(1).text, "A");
    EXPECT_EQ(*app_.state<TrayNextState>().id.with([](std::int64_t& v) { return v; }), 7);
}

// A menu that cannot be put in place must not leave the old label over the new task's id.
TEST_F(tray_test, failed_menu_update_keeps_the_previous_task) {
    make_tray();
    ASSERT_TRUE(tray_next(app_, 7, "任务 A", "任务 A").ok());
    // Set after the first task is in place, so that it is the replacement that fails and not the
    // making of the tray.
    plat_.fail_tray = "menu service failed";
    auto r = call_tray_next({{"taskId", 42}, {"label", "任务 B"}, {"tooltip", "任务 B"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "menu service failed");
    plat_.fail_tray.clear();
    EXPECT_EQ(row(1).text, "任务 A");
    EXPECT_EQ(plat_.tray.tooltip, "任务 A");
    // The row's id still names task 7, so the click must send 7 although 42 was asked for last.
    pick(row(2).id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, json(7));
}

// The menu is put in place before the tooltip, and a failing tooltip does not undo it. The caller
// gets an error while the menu already shows and sends task 42 and the old tooltip remains.
TEST_F(tray_test, failed_tooltip_leaves_the_new_menu_and_task) {
    make_tray();
    ASSERT_TRUE(tray_next(app_, 7, "任务 A", "任务 A").ok());
    plat_.fail_tooltip = "tooltip failed";
    auto r = tray_next(app_, 42, "任务 B", "任务 B");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "tooltip failed");
    EXPECT_EQ(row(1).text, "任务 B");
    EXPECT_EQ(plat_.tray.tooltip, "任务 A");
    pick(row(3).id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, json(42));
}

TEST_F(tray_test, missing_icon_is_not_an_error) {
    // Sets up the stored state without making an icon. `tray_next` then succeeds and stores its
    // id, with no operation on the platform.
    manage_tray_next_state(app_);
    auto r = call_tray_next({{"taskId", 5}, {"label", "x"}, {"tooltip", "y"}});
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_FALSE(plat_.tray_exists);
    EXPECT_TRUE(plat_.ops.empty());
    EXPECT_EQ(*app_.state<TrayNextState>().id.with([](std::int64_t& v) { return v; }), 5);
}

TEST_F(tray_test, poisoned_state) {
    make_tray();
    ASSERT_TRUE(tray_next(app_, 42, "任务", "任务").ok());
    poison_state();
    plat_.ops.clear();
    auto r = call_tray_next({{"taskId", 9}, {"label", "x"}, {"tooltip", "y"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "poisoned lock: another task failed inside");
    // The state is tried before the platform is touched, so the old menu and tooltip stay as they
    // were.
    EXPECT_TRUE(plat_.ops.empty());
    EXPECT_EQ(row(1).text, "任务");
    EXPECT_EQ(plat_.tray.tooltip, "任务");
    // These ids name task 42 in full, yet nothing is sent: a task item also needs the state to be
    // readable.
    pick(row(2).id);
    pick(row(3).id);
    EXPECT_TRUE(events.empty());
    // The other items still work.
    pick("pause");
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(tray_test, new_task_shows_the_main_window_before_the_event) {
    make_tray();
    // Hidden, minimized and without focus, so each of the three window operations has something to
    // change.
    plat_.windows["main"] = {false, true, false};
    plat_.ops.clear();
    pick("new_task");
    // The list is compared in order: the event must come after the focus, so the page hears of the
    // new task when its window is already in front.
    EXPECT_THAT(plat_.ops, ElementsAre("show main", "unminimize main", "focus main", "event mirv://tray-new-task"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, json(nullptr));
    EXPECT_TRUE(plat_.windows["main"].visible);
    EXPECT_FALSE(plat_.windows["main"].minimized);
    EXPECT_TRUE(plat_.windows["main"].focused);
}

// "next_label" is only a text row and "no_such_item" is unknown, and neither may send an event.
// The pause and autostart items just tell the page, and the menu is not rebuilt by the click
// itself.
TEST_F(tray_test, plain_items_only_emit) {
    make_tray();
    auto menu_before = plat_.tray.menu.size();
    plat_.ops.clear();
    pick("pause");
    pick("autostart");
    pick("next_label");
    pick("no_such_item");
    EXPECT_THAT(plat_.ops, ElementsAre("event mirv://tray-pause", "event mirv://tray-autostart"));
    EXPECT_EQ(events[0].second, json(nullptr));
    EXPECT_EQ(events[1].second, json(nullptr));
    EXPECT_EQ(plat_.tray.menu.size(), menu_before);
    EXPECT_EQ(plat_.exit_code, -1);
}

// The menu item and the click on the icon must lead to the same three window operations, and
// neither sends an event.
TEST_F(tray_test, show_item_and_left_click_show_the_main_window) {
    make_tray();
    plat_.windows["main"] = {false, true, false};
    plat_.ops.clear();
    pick("show");
    EXPECT_THAT(plat_.ops, ElementsAre("show main", "unminimize main", "focus main"));
    plat_.windows["main"] = {false, true, false};
    plat_.ops.clear();
    ASSERT_TRUE(plat_.tray_icon_handler);
    plat_.tray_icon_handler(left_release);
    EXPECT_THAT(plat_.ops, ElementsAre("show main", "unminimize main", "focus main"));
    EXPECT_TRUE(events.empty());
}

TEST_F(tray_test, only_a_released_left_click_on_the_icon_shows_the_main_window) {
    using ev = tray_icon_event;
    struct tc {
        const char* name;
        ev event;
        bool shows;
    };
    // The table changes the kind, the button and the button state one after another. A double
    // click, for instance, differs from the first row in nothing but its kind.
    const tc cases[] = {
        {"left click, released", {ev::kind::click, ev::mouse_button::left, ev::button_state::up, 5, 6}, true},
        {"left press", {ev::kind::click, ev::mouse_button::left, ev::button_state::down, 5, 6}, false},
        {"right click (the menu)", {ev::kind::click, ev::mouse_button::right, ev::button_state::up, 5, 6}, false},
        {"right press", {ev::kind::click, ev::mouse_button::right, ev::button_state::down, 5, 6}, false},
        {"middle click", {ev::kind::click, ev::mouse_button::middle, ev::button_state::up, 5, 6}, false},
        {"left double click", {ev::kind::double_click, ev::mouse_button::left, ev::button_state::up, 5, 6}, false},
        {"pointer enters", {ev::kind::enter, ev::mouse_button::left, ev::button_state::up, 5, 6}, false},
        {"pointer moves", {ev::kind::move, ev::mouse_button::left, ev::button_state::up, 5, 6}, false},
        {"pointer leaves", {ev::kind::leave, ev::mouse_button::left, ev::button_state::up, 5, 6}, false},
    };
    make_tray();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set back each time, because a case that shows the window would otherwise leave it shown
        // for the next one.
        plat_.windows["main"] = {false, true, false};
        plat_.ops.clear();
        plat_.tray_icon_handler(c.event);
        if (c.shows)
            EXPECT_THAT(plat_.ops, ElementsAre("show main", "unminimize main", "focus main"));
        else
            EXPECT_TRUE(plat_.ops.empty());
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(tray_test, show_without_a_main_window_does_nothing) {
    make_tray();
    // Without the window the three operations fall away, but "new_task" still sends its event.
    plat_.windows.erase("main");
    plat_.ops.clear();
    pick("new_task");
    plat_.tray_icon_handler(left_release);
    EXPECT_THAT(plat_.ops, ElementsAre("event mirv://tray-new-task"));
}

TEST_F(tray_test, quit_hides_and_detaches_the_widget_repaints_then_exits_with_zero) {
    struct tc {
        const char* name;
        std::optional<bool> widget_visible;  // nullopt: no widget window
        std::vector<std::string> ops;
    };
    const tc cases[] = {
        // The detach repaints the desktop too: twice with a widget window.
        {"shown widget", true, {"hide widget", "detach widget", "repaint", "repaint", "exit 0"}},
        {"hidden widget", false, {"hide widget", "detach widget", "repaint", "repaint", "exit 0"}},
        {"no widget window", std::nullopt, {"repaint", "exit 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A platform and app of its own for each case, since a quit ends with a recorded exit code
        // that must not carry over.
        ordered_platform plat;
        app a(plat);
        ASSERT_TRUE(create_tray(a).ok());
        if (c.widget_visible)
            plat.windows["widget"].visible = *c.widget_visible;
        else
            plat.windows.erase("widget");
        // Operations from making the tray are dropped, so the comparison starts at the quit.
        plat.ops.clear();
        plat.tray_menu_handler("quit");
        EXPECT_EQ(plat.ops, c.ops);
        EXPECT_EQ(plat.exit_code, 0);
        if (c.widget_visible) {
            EXPECT_FALSE(plat.windows["widget"].visible);
        }
        // The main window is not hidden by a quit. It stays until the process ends.
        EXPECT_TRUE(plat.windows["main"].visible);
    }
}

// A quit while the main page listens asks it to send what it has taken, and ends once it
// answers (saying on standard error what it could not finish) or once the wait is over.
TEST_F(tray_test, quit_waits_for_the_main_page_to_send_its_writes) {
    struct tc {
        const char* name;
        std::optional<json> answer;  // nullopt: the page never answers
        std::vector<std::string> said;
    };
    const tc cases[] = {
        {"answered", json{{"unfinished", json::array()}}, {}},
        {"answered with what did not finish",
         json{{"unfinished", {"INSERT INTO tasks", "UPDATE tasks"}}},
         {"[mirv] quit: a write of the main page did not finish: INSERT INTO tasks\n",
          "[mirv] quit: a write of the main page did not finish: UPDATE tasks\n"}},
        {"no answer",
         std::nullopt,
         {"[mirv] quit: the main page did not say within 4000 ms that its writes were sent; a task or change "
          "entered just before may be lost\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ordered_platform plat;
        app a(plat);
        ASSERT_TRUE(create_tray(a).ok());
        // A listening main page is what makes the quit wait. In the test before, no page listens
        // and the exit comes at once.
        a.events().listen_page("main", "mirv://quit-flush");
        plat.ops.clear();
        ::testing::internal::CaptureStderr();
        plat.tray_menu_handler("quit");
        // A second way to end meanwhile (a signal) changes nothing.
        quit_program(a);
        EXPECT_EQ(plat.exit_code, -1);
        // One script and one delayed call after two requests to quit: the second neither asks the
        // page again nor starts a second wait.
        ASSERT_EQ(plat.scripts.size(), 1u);
        EXPECT_EQ(plat.scripts[0].first, "main");
        EXPECT_NE(plat.scripts[0].second.find("mirv://quit-flush"), std::string::npos);
        ASSERT_EQ(plat.delayed.size(), 1u);
        EXPECT_EQ(plat.delayed[0].first, 4000u);
        // Stands for the page's reply. A case without an answer skips this and ends through the
        // delayed call below.
        if (c.answer) a.events().emit("mirv://quit-flushed", *c.answer);
        plat.run_delayed();  // the wait is over (after an answer: nothing more happens)
        std::string said = ::testing::internal::GetCapturedStderr();
        std::string expected;
        for (const auto& line : c.said) expected += line;
        EXPECT_EQ(said, expected);
        EXPECT_EQ(plat.exit_code, 0);
        // With an answer, both the reply and the end of the wait pass through here. A count of 1
        // proves that the later one does not exit a second time.
        EXPECT_EQ(std::count(plat.ops.begin(), plat.ops.end(), "exit 0"), 1);
    }
}

// The two switches of the menu as check items: what they show, and that a change of either
// makes the menu again with the same next task.
TEST_F(tray_test, the_switches_show_start_at_login_and_the_pause) {
    // Set before the tray is made, because the first menu already shows whether start at login is
    // on.
    plat_.login.enabled = true;
    make_tray();
    ASSERT_TRUE(tray_next(app_, 42, "下一条：写周报", "下一条：写周报 · 10:00").ok());
    // Lists the check items in menu order as their id and "on" or "off". Rows without a check mark
    // do not appear.
    auto marks = [this] {
        std::vector<std::string> out;
        for (const auto& item : plat_.tray.menu)
            if (item.check) out.push_back(item.id + (item.checked ? " on" : " off"));
        return out;
    };
    EXPECT_THAT(marks(), ElementsAre("pause off", "autostart on"));

    struct step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> marks;
        bool rebuilt;
    };
    // The steps build on each other and must run in this order. "told the same again" needs the
    // pause set by the step before, and the payload 0 has to arrive while the pause is on, since
    // taking it for `false` would then switch the mark off.
    const step steps[] = {
        {"the page pauses",
         [this] { app_.events().emit("mirv://reminders-paused", json(true)); },
         {"pause on", "autostart on"},
         true},
        {"told the same again",
         [this] { app_.events().emit("mirv://reminders-paused", json(true)); },
         {"pause on", "autostart on"},
         false},
        {"a payload that is not a boolean",
         [this] { app_.events().emit("mirv://reminders-paused", json(0)); },
         {"pause on", "autostart on"},
         false},
        {"start at login switched off",
         [this] { set_tray_autostart(app_, false); },
         {"pause on", "autostart off"},
         true},
        {"the pause ends",
         [this] { app_.events().emit("mirv://reminders-paused", json(false)); },
         {"pause off", "autostart off"},
         true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        plat_.ops.clear();
        s.change();
        EXPECT_EQ(marks(), s.marks);
        // The platform logs "tray-menu" for a menu put in place, so the count tells one rebuild
        // from none. A repeated value must not rebuild, which the marks alone could not show.
        EXPECT_EQ(std::count(plat_.ops.begin(), plat_.ops.end(), "tray-menu"), s.rebuilt ? 1 : 0);
        // The rest of the menu stays as the last tray_next made it.
        EXPECT_EQ(row(1).text, "下一条：写周报");
        EXPECT_TRUE(row(2).enabled);
        EXPECT_EQ(row(8).text, "暂停提醒（今天）");
        EXPECT_EQ(row(9).text, "开机自启");
    }
    // The next task's menu keeps the marks.
    ASSERT_TRUE(tray_next(app_, 0, "今天没安排了", "今天没安排了").ok());
    // "autostart off" differs from what was read when the tray was made, so the new menu takes the
    // last state told to it.
    EXPECT_THAT(marks(), ElementsAre("pause off", "autostart off"));
    EXPECT_FALSE(row(2).enabled);
}

TEST_F(tray_test, the_switches_before_the_tray_and_with_start_at_login_unreadable) {
    // Nothing to show yet: no menu is made.
    set_tray_autostart(app_, true);
    app_.events().emit("mirv://reminders-paused", json(true));
    EXPECT_FALSE(plat_.tray_exists);
    plat_.login.failure = "no autostart folder";
    make_tray();
    EXPECT_TRUE(row(8).check);
    // The pause was announced before there was a tray and is not carried into the menu made
    // afterwards.
    EXPECT_FALSE(row(8).checked);
    EXPECT_TRUE(row(9).check);
    // When start at login cannot be read, the tray is still made and the item appears unchecked.
    EXPECT_FALSE(row(9).checked);
}

// Every command of the autostart service tells what it found or made; a failed one tells nothing.
TEST(autostart_service_test, tells_the_state_each_command_found_or_made) {
    struct tc {
        const char* command;
        bool enabled_before;
        std::string failure;
        // The states expected to be passed on, in order. An empty list means that the service must
        // stay silent.
        std::vector<bool> told;
    };
    const tc cases[] = {
        {"is_enabled", true, "", {true}}, {"is_enabled", false, "", {false}}, {"enable", false, "", {true}},
        {"disable", true, "", {false}},   {"enable", false, "blocked", {}},   {"is_enabled", true, "blocked", {}},
    };
    // "enable" starts from off and must tell `true`, so the state told is the one after the
    // command. "is_enabled" passes on what it finds, and with "blocked" neither of them tells
    // anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.failure);
        fake_platform plat;
        app a(plat);
        plat.login.enabled = c.enabled_before;
        plat.login.failure = c.failure;
        std::vector<bool> told;
        autostart_service service(plat.login, [&told](bool on) { told.push_back(on); });
        ipc_call call;
        call.window = "main";
        // The checks inside the callback run only if it is called, so this flag catches a command
        // that never answers.
        bool answered = false;
        service.call(a, call, c.command, [&](result<json> r) {
            answered = true;
            EXPECT_EQ(r.ok(), c.failure.empty());
        });
        EXPECT_TRUE(answered);
        EXPECT_EQ(told, c.told);
    }
}

// A close request with and without a tray host showing the icon: into the tray, or (for the
// main window, with no tray to come back from) the end of the program as "退出" does it.
TEST(window_close_test, closes_into_the_tray_or_ends_the_program_without_one) {
    struct tc {
        const char* label;
        bool tray;
        std::vector<std::string> ops;
        int exit_code;
        bool hidden_event;
    };
    const tc cases[] = {
        {"main", true, {"hide main"}, -1, true},
        {"widget", true, {"hide widget"}, -1, true},
        {"widget-settings", true, {"hide widget-settings"}, -1, true},
        {"main", false, {"hide widget", "detach widget", "exit 0"}, 0, false},
        {"widget", false, {"hide widget"}, -1, false},
        {"widget-settings", false, {"hide widget-settings"}, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (c.tray ? " with a tray" : " without a tray"));
        ordered_platform plat;
        app a(plat);
        // Set before the tray is made. `create_tray` succeeds without a host too, so its success
        // says nothing about whether an icon can be seen.
        plat.tray_host = c.tray;
        ASSERT_TRUE(create_tray(a).ok());
        // All three windows start visible, so "hide" in the log and the flag checked at the end
        // come from the close.
        for (const char* w : {"main", "widget", "widget-settings"}) plat.windows[w].visible = true;
        int hidden = 0;
        a.events().listen("mirv://window-hidden", [&hidden](const json&) { ++hidden; });
        plat.ops.clear();
        on_window_close_requested(a, c.label);
        // Repaints are left out because their number depends on the detaching of the widget, which
        // another test covers. The order of the other operations is still compared.
        std::vector<std::string> ops;
        for (const auto& op : plat.ops)
            if (op != "repaint") ops.push_back(op);
        EXPECT_EQ(ops, c.ops);
        EXPECT_EQ(plat.exit_code, c.exit_code);
        // The event belongs to closing into the tray. Without a host none is sent, even when the
        // widget is merely hidden.
        EXPECT_EQ(hidden, c.hidden_event ? 1 : 0);
        if (c.exit_code == 0) {
            EXPECT_TRUE(plat.windows["main"].visible) << "the process ends with it";
        }
    }
}

// The tray host comes and goes: the close follows what it is at that moment.
TEST(window_close_test, follows_the_tray_host_as_it_comes_and_goes) {
    ordered_platform plat;
    app a(plat);
    ASSERT_TRUE(create_tray(a).ok());
    on_window_close_requested(a, "main");
    EXPECT_EQ(plat.exit_code, -1);
    EXPECT_FALSE(plat.windows["main"].visible);
    // Changed after the tray was made and used once. The same request now ends the program, so the
    // host's state is looked up at each close and not remembered from the start.
    plat.tray_host = false;
    on_window_close_requested(a, "main");
    EXPECT_EQ(plat.exit_code, 0);
}

}  // namespace
}  // namespace mirv::testing
