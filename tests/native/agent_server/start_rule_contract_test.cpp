// The default start of a time block (tests/contract/start_rule_cases.json), run against the agent
// server's start rule; web/data/dates.contract.test.ts runs the same cases against the data
// layer, so a task created by an agent and one saved in the editor get the same block.

#include <gtest/gtest.h>

#include "agent_server/local_time.hpp"
#include "agent_server/tools.hpp"
#include "support.hpp"
#include "support/contract.hpp"

using namespace mirv::agent;
using namespace agent_test;
using json = nlohmann::ordered_json;

namespace {

const auto& cases() { return mirv::test_support::contract_table("start_rule_cases.json")["cases"]; }

// A local time [y, m, d, h?, min?, s?] of the current zone, or 0 for 0.
std::int64_t instant(const json& v) {
    if (v.is_number()) return v.get<std::int64_t>();
    auto at = [&](std::size_t i) { return i < v.size() ? v[i].get<std::int64_t>() : 0; };
    civil_date date{at(0), static_cast<unsigned>(at(1)), static_cast<unsigned>(at(2))};
    return local_to_instant(date, at(3) * 3'600'000 + at(4) * 60'000 + at(5) * 1'000);
}

}  // namespace

TEST(start_rule_contract, every_case_in_every_zone) {
    ASSERT_GE(cases().size(), 10u) << "tests/contract/start_rule_cases.json not read";
    for (const auto& c : cases()) {
        for (const auto& zone : c["zones"]) {
            tz_guard tz(zone.get<std::string>());
            SCOPED_TRACE(c["why"].get<std::string>() + " in " + zone.get<std::string>());
            EXPECT_EQ(start_rule(instant(c["due"]), c["dueHasTime"].get<bool>(), instant(c["candidate"])),
                      instant(c["expected"]));
        }
    }
}
