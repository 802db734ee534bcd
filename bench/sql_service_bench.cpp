// The SQL service called in-process (without the pages' IPC) against the SQLite C API, on WAL
// files in a temporary folder, both sides running the very same statements on the same table:
//   - 10,000 single-row inserts: the C API with one prepared statement reused (the floor),
//     against the service with each insert awaited, all sent without waiting, and sent the way
//     the import sends them (batches of 500);
//   - a one-row select by id: the C API with its statement reused (the floor) against the
//     service, each awaited.
// All inside one transaction, as the import writes (autocommit measures the disk's syncs).
// Then the backup import's task writes: 50,000 whole rows into mirv.db's schema (read from the
// file given, the native tests' copy of the migrations' result), the C API against the service's
// batches of 1000 sent as the page sends them (message texts, three unanswered at most).
// Each line prints its ratio to the floor and the goal.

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
#include "support/bridge.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
constexpr int rows = 10000;
constexpr int selects = 20000;
constexpr int import_batch = 500;
constexpr const char* create_sql =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, title TEXT, due_at INTEGER, priority INTEGER)";
constexpr const char* insert_sql = "INSERT INTO t (title, due_at, priority) VALUES ($1, $2, $3)";
constexpr const char* select_sql = "SELECT id, title, due_at, priority FROM t WHERE id = $1";

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

struct c_api_result {
    double insert_ms;
    double select_us;
};

