// The eight tools against a real mirv.db, with a fixed clock in Asia/Shanghai.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "agent_server/db_pool.hpp"
#include "agent_server/local_time.hpp"
#include "agent_server/tools.hpp"
#include "runtime/store/database_file.hpp"
#include "support.hpp"
#include "support/damaged_store.hpp"
#include "support/store_peer.hpp"
#include "support/waiting.hpp"

using namespace mirv::agent;
using namespace agent_test;

namespace {

// Monday 2025-03-10 10:00 in Shanghai.
constexpr std::int64_t now_fixed = 1741572000000;
// A fixed span of 24 hours. Shanghai keeps one UTC offset through the dates used here, so today0
// plus a multiple of it is again a local midnight; in a zone with clock changes this arithmetic
// would miss by an hour.
constexpr std::int64_t day = 86'400'000;
constexpr std::int64_t hour = 3'600'000;
// Local midnight of the fixed day: now_fixed less ten hours (1741572000000 - 36'000'000). Expected
// times are written as offsets from it, so it has to move together with now_fixed.
constexpr std::int64_t today0 = 1741536000000;

// A new store, a pool on it and a tool environment for each test. ok and err both go through
// run_tool, the first expecting a result and the second an error text, while events counts the
// announced changes. Rows are prepared and checked through a separate db_view connection, so what
// a test reads back is what reached the file.
class Tools : public ::testing::Test {
protected:
    // Declared first, so the zone is set before anything else is built and outlasts the pool and
    // the folder, members being destroyed in reverse order.
    tz_guard tz{"Asia/Shanghai"};
    temp_dir dir;
    // Built from dir, so it has to stay declared after it.
    std::filesystem::path db_path = dir.path() / "mirv.db";
    // env holds the bare pointer, so this owner has to live as long as tools are run. Being
    // declared after dir, it lets go of the pool before the folder goes.
    std::shared_ptr<db_pool> pool;
    // Raised by env.data_changed. Tests compare it with the number of successful writes, which
    // shows that refused writes and reads announce nothing.
    int events = 0;
    tool_env env;

    // The store is made before the pool is opened, because opening a path without a file is an
    // error. The fixed clock makes the stored timestamps and the today and week ranges exact
    // values.
    void SetUp() override {
        make_db(db_path);
        auto p = db_pool::open(db_path);
        ASSERT_TRUE(p.ok()) << p.error_text();
        pool = *p;
        env.pool = pool.get();
        env.data_changed = [this] { ++events; };
        env.clock = [] { return now_fixed; };
    }

    // Runs a tool that has to succeed. A failure is recorded without ending the test and gives a
    // null value; a caller that then takes a number out of it stops with the JSON library's type
    // error.
    wire_json ok(const std::string& name, const wire_json& args) {
        auto r = run_tool(name, env, args);
        EXPECT_TRUE(r.ok()) << name << " " << args.dump() << ": " << r.error_text();
        return r.ok() ? *r : wire_json();
    }
    // Runs a tool that has to fail and gives its error text. An unexpected success gives an empty
    // text, so the caller's comparison with the expected words fails as well.
    std::string err(const std::string& name, const wire_json& args) {
        auto r = run_tool(name, env, args);
        EXPECT_FALSE(r.ok()) << name << " " << args.dump() << " gave " << (r.ok() ? r->dump() : "");
        return r.ok() ? std::string() : r.error_text();
    }
    // The ids in the order of the reply, so that comparing them checks the sorting along with the
    // selection.
    std::vector<std::int64_t> ids(const wire_json& tasks) {
        std::vector<std::int64_t> out;
        for (const auto& t : tasks) out.push_back(t["id"].get<std::int64_t>());
        return out;
    }
};

}  // namespace

