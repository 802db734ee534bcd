// 10,000 single-row inserts through the SQL service (called in-process, without the pages'
// IPC) against the same inserts through the SQLite C API, on WAL files in a temporary
// folder. Prints the times and the ratios.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/sql_service.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
constexpr int rows = 10000;
constexpr const char* insert_sql = "INSERT INTO t (title, due_at, priority) VALUES ($1, $2, $3)";

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The C API as a native writer would use it: one prepared statement per insert, autocommit
// unless `in_transaction`.
double c_api(const fs::path& file, bool in_transaction) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT, due_at INTEGER, priority INTEGER)", nullptr, nullptr, nullptr), db);
    auto start = clock_type::now();
    if (in_transaction) check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (int i = 0; i < rows; ++i) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, insert_sql, -1, &st, nullptr), db);
        std::string title = "task " + std::to_string(i);
        sqlite3_bind_text(st, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, 1700000000000LL + i);
        sqlite3_bind_int64(st, 3, i % 4);
        check(sqlite3_step(st), db);
        sqlite3_finalize(st);
    }
    if (in_transaction) check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    double ms = ms_since(start);
    sqlite3_close(db);
    return ms;
}

mirv::result<mirv::json> call(mirv::app& a, const std::string& cmd, mirv::json args) {
    auto p = std::make_shared<std::promise<mirv::result<mirv::json>>>();
    auto f = p->get_future();
    mirv::ipc_call c;
    c.window = "main";
    c.cmd = cmd;
    c.args = std::move(args);
    a.dispatch(c, [p](mirv::result<mirv::json> r) { p->set_value(std::move(r)); });
    return f.get();
}

void must(const mirv::result<mirv::json>& r) {
    if (!r) {
        std::fprintf(stderr, "bridge: %s\n", r.error_text().c_str());
        std::exit(1);
    }
}

// Through the service: each insert awaited before the next (as a page awaits), or all sent
// at once and awaited at the end (`pipelined`).
double bridge(const fs::path& file, bool in_transaction, bool pipelined) {
    mirv::fake_platform plat;
    mirv::app a(plat);
    a.register_service("sql", std::make_shared<mirv::sql_service>());
    const std::string url = "sqlite:" + file.string();
    must(call(a, "plugin:sql|load", {{"db", url}}));
    must(call(a, "plugin:sql|execute", {{"db", url}, {"query", "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT, due_at INTEGER, priority INTEGER)"}}));
    auto start = clock_type::now();
    if (in_transaction) must(call(a, "plugin:sql|execute", {{"db", url}, {"query", "BEGIN IMMEDIATE"}}));
    std::vector<std::future<mirv::result<mirv::json>>> pending;
    for (int i = 0; i < rows; ++i) {
        mirv::json args = {{"db", url},
                           {"query", insert_sql},
                           {"values", {"task " + std::to_string(i), 1700000000000LL + i, i % 4}}};
        if (!pipelined) {
            must(call(a, "plugin:sql|execute", std::move(args)));
            continue;
        }
        auto p = std::make_shared<std::promise<mirv::result<mirv::json>>>();
        pending.push_back(p->get_future());
        mirv::ipc_call c;
        c.window = "main";
        c.cmd = "plugin:sql|execute";
        c.args = std::move(args);
        a.dispatch(c, [p](mirv::result<mirv::json> r) { p->set_value(std::move(r)); });
    }
    for (auto& f : pending) must(f.get());
    if (in_transaction) must(call(a, "plugin:sql|execute", {{"db", url}, {"query", "COMMIT"}}));
    return ms_since(start);
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "mirv-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const fs::path data = dir / "com.volenix.mirv";
    fs::create_directories(data);

    std::printf("SQL service: %d single-row inserts, WAL, files in %s\n", rows, dir.c_str());
    for (bool tx : {false, true}) {
        std::printf("%s\n", tx ? "inside one transaction (BEGIN IMMEDIATE ... COMMIT):" : "autocommit (one transaction per insert):");
        const std::string tag = tx ? "tx" : "auto";
        double c = c_api(data / ("c-" + tag + ".db"), tx);
        double awaited = bridge(data / ("awaited-" + tag + ".db"), tx, false);
        double pipelined = bridge(data / ("pipelined-" + tag + ".db"), tx, true);
        std::printf("  SQLite C API                 %9.1f ms  %7.1f us/insert\n", c, c * 1000 / rows);
        std::printf("  service, each insert awaited %9.1f ms  %7.1f us/insert  ratio %.2f\n", awaited,
                    awaited * 1000 / rows, awaited / c);
        std::printf("  service, pipelined           %9.1f ms  %7.1f us/insert  ratio %.2f\n", pipelined,
                    pipelined * 1000 / rows, pipelined / c);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
