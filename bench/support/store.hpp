#pragma once
// What the store benchmarks share beside native.hpp: a store of tasks made with the program's
// schema, and a statement run to its end through the program's judgement of the file or bare.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/store/database_file.hpp"
#include "native.hpp"

namespace bench {

// A store of `count` tasks with the program's schema (the statements of the file `schema`), made
// in one transaction: task i titled "任务 i", due an hour after the one before, its note `note(i)`;
// then switched to WAL mode, with nothing left in its WAL.
template <class Note>
void make_task_store(const std::filesystem::path& file, const std::filesystem::path& schema, int count, Note note) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, read_text(schema).c_str(), nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(
              db, "INSERT INTO tasks (title, note, due_at, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)", -1, &st,
              nullptr),
          db);
    for (int i = 0; i < count; ++i) {
        const std::string title = "任务 " + std::to_string(i);
        const std::string text = note(i);
        sqlite3_bind_text(st, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, 1765800000000LL + i * 3600000LL);
        check(sqlite3_step(st), db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// Runs a statement to its end and resets it. `judged`: first through the program's judgement
// (database_may_write), as the program runs its statements; a refusal ends the benchmark with
// its words.
inline void run_statement(sqlite3* db, sqlite3_stmt* st, bool judged) {
    if (judged) {
        if (auto may = mirv::database_may_write(db, st); !may) {
            std::fprintf(stderr, "refused: %s\n", may.error_text().c_str());
            std::exit(1);
        }
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {}
    check(rc, db);
    sqlite3_reset(st);
}

}  // namespace bench
