// What the SQL bridge lets a page do: the statements each command may prepare, and the files a
// page may open (the url's words, then the folders with their links resolved).

#include "runtime/services/sql_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "services_test_support.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;

// A connection to a fresh file with a table, under the statement rules.
class sql_statement_rules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open((tmp.path() / "rules.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        rules.install(db);
    }
    void TearDown() override { sqlite3_close(db); }

    // "" when `select` may run the text, else why not.
    std::string select_refusal(const std::string& query) {
        auto got = sql_prepare_select(db, rules, query);
        if (!got) return got.error_text();
        sqlite3_finalize(*got);
        return "";
    }

    // "" when `execute` may run every statement of the text (with `bound` for $1), else why not.
    // Some refusals come only when the statement runs (VACUUM INTO attaches its target then).
    std::string execute_refusal(const std::string& query, const std::string& bound = "") {
        std::size_t pos = 0;
        while (pos < query.size()) {
            auto next = sql_prepare_next(db, rules, query, pos);
            if (!next) return next.error_text();
            if (!*next) break;
            sqlite3_bind_text(*next, 1, bound.c_str(), -1, SQLITE_TRANSIENT);
            rules.denied = nullptr;
            int rc;
            while ((rc = sqlite3_step(*next)) == SQLITE_ROW) {}
            const std::string error = rc == SQLITE_DONE ? "" : sql_error_text(db, rules, rc);
            sqlite3_finalize(*next);
            if (!error.empty()) return error;
        }
        return "";
    }

    testing::temp_dir tmp;
    sqlite3* db = nullptr;
    sql_authorizer rules;
};

