// Local dates and times of the agent tools under three real time zones.

#include <gtest/gtest.h>

#include "agent_server/local_time.hpp"
#include "agent_server/tools.hpp"
#include "support.hpp"

using namespace mirv::agent;
using agent_test::tz_guard;

namespace {

// The year is signed and 64 bits wide because the pattern table below also holds a year before
// zero (-44).
civil_date ymd(std::int64_t y, unsigned m, unsigned d) { return civil_date{y, m, d}; }

}  // namespace

TEST(LocalTime, WallClockToInstantAcrossZonesAndDaylightSaving) {
    struct row {
        const char* zone;
        civil_date date;
        unsigned h, m;
        std::int64_t expected;
        const char* why;
    };
    // Expected values are UTC milliseconds since 1970. 2025-03-07 23:59 in Shanghai (UTC+8) is
    // 15:59 UTC. Berlin's first 02:30 on 2025-10-26 is still summer time, 00:30 UTC; the second
    // one, an hour later, would give 1761442200000.
    const row rows[] = {
        {"Asia/Shanghai", ymd(2025, 3, 7), 23, 59, 1741363140000, "plain"},
        {"Asia/Shanghai", ymd(1969, 12, 31), 0, 0, -115200000, "before 1970 is negative"},
        {"Europe/Berlin", ymd(2025, 3, 30), 2, 30, 1743298200000, "spring gap moves forward by the gap (03:30 CEST)"},
        {"Europe/Berlin", ymd(2025, 10, 26), 2, 30, 1761438600000, "autumn repeat takes the first occurrence"},
        {"America/New_York", ymd(2025, 3, 9), 2, 30, 1741505400000, "spring gap moves forward by the gap (03:30 EDT)"},
        {"America/New_York", ymd(2025, 11, 2), 1, 30, 1762061400000, "autumn repeat takes the first occurrence"},
    };
    for (const auto& r : rows) {
        // local_datetime_ms takes no zone argument, so the zone has to be set before the call,
        // anew for each row.
        tz_guard tz(r.zone);
        EXPECT_EQ(local_datetime_ms(r.date, r.h, r.m), r.expected) << r.zone << ": " << r.why;
    }
}

TEST(LocalTime, DaysOfClockChangesAreShorterOrLonger) {
    struct row {
        const char* zone;
        std::int64_t inside;  // an instant during the day
        std::int64_t start, end;
    };
    // The end is the next local midnight, not start plus 24 hours. For Berlin in spring,
    // 1743372000000 - 1743289200000 = 82800000 ms = 23 h; a fixed 24 hours would end at 01:00 of
    // the next day, and in autumn at 23:00 of the same day.
    const row rows[] = {
        {"Europe/Berlin", 1743289200000 + 12 * 3600000, 1743289200000, 1743372000000},     // 23 h
        {"Europe/Berlin", 1761429600000 + 12 * 3600000, 1761429600000, 1761519600000},     // 25 h
        {"America/New_York", 1741496400000 + 12 * 3600000, 1741496400000, 1741579200000},  // 23 h
        {"America/New_York", 1762056000000 + 12 * 3600000, 1762056000000, 1762146000000},  // 25 h
    };
    for (const auto& r : rows) {
        tz_guard tz(r.zone);
        // Twelve hours after midnight the clock has already changed in each row, so the start has
        // to be found with the UTC offset of midnight, not with the one in force at the given
        // instant.
        range day = local_today_range(r.inside);
        EXPECT_EQ(day.start, r.start) << r.zone;
        EXPECT_EQ(day.end, r.end) << r.zone;
    }
}

TEST(LocalTime, WeeksStartOnMonday) {
    {
        tz_guard tz("America/New_York");
        // Sunday 2025-03-09 12:00: the week began Monday 2025-03-03 and its end crosses the change.
        range w = local_week_range(1741536000000);
        // Midnight in winter time (UTC-5), while the end below is midnight in summer time (UTC-4).
        // The week therefore lasts 601200000 ms = 167 h, one hour less than seven times 24.
        EXPECT_EQ(w.start, 1740978000000);
        EXPECT_EQ(w.end, 1741579200000);
    }
    {
        tz_guard tz("Asia/Shanghai");
        // Monday 2025-03-10 00:00 exactly starts its own week.
        range w = local_week_range(1741536000000);
        // The same instant as in the block above, where it is still Sunday noon, so the zone alone
        // decides the week. Monday 00:00 belongs to the week it opens, not to the one it closes;
        // with no clock change the end is 168 h later.
        EXPECT_EQ(w.start, 1741536000000);
        EXPECT_EQ(w.end, 1742140800000);
    }
}

