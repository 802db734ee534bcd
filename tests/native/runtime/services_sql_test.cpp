// The SQL bridge beyond the shared driver contract: the rules of sql_policy applied to every
// load and select, one connection per window, the order of work, transactions against another
// connection, shutdown.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/store/database_file.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/sql_service.hpp"
#include "runtime/store/vfs.hpp"
#include "runtime/store/numbers.hpp"
#include "services_test_support.hpp"
#include "support/waiting.hpp"
#include "support/damaged_store.hpp"
#include "support/store_peer.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using testing::call_async;
using testing::call_sync;

class sql_bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        data = tmp.path() / "com.volenix.mirv";
        a = std::make_unique<app>(plat);
        a->register_service("sql", std::make_shared<sql_service>());
    }

    std::string url(const fs::path& p) const { return "sqlite:" + p.string(); }

    result<json> load(const std::string& u, const std::string& window = "main") {
        return call_sync(*a, window, "plugin:sql|load", {{"db", u}});
    }
    result<json> exec(const std::string& u, const std::string& q, json values = json::array(),
                      const std::string& window = "main") {
        return call_sync(*a, window, "plugin:sql|execute", {{"db", u}, {"query", q}, {"values", values}});
    }
    result<json> select(const std::string& u, const std::string& q, json values = json::array(),
                        const std::string& window = "main") {
        return call_sync(*a, window, "plugin:sql|select", {{"db", u}, {"query", q}, {"values", values}});
    }

    // Rows counted through a connection of our own, as the agent server would open the file.
    static long count_rows(const fs::path& file, const std::string& table) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return -1;
        }
        sqlite3_stmt* st = nullptr;
        long n = -1;
        if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }

    // A database file made by another program, in SQLite's default (rollback) journal mode.
    static void write_db(const fs::path& file, const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    static std::string read_bytes(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing::temp_dir tmp;
    testing::scoped_env data_home{"XDG_DATA_HOME", tmp.path().string()};
    fs::path data;
    fake_platform plat;
    std::unique_ptr<app> a;
};

TEST_F(sql_bridge, load_creates_folder_and_file_and_answers_the_db_text) {
    const std::string u = url(data / "sub" / "mirv.db");
    auto first = load(u);
    ASSERT_TRUE(first.ok()) << first.error_text();
    EXPECT_EQ(*first, json(u));
    EXPECT_TRUE(fs::is_regular_file(data / "sub" / "mirv.db"));
    // Loading again from the same window gives the same connection: a transaction survives it.
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());
    ASSERT_TRUE(exec(u, "BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "COMMIT").ok());
    EXPECT_EQ(count_rows(data / "sub" / "mirv.db", "t"), 1);
}

// Each check of the file's path (services_sql_policy_test.cpp has them all) holds on `load`, and
// SQLite opens no file through a link.
TEST_F(sql_bridge, load_refuses_files_outside_the_per_user_folder) {
    testing::temp_dir outside;
    fs::create_directories(data);
    fs::create_symlink(outside.path(), data / "linked");
    std::ofstream(outside.path() / "real.db") << "";
    fs::create_symlink(outside.path() / "real.db", data / "file-link.db");

    struct refused {
        std::string db;
        std::string text;  // contained in the error
    };
    const refused cases[] = {
        {url(outside.path() / "x.db"), "outside the app data folder"},
        {url(data / ".." / "evil.db"), "outside the app data folder"},
        {"sqlite:mirv.db", "invalid database url"},
        {url(data / "linked" / "x.db"), "outside the app data folder"},
        {url(data / "file-link.db"), "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        auto got = load(c.db);
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error_text().find(c.text), std::string::npos) << got.error_text();
    }
    EXPECT_FALSE(fs::exists(outside.path() / "x.db"));
    EXPECT_EQ(fs::file_size(outside.path() / "real.db"), 0u);
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.db"));
}

TEST_F(sql_bridge, each_window_has_its_own_connection) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());

    auto not_loaded = select(u, "SELECT * FROM t", json::array(), "widget");
    ASSERT_FALSE(not_loaded.ok());
    EXPECT_EQ(not_loaded.error_text(), "database " + u + " not loaded");

    ASSERT_TRUE(load(u, "widget").ok());
    ASSERT_TRUE(exec(u, "BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(*select(u, "SELECT count(*) AS c FROM t", json::array(), "widget"), json::parse(R"([{"c":0}])"));
    ASSERT_TRUE(exec(u, "COMMIT").ok());
    EXPECT_EQ(*select(u, "SELECT count(*) AS c FROM t", json::array(), "widget"), json::parse(R"([{"c":1}])"));
}

TEST_F(sql_bridge, statements_of_one_connection_run_and_answer_in_the_order_sent) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE seq (id INTEGER PRIMARY KEY, v INTEGER)").ok());

    constexpr int n = 300;
    std::mutex m;
    std::vector<std::int64_t> answered;  // lastInsertId in the order the answers came
    std::vector<std::future<result<json>>> pending;
    for (int i = 0; i < n; ++i) {
        auto promise = std::make_shared<std::promise<result<json>>>();
        pending.push_back(promise->get_future());
        ipc_call c;
        c.window = "main";
        c.cmd = "plugin:sql|execute";
        c.args = {{"db", u}, {"query", "INSERT INTO seq (v) VALUES ($1)"}, {"values", {i}}};
        a->dispatch(c, [&, promise](result<json> r) {
            if (r.ok()) {
                std::lock_guard<std::mutex> lock(m);
                answered.push_back((*r)[1].get<std::int64_t>());
            }
            promise->set_value(std::move(r));
        });
    }
    // Sent right behind the inserts, answered after all of them.
    auto count = call_async(*a, "main", "plugin:sql|select", {{"db", u}, {"query", "SELECT count(*) AS c FROM seq"}});
    for (auto& f : pending) ASSERT_TRUE(f.get().ok());
    EXPECT_EQ(count.get().value(), json::parse(R"([{"c":300}])"));

    ASSERT_EQ(answered.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(answered[static_cast<std::size_t>(i)], i + 1);
    auto rows = select(u, "SELECT v FROM seq ORDER BY id");
    ASSERT_TRUE(rows.ok());
    for (int i = 0; i < n; ++i) ASSERT_EQ((*rows)[static_cast<std::size_t>(i)]["v"], i);
}

// A read on an idle connection is answered at once, on the calling thread; with work queued it
// waits its turn. Either way a page's statements take effect in the order sent.
TEST_F(sql_bridge, reads_answered_at_once_never_pass_the_writes_sent_before_them) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE seq (id INTEGER PRIMARY KEY, v INTEGER)").ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE big (v INTEGER)").ok());
    const auto caller = std::this_thread::get_id();

    // Idle: the answer is there when the call returns. (The worker may still be finishing the
    // task that sent the last answer, and a loaded machine may stop this thread past the
    // budget: a few tries.)
    bool answered_at_once = false;
    for (int attempt = 0; attempt < 100 && !answered_at_once; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto answer = std::make_shared<std::promise<result<json>>>();
        ipc_call c;
        c.window = "main";
        c.cmd = "plugin:sql|select";
        c.args = {{"db", u}, {"query", "SELECT count(*) AS c FROM seq"}};
        a->dispatch(c, [&, answer](result<json> r) {
            answered_at_once = r.ok() && std::this_thread::get_id() == caller;
            answer->set_value(std::move(r));
        });
        (void)answer->get_future().get();
    }
    EXPECT_TRUE(answered_at_once);

    // A long write queued, then a read: the read sees the write.
    auto fill = call_async(*a, "main", "plugin:sql|execute",
                           {{"db", u},
                            {"query",
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                             "INSERT INTO big SELECT i FROM n"}});
    auto counted = call_async(*a, "main", "plugin:sql|select", {{"db", u}, {"query", "SELECT count(*) AS c FROM big"}});
    const auto filled = fill.get();
    ASSERT_TRUE(filled.ok()) << filled.error_text();
    EXPECT_EQ(counted.get().value(), json::parse(R"([{"c":200000}])"));

    // Writes and reads sent without waiting, the reads taking either way as the worker happens
    // to be idle or not: each read counts exactly the inserts sent before it.
    std::vector<std::future<result<json>>> reads;
    for (int i = 0; i < 200; ++i) {
        (void)call_async(*a, "main", "plugin:sql|execute",
                         {{"db", u}, {"query", "INSERT INTO seq (v) VALUES ($1)"}, {"values", {i}}});
        if (i % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the worker go idle now and then
        reads.push_back(
            call_async(*a, "main", "plugin:sql|select", {{"db", u}, {"query", "SELECT count(*) AS c FROM seq"}}));
    }
    for (std::size_t i = 0; i < reads.size(); ++i)
        ASSERT_EQ(reads[i].get().value(), (json{{{"c", i + 1}}})) << "read " << i;
}

