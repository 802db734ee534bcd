// Which frames of page 1 in a store's log tell of another store restored into it: the frames of
// the program's own giving of an identity never do, nor do the frames ahead of it, whenever the
// log is read.

#include "runtime/store_knowledge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t given = 4242;

void run(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
}

// A log whose commits each write page 1, as `steps` make them, copied from beside a database that
// is still open (nothing of it checkpointed).
struct log_copy {
    fs::path path;
    std::uint32_t frames = 0;
    std::uint64_t salts = 0;
};

log_copy make_log(const fs::path& folder, const std::vector<std::string>& steps) {
    static int made = 0;
    const fs::path db_path = folder / ("made-" + std::to_string(++made) + ".db");
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    run(db, "PRAGMA journal_mode=WAL");
    run(db, "CREATE TABLE first (v)");
    run(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    run(db, "PRAGMA wal_autocheckpoint=0");
    for (const auto& step : steps) run(db, step);
    log_copy out;
    out.path = db_path.string() + ".copied-wal";
    fs::copy_file(db_path.string() + "-wal", out.path, fs::copy_options::overwrite_existing);
    sqlite3_close(db);
    const auto size = fs::file_size(out.path);
    out.frames = static_cast<std::uint32_t>((size - 32) / (24 + 4096));
    const int fd = ::open(out.path.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char header[32] = {};
    EXPECT_EQ(::pread(fd, header, sizeof header, 0), 32);
    ::close(fd);
    std::memcpy(&out.salts, header + 16, 8);
    return out;
}

TEST(store_knowledge, frames_ahead_of_the_programs_own_giving_are_the_stores_own) {
    test_support::temp_dir dir;
    const std::string give = "PRAGMA application_id = " + std::to_string(given);
    struct row {
        const char* what;
        std::vector<std::string> steps;
        bool given_before_reading;  // the giving committed before the log was read
        std::optional<std::uint32_t> other;
        std::uint32_t identity;  // the store's identity as known after it
    };
    const row rows[] = {
        {"tables, then the giving, read after it",
         {"CREATE TABLE t1 (v)", "CREATE TABLE t2 (v)", give},
         true,
         {},
         given},
        {"a table, then the giving, read before it was noted", {"CREATE TABLE t1 (v)", give}, false, {}, given},
        {"the giving alone", {give}, true, {}, given},
        {"a store without identity restored after the giving",
         {"CREATE TABLE t1 (v)", give, "PRAGMA application_id = 0"},
         true,
         0u,
         0},
        {"another store's identity after the giving", {give, "PRAGMA application_id = 77"}, true, 77u, 77},
        {"another store's identity ahead of the giving", {"PRAGMA application_id = 77", give}, true, 77u, given},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const log_copy log = make_log(dir.path(), r.steps);
        ASSERT_GE(log.frames, r.steps.size());
        store_knowledge k;
        k.known = true;
        k.page_size = 4096;
        k.log_salts = log.salts;  // the log as it was when the program found it: empty
        note_identity_giving(k, given, false);
        if (r.given_before_reading) note_identity_giving(k, given, true);
        const int fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
        const log_news news = read_log_frames(k, fd, log.frames, log.salts);
        ::close(fd);
        EXPECT_TRUE(news.read);
        EXPECT_EQ(news.frames, log.frames);
        EXPECT_EQ(news.other_identity, r.other);
        if (!r.given_before_reading) note_identity_giving(k, given, true);
        EXPECT_EQ(k.identity, r.identity);
    }
}

}  // namespace
}  // namespace mirv