// The C API as a native writer at its best: one prepared statement reused for every insert,
// then the same for the one-row select.
c_api_result c_api(const fs::path& file, bool in_transaction) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, create_sql, nullptr, nullptr, nullptr), db);
    auto start = clock_type::now();
    if (in_transaction) check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, insert_sql, -1, &st, nullptr), db);
    for (int i = 0; i < rows; ++i) {
        std::string title = "task " + std::to_string(i);
        sqlite3_bind_text(st, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, 1700000000000LL + i);
        sqlite3_bind_int64(st, 3, i % 4);
        check(sqlite3_step(st), db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (in_transaction) check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    double ms = ms_since(start);

    check(sqlite3_prepare_v2(db, select_sql, -1, &st, nullptr), db);
    start = clock_type::now();
    for (int i = 0; i < selects; ++i) {
        sqlite3_bind_int64(st, 1, 1 + i % rows);
        check(sqlite3_step(st), db);
        volatile auto keep = sqlite3_column_text(st, 1);
        (void)keep;
        sqlite3_reset(st);
    }
    double us = ms_since(start) * 1000 / selects;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return {ms, us};
}

using bench::must;
using bench::send;

mirv::json insert_values(int i) { return {"task " + std::to_string(i), 1700000000000LL + i, i % 4}; }

enum class way { awaited, pipelined, batched };

// Through the service: each insert awaited before the next (as a page awaits), all sent at
// once and awaited at the end, or sent in batches of `import_batch` (as the import sends them).
double bridge_inserts(const fs::path& file, bool in_transaction, way how) {
    mirv::fake_platform plat;
    mirv::app a(plat);
    a.register_service("sql", std::make_shared<mirv::sql_service>());
    const std::string url = "sqlite:" + file.string();
    must(send(a, "plugin:sql|load", {{"db", url}}).get());
    must(send(a, "plugin:sql|execute", {{"db", url}, {"query", create_sql}}).get());
    auto start = clock_type::now();
    if (in_transaction) must(send(a, "plugin:sql|execute", {{"db", url}, {"query", "BEGIN IMMEDIATE"}}).get());
    std::vector<std::future<mirv::result<mirv::json>>> pending;
    if (how == way::batched) {
        for (int i = 0; i < rows; i += import_batch) {
            mirv::json statements = mirv::json::array();
            for (int k = i; k < std::min(rows, i + import_batch); ++k)
                statements.push_back({{"query", 0}, {"values", insert_values(k)}});
            must(send(a, "plugin:sql|batch",
                      {{"db", url}, {"queries", {insert_sql}}, {"statements", std::move(statements)}})
                     .get());
        }
    } else {
        for (int i = 0; i < rows; ++i) {
            auto f = send(a, "plugin:sql|execute", {{"db", url}, {"query", insert_sql}, {"values", insert_values(i)}});
            if (how == way::awaited)
                must(f.get());
            else
                pending.push_back(std::move(f));
        }
    }
    for (auto& f : pending) must(f.get());
    if (in_transaction) must(send(a, "plugin:sql|execute", {{"db", url}, {"query", "COMMIT"}}).get());
    return ms_since(start);
}

double bridge_select_us(const fs::path& file) {
    mirv::fake_platform plat;
    mirv::app a(plat);
    a.register_service("sql", std::make_shared<mirv::sql_service>());
    const std::string url = "sqlite:" + file.string();
    must(send(a, "plugin:sql|load", {{"db", url}}).get());
    auto start = clock_type::now();
    for (int i = 0; i < selects; ++i)
        must(send(a, "plugin:sql|select", {{"db", url}, {"query", select_sql}, {"values", {1 + i % rows}}}).get());
    return ms_since(start) * 1000 / selects;
}

// ---- the import's task writes ---------------------------------------------------------------

// Whole task rows as the backup import writes them (its INSERT under the record's own id, 20
// columns, into mirv.db's schema with its indexes), in one transaction.
constexpr int import_rows = 50000;
constexpr int import_write_batch = 1000;  // WRITE_BATCH of web/exchange/importer.ts
constexpr int import_in_flight = 3;       // BATCHES_IN_FLIGHT
constexpr const char* import_insert_sql =
    "INSERT INTO tasks (id, title, note, due_at, is_all_day, remind_minutes, priority, category_id, done, done_at, "
    "created_at, updated_at, reminder_id, parent_id, repeat_rule, nag_minutes, nag_id2, nag_id3, start_at, category) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20)";

mirv::json import_values(int i) {
    const long long now = 1750000000000LL, day = 86400000LL;
    const long long due = i % 20 == 0 ? 0 : now + (i % 425 - 365) * day;
    static const char* verbs[] = {"整理", "回复", "准备", "检查"};
    static const char* things[] = {"周报", "邮件", "材料", "账单"};
    return {i + 1,
            "任务 " + std::to_string(i + 1) + " " + verbs[i % 4] + things[(i >> 2) % 4],
            i % 4 == 0 ? "备注 " + std::to_string(i) : "",
            due,
            i % 3 == 0 ? 1 : 0,
            -1,
            i % 4,
            i % 5,
            due > 0 && due < now ? 1 : 0,
            due > 0 && due < now ? due : 0,
            now - (i % 400) * day,
            now - 1000,
            -1,
            0,
            "",
            0,
            -1,
            -1,
            due > 0 && i % 4 == 1 ? due - 3600000 : 0,
            "work"};
}

std::string read_text(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        std::exit(1);
    }
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The floor: the C API binding each row's values to one statement reused.
double import_c_api(const fs::path& file, const std::string& schema) {
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), db);
    std::vector<mirv::json> rows;
    for (int i = 0; i < import_rows; ++i) rows.push_back(import_values(i));
    auto start = clock_type::now();
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, import_insert_sql, -1, &st, nullptr), db);
    for (const auto& row : rows) {
        for (int k = 0; k < static_cast<int>(row.size()); ++k) {
            const auto& v = row[k];
            if (v.is_string()) {
                const auto& t = v.get_ref<const std::string&>();
                sqlite3_bind_text(st, k + 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_int64(st, k + 1, v.get<long long>());
            }
        }
        check(sqlite3_step(st), db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    double ms = ms_since(start);
    sqlite3_close(db);
    return ms;
}

// Through the service as the page sends them: each batch one message text (decoded as the
// bridge decodes it), at most `import_in_flight` unanswered. Answers {ms, decode-free ms}: the
// second sends the same batches as values already decoded.
double import_service(const fs::path& file, const std::string& schema, bool as_text) {
    mirv::fake_platform plat;
    mirv::app a(plat);
    a.register_service("sql", std::make_shared<mirv::sql_service>());
    const std::string url = "sqlite:" + file.string();
    must(send(a, "plugin:sql|load", {{"db", url}}).get());
    {
        sqlite3* db = nullptr;
        check(sqlite3_open(file.c_str(), &db), db);
        check(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }
    std::vector<mirv::json> messages;
    for (int i = 0; i < import_rows; i += import_write_batch) {
        mirv::json statements = mirv::json::array();
        for (int k = i; k < std::min(import_rows, i + import_write_batch); ++k)
            statements.push_back({{"query", 0}, {"values", import_values(k)}});
        messages.push_back({{"db", url}, {"queries", {import_insert_sql}}, {"statements", std::move(statements)}});
    }
    std::vector<std::string> texts;
    if (as_text)
        for (const auto& m : messages) texts.push_back(mirv::dump_compact({{"cmd", "plugin:sql|batch"}, {"args", m}}));
    auto start = clock_type::now();
    must(send(a, "plugin:sql|execute", {{"db", url}, {"query", "BEGIN IMMEDIATE"}}).get());
    std::vector<std::future<mirv::result<mirv::json>>> pending;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (pending.size() >= import_in_flight) {
            must(pending.front().get());
            pending.erase(pending.begin());
        }
        if (as_text) {
            auto p = std::make_shared<std::promise<mirv::result<mirv::json>>>();
            pending.push_back(p->get_future());
            a.receive(texts[i], "main", true, [p](mirv::result<mirv::json> r) { p->set_value(std::move(r)); });
        } else {
            pending.push_back(send(a, "plugin:sql|batch", messages[i]));
        }
    }
    for (auto& f : pending) must(f.get());
    must(send(a, "plugin:sql|execute", {{"db", url}, {"query", "COMMIT"}}).get());
    return ms_since(start);
}

void line(const char* what, double value, const char* unit, double floor, const char* goal) {
    std::printf("  %-44s %9.1f %s  ratio %7.2fx  %s\n", what, value, unit, value / floor, goal);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path schema_file = argc > 1 ? argv[1] : "tests/native/agent_server/schema.sql";
    std::string tmpl = (fs::temp_directory_path() / "mirv-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path dir = tmpl;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const fs::path data = dir / "com.volenix.mirv";
    fs::create_directories(data);

    std::printf("SQL service in-process: %d single-row inserts \"%s\", WAL\n", rows, insert_sql);
    for (bool tx : {true}) {
        std::printf("%s\n", tx ? "inside one transaction (BEGIN IMMEDIATE ... COMMIT):"
                               : "autocommit (one transaction per insert):");
        const std::string tag = tx ? "tx" : "auto";
        auto c = c_api(data / ("c-" + tag + ".db"), tx);
        double awaited = bridge_inserts(data / ("awaited-" + tag + ".db"), tx, way::awaited);
        double pipelined = bridge_inserts(data / ("pipelined-" + tag + ".db"), tx, way::pipelined);
        double batched = bridge_inserts(data / ("batched-" + tag + ".db"), tx, way::batched);
        std::printf("  %-44s %9.1f ms  (floor)\n", "C API, one statement reused", c.insert_ms);
        line("service, each insert awaited", awaited, "ms", c.insert_ms, "(no goal: a page awaiting each)");
        line("service, all sent without waiting", pipelined, "ms", c.insert_ms, "(no goal)");
        line("service, batches of 500 (as the import)", batched, "ms", c.insert_ms,
             tx ? "goal <= 3x" : "(no goal: autocommit)");
        if (tx) {
            double sel = bridge_select_us(data / ("c-" + tag + ".db"));
            std::printf("one-row select by id \"%s\":\n", select_sql);
            std::printf("  %-44s %9.2f us  (floor)\n", "C API, statement reused", c.select_us);
            line("service, each awaited (in-process)", sel, "us", c.select_us,
                 "(no goal here; the page's goal is against the bare round trip, bench/ipc.sh)");
        }
    }
    const std::string schema = read_text(schema_file);
    std::printf(
        "the import's task writes: %d whole rows (20 columns) into mirv.db's tasks table and its indexes, one "
        "transaction:\n",
        import_rows);
    double c = import_c_api(data / "import-c.db", schema);
    double decoded = import_service(data / "import-decoded.db", schema, false);
    double text = import_service(data / "import-text.db", schema, true);
    std::printf("  %-44s %9.1f ms  (floor)\n", "C API, one statement reused", c);
    line("service, batches of 1000 as decoded values", decoded, "ms", c, "(no goal: the binding alone)");
    line("service, batches of 1000 as message texts", text, "ms", c, "(no goal: as the page sends them, 3 in flight)");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
