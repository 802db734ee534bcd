// Restoring mirv.db from a backup (runtime/store/restore.hpp): the staged store checked, swapped
// into place with the damaged file and its logs kept beside it, and a stop at every step made
// good by the next start: either the damaged file in place (no staged file left) or the whole
// restored store (the damaged file kept byte for byte).

#include "runtime/store/restore.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/store/database_file.hpp"
#include "runtime/json.hpp"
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

// Runs `run` (a commit or a settle) with the step hook stopping it at `at`, and expects it
// stopped there.
template <class Run>
void stopped_at(const std::string& at, Run run) {
    set_restore_step_hook([at](std::string_view step) {
        if (step == at) throw stopped{};
    });
    EXPECT_THROW(run(), stopped) << at;
    set_restore_step_hook(nullptr);
}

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
        stopped_at(c.step, [&] { (void)commit_restore(db); });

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

// A commit stopped after it moved part of the damaged store aside, and a next start that must
// refuse the restore (a second fault: the restored store no longer passes): what was moved goes
// back to mirv.db's names, and the start says so, so that no commit of the damaged store's log is
// lost and no log stays under another name.
TEST_F(StoreRestore, a_refused_settle_moves_back_what_the_stopped_commit_moved) {
    struct stop_case {
        const char* step;
        void (*second_fault)(const fs::path& staged);
    };
    const stop_case cases[] = {
        {"set-aside-log", [](const fs::path& s) { fs::resize_file(s, fs::file_size(s) / 2); }},
        {"set-aside", [](const fs::path& s) { fs::resize_file(s, fs::file_size(s) / 2); }},
        {"set-aside", [](const fs::path& s) { fs::remove(s); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(begin_restore(db));
        build_staged();
        stopped_at(c.step, [&] { (void)commit_restore(db); });
        ASSERT_FALSE(fs::exists(db.string() + "-wal"));
        c.second_fault(staged);

        std::string detail;
        EXPECT_EQ(settle_restore(db, &detail), restore_settled::staged_refused) << detail;
        // mirv.db with its log and shared memory, byte for byte, under their own names.
        EXPECT_EQ(read_file(db), damaged_bytes);
        EXPECT_EQ(read_file(db.string() + "-wal"), "the damaged file's wal");
        EXPECT_EQ(read_file(db.string() + "-shm"), "the damaged file's shm");
        EXPECT_EQ(named(dir.path(), "mirv-damaged-", ""), "");
        const restore_standing standing = current_restore_standing();
        EXPECT_TRUE(standing.moved_back);
        EXPECT_EQ(standing.aside, "");
        EXPECT_FALSE(standing.unfinished);
        EXPECT_EQ(standing.marker, named(dir.path(), "mirv-restoring-refused-", ".json"));
        fs::remove(dir.path() / standing.marker);
        EXPECT_EQ(settle_restore(db), fs::exists(staged) ? restore_settled::removed_staged : restore_settled::nothing);
        ASSERT_EQ(names(dir.path()), (std::vector<std::string>{"mirv.db", "mirv.db-shm", "mirv.db-wal"}));
    }
}

// The same stop with a marker of the earlier version, which recorded no logs: the file comes
// back, and the start says that a part stays under the aside name (it cannot tell whose it is).
TEST_F(StoreRestore, a_refused_settle_of_an_older_marker_says_what_stays_aside) {
    ASSERT_TRUE(begin_restore(db));
    build_staged();
    stopped_at("set-aside-log", [&] { (void)commit_restore(db); });
    json m = json::parse(read_file(dir.path() / restore_marker_name));
    m.erase("companions");
    write_file(dir.path() / restore_marker_name, m.dump());
    fs::permissions(dir.path() / restore_marker_name, fs::perms::owner_read | fs::perms::owner_write);
    fs::resize_file(staged, fs::file_size(staged) / 2);

    EXPECT_EQ(settle_restore(db), restore_settled::staged_refused);
    EXPECT_EQ(read_file(db), damaged_bytes);
    const std::string aside = m.at("aside");
    EXPECT_EQ(read_file(dir.path() / (aside + "-wal")), "the damaged file's wal");
    const restore_standing standing = current_restore_standing();
    EXPECT_FALSE(standing.moved_back);
    EXPECT_EQ(standing.aside, aside);
}

// Something not the program's under a name of the aside set (a log's name taken, or the file's):
// the whole set gets another free name, recorded in the marker first, and the swap finishes; a
// stop at each of those steps is finished by the next start the same way.
TEST_F(StoreRestore, a_taken_name_of_the_aside_set_gives_the_whole_set_a_free_name) {
    struct taken_case {
        const char* stop;      // where the commit stopped
        const char* suffix;    // the name of the aside set that something else takes
        const char* settling;  // where the first settle stops ("": it does not)
    };
    for (const taken_case c : {taken_case{"marked", "-wal", ""}, taken_case{"marked", "-journal", "re-marked"},
                               taken_case{"set-aside-log", "", ""}, taken_case{"set-aside-log", "", "moved-back"},
                               taken_case{"set-aside-log", "", "re-marked"}}) {
        SCOPED_TRACE(std::string(c.stop) + " " + c.suffix + " " + c.settling);
        temp_dir folder{"mirv-restore-taken"};
        const fs::path here = folder.path() / "mirv.db", staged_here = folder.path() / restore_staged_name;
        fs::copy_file(db, here);
        fs::copy_file(db.string() + "-wal", here.string() + "-wal");
        fs::copy_file(db.string() + "-shm", here.string() + "-shm");
        ASSERT_TRUE(begin_restore(here));
        make_task_store(staged_here, 300);
        stopped_at(c.stop, [&] { (void)commit_restore(here); });
        const std::string aside = json::parse(read_file(folder.path() / restore_marker_name)).at("aside");
        // Someone else's file takes a name of the set.
        const fs::path stranger = folder.path() / (aside + c.suffix);
        write_file(stranger, "not the program's");

        if (*c.settling) {
            stopped_at(c.settling, [&] { (void)settle_restore(here); });
        }
        std::string detail;
        ASSERT_EQ(settle_restore(here, &detail), restore_settled::finished) << detail;
        EXPECT_EQ(store_number(here, "SELECT count(*) FROM tasks"), 300);
        EXPECT_EQ(read_file(stranger), "not the program's");
        // The damaged store, whole, under one other name.
        const std::string now = current_restore_standing().aside;
        ASSERT_NE(now, "");
        EXPECT_NE(now, aside);
        EXPECT_EQ(read_file(folder.path() / now), damaged_bytes);
        EXPECT_EQ(read_file(folder.path() / (now + "-wal")), "the damaged file's wal");
        EXPECT_EQ(read_file(folder.path() / (now + "-shm")), "the damaged file's shm");
        std::vector<std::string> want = {"mirv.db", now, now + "-shm", now + "-wal", stranger.filename().string()};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names(folder.path()), want);
    }
}

// A settle that can neither finish nor put back what was moved (someone else's log at mirv.db's
// own log name) moves nothing more, keeps the marker, and names the file in the way.
TEST_F(StoreRestore, a_settle_blocked_by_someone_elses_file_names_it) {
    ASSERT_TRUE(begin_restore(db));
    build_staged();
    stopped_at("set-aside-log", [&] { (void)commit_restore(db); });
    const std::string aside = json::parse(read_file(dir.path() / restore_marker_name)).at("aside");
    write_file(db.string() + "-wal", "another program's log");
    for (int start = 0; start < 2; ++start) {
        std::string detail;
        EXPECT_EQ(settle_restore(db, &detail), restore_settled::failed);
        EXPECT_NE(detail.find("File exists"), std::string::npos) << detail;
        const restore_standing standing = current_restore_standing();
        EXPECT_EQ(standing.blocker, "mirv.db-wal");
        EXPECT_TRUE(standing.unfinished);
        EXPECT_TRUE(restore_marker_stands(db));
        EXPECT_EQ(read_file(db), damaged_bytes);
        EXPECT_EQ(read_file(db.string() + "-wal"), "another program's log");
        EXPECT_EQ(read_file(dir.path() / (aside + "-wal")), "the damaged file's wal");
    }
    // Once the file in the way is gone, the next start finishes.
    fs::remove(db.string() + "-wal");
    EXPECT_EQ(settle_restore(db), restore_settled::finished);
    expect_restored();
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

TEST_F(StoreRestore, a_store_made_in_the_damaged_files_place_after_its_set_aside_is_never_moved) {
    ASSERT_TRUE(begin_restore(db));
    build_staged();
    stopped_at("set-aside", [&] { (void)commit_restore(db); });
    // While no mirv.db was there, something made a new one: not a file to replace.
    write_file(db, "a new file");
    // A restore cannot begin over an unfinished one.
    auto again = begin_restore(db);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error_text(), restore_unfinished);
    // An attempt that ended after the marker leaves it for the next start.
    abort_restore(db);
    EXPECT_TRUE(fs::exists(staged));

    std::string detail;
    EXPECT_EQ(settle_restore(db, &detail), restore_settled::marker_refused);
    EXPECT_NE(detail.find("not the damaged file"), std::string::npos) << detail;
    EXPECT_EQ(read_file(db), "a new file");
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(dir.path() / restore_marker_name));
    const restore_standing standing = current_restore_standing();
    EXPECT_EQ(standing.settled, restore_settled::marker_refused);
    EXPECT_FALSE(standing.unfinished);
    EXPECT_EQ(standing.marker, named(dir.path(), "mirv-restoring-refused-", ".json"));
    // The damaged file stays under its new name; the next start clears the staged store.
    EXPECT_EQ(read_file(dir.path() / named(dir.path(), "mirv-damaged-", ".db")), damaged_bytes);
    EXPECT_EQ(settle_restore(db), restore_settled::removed_staged);
    EXPECT_EQ(read_file(db), "a new file");
}

