// The one way mirv.db is opened (runtime/store/database_file.hpp): the per-user folder at its real
// path, a link as the file refused, a damaged file found before anything writes to it and kept
// as it is, a read-only file opened read-only, a damaged file set aside for a new one, and the
// problems of the per-user folder itself.

#include "runtime/store/database_file.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base_dirs.hpp"
#include "runtime/paths.hpp"
#include "support/damaged_store.hpp"
#include "support/store_peer.hpp"
#include "support/temp.hpp"
#include "support/waiting.hpp"

// The check's hooks of this test program: a check can be held (its connection kept busy until
// released or interrupted), and its times made short. Unchanged, they are the program's own.
namespace mirv::database_test_hooks {
namespace {
std::atomic<bool> hold_quick{false};
std::atomic<bool> released{false};
// The quick check's hold begins with the program's quit: the interrupt comes after the check's
// connection was opened and before its statement has begun.
std::atomic<bool> quit_before_hold{false};
std::atomic<int> held{0};               // checks that began being held
std::atomic<int> interrupted_holds{0};  // holds that ended by an interrupt, not by a release
std::atomic<int> full_checks{0};
std::atomic<int> quick_checks{0};
std::atomic<long long> free_bytes_said{-1};  // the free space a check sees; -1: the disk's own
std::atomic<long> commit_wait_ms{60'000};
std::atomic<long> full_idle_ms{5 * 60'000};
std::atomic<long> full_interval_ms{24 * 3600'000};
std::atomic<long> release_wait_ms{10'000};
// The daily check's schedule runs on the steady clock, unless a test stops it: then its time
// moves only as the test moves it.
std::atomic<bool> clock_stopped{false};
std::atomic<long> clock_ms{0};  // the stopped clock, past its start
const auto clock_start = std::chrono::steady_clock::now();
std::mutex held_mutex;
std::condition_variable held_cv;

int until_released(void*) {
    if (released) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}
}  // namespace

void before_check(sqlite3* db, bool full) {
    ++(full ? full_checks : quick_checks);
    if (full || !hold_quick) return;
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        ++held;
    }
    held_cv.notify_all();
    if (quit_before_hold) interrupt_database_checks();
    // A statement that never ends by itself: it stops when released (the progress handler) or
    // when the check's connection is interrupted.
    sqlite3_progress_handler(db, 1000, &until_released, nullptr);
    sqlite3_exec(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", nullptr,
                 nullptr, nullptr);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (!released) ++interrupted_holds;
}

check_timing timing() {
    return {std::chrono::milliseconds(commit_wait_ms.load()), std::chrono::milliseconds(full_idle_ms.load()),
            std::chrono::milliseconds(full_interval_ms.load())};
}

std::chrono::steady_clock::time_point schedule_now() {
    if (clock_stopped) return clock_start + std::chrono::milliseconds(clock_ms.load());
    return std::chrono::steady_clock::now();
}

std::chrono::milliseconds release_wait() { return std::chrono::milliseconds(release_wait_ms.load()); }

std::uint64_t free_bytes(const std::filesystem::path& folder) {
    if (free_bytes_said >= 0) return static_cast<std::uint64_t>(free_bytes_said.load());
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}
}  // namespace mirv::database_test_hooks

namespace mirv {
namespace {

namespace fs = std::filesystem;
using test_support::damage_middle;
using test_support::damage_tasks_root;
using test_support::read_file;
using test_support::temp_env;
using test_support::wal_size;

constexpr auto check_wait = std::chrono::seconds(30);

void run(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string text = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << text << " in " << sql;
}

void make_store(const fs::path& file, int rows) { test_support::make_task_store(file, rows); }

database_open_options writer() {
    database_open_options o;
    o.may_write = true;
    o.create = true;
    return o;
}

// A statement through a connection opened here, as both callers run theirs: the write check
// first, then the statement; the failure text as the caller would report it.
std::string exec_text(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        std::string refused = database_failure_text(db, rc);
        return refused.empty() ? sqlite3_errmsg(db) : refused;
    }
    if (auto may = database_may_write(db, st); !may) {
        sqlite3_finalize(st);
        return may.error_text();
    }
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {}
    std::string out;
    if (rc != SQLITE_DONE) {
        std::string refused = database_failure_text(db, rc);
        out = refused.empty() ? sqlite3_errmsg(db) : refused;
    }
    sqlite3_finalize(st);
    return out;
}

// A write that did not go through: refused for the file's record, or stopped by the damage itself.
bool refused(const std::string& text) { return text == damaged_refusal || text.find("malformed") != std::string::npos; }

struct open_store {
    database_connection c;
    ~open_store() { close_database_connection(c); }
};

class database_file_test : public ::testing::Test {
protected:
    temp_env env;
    fs::path app = env.app();
    fs::path store = app / "mirv.db";
};

// The data folder behind a link, the home behind a link, the data folder on "another disk"
// reached through a link: the file is opened at its real place. A link as the file itself is not.
TEST_F(database_file_test, linked_folders_open_and_a_linked_file_is_refused) {
    struct layout {
        const char* name;
        void (*make)(temp_env&);
    };
    const layout layouts[] = {
        {"data folder a link",
         [](temp_env& e) {
             fs::create_directories(e.root / "disk2" / "mirv-data");
             fs::create_directories(e.app().parent_path());
             fs::create_directory_symlink(e.root / "disk2" / "mirv-data", e.app());
         }},
        {"XDG data home a link",
         [](temp_env& e) {
             fs::create_directories(e.root / "disk2" / "share");
             fs::create_directory_symlink(e.root / "disk2" / "share", e.root / "linked-share");
             e.set("XDG_DATA_HOME", e.root / "linked-share");
         }},
        {"home a link",
         [](temp_env& e) {
             fs::create_directories(e.root / "disk2" / "home");
             fs::create_directory_symlink(e.root / "disk2" / "home", e.root / "linked-home");
             e.set("HOME", e.root / "linked-home");
             e.unset("XDG_DATA_HOME");
         }},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        temp_env e;
        l.make(e);
        auto named = app_data_dir();
        ASSERT_TRUE(named.ok());
        ASSERT_EQ(make_private_dirs(*named), 0);
        const fs::path file = *named / "mirv.db";
        auto opened = open_database_file(file, writer());
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store s{*opened};
        EXPECT_EQ(fs::path(sqlite3_db_filename(s.c.db, "main")), fs::canonical(*named) / "mirv.db");
        EXPECT_EQ(exec_text(s.c.db, "CREATE TABLE t (v); INSERT INTO t VALUES (1)"), "");
        EXPECT_TRUE(fs::is_regular_file(fs::canonical(*named) / "mirv.db"));
    }

    // mirv.db a link to a file elsewhere: refused, the file it leads to untouched.
    fs::create_directories(app);
    make_store(env.root / "elsewhere" / "real.db", 3);
    const std::string before = read_file(env.root / "elsewhere" / "real.db");
    fs::create_symlink(env.root / "elsewhere" / "real.db", store);
    auto linked = open_database_file(store, writer());
    ASSERT_FALSE(linked.ok());
    EXPECT_NE(linked.error_text().find("unable to open database file"), std::string::npos) << linked.error_text();
    EXPECT_EQ(database_status_of(store).cause, "link");
    EXPECT_EQ(read_file(env.root / "elsewhere" / "real.db"), before);
}

// The folder's real path is fixed by the first open: a link changed later does not move the store.
TEST_F(database_file_test, the_real_folder_is_resolved_once) {
    fs::create_directories(env.root / "disk-a");
    fs::create_directories(env.root / "disk-b");
    fs::create_directories(env.root / "data");
    fs::create_directory_symlink(env.root / "disk-a", app);
    {
        auto first = open_database_file(store, writer());
        ASSERT_TRUE(first.ok()) << first.error_text();
        open_store s{*first};
    }
    fs::remove(app);
    fs::create_directory_symlink(env.root / "disk-b", app);
    auto second = open_database_file(store, writer());
    ASSERT_TRUE(second.ok()) << second.error_text();
    open_store s{*second};
    EXPECT_EQ(fs::path(sqlite3_db_filename(s.c.db, "main")), env.root / "disk-a" / "mirv.db");
    EXPECT_FALSE(fs::exists(env.root / "disk-b" / "mirv.db"));
}

// Damage in the middle of the file and in the first pages of `tasks`: found by the check before
// any write goes through (a write sent at once waits for it), reported as damaged, the file and
// its WAL left byte for byte, a second open refused; reads that still work keep working.
TEST_F(database_file_test, a_damaged_store_is_found_before_any_write_and_kept_as_it_is) {
    const std::pair<const char*, void (*)(const fs::path&)> damages[] = {
        {"pages in the middle", &damage_middle},
        {"first pages of tasks", &damage_tasks_root},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        temp_env e;
        const fs::path file = e.app() / "mirv.db";
        make_store(file, 3000);
        damage(file);
        const std::string bytes = read_file(file);

        auto opened = open_database_file(file, writer());
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store s{*opened};
        // At once, before the check has necessarily answered: the commit waits for it.
        EXPECT_TRUE(refused(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('写入')")));
        ASSERT_TRUE(wait_database_checked(file, check_wait));
        const database_status st = database_status_of(file);
        EXPECT_EQ(st.condition, database_condition::damaged);
        EXPECT_EQ(st.cause, "damaged");
        EXPECT_TRUE(st.checked);
        EXPECT_EQ(exec_text(s.c.db, "UPDATE tasks SET title = 'x' WHERE id = 1"), damaged_refusal);
        EXPECT_EQ(exec_text(s.c.db, "BEGIN IMMEDIATE"), damaged_refusal);
        EXPECT_EQ(exec_text(s.c.db, "BEGIN"), "");
        EXPECT_EQ(exec_text(s.c.db, "DELETE FROM tasks WHERE id = 2"), damaged_refusal);
        EXPECT_EQ(exec_text(s.c.db, "ROLLBACK"), "");

        auto again = open_database_file(file, writer());
        ASSERT_FALSE(again.ok());
        EXPECT_NE(again.error_text().find("malformed"), std::string::npos) << again.error_text();

        close_database_connection(s.c);
        EXPECT_EQ(read_file(file), bytes);
        EXPECT_EQ(wal_size(file), 0u);
    }
}

// A sound store passes the check, and its writes go through.
TEST_F(database_file_test, a_sound_store_is_checked_and_written) {
    make_store(store, 500);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    EXPECT_EQ(s.c.user_version, 5);
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('写入')"), "");
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('再写')"), "");
}

// A full disk is said in the pages' words, SQLite's after them (the page count a connection may
// reach stands in for the disk's end); nothing is written, and the store stays sound.
TEST_F(database_file_test, a_full_disk_is_said_in_the_pages_words) {
    make_store(store, 50);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    ASSERT_EQ(exec_text(s.c.db, "PRAGMA max_page_count = 1"), "");
    const std::string refused = exec_text(s.c.db, "INSERT INTO tasks (title, note) VALUES ('满了', zeroblob(100000))");
    EXPECT_EQ(refused, std::string(full_refusal) + " (database or disk is full)");
    EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
}

// Pages broken by another program after the check had passed: SQLite's "malformed" about a file
// written a moment ago is said in the words of a file being written; once the file has held still,
// it is SQLite's word about the file: damaged, and then no connection writes it. The file stays as
// it is.
TEST_F(database_file_test, bytes_broken_by_another_program_are_damage_once_the_file_holds_still) {
    make_store(store, 3000);
    auto writer_conn = open_database_file(store, writer());
    ASSERT_TRUE(writer_conn.ok()) << writer_conn.error_text();
    open_store w{*writer_conn};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    ASSERT_EQ(database_status_of(store).condition, database_condition::ok);

    // Another program breaks the file while the program has it open.
    damage_tasks_root(fs::canonical(app) / "mirv.db");
    const std::string broken = read_file(fs::canonical(app) / "mirv.db");
    EXPECT_TRUE(w.c.written_by_another());
    database_open_options reader;
    reader.may_write = false;
    auto r = open_database_file(store, reader);
    ASSERT_TRUE(r.ok()) << r.error_text();
    open_store rd{*r};
    const std::string first = exec_text(rd.c.db, "SELECT sum(length(note)) FROM tasks");
    // Unless the machine was so slow that the file had held still by then.
    if (database_status_of(store).condition != database_condition::damaged) {
        EXPECT_EQ(first.rfind(rewriting_refusal, 0), 0u) << first;
    }
    // Held still: the file's own damage.
    ASSERT_TRUE(test_support::eventually([&] {
        (void)exec_text(rd.c.db, "SELECT sum(length(note)) FROM tasks");
        return database_status_of(store).condition == database_condition::damaged;
    }));
    EXPECT_EQ(exec_text(w.c.db, "INSERT INTO tasks (title) VALUES ('写入')"), damaged_refusal);
    EXPECT_EQ(read_file(fs::canonical(app) / "mirv.db"), broken);
}

// The way out: the damaged file and its WAL go aside under a new name (nothing deleted), the
// next open makes a new store in its place, and the old connections know they are stale.
TEST_F(database_file_test, a_damaged_store_is_set_aside_for_a_new_one) {
    make_store(store, 3000);
    auto sound = set_aside_damaged_database(store);
    EXPECT_FALSE(sound.ok());  // never opened here, so not known damaged
    damage_tasks_root(store);
    const std::string bytes = read_file(store);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store old{*opened};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    ASSERT_EQ(database_status_of(store).condition, database_condition::damaged);
    EXPECT_FALSE(old.c.stale());

    auto aside = set_aside_damaged_database(store);
    ASSERT_TRUE(aside.ok()) << aside.error_text();
    EXPECT_EQ(aside->parent_path(), app);
    EXPECT_EQ(aside->filename().string().rfind("mirv-damaged-", 0), 0u) << *aside;
    EXPECT_EQ(aside->extension(), ".db");
    EXPECT_EQ(read_file(*aside), bytes);
    EXPECT_TRUE(fs::exists(aside->string() + "-wal"));
    EXPECT_FALSE(fs::exists(store));
    EXPECT_FALSE(fs::exists(store.string() + "-wal"));
    EXPECT_TRUE(old.c.stale());
    EXPECT_EQ(exec_text(old.c.db, "INSERT INTO tasks (title) VALUES ('x')"), damaged_refusal);

    auto fresh = open_database_file(store, writer());
    ASSERT_TRUE(fresh.ok()) << fresh.error_text();
    open_store n{*fresh};
    EXPECT_EQ(n.c.user_version, 0);
    EXPECT_EQ(exec_text(n.c.db, "CREATE TABLE t (v); INSERT INTO t VALUES (1)"), "");
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
    close_database_connection(old.c);
    EXPECT_EQ(read_file(*aside), bytes);
}

// A damaged file moved away by hand and a new store made in its place while the program runs:
// the new file is a file of its own, opened and written as any other.
TEST_F(database_file_test, another_file_put_in_a_damaged_ones_place_is_opened_anew) {
    test_support::write_file(store, std::string(8192, 'Z'));
    auto junk = open_database_file(store, writer());
    ASSERT_FALSE(junk.ok());
    ASSERT_EQ(database_status_of(store).condition, database_condition::damaged);
    fs::rename(store, app / "kept-aside.db");
    make_store(store, 3);
    auto fresh = open_database_file(store, writer());
    ASSERT_TRUE(fresh.ok()) << fresh.error_text();
    open_store s{*fresh};
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('x')"), "");
    EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
}

// A restore moves the damaged file aside before it renames the restored one in. Looked at while
// it moves (as the watch of the folder looks when the logs go first), the file that left its
// place between the look at its name and the reading of its bytes is no other file put there:
// the record stays damaged, and its connection is not let go for a new store to be made there.
TEST_F(database_file_test, a_damaged_file_looked_at_while_it_moves_aside_stays_the_damaged_one) {
    make_store(store, 3000);
    damage_tasks_root(store);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    ASSERT_EQ(database_status_of(store).condition, database_condition::damaged);

    const fs::path aside = app / "mirv-damaged-moving.db";
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done.load()) {
            ::rename(store.c_str(), aside.c_str());
            ::rename(aside.c_str(), store.c_str());
        }
    });
    int other = 0;
    for (int i = 0; i < 20000 && other == 0; ++i)
        if (database_status_of(store).condition != database_condition::damaged) ++other;
    done = true;
    mover.join();
    EXPECT_EQ(other, 0) << "the damaged file was taken for another one while it moved";
    EXPECT_FALSE(s.c.stale());

    // Away for good: nothing is at the path, and the record stays.
    fs::rename(store, aside);
    EXPECT_EQ(database_status_of(store).condition, database_condition::damaged);
}

// A file this user may not write (its mode) is opened read-only and says why; one the check finds
// sound still refuses writes with that reason. A newer program's file is opened read-only too,
// without being a read-only store.
TEST_F(database_file_test, a_read_only_file_opens_read_only_and_refuses_writes_with_its_reason) {
    make_store(store, 10);
    fs::permissions(store, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string bytes = read_file(store);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    EXPECT_TRUE(s.c.read_only);
    const database_status st = database_status_of(store);
    EXPECT_EQ(st.condition, database_condition::read_only);
    EXPECT_EQ(st.cause, "read_only_file");
    EXPECT_EQ(exec_text(s.c.db, "SELECT count(*) FROM tasks"), "");
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('x')"), read_only_refusal);
    close_database_connection(s.c);
    EXPECT_EQ(read_file(store), bytes);

    temp_env other;
    const fs::path newer = other.app() / "mirv.db";
    make_store(newer, 1);
    sqlite3* db = nullptr;
    sqlite3_open(newer.c_str(), &db);
    run(db, "PRAGMA user_version = 9");
    sqlite3_close(db);
    database_open_options o = writer();
    o.newest_schema = 5;
    auto n = open_database_file(newer, o);
    ASSERT_TRUE(n.ok()) << n.error_text();
    open_store ns{*n};
    EXPECT_TRUE(ns.c.read_only);
    EXPECT_EQ(ns.c.user_version, 9);
    EXPECT_EQ(database_status_of(newer).condition, database_condition::ok);
}

// ---- what stands in the store's place ------------------------------------------------------

// A unix socket bound at `p` (closed at once: the socket file stays).
void make_socket_file(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
    ::close(fd);
}

// A FIFO, a socket, a folder or a link as mirv.db or as one of its companions: nothing opens it
// (a FIFO would hold the opening thread until a writer came: this test would never end), the
// record says which file it is and what stands there, and the open answers that.
TEST_F(database_file_test, special_files_in_the_stores_place_are_never_opened) {
    struct row {
        const char* name;
        const char* part;
        std::function<void(const fs::path&)> make;
        const char* cause;
        const char* says;
    };
    const row rows[] = {
        {"a FIFO as mirv.db", "", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not_regular",
         "is not a regular file"},
        {"a socket as mirv.db", "", [](const fs::path& p) { make_socket_file(p); }, "not_regular",
         "is not a regular file"},
        {"a folder as mirv.db", "", [](const fs::path& p) { fs::create_directory(p); }, "folder", "is a folder"},
        {"a FIFO as mirv.db-wal", "-wal", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not_regular", "is not a regular file"},
        {"a link as mirv.db-wal", "-wal", [](const fs::path& p) { fs::create_symlink("/tmp/elsewhere-wal", p); },
         "link", "is a symbolic link"},
        {"a folder as mirv.db-shm", "-shm", [](const fs::path& p) { fs::create_directory(p); }, "folder",
         "is a folder"},
        {"a FIFO as mirv.db-journal", "-journal", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not_regular", "is not a regular file"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        temp_env e;
        const fs::path file = e.app() / "mirv.db";
        fs::create_directories(e.app());
        if (*r.part) make_store(file, 3);
        const std::string bytes = *r.part ? read_file(file) : "";
        r.make(file.string() + r.part);
        for (bool may_write : {true, false}) {
            database_open_options o = writer();
            o.may_write = may_write;
            auto opened = open_database_file(file, o);
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error_text(), "unable to open database file: " + file.string() + r.part + " " + r.says);
            const database_status st = database_status_of(file);
            EXPECT_EQ(st.condition, database_condition::unusable);
            EXPECT_EQ(st.cause, r.cause);
            EXPECT_EQ(st.part, r.part);
        }
        EXPECT_FALSE(database_user_version(file).has_value());
        if (*r.part) {
            EXPECT_EQ(read_file(file), bytes);
        }
    }
}

// While opens of the store look at it again and again (the widget's refreshes, the agent's
// retries), what is asked of it meanwhile is what stands in its way, never "fine" for the moment
// an open has cleared the cause to look again.
TEST_F(database_file_test, a_store_kept_out_is_said_so_whenever_it_is_asked_while_it_is_opened_again) {
    temp_env e;
    const fs::path file = e.app() / "mirv.db";
    make_store(file, 3);
    fs::create_directory(file.string() + "-wal");
    ASSERT_FALSE(open_database_file(file, writer()).ok());
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        while (!stop.load()) (void)open_database_file(file, writer());
    });
    int fine = 0;
    for (int i = 0; i < 20000; ++i)
        if (database_status_of(file).condition != database_condition::unusable) ++fine;
    stop.store(true);
    opener.join();
    EXPECT_EQ(fine, 0);
}

// ---- a read-only run and the modes it leaves ---------------------------------------------

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A read-only run leaves its -wal and -shm at the file's mode (SQLite makes them so); once the
// file is made writable again (chmod u+w, as the notice says), the next open sets them back to
// 0600 before SQLite opens them, and writes go through.
TEST_F(database_file_test, a_read_only_run_leaves_nothing_that_keeps_a_writable_one_from_writing) {
    make_store(store, 10);
    ::chmod(store.c_str(), 0400);
    {
        auto opened = open_database_file(store, writer());
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store s{*opened};
        ASSERT_TRUE(s.c.read_only);
        EXPECT_EQ(exec_text(s.c.db, "SELECT count(*) FROM tasks"), "");
        // Its check's connection closed too (SQLite shares one shared-memory mapping per file
        // among a process's connections: one made read-only would stay so).
        ASSERT_TRUE(wait_database_checked(store, check_wait));
    }
    EXPECT_EQ(mode_of(store.string() + "-shm"), 0400u);
    // chmod u+w, as the notice says, while the program runs: its next open writes.
    ::chmod(store.c_str(), 0600);
    {
        auto opened = open_database_file(store, writer());
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store s{*opened};
        EXPECT_FALSE(s.c.read_only);
        EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('这一次就能写')"), "");
    }

    temp_env e;
    const fs::path file = e.app() / "mirv.db";
    make_store(file, 10);
    ::chmod(file.c_str(), 0600);  // as the program makes it, and as chmod u+w leaves a 0400 file
    // What the read-only run left, as it left it.
    for (const char* part : {"-wal", "-shm"}) {
        test_support::write_file(file.string() + part, "");
        ::chmod((file.string() + part).c_str(), 0400);
    }
    auto opened = open_database_file(file, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    EXPECT_FALSE(s.c.read_only);
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('又能写了')"), "");
    for (const char* part : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file.string() + part), 0600u) << part;
}

// ---- the check and the writes ------------------------------------------------------------

// Puts the hooks back to the program's own behaviour at the end of a test.
struct hooks_reset {
    ~hooks_reset() {
        using namespace database_test_hooks;
        released = true;
        hold_quick = false;
        quit_before_hold = false;
        commit_wait_ms = 60'000;
        full_idle_ms = 5 * 60'000;
        full_interval_ms = 24 * 3600'000;
        release_wait_ms = 10'000;
        clock_stopped = false;
        free_bytes_said = -1;
    }
};

// Waits until `n` checks have begun being held.
bool checks_held(int n) {
    using namespace database_test_hooks;
    std::unique_lock<std::mutex> lock(held_mutex);
    return held_cv.wait_for(lock, check_wait, [n] { return held.load() >= n; });
}

// While the check is held, the first commit waits for it until the limit, and the commits after
// it do not wait at all; once released, the check answers as usual.
TEST_F(database_file_test, the_check_holds_writes_once_not_per_write) {
    using namespace database_test_hooks;
    hooks_reset reset;
    released = false;
    hold_quick = true;
    commit_wait_ms = 20;
    const int held_before = held;
    const int interrupted_before = interrupted_holds;
    make_store(store, 100);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    ASSERT_TRUE(checks_held(held_before + 1));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('写入 " + std::to_string(i) + "')"), "");
        const database_status st = database_status_of(store);
        EXPECT_FALSE(st.checked);
        EXPECT_EQ(st.check_waits, 1) << "after commit " << i;
    }
    EXPECT_EQ(test_support::store_number(store, "SELECT count(*) FROM tasks"), 104);
    released = true;
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
    EXPECT_EQ(interrupted_holds, interrupted_before);
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('之后')"), "");
    EXPECT_EQ(database_status_of(store).check_waits, 1);
}

// A store's first writer commits while the check's thread waits to give the store its identity,
// which it does right after: the writer's frames ahead of it carry the store's header as it was,
// with no identity. They are the store's own, whenever the log is read: the store is never taken
// for another one restored into it, and its writes go on (before, a reading of the log after the
// giving called it replaced, and the next write was refused as into a file moved or replaced).
TEST_F(database_file_test, writes_ahead_of_the_identity_given_are_the_stores_own) {
    using namespace database_test_hooks;
    hooks_reset reset;
    const auto identity = [](sqlite3* db) {
        sqlite3_stmt* st = nullptr;
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    for (int round = 0; round < 4; ++round) {
        const fs::path file = app / ("first-" + std::to_string(round) + ".db");
        make_store(file, 3);
        released = false;
        hold_quick = true;
        const int held_before = held;
        auto opened = open_database_file(file, writer());
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store s{*opened};
        ASSERT_TRUE(checks_held(held_before + 1));
        // The header changes (a table more): the log's frame of page 1 has no identity in it.
        ASSERT_EQ(exec_text(s.c.db, "BEGIN IMMEDIATE"), "");
        ASSERT_EQ(exec_text(s.c.db, "CREATE TABLE first_" + std::to_string(round) + " (v)"), "");
        // Enough for the commit to copy its log into the file.
        ASSERT_EQ(exec_text(s.c.db,
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                            "INSERT INTO first_" +
                                std::to_string(round) + " SELECT i FROM n"),
                  "");
        auto commit = std::async(std::launch::async, [&] { return exec_text(s.c.db, "COMMIT"); });
        released = true;
        ASSERT_EQ(commit.get(), "") << round;
        hold_quick = false;
        // The identity given: then the log is read to its end (a checkpoint moves the snapshot
        // first), and the store is still the store.
        const auto deadline = std::chrono::steady_clock::now() + check_wait;
        while (identity(s.c.db) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GT(identity(s.c.db), 0) << round;
        (void)checkpoint_database(s.c);
        EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('之后')"), "") << round;
        EXPECT_FALSE(s.c.stale()) << round;
        EXPECT_EQ(database_status_of(file).condition, database_condition::ok) << round;
    }
}

// Quitting does not wait for a check: it is interrupted on its connection, a commit waiting for
// it goes on at once (its own limit is an hour: only the interrupt can let it go), and the check
// does not call the file sound (its WAL is not copied into it).
TEST_F(database_file_test, quitting_interrupts_the_check) {
    using namespace database_test_hooks;
    hooks_reset reset;
    released = false;
    hold_quick = true;
    commit_wait_ms = 3600'000;
    const int held_before = held;
    const int interrupted_before = interrupted_holds;
    make_store(store, 100);
    const std::string bytes = read_file(store);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    ASSERT_TRUE(checks_held(held_before + 1));
    // A commit that waits for the held check; what happened in which order is noted.
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(what);
    };
    auto write = std::async(std::launch::async, [&] {
        std::string text = exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('退出前')");
        note("commit returned");
        return text;
    });
    // However the test ends, the held check is let go before the commit is waited for (the
    // future waits for it when it goes), so that a failure is said at once.
    struct release_first {
        ~release_first() { database_test_hooks::released = true; }
    } release_first;
    while (database_status_of(store).check_waits == 0) std::this_thread::yield();
    // Still waiting: the held check has not answered, and nothing else lets the commit go.
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    note("interrupted");
    interrupt_database_checks();
    ASSERT_EQ(write.wait_for(check_wait), std::future_status::ready) << "the commit still waits after the interrupt";
    EXPECT_EQ(write.get(), "");
    EXPECT_EQ(order, (std::vector<std::string>{"interrupted", "commit returned"}));
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    EXPECT_EQ(interrupted_holds, interrupted_before + 1);
    EXPECT_EQ(database_status_of(store).check_waits, 1);
    EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
    close_database_connection(s.c);
    EXPECT_EQ(read_file(store), bytes);  // the write stays in the WAL
    EXPECT_GT(wal_size(store), 0u);
}

// A quit that comes after the check's connection has opened but before its statement has begun
// still stops it (SQLite forgets an interrupt when a statement starts while none runs), and the
// commits after it do not wait.
TEST_F(database_file_test, quitting_before_the_check_has_begun_stops_it) {
    using namespace database_test_hooks;
    hooks_reset reset;
    released = false;
    hold_quick = true;
    quit_before_hold = true;
    commit_wait_ms = 3600'000;
    const int interrupted_before = interrupted_holds;
    make_store(store, 100);
    const std::string bytes = read_file(store);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    ASSERT_TRUE(wait_database_checked(store, check_wait)) << "the check runs on after the quit";
    EXPECT_EQ(interrupted_holds, interrupted_before + 1);
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('退出后')"), "");
    const database_status st = database_status_of(store);
    EXPECT_EQ(st.check_waits, 0);
    EXPECT_EQ(st.condition, database_condition::ok);
    close_database_connection(s.c);
    EXPECT_EQ(read_file(store), bytes);  // not found sound: the write stays in the WAL
}

// Registers a listener once, and waits until the store's record says damaged.
bool becomes_damaged(const fs::path& file) {
    static std::mutex m;
    static std::condition_variable cv;
    static std::once_flag listening;
    std::call_once(listening, [] { on_database_status_change([] { cv.notify_all(); }); });
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, check_wait,
                       [&] { return database_status_of(file).condition == database_condition::damaged; });
}

// An index that no longer matches its table (its entries left behind by a change it did not
// see): the quick check passes it, the daily full check finds it, and from then on the file
// takes no write and is left as it is.
TEST_F(database_file_test, the_daily_full_check_finds_a_stale_index) {
    using namespace database_test_hooks;
    hooks_reset reset;
    make_store(store, 2000);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        // The index's schema row goes, the table changes without it, the row comes back.
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage, sql FROM sqlite_master WHERE name = 'idx_tasks_due'", -1,
                                     &st, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const std::string root = std::to_string(sqlite3_column_int(st, 0));
        const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        sqlite3_finalize(st);
        run(db, "PRAGMA writable_schema = ON");
        run(db, "DELETE FROM sqlite_master WHERE name = 'idx_tasks_due'");
        sqlite3_close(db);
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        run(db, "UPDATE tasks SET due_at = due_at + 1000000 WHERE id % 7 = 0");
        run(db, "PRAGMA writable_schema = ON");
        run(db,
            "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('index', 'idx_tasks_due', "
            "'tasks', " +
                root + ", '" + sql + "')");
        sqlite3_close(db);
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        run(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
    }
    ASSERT_EQ(test_support::store_text(store, "PRAGMA quick_check"), "ok");
    ASSERT_NE(test_support::store_text(store, "PRAGMA integrity_check"), "ok");

    // Due at once and after no quiet time at all, so that the test need not wait a day.
    full_idle_ms = 0;
    full_interval_ms = 3600'000;
    const int full_before = full_checks;
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    ASSERT_TRUE(becomes_damaged(store));
    // From here on nothing of the program writes the file (its identity went in before, once the
    // quick check had passed).
    const std::string bytes = read_file(store);
    EXPECT_EQ(full_checks, full_before + 1);
    const database_status st = database_status_of(store);
    EXPECT_EQ(st.cause, "damaged");
    EXPECT_NE(st.detail.find("integrity_check"), std::string::npos) << st.detail;
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('x')"), damaged_refusal);
    close_database_connection(s.c);
    EXPECT_EQ(read_file(store), bytes);
}

// The daily check waits for a quiet spell: while writes keep coming, each sooner after the last
// than the quiet spell lasts, it does not run however long that goes on; once they stop it runs.
// The schedule's clock is stopped and moved by the test, so that no busy moment of the machine
// makes a spell between two writes.
TEST_F(database_file_test, the_daily_full_check_waits_until_no_write_has_come_for_a_while) {
    using namespace database_test_hooks;
    hooks_reset reset;
    clock_stopped = true;
    full_idle_ms = 1000;
    full_interval_ms = 3600'000;
    const int full_before = full_checks;
    make_store(store, 100);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    // Twenty writes, each 600 ms of the schedule's time after the one before: 12 s in all, twelve
    // times the quiet spell, and never a spell of quiet.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('忙 " + std::to_string(i) + "')"), "");
        clock_ms += 600;
        // The schedule looks at its clock every few milliseconds: let it look.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(full_checks, full_before) << "a daily check ran " << (i + 1) * 600 << " ms into the writes";
    }
    // The writes stop; the quiet spell passes.
    clock_ms += 1000;
    auto deadline = std::chrono::steady_clock::now() + check_wait;
    while (full_checks == full_before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(full_checks, full_before + 1);
    EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
}

// ---- a file not in WAL mode ------------------------------------------------------------------

void to_rollback_journal(const fs::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    run(db, "PRAGMA journal_mode = DELETE");
    sqlite3_close(db);
}

std::string header_mode(const fs::path& file) {
    const std::string bytes = read_file(file).substr(0, 100);
    return bytes.size() < 20 ? "" : std::to_string(int(bytes[18])) + "," + std::to_string(int(bytes[19]));
}

// A file in rollback-journal mode (a copy from elsewhere, an older program's) is checked before
// anything switches it to WAL: a damaged one stays byte for byte, however short the commits'
// wait for the check, and even while its check is held; a sound one is switched and written.
TEST_F(database_file_test, a_file_not_in_wal_mode_is_checked_before_the_switch) {
    using namespace database_test_hooks;
    hooks_reset reset;
    commit_wait_ms = 1;
    make_store(store, 3000);
    to_rollback_journal(store);
    damage_middle(store);
    ASSERT_EQ(header_mode(store), "1,1");
    const std::string bytes = read_file(store);

    released = false;
    hold_quick = true;
    const int held_before = held;
    auto opening = std::async(std::launch::async, [&] { return open_database_file(store, writer()); });
    ASSERT_TRUE(checks_held(held_before + 1));
    EXPECT_EQ(read_file(store), bytes);
    EXPECT_FALSE(fs::exists(store.string() + "-wal"));
    released = true;
    auto opened = opening.get();
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error_text().find("malformed"), std::string::npos) << opened.error_text();
    EXPECT_EQ(database_status_of(store).condition, database_condition::damaged);
    database_open_options reader;
    reader.may_write = false;
    EXPECT_FALSE(open_database_file(store, reader).ok());
    EXPECT_EQ(read_file(store), bytes);
    EXPECT_FALSE(fs::exists(store.string() + "-wal"));
    EXPECT_FALSE(fs::exists(store.string() + "-journal"));

