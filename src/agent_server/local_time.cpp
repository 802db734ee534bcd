/*
 * Converts between instants in Unix milliseconds and local dates and times, and parses date and
 * time text. The conversions re-read the zone before they ask the C library for an offset; an
 * instant becomes local fields by adding its offset, while a wall time has to be matched against
 * candidate offsets. The day and week ranges go through both directions. The parsers touch neither
 * clock nor zone: read_ymd checks the form, and its two callers check the calendar in different
 * ways.
 */
#include "agent_server/local_time.hpp"

#include <chrono>
#include <ctime>

namespace mirv::agent {

namespace {

constexpr std::int64_t day_ms = 86'400'000;

// The UTC offset in seconds that the local rules give at a UTC instant (in seconds).
std::int64_t offset_at(std::int64_t unix_seconds) {
    std::time_t tt = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // A failed conversion counts as UTC.
    if (!localtime_r(&tt, &tm)) return 0;
    return tm.tm_gmtoff;
}

// Re-reads TZ (and /etc/localtime when TZ is unset) so that a changed zone applies at once.
void refresh_zone() { tzset(); }

// Relies on the caller having run refresh_zone.
std::int64_t to_instant_in_current_zone(civil_date date, std::int64_t ms_of_day) {
    // The wall-clock value read as if it were UTC.
    std::int64_t wall = days_from_civil(date) * day_ms + ms_of_day;
    std::int64_t wall_s = floor_div(wall, 1000);
    // Probing a day either side gives the offsets in force before and after a zone change close to
    // this wall time.
    std::int64_t before = offset_at(wall_s - 86'400);
    std::int64_t after = offset_at(wall_s + 86'400);
    // An offset fits if the instant it yields really has that offset. With +1 h turning to +2 h at
    // 02:00, 02:30 fits neither: it gives 01:30 UTC, already +2 h, or 00:30 UTC, still +1 h.
    auto fits = [&](std::int64_t off) { return offset_at(floor_div(wall - off * 1000, 1000)) == off; };
    bool before_fits = fits(before);
    bool after_fits = after != before && fits(after);
    if (before_fits && after_fits) {
        // Going back from +2 h to +1 h at 03:00, 02:30 is 00:30 UTC or 01:30 UTC, and the earlier
        // wins.
        std::int64_t a = wall - before * 1000, b = wall - after * 1000;
        return a < b ? a : b;
    }
    if (before_fits) return wall - before * 1000;
    if (after_fits) return wall - after * 1000;
    // Skipped by a forward change: read with the offset before it, which lands the same
    // distance after the change as the time lies after its start.
    return wall - before * 1000;
}

// Length of the white space at the start of s.
std::size_t leading_space(std::string_view s) { return white_space_prefix(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max_digits digits (max_digits 0: unlimited) after skipping white space.
std::optional<std::int64_t> read_number(std::string_view s, std::size_t& i, std::size_t max_digits) {
    i += leading_space(s.substr(i));
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < s.size() && is_digit(s[i]) && (max_digits == 0 || i - start < max_digits)) {
        // Tested before multiplying, so v * 10 plus a digit stays within INT64_MAX.
        if (v > (INT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i == start) return std::nullopt;
    return v;
}

// Calendar range of the date arithmetic (as wide as the tools accept).
constexpr std::int64_t min_year = -262'143;
constexpr std::int64_t max_year = 262'142;

}  // namespace

std::int64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

local_fields local_fields_of(std::int64_t t) {
    refresh_zone();
    // floor_div keeps instants before 1970 right: in UTC, t = -1 falls in second -1 and gives day
    // -1 with 86,399,999 ms, not a negative time of day.
    std::int64_t off = offset_at(floor_div(t, 1000));
    std::int64_t local = t + off * 1000;
    std::int64_t days = floor_div(local, day_ms);
    return local_fields{civil_from_days(days), local - days * day_ms};
}

civil_date local_date_of(std::int64_t t) { return local_fields_of(t).date; }

std::int64_t local_to_instant(civil_date date, std::int64_t ms_of_day) {
    refresh_zone();
    return to_instant_in_current_zone(date, ms_of_day);
}

std::int64_t local_datetime_ms(civil_date date, unsigned hour, unsigned minute) {
    return local_to_instant(date,
                            static_cast<std::int64_t>(hour) * 3'600'000 + static_cast<std::int64_t>(minute) * 60'000);
}

range local_today_range(std::int64_t t) {
    civil_date d = local_date_of(t);
    // The end is the next local midnight, not start plus 24 hours, as a day with a clock change
    // may last 23 or 25.
    civil_date next = civil_from_days(days_from_civil(d) + 1);
    return range{local_datetime_ms(d, 0, 0), local_datetime_ms(next, 0, 0)};
}

range local_week_range(std::int64_t t) {
    civil_date d = local_date_of(t);
    std::int64_t days = days_from_civil(d);
    // Needs Monday to be 1 and Sunday 7: a Wednesday, 3, steps back two days.
    std::int64_t monday = days - (weekday_of_days(days) - 1);
    return range{local_datetime_ms(civil_from_days(monday), 0, 0),
                 local_datetime_ms(civil_from_days(monday + 7), 0, 0)};
}

result<std::pair<unsigned, unsigned>> local_hour_minute(std::int64_t t) {
    // Outside the calendar's range (about +-262,000 years) there is no date to speak of.
    std::int64_t utc_days = floor_div(floor_div(t, 1000), 86'400);
    civil_date utc = civil_from_days(utc_days);
    if (utc.y < min_year || utc.y > max_year) return fail("invalid due_at");
    local_fields f = local_fields_of(t);
    // 49,530,000 ms is 49,530 s, which gives hour 13 and 825 % 60 = 45 minutes; seconds are
    // dropped.
    std::int64_t secs = f.ms_of_day / 1000;
    return std::pair<unsigned, unsigned>{static_cast<unsigned>(secs / 3600), static_cast<unsigned>((secs / 60) % 60)};
}

namespace {

// "%Y-%m-%d" read as three numbers, the month and the day not yet checked against the calendar.
struct ymd_fields {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
};

std::optional<ymd_fields> read_ymd(std::string_view s) {
    std::size_t i = leading_space(s);
    std::int64_t year = 0;
    // A signed year has no digit limit and takes no white space after the sign, so its digits are
    // read here, not by read_number.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        bool negative = s[i] == '-';
        ++i;
        std::size_t start = i;
        std::int64_t v = 0;
        while (i < s.size() && is_digit(s[i])) {
            if (v > (INT64_MAX - 9) / 10) return std::nullopt;
            v = v * 10 + (s[i] - '0');
            ++i;
        }
        if (i == start) return std::nullopt;
        year = negative ? -v : v;
    } else {
        // With a fifth digit, as in "20250-01-01", reading stops after four and the test for '-'
        // below fails.
        auto y = read_number(s, i, 4);
        if (!y) return std::nullopt;
        year = *y;
    }
    if (i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    auto month = read_number(s, i, 2);
    if (!month) return std::nullopt;
    if (i >= s.size() || s[i] != '-') return std::nullopt;
    ++i;
    auto day = read_number(s, i, 2);
    if (!day) return std::nullopt;
    if (i != s.size()) return std::nullopt;
    if (year < min_year || year > max_year) return std::nullopt;
    return ymd_fields{year, *month, *day};
}

}  // namespace

std::optional<civil_date> parse_ymd(std::string_view s) {
    auto f = read_ymd(s);
    // The month is checked before it is narrowed to unsigned and passed to days_in_month.
    if (!f || f->month < 1 || f->month > 12) return std::nullopt;
    if (f->day < 1 || f->day > days_in_month(f->year, static_cast<unsigned>(f->month))) return std::nullopt;
    return civil_date{f->year, static_cast<unsigned>(f->month), static_cast<unsigned>(f->day)};
}

std::string missing_day(std::string_view s) {
    auto f = read_ymd(s);
    // A day above 31 exists in no month, so it gets no wording of its own here.
    if (!f || f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31) return {};
    if (f->day <= days_in_month(f->year, static_cast<unsigned>(f->month))) return {};
    return std::to_string(f->year) + "年" + std::to_string(f->month) + "月没有" + std::to_string(f->day) + "日";
}

std::optional<std::pair<unsigned, unsigned>> parse_hm(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hour_part = s.substr(0, colon);
    std::string_view rest = s.substr(colon + 1);
    // For "09:30:15" the minute is "30"; what follows a second colon is left unread.
    std::string_view minute_part = rest.substr(0, rest.find(':'));
    auto number = [](std::string_view p) -> std::optional<std::uint32_t> {
        p = trim_unicode_space(p);
        if (!p.empty() && p.front() == '+') p.remove_prefix(1);
        if (p.empty()) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : p) {
            if (!is_digit(c)) return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
            // Checked at each digit, so v cannot overflow 64 bits however long the text.
            if (v > UINT32_MAX) return std::nullopt;
        }
        return static_cast<std::uint32_t>(v);
    };
    auto h = number(hour_part);
    auto m = number(minute_part);
    if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
    return std::pair<unsigned, unsigned>{*h, *m};
}

}  // namespace mirv::agent
