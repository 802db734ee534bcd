// Which file a store's connection is on and who else is on it, as SQLite's own descriptor and the
// kernel's locks tell (runtime/store/vfs.hpp): a file renamed into the store's place while
// SQLite opens it, another program's locks, a file written over in place, and another program
// that stays on the store while the program closes and opens it again (here, on btrfs, and with
// the program in a PID namespace of its own; a rollback-mode and an exclusive-mode one too).

#include "runtime/store/vfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/store/database_file.hpp"
#include "support/damaged_store.hpp"
#include "support/store_peer.hpp"
#include "support/store_places.hpp"
#include "support/temp.hpp"

// The moment SQLite opens a store's main file: a test may put another file in its place there.
namespace mirv::database_test_hooks {
namespace {
std::function<void(const char*, bool)> on_store_opening;
std::thread::id opening_thread;
}  // namespace
void store_file_opening(const char* path, bool opened) {
    if (on_store_opening && std::this_thread::get_id() == opening_thread) on_store_opening(path, opened);
}
}  // namespace mirv::database_test_hooks

namespace mirv {
namespace {

namespace fs = std::filesystem;
using test_support::peer_holding;
using test_support::place;
using test_support::places;
using test_support::set_aside_in;
using test_support::talking_process;
using test_support::temp_env;

constexpr auto check_wait = std::chrono::seconds(30);

database_open_options writer() {
    database_open_options o;
    o.may_write = true;
    o.create = true;
    return o;
}

// A statement as the program's callers run it: the record's check first; the failure's words.
std::string exec_text(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) return sqlite3_errmsg(db);
    if (auto may = database_may_write(db, st); !may) {
        sqlite3_finalize(st);
        return may.error_text();
    }
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {}
    std::string out;
    if (rc != SQLITE_DONE) {
        const std::string refused = database_failure_text(db, rc);
        out = refused.empty() ? sqlite3_errmsg(db) : refused;
    }
    sqlite3_finalize(st);
    return out;
}

int count_of(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
}

int titled(const fs::path& file, const std::string& title) {
    return test_support::store_number(file, "SELECT count(*) FROM tasks WHERE title = '" + title + "'");
}

struct open_store {
    database_connection c;
    ~open_store() { close_database_connection(c); }
};

// ---- a file renamed into the store's place while SQLite opens it --------------------------------

// Another store is renamed over mirv.db at each point where SQLite opens the main file during the
// program's open (the header's reader, then the connection; right before the unix VFS opens it and
// right after): the connection handed out has the identity of the file it reads, and one left on
// the file moved away refuses writes from its first statement, writing nothing into either file.
TEST(store_vfs, a_rename_inside_the_open_leaves_no_connection_with_another_files_identity) {
    struct point {
        int open;     // the how-many-th opening of the main file (1: the header's reader)
        bool opened;  // right after SQLite opened it
    };
    for (const point p : {point{1, false}, point{1, true}, point{2, false}, point{2, true}}) {
        SCOPED_TRACE("open " + std::to_string(p.open) + (p.opened ? " after" : " before"));
        temp_env e;
        const fs::path store = e.app() / "mirv.db";
        const fs::path other = e.app() / "other.db";
        test_support::make_task_store(store, 10);
        test_support::make_task_store(other, 2);
        const file_identity first = file_identity::of(store);
        const file_identity second = file_identity::of(other);
        int seen = 0;
        database_test_hooks::opening_thread = std::this_thread::get_id();
        database_test_hooks::on_store_opening = [&](const char* path, bool opened) {
            if (fs::path(path) != store) return;
            if (!opened) ++seen;
            if (seen == p.open && opened == p.opened && fs::exists(other)) fs::rename(other, store);
        };
        auto c = open_database_file(store, writer());
        database_test_hooks::on_store_opening = nullptr;
        ASSERT_TRUE(c.ok()) << c.error_text();
        open_store s{*c};
        const int rows = count_of(s.c.db, "SELECT count(*) FROM tasks");
        ASSERT_TRUE(rows == 10 || rows == 2) << rows;
        // The identity is the file it reads.
        EXPECT_TRUE(s.c.identity.same_inode(rows == 10 ? first : second));
        const std::string wrote = exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('打开之后写的')");
        if (rows == 10) {
            // Left on the file moved away: known from the first statement.
            EXPECT_TRUE(s.c.moved());
            EXPECT_EQ(wrote, replaced_refusal);
        } else {
            EXPECT_FALSE(s.c.moved());
            EXPECT_EQ(wrote, "");
        }
        close_database_connection(s.c);
        EXPECT_EQ(titled(store, "打开之后写的"), rows == 10 ? 0 : 1);
    }
}

// ---- another program's locks -------------------------------------------------------------------

// The kernel's answer about the file itself: another program's shared lock (a reader), its
// exclusive lock (which keeps every reader out), a WAL connection of it that has read; none once
// it has gone. Asking never costs this process its own locks.
TEST(store_vfs, another_programs_locks_are_asked_of_the_kernel) {
    temp_env e;
    const fs::path store = e.app() / "mirv.db";
    test_support::make_task_store(store, 3);
    EXPECT_EQ(store_lock_of_others(store), store_lock_answer::free);
    EXPECT_FALSE(store_kept_from_readers(store));
    struct holder {
        const char* how;
        bool rollback;       // the file in rollback-journal mode for it
        bool keeps_readers;  // its lock keeps readers out
    };
    for (const holder h :
         {holder{"read", true, false}, holder{"hold", true, true}, holder{"checkpoint", false, false}}) {
        SCOPED_TRACE(h.how);
        if (h.rollback) test_support::make_task_store(e.app() / "r.db", 3);
        const fs::path file = h.rollback ? e.app() / "r.db" : store;
        if (h.rollback) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        {
            peer_holding other(file, h.how);
            ASSERT_TRUE(other.holding());
            EXPECT_EQ(store_lock_of_others(file), store_lock_answer::held);
            EXPECT_EQ(store_kept_from_readers(file), h.keeps_readers);
            // A WAL connection that has read and ended its transaction still holds its locks.
            if (std::string(h.how) == "checkpoint") {
                ASSERT_TRUE(other.next("checkpointed"));
                EXPECT_EQ(store_lock_of_others(file), store_lock_answer::held);
            }
            ASSERT_TRUE(other.let_go());
        }
        EXPECT_EQ(store_lock_of_others(file), store_lock_answer::free);
        fs::remove(e.app() / "r.db");
    }
    // With a connection of this process on the file: its descriptor is asked, and its locks stay.
    auto c = open_database_file(store, writer());
    ASSERT_TRUE(c.ok()) << c.error_text();
    open_store s{*c};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    ASSERT_TRUE(test_support::kernel_sees_lock(store));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store_lock_of_others(store), store_lock_answer::free);
        EXPECT_FALSE(store_kept_from_readers(store));
    }
    EXPECT_TRUE(test_support::kernel_sees_lock(store)) << "asking dropped this process's locks";
    EXPECT_TRUE(test_support::kernel_sees_lock(store.string() + "-shm", 120, 9));
}

