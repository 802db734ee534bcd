#pragma once
// The rows of a `select` as JSON text, written straight from the statement (no tree of values
// in between): an array of objects, one per row, its keys the column names in column order.
// Values by their SQLite type: an integer as written, a real as the JSON library writes a
// number, text as a JSON string (invalid UTF-8 replaced, as every dump of database text), a
// blob as an array of its byte values, NULL as null.

#include <sqlite3.h>

#include <string>

namespace mirv {

// Steps `stmt` to its end and appends its rows to `out` as one JSON array. Answers the code
// that ended the stepping: SQLITE_DONE when every row was written (else `out` is cut short).
// The columns are read at the first row: a statement prepared anew after a change of the
// schema ("SELECT *" after ALTER TABLE) may have others than before its first step.
int append_rows_json(std::string& out, sqlite3_stmt* stmt);

// The value of column `column` of the statement's current row, as JSON.
void append_column_json(std::string& out, sqlite3_stmt* stmt, int column);

}  // namespace mirv
