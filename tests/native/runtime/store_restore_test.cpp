// Restoring mirv.db from a backup (runtime/store_restore.hpp): the staged store checked, swapped
// into place with the damaged file and its logs kept beside it, and a stop at every step made
// good by the next start: either the damaged file in place (no staged file left) or the whole
// restored store (the damaged file kept byte for byte).

#include "runtime/store_restore.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/database_file.hpp"
#include "support/damaged_store.hpp"
#include "support/temp.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using test_support::damage_middle;
using test_support::make_task_store;
using test_support::read_file;
using test_support::store_exec;
using test_support::store_number;
using test_support::store_text;
using test_support::temp_dir;
using test_support::write_file;

// Thrown by the step hook: the commit ends there as a SIGKILL would end the program.
struct stopped {};

// The names in the folder, sorted.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The one name in the folder that starts with `prefix` and ends with `suffix` ("" when none).
std::string named(const fs::path& folder, const std::string& prefix, const std::string& suffix) {
    for (const auto& n : names(folder))
        if (n.rfind(prefix, 0) == 0 && n.size() >= suffix.size() &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            return n;
    return "";
}

class StoreRestore : public ::testing::Test {
protected:
    temp_dir dir{"mirv-restore"};
    fs::path db = dir.path() / "mirv.db";
    fs::path staged = dir.path() / restore_staged_name;
    std::string damaged_bytes;

    void SetUp() override {
        // A damaged store with its logs beside it (as a stop left them: what the logs hold is
        // not for the restore to read, only to keep with the file).
        make_task_store(db, 2000);
        damage_middle(db);
        write_file(db.string() + "-wal", "the damaged file's wal");
        write_file(db.string() + "-shm", "the damaged file's shm");
        damaged_bytes = read_file(db);
    }

    void TearDown() override {
        set_restore_step_hook(nullptr);
        abort_restore(db);
    }

    // The restored store as the page leaves it: 300 tasks in WAL mode, the last 100 of them
    // still in the WAL only (the page's connection closed without a checkpoint).
    void build_staged() {
        make_task_store(staged, 200);
        sqlite3* s = nullptr;
        ASSERT_EQ(sqlite3_open(staged.c_str(), &s), SQLITE_OK);
        sqlite3_db_config(s, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        store_exec(s, "PRAGMA journal_mode=WAL");
        store_exec(s, "INSERT INTO tasks (title) SELECT '恢复的任务 ' || id FROM tasks WHERE id <= 100");
        sqlite3_close(s);
        ASSERT_GT(fs::file_size(staged.string() + "-wal"), 0u);
    }

    void expect_damaged_in_place() {
        EXPECT_EQ(read_file(db), damaged_bytes);
        EXPECT_EQ(read_file(db.string() + "-wal"), "the damaged file's wal");
        EXPECT_EQ(named(dir.path(), "mirv-damaged-", ".db"), "");
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_FALSE(fs::exists(dir.path() / restore_marker_name));
    }

    void expect_restored() {
        EXPECT_EQ(store_number(db, "SELECT count(*) FROM tasks"), 300);
        EXPECT_EQ(store_number(db, "SELECT count(*) FROM tasks WHERE title LIKE '恢复的任务 %'"), 100);
        EXPECT_FALSE(fs::exists(db.string() + "-wal") && fs::file_size(db.string() + "-wal") > 0);
        const std::string aside = named(dir.path(), "mirv-damaged-", ".db");
        ASSERT_NE(aside, "");
        EXPECT_EQ(read_file(dir.path() / aside), damaged_bytes);
        EXPECT_EQ(read_file(dir.path() / (aside + "-wal")), "the damaged file's wal");
        EXPECT_EQ(read_file(dir.path() / (aside + "-shm")), "the damaged file's shm");
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_FALSE(fs::exists(dir.path() / restore_marker_name));
    }
};

TEST_F(StoreRestore, a_commit_puts_the_whole_restored_store_in_place_and_keeps_the_damaged_file_beside_it) {
    auto begun = begin_restore(db);
    ASSERT_TRUE(begun) << begun.error_text();
    EXPECT_EQ(*begun, staged);
    EXPECT_TRUE(restore_running());
    build_staged();

    auto aside = commit_restore(db);
    ASSERT_TRUE(aside) << aside.error_text();
    EXPECT_FALSE(restore_running());
    EXPECT_EQ(aside->parent_path(), dir.path());
    EXPECT_TRUE(aside->filename().string().rfind("mirv-damaged-", 0) == 0) << *aside;
    expect_restored();
    // The restored file is one sound file: its WAL was folded in, no log of its own came along.
    EXPECT_EQ(store_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(store_text(db, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(settle_restore(db), restore_settled::nothing);
}

// A stop at each step of the commit, then the next start: before the marker the damaged file
// is in place and the staged file goes; from the marker on the renames are finished.
TEST_F(StoreRestore, a_stop_at_any_step_ends_on_the_damaged_file_or_the_whole_restored_store) {
    struct step_case {
        const char* step;
        bool restored;
    };
    for (const step_case c : {step_case{"checked", false}, step_case{"marked", true}, step_case{"set-aside-log", true},
                              step_case{"set-aside", true}, step_case{"renamed", true}}) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(begin_restore(db));
        build_staged();
        const std::string at = c.step;
        set_restore_step_hook([at](std::string_view step) {
            if (step == at) throw stopped{};
        });
        EXPECT_THROW((void)commit_restore(db), stopped);
        set_restore_step_hook(nullptr);

        std::string detail;
        EXPECT_EQ(settle_restore(db, &detail), c.restored ? restore_settled::finished : restore_settled::removed_staged)
            << detail;
        if (c.restored)
            expect_restored();
        else
            expect_damaged_in_place();
        // Settled once: a second start finds nothing to do.
        EXPECT_EQ(settle_restore(db), restore_settled::nothing);

        // Back to the damaged store for the next case.
        abort_restore(db);
        if (c.restored) {
            const std::string aside = named(dir.path(), "mirv-damaged-", ".db");
            fs::remove(db);
            fs::rename(dir.path() / aside, db);
            fs::rename(dir.path() / (aside + "-wal"), db.string() + "-wal");
            fs::rename(dir.path() / (aside + "-shm"), db.string() + "-shm");
        }
        ASSERT_EQ(names(dir.path()), (std::vector<std::string>{"mirv.db", "mirv.db-shm", "mirv.db-wal"}));
    }
}

TEST_F(StoreRestore, a_stop_during_the_import_leaves_the_damaged_file_and_the_next_start_removes_the_staged_one) {
    ASSERT_TRUE(begin_restore(db));
    // What the import had written when it stopped: the file, its WAL, and an older journal.
    write_file(staged, "half a store");
    write_file(staged.string() + "-wal", "frames");
    write_file(staged.string() + "-shm", "index");
    write_file(staged.string() + "-journal", "journal");
    EXPECT_EQ(settle_restore(db), restore_settled::removed_staged);
    expect_damaged_in_place();
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"mirv.db", "mirv.db-shm", "mirv.db-wal"}));
}

TEST_F(StoreRestore, a_staged_store_that_fails_its_check_moves_nothing) {
    struct bad_case {
        const char* what;
        void (*make)(const fs::path&);
    };
    const bad_case cases[] = {
        {"missing", [](const fs::path&) {}},
        {"not a database", [](const fs::path& p) { write_file(p, std::string(8192, 'x')); }},
        {"damaged inside",
         [](const fs::path& p) {
             make_task_store(p, 2000);
             damage_middle(p);
         }},
        {"never migrated",
         [](const fs::path& p) {
             make_task_store(p, 3);
             sqlite3* s = nullptr;
             sqlite3_open(p.c_str(), &s);
             store_exec(s, "PRAGMA user_version = 0");
             sqlite3_close(s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(begin_restore(db));
        c.make(staged);
        auto aside = commit_restore(db);
        EXPECT_FALSE(aside);
        EXPECT_NE(aside.error_text().find("restored store"), std::string::npos) << aside.error_text();
        EXPECT_EQ(read_file(db), damaged_bytes);
        EXPECT_FALSE(fs::exists(dir.path() / restore_marker_name));
        // The page ends the attempt: the staged file goes, the agent may write again.
        EXPECT_TRUE(restore_running());
        abort_restore(db);
        EXPECT_FALSE(restore_running());
        expect_damaged_in_place();
    }
}

TEST_F(StoreRestore, a_marker_whose_renames_cannot_be_finished_is_left_as_it_is) {
    ASSERT_TRUE(begin_restore(db));
    build_staged();
    set_restore_step_hook([](std::string_view step) {
        if (step == "set-aside") throw stopped{};
    });
    EXPECT_THROW((void)commit_restore(db), stopped);
    set_restore_step_hook(nullptr);
    // While no mirv.db was there, something made a new one: not a file to replace.
    write_file(db, "a new file");
    // A restore cannot begin over an unfinished one.
    auto again = begin_restore(db);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error_text().rfind(restore_unfinished, 0), 0u) << again.error_text();
    std::string detail;
    EXPECT_EQ(settle_restore(db, &detail), restore_settled::failed);
    EXPECT_NE(detail.find("appeared"), std::string::npos) << detail;
    EXPECT_EQ(read_file(db), "a new file");
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(dir.path() / restore_marker_name));
    // An attempt that ended after the marker leaves it for the next start.
    abort_restore(db);
    EXPECT_TRUE(fs::exists(staged));
}

TEST_F(StoreRestore, a_leftover_marker_draft_goes_and_a_marker_that_is_not_one_is_not_followed) {
    write_file(dir.path() / (std::string(restore_marker_name) + ".tmp"), "{\"staged\":");
    EXPECT_EQ(settle_restore(db), restore_settled::nothing);
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"mirv.db", "mirv.db-shm", "mirv.db-wal"}));

    for (const char* text : {"", "{}", "{\"staged\":\"../elsewhere.db\",\"aside\":\"x.db\"}",
                             "{\"staged\":\"mirv-restoring.db\",\"aside\":\"mirv-restoring.db\"}"}) {
        SCOPED_TRACE(text);
        write_file(dir.path() / restore_marker_name, text);
        std::string detail;
        EXPECT_EQ(settle_restore(db, &detail), restore_settled::failed);
        EXPECT_NE(detail.find("restore marker"), std::string::npos) << detail;
        EXPECT_EQ(read_file(db), damaged_bytes);
    }
}

TEST_F(StoreRestore, connections_on_the_replaced_file_turn_stale) {
    database_open_options reader;
    reader.may_write = false;
    // A sound store stands in for the damaged one: the swap does not look at it.
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    fs::remove(db);
    make_task_store(db, 5);
    auto before = open_database_file(db, reader);
    ASSERT_TRUE(before) << before.error_text();
    EXPECT_FALSE(before->stale());

    ASSERT_TRUE(begin_restore(db));
    build_staged();
    ASSERT_TRUE(commit_restore(db));
    EXPECT_TRUE(before->stale());
    auto after = open_database_file(db, reader);
    ASSERT_TRUE(after) << after.error_text();
    EXPECT_FALSE(after->stale());
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(after->db, "SELECT count(*) FROM tasks", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 300);
    sqlite3_finalize(st);
    close_database_connection(*after);
    close_database_connection(*before);
}

}  // namespace
}  // namespace mirv