TEST_F(StoreRestore, a_leftover_marker_draft_goes_and_a_marker_that_is_not_one_is_not_followed) {
    write_file(dir.path() / (std::string(restore_marker_name) + ".tmp"), "{\"staged\":");
    EXPECT_EQ(settle_restore(db), restore_settled::nothing);
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"mirv.db", "mirv.db-shm", "mirv.db-wal"}));

    struct marker_case {
        const char* text;
        restore_settled settled;
        const char* kind;
    };
    for (const marker_case c : {marker_case{"", restore_settled::marker_unreadable, "unreadable"},
                                marker_case{"{}", restore_settled::marker_refused, "refused"},
                                marker_case{"{\"staged\":\"../elsewhere.db\",\"aside\":\"x.db\"}",
                                            restore_settled::marker_refused, "refused"},
                                marker_case{"{\"staged\":\"mirv-restoring.db\",\"aside\":\"mirv-restoring.db\"}",
                                            restore_settled::marker_refused, "refused"}}) {
        SCOPED_TRACE(c.text);
        write_file(dir.path() / restore_marker_name, c.text);
        std::string detail;
        EXPECT_EQ(settle_restore(db, &detail), c.settled);
        EXPECT_NE(detail.find("restore marker"), std::string::npos) << detail;
        EXPECT_EQ(read_file(db), damaged_bytes);
        // Set aside whole, under a name of its own.
        const std::string kept = named(dir.path(), std::string("mirv-restoring-") + c.kind + "-", ".json");
        ASSERT_NE(kept, "");
        EXPECT_EQ(read_file(dir.path() / kept), c.text);
        EXPECT_EQ(current_restore_standing().marker, kept);
        fs::remove(dir.path() / kept);
        EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"mirv.db", "mirv.db-shm", "mirv.db-wal"}));
    }
}

