// What the store file's judgement costs a write (runtime/store/vfs.hpp): an agent's write, as its
// create_task makes it (the row inserted in a transaction of its own, then read back for the
// answer), through the program's own path (open_database_file: the store VFS, the judgement
// before each statement and at the commit) against the same statements through SQLite's own unix
// VFS with nothing around them, on two copies of one store of 3,000 tasks, the rounds of the two
// taken in turn (the files in the page cache from the first round on: they were just written).
// Printed: the median time of a write and the ratio to the floor (goal: at most 1.1), the reads
// of the file each write makes (/proc/self/io syscr, both), and two costs that come only when
// another program has written the file: the first write after a `truncate` of the file to its
// own size (the file read whole and compared), and a scan of every task through the program's
// path against the floor.

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/store/database_file.hpp"
#include "support/native.hpp"
#include "support/store.hpp"

namespace {

namespace fs = std::filesystem;
using bench::check;
using bench::clock_type;
using bench::median;
using bench::ms_since;

constexpr int tasks = 3000;
constexpr int writes_per_round = 500;
constexpr int rounds = 7;

double cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The statements of one agent write, through the program's path (`judged`) or bare.
struct writer {
    sqlite3* db = nullptr;
    bool judged = false;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* read_back = nullptr;
    int n = 0;

    void prepare() {
        check(sqlite3_prepare_v3(db,
                                 "INSERT INTO tasks (title, note, due_at, priority, created_at, updated_at) VALUES "
                                 "(?1, ?2, ?3, 2, ?4, ?4)",
                                 -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr),
              db);
        check(sqlite3_prepare_v3(db, "SELECT id, title, note, due_at, priority, done FROM tasks WHERE id = ?1", -1,
                                 SQLITE_PREPARE_PERSISTENT, &read_back, nullptr),
              db);
    }
    void step(sqlite3_stmt* st) { bench::run_statement(db, st, judged); }
    void write_one() {
        const std::string title = "代理写的 " + std::to_string(++n);
        sqlite3_bind_text(insert, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, "从代理写入", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, 1765800000000LL + n);
        sqlite3_bind_int64(insert, 4, 1765800000000LL);
        step(insert);
        sqlite3_bind_int64(read_back, 1, sqlite3_last_insert_rowid(db));
        step(read_back);
    }
    int scan() {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, "SELECT sum(length(note) + length(title)) FROM tasks", -1, &st, nullptr), db);
        if (judged) (void)mirv::database_may_write(db, st);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {}
        sqlite3_finalize(st);
        return rc;
    }
    void close_bare() {
        sqlite3_finalize(insert);
        sqlite3_finalize(read_back);
        sqlite3_close(db);
    }
};

}  // namespace

int main() {
    char dir_template[] = "/tmp/mirv-bench-store-write-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const fs::path dir = dir_template;
    const fs::path program_file = dir / "program" / "mirv.db";
    const fs::path floor_file = dir / "floor" / "mirv.db";
    fs::create_directories(program_file.parent_path());
    fs::create_directories(floor_file.parent_path());
    // A quarter of the tasks with a note.
    bench::make_task_store(program_file, MIRV_SCHEMA_SQL, tasks,
                           [](int i) { return i % 4 == 0 ? std::string(200, 'n') : std::string(); });
    fs::copy_file(program_file, floor_file);

    mirv::database_open_options options;
    options.may_write = true;
    auto opened = mirv::open_database_file(program_file, options);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error_text().c_str());
        return 1;
    }
    (void)mirv::wait_database_checked(program_file, std::chrono::seconds(60));
    writer program{opened->db, true};
    program.prepare();
    writer bare;
    check(sqlite3_open_v2(floor_file.c_str(), &bare.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, "unix"), bare.db);
    check(sqlite3_exec(bare.db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), bare.db);
    sqlite3_busy_timeout(bare.db, 5000);
    bare.prepare();

    std::vector<double> program_us, bare_us, program_cpu, bare_cpu, program_reads, bare_reads;
    for (int round = 0; round < rounds; ++round) {
        for (writer* w : {&program, &bare}) {
            const long long reads_before = bench::process_io("syscr:");
            const double cpu_before = cpu_us();
            const auto t = clock_type::now();
            for (int i = 0; i < writes_per_round; ++i) w->write_one();
            const double us = ms_since(t) * 1000.0 / writes_per_round;
            (w == &program ? program_cpu : bare_cpu).push_back((cpu_us() - cpu_before) / writes_per_round);
            const double reads = static_cast<double>(bench::process_io("syscr:") - reads_before) / writes_per_round;
            (w == &program ? program_us : bare_us).push_back(us);
            (w == &program ? program_reads : bare_reads).push_back(reads);
        }
    }
    const double p = median(program_us), b = median(bare_us);
    std::printf(
        "agent write (insert + read back, %d tasks): program's VFS %.1f us, SQLite's unix VFS %.1f us: "
        "%.2fx the floor (goal <= 1.1x)\n",
        tasks, p, b, p / b);
    std::printf(
        "  CPU time of a write (this thread; the time above is mostly the WAL's sync to the disk): "
        "program %.1f us, floor %.1f us: %.2fx\n",
        median(program_cpu), median(bare_cpu), median(program_cpu) / median(bare_cpu));
    std::printf(
        "  read calls a write makes: program %.1f, floor %.1f (the program's extra ones ask the kernel's "
        "watch of the file whether another program wrote it: answered at once, no file read)\n",
        median(program_reads), median(bare_reads));

    // Another program writes the file (the same bytes: truncate to its own size): the next write
    // reads it whole and compares it, once.
    std::vector<double> after_other;
    for (int i = 0; i < rounds; ++i) {
        const std::string cmd = "truncate -r '" + program_file.string() + "' '" + program_file.string() + "'";
        if (std::system(cmd.c_str()) != 0) return 1;
        const auto t = clock_type::now();
        program.write_one();
        after_other.push_back(ms_since(t) * 1000.0);
    }
    std::printf(
        "the first write after another program wrote the file (read whole, %lld KB): %.0f us, %.1fx a "
        "write\n",
        static_cast<long long>(fs::file_size(program_file) / 1024), median(after_other), median(after_other) / p);

    std::vector<double> program_scan, bare_scan;
    for (int i = 0; i < rounds; ++i) {
        auto t = clock_type::now();
        program.scan();
        program_scan.push_back(ms_since(t));
        t = clock_type::now();
        bare.scan();
        bare_scan.push_back(ms_since(t));
    }
    std::printf("a scan of every task (warm): program's VFS %.2f ms, SQLite's unix VFS %.2f ms: %.2fx the floor\n",
                median(program_scan), median(bare_scan), median(program_scan) / median(bare_scan));

    sqlite3_finalize(program.insert);
    sqlite3_finalize(program.read_back);
    mirv::close_database_connection(*opened);
    bare.close_bare();
    fs::remove_all(dir);
    return 0;
}