// The catalogue is compared as text in places, because clients receive it as text. The order of
// the names matters below too: c[2] is create_task, c[3] update_task, c[4] complete_task and c[7]
// list_categories.
TEST_F(Tools, CatalogueShape) {
    wire_json c = tool_catalogue();
    std::vector<std::string> names;
    for (const auto& t : c) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"list_tasks", "get_task", "create_task", "update_task", "complete_task",
                                               "defer_task", "get_stats", "list_categories"}));
    std::string text = dump_wire(c);
    // rfind from position 0 can match at the very start and nowhere else, so this is a test of the
    // prefix.
    EXPECT_EQ(text.rfind("[{\"description\":\"列出任务。", 0), 0u);
    EXPECT_NE(
        text.find(
            "\"inputSchema\":{\"properties\":{\"category\":{\"description\":\"按分类文本过滤（work/life/study/health "
            "或自定义分类的文本键）\",\"type\":\"string\"},\"limit\":{\"maximum\":200,\"minimum\":1,\"type\":"
            "\"integer\"},\"status\":{\"enum\":[\"open\",\"done\",\"all\"],\"type\":\"string\"},\"view\":{\"enum\":"
            "[\"all\",\"today\",\"week\",\"overdue\",\"scheduled\"],\"type\":\"string\"}},\"type\":\"object\"},"
            "\"name\":\"list_tasks\"}"),
        std::string::npos);
    EXPECT_NE(text.find("\"required\":[\"id\",\"to\"]"), std::string::npos);
    // A tool without arguments still carries an object schema with empty properties.
    EXPECT_NE(
        text.find(
            "{\"description\":\"汇总：未完成/已逾期/今日到期/今日完成/本周完成/按分类的未完成分布。\",\"inputSchema\":{"
            "\"properties\":{},\"type\":\"object\"},\"name\":\"get_stats\"}"),
        std::string::npos);
    EXPECT_EQ(c[2]["inputSchema"]["required"], wire_json::array({"title"}));
    EXPECT_EQ(c[2]["inputSchema"]["properties"]["priority"].dump(),
              "{\"maximum\":3,\"minimum\":0,\"type\":\"integer\"}");
    EXPECT_EQ(c[3]["inputSchema"]["properties"]["due_date"].dump(), "{\"type\":\"string\"}");
    EXPECT_EQ(c[4]["inputSchema"]["properties"]["done"]["description"], "默认 true");
    // The title keyword is searched with the opening quote of a text value. The argument named
    // title has an object after its colon, so it does not match.
    for (const char* absent : {"additionalProperties", "default", "\"title\":\"", "annotations", "outputSchema"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    // A tool whose arguments are all optional leaves the required key out; it does not send an
    // empty list.
    EXPECT_FALSE(c[0]["inputSchema"].contains("required"));
    EXPECT_FALSE(c[7]["inputSchema"].contains("required"));
}

// The title ends in a space and U+3000, the ideographic space, and both are trimmed along with the
// leading ASCII spaces. The id is 1 because this is the first row of a new store.
TEST_F(Tools, CreateTaskDefaultsAndTrimmedTitle) {
    auto r = ok("create_task", {{"title", "  写报告 \xE3\x80\x80"}});
    EXPECT_EQ(r.dump(), "{\"id\":1,\"ok\":true}");
    EXPECT_EQ(events, 1);
    db_view v(db_path);
    EXPECT_EQ(v.text("SELECT title FROM tasks WHERE id = 1"), "写报告");
    EXPECT_EQ(v.text("SELECT note || '|' || category || '|' || repeat_rule FROM tasks WHERE id = 1"), "|work|");
    // The columns are joined into one text. In SQL a NULL in a joined column makes the whole text
    // NULL, which db_view::text gives as empty, so this also checks that none of them is NULL.
    EXPECT_EQ(
        v.text(
            "SELECT due_at || ',' || start_at || ',' || is_all_day || ',' || priority || ',' || category_id || ',' || "
            "done || ',' || done_at || ',' || parent_id || ',' || remind_minutes || ',' || reminder_id || ',' || "
            "nag_minutes || ',' || nag_id2 || ',' || nag_id3 FROM tasks WHERE id = 1"),
        "0,0,0,2,0,0,0,0,-1,-1,0,-1,-1");
    // Both stamps come from env.clock, not from the system's time.
    EXPECT_EQ(v.integer("SELECT created_at FROM tasks WHERE id = 1"), now_fixed);
    EXPECT_EQ(v.integer("SELECT updated_at FROM tasks WHERE id = 1"), now_fixed);
}

// Each row gives the date and time arguments and the due, start and all-day values they have to
// leave in the store. A title is added in the loop, since create_task refuses a call without one.
TEST_F(Tools, CreateTaskDueAndStartRules) {
    const std::int64_t d7 = 1741276800000;  // 2025-03-07 00:00 Shanghai
    struct row {
        wire_json args;
        std::int64_t due, start, all_day;
    };
    // A date alone is due at 23:59, all day, and drops a given start. A timed due of 10:30 gets a
    // start of 09:30; a start after the due gives 0, not that default, and a start date without a
    // time means 09:00. Due 00:30 starts at 00:00, because the hour before would fall on the
    // previous day, and due 00:00 leaves no room for a block. A start without a due is not stored.
    const row rows[] = {
        {{{"due_date", "2025-03-07"}}, d7 + 23 * hour + 59 * 60'000, 0, 1},
        {{{"due_date", "2025-03-07"}, {"start_date", "2025-03-07"}, {"start_time", "08:00"}},
         d7 + 23 * hour + 59 * 60'000,
         0,
         1},
        {{{"due_date", "2025-03-07"}, {"due_time", "10:30"}},
         d7 + 10 * hour + 30 * 60'000,
         d7 + 9 * hour + 30 * 60'000,
         0},
        {{{"due_date", "2025-03-07"}, {"due_time", "10:30"}, {"start_date", "2025-03-07"}, {"start_time", "11:00"}},
         d7 + 10 * hour + 30 * 60'000,
         0,
         0},
        {{{"due_date", "2025-03-07"}, {"due_time", "10:30"}, {"start_date", "2025-03-07"}, {"start_time", "08:15"}},
         d7 + 10 * hour + 30 * 60'000,
         d7 + 8 * hour + 15 * 60'000,
         0},
        {{{"due_date", "2025-03-07"}, {"due_time", "10:30"}, {"start_date", "2025-03-07"}},
         d7 + 10 * hour + 30 * 60'000,
         d7 + 9 * hour,
         0},
        {{{"due_date", "2025-03-07"}, {"due_time", "00:30"}}, d7 + 30 * 60'000, d7, 0},
        {{{"due_date", "2025-03-07"}, {"due_time", "00:00"}}, d7, 0, 0},
        {{{"start_date", "2025-03-07"}, {"start_time", "08:00"}}, 0, 0, 0},
    };
    db_view v(db_path);
    // The rows share one store, so each is read back by the id its own call returned.
    for (const auto& r : rows) {
        wire_json args = r.args;
        args["title"] = "t";
        auto created = ok("create_task", args);
        auto id = std::to_string(created["id"].get<std::int64_t>());
        EXPECT_EQ(v.integer("SELECT due_at FROM tasks WHERE id = " + id), r.due) << r.args.dump();
        EXPECT_EQ(v.integer("SELECT start_at FROM tasks WHERE id = " + id), r.start) << r.args.dump();
        EXPECT_EQ(v.integer("SELECT is_all_day FROM tasks WHERE id = " + id), r.all_day) << r.args.dump();
    }
}

// An argument of the wrong type counts as absent. For an optional one that means the default, for
// the title it means an error.
TEST_F(Tools, CreateTaskArgumentReading) {
    db_view v(db_path);
    // Whole numbers are stored as given, 7 and -1 included. 2.5 and the text "1" are not whole
    // numbers, so both leave the default priority of 2.
    for (auto [given, stored] : std::vector<std::pair<wire_json, std::int64_t>>{{7, 7}, {-1, -1}, {2.5, 2}, {"1", 2}}) {
        auto id = ok("create_task", {{"title", "p"}, {"priority", given}})["id"].get<std::int64_t>();
        EXPECT_EQ(v.integer("SELECT priority FROM tasks WHERE id = " + std::to_string(id)), stored) << given.dump();
    }
    // An empty category is a value and stays empty instead of becoming the default "work". The
    // note keeps its outer spaces, unlike the title.
    auto id = ok("create_task", {{"title", "c"}, {"category", ""}, {"category_id", -3}, {"note", " n "}})["id"];
    EXPECT_EQ(v.text("SELECT category || '|' || category_id || '|' || note FROM tasks WHERE id = " + id.dump()),
              "|-3| n ");

    // No title, a blank one, a number and null in place of the arguments all give the same error.
    EXPECT_EQ(err("create_task", wire_json::object()), "missing title");
    EXPECT_EQ(err("create_task", {{"title", "   "}}), "missing title");
    EXPECT_EQ(err("create_task", {{"title", 5}}), "missing title");
    EXPECT_EQ(err("create_task", nullptr), "missing title");
    // The due pair is examined before the start pair, and a start without a due is still read.
    EXPECT_EQ(err("create_task", {{"title", "x"}, {"due_date", "2025-3-x"}, {"start_date", "bad"}}),
              "invalid due_date: 2025-3-x（应为 YYYY-MM-DD）");
    // This start would be dropped for want of a due, yet its date is still checked, so a mistyped
    // date is reported and not passed over.
    EXPECT_EQ(err("create_task", {{"title", "x"}, {"start_date", "bad"}}),
              "invalid start_date: bad（应为 YYYY-MM-DD）");
    int before = events;
    (void)err("create_task", {{"title", "x"}, {"due_date", "2025-03-07"}, {"due_time", "7"}});
    // The refused call in between, with "7" as its time, announced no change.
    EXPECT_EQ(events, before);
}

// The steps work on one row and build on each other: the start left by one update is what the next
// one meets. Changing their order changes the expected values.
TEST_F(Tools, UpdateTaskFields) {
    db_view v(db_path);
    const std::int64_t d7 = 1741276800000;
    // Starts with a block start of 08:00 and no due, the state needed for the check that a stored
    // start is kept.
    auto id = v.insert_task("(title, start_at, due_at) VALUES ('old', " + std::to_string(d7 + 8 * hour) + ", 0)");
    auto sid = std::to_string(id);

    // In each of these calls the argument besides the id counts for nothing: a time without its
    // date, a clear flag that is not the boolean true, or a value of the wrong type. The row
    // exists, so the error is about the fields and not about the id.
    for (const wire_json& nothing :
         {wire_json{{"id", id}, {"due_time", "10:00"}}, wire_json{{"id", id}, {"clear_due", false}},
          wire_json{{"id", id}, {"priority", 2.5}}, wire_json{{"id", id}, {"title", 42}},
          wire_json{{"id", id}, {"start_time", "10:00"}}, wire_json{{"id", id}, {"clear_start", "yes"}}})
        EXPECT_EQ(err("update_task", nothing), "nothing to update（请至少给出一个字段）") << nothing.dump();
    // The id has to be a JSON integer; the same digits as text count as no id.
    EXPECT_EQ(err("update_task", {{"id", sid}, {"title", "x"}}), "missing id");
    EXPECT_EQ(err("update_task", {{"id", 999}, {"title", "x"}}), "task 999 not found");
    EXPECT_EQ(events, 0);

    // A due with a time keeps a stored start that lies before it.
    EXPECT_EQ(ok("update_task", {{"id", id}, {"due_date", "2025-03-07"}, {"due_time", "15:00"}}).dump(),
              "{\"id\":" + sid + ",\"ok\":true}");
    // The stored 08:00 lies before the new due of 15:00, so it is not replaced by the default of
    // 14:00.
    EXPECT_EQ(v.integer("SELECT start_at FROM tasks WHERE id = " + sid), d7 + 8 * hour);
    EXPECT_EQ(v.integer("SELECT due_at FROM tasks WHERE id = " + sid), d7 + 15 * hour);
    EXPECT_EQ(v.integer("SELECT updated_at FROM tasks WHERE id = " + sid), now_fixed);
    // Without a stored start it gets the hour before.
    v.run("UPDATE tasks SET start_at = 0 WHERE id = " + sid);
    ok("update_task", {{"id", id}, {"due_date", "2025-03-07"}, {"due_time", "15:00"}});
    // With the start at 0 the default applies: 15:00 less one hour.
    EXPECT_EQ(v.integer("SELECT start_at FROM tasks WHERE id = " + sid), d7 + 14 * hour);
    // A date alone: all day, no block.
    ok("update_task", {{"id", id}, {"due_date", "2025-03-07"}});
    // Changing to an all-day due takes away the 14:00 start that the step before had stored.
    EXPECT_EQ(v.text("SELECT is_all_day || ',' || start_at FROM tasks WHERE id = " + sid), "1,0");
    // clear_due leaves the start alone; a start pair alone is written as given.
    ok("update_task", {{"id", id}, {"start_date", "2025-03-08"}, {"start_time", "07:00"}});
    ok("update_task", {{"id", id}, {"clear_due", true}});
    // Clearing the due also resets the all-day flag. The start of 8 March 07:00 stays, although it
    // lay after the due of 7 March 23:59 when it was written.
    EXPECT_EQ(v.text("SELECT due_at || ',' || is_all_day || ',' || start_at FROM tasks WHERE id = " + sid),
              "0,0," + std::to_string(d7 + day + 7 * hour));
    // clear_start wins over a start pair in the same call, and the pair is not even read: "bad"
    // would otherwise be an error.
    ok("update_task", {{"id", id}, {"clear_start", true}, {"start_date", "bad"}});
    EXPECT_EQ(v.integer("SELECT start_at FROM tasks WHERE id = " + sid), 0);
    // Quotes stay text.
    ok("update_task", {{"id", id},
                       {"title", "O'Brien"},
                       {"note", "a'); DROP TABLE tasks; --"},
                       {"category", "it's"},
                       {"priority", 0},
                       {"category_id", 3}});
    // The priority of 0 is written as well, so 0 counts as a given value and not as a missing one.
    EXPECT_EQ(
        v.text("SELECT title || '|' || note || '|' || category || '|' || priority || '|' || category_id FROM tasks "
               "WHERE id = " +
               sid),
        "O'Brien|a'); DROP TABLE tasks; --|it's|0|3");
    EXPECT_EQ(err("update_task", {{"id", id}, {"due_date", "2025-03-07"}, {"due_time", "25:00"}}),
              "invalid due_time: 25:00（应为 HH:MM）");
    EXPECT_EQ(err("update_task", {{"id", id}, {"due_date", "2025-03-07"}, {"start_date", "x"}}),
              "invalid start_date: x（应为 YYYY-MM-DD）");
    // One for each of the seven successful updates above. The refused ones, the two just before
    // this included, add nothing.
    EXPECT_EQ(events, 7);
}

// Each write has to look at how many rows it changed. Finding the row first is not enough, because
// a statement that changes no row is no error to SQLite.
TEST_F(Tools, WritesToARowThatVanishedAreErrors) {
    db_view v(db_path);
    auto id = v.insert_task("(title, due_at) VALUES ('x', 1)");
    // The row is found by the first statement but the write changes nothing, as when the main
    // window deleted it in between.
    v.run("CREATE TRIGGER vanish BEFORE UPDATE ON tasks BEGIN SELECT RAISE(IGNORE); END");
    // RAISE(IGNORE) drops the update of the row without an error, so the statement ends normally
    // with no row changed. The tool has to give this the same words as an id that was not there
    // from the start.
    EXPECT_EQ(err("update_task", {{"id", id}, {"title", "y"}}), "task " + std::to_string(id) + " not found");
    EXPECT_EQ(err("defer_task", {{"id", id}, {"to", "tomorrow"}}), "task " + std::to_string(id) + " not found");
    EXPECT_EQ(err("complete_task", {{"id", id}}), "task " + std::to_string(id) + " not found");
    EXPECT_EQ(events, 0);
}

// mirv.db moved away with its WAL and index and another store with the same ids renamed into
// its place (as a sync tool does): an agent that listed the tasks before never updates,
// completes or defers the new store's row by an id it read from the old one. Such a write is
// refused in words until that client has read the tasks of the file now there; another
// client's read does not count for it.
TEST_F(Tools, AWriteByAnIdReadBeforeTheStoreWasReplacedIsRefused) {
    // Two clients. Which ids were read from which file is kept for each client, under the name in
    // env.client, so switching that field switches the reader.
    const std::string a = "192.0.2.1", b = "192.0.2.2";
    env.client = a;
    // These become ids 1 and 2. The other store is given rows with the same ids, so the id alone
    // cannot show that the task is another one.
    const auto milk = ok("create_task", {{"title", "买牛奶"}})["id"].get<std::int64_t>();
    const auto report = ok("create_task", {{"title", "写报告"}})["id"].get<std::int64_t>();
    EXPECT_EQ(ids(ok("list_tasks", wire_json::object())), (std::vector<std::int64_t>{milk, report}));
    // Until the store changes, any id goes (one read before the server started included).
    ok("update_task", {{"id", milk}, {"note", "两盒"}});

    const fs::path aside = dir.path() / "aside";
    fs::create_directories(aside);
    const fs::path other = dir.path() / "other" / "mirv.db";
    make_db(other);
    {
        // The view closes at the end of this block, before the file is renamed into place, so the
        // new store is complete in its one file.
        db_view v(other);
        v.run("INSERT INTO tasks (id, title, note) VALUES (" + std::to_string(milk) + ", '交房租', ''), (" +
              std::to_string(report) + ", '别的库第二条', '别的库的备注')");
    }
    // The -wal file may hold committed changes that are not in the main file yet. It moves along
    // so that the old store stays whole, and so that it does not lie beside the new file under the
    // same name.
    for (const char* part : {"", "-wal", "-shm"})
        if (fs::exists(db_path.string() + part))
            fs::rename(db_path.string() + part, (aside / "mirv.db").string() + part);
    fs::rename(other, db_path);

    // The expected text is built by the function the tools' refusals are compared with. The next
    // two checks make sure that it carries the shared words and names the tool that helps,
    // list_tasks.
    const std::string milk_refused = replaced_id_refusal(milk);
    EXPECT_NE(milk_refused.find(mirv::replaced_refusal), std::string::npos);
    EXPECT_NE(milk_refused.find("list_tasks"), std::string::npos);
    EXPECT_EQ(err("update_task", {{"id", milk}, {"title", "改了"}}), milk_refused);
    EXPECT_EQ(err("complete_task", {{"id", milk}}), milk_refused);
    EXPECT_EQ(err("defer_task", {{"id", milk}, {"to", "tomorrow"}}), milk_refused);
    // Two creates and one update, all made before the replacement.
    EXPECT_EQ(events, 3);
    {
        // The row of the new store is as it was inserted: its own title, an empty note, not done
        // and without a due.
        db_view v(db_path);
        EXPECT_EQ(v.text("SELECT title || '|' || note || '|' || done || '|' || due_at FROM tasks WHERE id = " +
                         std::to_string(milk)),
                  "交房租||0|0");
    }

    // Another client's read hands the ids to it alone.
    env.client = b;
    // The list looks the same as before, since both stores use the same ids. What changed is the
    // file they were read from.
    EXPECT_EQ(ids(ok("list_tasks", wire_json::object())), (std::vector<std::int64_t>{milk, report}));
    env.client = a;
    // Refused although client b has just read this very id from the new file.
    EXPECT_EQ(err("complete_task", {{"id", milk}}), milk_refused);
    // What the client read of the file now there (get_task, list_tasks) or made in it goes.
    EXPECT_EQ(ok("get_task", {{"id", report}})["title"], "别的库第二条");
    // get_task has handed over the id of this one task, so it can be written; the next line shows
    // that the other id is still refused.
    ok("complete_task", {{"id", report}});
    EXPECT_EQ(err("update_task", {{"id", milk}, {"title", "改了"}}), milk_refused);
    // A list hands over each id in it, which opens the way for milk as well.
    ok("list_tasks", wire_json::object());
    ok("defer_task", {{"id", milk}, {"to", "tomorrow"}});
    // An id the client got by creating a task counts as read from the file that is there now.
    const auto made = ok("create_task", {{"title", "新的"}})["id"].get<std::int64_t>();
    ok("update_task", {{"id", made}, {"note", "写得进去"}});
    db_view v(db_path);
    EXPECT_EQ(v.integer("SELECT done FROM tasks WHERE id = " + std::to_string(report)), 1);
    EXPECT_EQ(v.text("SELECT title FROM tasks WHERE id = " + std::to_string(milk)), "交房租");
    // Nothing of it reached the file moved away.
    db_view old(aside / "mirv.db");
    // Still the two tasks made before the move. The view on the old file finds its -wal beside it,
    // because the parts were moved together.
    EXPECT_EQ(old.integer("SELECT COUNT(*) FROM tasks"), 2);
    EXPECT_EQ(old.text("SELECT note FROM tasks WHERE id = " + std::to_string(milk)), "两盒");
}

// The category a task is filed under is an id of the file too: one read by list_categories
// before the store was replaced names another category there (or none), so create_task and
// update_task refuse it, writing nothing, until the client has read the categories (or a task
// filed under it) of the file now there. 0, no category, goes throughout.
TEST_F(Tools, ACategoryIdReadBeforeTheStoreWasReplacedIsRefused) {
    env.client = "192.0.2.1";
    // The schema brings four categories. The third is taken by its place in the list and its id
    // kept for use after the replacement.
    wire_json before = ok("list_categories", wire_json::object());
    ASSERT_EQ(before.size(), 4u);
    const std::int64_t study = before[2]["id"].get<std::int64_t>();
    const auto task = ok("create_task", {{"title", "读书"}, {"category_id", study}})["id"].get<std::int64_t>();
    ok("list_tasks", wire_json::object());

    const fs::path aside = dir.path() / "aside";
    fs::create_directories(aside);
    const fs::path other = dir.path() / "other" / "mirv.db";
    make_db(other);
    {
        // The same ids, other categories: id 3 is the replacing store's own "旅行".
        db_view v(other);
        v.run("UPDATE categories SET name = '旅行' WHERE id = " + std::to_string(study));
        // Filed under category 1, so that reading this task hands that category id to the client
        // without a call of list_categories.
        v.run("INSERT INTO tasks (id, title, category_id) VALUES (" + std::to_string(task) + ", '别的库的任务', 1)");
        v.run("INSERT INTO categories (id, name) VALUES (9, '别的库的分类')");
    }
    for (const char* part : {"", "-wal", "-shm"})
        if (fs::exists(db_path.string() + part))
            fs::rename(db_path.string() + part, (aside / "mirv.db").string() + part);
    fs::rename(other, db_path);

    // The task id was read from this file by list_tasks: the category is what is refused.
    ok("list_tasks", wire_json::object());
    // The kind changes the advice: for a category the text names list_categories as the tool to
    // call.
    const std::string refused = replaced_id_refusal(study, id_kind::category);
    EXPECT_NE(refused.find(mirv::replaced_refusal), std::string::npos);
    EXPECT_NE(refused.find("list_categories"), std::string::npos);
    struct refusal_case {
        const char* tool;
        wire_json args;
    };
    // The last case also gives a valid title. The whole call has to be refused, and the check of
    // the stored title below shows that no half of it was written.
    const refusal_case cases[] = {
        {"create_task", {{"title", "新任务"}, {"category_id", study}}},
        {"update_task", {{"id", task}, {"category_id", study}}},
        {"update_task", {{"id", task}, {"title", "改了"}, {"category_id", study}}},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.tool, c.args), refused) << c.tool << " " << c.args.dump();
    // A negative id names no category either but is still treated as one, so it needs a read. 0 is
    // the value that stands for no category.
    EXPECT_EQ(err("create_task", {{"title", "新任务"}, {"category_id", -5}}),
              replaced_id_refusal(-5, id_kind::category));
    {
        db_view v(db_path);
        EXPECT_EQ(v.integer("SELECT COUNT(*) FROM tasks"), 1);
        EXPECT_EQ(v.text("SELECT title || '|' || category_id FROM tasks WHERE id = " + std::to_string(task)),
                  "别的库的任务|1");
    }
    // No category at all needs no read; the category of a task read from this file goes.
    ok("create_task", {{"title", "不分类"}, {"category_id", 0}});
    // Category 1 is known through the task that list_tasks read. Category 9 exists in this store
    // too, but no task read so far is filed under it, so the next line expects a refusal.
    ok("update_task", {{"id", task}, {"category_id", 1}});
    EXPECT_EQ(err("update_task", {{"id", task}, {"category_id", 9}}), replaced_id_refusal(9, id_kind::category));
    // Another client's read of the categories hands them to it alone.
    env.client = "192.0.2.2";
    ok("list_categories", wire_json::object());
    env.client = "192.0.2.1";
    // The other client has read the categories; this one has not, so the answer stays the same
    // until its own list_categories call.
    EXPECT_EQ(err("update_task", {{"id", task}, {"category_id", study}}), refused);
    ok("list_categories", wire_json::object());
    ok("update_task", {{"id", task}, {"category_id", 9}});
    const auto made = ok("create_task", {{"title", "去旅行"}, {"category_id", study}})["id"].get<std::int64_t>();
    db_view v(db_path);
    EXPECT_EQ(v.integer("SELECT category_id FROM tasks WHERE id = " + std::to_string(task)), 9);
    EXPECT_EQ(v.integer("SELECT category_id FROM tasks WHERE id = " + std::to_string(made)), study);
    db_view old(aside / "mirv.db");
    // The one task made before the replacement. The creates and updates that followed went to the
    // new file.
    EXPECT_EQ(old.integer("SELECT COUNT(*) FROM tasks"), 1);
}

// Both directions on one row, then the calls that must change nothing. The row does not repeat, so
// completing it leaves the store with a single task.
TEST_F(Tools, CompleteTask) {
    db_view v(db_path);
    auto id = v.insert_task("(title) VALUES ('x')");
    auto sid = std::to_string(id);
    // done is given as text and not as a boolean, so it counts as absent and the default of true
    // applies. The reply states what was stored.
    EXPECT_EQ(ok("complete_task", {{"id", id}, {"done", "false"}}).dump(),
              "{\"done\":true,\"id\":" + sid + ",\"ok\":true}");
    EXPECT_EQ(v.text("SELECT done || ',' || done_at || ',' || updated_at FROM tasks WHERE id = " + sid),
              "1," + std::to_string(now_fixed) + "," + std::to_string(now_fixed));
    EXPECT_EQ(ok("complete_task", {{"id", id}, {"done", false}}).dump(),
              "{\"done\":false,\"id\":" + sid + ",\"ok\":true}");
    // Reopening sets the completion time back to 0, so no old time stays behind on an open task.
    EXPECT_EQ(v.text("SELECT done || ',' || done_at FROM tasks WHERE id = " + sid), "0,0");
    EXPECT_EQ(events, 2);
    EXPECT_EQ(err("complete_task", {{"id", 77}}), "task 77 not found");
    // 1.0 is a floating-point number in JSON and does not pass as an id, although its value is
    // whole.
    EXPECT_EQ(err("complete_task", {{"id", 1.0}}), "missing id");
    EXPECT_EQ(events, 2);
    EXPECT_EQ(v.integer("SELECT COUNT(*) FROM tasks"), 1);
}

// Completing writes the task done and adds a second row for the next date. One call, however many
// rows it touches, announces one change.
TEST_F(Tools, CompletingARepeatingTaskCreatesTheNextInstance) {
    db_view v(db_path);
    const std::int64_t due = today0 + 9 * hour;  // today 09:00, completed at 10:00
    // Nearly every copied column gets a value that differs from its default, so a column left out
    // of the copy shows up. The reminder ids 123 and 9 are there to show that they are not copied.
    auto id = v.insert_task(
        "(title, note, due_at, start_at, is_all_day, remind_minutes, priority, category, category_id, repeat_rule, "
        "nag_minutes, reminder_id, nag_id2) VALUES ('站会', 'n', " +
        std::to_string(due) + ", " + std::to_string(due - hour) + ", 0, 15, 1, 'life', 2, 'd:1::0', 5, 123, 9)");
    v.run("INSERT INTO tags (name, name_key, color) VALUES ('a', 'a', 'red'), ('b', 'b', 'blue')");
    v.run("INSERT INTO task_tags (task_id, tag_id, created_at) VALUES (" + std::to_string(id) + ", 1, 5), (" +
          std::to_string(id) + ", 2, 5)");
    ok("complete_task", {{"id", id}});
    EXPECT_EQ(events, 1);
    // The query that follows picks the new row as the one with another id, which needs exactly two
    // rows.
    ASSERT_EQ(v.integer("SELECT COUNT(*) FROM tasks"), 2);
    // The due moves by one day, from today 09:00 to tomorrow 09:00. The new row has no start,
    // although the old one had 08:00, and its category text is the default "work" while
    // category_id stays 2. The reminder ids start again at -1 and both stamps are the time of
    // completion.
    EXPECT_EQ(v.text("SELECT title || '|' || note || '|' || due_at || '|' || start_at || '|' || is_all_day || '|' || "
                     "remind_minutes || '|' || priority || '|' || category || '|' || category_id || '|' || repeat_rule "
                     "|| '|' || "
                     "nag_minutes || '|' || done || '|' || done_at || '|' || created_at || '|' || updated_at || '|' || "
                     "reminder_id || '|' || parent_id || '|' || nag_id2 || '|' || nag_id3 FROM tasks WHERE id <> " +
                     std::to_string(id)),
              "站会|n|" + std::to_string(due + day) + "|0|0|15|1|work|2|d:1::0|5|0|0|" + std::to_string(now_fixed) +
                  "|" + std::to_string(now_fixed) + "|-1|0|-1|-1");
    // Both tags come along, stamped with the time of completion instead of the 5 stored on the old
    // links.
    EXPECT_EQ(v.text("SELECT group_concat(tag_id || ':' || created_at) FROM task_tags WHERE task_id <> " +
                     std::to_string(id)),
              "1:" + std::to_string(now_fixed) + ",2:" + std::to_string(now_fixed));
    // Marking the done task done again does not start a second series; reopening creates nothing.
    ok("complete_task", {{"id", id}});
    // An instance arises from the change from open to done. The task was already done in the call
    // before, and this one goes the other way, so the count stays at 2.
    ok("complete_task", {{"id", id}, {"done", false}});
    EXPECT_EQ(v.integer("SELECT COUNT(*) FROM tasks"), 2);
    // A series that has ended, and a repeating subtask, complete without an instance.
    auto ended = v.insert_task("(title, due_at, repeat_rule) VALUES ('e', " + std::to_string(due) +
                               ", 'd:1::" + std::to_string(today0) + "')");
    // A task with a parent. It carries the same repeat rule as the first one, so what keeps it
    // from getting an instance is parent_id.
    auto sub = v.insert_task("(title, due_at, repeat_rule, parent_id) VALUES ('s', " + std::to_string(due) +
                             ", 'd:1::0', " + std::to_string(id) + ")");
    ok("complete_task", {{"id", ended}});
    ok("complete_task", {{"id", sub}});
    // The two from before and the two inserted here; neither completion added a row.
    EXPECT_EQ(v.integer("SELECT COUNT(*) FROM tasks"), 4);
}

// Deferring moves the date and keeps the time of day where there is one. The timed task is
// deferred twice, so the second call starts from what the first one stored.
TEST_F(Tools, DeferTask) {
    db_view v(db_path);
    // Due at 14:05:30. The 30 seconds are there to show that the new due is put together from
    // hours and minutes: the reply gives 14:05:00.
    auto timed = v.insert_task("(title, due_at, is_all_day) VALUES ('t', " +
                               std::to_string(today0 + 14 * hour + 5 * 60'000 + 30'000) + ", 0)");
    auto all_day = v.insert_task("(title, due_at, is_all_day) VALUES ('a', " + std::to_string(today0) + ", 1)");
    auto undated = v.insert_task("(title, due_at, is_all_day) VALUES ('u', 0, 0)");
    const std::int64_t tomorrow = today0 + day;
    EXPECT_EQ(ok("defer_task", {{"id", timed}, {"to", "tomorrow"}}).dump(),
              "{\"id\":" + std::to_string(timed) +
                  ",\"newDueAt\":" + std::to_string(tomorrow + 14 * hour + 5 * 60'000) + ",\"ok\":true}");
    ok("defer_task", {{"id", all_day}, {"to", "day_after_tomorrow"}});
    // An all-day task lands on 23:59 of the new day, whatever time was stored; here it was
    // midnight.
    EXPECT_EQ(v.integer("SELECT due_at FROM tasks WHERE id = " + std::to_string(all_day)),
              today0 + 2 * day + 23 * hour + 59 * 60'000);
    EXPECT_EQ(v.integer("SELECT is_all_day FROM tasks WHERE id = " + std::to_string(all_day)), 1);
    ok("defer_task", {{"id", undated}, {"to", "next_week"}});
    // A task without a due has no time of day to keep, so it gets 23:59 seven days on. The flag
    // stays 0: it becomes a timed task, not an all-day one.
    EXPECT_EQ(v.text("SELECT due_at || ',' || is_all_day || ',' || updated_at FROM tasks WHERE id = " +
                     std::to_string(undated)),
              std::to_string(today0 + 7 * day + 23 * hour + 59 * 60'000) + ",0," + std::to_string(now_fixed));
    ok("defer_task", {{"id", timed}, {"to", "2020-01-01"}});
    // A day in the past is accepted. The time is the 14:05 left by the first deferral.
    EXPECT_EQ(v.integer("SELECT due_at FROM tasks WHERE id = " + std::to_string(timed)), 1577858700000);  // 14:05 local
    EXPECT_EQ(events, 4);
    // The words are matched exactly, with no trimming and no change of case. A day of 32 fits no
    // month and counts as a wrong format, while 30 February gets an error of its own further down.
    for (const char* bad : {" tomorrow", "Tomorrow", "2025-02-32", "2025-03-07 "})
        EXPECT_EQ(err("defer_task", {{"id", timed}, {"to", bad}}),
                  std::string("invalid to: ") + bad + "（tomorrow/day_after_tomorrow/next_week/YYYY-MM-DD）");
    // A day its month does not have is said as quick add says it.
    EXPECT_EQ(err("defer_task", {{"id", timed}, {"to", "2027-02-30"}}), "invalid to: 2027-02-30（2027年2月没有30日）");
    EXPECT_EQ(err("defer_task", {{"id", timed}}), "missing to");
    EXPECT_EQ(err("defer_task", {{"to", "tomorrow"}}), "missing id");
    EXPECT_EQ(err("defer_task", {{"id", 555}, {"to", "tomorrow"}}), "task 555 not found");
    // A stored due beyond the calendar: refused without writing.
    v.run("UPDATE tasks SET due_at = 9223372036854775807, is_all_day = 0 WHERE id = " + std::to_string(undated));
    // INT64_MAX milliseconds is a number but no date in the calendar, so there is no time of day
    // to take from it.
    EXPECT_EQ(err("defer_task", {{"id", undated}, {"to", "tomorrow"}}), "invalid due_at");
    EXPECT_EQ(events, 4);
}

// Ten rows chosen so that each filter differs from its neighbours by at least one of them. Most
// are named for what they show and compared by id, in order.
TEST_F(Tools, ListTasksFiltersAndOrder) {
    db_view v(db_path);
    // Inserts one row from a list of columns and a list of SQL values and gives its id. Columns
    // left out take the schema's defaults.
    auto ins = [&](const std::string& cols, const std::string& vals) {
        return v.insert_task("(" + cols + ") VALUES (" + vals + ")");
    };
    auto undated = ins("title", "'undated'");
    auto later = ins("title, due_at", "'later', " + std::to_string(today0 + 3 * day));
    auto today_a = ins("title, due_at", "'today', " + std::to_string(today0 + 15 * hour));
    auto overdue = ins("title, due_at", "'overdue', " + std::to_string(today0 - day));
    auto done = ins("title, due_at, done, done_at", "'done', " + std::to_string(today0 + hour) + ", 1, 5");
    // Its start is today and its due nine days on, so it belongs to the scheduled view and to
    // neither today nor week.
    auto block = ins("title, start_at, due_at",
                     "'block', " + std::to_string(today0 + 11 * hour) + ", " + std::to_string(today0 + 9 * day));
    auto quoted = ins("title, category", "'q', 'it''s'");
    auto empty_cat = ins("title, category", "'e', ''");
    ins("title, parent_id", "'sub', " + std::to_string(undated));
    // Midnight of next Monday, exactly the end of this week. It tests that the end of the range
    // does not belong to it.
    auto next_week = ins("title, due_at", "'nw', " + std::to_string(today0 + 7 * day));

    auto list = [&](const wire_json& args) { return ids(ok("list_tasks", args)); };
    using V = std::vector<std::int64_t>;
    // Without arguments the open tasks come by due time, then the undated ones by id. The done
    // task and the subtask are missing. The next two lines show that null or an array in place of
    // the arguments means the same.
    EXPECT_EQ(list(wire_json::object()), (V{overdue, today_a, later, next_week, block, undated, quoted, empty_cat}));
    EXPECT_EQ(list(nullptr), list(wire_json::object()));
    EXPECT_EQ(list(wire_json::array({1})), list(wire_json::object()));
    EXPECT_EQ(list({{"view", "today"}}), (V{today_a}));
    // The done task is due at 01:00 and the open one at 15:00, yet the open one comes first: done
    // is compared before the due.
    EXPECT_EQ(list({{"view", "today"}, {"status", "all"}}), (V{today_a, done}));
    // The week runs from Monday to Monday. Yesterday's task was due on a Sunday and so belongs to
    // the week before.
    EXPECT_EQ(list({{"view", "week"}}), (V{today_a, later}));
    EXPECT_EQ(list({{"view", "overdue"}}), (V{overdue}));
    // Overdue includes being open, so together with the status done nothing is left.
    EXPECT_EQ(list({{"view", "overdue"}, {"status", "done"}}), V{});
    EXPECT_EQ(list({{"view", "scheduled"}}), (V{block}));
    // An unknown view filters nothing, while an unknown status counts as "all": the nine rows two
    // lines below are the eight open ones and the done one.
    EXPECT_EQ(list({{"view", "Today"}}), list(wire_json::object()));
    EXPECT_EQ(list({{"status", "done"}}), (V{done}));
    EXPECT_EQ(list({{"status", "DONE"}}).size(), 9u);
    EXPECT_EQ(list({{"category", "it's"}}), (V{quoted}));
    // An empty category is a filter for tasks whose category is empty; leaving the argument out
    // means no filter.
    EXPECT_EQ(list({{"category", ""}}), (V{empty_cat}));
    EXPECT_EQ(list({{"category", "x' OR '1'='1"}}), V{});
    // A limit below 1 is raised to 1, for 0 as well as for -5.
    EXPECT_EQ(list({{"limit", 0}}).size(), 1u);
    EXPECT_EQ(list({{"limit", -5}}).size(), 1u);
    EXPECT_EQ(list({{"limit", 2}}), (V{overdue, today_a}));
    EXPECT_EQ(list({{"limit", 10.0}}).size(), 8u);
    // A limit given as text is not read as 1. The default of 50 applies and all eight open tasks
    // come.
    EXPECT_EQ(list({{"limit", "1"}}).size(), 8u);

    auto first = ok("list_tasks", {{"limit", 1}})[0];
    // The keys come in alphabetical order, done and isAllDay as booleans and not as the stored 0
    // and 1. The stamps are 0 because the row was inserted by SQL and not by the tool.
    EXPECT_EQ(first.dump(),
              "{\"category\":\"work\",\"categoryId\":0,\"createdAt\":0,\"done\":false,\"doneAt\":0,\"dueAt\":" +
                  std::to_string(today0 - day) + ",\"id\":" + std::to_string(overdue) +
                  ",\"isAllDay\":false,\"note\":\"\",\"parentId\":0,\"priority\":2,\"startAt\":0,\"title\":"
                  "\"overdue\",\"updatedAt\":0}");
}

// 250 rows are more than both bounds: a limit of 1000 is cut to 200, and without a limit 50 come.
TEST_F(Tools, ListTasksLimitsTo200) {
    db_view v(db_path);
    v.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) INSERT INTO tasks (title) "
        "SELECT 't' FROM n");
    EXPECT_EQ(ok("list_tasks", {{"limit", 1000}}).size(), 200u);
    EXPECT_EQ(ok("list_tasks", wire_json::object()).size(), 50u);
}

// list_tasks reads in ordered parts; over a store full of ties, undated, done, negative due
// times (before 1970), subtasks, gaps left by deletions and a few categories, every filter
// gives what the single statement with ORDER BY (done = 1), (due_at = 0), due_at, id gave.
TEST_F(Tools, ListTasksMatchesTheSingleSortedStatement) {
    db_view v(db_path);
    // The remainders of i mix the properties independently: every 7th is undated, every 3rd done,
    // every 11th a child of the row before it. The due times fall on few values, which makes ties;
    // i = 3 gives 111 % 20 - 10 = 1, so tomorrow, and i = 4 gives 148 % 20 - 10 = -2, two days
    // ago.
    v.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO tasks (title, due_at, start_at, done, category, parent_id) SELECT 't' || i, "
        "CASE i % 7 WHEN 0 THEN 0 WHEN 1 THEN -" +
        std::to_string(day) + " WHEN 2 THEN " + std::to_string(today0 + 15 * hour) + " ELSE " + std::to_string(today0) +
        " + ((i * 37) % 20 - 10) * " + std::to_string(day) +
        " END, "
        "CASE WHEN i % 5 = 0 THEN " +
        std::to_string(today0 + 9 * hour) +
        " ELSE 0 END, "
        "CASE WHEN i % 3 = 0 THEN 1 ELSE 0 END, "
        "CASE i % 4 WHEN 0 THEN 'work' WHEN 1 THEN 'life' WHEN 2 THEN 'study' ELSE 'x''y' END, "
        "CASE WHEN i % 11 = 0 THEN i - 1 ELSE 0 END FROM n");
    v.run("DELETE FROM tasks WHERE id % 13 = 0");

    // The reference: one statement with the full sort, run on the test's own connection. In SQL a
    // comparison gives 0 or 1, so open rows come before done ones and dated before undated, and id
    // settles ties.
    auto old_ids = [&](const std::string& where, std::int64_t limit) {
        std::vector<std::int64_t> out;
        sqlite3_stmt* st = nullptr;
        std::string sql = "SELECT id FROM tasks WHERE parent_id = 0" + where +
                          " ORDER BY (done = 1), (due_at = 0) ASC, due_at ASC, id ASC LIMIT " + std::to_string(limit);
        EXPECT_EQ(sqlite3_prepare_v2(v.db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        return out;
    };
    range today = local_today_range(now_fixed);
    range week = local_week_range(now_fixed);
    // A range includes its start and leaves out its end.
    auto span = [](const char* column, range r) {
        return std::string(" AND ") + column + " >= " + std::to_string(r.start) + " AND " + column + " < " +
               std::to_string(r.end);
    };
    // A due before 1970 is negative and so not overdue here: the condition asks for more than 0,
    // which also keeps the undated out.
    const std::string overdue = " AND due_at > 0 AND due_at < " + std::to_string(now_fixed) + " AND done = 0";
    struct view_case {
        const char* view;
        std::string where;
    };
    // nullptr stands for an argument that is left out of the call.
    const std::vector<view_case> views{{nullptr, ""},
                                       {"today", span("due_at", today)},
                                       {"week", span("due_at", week)},
                                       {"overdue", overdue},
                                       {"scheduled", span("start_at", today)}};
    // A status left out has the same condition as "open", so both have to give the same lists.
    const std::vector<std::pair<const char*, std::string>> statuses{
        {nullptr, " AND done = 0"}, {"open", " AND done = 0"}, {"done", " AND done = 1"}, {"all", ""}};
    const std::vector<std::pair<const char*, std::string>> categories{{nullptr, ""}, {"x'y", " AND category = 'x''y'"}};
    int non_empty = 0;
    for (const auto& vc : views)
        for (const auto& [status, status_where] : statuses)
            for (const auto& [category, category_where] : categories)
                for (std::int64_t limit : {1, 7, 50, 200}) {
                    // Small limits end in the middle of a part that is read in order, large ones
                    // go across several parts, so each filter is tried with both.
                    wire_json args{{"limit", limit}};
                    if (vc.view) args["view"] = vc.view;
                    if (status) args["status"] = status;
                    if (category) args["category"] = category;
                    auto expected = old_ids(vc.where + status_where + category_where, limit);
                    EXPECT_EQ(ids(ok("list_tasks", args)), expected) << args.dump();
                    if (!expected.empty()) ++non_empty;
                }
    // There are 160 combinations (5 views, 4 statuses, 2 categories, 4 limits). Two empty lists
    // are equal too, so this makes sure that most comparisons had rows in them.
    EXPECT_GT(non_empty, 100);
    // A task before 1970 is dated: it comes first among the open ones, never among the undated.
    EXPECT_LT(ok("list_tasks", {{"limit", 1}})[0]["dueAt"].get<std::int64_t>(), 0);
}

// The list reads ranges of the (done, due_at) index, never the undated entries that lie between
// the dated ones, with statements its connection keeps prepared from one call to the next.
TEST_F(Tools, ListTasksReadsIndexRangesWithKeptStatements) {
    db_view v(db_path);
    v.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO tasks (title, due_at, done) SELECT 't' || i, CASE WHEN i % 3 = 0 THEN 0 ELSE i * 1000 END, i % 2 "
        "FROM n");
    // The texts of the statements now open on a pooled connection. They are copied, because the
    // pointer from sqlite3_sql is valid for no longer than its statement, and the lease ends with
    // the call, so the connection is free for the tools again.
    auto kept = [&] {
        auto lease = pool->acquire();
        std::vector<std::string> texts;
        for (sqlite3_stmt* st = sqlite3_next_stmt(lease->get(), nullptr); st; st = sqlite3_next_stmt(lease->get(), st))
            texts.push_back(sqlite3_sql(st));
        return texts;
    };
    for (const wire_json& args : {wire_json::object(), wire_json{{"status", "done"}}, wire_json{{"limit", 200}}})
        ok("list_tasks", args);
    const auto first = kept();
    ASSERT_GE(first.size(), 3u);
    for (int i = 0; i < 3; ++i)
        for (const wire_json& args : {wire_json::object(), wire_json{{"status", "done"}}, wire_json{{"limit", 200}}})
            ok("list_tasks", args);
    // Three more rounds of the same calls leave the number as it was, so they reused the
    // statements of the first round.
    EXPECT_EQ(kept().size(), first.size()) << "the same calls prepared new statements";
    // Each kept list statement is explained on the test's own connection. Its parameters can stay
    // unbound, because the question is about the plan and no row is read.
    for (const std::string& sql : first) {
        if (sql.find("FROM tasks WHERE done") == std::string::npos) continue;
        sqlite3_stmt* plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(v.db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr), SQLITE_OK)
            << sql;
        std::string detail;
        // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the lines are joined so that one
        // search covers the whole plan.
        while (sqlite3_step(plan) == SQLITE_ROW)
            detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)) + std::string("; ");
        sqlite3_finalize(plan);
        // Both index columns have to narrow the search: done by equality and due_at by a bound or
        // by equality. With done=? alone, the undated rows would be walked through as well.
        const bool ranged = detail.find("(done=? AND due_at<?)") != std::string::npos ||
                            detail.find("(done=? AND due_at>?)") != std::string::npos ||
                            detail.find("(done=? AND due_at=?)") != std::string::npos;
        EXPECT_TRUE(ranged) << sql << "\n" << detail;
        // A temporary B-tree would mean that SQLite sorts the rows itself; the order is meant to
        // come from the index.
        EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << detail;
    }
}

// Texts longer than the pages take are refused, counted in UTF-16 code units as the pages'
// fields count them; nothing is written.
TEST_F(Tools, TextsLongerThanThePagesTakeAreRefused) {
    auto id = ok("create_task", {{"title", "t"}})["id"].get<std::int64_t>();
    const std::string astral = "\xF0\x9F\x98\x80";  // one character, two code units
    // The text s repeated n times, for characters that take more than one byte, where the
    // std::string constructor with a count does not help.
    auto times = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    struct row {
        const char* tool;
        wire_json args;
        const char* error;  // nullptr: taken
    };
    // The limit counts neither bytes nor characters. 1000 emoji are 4000 bytes and 2000 code units
    // and are taken, and one more letter is refused; 2000 Chinese characters are 6000 bytes and
    // are taken too.
    const row rows[] = {
        {"create_task", {{"title", std::string(2000, 'x')}}, nullptr},
        {"create_task", {{"title", std::string(2001, 'x')}}, "title too long（最多 2000 字）"},
        // Trimmed first, then counted.
        {"create_task", {{"title", "  " + std::string(2000, 'x') + "  "}}, nullptr},
        {"create_task", {{"title", times(astral, 1000)}}, nullptr},
        {"create_task", {{"title", times(astral, 1000) + "x"}}, "title too long（最多 2000 字）"},
        {"create_task", {{"title", times("中", 2000)}}, nullptr},
        {"create_task", {{"title", times("中", 2001)}}, "title too long（最多 2000 字）"},
        {"create_task", {{"title", "t"}, {"note", std::string(2001, 'n')}}, "note too long（最多 2000 字）"},
        {"create_task", {{"title", "t"}, {"category", std::string(65, 'c')}}, "category too long（最多 64 字）"},
        {"create_task",
         {{"title", "t"}, {"note", std::string(2000, 'n')}, {"category", std::string(64, 'c')}},
         nullptr},
        // A note given as another type counts as absent, whatever its size.
        {"create_task", {{"title", "t"}, {"note", wire_json::array({std::string(3000, 'n')})}}, nullptr},
        {"update_task", {{"id", id}, {"title", std::string(2001, 'x')}}, "title too long（最多 2000 字）"},
        {"update_task", {{"id", id}, {"note", std::string(2001, 'n')}}, "note too long（最多 2000 字）"},
        {"update_task", {{"id", id}, {"category", std::string(65, 'c')}}, "category too long（最多 64 字）"},
        {"update_task", {{"id", id}, {"note", std::string(2000, 'n')}}, nullptr},
    };
    db_view v(db_path);
    for (const auto& r : rows) {
        // The count and the sum of the stamps in one number. A row that was added would raise it
        // by 1 and by now_fixed.
        const auto before = v.integer("SELECT COUNT(*) FROM tasks") + v.integer("SELECT SUM(updated_at) FROM tasks");
        auto got = run_tool(r.tool, env, r.args);
        if (!r.error) {
            EXPECT_TRUE(got.ok()) << r.args.dump().substr(0, 120) << ": " << got.error_text();
            continue;
        }
        ASSERT_FALSE(got.ok()) << r.args.dump().substr(0, 120);
        EXPECT_EQ(got.error_text(), r.error);
        EXPECT_EQ(v.integer("SELECT COUNT(*) FROM tasks") + v.integer("SELECT SUM(updated_at) FROM tasks"), before);
    }
}

// Three levels of tasks, so that it shows how deep the reply goes: the children are in it, the
// grandchild is not.
TEST_F(Tools, GetTaskWithSubtasksAndTags) {
    db_view v(db_path);
    auto parent = v.insert_task("(title) VALUES ('p')");
    auto s2 = v.insert_task("(title, parent_id, done) VALUES ('s2', " + std::to_string(parent) + ", 1)");
    auto s1 = v.insert_task("(title, parent_id) VALUES ('s1', " + std::to_string(parent) + ")");
    v.insert_task("(title, parent_id) VALUES ('grandchild', " + std::to_string(s1) + ")");
    v.run("INSERT INTO tags (name, name_key, color) VALUES ('紧急', '紧急', 'red')");
    v.run("INSERT INTO task_tags (task_id, tag_id) VALUES (" + std::to_string(parent) + ", 1)");
    auto t = ok("get_task", {{"id", parent}});
    // The children come by id and the done one is included: s2 was inserted first and stands
    // first, although it is done.
    EXPECT_EQ(ids(t["subtasks"]), (std::vector<std::int64_t>{s2, s1}));
    EXPECT_FALSE(t["subtasks"][0].contains("subtasks"));
    EXPECT_EQ(t["tags"].dump(), "[{\"color\":\"red\",\"id\":1,\"name\":\"紧急\"}]");
    std::vector<std::string> keys;
    for (const auto& item : t.items()) keys.push_back(item.key());
    // The fields of a listed task plus subtasks and tags, sorted by name.
    EXPECT_EQ(keys, (std::vector<std::string>{"category", "categoryId", "createdAt", "done", "doneAt", "dueAt", "id",
                                              "isAllDay", "note", "parentId", "priority", "startAt", "subtasks", "tags",
                                              "title", "updatedAt"}));
    // A task without children or tags has empty arrays, so a client can go over both without
    // asking whether the keys are there.
    auto leaf = ok("get_task", {{"id", s2}});
    EXPECT_EQ(leaf["subtasks"], wire_json::array());
    EXPECT_EQ(leaf["tags"], wire_json::array());
    EXPECT_EQ(leaf["parentId"], parent);
    for (const wire_json& bad :
         {wire_json{{"id", 5.0}}, wire_json{{"id", "1"}}, wire_json{{"id", nullptr}}, wire_json::object()})
        EXPECT_EQ(err("get_task", bad), "missing id") << bad.dump();
    // -1 is an integer and therefore a valid id to look for; it ends as not found and not as
    // missing.
    EXPECT_EQ(err("get_task", {{"id", -1}}), "task -1 not found");
}

// First the figures of an empty store, where openByCategory is an empty object, then those of a
// few rows placed on either side of each limit.
TEST_F(Tools, StatsAndCategories) {
    auto empty = ok("get_stats", wire_json::object());
    EXPECT_EQ(empty.dump(), "{\"doneThisWeek\":0,\"doneToday\":0,\"dueToday\":0,\"now\":" + std::to_string(now_fixed) +
                                ",\"open\":0,\"openByCategory\":{},\"overdue\":0}");
    db_view v(db_path);
    // Due at 09:00 with the clock at 10:00, so this task counts both as due today and as overdue.
    v.insert_task("(title, due_at, category, category_id) VALUES ('a', " + std::to_string(today0 + 9 * hour) +
                  ", 'work', 1)");
    v.insert_task("(title, due_at, category, category_id) VALUES ('b', " + std::to_string(today0 + 20 * hour) +
                  ", 'life', 2)");
    v.insert_task("(title, due_at, category, category_id) VALUES ('c', " + std::to_string(today0 - day) + ", '', 0)");
    v.insert_task("(title, done, done_at, category_id) VALUES ('d', 1, " + std::to_string(today0 + hour) + ", 1)");
    v.insert_task("(title, done, done_at) VALUES ('e', 1, " + std::to_string(today0 - day) + ")");  // Sunday: last week
    v.insert_task("(title, parent_id, category_id) VALUES ('sub', 1, 1)");
    auto s = ok("get_stats", wire_json::object());
    // a, b and c are open; a and b are due today, a and c overdue. Only d was done today and in
    // this week. The subtask is open but counted nowhere, and the empty category text is a key of
    // its own.
    EXPECT_EQ(s.dump(), "{\"doneThisWeek\":1,\"doneToday\":1,\"dueToday\":2,\"now\":" + std::to_string(now_fixed) +
                            ",\"open\":3,\"openByCategory\":{\"\":1,\"life\":1,\"work\":1},\"overdue\":2}");
    auto cats = ok("list_categories", wire_json::object());
    // One open task for category 1: a. The done task d and the subtask have the same category_id
    // and are left out.
    EXPECT_EQ(cats[0].dump(), "{\"color\":\"#A93B2F\",\"id\":1,\"name\":\"工作\",\"openCount\":1,\"sort\":1}");
    EXPECT_EQ(cats[1]["openCount"], 1);
    EXPECT_EQ(cats.size(), 4u);
    v.run("UPDATE categories SET sort = 0 WHERE id = 4");
    EXPECT_EQ(ok("list_categories", wire_json::object())[0]["name"], "健康");
    v.run("DELETE FROM categories");
    EXPECT_EQ(ok("list_categories", wire_json::object()), wire_json::array());
    EXPECT_EQ(events, 0);
}

// The failures build on one another: a value of the wrong type first, then no table at all.
TEST_F(Tools, DatabaseFailuresAreToolErrors) {
    db_view v(db_path);
    v.insert_task("(title, due_at) VALUES ('x', 5)");
    // SQLite stores a text that is no number as text, even in an integer column, so the row can be
    // written and the error comes when it is read.
    v.run("UPDATE tasks SET due_at = 'soon'");
    auto e = err("list_tasks", wire_json::object());
    EXPECT_NE(e.find("due_at"), std::string::npos) << e;
    v.run("DROP TABLE tasks");
    // A store without the program's tables: said in the pages' words, SQLite's after them; a read
    // says that it could not read.
    const std::string write = err("create_task", {{"title", "x"}});
    // The shared words have to stand at the start, since rfind is asked about position 0 alone;
    // SQLite's own message may follow anywhere after them.
    EXPECT_EQ(write.rfind(mirv::schema_refusal, 0), 0u) << write;
    EXPECT_NE(write.find("no such table: tasks"), std::string::npos) << write;
    const std::string read = err("list_tasks", wire_json::object());
    EXPECT_EQ(read.rfind(mirv::schema_read_refusal, 0), 0u) << read;
    EXPECT_EQ(events, 0);
    // Names of tools are matched with their case.
    EXPECT_EQ(err("List_tasks", wire_json::object()), "unknown tool: List_tasks");
}

// The tools on a pool of the test's own, counting the data changes they announce.
struct pool_tools {
    int events = 0;
    tool_env env;
    // Keeps the bare pointer, so the pool has to outlive this object. The clock is the fixed one,
    // so stamps are the same in each test.
    explicit pool_tools(db_pool* pool) {
        env.pool = pool;
        env.data_changed = [this] { ++events; };
        env.clock = [] { return now_fixed; };
    }
    // Not copyable, because data_changed captures this: a copy would go on counting in the object
    // it was copied from.
    pool_tools(const pool_tools&) = delete;
    pool_tools& operator=(const pool_tools&) = delete;
};

// A store found damaged: the agent's writes are refused before they reach the file (one sent
// at once waits for the integrity check) and nothing is announced; once the damaged file is set
// aside and a new store made in its place, the pool works on the new one.
TEST(DbPool, WritesToADamagedStoreAreRefusedUntilItIsSetAside) {
    tz_guard tz{"Asia/Shanghai"};
    temp_dir dir;
    const fs::path file = dir.path() / "mirv.db";
    mirv::test_support::make_task_store(file, 3000, schema_sql());
    mirv::test_support::damage_middle(file);
    // The bytes after the damage, to be compared once the writes have been refused.
    const std::string bytes = read_file(file);
    auto pool = db_pool::open(file);
    ASSERT_TRUE(pool.ok()) << pool.error_text();
    pool_tools tools(pool->get());
    tool_env& env = tools.env;
    const int& events = tools.events;
    // The first try may run before the integrity check has ended, and SQLite may then be the one
    // to report the damage, so both texts are accepted. The wait at the end of the round puts the
    // second try after the check.
    for (int i = 0; i < 2; ++i) {
        auto r = run_tool("create_task", env, {{"title", "代理写入"}});
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error_text().find(mirv::damaged_refusal) != std::string::npos ||
                    r.error_text().find("malformed") != std::string::npos)
            << r.error_text();
        ASSERT_TRUE(mirv::wait_database_checked(file, std::chrono::seconds(30)));
    }
    // The check has ended by now, so here the shared words are required and SQLite's own are no
    // longer enough.
    auto done = run_tool("complete_task", env, {{"id", 1}});
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error_text().find(mirv::damaged_refusal), std::string::npos) << done.error_text();
    EXPECT_EQ(events, 0);
    // Neither the file nor its WAL took anything: a write in WAL mode would show in the second
    // before it reaches the first.
    EXPECT_EQ(read_file(file), bytes);
    EXPECT_EQ(mirv::test_support::wal_size(file), 0u);

    ASSERT_TRUE(mirv::set_aside_damaged_database(file).ok());
    make_db(file);
    // The pool is the one opened on the damaged file. It has to notice the new file under the same
    // path without being opened again.
    auto made = run_tool("create_task", env, {{"title", "新库"}});
    ASSERT_TRUE(made.ok()) << made.error_text();
    EXPECT_EQ(events, 1);
    db_view v(file);
    EXPECT_EQ(v.text("SELECT title FROM tasks"), "新库");
}