// The restore of a commit whose rename into mirv.db's place fails: the damaged file goes back
// where it was, the answer is the one unfinished answer, and the marker recorded what it moves.
TEST_F(StoreRestore, a_swap_that_cannot_put_the_restored_store_in_place_puts_the_damaged_file_back) {
    ASSERT_TRUE(begin_restore(db));
    build_staged();
    std::string marker;
    set_restore_step_hook([&](std::string_view step) {
        if (step == "marked") marker = read_file(dir.path() / restore_marker_name);
        // The staged store goes between the damaged file's set-aside and its own rename.
        if (step == "set-aside") fs::remove(staged);
    });
    struct stat damaged {};
    ASSERT_EQ(::lstat(db.c_str(), &damaged), 0);
    std::string detail;
    auto aside = commit_restore(db, &detail);
    set_restore_step_hook(nullptr);
    ASSERT_FALSE(aside);
    EXPECT_EQ(aside.error_text(), restore_unfinished);
    EXPECT_NE(detail.find("unable to rename"), std::string::npos) << detail;

    const json m = json::parse(marker);
    EXPECT_EQ(m.at("staged"), restore_staged_name);
    EXPECT_TRUE(m.at("aside").get<std::string>().rfind("mirv-damaged-", 0) == 0) << marker;
    EXPECT_EQ(m.at("damaged").at("inode").get<std::uint64_t>(), static_cast<std::uint64_t>(damaged.st_ino));
    EXPECT_EQ(m.at("damaged").at("device").get<std::uint64_t>(), static_cast<std::uint64_t>(damaged.st_dev));
    EXPECT_EQ(m.at("damaged").at("size").get<std::uint64_t>(), damaged_bytes.size());
    EXPECT_EQ(m.at("stagedTasks").get<std::uint64_t>(), 300u);
    EXPECT_GT(m.at("stagedSize").get<std::uint64_t>(), 0u);

    // Back in place with its logs; the marker stands, and nothing may take mirv.db's place.
    EXPECT_EQ(read_file(db), damaged_bytes);
    EXPECT_EQ(read_file(db.string() + "-wal"), "the damaged file's wal");
    EXPECT_EQ(named(dir.path(), "mirv-damaged-", ".db"), "");
    EXPECT_TRUE(restore_marker_stands(db));
    EXPECT_TRUE(current_restore_standing().unfinished);
    EXPECT_TRUE(restore_running());
    EXPECT_EQ(begin_restore(db).error_text(), restore_unfinished);

    // The next start: the restored store is gone, so nothing is swapped, and the marker is set aside.
    EXPECT_EQ(settle_restore(db, &detail), restore_settled::staged_refused);
    EXPECT_NE(detail.find("missing"), std::string::npos) << detail;
    EXPECT_EQ(read_file(db), damaged_bytes);
    EXPECT_FALSE(restore_marker_stands(db));
    EXPECT_FALSE(current_restore_standing().unfinished);
    EXPECT_NE(named(dir.path(), "mirv-restoring-refused-", ".json"), "");
}

