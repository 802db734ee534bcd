// The first statement after the store has rested, against the same statement warm, at 10,000
// tasks: the SQL service called in-process (as the pages call it, without the IPC), on a mirv.db
// of the program's schema in a per-user folder of the bench's own. Once nothing has run on a
// connection for a moment, the service closes it (its log copied into the file), so the next
// statement opens the file anew: the store VFS's open, the file's judgement, journal_mode, the
// statement prepared again and every page it reads taken from the system's file cache again.
//
// Each round: the bench waits until the process holds no descriptor of mirv.db or its -wal any
// more (its /proc links, read without opening anything: the connection rested), then times the
// first statement, then the same statement again at once (warm: the connection open, the
// statement prepared, its pages in SQLite's cache). Two statements, each its own rounds:
//   - a read as the Today page sends it: the open tasks due in one day, by due time, 50 at most;
//   - a write: one task's updated_at set.
// Printed: the medians (and the largest) of both, the difference (goal: the first statement
// after a rest at most 5 ms more than a warm one), and beside it, for the record, the same
// statement on a new bare SQLite connection (unix VFS, journal_mode WAL, prepared, closed after).
// Caches: the system's file cache is warm for every run (the store was just written); SQLite's
// page cache is cold after a rest (the connection closed) and warm in the warm runs.

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/sql_service.hpp"
#include "support/bridge.hpp"
#include "support/native.hpp"
#include "support/store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int tasks = 10000;
constexpr int rounds = 15;
constexpr long long day_ms = 86400000LL;
constexpr long long first_due = 1765800000000LL;  // the first task's due time (support/store.hpp)

constexpr const char* read_sql =
    "SELECT id, title, note, due_at, priority, done FROM tasks WHERE done = 0 AND due_at >= $1 AND due_at < $2 "
    "ORDER BY due_at ASC, id ASC LIMIT 50";
constexpr const char* write_sql = "UPDATE tasks SET updated_at = $1 WHERE id = $2";

using bench::must;
using bench::send;

// Whether this process has the store or its log open (its descriptors' links in /proc).
bool holds(const fs::path& file) {
    const std::string names[] = {file.string(), file.string() + "-wal"};
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = fs::read_symlink(fd.path(), link_ec);
        if (!link_ec && (target == names[0] || target == names[1])) return true;
    }
    return false;
}

// Waits until the service has let go of the store (at most 30 s: then the bench says so).
void wait_rested(const fs::path& file) {
    const auto t = bench::clock_type::now();
    while (holds(file)) {
        if (bench::ms_since(t) > 30000) {
            std::fprintf(stderr, "the SQL service held mirv.db for 30 s after its last statement\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct statement {
    const char* name;
    const char* sql;
    bool read;
    mirv::json values(int round) const {
        if (read) {
            const long long from = first_due + (round * 37 % 400) * day_ms;
            return {from, from + day_ms};
        }
        return {1765900000000LL + round, 1 + round * 613 % tasks};
    }
};

double service_ms(mirv::app& a, const std::string& url, const statement& s, int round) {
    const auto t = bench::clock_type::now();
    must(send(a, s.read ? "plugin:sql|select" : "plugin:sql|execute",
              {{"db", url}, {"query", s.sql}, {"values", s.values(round)}})
             .get());
    return bench::ms_since(t);
}

// The same statement on a new bare connection: open (unix VFS), journal_mode WAL, prepare, run,
// close.
double bare_ms(const fs::path& file, const statement& s, int round) {
    const auto t = bench::clock_type::now();
    sqlite3* db = nullptr;
    bench::check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, "unix"), db);
    sqlite3_busy_timeout(db, 5000);
    bench::check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* st = nullptr;
    bench::check(sqlite3_prepare_v2(db, s.sql, -1, &st, nullptr), db);
    const auto v = s.values(round);
    for (int i = 0; i < static_cast<int>(v.size()); ++i) sqlite3_bind_int64(st, i + 1, v[i].get<long long>());
    bench::run_statement(db, st, false);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return bench::ms_since(t);
}

double largest(const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, x);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path schema = argc > 1 ? argv[1] : "tests/native/agent_server/schema.sql";
    std::string tmpl = (fs::temp_directory_path() / "mirv-bench-rest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const fs::path data = dir / "com.volenix.mirv";
    fs::create_directories(data);
    const fs::path file = data / "mirv.db";
    bench::make_task_store(file, schema, tasks, [](int i) { return i % 4 == 0 ? "备注 " + std::to_string(i) : ""; });
    (void)bench::read_text(file);

    mirv::fake_platform plat;
    mirv::app a(plat);
    a.register_service("sql", std::make_shared<mirv::sql_service>());
    const std::string url = "sqlite:" + file.string();
    must(send(a, "plugin:sql|load", {{"db", url}}).get());
    // The first open's quick check answers before a write may go through.
    if (!mirv::wait_database_checked(file, std::chrono::minutes(1))) {
        std::fprintf(stderr, "the quick check did not answer\n");
        return 1;
    }

    const statement statements[] = {{"read (Today's query: open tasks due in one day, 50 at most)", read_sql, true},
                                    {"write (one task's updated_at)", write_sql, false}};
    std::printf(
        "the first statement after the store rested, against the same statement warm: the SQL service in-process on "
        "mirv.db of %d tasks, %d rounds each (the service lets go of the file %lld ms after its last statement; each "
        "round waits until the process holds no descriptor of it); system file cache warm, SQLite's cache cold after "
        "the rest and warm in the warm run\n",
        tasks, rounds, static_cast<long long>(mirv::store_rest_after.count()));
    for (const auto& s : statements) {
        std::vector<double> rested, warm, bare;
        must(send(a, s.read ? "plugin:sql|select" : "plugin:sql|execute",
                  {{"db", url}, {"query", s.sql}, {"values", s.values(0)}})
                 .get());
        for (int r = 1; r <= rounds; ++r) {
            wait_rested(file);
            rested.push_back(service_ms(a, url, s, r));
            warm.push_back(service_ms(a, url, s, r));
        }
        wait_rested(file);
        for (int r = 1; r <= rounds; ++r) bare.push_back(bare_ms(file, s, r));
        const double after = bench::median(rested), floor = bench::median(warm), fresh = bench::median(bare);
        std::printf("%s \"%s\":\n", s.name, s.sql);
        std::printf("  first after a rest: median %.3f ms (largest %.3f ms)\n", after, largest(rested));
        std::printf("  warm (floor): median %.3f ms (largest %.3f ms)\n", floor, largest(warm));
        std::printf("  after a rest against warm: %+.3f ms (goal <= +5 ms), %.2fx\n", after - floor, after / floor);
        std::printf(
            "  for the record, a new bare SQLite connection (unix VFS: open, journal_mode=WAL, prepare, run, close): "
            "median %.3f ms; after a rest against it: %.2fx\n",
            fresh, after / fresh);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