// A read too long to hold the caller for is handed to the worker and answers in full; cut short
// inside a page's transaction, it leaves the transaction as it was.
TEST_F(sql_bridge, a_long_read_on_an_idle_connection_answers_in_full_and_keeps_the_transaction) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE big (v INTEGER)").ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE marks (v INTEGER)").ok());
    ASSERT_TRUE(exec(u,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                     "INSERT INTO big SELECT i FROM n")
                    .ok());
    ASSERT_TRUE(exec(u, "BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO marks VALUES (1)").ok());
    // Some four million row pairs: many milliseconds on any machine.
    const std::string pairs =
        "SELECT (SELECT count(*) FROM big a, big b WHERE a.v + b.v > 0) AS pairs, "
        "(SELECT count(*) FROM marks) AS marks";
    auto long_read = call_async(*a, "main", "plugin:sql|select", {{"db", u}, {"query", pairs}});
    auto insert = call_async(*a, "main", "plugin:sql|execute", {{"db", u}, {"query", "INSERT INTO marks VALUES (2)"}});
    EXPECT_EQ(long_read.get().value(), json::parse(R"([{"pairs":4000000,"marks":1}])"));
    ASSERT_TRUE(insert.get().ok());
    ASSERT_TRUE(exec(u, "COMMIT").ok());
    EXPECT_EQ(count_rows(data / "mirv.db", "marks"), 2);
}

TEST_F(sql_bridge, an_open_transaction_holds_the_write_lock_against_other_connections) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());
    ASSERT_TRUE(exec(u, "BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO t VALUES (1)").ok());

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((data / "mirv.db").c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_BUSY);
    ASSERT_TRUE(exec(u, "COMMIT").ok());
    // The program may write the file a moment after (its identity, given once its writer has let
    // the lock go): the other program waits for it as any writer does.
    sqlite3_busy_timeout(other, 10000);
    EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(count_rows(data / "mirv.db", "t"), 2);
}

// SQLite's busy handler waits through its file-system layer's sleep between two tries: the
// store's layer (runtime/store/vfs.hpp), with that call watched, tells the test when a
// connection is waiting for a lock.
class lock_wait_watch {
public:
    lock_wait_watch() : vfs_(sqlite3_vfs_find(store_vfs_name())) {
        base_ = vfs_->xSleep;
        vfs_->xSleep = &lock_wait_watch::sleep;
    }
    ~lock_wait_watch() { vfs_->xSleep = base_; }
    // Whether a connection opened since has started to wait, within `limit`.
    static bool waited(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [] { return sleeps_ > 0; });
    }

private:
    static int sleep(sqlite3_vfs* vfs, int micros) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++sleeps_;
        }
        cv_.notify_all();
        return base_(vfs, micros);
    }
    static inline int (*base_)(sqlite3_vfs*, int) = nullptr;
    static inline std::mutex mutex_;
    static inline std::condition_variable cv_;
    static inline int sleeps_ = 0;
    sqlite3_vfs* vfs_;
};

TEST_F(sql_bridge, a_write_waits_for_another_connections_lock_instead_of_failing) {
    lock_wait_watch watch;
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((data / "mirv.db").c_str(), &other), SQLITE_OK);
    // (The program may hold the write lock a moment itself, giving the new store its identity.)
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('agent')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto pending =
        call_async(*a, "main", "plugin:sql|execute", {{"db", u}, {"query", "INSERT INTO t VALUES ('page')"}});
    // The page's write waits for the lock rather than failing, and goes on once it is free.
    ASSERT_TRUE(lock_wait_watch::waited(std::chrono::seconds(10)));
    EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto got = pending.get();
    sqlite3_close(other);
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(count_rows(data / "mirv.db", "t"), 2);
    // The page's connection was opened through the watched layer: it closes before that goes.
    a.reset();
}

// Every rule of `select` (services_sql_policy_test.cpp has them all) holds on the bridge, on a
// connection that may write as on one that may not.
TEST_F(sql_bridge, select_never_writes_whatever_the_page_sends) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE(load(u, "widget").ok());

    const char* writes[] = {"UPDATE t SET v = 9 RETURNING v", "SELECT 1; DELETE FROM t", "BEGIN IMMEDIATE",
                            "PRAGMA user_version = 9",        "ATTACH 'x.db' AS x",      "REINDEX"};
    for (const char* window : {"main", "widget"})
        for (const char* q : writes) {
            SCOPED_TRACE(std::string(window) + ": " + q);
            auto got = select(u, q, json::array(), window);
            EXPECT_FALSE(got.ok());
        }
    EXPECT_EQ(*select(u, "SELECT v FROM t", json::array(), "widget"), json::parse(R"([{"v":1}])"));
    EXPECT_EQ(*select(u, "PRAGMA user_version", json::array(), "widget"), json::parse(R"([{"user_version":0}])"));
    EXPECT_EQ(select(u, "PRAGMA table_info(t)", json::array(), "widget").value().at(0)["name"], "v");
    // The widget's connection holds no lock: the page's writer goes on.
    EXPECT_TRUE(exec(u, "INSERT INTO t VALUES (3)").ok());
}

