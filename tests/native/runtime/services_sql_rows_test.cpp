// The rows of a `select` written as JSON text straight from the statement: byte for byte what
// the page parses, for every SQLite type and for text that is not valid UTF-8.

#include "runtime/services/sql_rows.hpp"

#include <gtest/gtest.h>

#include "runtime/json.hpp"

namespace mirv {
namespace {

class sql_rows : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    void TearDown() override { sqlite3_close(db); }

    // The rows of `query` as written, or "error <code>" when stepping failed.
    std::string rows(const std::string& query) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
        std::string out;
        int rc = append_rows_json(out, stmt);
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE ? out : "error " + std::to_string(rc);
    }

    sqlite3* db = nullptr;
};

TEST_F(sql_rows, every_type_is_written_as_the_page_reads_it) {
    const struct {
        const char* query;
        const char* json;
    } cases[] = {
        {"SELECT 1 WHERE 0", "[]"},
        {"SELECT 1 AS a, NULL AS b", R"([{"a":1,"b":null}])"},
        {"SELECT -9223372036854775808 AS min, 9223372036854775807 AS max",
         R"([{"min":-9223372036854775808,"max":9223372036854775807}])"},
        {"SELECT 0.5 AS a, 1.0 AS b, -0.0 AS c, 1e300 AS d, 0.1 + 0.2 AS e, 2e-320 AS f",
         R"([{"a":0.5,"b":1.0,"c":-0.0,"d":1e+300,"e":0.30000000000000004,"f":2e-320}])"},
        {"SELECT 9e999 AS inf", R"([{"inf":null}])"},  // JSON has no infinity
        {"SELECT '' AS e, '任务 ✓' AS t, 'a\"b\\c' AS q", R"([{"e":"","t":"任务 ✓","q":"a\"b\\c"}])"},
        {"SELECT char(10, 9, 1, 31, 127) AS c", R"([{"c":"\n\t\u0001\u001f)"
                                                "\x7f"
                                                R"("}])"},
        {"SELECT CAST(x'41ff42' AS TEXT) AS s",
         "[{\"s\":\"A\xEF\xBF\xBD"
         "B\"}]"},
        {"SELECT CAST(x'e4bb' AS TEXT) AS cut", "[{\"cut\":\"\xEF\xBF\xBD\"}]"},
        {"SELECT x'00ff10' AS b, x'' AS empty, zeroblob(2) AS z", R"([{"b":[0,255,16],"empty":[],"z":[0,0]}])"},
        {"SELECT 1 AS \"a\"\"b\", 2 AS \"\", 3 AS \"列\"", R"([{"a\"b":1,"":2,"列":3}])"},
        {"SELECT 1 AS a, 2 AS a", R"([{"a":1,"a":2}])"},  // as SQLite names them; the page keeps the last
        {"SELECT 1 AS n UNION ALL SELECT 'two' UNION ALL SELECT NULL", R"([{"n":1},{"n":"two"},{"n":null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string got = rows(c.query);
        EXPECT_EQ(got, c.json);
        // The page's parser takes it.
        EXPECT_TRUE(json::accept(got));
    }
}

// A statement that fails on the way answers the code that stopped it; what was written
// is not an answer.
TEST_F(sql_rows, a_failure_while_stepping_is_reported) {
    EXPECT_EQ(rows("SELECT abs(-9223372036854775807 - 1)"), "error " + std::to_string(SQLITE_ERROR));
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(rows("SELECT CASE WHEN v = 3 THEN abs(-9223372036854775807 - 1) ELSE v END AS x FROM t"),
              "error " + std::to_string(SQLITE_ERROR));
}

}  // namespace
}  // namespace mirv