TEST(LocalTime, HourAndMinuteOfAnInstant) {
    tz_guard tz("Europe/Berlin");
    // The extra 59'999 ms check that seconds are cut off and not rounded: the minute has to stay
    // 30, not become 31.
    auto hm = local_hour_minute(1743298200000 + 59'999);  // 03:30:59.999 CEST
    ASSERT_TRUE(hm.ok());
    EXPECT_EQ(hm->first, 3u);
    EXPECT_EQ(hm->second, 30u);
    // Both ends of the 64-bit range lie far outside usable dates and have to come back as an
    // error, not as an hour and minute from an overflowed calculation.
    auto bad = local_hour_minute(INT64_MAX);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error_text(), "invalid due_at");
    EXPECT_FALSE(local_hour_minute(INT64_MIN).ok());
}

TEST(LocalTime, DatePattern) {
    struct row {
        const char* text;
        std::optional<civil_date> expected;
    };
    // Fields may be short, signed or padded with blanks in front, but a fifth year digit, a third
    // month digit or trailing text is refused. Years are taken literally (0099 is 99, not 1999),
    // and the day is checked against the month, so 02-29 passes in 2024 and fails in 2025.
    const row rows[] = {
        {"2025-03-07", ymd(2025, 3, 7)},  {"2025-3-7", ymd(2025, 3, 7)},
        {"+2025-03-07", ymd(2025, 3, 7)}, {"2025- 3- 7", ymd(2025, 3, 7)},
        {"0099-01-01", ymd(99, 1, 1)},    {"-0044-03-15", ymd(-44, 3, 15)},
        {"2024-02-29", ymd(2024, 2, 29)}, {"2025-02-29", std::nullopt},
        {"2025-13-01", std::nullopt},     {"2025-00-10", std::nullopt},
        {"20250-01-01", std::nullopt},    {"2025-03-07x", std::nullopt},
        {"2025-03-07 ", std::nullopt},    {"2025/03/07", std::nullopt},
        {"2025-003-07", std::nullopt},    {"", std::nullopt},
        {"tomorrow", std::nullopt},
    };
    // "2025-03-07 " fails here but passes as an argument in the next test, because
    // parse_date_time_args strips outer white space and parse_ymd does not.
    for (const auto& r : rows) EXPECT_EQ(parse_ymd(r.text), r.expected) << '"' << r.text << '"';
}