    temp_env e;
    const fs::path sound = e.app() / "mirv.db";
    make_store(sound, 50);
    to_rollback_journal(sound);
    auto fine = open_database_file(sound, writer());
    ASSERT_TRUE(fine.ok()) << fine.error_text();
    open_store f{*fine};
    EXPECT_TRUE(database_status_of(sound).checked);
    EXPECT_EQ(exec_text(f.c.db, "INSERT INTO tasks (title) VALUES ('好')"), "");
    close_database_connection(f.c);
    EXPECT_EQ(header_mode(sound), "2,2");
}

// A rollback journal left beside a damaged file (an older program's crash) goes aside with it: left
// under the old name it would be rolled back onto the new store made there.
TEST_F(database_file_test, a_journal_beside_a_damaged_file_goes_aside_with_it) {
    make_store(store, 300);
    to_rollback_journal(store);
    damage_middle(store);
    const std::string bytes = read_file(store);
    ASSERT_FALSE(open_database_file(store, writer()).ok());
    ASSERT_EQ(database_status_of(store).condition, database_condition::damaged);
    const std::string journal = std::string(512, 'J') + "changes of a transaction never finished";
    test_support::write_file(store.string() + "-journal", journal);

    auto aside = set_aside_damaged_database(store);
    ASSERT_TRUE(aside.ok()) << aside.error_text();
    EXPECT_EQ(read_file(*aside), bytes);
    EXPECT_EQ(read_file(aside->string() + "-journal"), journal);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        EXPECT_FALSE(fs::exists(store.string() + suffix)) << suffix;

    auto fresh = open_database_file(store, writer());
    ASSERT_TRUE(fresh.ok()) << fresh.error_text();
    open_store n{*fresh};
    EXPECT_EQ(n.c.user_version, 0);
    EXPECT_EQ(exec_text(n.c.db, "CREATE TABLE t (v); INSERT INTO t VALUES (1)"), "");
    EXPECT_EQ(read_file(aside->string() + "-journal"), journal);
}

// ---- a file moved away -----------------------------------------------------------------------

// A connection knows when the file at its path is no longer the one it opened: moved away, a new
// one made there, or none at all. A new open is on the new file, with a record of its own.
TEST_F(database_file_test, a_connection_knows_its_file_was_moved) {
    make_store(store, 10);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    // The check's reader ends first: a reader still on the old file's WAL index (which keeps its
    // name beside the new file) would hold the new file's switch to WAL back.
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    EXPECT_FALSE(s.c.moved());
    fs::rename(store, app / "moved.db");
    EXPECT_TRUE(s.c.moved());
    make_store(store, 2);
    EXPECT_TRUE(s.c.moved());
    auto fresh = open_database_file(store, writer());
    ASSERT_TRUE(fresh.ok()) << fresh.error_text();
    open_store n{*fresh};
    EXPECT_FALSE(n.c.moved());
    EXPECT_NE(n.c.file, s.c.file);
    EXPECT_EQ(exec_text(n.c.db, "INSERT INTO tasks (title) VALUES ('新')"), "");
    EXPECT_EQ(test_support::store_number(store, "SELECT count(*) FROM tasks"), 3);
    fs::remove(store);
    EXPECT_TRUE(n.c.moved());
}

// ---- another program on the store ----------------------------------------------------------

using test_support::peer;
using test_support::peer_answer;
using test_support::peer_holding;

// Whether the kernel tells another process that this one holds SQLite's locks on the file.
bool process_locks(const fs::path& file) { return test_support::kernel_sees_lock(file); }

int count_titled(sqlite3* db, const std::string& title) {
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM tasks WHERE title = ?1", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    return n;
}

// Another program holds the file past the busy timeout (its exclusive lock, or a write
// transaction): a write (a statement, or a transaction that takes the lock at its start) answers
// the refusal with SQLite's words after it; nothing of it is written, the record stays as it was,
// a read under a write transaction goes on (under the exclusive lock it is no refusal either),
// and once the other program lets go the next write goes through.
TEST_F(database_file_test, a_write_refused_for_another_programs_lock_says_so) {
    for (const char* how : {"hold", "write"}) {
        SCOPED_TRACE(how);
        temp_env e;
        const fs::path file = e.app() / "mirv.db";
        make_store(file, 5);
        database_open_options o = writer();
        o.busy_timeout_ms = 50;
        auto opened = open_database_file(file, o);
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store page{*opened};
        ASSERT_TRUE(wait_database_checked(file, check_wait));
        {
            peer_holding other(file, how);
            ASSERT_TRUE(other.holding());
            const std::string busy = std::string(busy_refusal) + " (database is locked)";
            EXPECT_EQ(exec_text(page.c.db, "INSERT INTO tasks (title) VALUES ('锁着时写的')"), busy);
            EXPECT_EQ(exec_text(page.c.db, "BEGIN IMMEDIATE"), busy);
            const std::string read = exec_text(page.c.db, "SELECT count(*) FROM tasks");
            EXPECT_EQ(read.find(busy_refusal), std::string::npos) << read;
            if (std::string(how) == "write") {
                EXPECT_EQ(read, "");
            }
            EXPECT_EQ(database_status_of(file).condition, database_condition::ok);
            ASSERT_TRUE(other.let_go());
        }
        EXPECT_EQ(exec_text(page.c.db, "INSERT INTO tasks (title) VALUES ('放开后写的')"), "");
        EXPECT_EQ(count_titled(page.c.db, "放开后写的"), 1);
        EXPECT_EQ(count_titled(page.c.db, "锁着时写的"), 0);
    }
}

// Another program opens mirv.db, writes and closes it while the program's connections are open,
// after each way the program opens the file a second time (as the agent's pool does beside the
// page, as the widget reads it, as the agent's wait reads its version): the program still holds
// its locks on the file, so the other program does not take itself for the last user (the WAL
// and its index stay), and a row the program writes afterwards is read by that program's next
// connection.
TEST_F(database_file_test, another_program_on_the_store_keeps_meeting_the_programs_locks) {
    database_open_options reader;
    reader.may_write = false;
    const std::pair<const char*, std::function<std::optional<database_connection>(const fs::path&)>> second_opens[] = {
        {"a second writer", [](const fs::path& f) { return std::optional(*open_database_file(f, writer())); }},
        {"a reader", [&](const fs::path& f) { return std::optional(*open_database_file(f, reader)); }},
        {"the version read",
         [](const fs::path& f) {
             EXPECT_EQ(database_user_version(f), 5);
             return std::optional<database_connection>();
         }},
    };
    for (const auto& [name, open_again] : second_opens) {
        SCOPED_TRACE(name);
        temp_env e;
        const fs::path file = e.app() / "mirv.db";
        make_store(file, 50);
        auto first = open_database_file(file, writer());
        ASSERT_TRUE(first.ok()) << first.error_text();
        open_store page{*first};
        ASSERT_TRUE(wait_database_checked(file, check_wait));
        const bool locks_seen = process_locks(file);
        EXPECT_TRUE(locks_seen) << "the kernel tells of no lock of this process on the file";

        auto second = open_again(file);
        if (locks_seen) {
            EXPECT_TRUE(process_locks(file)) << "the second open dropped the locks";
        }
        const peer_answer wrote = peer(file, {"write", "外面写的"});
        ASSERT_TRUE(wrote.done) << wrote.err;
        EXPECT_TRUE(fs::exists(file.string() + "-wal")) << "the other program removed the WAL";
        EXPECT_TRUE(fs::exists(file.string() + "-shm"));
        EXPECT_EQ(count_titled(page.c.db, "外面写的"), 1);

        EXPECT_EQ(exec_text(page.c.db, "INSERT INTO tasks (title) VALUES ('之后写的')"), "");
        const peer_answer read = peer(file, {"count", "之后写的"});
        ASSERT_TRUE(read.done) << read.err;
        EXPECT_EQ(read.out, "1\n");
        if (second) close_database_connection(*second);
    }
}

// ---- a hot journal ---------------------------------------------------------------------------

// A store in rollback-journal mode whose first pages hold a table of its own (`other`), then the
// tasks: a writer of the tasks never touches the first pages.
void make_rollback_store(const fs::path& file) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    run(db, "CREATE TABLE other (v TEXT NOT NULL)");
    run(db,
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 400) "
        "INSERT INTO other SELECT printf('%.*c', 600, 'o') FROM c");
    sqlite3_close(db);
    make_store(file, 3000);
    to_rollback_journal(file);
}

