// Repeat rules and the next occurrence of a series: what the agent server adds to the shared
// cases (tests/contract/repeat_cases.json, run by repeat_contract_test.cpp and by the pages' suite).

#include <gtest/gtest.h>

#include "agent_server/local_time.hpp"
#include "agent_server/repeat.hpp"
#include "support.hpp"

using namespace mirv::agent;
using agent_test::tz_guard;

namespace {

std::int64_t at(std::int64_t y, unsigned m, unsigned d, unsigned h = 0, unsigned min = 0) {
    return local_datetime_ms(civil_date{y, m, d}, h, min);
}

}  // namespace

TEST(RepeatRule, ClockTimeSkippedByDaylightSavingMovesForward) {
    tz_guard tz("Europe/Berlin");
    // Daily at 02:30; 2025-03-30 has no 02:30, the instance lands at 03:30.
    std::int64_t due = at(2025, 3, 29, 2, 30);
    std::int64_t next = next_occurrence("d:1::0", due, due + 60'000);
    EXPECT_EQ(next, due + 24LL * 3'600'000);
    auto hm = local_hour_minute(next);
    EXPECT_EQ(hm->first, 3u);
    EXPECT_EQ(hm->second, 30u);
    // Across the autumn change the clock time holds (25 hours later).
    std::int64_t autumn = at(2025, 10, 25, 9);
    EXPECT_EQ(next_occurrence("d:1::0", autumn, autumn + 1), autumn + 25LL * 3'600'000);
}
