// What the integrity checks of mirv.db cost (runtime/store/database_file.hpp), on stores of 10,000 and
// 100,000 tasks with the program's schema and lived-in rows (notes, tags, subtasks):
//   - PRAGMA quick_check on a read-only connection beside a writing one, as the check runs it,
//     against its floor: one
//     read of every page of the file through a plain read() (the least any whole-file check can
//     cost), both with the file in the page cache (it was just written, and each is run 5 times;
//     the medians are printed);
//   - the daily full check (PRAGMA integrity_check(1), which also compares every index with its
//     table) on the same connection, against the quick_check;
//   - the check as the program runs it: open_database_file, then the wait until its answer
//     (from then on a write is let through; reads never wait for it), against the quick_check alone;
//   - a read sent right after the open, while the check runs, against the same read on an idle
//     store: what the check costs the first paint's reads;
//   - the bytes the daily full check reads (read() and pread() into the process, /proc/self/io
//     rchar: the files are in the system's page cache, so this is what SQLite asks of the file,
//     not what the disk delivers) as the program runs it (open_database_file, its check thread
//     with its page cache), against the file's size; beside it the same check on a connection
//     with SQLite's own page cache (about 2 MB), as it ran before the check sized its cache.

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/store/database_file.hpp"
#include "support/native.hpp"