// A store in rollback-journal mode whose writer died inside a transaction: a hot journal beside
// pages it had already changed. The check rolls back a private copy and checks that (the store
// itself is read only through SQLite, under a shared lock). One whose only harm is the
// interruption opens as before (SQLite's own recovery: its rows as before the transaction) and
// is switched to WAL; one damaged elsewhere besides is named damaged and kept byte for byte with
// its journal, which goes aside with it for a new store.
TEST_F(database_file_test, a_hot_journal_is_checked_on_a_rolled_back_copy) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged elsewhere besides" : "only interrupted");
        temp_env e;
        const fs::path file = e.app() / "mirv.db";
        const fs::path journal = file.string() + "-journal";
        make_rollback_store(file);
        if (damaged) test_support::damage_pages(file, 8, 10);  // pages of `other`
        const peer_answer died = peer(file, {"interrupt"});
        ASSERT_TRUE(died.done) << died.err;
        ASSERT_GT(fs::exists(journal) ? fs::file_size(journal) : 0, 0u) << "no hot journal left";
        const std::string bytes = read_file(file);
        const std::string journal_bytes = read_file(journal);
        ASSERT_EQ(header_mode(file), "1,1");

        database_open_options options = writer();
        options.newest_schema = 5;
        auto opened = open_database_file(file, options);
        if (damaged) {
            ASSERT_FALSE(opened.ok());
            EXPECT_NE(opened.error_text().find("malformed"), std::string::npos) << opened.error_text();
            const database_status st = database_status_of(file);
            EXPECT_EQ(st.condition, database_condition::damaged);
            EXPECT_TRUE(st.checked);
            EXPECT_EQ(read_file(file), bytes);
            EXPECT_EQ(read_file(journal), journal_bytes);
            EXPECT_FALSE(fs::exists(file.string() + "-wal"));
            auto aside = set_aside_damaged_database(file);
            ASSERT_TRUE(aside.ok()) << aside.error_text();
            EXPECT_EQ(read_file(*aside), bytes);
            EXPECT_EQ(read_file(aside->string() + "-journal"), journal_bytes);
        } else {
            ASSERT_TRUE(opened.ok()) << opened.error_text();
            open_store s{*opened};
            EXPECT_EQ(s.c.user_version, 5);
            EXPECT_FALSE(s.c.read_only);
            EXPECT_EQ(database_status_of(file).condition, database_condition::ok);
            EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('恢复之后')"), "");
            EXPECT_EQ(count_titled(s.c.db, "恢复之后"), 1);
            close_database_connection(s.c);
            EXPECT_EQ(test_support::store_number(file, "SELECT count(*) FROM tasks WHERE note LIKE 'y%'"), 0);
            EXPECT_EQ(test_support::store_number(file, "SELECT count(*) FROM tasks"), 3001);
            EXPECT_EQ(header_mode(file), "2,2");
            EXPECT_FALSE(fs::exists(journal));
        }
        // The private copy is gone either way.
        for (const auto& entry : fs::directory_iterator(fs::canonical(e.app())))
            EXPECT_EQ(entry.path().filename().string().rfind(".mirv-check-", 0), std::string::npos) << entry.path();
    }
}