// A write that another program's write transaction holds off past the busy timeout is a tool
// error in the shared words, with SQLite's after them; nothing is written or announced, reads go
// on meanwhile, and the next write goes through once the other program lets go.
TEST(DbPool, AWriteAnotherProgramHoldsOffSaysSo) {
    tz_guard tz{"Asia/Shanghai"};
    temp_dir dir;
    const fs::path file = dir.path() / "mirv.db";
    make_db(file);
    db_pool_settings quick;
    // The other program holds its lock until it is told to let go, so each refused write takes
    // this long; 50 ms keeps the test short.
    quick.busy_timeout_ms = 50;
    auto pool = db_pool::open(file, quick);
    ASSERT_TRUE(pool.ok()) << pool.error_text();
    pool_tools tools(pool->get());
    tool_env& env = tools.env;
    const int& events = tools.events;
    ASSERT_TRUE(run_tool("create_task", env, {{"title", "先写的"}}).ok());
    {
        mirv::test_support::peer_holding other(file, "write");
        // Asked before the writes, because without the lock in place they would succeed and the
        // test would say nothing about waiting.
        ASSERT_TRUE(other.holding());
        const std::pair<const char*, wire_json> writes[] = {{"create_task", {{"title", "被挡住"}}},
                                                            {"complete_task", {{"id", 1}}}};
        for (const auto& [tool, args] : writes) {
            auto r = run_tool(tool, env, args);
            ASSERT_FALSE(r.ok()) << tool;
            EXPECT_EQ(r.error_text(), std::string(mirv::busy_refusal) + " (database is locked)") << tool;
        }
        // In WAL mode a writer does not hold off readers, so the list comes at once, with the one
        // task written before the lock.
        EXPECT_EQ(run_tool("list_tasks", env, wire_json::object())->size(), 1u);
        ASSERT_TRUE(other.let_go());
    }
    EXPECT_EQ(events, 1);
    auto made = run_tool("create_task", env, {{"title", "让开之后"}});
    ASSERT_TRUE(made.ok()) << made.error_text();
    EXPECT_EQ(events, 2);
    db_view v(file);
    // The two tasks written outside the lock, both still open: the refused completion of task 1
    // left no trace either.
    EXPECT_EQ(v.text("SELECT group_concat(title || done, ',') FROM tasks"), "先写的0,让开之后0");
}

