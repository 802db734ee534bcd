// What opening a large mirv.db costs through the program's own path (runtime/store/database_file.hpp:
// the store VFS, its judgement of the file, the quick check at the first open) against the same
// store opened through SQLite's own unix VFS with nothing around it. The store: 300 MiB (about
// 75,000 tasks, each with a note of a few KB) with the program's schema, made once in a folder of
// the bench's own (MIRV_BENCH_STORE_MIB sets another size). Every run is a process of its own, so
// that its peak memory (VmHWM) is its own; the runs of the floor and of the program are taken in
// turn. Printed, as medians:
//   - the first answer: the open as the pages open the store, then SELECT count(*) FROM tasks
//     through the program's statement path; floor: sqlite3_open_v2 on the unix VFS, journal_mode
//     WAL, the same statement;
//   - the quick check's answer (from the open until a write may go through); floor: the same as
//     above, then PRAGMA quick_check on that connection;
//   - the peak memory of the process until then, and what it grew by from before the open;
//   - the first write after another program (a process with plain SQLite) inserted a task and
//     checkpointed the store with wal_checkpoint(TRUNCATE): the time of that write, and the peak
//     memory while it ran (the high-water mark is set back to the resident size just before it,
//     /proc/self/clear_refs); floor: the same on a connection of the unix VFS.

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/store/database_file.hpp"
#include "support/native.hpp"
#include "support/store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int runs = 5;
// A note of this many bytes gives each task a page of its own: 75,000 tasks make 300 MiB.
constexpr std::size_t note_bytes = 3800;

// What a run measured, by name: its process prints "name value" pairs on one line.
using measures = std::map<std::string, double>;

double mib(double kb) { return kb / 1024.0; }
long long rss_kb() { return bench::process_counter("status", "VmRSS:"); }
long long peak_kb() { return bench::process_counter("status", "VmHWM:"); }

// Sets this process's peak resident size back to its resident size now; false where the kernel
// does not allow it.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    bench::check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
    return st;
}

// The store as a run opens it: through the program's path (`judged`) or bare.
struct store {
    bool judged = false;
    mirv::database_connection conn;  // judged
    sqlite3* db = nullptr;

    void open(const fs::path& file) {
        if (judged) {
            mirv::database_open_options options;  // as the pages open it: may write, never made here
            options.may_write = true;
            options.create = false;
            auto opened = mirv::open_database_file(file, options);
            if (!opened) {
                std::fprintf(stderr, "open: %s\n", opened.error_text().c_str());
                std::exit(1);
            }
            conn = std::move(*opened);
            db = conn.db;
            return;
        }
        bench::check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, "unix"), db);
        sqlite3_busy_timeout(db, 5000);
        bench::check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
    }
    void run(const char* sql) {
        sqlite3_stmt* st = prepare(db, sql);
        bench::run_statement(db, st, judged);
        sqlite3_finalize(st);
    }
    // Until a write may go through: the program's quick check answered; bare, the same check.
    void wait_checked(const fs::path& file) {
        if (judged) {
            if (!mirv::wait_database_checked(file, std::chrono::minutes(10))) {
                std::fprintf(stderr, "the quick check did not answer\n");
                std::exit(1);
            }
            const auto status = mirv::database_status_of(file);
            if (status.condition != mirv::database_condition::ok) {
                std::fprintf(stderr, "the check found: %s %s\n", status.cause.c_str(), status.detail.c_str());
                std::exit(1);
            }
            return;
        }
        sqlite3_stmt* st = prepare(db, "PRAGMA quick_check");
        bench::check(sqlite3_step(st), db);
        const std::string answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        if (answer != "ok") {
            std::fprintf(stderr, "quick_check: %s\n", answer.c_str());
            std::exit(1);
        }
    }
    void close() {
        if (judged)
            mirv::close_database_connection(conn);
        else
            sqlite3_close(db);
    }
};

constexpr const char* count_tasks = "SELECT count(*) FROM tasks";
constexpr const char* write_task =
    "INSERT INTO tasks (title, note, due_at, priority, created_at, updated_at) VALUES "
    "('打开后的第一笔', '', 1765800000000, 2, 1765800000000, 1765800000000)";

