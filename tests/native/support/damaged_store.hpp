#pragma once
// SQLite stores for the tests of damaged and read-only files: a store of many tasks made by
// another program, and damage as a failing disk leaves it (pages overwritten with noise).

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace mirv::test_support {

namespace fs = std::filesystem;

inline void store_exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("sql: " + text + " in " + sql);
    }
}

// `rows` tasks of 200-byte notes in a `tasks` table with an index on its due times, in WAL mode,
// fully checkpointed, at user_version 5. With `schema`, that text makes the tables instead.
inline void make_task_store(const fs::path& file, int rows, const std::string& schema = "") {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot make " + file.string());
    store_exec(db, "PRAGMA journal_mode=WAL");
    store_exec(db, schema.empty() ? "CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL "
                                    "DEFAULT '', note TEXT NOT NULL DEFAULT '', due_at INTEGER NOT NULL DEFAULT 0); "
                                    "CREATE INDEX idx_tasks_due ON tasks(due_at)"
                                  : schema);
    store_exec(db, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(rows) +
                       ") INSERT INTO tasks (title, note, due_at) SELECT '任务 ' || i, printf('%.*c', 200, 'x'), i "
                       "FROM c");
    store_exec(db, "PRAGMA user_version = 5");
    store_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

// Opens `file` to read, waiting as any reader does while another connection of this process
// (a check, a closing writer's checkpoint) holds its lock for a moment. A file still held after
// that is a failure of the test, never an answer of 0 or "".
inline sqlite3* store_reader(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 10000);
    return db;
}

inline void store_not_held(sqlite3* db, int rc, const std::string& sql) {
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return;
    const std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(sql + ": " + why);
}

// The first column of the first row of `sql` on the file as a number (0 when the file cannot
// answer it).
inline int store_number(const fs::path& file, const std::string& sql) {
    sqlite3* db = store_reader(file);
    sqlite3_stmt* st = nullptr;
    int n = 0;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    store_not_held(db, rc, sql);
    sqlite3_close(db);
    return n;
}

// The first column of the first row of `sql` on the file, as text ("" when there is none).
inline std::string store_text(const fs::path& file, const std::string& sql) {
    sqlite3* db = store_reader(file);
    sqlite3_stmt* st = nullptr;
    std::string out;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out = text ? text : "";
    }
    sqlite3_finalize(st);
    store_not_held(db, rc, sql);
    sqlite3_close(db);
    return out;
}

// Overwrites `count` pages from page `first` (1-based) with noise.
inline void damage_pages(const fs::path& file, int first, int count) {
    const int size = store_number(file, "PRAGMA page_size");
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(first - 1) * size);
    const std::string noise(static_cast<std::size_t>(size) * count, '\x5a');
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// Twenty pages in the middle of the file.
inline void damage_middle(const fs::path& file) { damage_pages(file, store_number(file, "PRAGMA page_count") / 2, 20); }

// The first pages of the table `tasks`, from its root page on.
inline void damage_tasks_root(const fs::path& file) {
    damage_pages(file, store_number(file, "SELECT rootpage FROM sqlite_master WHERE name = 'tasks'"), 3);
}

// The size of the file's WAL (0 when there is none).
inline std::uintmax_t wal_size(const fs::path& file) {
    std::error_code ec;
    auto n = fs::file_size(file.string() + "-wal", ec);
    return ec ? 0 : n;
}

}  // namespace mirv::test_support