TEST(LocalTime, DateTimeArgumentPairs) {
    tz_guard tz("Asia/Shanghai");
    const std::int64_t at_2359 = 1741363140000, at_0905 = 1741309500000;
    struct row {
        wire_json args;
        // Also empty for a successful call without a usable date; the loop compares it with the
        // returned optional as a whole.
        std::optional<std::int64_t> instant;  // when it succeeds
        const char* error;                    // when it fails ("" = no date given)
    };
    // A missing, blank or non-string date means no date, and the time is then not even checked
    // ("25:99" gives no error). A blank or non-string time falls back to 23:59. Seconds are
    // dropped. Days 29 to 31 that the month lacks get their own message, while day 32 gets the
    // format message. 4294967296 is 2^32, which would wrap to hour 0 in 32 bits.
    const row rows[] = {
        {{{"due_date", "2025-03-07"}}, at_2359, nullptr},
        {{{"due_date", "  2025-03-07\t"}}, at_2359, nullptr},
        {{{"due_date",
           "\xE3\x80\x80"
           "2025-03-07"
           "\xE3\x80\x80"}},
         at_2359,
         nullptr},
        {{{"due_date", "2025-03-07"}, {"due_time", "9:5"}}, at_0905, nullptr},
        {{{"due_date", "2025-03-07"}, {"due_time", " 09 : 05 "}}, at_0905, nullptr},
        {{{"due_date", "2025-03-07"}, {"due_time", "+9:05"}}, at_0905, nullptr},
        {{{"due_date", "2025-03-07"}, {"due_time", "09:05:59"}}, at_0905, nullptr},
        {{{"due_date", "2025-03-07"}, {"due_time", "0009:005"}}, at_0905, nullptr},
        {{{"due_date", "2025-03-07"}, {"due_time", "   "}}, at_2359, nullptr},
        {{{"due_date", "2025-03-07"}, {"due_time", 905}}, at_2359, nullptr},
        {{{"due_time", "25:99"}}, std::nullopt, ""},
        {{{"due_date", 20250307}, {"due_time", "x"}}, std::nullopt, ""},
        {{{"due_date", " "}}, std::nullopt, ""},
        {{{"due_date", nullptr}}, std::nullopt, ""},
        {{{"due_date", " 2025-02-29 "}}, std::nullopt, "invalid due_date: 2025-02-29（2025年2月没有29日）"},
        {{{"due_date", "2027-02-30"}}, std::nullopt, "invalid due_date: 2027-02-30（2027年2月没有30日）"},
        {{{"due_date", "2025-04-31"}, {"due_time", "9:00"}},
         std::nullopt,
         "invalid due_date: 2025-04-31（2025年4月没有31日）"},
        {{{"due_date", "2025-02-32"}}, std::nullopt, "invalid due_date: 2025-02-32（应为 YYYY-MM-DD）"},
        {{{"due_date", "2025-13-01"}}, std::nullopt, "invalid due_date: 2025-13-01（应为 YYYY-MM-DD）"},
        {{{"due_date", "2025-02-00"}}, std::nullopt, "invalid due_date: 2025-02-00（应为 YYYY-MM-DD）"},
        {{{"due_date", "2025-03-07"}, {"due_time", " 9 "}}, std::nullopt, "invalid due_time: 9（应为 HH:MM）"},
        {{{"due_date", "2025-03-07"}, {"due_time", "24:00"}}, std::nullopt, "invalid due_time: 24:00（应为 HH:MM）"},
        {{{"due_date", "2025-03-07"}, {"due_time", "12:60"}}, std::nullopt, "invalid due_time: 12:60（应为 HH:MM）"},
        {{{"due_date", "2025-03-07"}, {"due_time", "12:"}}, std::nullopt, "invalid due_time: 12:（应为 HH:MM）"},
        {{{"due_date", "2025-03-07"}, {"due_time", ":30"}}, std::nullopt, "invalid due_time: :30（应为 HH:MM）"},
        {{{"due_date", "2025-03-07"}, {"due_time", "-1:00"}}, std::nullopt, "invalid due_time: -1:00（应为 HH:MM）"},
        {{{"due_date", "2025-03-07"}, {"due_time", "1 2:00"}}, std::nullopt, "invalid due_time: 1 2:00（应为 HH:MM）"},
        {{{"due_date", "2025-03-07"}, {"due_time", "+:00"}}, std::nullopt, "invalid due_time: +:00（应为 HH:MM）"},
        {{{"due_date", "2025-03-07"}, {"due_time", "4294967296:00"}},
         std::nullopt,
         "invalid due_time: 4294967296:00（应为 HH:MM）"},
    };
    for (const auto& r : rows) {
        auto got = parse_date_time_args(r.args, "due_date", "due_time", "23:59");
        // Only a non-empty text expects failure. Both nullptr and "" go to the other branch, where
        // the call must succeed.
        if (r.error && *r.error) {
            ASSERT_FALSE(got.ok()) << r.args.dump();
            // The message quotes the trimmed value: " 9 " is reported as 9.
            EXPECT_EQ(got.error_text(), r.error) << r.args.dump();
        } else {
            ASSERT_TRUE(got.ok()) << r.args.dump() << ": " << got.error_text();
            EXPECT_EQ(*got, r.instant) << r.args.dump();
        }
    }
}

TEST(LocalTime, DefaultTimeOfTheStartPairAndItsTexts) {
    tz_guard tz("Asia/Shanghai");
    auto start = parse_date_time_args(wire_json{{"start_date", "2025-03-07"}}, "start_date", "start_time", "09:00");
    ASSERT_TRUE(start.ok());
    // 09:00 in Shanghai is 01:00 UTC. The default comes from the last argument, so the start pair
    // gets 09:00 where the due pair above gets 23:59.
    EXPECT_EQ(*start, std::optional<std::int64_t>(1741309200000));
    auto bad = parse_date_time_args(wire_json{{"start_date", "2025-03-07"}, {"start_time", "9h"}}, "start_date",
                                    "start_time", "09:00");
    // The message names the key passed by the caller, so the same parser reports start_time here
    // and due_time above.
    EXPECT_EQ(bad.error_text(), "invalid start_time: 9h（应为 HH:MM）");
}

TEST(LocalTime, TrimmingUsesUnicodeWhiteSpace) {
    // The bytes are UTF-8 for U+00A0, U+3000 and U+2028. Only the ends are trimmed; the blank
    // between a and b stays.
    EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE3\x80\x80 a b\t\xE2\x80\xA8"), "a b");
    // The literal is split because a hex escape takes all hex digits that follow it: "\xBFa" would
    // be read as one escape.
    EXPECT_EQ(trim_unicode_space("\xEF\xBB\xBF"
                                 "a"),
              "\xEF\xBB\xBF"
              "a");  // U+FEFF is not white space
    EXPECT_EQ(trim_unicode_space("   "), "");
}