// A store another program holds past the busy timeout when the program opens it (a viewer's read
// transaction, a writer's, an exclusive lock, waited out once before anything opens it): the open
// is refused without writing, switching or rolling back anything, the record says the store is
// held (and tells its listeners), and writes are held back; a check that could not run is no
// pass. Once the other program lets go, the next open gets through, and the listeners hear that
// too.
TEST_F(database_file_test, a_store_another_program_holds_is_said_and_opens_once_it_lets_go) {
    struct holder {
        const char* how;
        const char* said;  // in the open's failure
    };
    const holder holders[] = {
        {"read", "unable to switch to WAL: database is locked"},
        {"write", "unable to switch to WAL: database is locked"},
        // An exclusive lock keeps every reader out: said from the lock itself.
        {"hold", "another program holds an exclusive lock on it"},
    };
    database_open_options quick = writer();
    quick.busy_timeout_ms = 50;
    std::atomic<int> told{0};
    const std::uint64_t listener = on_database_status_change([&told] { ++told; });
    for (const holder& h : holders) {
        SCOPED_TRACE(h.how);
        const fs::path file = app / (std::string("held-") + h.how + ".db");
        make_store(file, 100);
        to_rollback_journal(file);
        const std::string bytes = read_file(file);
        {
            peer_holding other(file, h.how);
            ASSERT_TRUE(other.holding());
            const int told_before = told;
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto opened = open_database_file(file, quick);
                ASSERT_FALSE(opened.ok());
                EXPECT_EQ(opened.error_text().rfind(std::string(busy_refusal) + " (", 0), 0u) << opened.error_text();
                EXPECT_NE(opened.error_text().find(h.said), std::string::npos) << opened.error_text();
                const database_status st = database_status_of(file);
                EXPECT_EQ(st.condition, database_condition::unusable);
                EXPECT_EQ(st.cause, "busy");
                EXPECT_FALSE(database_usable(file));
            }
            EXPECT_GE(told - told_before, 2);
            ASSERT_TRUE(other.let_go());
        }
        EXPECT_EQ(read_file(file), bytes);
        EXPECT_EQ(header_mode(file), "1,1");

        const int told_before = told;
        auto again = open_database_file(file, quick);
        ASSERT_TRUE(again.ok()) << again.error_text();
        open_store s{*again};
        EXPECT_GT(told, told_before);
        EXPECT_EQ(database_status_of(file).condition, database_condition::ok);
        EXPECT_TRUE(database_usable(file));
        EXPECT_EQ(header_mode(file), "2,2");
        EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('让开之后')"), "");
    }
    remove_database_status_listener(listener);
}