// The check's hooks of this bench: the program's own times, unless a measure of the daily full
// check asks for it at once. Then the hook notes the bytes read when the first full check starts
// and when the next one would start (the first has ended), and holds that next one until the end.
namespace mirv::database_test_hooks {
namespace {
std::atomic<bool> full_now{false};
std::atomic<int> full_seen{0};
std::atomic<long long> full_rchar[2];
std::atomic<bool> released{false};
std::mutex hold_mutex;
std::condition_variable hold_cv;
}  // namespace

long long process_rchar();

void before_check(sqlite3*, bool full) {
    if (!full || !full_now) return;
    const int n = full_seen.fetch_add(1);
    if (n < 2) full_rchar[n] = process_rchar();
    hold_cv.notify_all();
    if (n == 0) return;
    std::unique_lock<std::mutex> lock(hold_mutex);
    hold_cv.wait(lock, [] { return released.load(); });
}

check_timing timing() {
    using std::chrono::milliseconds;
    if (full_now) return {milliseconds(60'000), milliseconds(0), milliseconds(0)};
    return {milliseconds(60'000), milliseconds(5 * 60'000), milliseconds(24 * 3600'000)};
}

// The bytes this process has read through read() and pread() so far.
long long process_rchar() { return bench::process_io("rchar:"); }
}  // namespace mirv::database_test_hooks

namespace {

namespace fs = std::filesystem;
using bench::check;
using bench::clock_type;
using bench::median;
using bench::ms_since;
using bench::read_text;
constexpr int runs = 5;

// A migrated store of `count` tasks: due dates over a year, a quarter with a note, one in ten a
// subtask, a fifth tagged; WAL mode, checkpointed.
void make_store(const fs::path& file, int count) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, read_text(MIRV_SCHEMA_SQL).c_str(), nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (const char* tag : {"工作", "家", "读书", "会议", "健康"}) {
        std::string sql = std::string("INSERT INTO tags (name, name_key) VALUES ('") + tag + "', '" + tag + "')";
        check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
    }
    sqlite3_stmt* task = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO tasks (title, note, due_at, priority, category_id, done, created_at, "
                             "updated_at, parent_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $7, $8)",
                             -1, &task, nullptr),
          db);
    sqlite3_stmt* link = nullptr;
    check(
        sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO task_tags (task_id, tag_id) VALUES ($1, $2)", -1, &link, nullptr),
        db);
    unsigned seed = 20250610;
    auto rand = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const std::int64_t now = 1765800000000;
    for (int i = 0; i < count; ++i) {
        std::string title = "任务 " + std::to_string(i + 1) + " 整理周报";
        std::string note = rand(4) == 0 ? "备注 " + std::to_string(i) + std::string(60, 'x') : "";
        sqlite3_bind_text(task, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(task, 2, note.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(task, 3, now + (static_cast<std::int64_t>(rand(425)) - 365) * 86'400'000);
        sqlite3_bind_int64(task, 4, rand(4));
        sqlite3_bind_int64(task, 5, rand(5));
        sqlite3_bind_int64(task, 6, rand(2));
        sqlite3_bind_int64(task, 7, now);
        sqlite3_bind_int64(task, 8, i > 10 && rand(10) == 0 ? 1 + rand(static_cast<unsigned>(i)) : 0);
        check(sqlite3_step(task), db);
        sqlite3_reset(task);
        if (rand(5) == 0) {
            sqlite3_bind_int64(link, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_int64(link, 2, 1 + rand(5));
            check(sqlite3_step(link), db);
            sqlite3_reset(link);
        }
    }
    sqlite3_finalize(task);
    sqlite3_finalize(link);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "PRAGMA user_version = 5; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

// A check on a read-only connection while a writing one is open, as the program runs it:
// quick_check at start, integrity_check(1) once a day.
double pragma_check_ms(const fs::path& file, const char* pragma) {
    sqlite3* writer = nullptr;
    check(sqlite3_open(file.c_str(), &writer), writer);
    check(sqlite3_exec(writer, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), writer);
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    auto t = clock_type::now();
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, pragma, -1, &st, nullptr), db);
    check(sqlite3_step(st), db);
    std::string answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    double ms = ms_since(t);
    sqlite3_close(db);
    sqlite3_close(writer);
    if (answer != "ok") {
        std::fprintf(stderr, "%s: %s\n", pragma, answer.c_str());
        std::exit(1);
    }
    return ms;
}

double quick_check_ms(const fs::path& file) { return pragma_check_ms(file, "PRAGMA quick_check"); }
double full_check_ms(const fs::path& file) { return pragma_check_ms(file, "PRAGMA integrity_check(1)"); }

double read_file_ms(const fs::path& file) {
    auto t = clock_type::now();
    int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 16);
    long long sum = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        sum += buf[0];
    }
    ::close(fd);
    double ms = ms_since(t);
    if (sum == 42) std::printf(" ");  // keeps the loop
    return ms;
}

// A day's tasks by their due time, through a connection of its own (schema read included).
constexpr const char* first_read =
    "SELECT id, title, due_at FROM tasks WHERE due_at >= $1 AND due_at < $2 ORDER BY due_at";

double first_read_ms(sqlite3* db) {
    auto t = clock_type::now();
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, first_read, -1, &st, nullptr), db);
    sqlite3_bind_int64(st, 1, 1765800000000);
    sqlite3_bind_int64(st, 2, 1765800000000 + 86'400'000);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {}
    check(rc, db);
    sqlite3_finalize(st);
    return ms_since(t);
}

// The program's way: open (the check starts on its own thread), a first read at once, and the
// wait until the check has answered; each time on a copy not opened before in this process.
struct program_run {
    double checked_ms;  // from the open until a write may go through
    double read_ms;     // the first read, sent while the check runs
};

program_run program_check(const fs::path& store, const fs::path& dir, int n) {
    // A file's record lives as long as the process: every run opens a path of its own.
    const fs::path copy = dir / (store.stem().string() + "-copy-" + std::to_string(n) + ".db");
    fs::copy_file(store, copy, fs::copy_options::overwrite_existing);
    (void)read_file_ms(copy);  // in the page cache, as the original
    mirv::database_open_options o;
    auto t = clock_type::now();
    auto opened = mirv::open_database_file(copy, o);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error_text().c_str());
        std::exit(1);
    }
    program_run r{};
    r.read_ms = first_read_ms(opened->db);
    if (!mirv::wait_database_checked(copy, std::chrono::minutes(5))) std::exit(1);
    r.checked_ms = ms_since(t);
    const auto status = mirv::database_status_of(copy);
    if (status.condition != mirv::database_condition::ok || !status.detail.empty()) {
        std::fprintf(stderr, "the check found: %s\n", status.detail.c_str());
        std::exit(1);
    }
    mirv::close_database_connection(*opened);
    fs::remove(copy);
    fs::remove(copy.string() + "-wal");
    fs::remove(copy.string() + "-shm");
    return r;
}

