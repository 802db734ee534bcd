/*
 * Turns SQLite result codes and a statement's first row into plain values that remain usable after
 * the statement is finalized.
 */
#include "runtime/sqlite_answers.hpp"

namespace mirv {

std::string sqlite_words(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

bool damage_code(int rc) {
    // An extended code keeps its primary code in the low byte: 779 (SQLITE_CORRUPT_INDEX) masks to
    // 11, SQLITE_CORRUPT.
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

first_row_answer first_row(sqlite3* db, const char* sql) {
    first_row_answer out;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            out.row = true;
            out.number = sqlite3_column_int64(st, 0);
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            out.text = text ? text : "";
        }
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
        // Code and message are read before `sqlite3_finalize`, since later calls on the connection
        // can replace them.
        out.rc = db ? sqlite3_extended_errcode(db) : rc;
        if (out.rc == SQLITE_OK) out.rc = rc;
        out.words = sqlite_words(db, rc);
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace mirv