// Writes of the pool's connections take turns: with no busy timeout at all (a lock met is a
// failure at once), four threads writing together all get through, each after the writes before
// it. A writer that does not get its turn within the acquire timeout says so.
TEST(DbPool, WritersTakeTurnsInsteadOfWaitingForEachOthersLocks) {
    tz_guard tz{"Asia/Shanghai"};
    temp_dir dir;
    const fs::path file = dir.path() / "mirv.db";
    make_db(file);
    db_pool_settings no_wait;
    no_wait.busy_timeout_ms = 0;
    auto pool = db_pool::open(file, no_wait);
    ASSERT_TRUE(pool.ok()) << pool.error_text();
    // The check of the file is over before the writers start. Without a busy timeout, a lock met
    // through it would count as a failure of a writer.
    ASSERT_TRUE(mirv::wait_database_checked(file, std::chrono::seconds(60)));
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    std::mutex m;
    std::string first_failure;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            pool_tools tools(pool->get());
            for (int i = 0; i < 50; ++i) {
                auto made = run_tool("create_task", tools.env, {{"title", "w" + std::to_string(w)}});
                // If the create failed, its error is carried on as the result of the round, so one
                // test of done covers both calls.
                auto done = made ? run_tool("complete_task", tools.env, {{"id", (*made)["id"]}}) : made;
                if (done) continue;
                // The threads record failures under the lock and leave the judging to the main
                // thread. The first text is kept, as later failures may just follow from it.
                std::lock_guard<std::mutex> lock(m);
                if (failed++ == 0) first_failure = done.error_text();
            }
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed, 0) << first_failure;
    db_view v(file);
    // Four threads with 50 tasks each, every one completed by the thread that made it.
    EXPECT_EQ(v.integer("SELECT COUNT(*) FROM tasks WHERE done = 1"), 200);

    db_pool_settings brief;
    brief.acquire_timeout = std::chrono::milliseconds(200);
    auto other = db_pool::open(file, brief);
    ASSERT_TRUE(other.ok()) << other.error_text();
    // The test itself takes the turn and keeps it, so the create below waits 200 ms for it and
    // then gives up. No SQLite lock is involved, which is why the error speaks of the turn.
    auto turn = (*other)->wait_write_turn();
    ASSERT_TRUE(turn.ok()) << turn.error_text();
    pool_tools tools(other->get());
    auto late = run_tool("create_task", tools.env, {{"title", "等不到"}});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error_text(), "pool timed out while waiting for its turn to write");
    EXPECT_TRUE(run_tool("list_tasks", tools.env, wire_json::object()).ok());  // reads take no turn
    // Gives the turn back; the create after it finds it free and goes through.
    turn->hand_on();
    EXPECT_TRUE(run_tool("create_task", tools.env, {{"title", "轮到了"}}).ok());
}