// An exclusive lock of another program held past the busy timeout at the open: refused with the
// held words (the lock is waited out once, not at each step of the open), and opened once it lets
// go. The program's last close beside another program's reader does not wait for the reader to
// finish (a busy timeout of ten minutes: a wait would outlast the test).
TEST(store_vfs, a_held_store_is_refused_and_the_last_close_waits_for_no_reader) {
    temp_env e;
    const fs::path store = e.app() / "mirv.db";
    test_support::make_task_store(store, 3);
    database_open_options quick = writer();
    quick.busy_timeout_ms = 200;
    database_open_options patient = writer();
    patient.busy_timeout_ms = 600'000;
    {
        peer_holding other(store, "exclusive", {"独占时写的"});
        ASSERT_TRUE(other.holding());
        auto refused = open_database_file(store, quick);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error_text().rfind(busy_refusal, 0), 0u) << refused.error_text();
        EXPECT_EQ(database_status_of(store).cause, "busy");
        ASSERT_TRUE(other.let_go());
    }
    auto c = open_database_file(store, patient);
    ASSERT_TRUE(c.ok()) << c.error_text();
    open_store s{*c};
    EXPECT_EQ(count_of(s.c.db, "SELECT count(*) FROM tasks WHERE title = '独占时写的'"), 1);
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('读者在时写的')"), "");
    talking_process reader({MIRV_STORE_PEER, store.string(), "live", "读者之后写的"}, "held\n");
    ASSERT_TRUE(reader.started());
    close_database_connection(s.c);
    ASSERT_TRUE(reader.next("checkpointed"));
    ASSERT_TRUE(reader.next("wrote"));
    ASSERT_TRUE(reader.let_go());
    EXPECT_EQ(titled(store, "读者在时写的"), 1);
    EXPECT_EQ(titled(store, "读者之后写的"), 1);
}

// ---- a file written over in place --------------------------------------------------------------

// A tool run as a process of its own to its end (touch, cp, truncate): never a descriptor of the
// store opened and closed in this process, which would drop its connections' locks.
bool tool(std::vector<std::string> argv) { return test_support::run_to_end(std::move(argv)).done; }

// Copies `from` over `file` in place (its inode stays), as cp, rsync --inplace or a restore by
// hand does.
void copy_over(const fs::path& from, const fs::path& file) {
    const file_identity before = file_identity::of(file);
    ASSERT_TRUE(tool({"cp", from.string(), file.string()}));
    ASSERT_TRUE(file_identity::of(file).same_inode(before));
}

