#pragma once
// Local calendar dates and wall-clock times for the agent tools. "Local" is the operating
// system's current time zone (TZ, else /etc/localtime), asked anew at every call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/calendar.hpp"
#include "runtime/result.hpp"
#include "runtime/text.hpp"

namespace mirv::agent {

// The calendar arithmetic of runtime/calendar.hpp.
using mirv::civil_date;
using mirv::civil_from_days;
using mirv::days_from_civil;
using mirv::days_in_month;
using mirv::weekday_of_days;

struct range {
    std::int64_t start = 0;
    std::int64_t end = 0;  // excluded
};

std::int64_t now_ms();

// The local date and the local milliseconds since midnight of an instant.
struct local_fields {
    civil_date date;
    std::int64_t ms_of_day = 0;  // 0 .. 86,399,999
};
local_fields local_fields_of(std::int64_t t);
civil_date local_date_of(std::int64_t t);

// The instant of a local wall-clock time. A time that occurs twice (clocks set back) gives
// the earlier instant; a time skipped by a forward change is moved forward by the gap
// (it is read with the offset in force before the change).
std::int64_t local_to_instant(civil_date date, std::int64_t ms_of_day);
std::int64_t local_datetime_ms(civil_date date, unsigned hour, unsigned minute);

range local_today_range(std::int64_t t);
range local_week_range(std::int64_t t);

// Local hour and minute, or "invalid due_at" outside the calendar's range.
result<std::pair<unsigned, unsigned>> local_hour_minute(std::int64_t t);

// Trims the characters of the Unicode White_Space property from both ends.
using mirv::trim_unicode_space;

// "%Y-%m-%d": year of 1 to 4 digits or signed with any number of digits, month and day of 1
// or 2 digits, white space allowed directly before each number, nothing after the day, and
// the date must exist.
std::optional<civil_date> parse_ymd(std::string_view s);
// For a text of that form whose day its month does not have (2027-02-30, 2025-04-31): the words
// that say so, as quick add says them ("2027年2月没有30日"); empty for any other text.
std::string missing_day(std::string_view s);

// "HH:MM" (see parse_date_time_args); nullopt when malformed or out of range.
std::optional<std::pair<unsigned, unsigned>> parse_hm(std::string_view s);

}  // namespace mirv::agent
