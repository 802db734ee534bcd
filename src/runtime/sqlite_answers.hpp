#pragma once
// What SQLite answers, read the one way: its words for a failure, whether a code says the file is
// damaged, and the first row of a statement.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace mirv {

// SQLite's own words for a failed call on `db` (for the code alone when there is no connection).
std::string sqlite_words(sqlite3* db, int rc);

// Whether a result code (primary or extended) says the file is damaged: "file is not a
// database", "database disk image is malformed".
bool damage_code(int rc);

// The first column of the first row a statement answers.
struct first_row_answer {
    int rc = SQLITE_OK;       // SQLITE_OK, or the extended code of the failure
    bool row = false;         // a row came (a statement may answer none)
    std::int64_t number = 0;  // the column as an integer
    std::string text;         // the column as text ("" for none, or NULL)
    std::string words;        // SQLite's words for the failure
};

// Prepares `sql` on `db`, steps it once and finalizes it.
first_row_answer first_row(sqlite3* db, const char* sql);

}  // namespace mirv
