// The page cache of the store's connections (runtime/page_cache.hpp): it follows the file's
// size between SQLite's own 2,000 KiB and a cap, and a connection opened the one way the store
// is opened keeps a store of many tasks whole: a second read of every row reads nothing from
// the file.

#include "runtime/page_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/store/database_file.hpp"
#include "support/damaged_store.hpp"
#include "support/temp.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using test_support::temp_env;
constexpr std::int64_t MiB = 1024 * 1024;

std::int64_t number(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// Pages this connection has had to read from the file so far.
int cache_misses(sqlite3* db) {
    int now = 0, high = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 0);
    return now;
}

TEST(page_cache, follows_the_file_size_between_sqlites_own_and_a_cap) {
    struct row {
        std::int64_t bytes;
        page_cache_use use;
        std::int64_t kib;
    } rows[] = {
        {0, page_cache_use::connection, 2000},           // a new file: SQLite's own
        {-5, page_cache_use::connection, 2000},          // nothing readable
        {1 * MiB, page_cache_use::connection, 2000},     // a small store costs what it did
        {2 * MiB, page_cache_use::connection, 2560},     // a quarter more than the file
        {24 * MiB, page_cache_use::connection, 30720},   // 100,000 tasks fit whole
        {100 * MiB, page_cache_use::connection, 32768},  // the cap of a connection that stays open
        {100 * MiB, page_cache_use::check, 128000},      // the check's one pass holds more
        {1024 * MiB, page_cache_use::check, 131072},     // up to its own cap
    };
    for (const auto& r : rows)
        EXPECT_EQ(page_cache_kib(r.bytes, r.use), r.kib)
            << r.bytes << " bytes, check " << (r.use == page_cache_use::check);
}

TEST(page_cache, a_store_connection_keeps_a_large_store_whole) {
    temp_env env;
    const fs::path store = env.app() / "mirv.db";
    // About 10 MB of rows: five times SQLite's own cache.
    test_support::make_task_store(store, 40'000);
    const std::int64_t bytes = static_cast<std::int64_t>(fs::file_size(store));
    ASSERT_GT(bytes, 8 * MiB);

    database_open_options options;
    options.may_write = false;
    auto opened = open_database_file(store, options);
    ASSERT_TRUE(opened) << opened.error_text();
    sqlite3* db = opened->db;
    EXPECT_EQ(number(db, "PRAGMA cache_size"), -page_cache_kib(bytes, page_cache_use::connection));

    const std::string every_row = "SELECT sum(length(note)) FROM tasks";
    ASSERT_GT(number(db, every_row), 0);
    const int first = cache_misses(db);
    EXPECT_GT(first, static_cast<int>(bytes / 4096 / 2));
    ASSERT_GT(number(db, every_row), 0);
    EXPECT_EQ(cache_misses(db), first) << "the second read of every row went to the file";

    // SQLite's own cache would read it all again.
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_GT(number(plain, every_row), 0);
    const int plain_first = cache_misses(plain);
    ASSERT_GT(number(plain, every_row), 0);
    EXPECT_GT(cache_misses(plain) - plain_first, plain_first / 2);
    sqlite3_close(plain);

    EXPECT_TRUE(wait_database_checked(store, std::chrono::seconds(30)));
    close_database_connection(*opened);
}

TEST(page_cache, a_new_file_keeps_sqlites_own) {
    temp_env env;
    const fs::path store = env.app() / "mirv.db";
    fs::create_directories(store.parent_path());
    database_open_options options;
    options.may_write = true;
    options.create = true;
    auto opened = open_database_file(store, options);
    ASSERT_TRUE(opened) << opened.error_text();
    EXPECT_EQ(number(opened->db, "PRAGMA cache_size"), -2000);
    EXPECT_TRUE(wait_database_checked(store, std::chrono::seconds(30)));
    close_database_connection(*opened);

    // No connection: nothing happens.
    size_page_cache(nullptr, page_cache_use::check);
}

}  // namespace
}  // namespace mirv