// ---- a file moved away, continued ------------------------------------------------------------

// No commit is acknowledged into a file that is no longer the store: moved away between two
// statements of a transaction, or deleted, the commit is refused with words and the file moved
// away keeps what it had. A store made at the path meanwhile, while the old file's index is
// still there, is opened only once the old file's connections are gone.
TEST_F(database_file_test, no_commit_goes_into_a_file_moved_away) {
    using namespace database_test_hooks;
    hooks_reset reset;
    release_wait_ms = 50;
    make_store(store, 10);
    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    EXPECT_EQ(exec_text(s.c.db, "BEGIN"), "");
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('移走前开始')"), "");
    // Moved away alone: its WAL and index stay under the store's name.
    fs::rename(store, app / "moved.db");
    EXPECT_EQ(exec_text(s.c.db, "COMMIT"), replaced_refusal);
    EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('移走后')"), replaced_refusal);
    EXPECT_TRUE(s.c.stale());

    // Another file in its place: not opened beside the old file's connections (they share the
    // index's name), and opened once they are gone.
    fs::copy_file(app / "moved.db", store);
    auto beside = open_database_file(store, writer());
    ASSERT_FALSE(beside.ok());
    EXPECT_NE(beside.error_text().find(replaced_refusal), std::string::npos) << beside.error_text();
    close_database_connection(s.c);
    auto fresh = open_database_file(store, writer());
    ASSERT_TRUE(fresh.ok()) << fresh.error_text();
    open_store n{*fresh};
    EXPECT_EQ(exec_text(n.c.db, "INSERT INTO tasks (title) VALUES ('新的里面')"), "");
    EXPECT_EQ(count_titled(n.c.db, "移走前开始"), 0);
    close_database_connection(n.c);
    EXPECT_EQ(test_support::store_number(app / "moved.db", "SELECT count(*) FROM tasks"), 10);
}

