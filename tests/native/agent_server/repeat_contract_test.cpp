// The repeat rules and the continuation of a repeating series (tests/contract/repeat_cases.json),
// run against the agent server's rules and its complete_task tool; web/data/repeat.contract.test.ts
// runs the same cases against the data layer, so both halves step a series alike.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agent_server/db_pool.hpp"
#include "agent_server/local_time.hpp"
#include "agent_server/repeat.hpp"
#include "agent_server/tools.hpp"
#include "support.hpp"
#include "support/contract.hpp"

using namespace mirv::agent;
using namespace agent_test;
using json = nlohmann::ordered_json;

namespace {

// The tests below each take one section of this table: "parse", "next" or "continue".
const auto& contract() { return mirv::test_support::contract_table("repeat_cases.json"); }

// A local time [y, m, d, h?, min?, s?, ms?] of the current zone, or 0 for 0.
std::int64_t instant(const json& v) {
    // A plain number passes through unchanged, so a case can write 0 for "no time" without it
    // becoming a date.
    if (v.is_number()) return v.get<std::int64_t>();
    // Elements left off at the end count as 0, so [2025, 3, 7] is midnight of that day.
    auto at = [&](std::size_t i) { return i < v.size() ? v[i].get<std::int64_t>() : 0; };
    civil_date date{at(0), static_cast<unsigned>(at(1)), static_cast<unsigned>(at(2))};
    // The time of day is passed as milliseconds: [2025, 3, 7, 9, 5] gives 9 * 3600000 + 5 * 60000
    // = 32700000. The result depends on the current zone, so callers set their tz_guard before
    // they call this.
    return local_to_instant(date, at(3) * 3'600'000 + at(4) * 60'000 + at(5) * 1'000 + at(6));
}

// The rule text with "{until}" replaced by the case's end instant.
std::string rule_text(const json& c, const std::string& key = "rule") {
    std::string rule = c[key].get<std::string>();
    // "until" is read only when the placeholder, 7 characters long, is present. Cases without it
    // need no such key, which matters because operator[] on a const json requires the key to
    // exist.
    if (auto at = rule.find("{until}"); at != std::string::npos)
        rule.replace(at, 7, std::to_string(instant(c["until"])));
    return rule;
}

// The runner of a case that names a known divergence of this implementation expects a mismatch.
bool diverges(const json& c) { return c.contains("knownDivergence") && c["knownDivergence"].contains("cpp"); }

TEST(repeat_contract, reads_the_shared_cases) {
    // Without a minimum size an empty table would let the loops below pass without checking
    // anything. value() with a default turns a missing "parse" section into size 0, so this stops
    // with a message before the next lines index the table.
    ASSERT_GE(contract().value("parse", json::array()).size(), 20u) << "tests/contract/repeat_cases.json not read";
    ASSERT_GE(contract()["next"].size(), 30u);
    ASSERT_GE(contract()["continue"].size(), 5u);
}

TEST(repeat_contract, parse) {
    for (const auto& c : contract()["parse"]) {
        const std::string text = c["text"];
        SCOPED_TRACE('"' + text + '"');
        auto got = parse_repeat_rule(text);
        // A null rule marks text that the parser has to refuse; the case ends here, before got is
        // dereferenced.
        if (c["rule"].is_null()) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        const json& want = c["rule"];
        // freq is a single character, and the table holds it as a string, so it is widened for the
        // comparison.
        EXPECT_EQ(std::string(1, got->freq), want["freq"].get<std::string>());
        EXPECT_EQ(got->interval, want["interval"].get<int>());
        EXPECT_EQ(got->by_weekday, want["byWeekday"].get<std::vector<int>>());
        // Here the end is a plain number and not a local time array, so this test needs no zone.
        EXPECT_EQ(got->until, want["until"].get<std::int64_t>());
    }
}

TEST(repeat_contract, next_occurrence) {
    for (const auto& c : contract()["next"]) {
        for (const auto& zone : c["zones"]) {
            SCOPED_TRACE(c["why"].get<std::string>() + " in " + zone.get<std::string>());
            // Has to come before the instant() calls: the case gives wall clock times, and due,
            // now and expected are converted again for each zone.
            tz_guard tz(zone.get<std::string>());
            const std::int64_t expected = instant(c["expected"]);
            const std::int64_t got = next_occurrence(rule_text(c), instant(c["due"]), instant(c["now"]));
            // The mismatch is demanded in each zone the case lists, so a divergence that shows in
            // only some of them still fails.
            if (diverges(c))
                EXPECT_NE(got, expected) << "known divergence no longer there: update the case";
            else
                EXPECT_EQ(got, expected);
        }
    }
}

// The columns of a task row, by the names of the pages' Task record.
struct column {
    const char* key;
    const char* name;
    // Selects how the database value is read and how the table value is converted: booleans are
    // stored as 0 or 1, and instants may be a local time array, a number or the word "now".
    enum kind_t { text, integer, boolean, instant_value } kind;
};
// The continuation test reads each of these keys from a case's "next" object, so a column added
// here has to be added to those cases too. A column left out is not compared.
const column task_columns_table[] = {
    {"title", "title", column::text},
    {"note", "note", column::text},
    {"dueAt", "due_at", column::instant_value},
    {"startAt", "start_at", column::instant_value},
    {"isAllDay", "is_all_day", column::boolean},
    {"remindMinutes", "remind_minutes", column::integer},
    {"nagMinutes", "nag_minutes", column::integer},
    {"priority", "priority", column::integer},
    {"category", "category", column::text},
    {"categoryId", "category_id", column::integer},
    {"parentId", "parent_id", column::integer},
    {"repeatRule", "repeat_rule", column::text},
    {"done", "done", column::boolean},
    {"doneAt", "done_at", column::instant_value},
    {"createdAt", "created_at", column::instant_value},
    {"updatedAt", "updated_at", column::instant_value},
    {"reminderId", "reminder_id", column::integer},
    {"nagId2", "nag_id2", column::integer},
    {"nagId3", "nag_id3", column::integer},
};

// Returns a quoted SQL literal with inner quotes doubled, so it's becomes 'it''s'. The statements
// below are joined as text and would break on a bare quote.
std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
}