// A statement text sent again runs on the statement prepared for it before: it starts with no
// value of its last use bound, after a failure as after a success, and follows the schema.
TEST_F(sql_bridge, statements_sent_again_start_clean) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (a UNIQUE, b)").ok());
    const std::string insert = "INSERT INTO t (a, b) VALUES ($1, $2)";
    ASSERT_TRUE(exec(u, insert, {1, "x"}).ok());
    ASSERT_TRUE(exec(u, insert, {2}).ok());  // $2 not given: NULL, not the last use's "x"
    auto dup = exec(u, insert, {1, "y"});
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error_text(), "UNIQUE constraint failed: t.a");
    auto after_failure = exec(u, insert, {3, "z"});
    ASSERT_TRUE(after_failure.ok()) << after_failure.error_text();
    EXPECT_EQ(*after_failure, json::parse("[1,3]"));

    const std::string all = "SELECT * FROM t WHERE a >= $1 ORDER BY a";
    EXPECT_EQ(*select(u, all, {2}), json::parse(R"([{"a":2,"b":null},{"a":3,"b":"z"}])"));
    EXPECT_EQ(*select(u, all), json::parse("[]"));  // $1 unbound again: NULL matches nothing
    ASSERT_TRUE(exec(u, "ALTER TABLE t ADD COLUMN c DEFAULT 7").ok());
    EXPECT_EQ(*select(u, all, {3}), json::parse(R"([{"a":3,"b":"z","c":7}])"));
    ASSERT_TRUE(exec(u, "DROP TABLE t").ok());
    auto gone = select(u, all, {1});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error_text(), "no such table: t");
    auto gone_insert = exec(u, insert, {1, "x"});
    ASSERT_FALSE(gone_insert.ok());
    EXPECT_EQ(gone_insert.error_text(), "no such table: t");

    // More texts than the cache keeps: the oldest are prepared anew and still answer alike.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 100; ++i) {
            auto got = select(u, "SELECT " + std::to_string(i) + " AS n, $1 AS v", {round});
            ASSERT_TRUE(got.ok()) << got.error_text();
            ASSERT_EQ(*got, json::parse(R"([{"n":)" + std::to_string(i) + R"(,"v":)" + std::to_string(round) + "}]"));
        }
    // A statement `execute` ran is not taken for `select`, nor the other way round.
    ASSERT_TRUE(exec(u, "CREATE TABLE w (v)").ok());
    ASSERT_TRUE(select(u, "SELECT count(*) AS c FROM w").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO w VALUES (1)").ok());
    auto refused = select(u, "INSERT INTO w VALUES (1)");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "not authorized: select runs only read-only statements; use execute");
    EXPECT_EQ(*select(u, "SELECT count(*) AS c FROM w"), json::parse(R"([{"c":1}])"));
}

// Closing finalizes the prepared statements: the file is then free (no connection is left
// behind), so another program can take it whole, e.g. to leave WAL mode.
TEST_F(sql_bridge, close_finalizes_the_prepared_statements) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO t VALUES ($1)", {1}).ok());
    ASSERT_TRUE(select(u, "SELECT v FROM t").ok());
    ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close", {{"db", u}}).ok());

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "mirv.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode=DELETE", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "delete");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// `batch`: many statements in one call, run in order exactly as separate `execute` calls: an
// answer per statement, a failure stops nothing after it, and no transaction of its own (a
// transaction begun in one call stays open into the next).
TEST_F(sql_bridge, batch_runs_its_statements_in_order_as_separate_executes) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    auto batch = [&](json statements) {
        return call_sync(*a, "main", "plugin:sql|batch", {{"db", u}, {"statements", std::move(statements)}});
    };
    auto got = batch(json::array({
        {{"query", "CREATE TABLE t (id INTEGER PRIMARY KEY, v UNIQUE)"}},
        {{"query", "INSERT INTO t (v) VALUES ($1)"}, {"values", {"a"}}},
        {{"query", "INSERT INTO t (v) VALUES ($1)"}, {"values", {"a"}}},
        {{"query", "INSERT INTO t (v) VALUES ($1)"}, {"values", {"b"}}},
        {{"query", "UPDATE t SET v = v || '!'"}, {"values", nullptr}},
        {{"query", "INSERT INTO t (v) VALUES ('c'); INSERT INTO t (v) VALUES ('d')"}},
        {{"query", "SELEC nonsense"}},
    }));
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(*got,
              json::parse(
                  R"([[0,0],[1,1],"UNIQUE constraint failed: t.v",[1,2],[2,2],[2,4],"near \"SELEC\": syntax error"])"));
    EXPECT_EQ(*batch(json::array()), json::array());
    // A text sent once in `queries`, named by its index.
    auto shared =
        call_sync(*a, "main", "plugin:sql|batch",
                  {{"db", u},
                   {"queries", {"INSERT INTO t (v) VALUES ($1)", "DELETE FROM t WHERE v = $1"}},
                   {"statements",
                    {{{"query", 0}, {"values", {"x"}}}, {{"query", 1}, {"values", {"x"}}}, {{"query", "SELECT 1"}}}}});
    ASSERT_TRUE(shared.ok()) << shared.error_text();
    EXPECT_EQ(*shared, json::parse("[[1,5],[1,5],[0,5]]"));

    // BEGIN in one batch, a failure inside, ROLLBACK in a later call: nothing of it stays.
    auto tx = batch(json::array({
        {{"query", "BEGIN IMMEDIATE"}},
        {{"query", "INSERT INTO t (v) VALUES ($1)"}, {"values", {"e"}}},
        {{"query", "INSERT INTO t (v) VALUES ($1)"}, {"values", {"c"}}},
    }));
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(*tx, json::parse(R"([[0,5],[1,5],"UNIQUE constraint failed: t.v"])"));
    EXPECT_EQ(count_rows(data / "mirv.db", "t"), 4);  // nothing committed behind the page's back
    ASSERT_TRUE(exec(u, "ROLLBACK").ok());
    EXPECT_EQ(*select(u, "SELECT group_concat(v, ' ') AS vs FROM t"), json::parse(R"([{"vs":"a! b! c d"}])"));

    // Sent between single calls, a batch runs in its place in the order.
    auto first = call_async(*a, "main", "plugin:sql|execute", {{"db", u}, {"query", "DELETE FROM t"}});
    auto middle = call_async(
        *a, "main", "plugin:sql|batch",
        {{"db", u},
         {"statements", {{{"query", "INSERT INTO t (v) VALUES (1)"}}, {{"query", "INSERT INTO t (v) VALUES (2)"}}}}});
    auto last = call_async(*a, "main", "plugin:sql|select", {{"db", u}, {"query", "SELECT v FROM t ORDER BY id"}});
    ASSERT_TRUE(first.get().ok());
    ASSERT_TRUE(middle.get().ok());
    EXPECT_EQ(*last.get(), json::parse(R"([{"v":1},{"v":2}])"));
}