TEST_F(StoreRestore, a_fifo_in_the_markers_place_or_its_drafts_does_not_hold_the_commit) {
    ASSERT_TRUE(begin_restore(db));
    build_staged();
    ASSERT_EQ(::mkfifo((dir.path() / restore_marker_name).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir.path() / (std::string(restore_marker_name) + ".tmp")).c_str(), 0600), 0);
    auto aside = commit_restore(db);
    ASSERT_TRUE(aside) << aside.error_text();
    expect_restored();
}

// Markers that are not what a commit of this program writes, or that name what is no longer as
// it recorded: settling moves nothing (mirv.db keeps every task, byte for byte), sets the marker
// aside under a name of its own, and says which.
TEST(StoreRestoreMarkers, a_marker_settling_cannot_trust_moves_nothing) {
    struct files {
        fs::path folder, db, staged;
    };
    auto identity = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return json{{"device", static_cast<std::uint64_t>(st.st_dev)},
                    {"inode", static_cast<std::uint64_t>(st.st_ino)},
                    {"size", static_cast<std::uint64_t>(st.st_size)}};
    };
    // The marker a commit would write for these files, with `change` applied.
    auto marker = [&](const files& f, const std::function<void(json&)>& change = {}) {
        json m = {{"staged", restore_staged_name},
                  {"aside", "mirv-damaged-20240301-101500.db"},
                  {"damaged", identity(f.db)},
                  {"stagedSize", static_cast<std::uint64_t>(fs::file_size(f.staged))},
                  {"stagedTasks", 300}};
        if (change) change(m);
        return m.dump();
    };
    auto good_staged = [](const files& f) { make_task_store(f.staged, 300); };
    struct marker_case {
        const char* what;
        void (*prepare)(const files&);                  // the staged store (and anything else) before the marker
        std::function<std::string(const files&)> text;  // the marker; empty: `place` makes it
        std::function<void(const files&)> place;
        restore_settled settled;
    };
    auto named_aside = [&](const char* name) {
        return [&, name](const files& f) { return marker(f, [name](json& m) { m["aside"] = name; }); };
    };
    const marker_case cases[] = {
        {"aside: the store's journal",
         good_staged,
         named_aside("mirv.db-journal"),
         {},
         restore_settled::marker_refused},
        {"aside: its shared memory", good_staged, named_aside("mirv.db-shm"), {}, restore_settled::marker_refused},
        {"aside: its log", good_staged, named_aside("mirv.db-wal"), {}, restore_settled::marker_refused},
        {"aside: a name of another pattern",
         good_staged,
         named_aside("mirv-damaged-2024.db"),
         {},
         restore_settled::marker_refused},
        {"staged: mirv.db",
         good_staged,
         [&](const files& f) { return marker(f, [](json& m) { m["staged"] = "mirv.db"; }); },
         {},
         restore_settled::marker_refused},
        {"staged: another file of the folder",
         [](const files& f) {
             make_task_store(f.staged, 300);
             write_file(f.folder / "notes.txt", "my notes");
         },
         [&](const files& f) { return marker(f, [](json& m) { m["staged"] = "notes.txt"; }); },
         {},
         restore_settled::marker_refused},
        {"the recorded damaged file is not the mirv.db there",
         good_staged,
         [&](const files& f) {
             return marker(f, [](json& m) { m["damaged"]["inode"] = m["damaged"]["inode"].get<std::uint64_t>() + 1; });
         },
         {},
         restore_settled::marker_refused},
        {"mirv.db has grown since",
         good_staged,
         [&](const files& f) {
             return marker(f, [](json& m) { m["damaged"]["size"] = m["damaged"]["size"].get<std::uint64_t>() - 4096; });
         },
         {},
         restore_settled::marker_refused},
        {"an older marker without its records",
         good_staged,
         [](const files&) {
             return std::string(R"({"staged":"mirv-restoring.db","aside":"mirv-damaged-20240301-101500.db"})");
         },
         {},
         restore_settled::marker_refused},
        {"a 0-byte staged store",
         [](const files& f) { write_file(f.staged, ""); },
         [&](const files& f) { return marker(f, [](json& m) { m["stagedTasks"] = 0; }); },
         {},
         restore_settled::staged_refused},
        {"a damaged staged store",
         [](const files& f) {
             make_task_store(f.staged, 2000);
             damage_middle(f.staged);
         },
         [&](const files& f) { return marker(f, [](json& m) { m["stagedTasks"] = 2000; }); },
         {},
         restore_settled::staged_refused},
        {"a staged store cut short",
         good_staged,
         [&](const files& f) {
             const std::string m = marker(f);
             fs::resize_file(f.staged, fs::file_size(f.staged) / 2);
             return m;
         },
         {},
         restore_settled::staged_refused},
        {"a staged store with other tasks than checked",
         good_staged,
         [&](const files& f) { return marker(f, [](json& m) { m["stagedTasks"] = 299; }); },
         {},
         restore_settled::staged_refused},
        {"a staged store with a log beside it",
         [](const files& f) {
             make_task_store(f.staged, 300);
             write_file(f.staged.string() + "-journal", "a journal");
         },
         [&](const files& f) { return marker(f); },
         {},
         restore_settled::staged_refused},
        {"a cut marker",
         good_staged,
         [&](const files& f) {
             const std::string m = marker(f);
             return m.substr(0, m.size() / 2);
         },
         {},
         restore_settled::marker_unreadable},
        {"a 0-byte marker",
         good_staged,
         [](const files&) { return std::string(); },
         {},
         restore_settled::marker_unreadable},
        {"a FIFO as the marker",
         good_staged,
         {},
         [](const files& f) { ASSERT_EQ(::mkfifo((f.folder / restore_marker_name).c_str(), 0600), 0); },
         restore_settled::marker_unreadable},
        {"a marker others may write", good_staged, [&](const files& f) { return marker(f); },
         [](const files& f) { fs::permissions(f.folder / restore_marker_name, fs::perms(0622)); },
         restore_settled::marker_refused},
        {"a link as the marker",
         good_staged,
         {},
         [&](const files& f) {
             write_file(f.folder.parent_path() / (f.folder.filename().string() + "-elsewhere.json"), marker(f));
             fs::create_symlink(f.folder.parent_path() / (f.folder.filename().string() + "-elsewhere.json"),
                                f.folder / restore_marker_name);
         },
         restore_settled::marker_unreadable},
    };
    temp_dir dir{"mirv-restore-markers"};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files f;
        f.folder = dir.path() / std::to_string(++n);
        f.db = f.folder / "mirv.db";
        f.staged = f.folder / restore_staged_name;
        make_task_store(f.db, 100);
        const std::string store_bytes = read_file(f.db);
        c.prepare(f);
        if (c.text) write_file(f.folder / restore_marker_name, c.text(f));
        if (c.place) c.place(f);
        const bool marker_was_file = fs::is_regular_file(fs::symlink_status(f.folder / restore_marker_name));
        const std::string marker_text = marker_was_file ? read_file(f.folder / restore_marker_name) : "";

        std::string detail;
        EXPECT_EQ(settle_restore(f.db, &detail), c.settled) << detail;
        EXPECT_EQ(store_number(f.db, "SELECT count(*) FROM tasks"), 100);
        EXPECT_EQ(read_file(f.db), store_bytes);
        EXPECT_EQ(named(f.folder, "mirv-damaged-", ""), "");
        if (fs::exists(f.folder / "notes.txt")) {
            EXPECT_EQ(read_file(f.folder / "notes.txt"), "my notes");
        }
        // The marker went aside whole, under a name of its own that the pages are told.
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.folder / restore_marker_name)));
        const std::string kind = c.settled == restore_settled::marker_unreadable ? "unreadable" : "refused";
        const std::string kept = named(f.folder, "mirv-restoring-" + kind + "-", ".json");
        ASSERT_NE(kept, "");
        if (marker_was_file) {
            EXPECT_EQ(read_file(f.folder / kept), marker_text);
        }
        const restore_standing standing = current_restore_standing();
        EXPECT_EQ(standing.settled, c.settled);
        EXPECT_EQ(standing.marker, kept);
        EXPECT_FALSE(standing.unfinished);
        EXPECT_FALSE(restore_marker_stands(f.db));
        // A restore may begin again (the page offers it when the store is damaged).
        auto again = begin_restore(f.db);
        EXPECT_TRUE(again) << again.error_text();
        abort_restore(f.db);
        EXPECT_EQ(read_file(f.db), store_bytes);
    }
}

