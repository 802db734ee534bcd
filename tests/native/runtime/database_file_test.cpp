// The one way mirv.db is opened (runtime/database_file.hpp): the per-user folder at its real
// path, a link as the file refused, a damaged file found before anything writes to it and kept
// as it is, a read-only file opened read-only, a damaged file set aside for a new one, and the
// problems of the per-user folder itself.

#include "runtime/database_file.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/base_dirs.hpp"
#include "runtime/paths.hpp"
#include "support/damaged_store.hpp"
#include "support/temp.hpp"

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

// "database disk image is malformed" from any statement of any connection, after the check had
// passed: from then on the other connections' writes are refused too.
TEST_F(database_file_test, a_malformed_answer_at_any_time_stops_every_writer) {
    make_store(store, 3000);
    auto writer_conn = open_database_file(store, writer());
    ASSERT_TRUE(writer_conn.ok()) << writer_conn.error_text();
    open_store w{*writer_conn};
    ASSERT_TRUE(wait_database_checked(store, check_wait));
    ASSERT_EQ(database_status_of(store).condition, database_condition::ok);

    // Another program breaks the file behind the program's back.
    damage_tasks_root(fs::canonical(app) / "mirv.db");
    database_open_options reader;
    reader.may_write = false;
    auto r = open_database_file(store, reader);
    ASSERT_TRUE(r.ok()) << r.error_text();
    open_store rd{*r};
    EXPECT_NE(exec_text(rd.c.db, "SELECT sum(length(note)) FROM tasks"), "");
    EXPECT_EQ(database_status_of(store).condition, database_condition::damaged);
    EXPECT_EQ(exec_text(w.c.db, "INSERT INTO tasks (title) VALUES ('写入')"), damaged_refusal);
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

// The per-user folder itself: made when missing, fine when writable, and what keeps it from
// being written otherwise (this user's own folder without write permission, a file in its place).
TEST_F(database_file_test, the_data_folder_problems_name_the_folder_and_the_cause) {
    EXPECT_FALSE(data_folder_problem().has_value());
    EXPECT_TRUE(fs::is_directory(app));

    ::chmod(app.c_str(), 0500);
    auto locked = data_folder_problem();
    ::chmod(app.c_str(), 0700);
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(locked->path, app);
    EXPECT_EQ(locked->cause, "no_permission");
    EXPECT_FALSE(locked->user.empty());

    fs::remove_all(env.root / "data");
    test_support::write_file(env.root / "data", "not a folder");
    auto blocked = data_folder_problem();
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(blocked->path, env.root / "data");
    EXPECT_EQ(blocked->cause, "not_a_folder");
}

}  // namespace
}  // namespace mirv