// ---- logs that belong to another file ----------------------------------------------------

// Forty rows titled `title` written by another program into the store's WAL and left there (its
// last connection closed without copying them into the file), with user_version 6: the WAL holds
// the file's first page and the root of `tasks`, which any other store has too.
void leave_in_wal(const fs::path& file, const std::string& title) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    run(db, "PRAGMA wal_autocheckpoint = 0");
    run(db,
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 40) "
        "INSERT INTO tasks (title, note) SELECT '" +
            title + "', printf('%.*c', 200, 'w') FROM c");
    run(db, "PRAGMA user_version = 6");
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    ASSERT_GT(wal_size(file), 0u);
}

// The person's own store, made elsewhere in the folder: a few tasks of hers, fully in the file.
fs::path her_store(const fs::path& folder, const std::string& name = "hers.db") {
    const fs::path file = folder / name;
    make_store(file, 2);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    run(db, "INSERT INTO tasks (title) VALUES ('她的任务')");
    run(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    return file;
}

// The logs set beside a damaged name (which file they were read with nowhere): their names.
std::vector<std::string> logs_aside(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("mirv-damaged-", 0) == 0) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Another store put in the place of a damaged one, and of a read-only one, while the program's
// connections are open on the old one, its WAL holding rows never copied into it: the file is
// renamed over mirv.db alone, as a file manager puts a file in place. The connection that opens
// again reads the new file as it is (never through the old WAL), writes go into it, and once
// everything is closed the new file holds its rows and nothing of the old one; the old WAL is
// kept beside a damaged name.
TEST_F(database_file_test, another_store_put_in_place_is_never_read_through_the_old_wal) {
    for (const bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "in place of a damaged store" : "in place of a read-only store");
        temp_env e;
        const fs::path file = e.app() / "mirv.db";
        make_store(file, 3000);
        leave_in_wal(file, "旧库未并入");
        if (damaged)
            damage_middle(file);
        else
            ::chmod(file.c_str(), 0400);
        auto opened = open_database_file(file, writer());
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store old{*opened};
        ASSERT_TRUE(wait_database_checked(file, check_wait));
        EXPECT_EQ(database_status_of(file).condition,
                  damaged ? database_condition::damaged : database_condition::read_only);
        if (!damaged) {
            EXPECT_EQ(count_titled(old.c.db, "旧库未并入"), 40);
        }

        fs::rename(her_store(e.app()), file);
        EXPECT_TRUE(old.c.moved());
        // Its owner lets it go and opens the store again.
        close_database_connection(old.c);
        auto fresh = open_database_file(file, writer());
        ASSERT_TRUE(fresh.ok()) << fresh.error_text();
        open_store n{*fresh};
        EXPECT_FALSE(n.c.read_only);
        EXPECT_EQ(n.c.user_version, 5);
        EXPECT_EQ(count_titled(n.c.db, "她的任务"), 1);
        EXPECT_EQ(count_titled(n.c.db, "旧库未并入"), 0);
        EXPECT_EQ(exec_text(n.c.db, "INSERT INTO tasks (title) VALUES ('之后写的')"), "");
        close_database_connection(n.c);

        EXPECT_EQ(test_support::store_number(file, "SELECT count(*) FROM tasks"), 4);
        EXPECT_EQ(test_support::store_number(file, "SELECT count(*) FROM tasks WHERE title = '旧库未并入'"), 0);
        const auto aside = logs_aside(fs::canonical(e.app()));
        ASSERT_EQ(aside.size(), 2u) << testing::PrintToString(aside);
        EXPECT_NE(aside[0].find(".db-shm"), std::string::npos) << aside[0];
        EXPECT_NE(aside[1].find(".db-wal"), std::string::npos) << aside[1];
        EXPECT_GT(fs::file_size(fs::canonical(e.app()) / aside[1]), 0u);
    }
}

