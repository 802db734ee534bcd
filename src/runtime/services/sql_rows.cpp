/*
 * Turns the rows of a prepared statement into JSON text, appended to the caller's string as SQLite
 * steps. The row loop writes brackets, commas and keys, and hands each cell to the column writer,
 * which picks the form by the cell's own storage class, so one column may mix types between rows.
 */
#include "runtime/services/sql_rows.hpp"

#include <cstdint>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/text.hpp"

namespace mirv {

void append_column_json(std::string& out, sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: out += std::to_string(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))); break;
        case SQLITE_FLOAT: out += dump_compact(json(sqlite3_column_double(stmt, i))); break;
        case SQLITE_TEXT: {
            // Text is fetched before its length, so the byte count is that of the UTF-8 form;
            // passing the count keeps embedded NULs.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            const auto n = p ? static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)) : 0;
            append_json_string(out, std::string_view(p ? p : "", n));
            break;
        }
        case SQLITE_BLOB: {
            // An empty blob comes back as a null pointer with length 0: the loop never reads it
            // and the value is []. Bytes 0x01 0xFF give [1,255].
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
            int n = sqlite3_column_bytes(stmt, i);
            out += '[';
            for (int k = 0; k < n; ++k) {
                if (k > 0) out += ',';
                out += std::to_string(static_cast<int>(p[k]));
            }
            out += ']';
            break;
        }
        default: out += "null"; break;
    }
}

int append_rows_json(std::string& out, sqlite3_stmt* stmt) {
    int columns = 0;
    std::vector<std::string> keys;  // each written once: the name as a JSON string and its colon
    out += '[';
    int rc;
    bool first_row = true;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (first_row) {
            columns = sqlite3_column_count(stmt);
            keys.reserve(static_cast<std::size_t>(columns));
            for (int i = 0; i < columns; ++i) {
                const char* n = sqlite3_column_name(stmt, i);
                std::string key;
                // Column names are escaped here once; duplicate names stay duplicate keys in each
                // object.
                append_json_string(key, n ? n : "");
                key += ':';
                keys.push_back(std::move(key));
            }
        } else {
            out += ',';
        }
        first_row = false;
        out += '{';
        for (int i = 0; i < columns; ++i) {
            if (i > 0) out += ',';
            out += keys[static_cast<std::size_t>(i)];
            append_column_json(out, stmt, i);
        }
        out += '}';
    }
    // No rows at all gives [].
    if (rc == SQLITE_DONE) out += ']';
    return rc;
}

}  // namespace mirv