TEST_F(sql_bridge, batch_checks_every_statement_before_running_any) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());
    struct bad_case {
        json statements;
        std::string error;
    };
    const std::string prefix = "invalid args `statements` for command `plugin:sql|batch`: ";
    const bad_case cases[] = {
        {json(nullptr), "invalid type: null, expected a sequence"},
        {json("INSERT INTO t VALUES (1)"), "invalid type: string \"INSERT INTO t VALUES (1)\", expected a sequence"},
        {json::array({{{"query", "INSERT INTO t VALUES (1)"}}, json(3)}), "invalid type: integer `3`, expected a map"},
        {json::array({{{"query", "INSERT INTO t VALUES (1)"}}, {{"values", {1}}}}),
         "each statement needs a `query` text (or the index of one in `queries`)"},
        {json::array({{{"query", 0}}}), "each statement needs a `query` text (or the index of one in `queries`)"},
        {json::array(
             {{{"query", "INSERT INTO t VALUES (1)"}}, {{"query", "INSERT INTO t VALUES ($1)"}, {"values", 1}}}),
         "`values` of a statement: invalid type: integer `1`, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto got = call_sync(*a, "main", "plugin:sql|batch", {{"db", u}, {"statements", c.statements}});
        ASSERT_FALSE(got.ok()) << dump_compact(c.statements);
        EXPECT_EQ(got.error_text(), prefix + c.error);
    }
    auto bad_queries =
        call_sync(*a, "main", "plugin:sql|batch",
                  {{"db", u}, {"queries", {"INSERT INTO t VALUES (1)", 2}}, {"statements", {{{"query", 0}}}}});
    ASSERT_FALSE(bad_queries.ok());
    EXPECT_EQ(bad_queries.error_text(),
              "invalid args `queries` for command `plugin:sql|batch`: invalid type: integer `2`, expected a string");
    auto out_of_range = call_sync(
        *a, "main", "plugin:sql|batch",
        {{"db", u}, {"queries", {"INSERT INTO t VALUES (1)"}}, {"statements", {{{"query", 0}}, {{"query", 1}}}}});
    ASSERT_FALSE(out_of_range.ok());
    EXPECT_EQ(out_of_range.error_text(),
              prefix + "each statement needs a `query` text (or the index of one in `queries`)");
    auto missing = call_sync(*a, "main", "plugin:sql|batch", {{"db", u}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), prefix + "command plugin:sql|batch missing required key statements");
    auto not_loaded =
        call_sync(*a, "main", "plugin:sql|batch", {{"db", url(data / "other.db")}, {"statements", json::array()}});
    ASSERT_FALSE(not_loaded.ok());
    EXPECT_EQ(not_loaded.error_text(), "database " + url(data / "other.db") + " not loaded");
    EXPECT_EQ(count_rows(data / "mirv.db", "t"), 0);
}

TEST_F(sql_bridge, argument_errors_name_the_key) {
    const std::string u = url(data / "mirv.db");
    {
        auto l = load(u);
        ASSERT_TRUE(l.ok()) << l.error_text();
    }
    auto no_query = call_sync(*a, "main", "plugin:sql|execute", {{"db", u}});
    ASSERT_FALSE(no_query.ok());
    EXPECT_EQ(
        no_query.error_text(),
        "invalid args `query` for command `plugin:sql|execute`: command plugin:sql|execute missing required key query");
    auto bad_values = call_sync(*a, "main", "plugin:sql|select", {{"db", u}, {"query", "SELECT 1"}, {"values", "1"}});
    ASSERT_FALSE(bad_values.ok());
    EXPECT_EQ(bad_values.error_text(),
              "invalid args `values` for command `plugin:sql|select`: invalid type: string \"1\", expected a sequence");
    auto other_params = select(u, "SELECT :name AS a");
    ASSERT_FALSE(other_params.ok());
    EXPECT_EQ(other_params.error_text(), "unsupported parameter :name: use $1, $2, ...");
}

TEST_F(sql_bridge, close_ends_the_connection_after_its_queued_work) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());
    auto insert = call_async(*a, "main", "plugin:sql|execute", {{"db", u}, {"query", "INSERT INTO t VALUES (1)"}});
    auto closed = call_sync(*a, "main", "plugin:sql|close", {{"db", u}});
    ASSERT_TRUE(insert.get().ok());
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(*closed, json(true));

    auto after = exec(u, "INSERT INTO t VALUES (2)");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error_text(), "database " + u + " not loaded");
    EXPECT_FALSE(call_sync(*a, "main", "plugin:sql|close", {{"db", u}}).ok());

    ASSERT_TRUE(load(u).ok());
    EXPECT_EQ(*select(u, "SELECT count(*) AS c FROM t"), json::parse(R"([{"c":1}])"));
    EXPECT_EQ(*call_sync(*a, "main", "plugin:sql|close"), json(true));
    EXPECT_FALSE(exec(u, "SELECT 1").ok());
}

TEST_F(sql_bridge, shutdown_runs_the_queued_statements_first) {
    const std::string u = url(data / "mirv.db");
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());
    for (int i = 0; i < 200; ++i)
        (void)call_async(*a, "main", "plugin:sql|execute",
                         {{"db", u}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {i}}});
    a.reset();  // the service goes with the app
    EXPECT_EQ(count_rows(data / "mirv.db", "t"), 200);
}

// The widget may not write the database (no `execute`): its load opens only a file that is
// there, read-only, and makes no file or folder, wherever it points.
TEST_F(sql_bridge, a_window_that_may_not_write_opens_only_existing_files_read_only) {
    a->set_gate([](const ipc_call& c) -> result<void> {
        if (c.window == "widget" && c.cmd == "plugin:sql|execute") return fail("not allowed");
        return {};
    });
    fs::create_directories(data);
    for (const fs::path& missing : {data / "missing.db", data / "crash" / "x.db"}) {
        SCOPED_TRACE(missing.string());
        auto got = load(url(missing), "widget");
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error_text().find("does not exist"), std::string::npos) << got.error_text();
        EXPECT_FALSE(fs::exists(missing));
        EXPECT_FALSE(fs::exists(missing.parent_path() / (missing.filename().string() + "-journal")));
    }
    EXPECT_FALSE(fs::exists(data / "crash"));

    // An existing file in the older journal mode: read, and left exactly as it was (the main
    // window's load would switch it to WAL).
    const fs::path file = data / "mirv.db";
    write_db(file, "CREATE TABLE t (v); INSERT INTO t VALUES (7)");
    const std::string before = read_bytes(file);
    auto loaded = load(url(file), "widget");
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    auto rows = select(url(file), "SELECT v FROM t", json::array(), "widget");
    ASSERT_TRUE(rows.ok()) << rows.error_text();
    EXPECT_EQ(*rows, json::parse(R"([{"v":7}])"));
    ASSERT_TRUE(call_sync(*a, "widget", "plugin:sql|close").ok());
    EXPECT_EQ(read_bytes(file), before);
}