// While the store's record says another program holds it (an open found it so), the pool's open
// does not wait out the busy timeout: it says so at once, in the pages' words, and gets through
// once the other program has let go.
TEST(DbPool, AStoreAnotherProgramHoldsIsSaidAtOnce) {
    temp_dir dir;
    const fs::path file = dir.path() / "mirv.db";
    make_db(file);
    {
        db_view v(file);
        // In WAL mode a reader holds nobody off. With a rollback journal, the other program's read
        // lock stands in the way of an open that changes the file to WAL.
        v.run("PRAGMA journal_mode = DELETE");
    }
    mirv::test_support::peer_holding reader(file, "read");
    ASSERT_TRUE(reader.holding());
    // This open fails after 50 ms and leaves the cause "busy" in the store's record. The pool's
    // open further down relies on that record, so the order of the two matters.
    mirv::database_open_options probe;
    probe.busy_timeout_ms = 50;
    auto found = mirv::open_database_file(file, probe);
    ASSERT_FALSE(found.ok());
    ASSERT_EQ(mirv::database_status_of(file).cause, "busy") << found.error_text();
    db_pool_settings patient;
    // Ten minutes, far more than the 60 seconds the test waits for the answer, so an open that
    // sits out its timeout cannot pass.
    patient.busy_timeout_ms = 600'000;
    // On a thread of its own, let go of should it hang: the test fails then, at once.
    auto answer = std::make_shared<std::promise<mirv::result<std::shared_ptr<db_pool>>>>();
    auto opening = answer->get_future();
    // The thread has its own copies of the path, the settings and the shared promise, so it can
    // outlive the test if the open hangs.
    std::thread([answer, file, patient] { answer->set_value(db_pool::open(file, patient)); }).detach();
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the open waited";
    auto refused = opening.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text().rfind(mirv::busy_refusal, 0), 0u) << refused.error_text();
    // With the reader gone the same patient settings succeed, and the record changes from busy to
    // ok.
    ASSERT_TRUE(reader.let_go());
    auto pool = db_pool::open(file, patient);
    ASSERT_TRUE(pool.ok()) << pool.error_text();
    EXPECT_EQ(mirv::database_status_of(file).condition, mirv::database_condition::ok);
}