// Another program has the store open when the program's last connection closes, in a read
// transaction that keeps the last commits in the WAL; it then copies them into the file (a
// checkpoint changes the file, not the WAL) and keeps the file open. The WAL is that program's
// and the file's: the next open reads the file through it, moves nothing away under that
// program, and every row is there.
TEST_F(database_file_test, logs_another_program_has_open_stay_with_the_file) {
    make_store(store, 10);
    database_open_options o = writer();
    o.busy_timeout_ms = 50;
    peer_holding other(store, "checkpoint");
    {
        auto opened = open_database_file(store, o);
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store s{*opened};
        ASSERT_TRUE(wait_database_checked(store, check_wait));
        ASSERT_TRUE(other.holding());
        EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('最后写的')"), "");
    }
    ASSERT_GT(wal_size(store), 0u);
    ASSERT_TRUE(other.next("checkpointed"));

    auto again = open_database_file(store, writer());
    ASSERT_TRUE(again.ok()) << again.error_text();
    {
        open_store s{*again};
        EXPECT_EQ(count_titled(s.c.db, "最后写的"), 1);
        EXPECT_EQ(exec_text(s.c.db, "INSERT INTO tasks (title) VALUES ('再写的')"), "");
    }
    EXPECT_TRUE(logs_aside(app).empty()) << testing::PrintToString(logs_aside(app));
    ASSERT_TRUE(other.let_go());
    EXPECT_EQ(test_support::store_number(store, "SELECT count(*) FROM tasks"), 12);
    EXPECT_EQ(test_support::store_text(store, "PRAGMA integrity_check"), "ok");
}

// What the next start finds after a run that closed on a damaged store, its WAL holding rows
// never copied in (nothing copies into a damaged file): the store replaced by hand (renamed into
// place, written over in place, or deleted) is opened as it is now, and the old WAL goes beside
// a damaged name; the damaged store left as it is stays damaged with its WAL beside it.
TEST_F(database_file_test, the_next_open_never_reads_a_new_file_through_the_logs_of_a_damaged_one) {
    struct way {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& hers)> replace;
        int tasks;  // what the store holds afterwards; -1: still the damaged one
    };
    const way ways[] = {
        {"renamed into place", [](const fs::path& file, const fs::path& hers) { fs::rename(hers, file); }, 3},
        {"written over in place",
         [](const fs::path& file, const fs::path& hers) {
             std::ofstream(file, std::ios::binary | std::ios::trunc) << read_file(hers);
         },
         3},
        {"deleted", [](const fs::path& file, const fs::path&) { fs::remove(file); }, 0},
        {"left as it is", [](const fs::path&, const fs::path&) {}, -1},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        temp_env e;
        const fs::path file = e.app() / "mirv.db";
        make_store(file, 3000);
        leave_in_wal(file, "旧库未并入");
        damage_middle(file);
        {
            auto opened = open_database_file(file, writer());
            ASSERT_TRUE(opened.ok()) << opened.error_text();
            open_store s{*opened};
            ASSERT_TRUE(wait_database_checked(file, check_wait));
            ASSERT_EQ(database_status_of(file).condition, database_condition::damaged);
        }
        const std::uintmax_t wal_before = wal_size(file);
        ASSERT_GT(wal_before, 0u);
        w.replace(file, her_store(e.app()));

        auto opened = open_database_file(file, writer());
        if (w.tasks < 0) {
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(wal_size(file), wal_before);
            EXPECT_TRUE(logs_aside(fs::canonical(e.app())).empty());
            continue;
        }
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store s{*opened};
        if (w.tasks > 0) {
            EXPECT_EQ(s.c.user_version, 5);
            EXPECT_EQ(count_titled(s.c.db, "她的任务"), 1);
            EXPECT_EQ(count_titled(s.c.db, "旧库未并入"), 0);
        } else {
            EXPECT_EQ(s.c.user_version, 0);
        }
        close_database_connection(s.c);
        if (w.tasks > 0) {
            EXPECT_EQ(test_support::store_number(file, "SELECT count(*) FROM tasks"), w.tasks);
        }
        const auto aside = logs_aside(fs::canonical(e.app()));
        ASSERT_EQ(aside.size(), 2u) << testing::PrintToString(aside);
        EXPECT_EQ(fs::file_size(fs::canonical(e.app()) / aside[1]), wal_before);
    }
}

// The program killed while writing: its WAL holds a row not yet in the file. At the next open
// the same file is read through its own WAL (the row is there); a file renamed into its place
// meanwhile is not, and the WAL goes aside.
TEST_F(database_file_test, after_a_kill_the_wal_serves_its_own_file_only) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another file put in place after the kill" : "the same file");
        temp_env e;
        const fs::path file = e.app() / "mirv.db";
        make_store(file, 10);
        std::vector<std::string> argv{MIRV_STORE_PROGRAM, file.string(), "write", "杀掉前写的"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        gchar* out = nullptr;
        gint status = -1;
        ASSERT_TRUE(g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
                                 nullptr, &status, nullptr));
        const std::string said = out ? out : "";
        g_free(out);
        ASSERT_EQ(said, "written\n");
        ASSERT_GT(wal_size(file), 0u);
        if (replaced) fs::rename(her_store(e.app()), file);

        auto opened = open_database_file(file, writer());
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store s{*opened};
        EXPECT_EQ(count_titled(s.c.db, "杀掉前写的"), replaced ? 0 : 1);
        EXPECT_EQ(count_titled(s.c.db, "她的任务"), replaced ? 1 : 0);
        EXPECT_EQ(logs_aside(fs::canonical(e.app())).size(), replaced ? 2u : 0u);
    }
}

// The program's last writer on a sound store copies what was committed into the file before it
// goes, though readers of the program stay (a read-only connection never copies the WAL in): no
// row is left in a log for another file to be read through.
TEST_F(database_file_test, the_last_writer_folds_its_commits_into_the_file) {
    make_store(store, 100);
    database_open_options reader;
    reader.may_write = false;
    auto w = open_database_file(store, writer());
    ASSERT_TRUE(w.ok()) << w.error_text();
    auto r = open_database_file(store, reader);
    ASSERT_TRUE(r.ok()) << r.error_text();
    open_store rd{*r};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    EXPECT_EQ(exec_text(w->db, "INSERT INTO tasks (title) VALUES ('写完就走')"), "");
    ASSERT_GT(wal_size(store), 0u);
    close_database_connection(*w);
    EXPECT_EQ(wal_size(store), 0u);
    EXPECT_EQ(count_titled(rd.c.db, "写完就走"), 1);
    // Read without the WAL: the row is in the file itself.
    const fs::path copy = env.root / "copy.db";
    fs::copy_file(store, copy);
    EXPECT_EQ(test_support::store_number(copy, "SELECT count(*) FROM tasks WHERE title = '写完就走'"), 1);
}

// A store the program makes is the user's alone whatever the umask, and so are the logs SQLite
// makes beside it.
TEST_F(database_file_test, a_store_made_here_is_the_users_alone) {
    fs::create_directories(app);
    const mode_t old_umask = ::umask(022);
    auto opened = open_database_file(store, writer());
    ::umask(old_umask);
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    EXPECT_EQ(exec_text(s.c.db, "CREATE TABLE t (v); INSERT INTO t VALUES (1)"), "");
    for (const char* part : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(store.string() + part), 0600u) << part;
}

