#pragma once
// What the SQL bridge lets a page do, and which files it lets a page open.
//
// Statements: an authorizer on every connection refuses ATTACH and DETACH, and with them
// VACUUM INTO (which attaches its target); `select` prepares exactly one statement that SQLite
// reports read-only, and no transaction statement, REINDEX or PRAGMA other than the reading ones.
//
// Files: a "sqlite:" url names an absolute path inside the per-user folder. Before anything is
// made, the folder is checked with every link resolved; a connection that may write then has
// its folders made (the user's alone) and checked again, and SQLite makes a missing file when it
// opens it (runtime/store/database_file.hpp makes it the user's alone). A connection that may not
// write needs the file there and makes nothing.

#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "runtime/result.hpp"

namespace mirv {

// The statement rules of one connection: installed on it once, then told before each
// statement is prepared which command prepares it. Lives as long as the connection.
struct sql_authorizer {
    bool select_mode = false;      // the statement being prepared comes from `select`
    const char* denied = nullptr;  // why the last refused statement was refused

    void install(sqlite3* db);
};

// The error text of a failed SQLite call: the authorizer's reason when it refused the
// statement, else SQLite's own message.
std::string sql_error_text(sqlite3* db, const sql_authorizer& rules, int rc, bool reading = false);
// The same as a failure, with the store's kind of refusal where it is one.
error sql_error(sqlite3* db, const sql_authorizer& rules, int rc, bool reading = false);

// Prepares the next statement of `text` from `pos` under the connection's rules and moves
// `pos` past it; a null statement means only white space or comments were left.
result<sqlite3_stmt*> sql_prepare_next(sqlite3* db, sql_authorizer& rules, const std::string& text, std::size_t& pos);

// Prepares the statement `select` runs for `query` and checks it: exactly one statement,
// read-only, no transaction statement, no REINDEX, no PRAGMA that sets a value. A null
// statement: the text holds none. The caller finalizes what it gets.
result<sqlite3_stmt*> sql_prepare_select(sqlite3* db, sql_authorizer& rules, const std::string& query);

// True when nothing but white space and semicolons is left of `text` from `pos` (then the
// statement before it was the text's only one). Comments answer false.
bool sql_blank_from(const std::string& text, std::size_t pos);

// The absolute file path named by a "sqlite:" url, normalised and, by its words, inside the
// per-user folder (links are checked when the file is opened).
result<std::filesystem::path> sql_database_path(const std::string& url);

// The db text of a read connection: "sqlite:" + path + "?mode=ro" names the same file as
// "sqlite:" + path, on a connection of its own that only reads (opened read-only, an existing
// file only, nothing made), so that a page can read the file at one instant (a transaction of
// reads) while its own writes go on through its other connection.
inline constexpr const char* sql_read_suffix = "?mode=ro";

struct sql_database_target {
    std::filesystem::path path;
    bool reader = false;  // the db text asked for a read connection
};

// The file a db text names (as sql_database_path) and whether it asks for a read connection.
result<sql_database_target> sql_database_url(const std::string& url);

// Readies the file at `path` (from sql_database_path) for opening: with links resolved its
// folder lies inside the per-user folder. When `may_write`, missing folders are made (0700) and
// checked again (the file itself is made by its open); otherwise the file must exist as a
// regular file, and nothing is made. No descriptor of the file is opened here.
result<void> sql_prepare_database_file(const std::filesystem::path& path, bool may_write);

}  // namespace mirv
