// The event names and tray texts that both halves share (tests/contract/events.json), checked
// against what the native half emits and shows; the pages' suite checks its own side.

#include <gtest/gtest.h>

#include "agent_server/server.hpp"
#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/notification_service.hpp"
#include "runtime/services/sql_service.hpp"
#include "runtime/services/stream_service.hpp"
#include "runtime/services/window_service.hpp"
#include "shell/window_commands.hpp"
#include "shell/shell_commands.hpp"
#include "runtime/store/database_file.hpp"
#include "runtime/store/restore.hpp"
#include "shell/store_commands.hpp"
#include "shell/tray.hpp"
#include "support/contract.hpp"
#include "support/temp.hpp"

namespace mirv {
namespace {

// Hands out a reference into the table the helper holds. The loops below walk `items()` of its
// parts, which point into that table and copy nothing.
const json& contract() { return test_support::contract_table("events.json"); }

// A key the table lacks becomes a marker such as `<missing trayPause>`, so a comparison fails with
// the key's name in its message. The fallback covers a missing key alone: a value that is not text
// makes `value` throw.
std::string event(const char* key) { return contract()["events"].value(key, std::string("<missing ") + key + ">"); }
std::string tray_text(const char* key) { return contract()["tray"].value(key, std::string("<missing ") + key + ">"); }

// The other tests read the values as strings, and a number or a nested object would end them in an
// exception. Here such an entry is reported by part and key instead.
TEST(events_contract, the_table_is_flat_text) {
    ASSERT_TRUE(contract().contains("events") && contract().contains("tray")) << "tests/contract/events.json not read";
    for (const char* part : {"events", "tray"}) {
        ASSERT_TRUE(contract()[part].is_object());
        for (const auto& [key, value] : contract()[part].items()) EXPECT_TRUE(value.is_string()) << part << "." << key;
    }
}

// Every event the native half emits, recorded as a page listening to it receives it.
struct listening_page {
    // Declared before the app, which is built on it, so the platform is constructed first and
    // destroyed last.
    fake_platform plat;
    app a{plat};
    // The page "main" listens to the whole table, so an event sent by mistake shows up in
    // `delivered()` just as the expected one does.
    listening_page() {
        for (const auto& [key, name] : contract()["events"].items())
            a.events().listen_page("main", name.get<std::string>());
    }
    // The event names delivered to the page since the last call.
    std::vector<std::string> delivered() {
        // Looks in each recorded script for the quoted name between `(` and `,`. The closing quote
        // and comma keep a name from matching a longer one that starts with it. Names come out in
        // the order of the scripts, whichever window they went to, and a script with no name of
        // the table adds nothing.
        std::vector<std::string> names;
        for (const auto& [window, script] : plat.scripts) {
            for (const auto& [key, name] : contract()["events"].items()) {
                const std::string quoted = dump_compact(name);
                if (script.find("(" + quoted + ",") != std::string::npos) names.push_back(name.get<std::string>());
            }
        }
        // Emptying the log makes each call report a fresh stretch. Code that wants to look at the
        // scripts themselves must do so before calling this.
        plat.scripts.clear();
        return names;
    }
};

TEST(events_contract, the_tray_menu_tells_the_pages_by_the_shared_names) {
    listening_page page;
    register_shell_commands(page.a);
    ASSERT_TRUE(create_tray(page.a).ok());
    // A next task is needed first: without one the two task items emit nothing. The 42 ends up in
    // their ids.
    ASSERT_TRUE(tray_next(page.a, 42, "下一条：写周报", "下一条：写周报 · 10:00").ok());
    const std::pair<const char*, const char*> items[] = {
        {"new_task", "trayNewTask"},           {"pause", "trayPause"},
        {"autostart", "trayAutostart"},        {"complete_next", "trayCompleteNext"},
        {"postpone_next", "trayPostponeNext"},
    };
    for (const auto& [item, key] : items) {
        SCOPED_TRACE(item);
        // A task item's id names its menu's task: the id the menu was built with.
        std::string id = item;
        // For "complete_next" the row is `complete_next:42:`, found by the prefix
        // `complete_next:`. "new_task", "pause" and "autostart" have no row with a colon after the
        // name and are clicked by their bare id.
        for (const auto& row : page.plat.tray.menu)
            if (row.id.rfind(std::string(item) + ":", 0) == 0) id = row.id;
        page.plat.tray_menu_handler(id);
        // Comparing the whole list also shows that no second event of the table went out with the
        // click.
        EXPECT_EQ(page.delivered(), std::vector<std::string>{event(key)});
    }
    // A click on an item the tray no longer knows the meaning of.
    page.plat.tray_menu_handler(tray_item_gone);
    EXPECT_EQ(page.delivered(), std::vector<std::string>{event("trayItemGone")});
}

TEST(events_contract, hiding_a_window_and_the_agent_and_notification_events) {
    listening_page page;
    // (Closed into the tray: a tray host shows the icon.)
    ASSERT_TRUE(create_tray(page.a).ok());
    // Whatever making the tray sent is dropped, so that the next list holds the close alone.
    page.plat.scripts.clear();
    // A window can be hidden in two ways, by a close request as here and by the page's own close
    // command further down. Both must tell the pages the same name.
    on_window_close_requested(page.a, "widget");
    EXPECT_EQ(page.delivered(), std::vector<std::string>{event("windowHidden")});
    page.a.register_service("window", std::make_shared<window_service>());
    // Starts as a failure, so a command that never answers fails the assertion below. The result
    // is read right after `dispatch`, so the answer has to come before that returns.
    result<json> closed = fail("no answer");
    ipc_call close;
    close.window = "main";
    close.cmd = "plugin:window|close";
    page.a.dispatch(close, [&](result<json> r) { closed = std::move(r); });
    ASSERT_TRUE(closed.ok()) << closed.error_text();
    EXPECT_EQ(page.delivered(), std::vector<std::string>{event("windowHidden")});

    // A focus change reaches only the pages of that window.
    page.a.events().listen_page("widget-settings", event("windowFocusChanged"));
    on_window_focus_changed(page.a, "widget-settings", false);
    // "main" listens to this name too, from the constructor, so a single script proves that it was
    // passed over.
    ASSERT_EQ(page.plat.scripts.size(), 1u);
    EXPECT_EQ(page.plat.scripts[0].first, "widget-settings");
    EXPECT_NE(page.plat.scripts[0].second.find(",\"false\")"), std::string::npos) << page.plat.scripts[0].second;
    EXPECT_EQ(page.delivered(), std::vector<std::string>{event("windowFocusChanged")});

    // So does the window manager's word on its "above" state.
    register_window_commands(page.a);
    ASSERT_TRUE(page.plat.above);
    page.a.events().listen_page("widget", event("windowAboveChanged"));
    // Calling the platform's handler stands for the window manager's report. It was checked first
    // because there would be nothing to call without it.
    page.plat.above("widget", true);
    ASSERT_EQ(page.plat.scripts.size(), 1u);
    EXPECT_EQ(page.plat.scripts[0].first, "widget");
    EXPECT_NE(page.plat.scripts[0].second.find(",\"true\")"), std::string::npos) << page.plat.scripts[0].second;
    EXPECT_EQ(page.delivered(), std::vector<std::string>{event("windowAboveChanged")});

    // These events are not set off here. Their constants are compared with the table directly,
    // which catches a rename on either side.
    EXPECT_EQ(std::string(agent::data_changed_event), event("agentDataChanged"));
    EXPECT_EQ(std::string(reminders_paused_event), event("remindersPaused"));
    EXPECT_EQ(std::string(notification_service::action_event), event("notificationAction"));
    EXPECT_EQ(std::string(quit_flush_event), event("quitFlush"));
    EXPECT_EQ(std::string(quit_flushed_event), event("quitFlushed"));
}

// A store found damaged is told to every page under the shared name, and a refused write says
// why in the shared words.
TEST(events_contract, the_store_record_tells_the_pages_in_the_shared_words) {
    listening_page page;
    register_store_commands(page.a);
    test_support::temp_env env;
    test_support::write_file(env.app() / "mirv.db", std::string(8192, 'Z'));
    database_open_options o;
    // The failed open alone has to bring the event to the page, as no command is dispatched in
    // this test.
    EXPECT_FALSE(open_database_file(env.app() / "mirv.db", o).ok());
    EXPECT_EQ(page.delivered(), std::vector<std::string>{event("storeState")});
    // Called while the page's app still exists, since that app goes away with the end of the test.
    stop_store_events();

    EXPECT_EQ(std::string(store_state_event), event("storeState"));
    EXPECT_EQ(std::string(store_file_event), event("storeFile"));
    // These texts are read without the `<missing ...>` marker, so a key absent from the table
    // shows in a failure as an empty side.
    const json& store = contract()["store"];
    EXPECT_EQ(std::string(read_only_refusal), store.value("readOnlyRefusal", ""));
    EXPECT_EQ(std::string(damaged_refusal), store.value("damagedRefusal", ""));
    EXPECT_EQ(std::string(restore_unfinished), store.value("restoreUnfinished", ""));
    EXPECT_EQ(std::string(unchecked_refusal), store.value("uncheckedRefusal", ""));
    EXPECT_EQ(std::string(replaced_refusal), store.value("replacedRefusal", ""));
    EXPECT_EQ(std::string(busy_refusal), store.value("busyRefusal", ""));
    EXPECT_EQ(std::string(rewriting_refusal), store.value("rewritingRefusal", ""));
    EXPECT_EQ(std::string(full_refusal), store.value("fullRefusal", ""));
    EXPECT_EQ(std::string(damaged_read_refusal), store.value("damagedReadRefusal", ""));
    EXPECT_EQ(std::string(replaced_read_refusal), store.value("replacedReadRefusal", ""));
    EXPECT_EQ(std::string(busy_read_refusal), store.value("busyReadRefusal", ""));
    EXPECT_EQ(std::string(rewriting_read_refusal), store.value("rewritingReadRefusal", ""));
    EXPECT_EQ(std::string(file_changed_cause), store.value("fileChangedCause", ""));
}

// No task has been set, so the same text serves as the tooltip and as the first row. Separators
// are left out, but the order of the other rows counts.
TEST(events_contract, the_tray_texts) {
    fake_platform plat;
    app a(plat);
    ASSERT_TRUE(create_tray(a).ok());
    EXPECT_EQ(plat.tray.tooltip, tray_text("nothingLeft"));
    std::vector<std::string> shown;
    for (const auto& item : plat.tray.menu)
        if (!item.separator) shown.push_back(item.text);
    EXPECT_EQ(shown, (std::vector<std::string>{tray_text("nothingLeft"), tray_text("completeNext"),
                                               tray_text("postponeNext"), tray_text("show"), tray_text("newTask"),
                                               tray_text("pause"), tray_text("autostart"), tray_text("quit")}));
}

}  // namespace
}  // namespace mirv