// "?mode=ro" gives the page a second, read-only connection to the same file: a transaction of
// reads on it sees the file at one instant while the page's own connection writes on.
TEST_F(sql_bridge, a_read_connection_reads_one_instant_while_the_other_connection_writes) {
    const fs::path file = data / "mirv.db";
    const std::string u = url(file), r = u + "?mode=ro";
    // Only an existing file, and nothing made for a missing one.
    auto missing = load(url(data / "none.db") + "?mode=ro");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error_text().find("does not exist"), std::string::npos) << missing.error_text();
    EXPECT_FALSE(fs::exists(data / "none.db"));

    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO t VALUES (1)").ok());
    auto loaded = load(r);
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    EXPECT_EQ(*loaded, json(r));

    ASSERT_TRUE(exec(r, "BEGIN").ok());
    EXPECT_EQ(*select(r, "SELECT count(*) AS n FROM t"), json::parse(R"([{"n":1}])"));
    // The writer is not held back, and the reader does not see its write until it ends.
    ASSERT_TRUE(exec(u, "INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(exec(u, "BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO t VALUES (3)").ok());
    ASSERT_TRUE(exec(u, "COMMIT").ok());
    EXPECT_EQ(*select(r, "SELECT count(*) AS n FROM t"), json::parse(R"([{"n":1}])"));
    ASSERT_TRUE(exec(r, "COMMIT").ok());
    EXPECT_EQ(*select(r, "SELECT count(*) AS n FROM t"), json::parse(R"([{"n":3}])"));

    // It never writes, whatever it is sent.
    for (const char* q : {"INSERT INTO t VALUES (9)", "DELETE FROM t", "CREATE TABLE u (v)", "BEGIN IMMEDIATE",
                          "PRAGMA user_version = 7"}) {
        auto refused = exec(r, q);
        EXPECT_FALSE(refused.ok()) << q;
        (void)exec(r, "ROLLBACK");
    }
    auto batch = call_sync(*a, "main", "plugin:sql|batch",
                           {{"db", r}, {"statements", json::array({{{"query", "INSERT INTO t VALUES (9)"}}})}});
    ASSERT_TRUE(batch.ok()) << batch.error_text();
    EXPECT_TRUE(batch->at(0).is_string());
    EXPECT_EQ(count_rows(file, "t"), 3);
    EXPECT_EQ(*select(u, "PRAGMA user_version"), json::parse(R"([{"user_version":0}])"));

    // A read transaction the page left open (it reloaded in the middle) ends with the next load.
    ASSERT_TRUE(exec(r, "BEGIN").ok());
    EXPECT_EQ(*select(r, "SELECT count(*) AS n FROM t"), json::parse(R"([{"n":3}])"));
    ASSERT_TRUE(exec(u, "INSERT INTO t VALUES (4)").ok());
    ASSERT_TRUE(load(r).ok());
    EXPECT_EQ(*select(r, "SELECT count(*) AS n FROM t"), json::parse(R"([{"n":4}])"));
    ASSERT_TRUE(exec(r, "BEGIN").ok());
    ASSERT_TRUE(exec(r, "COMMIT").ok());
}

// A new database file and the folders made for it are the user's alone.
TEST_F(sql_bridge, a_new_file_and_its_folders_are_private) {
    const fs::path file = data / "sub" / "mirv.db";
    const std::string u = url(file);
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v)").ok());
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(data), fs::perms::owner_all);
    EXPECT_EQ(mode(data / "sub"), fs::perms::owner_all);
    EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(file.string() + "-wal"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(file.string() + "-shm"), fs::perms::owner_read | fs::perms::owner_write);
}

// A file of a newer schema than the program knows is opened read-only: not written, its
// version not lowered, its journal mode not changed.
TEST_F(sql_bridge, a_newer_database_is_opened_read_only) {
    a = std::make_unique<app>(plat);
    a->register_service("sql", std::make_shared<sql_service>(sql_service::options{5}));
    fs::create_directories(data);
    const fs::path file = data / "mirv.db";
    write_db(file, "CREATE TABLE tasks (v); PRAGMA user_version = 9");
    const std::string before = read_bytes(file);
    const std::string u = url(file);
    ASSERT_TRUE(load(u).ok());
    EXPECT_EQ(*select(u, "PRAGMA user_version"), json::parse(R"([{"user_version":9}])"));
    EXPECT_FALSE(exec(u, "INSERT INTO tasks VALUES (1)").ok());
    EXPECT_FALSE(exec(u, "PRAGMA user_version = 5").ok());
    ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close").ok());
    EXPECT_EQ(read_bytes(file), before);

    // At the known version the file is opened for writing as always.
    const fs::path current = data / "current.db";
    write_db(current, "CREATE TABLE tasks (v); PRAGMA user_version = 5");
    ASSERT_TRUE(load(url(current)).ok());
    EXPECT_TRUE(exec(url(current), "INSERT INTO tasks VALUES (1)").ok());
}

// A newer program left its database in WAL mode with a log not yet checkpointed (the version
// itself lives in that log): a start of this program reads the version read-only and writes
// neither file, so the newer program finds both exactly as it left them.
TEST_F(sql_bridge, a_newer_database_in_wal_mode_stays_byte_identical) {
    a = std::make_unique<app>(plat);
    a->register_service("sql", std::make_shared<sql_service>(sql_service::options{5}));
    fs::create_directories(data);
    const fs::path file = data / "mirv.db";
    const std::string wal = file.string() + "-wal";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE tasks (v); PRAGMA wal_autocheckpoint=0",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(db, "INSERT INTO tasks VALUES (1), (2); PRAGMA user_version = 9", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close(db);
    }
    ASSERT_GT(fs::file_size(wal), 0u);
    const std::string db_before = read_bytes(file), wal_before = read_bytes(wal);

    const std::string u = url(file);
    ASSERT_TRUE(load(u).ok());
    EXPECT_EQ(*select(u, "PRAGMA user_version"), json::parse(R"([{"user_version":9}])"));
    EXPECT_EQ(*select(u, "SELECT count(*) AS n FROM tasks"), json::parse(R"([{"n":2}])"));
    EXPECT_FALSE(exec(u, "INSERT INTO tasks VALUES (3)").ok());
    ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close").ok());
    a.reset();  // every connection of the service is gone
    EXPECT_EQ(read_bytes(file), db_before);
    ASSERT_TRUE(fs::exists(wal));
    EXPECT_EQ(read_bytes(wal), wal_before);
}

// The per-user folder reached through links (its data home moved to another disk, its home a
// link): the page's path opens the file at its real place, for every window.
TEST_F(sql_bridge, a_linked_data_home_opens_the_file_at_its_real_place) {
    testing::temp_dir disk;
    fs::create_directories(disk.path() / "share");
    fs::create_directory_symlink(disk.path() / "share", tmp.path() / "linked-share");
    testing::scoped_env linked{"XDG_DATA_HOME", (tmp.path() / "linked-share").string()};
    const fs::path named = tmp.path() / "linked-share" / "com.volenix.mirv" / "mirv.db";
    const std::string u = url(named);
    auto loaded = load(u);
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v); INSERT INTO t VALUES (1)").ok());
    const fs::path real = disk.path() / "share" / "com.volenix.mirv" / "mirv.db";
    EXPECT_EQ(count_rows(real, "t"), 1);
    ASSERT_TRUE(load(u, "widget").ok());
    EXPECT_EQ(*select(u, "SELECT v FROM t", json::array(), "widget"), json::parse(R"([{"v":1}])"));
}

