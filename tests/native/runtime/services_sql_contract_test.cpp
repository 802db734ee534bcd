// The SQL driver contract (tests/contract/sql_cases.json) run through the dispatcher against
// the SQL bridge; web/runtime/sql.contract.test.ts runs the same cases against the Node driver.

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

class sql_contract : public ::testing::TestWithParam<std::size_t> {};

TEST(sql_contract_file, has_cases) { ASSERT_GE(case_indexes().size(), 10u) << "tests/contract/sql_cases.json not read"; }

TEST_P(sql_contract, runs_alike) {
    const json& c = contract()["cases"][GetParam()];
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
        const std::map<std::string, std::string> windows = {{"a", "main"}, {"b", "widget"}};
        for (const auto& [conn, window] : windows) {
            auto loaded = call_sync(a, window, "plugin:sql|load", {{"db", url}});
            ASSERT_TRUE(loaded.ok()) << loaded.error_text();
        }

        int n = 0;
        for (const json& step : c["steps"]) {
            ++n;
            const std::string op = step["op"];
            const std::string conn = step.value("conn", std::string("a"));
            SCOPED_TRACE("step " + std::to_string(n) + " on " + conn + ": " + step["query"].get<std::string>());
            json args = {{"db", url}, {"query", step["query"]}, {"values", step.value("values", json::array())}};
            auto got = call_sync(a, windows.at(conn), "plugin:sql|" + op, args);

            if (step.contains("error")) {
                ASSERT_FALSE(got.ok()) << dump_compact(*got);
                EXPECT_EQ(got.error_text(), step["error"].get<std::string>());
                continue;
            }
            if (step.contains("errorContains")) {
                ASSERT_FALSE(got.ok()) << dump_compact(*got);
                EXPECT_NE(got.error_text().find(step["errorContains"].get<std::string>()), std::string::npos)
                    << got.error_text();
                continue;
            }
            ASSERT_TRUE(got.ok()) << got.error_text();
            if (!step.contains("result")) continue;
            if (op == "execute") {
                ASSERT_TRUE(got->is_array() && got->size() == 2) << dump_compact(*got);
                json as_object = {{"rowsAffected", (*got)[0]}, {"lastInsertId", (*got)[1]}};
                EXPECT_EQ(dump_compact(as_object), dump_compact(step["result"]));
            } else {
                // Equality of ordered objects includes the key order.
                EXPECT_EQ(*got, step["result"]) << dump_compact(*got);
            }
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name = contract()["cases"][info.param]["name"];
    std::string out;
    for (char ch : name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return std::to_string(info.param) + "_" + out.substr(0, 60);
}

INSTANTIATE_TEST_SUITE_P(cases, sql_contract, ::testing::ValuesIn(case_indexes()), case_name);

}  // namespace
}  // namespace mirv