TEST_F(sql_statement_rules, select_prepares_exactly_one_statement_that_only_reads) {
    const std::string write = "not authorized: select runs only read-only statements; use execute";
    const std::string transaction = "not authorized: select does not run transaction statements; use execute";
    const std::string pragma = "not authorized: select runs only PRAGMAs that read; use execute";
    const std::string attach = "not authorized: ATTACH, DETACH and VACUUM INTO are refused";
    const std::string one = "select runs exactly one statement";
    const struct {
        const char* query;
        std::string refusal;
    } cases[] = {
        {"SELECT v FROM t", ""},
        {"  -- the values\n SELECT v FROM t;  ;\n", ""},
        {"WITH x AS (SELECT 1 AS n) SELECT n FROM x", ""},
        {"PRAGMA user_version", ""},
        {"pragma TABLE_INFO(t)", ""},
        {"PRAGMA integrity_check", ""},
        {"EXPLAIN QUERY PLAN SELECT v FROM t", ""},
        {"INSERT INTO t VALUES (2)", write},
        {"WITH x AS (SELECT 1) DELETE FROM t", write},
        {"UPDATE t SET v = 9 RETURNING v", write},
        {"DROP TABLE t", write},
        {"VACUUM", write},
        {"REINDEX", write},
        {"/* comment */ reindex t", write},
        {"SELECT 1; DELETE FROM t", one},
        {"SELECT 1; SELECT 2", one},
        {"SELECT 1; nonsense", one},
        {"BEGIN", transaction},
        {"BEGIN IMMEDIATE", transaction},
        {"SAVEPOINT s", transaction},
        {"PRAGMA user_version = 9", pragma},
        {"PRAGMA journal_mode = DELETE", pragma},
        {"PRAGMA journal_mode", pragma},
        {"PRAGMA locking_mode = EXCLUSIVE", pragma},
        {"PRAGMA optimize", pragma},
        {"PRAGMA writable_schema = ON", pragma},
        {"ATTACH 'x.db' AS x", attach},
        {"VACUUM INTO 'copy.db'", write},
        {"SELEC v FROM t", "near \"SELEC\": syntax error"},
        {"SELECT v FROM missing", "no such table: missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(select_refusal(c.query), c.refusal);
        EXPECT_FALSE(rules.select_mode);  // the next statement is judged by its own command
    }
    // A text with no statement prepares none.
    auto none = sql_prepare_select(db, rules, "  ;  -- nothing\n");
    ASSERT_TRUE(none.ok()) << none.error_text();
    EXPECT_EQ(*none, nullptr);
}

// `execute` may write and run transactions, but no connection reaches another file: ATTACH,
// DETACH and VACUUM INTO are refused, with the file name written out or bound at run time.
TEST_F(sql_statement_rules, no_statement_reaches_another_file) {
    const std::string attach = "not authorized: ATTACH, DETACH and VACUUM INTO are refused";
    const std::string copy = (tmp.path() / "copy.db").string();
    const struct {
        std::string query;
        std::string refusal;
    } cases[] = {
        {"ATTACH '" + copy + "' AS x", attach},
        {"ATTACH $1 AS x", attach},
        {"ATTACH ':memory:' AS x", attach},
        {"DETACH x", attach},
        {"VACUUM INTO '" + copy + "'", attach},
        {"VACUUM INTO $1", attach},  // the name bound at run time
        {"CREATE TABLE u (v); ATTACH '" + copy + "' AS x", attach},
        {"VACUUM", ""},
        {"BEGIN IMMEDIATE", ""},
        {"PRAGMA user_version = 3", ""},
        {"INSERT INTO t VALUES (2); DELETE FROM t WHERE v = 2", ""},
        {"COMMIT", ""},
        {"INSERT INTO missing VALUES (1)", "no such table: missing"},  // not a refusal: SQLite's text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(execute_refusal(c.query, copy), c.refusal);
    }
    EXPECT_FALSE(fs::exists(copy));
}

TEST(sql_blank_from, only_white_space_and_semicolons_end_a_text) {
    EXPECT_TRUE(sql_blank_from("SELECT 1", 8));
    EXPECT_TRUE(sql_blank_from("SELECT 1; \t\r\n\f;", 8));
    EXPECT_FALSE(sql_blank_from("SELECT 1; -- note", 8));  // a comment: SQLite is asked
    EXPECT_FALSE(sql_blank_from("SELECT 1; SELECT 2", 8));
}

// The url's own words: "sqlite:" and an absolute path that stays inside the per-user folder
// once normalised, naming a file there.
TEST(sql_database_path, names_a_file_inside_the_per_user_folder) {
    testing::temp_dir tmp;
    testing::scoped_env data_home{"XDG_DATA_HOME", tmp.path().string()};
    const fs::path data = tmp.path() / "com.volenix.mirv";
    const auto url = [](const fs::path& p) { return "sqlite:" + p.string(); };
    const struct {
        std::string url;
        std::string want;  // the path answered, or words of the error
        bool ok;
    } cases[] = {
        {url(data / "mirv.db"), (data / "mirv.db").string(), true},
        {url(data / "sub" / "." / "x.db"), (data / "sub" / "x.db").string(), true},
        {url(data / "a" / ".." / "x.db"), (data / "x.db").string(), true},
        {url(data) + "//twice.db", (data / "twice.db").string(), true},
        {url(tmp.path() / "x.db"), "outside the app data folder", false},
        {url(data / ".." / "evil.db"), "outside the app data folder", false},
        {url(data / "a" / ".." / ".." / "evil.db"), "outside the app data folder", false},
        {url(data), "outside the app data folder", false},
        {url(data) + "/", "outside the app data folder", false},
        {url(data / "sub") + "/", "outside the app data folder", false},
        {url(tmp.path() / "com.volenix.mirv-other" / "x.db"), "outside the app data folder", false},
        {"sqlite:mirv.db", "invalid database url", false},
        {data.string() + "/mirv.db", "invalid database url", false},
        {"SQLITE:" + (data / "mirv.db").string(), "invalid database url", false},
        {"sqlite::memory:", "invalid database url", false},
        {"sqlite:" + (data / "x.db").string() + std::string(1, '\0') + "/../../evil.db", "invalid database url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = sql_database_path(c.url);
        ASSERT_EQ(got.ok(), c.ok) << (got ? got->string() : got.error_text());
        if (c.ok)
            EXPECT_EQ(got->string(), c.want);
        else
            EXPECT_NE(got.error_text().find(c.want), std::string::npos) << got.error_text();
    }

    testing::scoped_env no_xdg("XDG_DATA_HOME", std::nullopt);
    testing::scoped_env no_home("HOME", std::nullopt);
    auto no_folder = sql_database_path(url(data / "mirv.db"));
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error_text(), "no app data dir");
}

class sql_database_file : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(data); }

    static int mode(const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::all); }

    testing::temp_dir tmp;
    testing::temp_dir outside;
    testing::scoped_env data_home{"XDG_DATA_HOME", tmp.path().string()};
    fs::path data = tmp.path() / "com.volenix.mirv";
};