// Three kinds of path: no file, a file that is no database, and a real store.
TEST(DbPool, OpensOnlyAnExistingDatabaseInWalMode) {
    temp_dir dir;
    auto missing = db_pool::open(dir.path() / "none.db");
    EXPECT_FALSE(missing.ok());
    // SQLite creates a missing file by default. The failed open must not leave an empty store
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.db"));
    write_file(dir.path() / "junk.db", std::string(4096, 'x'));
    auto junk = db_pool::open(dir.path() / "junk.db");
    ASSERT_FALSE(junk.ok());
    EXPECT_NE(junk.error_text().find("not a database"), std::string::npos) << junk.error_text();
    make_db(dir.path() / "mirv.db");
    auto pool = db_pool::open(dir.path() / "mirv.db");
    ASSERT_TRUE(pool.ok());
    db_view v(dir.path() / "mirv.db");
    // WAL mode is recorded in the file itself, so another connection sees it.
    EXPECT_EQ(v.text("PRAGMA journal_mode"), "wal");
}

// A connection keeps what it prepared: the same text gives the same statement, reset between
// uses, until the connection closes; past the bound, statements are prepared and finalized.
TEST(DbPool, ConnectionsKeepTheirStatements) {
    // The same connection is lent twice. What the first lease prepared is looked for by its
    // pointer in the second.
    temp_dir dir;
    make_db(dir.path() / "mirv.db");
    db_pool_settings kept_open;  // no rest between the two leases, however slow the machine
    // A connection closed for being idle would take its statements along, and the comparison of
    // pointers below would fail or mean nothing.
    kept_open.idle_timeout = std::chrono::minutes(10);
    auto pool = *db_pool::open(dir.path() / "mirv.db", kept_open);
    sqlite3_stmt* kept = nullptr;
    {
        auto acquired = pool->acquire();
        ASSERT_TRUE(acquired.ok());
        db_lease lease = std::move(*acquired);
        int rc = 0;
        kept = lease.kept_statement("SELECT COUNT(*) FROM tasks WHERE done = ?", rc);
        ASSERT_NE(kept, nullptr);
        // The same text as above, so it works on the kept statement. It is declared after the
        // lease and therefore goes first, while the connection is still lent.
        statement st(lease, "SELECT COUNT(*) FROM tasks WHERE done = ?");
        st.bind(1, std::int64_t{0});
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.integer(0), 0);
        // Left in the middle of its rows: reset when it goes.
    }
    {
        auto acquired = pool->acquire();
        ASSERT_TRUE(acquired.ok());
        db_lease lease = std::move(*acquired);
        int rc = 0;
        EXPECT_EQ(lease.kept_statement("SELECT COUNT(*) FROM tasks WHERE done = ?", rc), kept);
        // Not busy means that the statement was reset. One left in the middle of its rows would
        // keep a read transaction open on the connection.
        EXPECT_FALSE(sqlite3_stmt_busy(kept));
        // A text that cannot be prepared gives an object with an error, not an exception, and
        // leaves the connection usable for the loop below.
        statement broken(lease, "SELECT x FROM nowhere");
        EXPECT_FALSE(broken.ok());
        EXPECT_NE(broken.error().find("no such table: nowhere"), std::string::npos) << broken.error();
        // Each number makes a new text, ten more than are kept. Those past the bound still have to
        // give their row; they are just not kept.
        for (std::size_t i = 0; i < db_lease::max_kept_statements + 10; ++i) {
            statement st(lease, "SELECT " + std::to_string(i));
            ASSERT_TRUE(st.step());
            EXPECT_EQ(st.integer(0), static_cast<std::int64_t>(i));
        }
        // (The store's own question of each connection, which file it is on, aside.)
        int open = 0;
        for (sqlite3_stmt* st = sqlite3_next_stmt(lease.get(), nullptr); st; st = sqlite3_next_stmt(lease.get(), st))
            open += std::string(sqlite3_sql(st)) == "PRAGMA application_id" ? 0 : 1;
        // Exactly the bound: the count query of the first lease takes one of the places, and the
        // extra statements were finalized after use.
        EXPECT_EQ(open, static_cast<int>(db_lease::max_kept_statements));
    }
}