// Another store copied over mirv.db while a connection is on it: the next write is refused as for
// a replaced file, the connection turns stale, nothing of the old WAL goes into the copy (neither
// a checkpoint nor the last close's), the old WAL goes aside with its own name, and the next open
// reads the copy as it was copied. Another program's checkpoint, by contrast, is no rewrite.
TEST(store_vfs, a_file_written_over_in_place_is_another_file) {
    temp_env e;
    const fs::path store = e.app() / "mirv.db";
    const fs::path other = e.app() / "other.db";
    test_support::make_task_store(store, 20);
    test_support::make_task_store(other, 2);
    const std::string copy = test_support::read_file(other);
    auto c = open_database_file(store, writer());
    ASSERT_TRUE(c.ok()) << c.error_text();
    open_store s{*c};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('复制之前写的')"), "");

    // Another program's checkpoint copies the WAL into the file: not a rewrite.
    {
        peer_holding peer(store, "checkpoint");
        ASSERT_TRUE(peer.holding());
        ASSERT_TRUE(peer.next("checkpointed"));
        EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('检查点之后写的')"), "");
        ASSERT_TRUE(peer.let_go());
    }
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('它走之后写的')"), "");
    EXPECT_FALSE(s.c.stale());

    copy_over(other, store);
    EXPECT_FALSE(s.c.moved());
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('复制之后写的')"), replaced_refusal);
    EXPECT_TRUE(s.c.stale());
    close_database_connection(s.c);
    EXPECT_EQ(test_support::read_file(store), copy);
    EXPECT_FALSE(fs::exists(store.string() + "-wal"));
    const auto aside = set_aside_in(e.app());
    EXPECT_EQ(aside.size(), 2u);  // its WAL and index, under one name

    auto again = open_database_file(store, writer());
    ASSERT_TRUE(again.ok()) << again.error_text();
    open_store n{*again};
    EXPECT_EQ(count_of(n.c.db, "SELECT count(*) FROM tasks"), 2);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(n.c.db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
}

// ---- the recovery screen's file --------------------------------------------------------------

// A damaged store that another file takes the place of while the program runs (renamed in, or a
// good one copied over it in place) is no longer the damaged one: its record gives way, and
// setting it aside is refused without touching the good file.
TEST(store_vfs, a_damaged_store_replaced_while_the_program_runs_is_looked_at_again) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "copied over it" : "renamed over it");
        temp_env e;
        const fs::path store = e.app() / "mirv.db";
        const fs::path good = e.app() / "good.db";
        test_support::write_file(store, std::string(8192, 'Z'));
        ASSERT_FALSE(open_database_file(store, writer()).ok());
        ASSERT_EQ(database_status_of(store).condition, database_condition::damaged);
        // Touched, it is still the damaged file: its times say nothing.
        ASSERT_TRUE(tool({"touch", "-d", "2001-02-03 04:05:06", store.string()}));
        ASSERT_EQ(database_status_of(store).condition, database_condition::damaged);
        test_support::make_task_store(good, 4);
        if (in_place) {
            copy_over(good, store);
        } else {
            fs::rename(good, store);
        }
        const std::string bytes = test_support::read_file(store);
        EXPECT_FALSE(set_aside_damaged_database(store).ok());
        EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
        EXPECT_EQ(test_support::read_file(store), bytes);
        EXPECT_TRUE(set_aside_in(e.app()).empty());
        auto c = open_database_file(store, writer());
        ASSERT_TRUE(c.ok()) << c.error_text();
        open_store s{*c};
        EXPECT_EQ(count_of(s.c.db, "SELECT count(*) FROM tasks"), 4);
    }
}

// ---- another program that stays on the store ---------------------------------------------------

// The program's open of the store in a process of its own (support/store_program.cpp), in `place`.
std::vector<std::string> program(const std::vector<std::string>& prefix, const fs::path& file, const char* how,
                                 const std::string& title) {
    std::vector<std::string> all = prefix;
    all.insert(all.end(), {MIRV_STORE_PROGRAM, file.string(), how, title});
    return all;
}

