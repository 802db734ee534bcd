// The store's commands as the main page calls them: how the store and a restore stand, a
// set-aside for an empty store refused while the marker of a swap that has begun stands (the
// next start would set the new store aside for the restored one), and the taking of a file as it
// now is refused for a store another program did not write.

#include "shell/store_commands.hpp"

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/database_file.hpp"
#include "runtime/store_restore.hpp"
#include "shell/shell_test_support.hpp"
#include "support/damaged_store.hpp"

namespace mirv::testing {
namespace {

class store_commands_test : public shell_test {
protected:
    void SetUp() override {
        shell_test::SetUp();
        register_store_commands(app_);
        fs::create_directories(data_dir());
        // Not a database at all: found damaged at its first open.
        write_text(db(), std::string(8192, 'Z'));
        EXPECT_FALSE(open_database_file(db(), database_open_options{}).ok());
    }
    void TearDown() override { stop_store_events(); }

    fs::path db() const { return data_dir() / "mirv.db"; }

    // A command whose answer may come from another thread: waited for.
    result<json> answer(const std::string& cmd, const std::string& window = "main", bool local = true) {
        ipc_call c;
        c.window = window;
        c.local = local;
        c.cmd = cmd;
        c.args = json{{"path", db().string()}};
        auto done = std::make_shared<std::promise<result<json>>>();
        auto got = done->get_future();
        app_.dispatch(c, [done](result<json> r) { done->set_value(std::move(r)); });
        if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("no answer");
        return got.get();
    }
};

TEST_F(store_commands_test, an_empty_store_is_refused_while_a_swap_waits_for_the_next_start) {
    auto status = answer("store_status");
    ASSERT_TRUE(status.ok()) << status.error_text();
    EXPECT_EQ(status->at("state"), "damaged");
    EXPECT_EQ(status->at("restore"), (json{{"unfinished", false},
                                           {"settled", ""},
                                           {"marker", ""},
                                           {"aside", ""},
                                           {"movedBack", false},
                                           {"blocker", ""},
                                           {"foreignMarker", false}}));

    write_text(data_dir() / restore_marker_name, "{}");
    auto refused = answer("store_set_aside");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), restore_unfinished);
    EXPECT_EQ(read_text(db()), std::string(8192, 'Z'));
    for (const auto& e : fs::directory_iterator(data_dir()))
        EXPECT_EQ(e.path().filename().string().rfind("mirv-damaged-", 0), std::string::npos) << e.path();

    // Once the next start has dealt with the marker, the way out is there again.
    fs::remove(data_dir() / restore_marker_name);
    auto aside = answer("store_set_aside");
    ASSERT_TRUE(aside.ok()) << aside.error_text();
    EXPECT_EQ(read_text(aside->get<std::string>()), std::string(8192, 'Z'));
    EXPECT_FALSE(fs::exists(db()));
}

// Only a file another program wrote (its cause "unexplained" or "clash") is taken as it now is,
// and only at the main window's word: a damaged store is refused, with nothing moved, written or
// set aside, and it stays damaged with its ways out.
TEST_F(store_commands_test, a_file_is_taken_as_it_is_only_when_another_program_wrote_it) {
    struct caller {
        const char* window;
        bool local;
    };
    for (const caller& c : {caller{"widget", true}, caller{"widget-settings", true}, caller{"main", false}}) {
        SCOPED_TRACE(std::string(c.window) + (c.local ? "" : " (a foreign page)"));
        auto refused = answer("store_adopt", c.window, c.local);
        ASSERT_FALSE(refused.ok());
        // A foreign page is turned away before any command looks at it.
        if (c.local) {
            EXPECT_EQ(refused.error_text(), std::string("store_adopt refused for window `") + c.window +
                                                "`: only the main window may call it");
        }
    }

    auto refused = answer("store_adopt");
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error_text().empty());
    EXPECT_EQ(read_text(db()), std::string(8192, 'Z'));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"mirv.db"});
    auto status = answer("store_status");
    ASSERT_TRUE(status.ok()) << status.error_text();
    EXPECT_EQ(status->at("state"), "damaged");
    EXPECT_EQ(status->at("logsAside"), json::array());

    // A path outside the per-user folder is no store of the program's.
    ipc_call outside;
    outside.window = "main";
    outside.local = true;
    outside.cmd = "store_adopt";
    outside.args = json{{"path", (root() / "elsewhere" / "mirv.db").string()}};
    auto done = std::make_shared<std::promise<result<json>>>();
    auto got = done->get_future();
    app_.dispatch(outside, [done](result<json> r) { done->set_value(std::move(r)); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(got.get().ok());
    EXPECT_TRUE(wait_store_work(std::chrono::seconds(30)));
}

TEST_F(store_commands_test, a_commit_answers_off_the_event_loop) {
    EXPECT_EQ(answer("store_restore_commit").error_text(), "no restore is running");
    auto begun = answer("store_restore_begin");
    ASSERT_TRUE(begun.ok()) << begun.error_text();
    // The staged store was never made: the check fails, nothing is moved, the attempt ends.
    auto commit = answer("store_restore_commit");
    ASSERT_FALSE(commit.ok());
    EXPECT_NE(commit.error_text().find("restored store is missing"), std::string::npos) << commit.error_text();
    EXPECT_EQ(read_text(db()), std::string(8192, 'Z'));
    ASSERT_TRUE(answer("store_restore_abort").ok());
    EXPECT_FALSE(restore_running());

    // A staged store that passes its check: the commit's steps run on the store's worker, never
    // on the thread that dispatched the command (the event loop's).
    begun = answer("store_restore_begin");
    ASSERT_TRUE(begun.ok()) << begun.error_text();
    test_support::make_task_store(begun->get<std::string>(), 3);
    std::promise<std::thread::id> stepped;
    auto on = stepped.get_future();
    set_restore_step_hook([&stepped](std::string_view step) {
        if (step != "checked") return;
        stepped.set_value(std::this_thread::get_id());
        throw std::runtime_error("stopped after the check");
    });
    commit = answer("store_restore_commit");
    set_restore_step_hook(nullptr);
    EXPECT_EQ(commit.error_text(), "stopped after the check");
    ASSERT_EQ(on.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NE(on.get(), std::this_thread::get_id());
    EXPECT_EQ(read_text(db()), std::string(8192, 'Z'));
    ASSERT_TRUE(answer("store_restore_abort").ok());
    EXPECT_FALSE(restore_running());
    EXPECT_TRUE(wait_store_work(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace mirv::testing