// Links are resolved before any folder is made: a folder linked out of the per-user folder is
// refused, and nothing is made outside, however deep the path goes.
TEST_F(sql_database_file, a_link_out_of_the_folder_is_refused_before_anything_is_made) {
    fs::create_symlink(outside.path(), data / "linked");
    for (bool may_write : {true, false})
        for (const fs::path& p : {data / "linked" / "x.db", data / "linked" / "new" / "deeper" / "x.db"}) {
            SCOPED_TRACE(p.string() + (may_write ? " (may write)" : " (read only)"));
            auto got = sql_prepare_database_file(p, may_write);
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.error_text().find("outside the app data folder"), std::string::npos) << got.error_text();
        }
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // A link that stays inside is followed.
    fs::create_directories(data / "real");
    fs::create_symlink(data / "real", data / "inner");
    ASSERT_TRUE(sql_prepare_database_file(data / "inner" / "x.db", true).ok());
    EXPECT_TRUE(fs::is_directory(data / "real"));
}

// Made for a connection that may write: its folders the user's alone (0700). The file itself is
// left to its open (which makes it the user's alone); an existing file is left as it is.
TEST_F(sql_database_file, what_is_made_for_a_writer_is_the_users_alone) {
    const mode_t old_umask = ::umask(022);
    const fs::path file = data / "a" / "b" / "mirv.db";
    auto made = sql_prepare_database_file(file, true);
    ::umask(old_umask);
    ASSERT_TRUE(made.ok()) << made.error_text();
    EXPECT_EQ(mode(data / "a"), 0700);
    EXPECT_EQ(mode(data / "a" / "b"), 0700);
    EXPECT_FALSE(fs::exists(file));

    std::ofstream(data / "kept.db") << "content";
    fs::permissions(data / "kept.db", fs::perms(0640));
    ASSERT_TRUE(sql_prepare_database_file(data / "kept.db", true).ok());
    EXPECT_EQ(mode(data / "kept.db"), 0640);
    EXPECT_EQ(test_support::read_file(data / "kept.db"), "content");
}

// A connection that may not write opens only a file that is there (no link to one), and makes
// nothing: no file, no folder.
TEST_F(sql_database_file, a_reader_needs_the_file_and_makes_nothing) {
    for (const fs::path& missing : {data / "missing.db", data / "crash" / "x.db", data / "EBWebView" / "a" / "b.db"}) {
        SCOPED_TRACE(missing.string());
        auto got = sql_prepare_database_file(missing, false);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error_text(), "unable to open database file: " + missing.string() + " does not exist");
    }
    EXPECT_FALSE(fs::exists(data / "missing.db"));
    EXPECT_FALSE(fs::exists(data / "crash"));
    EXPECT_FALSE(fs::exists(data / "EBWebView"));

    std::ofstream(outside.path() / "real.db") << "";
    fs::create_symlink(outside.path() / "real.db", data / "file-link.db");
    EXPECT_FALSE(sql_prepare_database_file(data / "file-link.db", false).ok());
    fs::create_directory(data / "folder.db");
    EXPECT_FALSE(sql_prepare_database_file(data / "folder.db", false).ok());

    std::ofstream(data / "there.db") << "";
    EXPECT_TRUE(sql_prepare_database_file(data / "there.db", false).ok());
}

}  // namespace
}  // namespace mirv