// Another SQLite program keeps mirv.db open while the program writes, closes (with that
// program's read under way since before the program's last write, so the last checkpoint leaves
// that write in the WAL), and starts again after that program's checkpoint changed the file and
// not the WAL (as a file written over in place would look): its logs are never taken for another file's, and
// what it commits afterwards is in the store. A rollback-mode program in a write transaction, and
// an exclusive-mode one, across the program's start likewise: the program waits, moves nothing,
// and reads their rows once they are done.
void another_program_stays_on_the_store(const place& where) {
    {
        test_support::temp_dir scratch;
        fs::path folder;
        std::vector<std::string> prefix;
        // Whatever `make` set up is undone however the test ends (a skip after a part of it too).
        struct undo {
            const place& where;
            const fs::path& scratch;
            ~undo() { where.undo(scratch); }
        } undo_it{where, scratch.path()};
        const std::string skip = where.make(scratch.path(), &folder, &prefix);
        if (!skip.empty()) GTEST_SKIP() << where.name << ": " << skip;
        const fs::path store = folder / "mirv.db";
        test_support::make_task_store(store, 5);

        // A WAL program stays on the store across a restart of the program.
        {
            talking_process first(program(prefix, store, "run", "第一次运行写的"), "written\n");
            ASSERT_TRUE(first.started()) << first.said();
            talking_process peer({MIRV_STORE_PEER, store.string(), "live", "它后来写的"}, "held\n");
            ASSERT_TRUE(peer.started());
            ASSERT_TRUE(first.next("closed")) << first.said();
            ASSERT_TRUE(first.let_go());
            ASSERT_TRUE(peer.next("checkpointed"));
            const auto second = test_support::run_to_end(program(prefix, store, "once", "第二次运行写的"));
            ASSERT_TRUE(second.done) << second.err;
            EXPECT_EQ(second.out, "closed\n");
            ASSERT_TRUE(peer.next("wrote"));
            ASSERT_TRUE(peer.let_go());
        }
        EXPECT_TRUE(set_aside_in(folder).empty());
        for (const char* title : {"第一次运行写的", "第一次运行写的 again", "第二次运行写的", "它后来写的"})
            EXPECT_EQ(titled(store, title), 1) << title;

        // A rollback-mode program in a write transaction, then an exclusive-mode one, at the start.
        for (const char* how : {"rollback", "exclusive"}) {
            SCOPED_TRACE(how);
            const std::string theirs = std::string(how) + " 写的";
            {
                peer_holding peer(store, how, {theirs});
                ASSERT_TRUE(peer.holding());
                const auto held = test_support::run_to_end(program(prefix, store, "once", "被挡住的"));
                ASSERT_TRUE(held.done) << held.err;
                EXPECT_EQ(held.out.rfind(std::string("refused: ") + busy_refusal, 0), 0u) << held.out;
                ASSERT_TRUE(peer.let_go());
            }
            const auto after = test_support::run_to_end(program(prefix, store, "once", std::string(how) + " 之后"));
            ASSERT_TRUE(after.done) << after.err;
            EXPECT_EQ(after.out, "closed\n");
            EXPECT_TRUE(set_aside_in(folder).empty());
            EXPECT_EQ(titled(store, theirs), 1);
            EXPECT_EQ(titled(store, std::string(how) + " 之后"), 1);
            EXPECT_EQ(titled(store, "被挡住的"), 0);
        }
    }
}

TEST(store_vfs, another_program_that_stays_on_the_store_loses_nothing) {
    another_program_stays_on_the_store(places[0]);
}

TEST(store_vfs, another_program_that_stays_on_the_store_loses_nothing_on_btrfs) {
    another_program_stays_on_the_store(places[1]);
}

TEST(store_vfs, another_program_that_stays_on_the_store_loses_nothing_across_pid_namespaces) {
    another_program_stays_on_the_store(places[2]);
}

// ---- what the file holds, by its bytes ----------------------------------------------------------

// Nothing of the store's log beside it (everything the program committed is in the file).
bool log_emptied(const fs::path& store) {
    std::error_code ec;
    const auto size = fs::file_size(store.string() + "-wal", ec);
    return ec || size == 0;
}

// The program (support/store_program.cpp "talk") in `place`, on `store`, once it has opened it.
struct talking_program : talking_process {
    talking_program(const std::vector<std::string>& prefix, const fs::path& store, const char* how = "talk")
        : talking_process(program(prefix, store, how, "-"), "open\n") {}
};

// The file's times set by other programs (touch, to the past and to now), its size set to what it
// is (truncate), and the same bytes copied over it with an old time (cp of an identical copy)
// between the program's writes; and between two runs, with the program's last writes kept in the
// WAL by another program's reader (killed afterwards, so that nothing checkpoints them), the
// file touched: every write goes, nothing is set aside, and every acknowledged row is in the
// file once the program has closed.
void times_never_count(const fs::path& folder, const std::vector<std::string>& prefix) {
    const fs::path store = folder / "mirv.db";
    const std::string name = store.string();
    test_support::make_task_store(store, 5);
    {
        talking_program p(prefix, store);
        ASSERT_TRUE(p.started()) << p.said();
        EXPECT_EQ(p.ask("w 改时间之前"), "ok");
        ASSERT_TRUE(tool({"touch", "-d", "2001-02-03 04:05:06", name}));
        EXPECT_EQ(p.ask("w 改成很久以前之后"), "ok");
        ASSERT_TRUE(tool({"touch", name}));
        EXPECT_EQ(p.ask("w 改成现在之后"), "ok");
        ASSERT_TRUE(tool({"truncate", "-s", std::to_string(fs::file_size(store)), name}));
        EXPECT_EQ(p.ask("w 同样大小之后"), "ok");
        const fs::path same = folder / "same.db";
        ASSERT_TRUE(tool({"cp", name, same.string()}));
        ASSERT_TRUE(tool({"touch", "-d", "2001-02-03 04:05:06", same.string()}));
        ASSERT_TRUE(tool({"cp", "--preserve=timestamps", same.string(), name}));
        EXPECT_EQ(p.ask("w 同样的字节之后"), "ok");
        EXPECT_EQ(p.ask("q"), "closed");
        fs::remove(same);
    }
    EXPECT_TRUE(set_aside_in(folder).empty());
    EXPECT_TRUE(log_emptied(store));
    for (const char* title : {"改时间之前", "改成很久以前之后", "改成现在之后", "同样大小之后", "同样的字节之后"})
        EXPECT_EQ(titled(store, title), 1) << title;

    // Between two runs: the WAL keeps the last run's rows, the file is touched.
    {
        peer_holding reader(store, "read");
        ASSERT_TRUE(reader.holding());
        talking_program p(prefix, store);
        ASSERT_TRUE(p.started()) << p.said();
        EXPECT_EQ(p.ask("w 读者之后写的"), "ok");
        EXPECT_EQ(p.ask("q"), "closed");
        ASSERT_FALSE(log_emptied(store)) << "the reader kept nothing in the WAL";
        reader.kill_now();
    }
    ASSERT_TRUE(tool({"touch", "-d", "2001-02-03 04:05:06", name}));
    const auto next = test_support::run_to_end(program(prefix, store, "once", "下一次运行写的"));
    ASSERT_TRUE(next.done) << next.err;
    EXPECT_EQ(next.out, "closed\n");
    EXPECT_TRUE(set_aside_in(folder).empty());
    EXPECT_EQ(titled(store, "读者之后写的"), 1);
    EXPECT_EQ(titled(store, "下一次运行写的"), 1);
}