// A run of the open: to the first answer, to the check's answer.
int open_run(const fs::path& file, bool judged) {
    store s{judged};
    const long long before = rss_kb();
    const auto t = bench::clock_type::now();
    s.open(file);
    s.run(count_tasks);
    const double first = bench::ms_since(t);
    const long long first_peak = peak_kb();
    s.wait_checked(file);
    const double checked = bench::ms_since(t);
    std::printf("first %f checked %f before %lld first_peak %lld peak %lld\n", first, checked, before, first_peak,
                peak_kb());
    s.close();
    return 0;
}

// Another program writes the store: a task inserted, then the store checkpointed with its WAL cut
// to nothing. Exits 0 when the checkpoint went through, 2 when a reader held it back.
int other_program(const fs::path& file) {
    sqlite3* db = nullptr;
    bench::check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
    sqlite3_busy_timeout(db, 5000);
    bench::check(sqlite3_exec(db, "INSERT INTO tasks (title, created_at, updated_at) VALUES ('另一个程序写的', 1, 1)",
                              nullptr, nullptr, nullptr),
                 db);
    sqlite3_stmt* st = prepare(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    bench::check(sqlite3_step(st), db);
    const bool held_back = sqlite3_column_int(st, 0) != 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return held_back ? 2 : 0;
}

// A run of the first write after another program's: the store open and read (and let write),
// the other program's write and checkpoint, then the write.
int write_run(const fs::path& file, bool judged) {
    store s{judged};
    s.open(file);
    s.run(count_tasks);
    if (judged) s.wait_checked(file);
    const int other = std::system((quoted(fs::read_symlink("/proc/self/exe")) + " other " + quoted(file)).c_str());
    if (!WIFEXITED(other) || (WEXITSTATUS(other) != 0 && WEXITSTATUS(other) != 2)) {
        std::fprintf(stderr, "the other program failed\n");
        return 1;
    }
    const bool reset = reset_peak();
    const long long before = rss_kb();
    const auto t = bench::clock_type::now();
    s.run(write_task);
    const double ms = bench::ms_since(t);
    std::printf("write %f before %lld peak %lld reset %d checkpointed %d\n", ms, before, peak_kb(), reset ? 1 : 0,
                WEXITSTATUS(other) == 0 ? 1 : 0);
    s.close();
    return 0;
}

// Runs this program again as one run ("open" or "write", floor or program) and reads what it
// measured.
measures run_process(const fs::path& self, const char* role, const fs::path& file) {
    const std::string cmd = quoted(self) + " " + role + " " + quoted(file);
    FILE* out = ::popen(cmd.c_str(), "r");
    std::string text;
    char buf[512];
    while (out && std::fgets(buf, sizeof buf, out)) text += buf;
    if (!out || ::pclose(out) != 0) {
        std::fprintf(stderr, "the run \"%s\" failed\n", role);
        std::exit(1);
    }
    measures m;
    std::istringstream in(text);
    std::string name;
    double value = 0;
    while (in >> name >> value) m[name] = value;
    return m;
}

// The median of a measure, less another of the same run (none: 0).
double median_of(const std::vector<measures>& all, const char* name, const char* less = nullptr) {
    std::vector<double> v;
    for (const auto& m : all) v.push_back(m.at(name) - (less ? m.at(less) : 0.0));
    return bench::median(v);
}

int count_of(const std::vector<measures>& all, const char* name) {
    int n = 0;
    for (const auto& m : all) n += m.at(name) != 0 ? 1 : 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) {
        const std::string role = argv[1];
        const fs::path file = argv[2];
        if (role == "open-floor" || role == "open-program") return open_run(file, role == "open-program");
        if (role == "write-floor" || role == "write-program") return write_run(file, role == "write-program");
        if (role == "other") return other_program(file);
        return 1;
    }

    const char* size_env = std::getenv("MIRV_BENCH_STORE_MIB");
    const int size_mib = size_env ? std::atoi(size_env) : 300;
    if (size_mib < 1) return 1;
    const int tasks = static_cast<int>(75'000LL * size_mib / 300);
    const std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string tmpl = base + "/mirv-bench-store-open-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    // The program's per-user folder, for whatever it looks at there: the bench's own, never the
    // person's.
    fs::create_directories(dir / "data");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const fs::path self = fs::read_symlink("/proc/self/exe");

    const fs::path open_file = dir / "open" / "mirv.db";
    const fs::path floor_write_file = dir / "write-floor" / "mirv.db";
    const fs::path program_write_file = dir / "write-program" / "mirv.db";
    for (const auto& f : {open_file, floor_write_file, program_write_file}) fs::create_directories(f.parent_path());
    const auto made = bench::clock_type::now();
    bench::make_task_store(open_file, MIRV_SCHEMA_SQL, tasks, [](int i) {
        std::string note = "备注 " + std::to_string(i) + "：";
        note.append(note_bytes - note.size(), static_cast<char>('a' + i % 26));
        return note;
    });
    const double made_s = bench::ms_since(made) / 1000.0;
    fs::copy_file(open_file, floor_write_file);
    fs::copy_file(open_file, program_write_file);
    for (const auto& f : {open_file, floor_write_file, program_write_file}) (void)bench::read_text(f);

    std::vector<measures> open_floor, open_program, write_floor, write_program;
    for (int i = 0; i < runs; ++i) {
        open_floor.push_back(run_process(self, "open-floor", open_file));
        open_program.push_back(run_process(self, "open-program", open_file));
        write_floor.push_back(run_process(self, "write-floor", floor_write_file));
        write_program.push_back(run_process(self, "write-program", program_write_file));
    }

    std::printf(
        "opening mirv.db of %.1f MiB (%d tasks, made in %.1f s; MIRV_BENCH_STORE_MIB sets the size), medians of %d "
        "runs, each a process of its own, the floor's and the program's in turn; page cache warm for every run (the "
        "files were just written and read whole once; nothing dropped), no SQLite cache carried over\n",
        static_cast<double>(fs::file_size(open_file)) / (1024.0 * 1024.0), tasks, made_s, runs);
    {
        const double p = median_of(open_program, "first"), f = median_of(open_floor, "first");
        std::printf(
            "open until the first answer (open as the pages do, SELECT count(*) FROM tasks): program's VFS %.1f ms; "
            "floor (SQLite's unix VFS: open, journal_mode=WAL, the same) %.1f ms: %.2fx\n",
            p, f, p / f);
    }
    {
        const double p = median_of(open_program, "checked"), f = median_of(open_floor, "checked");
        std::printf(
            "open until the quick check's answer (a write may go through): program's VFS %.1f ms; floor (the same "
            "open, then PRAGMA quick_check on it) %.1f ms: %.2fx\n",
            p, f, p / f);
    }
    {
        const double p = median_of(open_program, "first_peak"), f = median_of(open_floor, "first_peak");
        std::printf("peak memory (VmHWM) at the first answer: program's VFS %.1f MiB; floor %.1f MiB: %.2fx\n", mib(p),
                    mib(f), p / f);
    }
    {
        const double p = median_of(open_program, "peak"), f = median_of(open_floor, "peak");
        const double pg = median_of(open_program, "peak", "before"), fg = median_of(open_floor, "peak", "before");
        std::printf(
            "peak memory (VmHWM) at the check's answer: program's VFS %.1f MiB (%.1f MiB over the process before the "
            "open); floor %.1f MiB (%.1f MiB over): %.2fx\n",
            mib(p), mib(pg), mib(f), mib(fg), p / f);
    }
    {
        const double p = median_of(write_program, "write"), f = median_of(write_floor, "write");
        std::printf(
            "the first write after another program's INSERT and wal_checkpoint(TRUNCATE) (checkpointed in %d of %d "
            "runs beside the program, %d of %d beside the floor): program's VFS %.2f ms; floor (the same on SQLite's "
            "unix VFS) %.2f ms: %.2fx\n",
            count_of(write_program, "checkpointed"), runs, count_of(write_floor, "checkpointed"), runs, p, f, p / f);
    }
    {
        const bool reset = count_of(write_program, "reset") == runs && count_of(write_floor, "reset") == runs;
        const double p = median_of(write_program, "peak"), f = median_of(write_floor, "peak");
        const double pg = median_of(write_program, "peak", "before"), fg = median_of(write_floor, "peak", "before");
        std::printf(
            "peak memory (VmHWM) during that write%s: program's VFS %.1f MiB (%.1f MiB over the process before it); "
            "floor %.1f MiB (%.1f MiB over): %.2fx\n",
            reset ? "" : " (since the process started: the kernel did not let the peak be set back)", mib(p), mib(pg),
            mib(f), mib(fg), p / f);
    }

    if (std::getenv("MIRV_BENCH_KEEP"))
        std::printf("stores kept in %s\n", dir.c_str());
    else
        fs::remove_all(dir);
    return 0;
}