// ---- one record per file ------------------------------------------------------------------

// The threads of this process now.
std::size_t threads_now() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Opened and closed again and again (as the agent's pool does after every idle spell), a store
// keeps one record and one quick check's answer, and its check leaves no thread behind.
TEST_F(database_file_test, opens_after_every_connection_closed_keep_one_record) {
    using namespace database_test_hooks;
    make_store(store, 50);
    const std::size_t records_before = database_records_kept();
    const int quick_before = quick_checks;
    const std::size_t threads_before = threads_now();
    database_open_options reader;
    reader.may_write = false;
    for (int i = 0; i < 200; ++i) {
        auto opened = open_database_file(store, i % 2 ? reader : writer());
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        open_store s{*opened};
        if (i == 0) {
            ASSERT_TRUE(wait_database_checked(store, check_wait));
        }
        EXPECT_EQ(
            exec_text(s.c.db, i % 2 ? "SELECT count(*) FROM tasks" : "INSERT INTO tasks (title) VALUES ('又一轮')"),
            "");
    }
    EXPECT_EQ(database_records_kept(), records_before + 1);
    EXPECT_EQ(quick_checks, quick_before + 1);
    // (A thread of the store's snapshot that ended by itself, its last store gone while it worked,
    // may still be on its way out: waited for.)
    const auto deadline = std::chrono::steady_clock::now() + check_wait;
    while (threads_now() > threads_before + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(threads_now(), threads_before + 1);
    EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
    EXPECT_EQ(test_support::store_number(store, "SELECT count(*) FROM tasks"), 150);
}

// ---- what checks leave -------------------------------------------------------------------

// A process that is there until its input ends.
class live_process {
public:
    live_process() {
        std::vector<std::string> all{"cat"};
        std::vector<char*> argv{all[0].data(), nullptr};
        g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                 static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                 nullptr, &pid_, &in_, nullptr, nullptr, nullptr);
    }
    ~live_process() {
        ::close(in_);
        ::waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
    }
    long pid() const { return pid_; }

private:
    GPid pid_ = 0;
    int in_ = -1;
};

// The id of a process that has ended.
long ended_process() {
    std::vector<std::string> all{"true"};
    std::vector<char*> argv{all[0].data(), nullptr};
    GPid pid = 0;
    g_spawn_async(nullptr, argv.data(), nullptr,
                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                  nullptr);
    ::waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    return pid;
}

// The copy folders that checks killed in the middle of a copy left beside the store go at its
// first open of a run: those of processes that ended (and one of an earlier run that had this
// process's id); those of a process that runs stay, and so does anything not of a copy's making.
TEST_F(database_file_test, copy_folders_of_ended_checks_go_at_the_first_open) {
    make_store(store, 10);
    live_process running;
    struct folder {
        std::string name;
        bool goes;
    };
    const folder folders[] = {
        {".mirv-check-" + std::to_string(ended_process()) + "-a1b2c3", true},
        {".mirv-check-" + std::to_string(::getpid()) + "-d4e5f6", true},
        {".mirv-check-" + std::to_string(running.pid()) + "-g7h8i9", false},
    };
    for (const auto& f : folders)
        for (const char* part : {"", "-journal"})
            test_support::write_file(app / f.name / ("mirv.db" + std::string(part)), std::string(4096, 'c'));
    // A folder of that name holding something else: the copy's files go, the rest stays.
    const std::string mixed = ".mirv-check-" + std::to_string(ended_process()) + "-j0k1l2";
    test_support::write_file(app / mixed / "mirv.db", "copy");
    test_support::write_file(app / mixed / "notes.txt", "someone's");

    auto opened = open_database_file(store, writer());
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    open_store s{*opened};
    for (const auto& f : folders) EXPECT_EQ(fs::exists(app / f.name), !f.goes) << f.name;
    EXPECT_TRUE(fs::exists(app / folders[2].name / "mirv.db-journal"));
    EXPECT_FALSE(fs::exists(app / mixed / "mirv.db"));
    EXPECT_EQ(read_file(app / mixed / "notes.txt"), "someone's");
}

// A hot journal whose copy would not fit on the disk: the check could not run, which is said
// with the room needed and is no pass (nothing is written, switched or rolled back); with room
// again, the next open checks and opens it.
TEST_F(database_file_test, a_check_without_room_for_its_copy_is_no_pass) {
    using namespace database_test_hooks;
    hooks_reset reset;
    make_rollback_store(store);
    const peer_answer died = peer(store, {"interrupt"});
    ASSERT_TRUE(died.done) << died.err;
    const std::string bytes = read_file(store);
    const std::string journal = read_file(store.string() + "-journal");
    ASSERT_FALSE(journal.empty());

    free_bytes_said = 1 << 20;
    auto opened = open_database_file(store, writer());
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error_text().find("not enough free space"), std::string::npos) << opened.error_text();
    const database_status st = database_status_of(store);
    EXPECT_EQ(st.condition, database_condition::unusable);
    EXPECT_EQ(st.cause, "unchecked");
    EXPECT_EQ(read_file(store), bytes);
    EXPECT_EQ(read_file(store.string() + "-journal"), journal);
    for (const auto& entry : fs::directory_iterator(fs::canonical(app)))
        EXPECT_EQ(entry.path().filename().string().rfind(".mirv-check-", 0), std::string::npos) << entry.path();

    free_bytes_said = -1;
    auto again = open_database_file(store, writer());
    ASSERT_TRUE(again.ok()) << again.error_text();
    open_store s{*again};
    EXPECT_EQ(database_status_of(store).condition, database_condition::ok);
}

// A listener whose own work tells of a change (the agent server's pool closes its connections on
// a file written over, and the close sets the logs aside) hears of that change once its call is
// over, and nothing waits for ever: before, the call waited for its own lock.
TEST_F(database_file_test, a_change_told_from_inside_a_listener_is_heard_after_its_call) {
    make_store(store, 10);
    const fs::path other = app / "other.db";
    make_store(other, 3);
    auto kept = open_database_file(store, writer());
    ASSERT_TRUE(kept.ok()) << kept.error_text();
    open_store s{*kept};
    std::atomic<int> calls{0}, inside{0};
    std::atomic<bool> in_call{false}, overlapped{false};
    const std::uint64_t id = on_database_status_change([&] {
        if (in_call.exchange(true)) overlapped = true;
        if (calls++ == 0) {
            // The listener's work: a store opened and given up, which tells every listener.
            auto opened = open_database_file(other, writer());
            if (opened.ok()) {
                open_store o{*opened};
                ++inside;
            }
            forget_replaced_database(other);
        }
        in_call = false;
    });
    auto told = std::make_shared<std::promise<void>>();
    auto done = told->get_future();
    std::thread([told, path = store] {
        forget_replaced_database(path);
        told->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a listener waits for itself";
    remove_database_status_listener(id);
    EXPECT_EQ(inside.load(), 1);
    // For the change it was called for, and again for what its work told of (the other store's
    // check may tell of its answer too).
    EXPECT_GE(calls.load(), 2);
    EXPECT_FALSE(overlapped.load());
}

// The thread that moves every snapshot ends with the last one. A snapshot held on one store while
// the last one on another goes (one agent server starting as the one it replaces lets go) leaves
// the going one's end free: before, the new snapshot took over the ending thread, and the end
// waited as long as the new one lived (an agent server's stop on the event loop, for ever).
TEST_F(database_file_test, the_last_snapshot_going_as_another_is_taken_ends_at_once) {
    const fs::path other = app / "other.db";
    make_store(store, 3);
    make_store(other, 3);
    const auto spin = [](std::chrono::microseconds d) {
        const auto from = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - from < d) {}
    };
    for (int round = 0; round < 600; ++round) {
        auto opened = open_database_file(store, writer());
        ASSERT_TRUE(opened.ok()) << round << ": " << opened.error_text();
        database_connection going = *opened;
        // One side begins a little later each round, so that some open falls inside the close.
        const auto offset = std::chrono::microseconds((round * 37) % 3000 - 1000);
        std::atomic<bool> go{false};
        std::optional<database_connection> taken;
        std::thread taker([&] {
            while (!go.load()) {}
            spin(offset);
            auto t = open_database_file(other, writer());
            if (t.ok()) taken = *t;
        });
        auto ended = std::async(std::launch::async, [&] {
            while (!go.load()) {}
            spin(-offset);
            close_database_connection(going);
        });
        go = true;
        const bool in_time = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        taker.join();
        EXPECT_TRUE(taken) << round;
        if (taken) close_database_connection(*taken);
        ended.get();
        ASSERT_TRUE(in_time) << "round " << round << ": the close waited for the other store's snapshot";
    }
}

}  // namespace
}  // namespace mirv