// A store damaged inside: the load works (reads go on), every write is refused before it reaches
// the file (one sent at once waits for the integrity check), and the file and its WAL stay byte
// for byte. Once the damaged file is set aside, the same connection works on a new file.
TEST_F(sql_bridge, a_damaged_store_takes_no_write_until_it_is_set_aside) {
    const fs::path file = data / "mirv.db";
    test_support::make_task_store(file, 3000);
    test_support::damage_middle(file);
    const std::string before = read_bytes(file);
    const std::string u = url(file);
    ASSERT_TRUE(load(u).ok());
    auto insert = exec(u, "INSERT INTO tasks (title) VALUES ('快速添加')");
    ASSERT_FALSE(insert.ok());
    ASSERT_TRUE(wait_database_checked(file, std::chrono::seconds(30)));
    EXPECT_EQ(database_status_of(file).condition, database_condition::damaged);
    for (const char* write : {"INSERT INTO tasks (title) VALUES ('x')", "UPDATE tasks SET title = 'y'",
                              "BEGIN IMMEDIATE", "PRAGMA user_version = 6"}) {
        SCOPED_TRACE(write);
        auto r = exec(u, write);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error_text(), damaged_refusal);
    }
    auto batch = call_sync(*a, "main", "plugin:sql|batch",
                           {{"db", u}, {"statements", json::parse(R"([{"query": "DELETE FROM tasks"}])")}});
    ASSERT_TRUE(batch.ok()) << batch.error_text();
    EXPECT_EQ(*batch, json::array({damaged_refusal}));
    // Another window's new connection is refused outright.
    auto widget = load(u, "widget");
    ASSERT_FALSE(widget.ok());
    EXPECT_NE(widget.error_text().find("malformed"), std::string::npos) << widget.error_text();
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(test_support::wal_size(file), 0u);

    // Set aside once the page's connection rests (nothing of it on the file): the page's next
    // statement makes the new store all the same.
    ASSERT_TRUE(test_support::eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/self/fd", ec))
            if (fs::read_symlink(e.path(), ec) == file) return false;
        return true;
    }));
    auto aside = set_aside_damaged_database(file);
    ASSERT_TRUE(aside.ok()) << aside.error_text();
    EXPECT_EQ(read_bytes(*aside), before);
    ASSERT_TRUE(exec(u, "CREATE TABLE t (v); INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(count_rows(file, "t"), 1);
    ASSERT_TRUE(load(u, "widget").ok());
    EXPECT_EQ(*select(u, "SELECT v FROM t", json::array(), "widget"), json::parse(R"([{"v":1}])"));
}

// A file this user may not write is loaded read-only, and a write says why instead of SQLite's
// "attempt to write a readonly database"; nothing changes in it.
TEST_F(sql_bridge, a_read_only_file_is_loaded_read_only_and_writes_say_why) {
    const fs::path file = data / "mirv.db";
    test_support::make_task_store(file, 5);
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
    const std::string before = read_bytes(file);
    const std::string u = url(file);
    ASSERT_TRUE(load(u).ok());
    EXPECT_EQ(*select(u, "SELECT count(*) AS n FROM tasks"), json::parse(R"([{"n":5}])"));
    auto insert = exec(u, "INSERT INTO tasks (title) VALUES ('x')");
    ASSERT_FALSE(insert.ok());
    EXPECT_EQ(insert.error_text(), read_only_refusal);
    EXPECT_EQ(database_status_of(file).cause, "read_only_file");
    ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close").ok());
    EXPECT_EQ(read_bytes(file), before);
}

// ---- the store moved away while the pages run ---------------------------------------------

// Another store of one task and `titles`, made elsewhere and renamed into the place of `file` (as a sync tool
// puts a file in place); nothing of it is open in this process meanwhile.
void put_store(const fs::path& file, const std::vector<std::string>& titles) {
    testing::temp_dir elsewhere;
    const fs::path made = elsewhere.path() / "mirv.db";
    test_support::make_task_store(made, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(made.c_str(), &db), SQLITE_OK);
    for (const auto& t : titles) test_support::store_exec(db, "INSERT INTO tasks (title) VALUES ('" + t + "')");
    test_support::store_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    fs::rename(made, file);
}

long count_titled(const fs::path& file, const std::string& title) {
    return test_support::store_number(file, "SELECT count(*) FROM tasks WHERE title = '" + title + "'");
}

// mirv.db moved away while the page's connections are open (with its WAL and index, or alone,
// as a tool that replaces it by rename leaves them) and another store put in its place, or
// deleted with none there: the page's next write lands in the store now at the path, or is
// refused in words while there is none; its reader and the widget read the new store. Nothing
// lands in the file moved away, and what was written into it before stays with it.
TEST_F(sql_bridge, the_pages_follow_the_store_to_the_file_now_at_its_path) {
    enum class going { with_companions, alone, deleted };
    const std::pair<going, const char*> cases[] = {
        {going::with_companions, "moved away with its WAL and index"},
        {going::alone, "moved away alone"},
        {going::deleted, "deleted"},
    };
    int n = 0;
    for (const auto& [how, name] : cases) {
        SCOPED_TRACE(name);
        const fs::path folder = data / ("case-" + std::to_string(++n));
        const fs::path file = folder / "mirv.db";
        const fs::path moved = folder / "moved.db";
        test_support::make_task_store(file, 3);
        const std::string u = url(file);
        const std::string reader = u + "?mode=ro";
        ASSERT_TRUE(load(u).ok());
        ASSERT_TRUE(load(reader).ok());
        ASSERT_TRUE(load(u, "widget").ok());
        ASSERT_TRUE(exec(u, "INSERT INTO tasks (title) VALUES ('移走之前')").ok());
        EXPECT_EQ(*select(reader, "SELECT count(*) AS n FROM tasks"), json::parse(R"([{"n":4}])"));

        if (how == going::deleted) {
            fs::remove(file);
            auto refused = exec(u, "INSERT INTO tasks (title) VALUES ('没有文件')");
            ASSERT_FALSE(refused.ok());
            EXPECT_NE(refused.error_text().find(replaced_refusal), std::string::npos) << refused.error_text();
            EXPECT_FALSE(fs::exists(file)) << "a store was made in the place of the deleted one";
        } else {
            fs::rename(file, moved);
            if (how == going::with_companions)
                for (const char* part : {"-wal", "-shm"}) fs::rename(file.string() + part, moved.string() + part);
        }
        put_store(file, {"新的 1", "新的 2"});

        auto written = exec(u, "INSERT INTO tasks (title) VALUES ('移走之后')");
        ASSERT_TRUE(written.ok()) << written.error_text();
        EXPECT_EQ(*select(reader, "SELECT count(*) AS n FROM tasks WHERE title = '移走之后'"),
                  json::parse(R"([{"n":1}])"));
        EXPECT_EQ(*select(u, "SELECT count(*) AS n FROM tasks WHERE title IN ('新的 1', '移走之后', '移走之前')",
                          json::array(), "widget"),
                  json::parse(R"([{"n":2}])"));
        EXPECT_EQ(count_titled(file, "移走之后"), 1);
        EXPECT_EQ(count_titled(file, "移走之前"), 0);
        if (how != going::deleted) {
            // Every connection on the file moved away ends before it is looked at.
            ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close").ok());
            ASSERT_TRUE(call_sync(*a, "widget", "plugin:sql|close").ok());
            EXPECT_EQ(count_rows(moved, "tasks"), 4);
            EXPECT_EQ(count_titled(moved, "移走之后"), 0);
        }
        (void)call_sync(*a, "main", "plugin:sql|close");
        (void)call_sync(*a, "widget", "plugin:sql|close");
    }
}

// A transaction of the page open when the store moves stays on its file: its writes, and its
// commit, are refused in words and write nothing anywhere; once it has ended, the next
// statement is on the store now at the path.
TEST_F(sql_bridge, a_transaction_open_when_the_store_moves_writes_nothing) {
    const fs::path file = data / "mirv.db";
    const fs::path moved = data / "moved.db";
    test_support::make_task_store(file, 3);
    const std::string u = url(file);
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(exec(u, "INSERT INTO tasks (title) VALUES ('事务里 1')").ok());
    fs::rename(file, moved);
    for (const char* part : {"-wal", "-shm"}) fs::rename(file.string() + part, moved.string() + part);
    put_store(file, {"新的"});
    auto refused = exec(u, "INSERT INTO tasks (title) VALUES ('事务里 2')");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), replaced_refusal);
    auto commit = exec(u, "COMMIT");
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(commit.error_text(), replaced_refusal);
    (void)exec(u, "ROLLBACK");
    ASSERT_TRUE(exec(u, "INSERT INTO tasks (title) VALUES ('之后')").ok());
    ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close").ok());
    EXPECT_EQ(count_titled(file, "之后"), 1);
    EXPECT_EQ(count_titled(file, "新的"), 1);
    for (const char* title : {"事务里 1", "事务里 2"}) {
        EXPECT_EQ(count_titled(file, title), 0) << title;
        EXPECT_EQ(count_titled(moved, title), 0) << title;
    }
    EXPECT_EQ(count_rows(moved, "tasks"), 3);
}

