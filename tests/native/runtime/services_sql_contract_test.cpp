// The SQL driver contract (tests/contract/sql_cases.json) run through the dispatcher against
// the SQL bridge, each case twice: statement by statement, and with the execute steps sent as
// batches. Every single statement runs on the connection's statement cache, and texts repeated
// within a case run on the statement prepared before. web/data/sql.contract.test.ts runs the
// same cases against the Node driver.

#include <gtest/gtest.h>

#include <fstream>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/sql_service.hpp"
#include "services_test_support.hpp"
#include "support/contract.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using testing::call_sync;

const json& contract() { return test_support::contract_table("sql_cases.json"); }

std::vector<std::size_t> case_indexes() {
    std::vector<std::size_t> out;
    const json& c = contract();
    if (c.contains("cases"))
        for (std::size_t i = 0; i < c["cases"].size(); ++i) out.push_back(i);
    return out;
}

// How the execute steps travel: each as its own `execute` call, or every run of consecutive
// execute steps on one connection as one `batch` call (answers per statement, in order).
enum class send_mode { single, batch };

class sql_contract : public ::testing::TestWithParam<std::tuple<std::size_t, send_mode>> {};

TEST(sql_contract_file, has_cases) {
    ASSERT_GE(case_indexes().size(), 10u) << "tests/contract/sql_cases.json not read";
}

// Checks one step's answer (`got`: the call's answer, or the batch's entry for the step).
void check_step(const json& step, const std::string& op, const result<json>& got) {
    if (step.contains("error")) {
        ASSERT_FALSE(got.ok()) << dump_compact(*got);
        EXPECT_EQ(got.error_text(), step["error"].get<std::string>());
        return;
    }
    if (step.contains("errorContains")) {
        ASSERT_FALSE(got.ok()) << dump_compact(*got);
        EXPECT_NE(got.error_text().find(step["errorContains"].get<std::string>()), std::string::npos)
            << got.error_text();
        return;
    }
    ASSERT_TRUE(got.ok()) << got.error_text();
    if (!step.contains("result")) return;
    if (op == "execute") {
        ASSERT_TRUE(got->is_array() && got->size() == 2) << dump_compact(*got);
        json as_object = {{"rowsAffected", (*got)[0]}, {"lastInsertId", (*got)[1]}};
        EXPECT_EQ(dump_compact(as_object), dump_compact(step["result"]));
    } else {
        // Equality of ordered objects includes the key order.
        EXPECT_EQ(*got, step["result"]) << dump_compact(*got);
    }
}

TEST_P(sql_contract, runs_alike) {
    const auto [index, mode] = GetParam();
    const json& c = contract()["cases"][index];
    SCOPED_TRACE(c["name"].get<std::string>());

    testing::temp_dir tmp;
    testing::scoped_env data_home("XDG_DATA_HOME", tmp.path().string());
    // Relative file names inside statements (ATTACH 'x.db') must not land in the source tree.
    struct cwd_guard {
        fs::path saved = fs::current_path();
        ~cwd_guard() { fs::current_path(saved); }
    } cwd;
    fs::current_path(tmp.path());

    fake_platform plat;
    {
        app a(plat);
        a.register_service("sql", std::make_shared<sql_service>());
        const std::string url = "sqlite:" + (tmp.path() / "com.volenix.mirv" / "contract.db").string();
        // Connection b is the widget's, which may not write: its steps never go as a batch.
        const std::map<std::string, std::string> windows = {{"a", "main"}, {"b", "widget"}};
        for (const auto& [conn, window] : windows) {
            auto loaded = call_sync(a, window, "plugin:sql|load", {{"db", url}});
            ASSERT_TRUE(loaded.ok()) << loaded.error_text();
        }

        const json& steps = c["steps"];
        std::size_t n = 0;
        while (n < steps.size()) {
            const json& step = steps[n];
            const std::string op = step["op"];
            const std::string conn = step.value("conn", std::string("a"));
            if (mode == send_mode::batch && op == "execute" && conn == "a") {
                std::size_t end = n;
                json statements = json::array();
                while (end < steps.size() && steps[end]["op"] == "execute" &&
                       steps[end].value("conn", std::string("a")) == "a") {
                    statements.push_back(
                        {{"query", steps[end]["query"]}, {"values", steps[end].value("values", json::array())}});
                    ++end;
                }
                auto got = call_sync(a, "main", "plugin:sql|batch", {{"db", url}, {"statements", statements}});
                ASSERT_TRUE(got.ok()) << got.error_text();
                ASSERT_TRUE(got->is_array() && got->size() == end - n) << dump_compact(*got);
                for (std::size_t k = n; k < end; ++k) {
                    SCOPED_TRACE("step " + std::to_string(k + 1) +
                                 " in a batch: " + steps[k]["query"].get<std::string>());
                    const json& answer = (*got)[k - n];
                    result<json> one =
                        answer.is_string() ? result<json>(fail(answer.get<std::string>())) : result<json>(answer);
                    check_step(steps[k], "execute", one);
                }
                n = end;
                continue;
            }
            SCOPED_TRACE("step " + std::to_string(n + 1) + " on " + conn + ": " + step["query"].get<std::string>());
            json args = {{"db", url}, {"query", step["query"]}, {"values", step.value("values", json::array())}};
            check_step(step, op, call_sync(a, windows.at(conn), "plugin:sql|" + op, args));
            ++n;
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<std::size_t, send_mode>>& info) {
    const auto [index, mode] = info.param;
    std::string name = contract()["cases"][index]["name"];
    std::string out;
    for (char ch : name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return std::string(mode == send_mode::batch ? "batch_" : "single_") + std::to_string(index) + "_" +
           out.substr(0, 60);
}

INSTANTIATE_TEST_SUITE_P(cases, sql_contract,
                         ::testing::Combine(::testing::ValuesIn(case_indexes()),
                                            ::testing::Values(send_mode::single, send_mode::batch)),
                         case_name);

}  // namespace
}  // namespace mirv