// The bytes the daily full check reads as the program runs it: on a copy not opened before in
// this process, the quick check first, then the full check at once (the hooks above).
long long program_full_check_bytes(const fs::path& store, const fs::path& dir) {
    namespace hooks = mirv::database_test_hooks;
    const fs::path copy = dir / (store.stem().string() + "-full.db");
    fs::copy_file(store, copy, fs::copy_options::overwrite_existing);
    (void)read_file_ms(copy);
    hooks::full_seen = 0;
    hooks::full_now = true;
    mirv::database_open_options o;
    auto opened = mirv::open_database_file(copy, o);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error_text().c_str());
        std::exit(1);
    }
    {
        std::unique_lock<std::mutex> lock(hooks::hold_mutex);
        if (!hooks::hold_cv.wait_for(lock, std::chrono::minutes(10), [] { return hooks::full_seen.load() >= 2; })) {
            std::fprintf(stderr, "the daily full check did not run\n");
            std::exit(1);
        }
    }
    hooks::full_now = false;
    const auto status = mirv::database_status_of(copy);
    if (status.condition != mirv::database_condition::ok) {
        std::fprintf(stderr, "the check found: %s\n", status.detail.c_str());
        std::exit(1);
    }
    // The next full check stays held until the end of the bench (its file's record lives as long
    // as the process).
    mirv::close_database_connection(*opened);
    return hooks::full_rchar[1] - hooks::full_rchar[0];
}

// The same check on a read-only connection with SQLite's own page cache.
long long plain_full_check_bytes(const fs::path& store) {
    const long long before = mirv::database_test_hooks::process_rchar();
    (void)full_check_ms(store);
    return mirv::database_test_hooks::process_rchar() - before;
}

double idle_read_ms(const fs::path& store) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    double ms = first_read_ms(db);
    sqlite3_close(db);
    return ms;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/mirv-bench-check-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    std::printf("integrity check of mirv.db (page cache warm: each file was just written and read; medians of %d)\n",
                runs);
    for (int count : {10'000, 100'000}) {
        const fs::path store = dir / ("store-" + std::to_string(count) + ".db");
        make_store(store, count);
        (void)read_file_ms(store);
        std::vector<double> check_ms, full_ms, read_ms, program_ms, during_ms, idle_ms;
        for (int i = 0; i < runs; ++i) {
            read_ms.push_back(read_file_ms(store));
            check_ms.push_back(quick_check_ms(store));
            full_ms.push_back(full_check_ms(store));
            auto p = program_check(store, dir, i);
            program_ms.push_back(p.checked_ms);
            during_ms.push_back(p.read_ms);
            idle_ms.push_back(idle_read_ms(store));
        }
        const double mib = static_cast<double>(fs::file_size(store)) / (1024.0 * 1024.0);
        const double q = median(check_ms), f = median(full_ms), r = median(read_ms), p = median(program_ms);
        const double d = median(during_ms), idle = median(idle_ms);
        std::printf("%7d tasks (%.1f MiB): quick_check %.1f ms; floor (read() of the whole file) %.2f ms: %.1fx\n",
                    count, mib, q, r, q / r);
        std::printf("%7d tasks: the daily full integrity_check %.1f ms; floor (quick_check) %.1f ms: %.1fx\n", count, f,
                    q, f / q);
        std::printf("%7d tasks: open until writes are let through %.1f ms; floor (quick_check alone) %.1f ms: %.2fx\n",
                    count, p, q, p / q);
        std::printf(
            "%7d tasks: the day's first read while the check runs %.2f ms; floor (same read, no check) %.2f ms: "
            "%.2fx\n",
            count, d, idle, d / idle);
        const double size = static_cast<double>(fs::file_size(store));
        const double full_bytes = static_cast<double>(program_full_check_bytes(store, dir));
        const double plain_bytes = static_cast<double>(plain_full_check_bytes(store));
        std::printf(
            "%7d tasks: bytes read by the daily full check %.1f MiB; floor (the file's size) %.1f MiB: %.2fx "
            "(goal <= 2); with SQLite's own page cache %.1f MiB: %.1fx\n",
            count, full_bytes / (1024.0 * 1024.0), size / (1024.0 * 1024.0), full_bytes / size,
            plain_bytes / (1024.0 * 1024.0), plain_bytes / size);
    }
    // The held full checks end: their files' records are closed with the process.
    mirv::interrupt_database_checks();
    mirv::database_test_hooks::released = true;
    mirv::database_test_hooks::hold_cv.notify_all();
    if (std::getenv("MIRV_BENCH_KEEP"))
        std::printf("stores kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return 0;
}