// A page's reads at one instant (a read transaction on its read connection) open when another
// store is copied over the file in place: its reads are refused in the words of a read, its end
// goes through (it wrote nothing), and the connection can let go of the old file then: the page's
// other connection opens the copy instead of waiting for it in vain and being refused.
TEST_F(sql_bridge, a_read_transaction_open_when_the_store_is_written_over_ends_and_lets_go_of_it) {
    const fs::path file = data / "mirv.db";
    const fs::path other = data / "other.db";
    test_support::make_task_store(file, 40);
    test_support::make_task_store(other, 3);
    const std::string u = url(file);
    const std::string reader = u + "?mode=ro";
    ASSERT_TRUE(load(u).ok());
    // Once its check has passed, the store carries an identity of its own: the copy is known for
    // another store by its own header.
    ASSERT_TRUE(wait_database_checked(file, std::chrono::seconds(30)));
    ASSERT_TRUE(load(reader).ok());
    ASSERT_TRUE(exec(reader, "BEGIN").ok());
    EXPECT_EQ(*select(reader, "SELECT count(*) AS n FROM tasks"), json::parse(R"([{"n":40}])"));
    {
        std::ifstream in(other, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.str();
    }
    auto read = select(reader, "SELECT count(*) AS n FROM tasks");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error_text().find(replaced_read_refusal), std::string::npos) << read.error_text();
    auto ended = exec(reader, "ROLLBACK");
    ASSERT_TRUE(ended.ok()) << ended.error_text();
    auto copy = select(u, "SELECT count(*) AS n FROM tasks");
    ASSERT_TRUE(copy.ok()) << copy.error_text();
    EXPECT_EQ(*copy, json::parse(R"([{"n":3}])"));
}

// ---- which file a statement is for ---------------------------------------------------------

// The number `load` gives the file a connection is on, when asked to identify it.
std::string identify(app& a, const std::string& u, const std::string& window = "main") {
    auto r = testing::call_sync(a, window, "plugin:sql|load", {{"db", u}, {"identify", true}});
    if (!r.ok()) return "refused: " + r.error_text();
    EXPECT_EQ((*r)["db"], json(u));
    return (*r)["file"].get<std::string>();
}

// Another store with the same ids put in mirv.db's place (the old one moved away with its WAL
// and index, as a sync tool does): every window's connections agree on the new file's number,
// and a statement carrying the old one is refused unrun, whether it reads or writes, alone or
// in a batch; nothing of it lands in either file. Deleted and made again (an inode may come
// back then), the file at the path still gets a number of its own.
TEST_F(sql_bridge, a_statement_for_another_file_is_refused_and_runs_nowhere) {
    const fs::path file = data / "mirv.db";
    const fs::path moved = data / "moved.db";
    test_support::make_task_store(file, 0);
    const std::string u = url(file);
    const std::string reader = u + "?mode=ro";
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(load(reader).ok());
    ASSERT_TRUE(load(u, "widget").ok());
    const std::string first = identify(*a, u);
    EXPECT_EQ(identify(*a, reader), first);
    EXPECT_EQ(identify(*a, u, "widget"), first);
    auto write_on = [&](const std::string& f, const std::string& title) {
        return call_sync(*a, "main", "plugin:sql|execute",
                         {{"db", u},
                          {"query", "UPDATE tasks SET title = $1 WHERE id = 1"},
                          {"values", json::array({title})},
                          {"file", f}});
    };
    // Both stores have a task 1 (make_task_store's first row).
    ASSERT_TRUE(write_on(first, "买牛奶（两盒）").ok());

    fs::rename(file, moved);
    for (const char* part : {"-wal", "-shm"}) fs::rename(file.string() + part, moved.string() + part);
    put_store(file, {"交房租"});

    auto refused = write_on(first, "改错了");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), replaced_refusal);
    auto read_refused = call_sync(*a, "main", "plugin:sql|select",
                                  {{"db", reader}, {"query", "SELECT title FROM tasks"}, {"file", first}});
    EXPECT_EQ(read_refused.error_text(), replaced_refusal);
    auto batch_refused = call_sync(
        *a, "main", "plugin:sql|batch",
        {{"db", u}, {"statements", json::array({json{{"query", "DELETE FROM tasks WHERE id = 1"}}})}, {"file", first}});
    EXPECT_EQ(batch_refused.error_text(), replaced_refusal);
    auto widget_refused = call_sync(*a, "widget", "plugin:sql|select",
                                    {{"db", u}, {"query", "SELECT title FROM tasks"}, {"file", first}});
    EXPECT_EQ(widget_refused.error_text(), replaced_refusal);

    const std::string second = identify(*a, u);
    EXPECT_NE(second, first);
    EXPECT_EQ(identify(*a, reader), second);
    EXPECT_EQ(identify(*a, u, "widget"), second);
    EXPECT_EQ(*select(u, "SELECT title FROM tasks ORDER BY id"),
              json::parse(R"([{"title":"任务 1"},{"title":"交房租"}])"));
    ASSERT_TRUE(write_on(second, "交房租（已付）").ok());
    EXPECT_EQ(call_sync(*a, "main", "plugin:sql|execute", {{"db", u}, {"query", "SELECT 1"}, {"file", 7}}).error_text(),
              "invalid args `file` for command `plugin:sql|execute`: invalid type: integer `7`, expected a string");

    // Deleted, then another file made there: a number of its own.
    fs::remove(file);
    EXPECT_NE(identify(*a, u).find(replaced_refusal), std::string::npos);
    put_store(file, {"第三个"});
    const std::string third = identify(*a, u);
    EXPECT_NE(third, second);
    EXPECT_NE(third, first);
    EXPECT_EQ(write_on(second, "不该写进去").error_text(), replaced_refusal);

    ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close").ok());
    ASSERT_TRUE(call_sync(*a, "widget", "plugin:sql|close").ok());
    EXPECT_EQ(count_titled(moved, "买牛奶（两盒）"), 1);
    EXPECT_EQ(count_titled(moved, "改错了"), 0);
    EXPECT_EQ(count_titled(file, "第三个"), 1);
    EXPECT_EQ(count_titled(file, "不该写进去"), 0);
}