// Inserts a repeating task directly, completes it through the tool, then reads the database to see
// which row the tool added.
TEST(repeat_contract, continuation_of_a_series) {
    for (const auto& c : contract()["continue"]) {
        SCOPED_TRACE(c["why"].get<std::string>());
        tz_guard tz(c["zone"].get<std::string>());
        // Each case gets its own database, so rows with an id above the task's can only come from
        // the tool calls.
        temp_dir dir;
        make_db(dir.path() / "mirv.db");
        auto pool = db_pool::open(dir.path() / "mirv.db");
        ASSERT_TRUE(pool.ok()) << pool.error_text();
        db_view view(dir.path() / "mirv.db");
        const std::int64_t now = instant(c["now"]);
        const json& t = c["task"];

        std::int64_t parent = 0;
        // The parent is inserted before the task, so its id is lower and it is not counted as an
        // instance further down.
        if (t.value("subtask", false)) parent = view.insert_task("(title) VALUES ('父任务')");
        std::string rule = t["repeatRule"];
        if (rule.find("{until}") != std::string::npos) rule = rule_text(t, "repeatRule");
        // created_at and updated_at are set to 1, so that a stamp copied from this row can be told
        // from one taken from the clock. Columns not named here, such as done and reminder_id,
        // keep their defaults.
        const std::int64_t id = view.insert_task(
            "(title, note, due_at, start_at, is_all_day, remind_minutes, nag_minutes, priority, category, category_id, "
            "parent_id, repeat_rule, created_at, updated_at) VALUES (" +
            sql_text(t["title"]) + ", " + sql_text(t["note"]) + ", " + std::to_string(instant(t["dueAt"])) + ", " +
            std::to_string(instant(t["startAt"])) + ", " + (t["isAllDay"].get<bool>() ? "1" : "0") + ", " +
            std::to_string(t["remindMinutes"].get<int>()) + ", " + std::to_string(t["nagMinutes"].get<int>()) + ", " +
            std::to_string(t["priority"].get<int>()) + ", " + sql_text(t["category"]) + ", " +
            std::to_string(t["categoryId"].get<int>()) + ", " + std::to_string(parent) + ", " + sql_text(rule) +
            ", 1, 1)");
        for (const auto& name : t["tags"]) {
            view.run("INSERT OR IGNORE INTO tags (name, name_key, created_at) VALUES (" + sql_text(name) + ", " +
                     sql_text(name) + ", 1)");
            // The tag id is looked up by name, so the link works whether the insert above added
            // the tag or skipped it.
            view.run("INSERT INTO task_tags (task_id, tag_id, created_at) SELECT " + std::to_string(id) +
                     ", id, 1 FROM tags WHERE name = " + sql_text(name));
        }

        tool_env env;
        env.pool = pool->get();
        env.data_changed = [] {};
        // A fixed clock lets the stamps of the new row be compared exactly.
        env.clock = [now] { return now; };
        auto done = run_tool("complete_task", env, wire_json{{"id", id}});
        ASSERT_TRUE(done.ok()) << done.error_text();
        EXPECT_EQ(view.integer("SELECT done FROM tasks WHERE id = " + std::to_string(id)), 1);
        // Reopens the task and completes it a second time, moving the clock at each step. The
        // count below is the same as for a single completion, so the second one must not leave an
        // additional instance.
        if (c.contains("again")) {
            const std::int64_t reopen_at = instant(c["again"]["reopenAt"]);
            const std::int64_t complete_at = instant(c["again"]["completeAt"]);
            env.clock = [reopen_at] { return reopen_at; };
            auto reopened = run_tool("complete_task", env, wire_json{{"id", id}, {"done", false}});
            ASSERT_TRUE(reopened.ok()) << reopened.error_text();
            EXPECT_EQ(view.integer("SELECT done FROM tasks WHERE id = " + std::to_string(id)), 0);
            env.clock = [complete_at] { return complete_at; };
            auto again = run_tool("complete_task", env, wire_json{{"id", id}});
            ASSERT_TRUE(again.ok()) << again.error_text();
            EXPECT_EQ(view.integer("SELECT done FROM tasks WHERE id = " + std::to_string(id)), 1);
        }

        const std::int64_t instances = view.integer("SELECT COUNT(*) FROM tasks WHERE id > " + std::to_string(id));
        // A null "next" means the series has ended: completing the task must add no row.
        if (c["next"].is_null()) {
            EXPECT_EQ(instances, 0);
            continue;
        }
        // Has to be exactly one, since the queries below select by "id >" alone and expect a
        // single row.
        ASSERT_EQ(instances, 1);
        const std::string row = "FROM tasks WHERE id > " + std::to_string(id);
        const json& next = c["next"];
        for (const auto& col : task_columns_table) {
            SCOPED_TRACE(col.key);
            const json& want = next[col.key];
            switch (col.kind) {
                case column::text:
                    EXPECT_EQ(view.text(std::string("SELECT ") + col.name + " " + row), want.get<std::string>());
                    break;
                case column::integer:
                    EXPECT_EQ(view.integer(std::string("SELECT ") + col.name + " " + row), want.get<std::int64_t>());
                    break;
                case column::boolean:
                    EXPECT_EQ(view.integer(std::string("SELECT ") + col.name + " " + row), want.get<bool>() ? 1 : 0);
                    break;
                case column::instant_value:
                    // "now" stands for the clock of the first completion, even when the case
                    // completes the task again later.
                    EXPECT_EQ(view.integer(std::string("SELECT ") + col.name + " " + row),
                              want == "now" ? now : instant(want));
                    break;
            }
        }
        std::vector<std::string> tags;
        sqlite3_stmt* st = nullptr;
        // A task can have several tags, so the rows are stepped through here rather than read as
        // one value. The joined query string is a temporary that lives until this call returns,
        // which is long enough for prepare.
        sqlite3_prepare_v2(
            view.db,
            ("SELECT t.name FROM task_tags l JOIN tags t ON t.id = l.tag_id WHERE l.task_id = (SELECT id " + row +
             ") ORDER BY t.name")
                .c_str(),
            -1, &st, nullptr);
        // The text pointer is valid only until the next step or finalize, so each name is copied
        // into the vector at once.
        while (sqlite3_step(st) == SQLITE_ROW)
            tags.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        auto want_tags = next["tags"].get<std::vector<std::string>>();
        // Sorted like the query result, so the order of tags in the case does not matter.
        std::sort(want_tags.begin(), want_tags.end());
        EXPECT_EQ(tags, want_tags);
    }
}

}  // namespace