// A marker of another user, naming the files as they are (a sound store and a staged one of a
// single task): not followed. Only root can give a file to another user.
TEST(StoreRestoreMarkers, a_marker_of_another_user_is_not_followed) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    temp_dir dir{"mirv-restore-foreign"};
    const fs::path db = dir.path() / "mirv.db", staged = dir.path() / restore_staged_name;
    make_task_store(db, 100);
    make_task_store(staged, 1);
    sqlite3* s = nullptr;
    ASSERT_EQ(sqlite3_open(staged.c_str(), &s), SQLITE_OK);
    store_exec(s, "PRAGMA journal_mode=DELETE");
    sqlite3_close(s);
    struct stat st {};
    ASSERT_EQ(::lstat(db.c_str(), &st), 0);
    const json m = {{"staged", restore_staged_name},
                    {"aside", "mirv-damaged-20240301-101500.db"},
                    {"damaged",
                     {{"device", static_cast<std::uint64_t>(st.st_dev)},
                      {"inode", static_cast<std::uint64_t>(st.st_ino)},
                      {"size", static_cast<std::uint64_t>(st.st_size)}}},
                    {"companions", json::object()},
                    {"stagedSize", static_cast<std::uint64_t>(fs::file_size(staged))},
                    {"stagedTasks", 1}};
    write_file(dir.path() / restore_marker_name, m.dump());
    fs::permissions(dir.path() / restore_marker_name, fs::perms(0600));
    ASSERT_EQ(::chown((dir.path() / restore_marker_name).c_str(), 65534, 65534), 0);
    const std::string bytes = read_file(db);

    std::string detail;
    EXPECT_EQ(settle_restore(db, &detail), restore_settled::marker_refused);
    EXPECT_NE(detail.find("not a private file of this user"), std::string::npos) << detail;
    EXPECT_EQ(read_file(db), bytes);
    EXPECT_EQ(store_number(db, "SELECT count(*) FROM tasks"), 100);
    EXPECT_EQ(named(dir.path(), "mirv-damaged-", ""), "");
    const restore_standing standing = current_restore_standing();
    EXPECT_TRUE(standing.foreign_marker);
    EXPECT_EQ(standing.marker, named(dir.path(), "mirv-restoring-refused-", ".json"));
    EXPECT_FALSE(restore_marker_stands(db));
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