// The pages hear at once when the file at a loaded store's path changes (moved away, put back,
// another renamed in), without a statement of theirs; the program's own companions coming and
// going (its WAL, its index) are nothing to tell.
// How often the pages were told that the file at a store's path may have changed. The listener
// goes with it, however the test ends; a word delivered meanwhile lands in a count that outlives
// it.
class store_file_words {
public:
    explicit store_file_words(app& a) : a_(a) {
        id_ = a.events().listen(store_file_event, [heard = heard_](const json&) {
            std::lock_guard<std::mutex> lock(heard->mutex);
            ++heard->count;
            heard->cv.notify_all();
        });
    }
    ~store_file_words() { a_.events().unlisten(id_); }
    store_file_words(const store_file_words&) = delete;
    store_file_words& operator=(const store_file_words&) = delete;
    int heard() {
        std::lock_guard<std::mutex> lock(heard_->mutex);
        return heard_->count;
    }
    // True once told more than `n` times (false after a long while: never).
    bool more_than(int n) {
        std::unique_lock<std::mutex> lock(heard_->mutex);
        return heard_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return heard_->count > n; });
    }

private:
    struct count {
        std::mutex mutex;
        std::condition_variable cv;
        int count = 0;
    };
    app& a_;
    std::shared_ptr<count> heard_ = std::make_shared<count>();
    std::uint64_t id_ = 0;
};

TEST_F(sql_bridge, the_pages_hear_when_the_file_at_a_store_path_changes) {
    const fs::path file = data / "mirv.db";
    test_support::make_task_store(file, 2);
    store_file_words words(*a);
    const std::string u = url(file);
    ASSERT_TRUE(load(u).ok());
    ASSERT_TRUE(exec(u, "INSERT INTO tasks (title) VALUES ('写一条')").ok());
    ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close").ok());
    ASSERT_TRUE(load(u).ok());
    EXPECT_EQ(words.heard(), 0) << "the program's own WAL and index are not another file";
    fs::rename(file, data / "elsewhere.db");
    EXPECT_TRUE(words.more_than(0));
    const int seen = words.heard();
    put_store(file, {"别的"});
    EXPECT_TRUE(words.more_than(seen));
}

// A folder or a FIFO in the place of the store's log keeps it from opening: once it has gone,
// the pages hear it (and open the store again), as they do of the store's own name.
TEST_F(sql_bridge, the_pages_hear_when_what_kept_the_store_from_opening_goes) {
    const fs::path file = data / "mirv.db";
    const fs::path wal = data / "mirv.db-wal";
    store_file_words words(*a);
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
        test_support::make_task_store(file, 2);
        if (fifo)
            ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0);
        else
            fs::create_directories(wal);
        auto refused = load(url(file));
        ASSERT_FALSE(refused.ok());
        const database_status st = database_status_of(file);
        EXPECT_EQ(st.condition, database_condition::unusable);
        EXPECT_EQ(st.part, "-wal");
        const int seen = words.heard();
        fs::remove(wal);
        EXPECT_TRUE(words.more_than(seen));
        auto opened = load(url(file));
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        EXPECT_EQ(database_status_of(file).condition, database_condition::ok);
        // Nothing of the program stays on the file once its check has answered and the page has
        // closed it: the last connection takes its log and index with it, and the next pass
        // starts on a new file.
        ASSERT_TRUE(wait_database_checked(file, std::chrono::seconds(30)));
        ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close").ok());
        EXPECT_FALSE(fs::exists(wal));
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix);
    }
}

// The same once the file's record says nothing any more when the name goes: another open that
// got through as soon as it went (the agent server's) cleared it first, or one under way shows it
// cleared while it looks again. Here the record is dropped before the FIFO goes.
TEST_F(sql_bridge, the_pages_hear_when_what_kept_the_store_out_goes_whatever_its_record_says_then) {
    const fs::path file = data / "mirv.db";
    const fs::path wal = data / "mirv.db-wal";
    store_file_words words(*a);
    test_support::make_task_store(file, 2);
    ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0);
    ASSERT_FALSE(load(url(file)).ok());
    forget_replaced_database(file);
    ASSERT_EQ(database_status_of(file).condition, database_condition::ok);
    const int seen = words.heard();
    fs::remove(wal);
    EXPECT_TRUE(words.more_than(seen));
    auto opened = load(url(file));
    EXPECT_TRUE(opened.ok()) << opened.error_text();
}

// Another program that holds the store for a moment as a page opens it (a commit, a connection
// that closes and copies its log into the file): the open waits it out, as SQLite's busy timeout
// would, and nothing is said to be held.
TEST_F(sql_bridge, a_lock_another_program_holds_for_a_moment_is_waited_out_by_the_open) {
    for (const char* how : {"hold", "write"}) {
        SCOPED_TRACE(how);
        const fs::path file = data / how / "mirv.db";
        fs::create_directories(file.parent_path());
        // Not in WAL mode yet: the open reads it, checks it and switches it to WAL.
        write_db(file, "CREATE TABLE t (v); INSERT INTO t VALUES (1);");
        test_support::peer_holding other(file, how, {"for", "100"});
        ASSERT_TRUE(other.holding());
        auto opened = load(url(file));
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        const database_status st = database_status_of(file);
        EXPECT_EQ(st.condition, database_condition::ok) << st.cause << ": " << st.detail;
        ASSERT_TRUE(other.let_go());
        auto read = select(url(file), "SELECT v FROM t");
        ASSERT_TRUE(read.ok()) << read.error_text();
        EXPECT_EQ(read->dump(), "[{\"v\":1}]");
        ASSERT_TRUE(call_sync(*a, "main", "plugin:sql|close").ok());
    }
}

// While another program holds the store (an open found it so), a page's read on a connection
// opened before does not wait out the busy timeout: it is answered with the held words at once,
// in a read's words, and reads as before once the other program has let go.
TEST_F(sql_bridge, a_read_while_another_program_holds_the_store_is_answered_with_the_held_words) {
    const fs::path file = data / "mirv.db";
    fs::create_directories(data);
    write_db(file, "CREATE TABLE t (v); INSERT INTO t VALUES (1);");
    const std::string reader = url(file) + "?mode=ro";
    ASSERT_TRUE(load(reader).ok());
    ASSERT_EQ(select(reader, "SELECT v FROM t")->dump(), "[{\"v\":1}]");
    {
        test_support::peer_holding other(file, "hold");
        ASSERT_TRUE(other.holding());
        // The page's writer opens while the other program holds it: refused, and so recorded.
        auto writer = load(url(file));
        ASSERT_FALSE(writer.ok());
        EXPECT_EQ(writer.error_text().rfind(busy_refusal, 0), 0u) << writer.error_text();
        ASSERT_EQ(database_status_of(file).cause, "busy");
        auto read = select(reader, "SELECT v FROM t");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error_text().rfind(busy_read_refusal, 0), 0u) << read.error_text();
        ASSERT_TRUE(other.let_go());
    }
    auto read = select(reader, "SELECT v FROM t");
    ASSERT_TRUE(read.ok()) << read.error_text();
    EXPECT_EQ(read->dump(), "[{\"v\":1}]");
}

}  // namespace
}  // namespace mirv