// Holding four leases uses up the pool, so the fifth request waits the 200 ms set here and ends in
// an error.
TEST(DbPool, AtMostFourConnectionsAndWaitersTimeOut) {
    temp_dir dir;
    make_db(dir.path() / "mirv.db");
    db_pool_settings settings;
    settings.acquire_timeout = std::chrono::milliseconds(200);
    auto pool = *db_pool::open(dir.path() / "mirv.db", settings);
    std::vector<db_lease> held;
    for (int i = 0; i < 4; ++i) {
        auto l = pool->acquire();
        ASSERT_TRUE(l.ok()) << l.error_text();
        held.push_back(std::move(*l));
    }
    EXPECT_EQ(pool->open_connections(), 4);
    auto fifth = pool->acquire();
    ASSERT_FALSE(fifth.ok());
    EXPECT_EQ(fifth.error_text(), "pool timed out while waiting for an open connection");
    // Taking out the last lease destroys it, which gives its connection back. The next acquire
    // succeeds with that one and opens no fifth.
    held.pop_back();
    EXPECT_TRUE(pool->acquire().ok());
    EXPECT_EQ(pool->open_connections(), 4);
}

// Other stores copied over mirv.db one after the other (`cp`: the file truncated, then written)
// while the pool rests between three agents' rounds of writes: each copy is simply the file. The
// agents' writes after it go into it, every write refused says why in the pages' words (an id of
// the store before, a file being rewritten), never in SQLite's; at the end the file is the last
// copy with the writes made after it, and nothing of the stores before.
TEST(DbPool, CopiesOfOtherStoresPutInPlaceAtRestAreTheFile) {
    tz_guard tz{"Asia/Shanghai"};
    temp_dir dir;
    const fs::path file = dir.path() / "mirv.db";
    mirv::test_support::make_task_store(file, 50, schema_sql());
    std::vector<fs::path> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(dir.path() / ("other-" + std::to_string(i) + ".store"));
        // The copies have 5, 6, 7 and 8 tasks, so the count at the end tells which of them is in
        // place.
        mirv::test_support::make_task_store(others.back(), 5 + i, schema_sql());
        // Half of them a store the program has used: an identity of its own in its header.
        if (i % 2 == 1) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(others.back().c_str(), &db), SQLITE_OK);
            const std::string id = "PRAGMA application_id = " + std::to_string(7000 + i);
            EXPECT_EQ(sqlite3_exec(db, id.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
    }
    auto pool = db_pool::open(file);
    ASSERT_TRUE(pool.ok()) << pool.error_text();
    // Signals from the main thread to the agents: pause makes them rest between two writes, stop
    // ends them.
    std::atomic<bool> stop{false}, pause{false};
    // paused counts the agents at rest; round is the number of copies put in place so far.
    std::atomic<int> paused{0}, round{0};
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> acknowledged;  // the round it was made in, its title
    std::vector<std::string> refusals;
    std::vector<std::thread> agents;
    for (int a = 0; a < 3; ++a) {
        agents.emplace_back([&, a] {
            pool_tools tools(pool->get());
            // i runs on through all rounds, so each title is used once and can be searched for at
            // the end.
            for (int i = 0; !stop.load(); ++i) {
                if (pause.load()) {
                    ++paused;
                    while (pause.load() && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    --paused;
                    continue;
                }
                const std::string title = "代理" + std::to_string(a) + "写的第" + std::to_string(i) + "条";
                // Read before the write. The round goes up only while all three agents rest, so a
                // write begins and ends in the round noted here.
                const int in_round = round.load();
                auto r = run_tool("create_task", tools.env, {{"title", title}});
                // Taken after the tool has answered, so the agents really write side by side and
                // share the lock just for the two lists.
                std::lock_guard<std::mutex> lock(mutex);
                if (r.ok())
                    acknowledged.emplace_back(in_round, title);
                else
                    refusals.push_back(r.error_text());
            }
        });
    }
    // How many writes of a round have succeeded so far, counted under the lock because the agents
    // may be adding to the list.
    const auto acknowledged_in = [&](int r) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(acknowledged.begin(), acknowledged.end(), [&](const auto& x) { return x.first == r; });
    };
    for (const fs::path& other : others) {
        // Once the agents have written in this round; then nothing runs, and the pool rests.
        ASSERT_TRUE(mirv::test_support::eventually([&] { return acknowledged_in(round.load()) >= 3; }));
        pause.store(true);
        // First all three agents rest, then the pool closes its idle connections. With both done
        // nothing of this program has the file open while cp truncates and rewrites it.
        ASSERT_TRUE(mirv::test_support::eventually([&] { return paused.load() == 3; }));
        ASSERT_TRUE(mirv::test_support::eventually([&] { return pool->get()->open_connections() == 0; }));
        const std::string command = "cp '" + other.string() + "' '" + file.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // Raised before the agents go on, so that their next writes are counted for the new copy.
        ++round;
        pause.store(false);
    }
    // The last copy needs writes of its own too, or the checks below would have nothing to find in
    // it.
    ASSERT_TRUE(mirv::test_support::eventually([&] { return acknowledged_in(round.load()) >= 3; }));
    stop.store(true);
    for (auto& t : agents) t.join();
    // Lets go of the pool, and its connections with it, before the file is judged.
    pool->reset();

    db_view v(file);
    EXPECT_EQ(v.text("PRAGMA integrity_check"), "ok");
    int after_last = 0, before_last_kept = 0;
    for (const auto& [r, title] : acknowledged) {
        // 1 or 0, since titles are unique. Writes of the last round must be there once; those of
        // earlier rounds went into files that were overwritten, so their sum has to be 0.
        const auto n = v.integer("SELECT COUNT(*) FROM tasks WHERE title = '" + title + "'");
        if (r == round.load()) {
            EXPECT_EQ(n, 1) << title;
            ++after_last;
        } else {
            before_last_kept += static_cast<int>(n);
        }
    }
    EXPECT_EQ(before_last_kept, 0);
    // The last copy came with 5 + 3 = 8 tasks, and to these come the writes acknowledged after it.
    EXPECT_EQ(v.integer("SELECT COUNT(*) FROM tasks"), 5 + static_cast<int>(others.size()) - 1 + after_last);
    for (const std::string& refused : refusals)
        EXPECT_TRUE(refused.rfind(mirv::rewriting_refusal, 0) == 0 || refused.rfind(mirv::replaced_refusal, 0) == 0)
            << refused;
}
