#include "runtime/page_cache.hpp"

#include <algorithm>
#include <string>

#include "runtime/sqlite_answers.hpp"

namespace mirv {

namespace {

// SQLite's own cache: 2,000 KiB.
constexpr std::int64_t default_kib = 2000;
// A connection that stays open keeps at most this much: a store of 100,000 tasks (about 25 MB)
// fits whole.
constexpr std::int64_t connection_cap_kib = 32 * 1024;
// The check's one pass keeps at most this much.
constexpr std::int64_t check_cap_kib = 128 * 1024;

// The value of a one-row pragma; -1 when it cannot be read.
std::int64_t pragma_value(sqlite3* db, const char* sql) {
    const first_row_answer a = first_row(db, sql);
    return a.rc == SQLITE_OK && a.row ? a.number : -1;
}

}  // namespace

std::int64_t page_cache_kib(std::int64_t file_bytes, page_cache_use use) {
    const std::int64_t bytes = std::max<std::int64_t>(file_bytes, 0);
    // A quarter more than the file: room for what it grows by while the connection is open.
    const std::int64_t want = (bytes + bytes / 4 + 1023) / 1024;
    const std::int64_t cap = use == page_cache_use::check ? check_cap_kib : connection_cap_kib;
    return std::clamp(want, default_kib, cap);
}

void size_page_cache(sqlite3* db, page_cache_use use) {
    if (!db) return;
    const std::int64_t pages = pragma_value(db, "PRAGMA page_count");
    const std::int64_t page_size = pragma_value(db, "PRAGMA page_size");
    if (pages < 0 || page_size <= 0) return;
    const std::string sql = "PRAGMA cache_size = -" + std::to_string(page_cache_kib(pages * page_size, use));
    (void)sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace mirv