// Another SQLite program killed part way into its checkpoint of a large WAL (page 1 and the
// pages after it copied into the file, the WAL index not yet told): the program's writes go on,
// its close copies the WAL in again as SQLite would, and the file is sound with every row.
void a_checkpoint_cut_short_is_a_checkpoint(const fs::path& folder, const std::vector<std::string>& prefix) {
    const fs::path store = folder / "mirv.db";
    test_support::make_task_store(store, 5);
    talking_program p(prefix, store);
    ASSERT_TRUE(p.started()) << p.said();
    ASSERT_EQ(p.ask("n 200"), "ok");
    const std::string before = test_support::read_file(store);
    const auto cut = test_support::peer(store, {"cut"});
    ASSERT_FALSE(cut.done) << "the checkpoint was not cut short: " << cut.out << cut.err;
    ASSERT_NE(test_support::read_file(store), before) << "the checkpoint wrote nothing before it was cut";
    EXPECT_EQ(p.ask("w 检查点被打断之后"), "ok");
    EXPECT_EQ(p.ask("n 5"), "ok");
    EXPECT_EQ(p.ask("q"), "closed");
    EXPECT_TRUE(set_aside_in(folder).empty());
    EXPECT_EQ(test_support::store_text(store, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(titled(store, "检查点被打断之后"), 1);
    EXPECT_EQ(test_support::store_number(store, "SELECT count(*) FROM tasks WHERE title LIKE '批量 %'"), 205);
}

// The titles of the tasks the store holds.
std::set<std::string> titles_in(const fs::path& store) {
    std::set<std::string> out;
    sqlite3* db = test_support::store_reader(store);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT title FROM tasks", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The store holds what the copy `from` held and nothing else, soundly (the program may have given
// the copy its identity at a later open, so the header is not compared byte for byte).
void holds_the_copy(const fs::path& store, const fs::path& from) {
    EXPECT_EQ(test_support::store_text(store, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(titles_in(store), titles_in(from));
}

// Another store copied over mirv.db in place right after the program's first write (which
// restarts the WAL), and right after the program's own full checkpoint: the next write is refused
// as for a replaced file, and the file holds the copy; the program's WAL goes aside.
void a_copy_is_refused_at_any_moment(const fs::path& folder, const std::vector<std::string>& prefix) {
    const fs::path store = folder / "mirv.db";
    const fs::path other = folder / "other.db";
    test_support::make_task_store(other, 2);
    for (const bool checkpointed : {false, true}) {
        SCOPED_TRACE(checkpointed ? "after a full checkpoint" : "after the first write");
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store.string() + suffix);
        for (const auto& name : set_aside_in(folder)) fs::remove(folder / name);
        test_support::make_task_store(store, 20);
        {
            talking_program p(prefix, store);
            ASSERT_TRUE(p.started()) << p.said();
            EXPECT_EQ(p.ask("w 第一次写的"), "ok");
            if (checkpointed) {
                EXPECT_EQ(p.ask("c"), "ok");
            }
            copy_over(other, store);
            EXPECT_EQ(p.ask("w 复制之后写的"), std::string("refused: ") + replaced_refusal);
            EXPECT_EQ(p.ask("q"), "closed");
        }
        holds_the_copy(store, other);
        EXPECT_FALSE(set_aside_in(folder).empty());
        EXPECT_EQ(titled(store, "复制之后写的"), 0);
        EXPECT_EQ(test_support::store_number(store, "SELECT count(*) FROM tasks"), 2);
    }
}

// Between two runs, with the last run's rows kept in the WAL, another store copied over mirv.db in
// place: the WAL is that run's file's, not the copy's (page 1 is neither what the run left nor in
// the WAL). The next run sets it aside, and reads the copy as copied.
void a_copy_between_runs_is_not_read_through_the_old_log(const fs::path& folder,
                                                         const std::vector<std::string>& prefix) {
    const fs::path store = folder / "mirv.db";
    const fs::path other = folder / "other.db";
    test_support::make_task_store(store, 20);
    test_support::make_task_store(other, 2);
    {
        peer_holding reader(store, "read");
        ASSERT_TRUE(reader.holding());
        talking_program p(prefix, store);
        ASSERT_TRUE(p.started()) << p.said();
        EXPECT_EQ(p.ask("w 读者之后写的"), "ok");
        EXPECT_EQ(p.ask("q"), "closed");
        ASSERT_FALSE(log_emptied(store));
        reader.kill_now();
    }
    copy_over(other, store);
    const auto next = test_support::run_to_end(program(prefix, store, "once", "下一次运行写的"));
    ASSERT_TRUE(next.done) << next.err;
    EXPECT_EQ(next.out, "closed\n");
    EXPECT_FALSE(set_aside_in(folder).empty());
    EXPECT_EQ(test_support::store_text(store, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(titled(store, "读者之后写的"), 0);
    EXPECT_EQ(titled(store, "下一次运行写的"), 1);
    EXPECT_EQ(test_support::store_number(store, "SELECT count(*) FROM tasks"), 3);
}

// Copies `from` over `file` in place through the shell (`cp`, or `cat >`: both truncate the file
// first and then write it).
void copy_with(const char* tool, const fs::path& from, const fs::path& file) {
    const std::string command = std::string(tool) == "cp" ? "cp '" + from.string() + "' '" + file.string() + "'"
                                                          : "cat '" + from.string() + "' > '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The same bytes the file holds, copied over it with `cp` and with `cat >` thirty times while
// three writers and a reader of the program work on it (another program's reader keeps anything
// from being copied into the file meanwhile, so that the copies are exactly what it holds): a
// write or read that meets the copy under way may be refused in the words of a file being
// rewritten, nothing else; nothing is set aside, and every acknowledged write is in the file. On a
// store made in this run too, whose tables are still in its log.
void the_same_bytes_copied_again_are_the_same_file(const fs::path& folder, const std::vector<std::string>& prefix) {
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "a store made in this run" : "a store of an earlier run");
        const fs::path here = folder / (fresh ? "new" : "old");
        fs::create_directories(here);
        const fs::path store = here / "mirv.db";
        const fs::path snapshot = here / "snapshot";
        const fs::path acknowledged = here / "acknowledged";
        if (!fresh) test_support::make_task_store(store, 200);
        talking_program p(prefix, store, fresh ? "talknew" : "talk");
        ASSERT_TRUE(p.started()) << p.said();
        if (!fresh) {
            ASSERT_EQ(p.ask("c"), "ok");
        }
        peer_holding reader(store, "read");
        ASSERT_TRUE(reader.holding());
        if (fresh) {
            ASSERT_EQ(p.ask("s"), "ok");
        }
        const std::string bytes = test_support::read_file(store);
        {
            std::ofstream out(snapshot, std::ios::binary);
            out << bytes;
        }
        ASSERT_EQ(p.ask("L 3 " + acknowledged.string()), "ok");
        // Each copy once the writers have written since the one before (on a busy machine they
        // may take a while to get a turn).
        const auto acknowledged_so_far = [&] {
            int n = -1;
            std::sscanf(p.ask("A").c_str(), "ok %d", &n);
            return n;
        };
        for (int i = 0; i < 30; ++i) {
            const int before = acknowledged_so_far();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (acknowledged_so_far() <= before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            copy_with(i % 2 == 0 ? "cp" : "cat", snapshot, store);
            const std::string read = p.ask("r");
            EXPECT_TRUE(read.rfind("ok ", 0) == 0 ||
                        read.rfind(std::string("refused: ") + rewriting_read_refusal, 0) == 0)
                << read;
        }
        const std::string stopped = p.ask("S");
        int acked = -1, refused = -1, failed = -1;
        ASSERT_EQ(std::sscanf(stopped.c_str(), "stopped %d %d %d", &acked, &refused, &failed), 3) << stopped;
        EXPECT_GT(acked, 0);
        EXPECT_EQ(failed, 0) << p.said();
        EXPECT_EQ(test_support::read_file(store), bytes);
        ASSERT_TRUE(reader.let_go());
        EXPECT_EQ(p.ask("w 复制之后写的"), "ok");
        EXPECT_EQ(p.ask("q"), "closed");
        EXPECT_TRUE(set_aside_in(here).empty());
        EXPECT_EQ(test_support::store_text(store, "PRAGMA integrity_check"), "ok");
        const std::set<std::string> held = titles_in(store);
        std::ifstream titles(acknowledged);
        int missing = 0, listed = 0;
        for (std::string title; std::getline(titles, title); ++listed) missing += held.count(title) ? 0 : 1;
        EXPECT_EQ(listed, acked);
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(held.count("复制之后写的"), 1u);
    }
}

// Another store copied over mirv.db inside the program's transaction (a long one, as an import's),
// and while a second connection of the program holds the write lock: the commit is refused as for
// a replaced file and rolled back, never answered as saved, and the file holds the copy.
void a_copy_inside_a_transaction_is_refused_at_its_commit(const fs::path& folder,
                                                          const std::vector<std::string>& prefix) {
    const fs::path store = folder / "mirv.db";
    const fs::path other = folder / "other.db";
    test_support::make_task_store(other, 2);
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "a second connection holds the write lock" : "in the program's own transaction");
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store.string() + suffix);
        test_support::make_task_store(store, 20);
        {
            talking_program p(prefix, store);
            ASSERT_TRUE(p.started()) << p.said();
            if (second) {
                ASSERT_EQ(p.ask("B 第二个连接写的"), "ok");
                copy_over(other, store);
                EXPECT_EQ(p.ask("E"), std::string("refused: ") + replaced_refusal);
            } else {
                ASSERT_EQ(p.ask("b"), "ok");
                ASSERT_EQ(p.ask("n 40"), "ok");
                copy_over(other, store);
                EXPECT_EQ(p.ask("e"), std::string("refused: ") + replaced_refusal);
            }
            EXPECT_EQ(p.ask("q"), "closed");
        }
        holds_the_copy(store, other);
    }
}

// Another SQLite program committing and copying its log into the file while the program holds
// its write lock (its own transaction, and a second connection's), and another program's VACUUM
// with its checkpoints (the file shrinks): no write refused, nothing set aside, every row kept.
void another_programs_checkpoints_are_never_a_copy(const fs::path& folder, const std::vector<std::string>& prefix) {
    const fs::path store = folder / "mirv.db";
    test_support::make_task_store(store, 400);
    {
        talking_program p(prefix, store);
        ASSERT_TRUE(p.started()) << p.said();
        ASSERT_EQ(p.ask("n 50"), "ok");
        for (const bool second : {false, true}) {
            SCOPED_TRACE(second ? "a second connection holds the write lock" : "the program's own transaction");
            ASSERT_TRUE(test_support::peer(store, {"write", second ? "另一个程序写的二" : "另一个程序写的一"}).done);
            peer_holding checkpoint(store, "checkpoint");
            ASSERT_TRUE(checkpoint.holding());
            ASSERT_EQ(p.ask(second ? "B 第二个连接在检查点时写的" : "b"), "ok");
            ASSERT_TRUE(checkpoint.next("checkpointed"));
            if (!second) {
                EXPECT_EQ(p.ask("w 事务里写的"), "ok");
                EXPECT_EQ(p.ask("e"), "ok");
            } else {
                EXPECT_EQ(p.ask("E"), "ok");
            }
            EXPECT_EQ(p.ask("n 30"), "ok");
            ASSERT_TRUE(checkpoint.let_go());
        }
        const int before = test_support::store_number(store, "SELECT count(*) FROM tasks");
        ASSERT_EQ(p.ask("c"), "ok");
        ASSERT_TRUE(test_support::peer(store, {"vacuum"}).done);
        EXPECT_EQ(p.ask("w 整理之后写的"), "ok");
        EXPECT_EQ(p.ask("n 20"), "ok");
        EXPECT_EQ(p.ask("r").rfind("ok ", 0), 0u);
        EXPECT_EQ(p.ask("q"), "closed");
        EXPECT_LT(test_support::store_number(store, "SELECT count(*) FROM tasks"), before);
    }
    EXPECT_TRUE(set_aside_in(folder).empty());
    EXPECT_EQ(test_support::store_text(store, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(titled(store, "整理之后写的"), 1);
}

// An earlier copy of this very store put back in place while the program runs (yesterday's file,
// from before the store had its identity): the write after it is refused as for a replaced file
// (what it was asked for was read from the store before), reads go on in the copy, and the file
// holds the copy, sound; what the run had committed goes aside, and is listed for the person to
// see.
void an_earlier_copy_put_back_is_another_file(const fs::path& folder, const std::vector<std::string>& prefix) {
    const fs::path store = folder / "mirv.db";
    const fs::path earlier = folder / "earlier.db";
    test_support::make_task_store(store, 600);
    fs::copy_file(store, earlier);
    {
        talking_program last_run(prefix, store);
        ASSERT_TRUE(last_run.started()) << last_run.said();
        EXPECT_EQ(last_run.ask("w 上一次运行写的"), "ok");
        EXPECT_EQ(last_run.ask("q"), "closed");
    }
    talking_program p(prefix, store);
    ASSERT_TRUE(p.started()) << p.said();
    EXPECT_EQ(p.ask("w 这次运行写的"), "ok");
    EXPECT_EQ(p.ask("w 又写了一条"), "ok");
    copy_over(earlier, store);
    EXPECT_EQ(p.ask("w 放回之后写的"), std::string("refused: ") + replaced_refusal);
    EXPECT_EQ(p.ask("r"), "ok 600");
    EXPECT_EQ(p.ask("q"), "closed");
    holds_the_copy(store, earlier);
    EXPECT_EQ(titled(store, "上一次运行写的"), 0);
    const auto listed = unseen_set_aside_logs(store);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().path.filename().string().find("mirv-replaced-"), 0u);
    EXPECT_FALSE(listed.front().journal);
    EXPECT_EQ(listed.front().changes, 2u);
}

// Each of the above in a place of `where`'s.
void judged_by_the_bytes(const place& where) {
    test_support::temp_dir scratch;
    fs::path folder;
    std::vector<std::string> prefix;
    const std::string skip = where.make(scratch.path(), &folder, &prefix);
    if (!skip.empty()) GTEST_SKIP() << where.name << ": " << skip;
    struct undo {
        const place& where;
        const fs::path& scratch;
        ~undo() { where.undo(scratch); }
    } undo_it{where, scratch.path()};
    for (const auto& [name, scenario] :
         {std::pair{"times", &times_never_count}, std::pair{"cut checkpoint", &a_checkpoint_cut_short_is_a_checkpoint},
          std::pair{"copy", &a_copy_is_refused_at_any_moment},
          std::pair{"copy between runs", &a_copy_between_runs_is_not_read_through_the_old_log},
          std::pair{"same bytes again", &the_same_bytes_copied_again_are_the_same_file},
          std::pair{"copy in a transaction", &a_copy_inside_a_transaction_is_refused_at_its_commit},
          std::pair{"checkpoints of others", &another_programs_checkpoints_are_never_a_copy},
          std::pair{"earlier copy", &an_earlier_copy_put_back_is_another_file}}) {
        SCOPED_TRACE(name);
        const fs::path here = folder / name;
        fs::create_directories(here);
        scenario(here, prefix);
    }
}

TEST(store_vfs, what_the_file_holds_is_judged_by_its_bytes) { judged_by_the_bytes(places[0]); }

TEST(store_vfs, what_the_file_holds_is_judged_by_its_bytes_on_btrfs) { judged_by_the_bytes(places[1]); }

TEST(store_vfs, what_the_file_holds_is_judged_by_its_bytes_across_pid_namespaces) { judged_by_the_bytes(places[2]); }

// A run killed in the middle leaves the note of its logs saying that they were being written; the
// next run, closed as the program closes, says they are not any more (or removes the note).
TEST(store_vfs, a_clean_close_after_a_killed_run_leaves_the_logs_note_not_writing) {
    test_support::temp_dir dir;
    const fs::path store = dir.path() / "mirv.db";
    const fs::path note = dir.path() / ".mirv.db.logs";
    test_support::make_task_store(store, 3);
    const auto killed = test_support::run_to_end(program({}, store, "write", "被杀之前写的"));
    ASSERT_TRUE(killed.done) << killed.err;
    ASSERT_NE(test_support::read_file(note).find("\nwriting 1\n"), std::string::npos);
    const auto next = test_support::run_to_end(program({}, store, "once", "下一次运行写的"));
    ASSERT_TRUE(next.done) << next.err;
    EXPECT_EQ(next.out, "closed\n");
    if (fs::exists(note)) {
        EXPECT_NE(test_support::read_file(note).find("\nwriting 0\n"), std::string::npos);
    }
    EXPECT_EQ(titled(store, "被杀之前写的"), 1);
    EXPECT_EQ(titled(store, "下一次运行写的"), 1);
}

// The -shm of a store the program has open is known by its inode, however the folder is named:
// asked through a link to the folder, nothing opens (and closes) it beside SQLite, so the
// program's connection keeps its locks on it.
TEST(store_vfs, the_index_is_known_by_its_inode_through_another_name_of_the_folder) {
    temp_env e;
    const fs::path store = e.app() / "mirv.db";
    test_support::make_task_store(store, 3);
    auto c = open_database_file(store, writer());
    ASSERT_TRUE(c.ok()) << c.error_text();
    open_store s{*c};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    const fs::path index = store.string() + "-shm";
    // Every WAL connection holds its lock on the index's byte after the eight locks.
    ASSERT_TRUE(test_support::kernel_sees_lock(index, 128, 1));
    const fs::path link = e.app().parent_path() / "by-another-name";
    fs::create_directory_symlink(e.app(), link);
    EXPECT_EQ(store_lock_of_others(link / "mirv.db"), store_lock_answer::free);
    EXPECT_TRUE(test_support::kernel_sees_lock(index, 128, 1));
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('问过之后写的')"), "");
}

}  // namespace
}  // namespace mirv
