// Repeat rules and the next occurrence of a series, with the cases the main window's
// completion is held to.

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

TEST(RepeatRule, Parsing) {
    struct row {
        const char* text;
        bool valid;
        char freq;
        int interval;
        std::vector<int> weekdays;
        std::int64_t until;
    };
    const row rows[] = {
        {"", false, 0, 0, {}, 0},
        {"d:1::0", true, 'd', 1, {}, 0},
        {"w:2:1,3,5:0", true, 'w', 2, {1, 3, 5}, 0},
        {"d:0::0", true, 'd', 1, {}, 0},
        {"d:100::0", true, 'd', 1, {}, 0},
        {"d:abc::0", true, 'd', 1, {}, 0},
        {"w:1:0,8,3:0", true, 'w', 1, {3}, 0},
        {"w:1:3,3:0", true, 'w', 1, {3, 3}, 0},
        {"d:1::", true, 'd', 1, {}, 0},
        {"d:1:: ", true, 'd', 1, {}, 0},
        {"d:1::-5", true, 'd', 1, {}, 0},
        {"d:1::soon", true, 'd', 1, {}, 0},
        {"d:2x:1, 3:12abc", true, 'd', 2, {1, 3}, 12},
        {"d:1:0", false, 0, 0, {}, 0},
        {"d:1::0:", false, 0, 0, {}, 0},
        {"D:1::0", false, 0, 0, {}, 0},
        {" d:1::0", false, 0, 0, {}, 0},
    };
    for (const auto& r : rows) {
        auto p = parse_repeat_rule(r.text);
        ASSERT_EQ(p.has_value(), r.valid) << '"' << r.text << '"';
        if (!p) continue;
        EXPECT_EQ(p->freq, r.freq) << r.text;
        EXPECT_EQ(p->interval, r.interval) << r.text;
        EXPECT_EQ(p->by_weekday, r.weekdays) << r.text;
        EXPECT_EQ(p->until, r.until) << r.text;
    }
}

TEST(RepeatRule, NextOccurrence) {
    tz_guard tz("Asia/Shanghai");
    // 2025-03-10 is a Monday.
    const std::int64_t today_0900 = at(2025, 3, 10, 9), today_1000 = at(2025, 3, 10, 10);
    struct row {
        const char* why;
        std::string rule;
        std::int64_t due, now, expected;
    };
    const std::vector<row> rows = {
        {"daily, completed before its time", "d:1::0", today_0900, at(2025, 3, 10, 8), at(2025, 3, 11, 9)},
        {"daily, due yesterday evening", "d:1::0", at(2025, 3, 9, 20), today_1000, at(2025, 3, 10, 20)},
        {"daily all-day, due yesterday", "d:1::0", at(2025, 3, 9), today_1000, at(2025, 3, 11)},
        {"daily, 400 days behind", "d:1::0", today_1000 - 400LL * 86'400'000, today_1000, 0},
        {"daily, 399 days behind, time still ahead", "d:1::0", at(2024, 2, 5, 20), today_1000, at(2025, 3, 10, 20)},
        {"daily, 399 days behind, time passed", "d:1::0", at(2024, 2, 5, 8), today_1000, at(2025, 3, 11, 8)},
        {"monthly from 31 January, completed 1 February", "m:1::0", at(2025, 1, 31, 10), at(2025, 2, 1, 12),
         at(2025, 2, 28, 10)},
        {"monthly from 31 January in a leap year", "m:1::0", at(2024, 1, 31, 10), at(2024, 2, 1, 12), at(2024, 2, 29, 10)},
        {"monthly from 31 January, completed 15 March", "m:1::0", at(2025, 1, 31, 10), at(2025, 3, 15, 12),
         at(2025, 3, 31, 10)},
        {"monthly from 28 February", "m:1::0", at(2025, 2, 28, 10), at(2025, 3, 1), at(2025, 3, 28, 10)},
        {"yearly from 29 February", "y:1::0", at(2024, 2, 29, 10), at(2024, 3, 1), at(2025, 2, 28, 10)},
        {"weekly Mon/Wed/Fri, due Monday", "w:1:1,3,5:0", today_0900, today_1000, at(2025, 3, 12, 9)},
        {"weekly Mon/Wed/Fri, due Friday", "w:1:1,3,5:0", at(2025, 3, 14, 9), at(2025, 3, 14, 10), at(2025, 3, 17, 9)},
        {"every second week Mon/Wed, due Wednesday", "w:2:1,3:0", at(2025, 3, 12, 9), at(2025, 3, 12, 10),
         at(2025, 3, 24, 9)},
        {"weekly, due Wednesday", "w:1::0", at(2025, 3, 12, 9), at(2025, 3, 12, 10), at(2025, 3, 19, 9)},
        {"one weekday every 57 weeks", "w:57:1:0", today_0900, today_1000, today_0900 + 399LL * 86'400'000},
        {"one weekday every 58 weeks is beyond the scan", "w:58:1:0", today_0900, today_1000, 0},
        {"ends tomorrow", "d:1::" + std::to_string(at(2025, 3, 11)), today_0900, today_1000, at(2025, 3, 11, 9)},
        {"ends today", "d:1::" + std::to_string(at(2025, 3, 10)), today_0900, today_1000, 0},
        {"no due date", "d:1::0", 0, at(2025, 3, 10, 10, 17) + 4321, at(2025, 3, 11, 10, 17) + 4321},
        {"not a rule", "x:1::0", today_0900, today_1000, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(next_occurrence(r.rule, r.due, r.now), r.expected) << r.why;
}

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
