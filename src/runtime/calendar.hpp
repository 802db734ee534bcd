/*
 * Converts between dates and day numbers by counting years from 1 March, so the leap day falls
 * last, in eras of 400 years or 146097 days. Both conversions and the weekday rest on floor_div,
 * which keeps them right for days before 1970.
 */
#pragma once
// Proleptic Gregorian calendar arithmetic on day numbers (days since 1970-01-01). Pure
// arithmetic without allocation or locks, so a fatal-signal handler may use it too.

#include <cstdint>

namespace mirv {

struct civil_date {
    std::int64_t y = 1970;
    unsigned m = 1;  // 1..12
    unsigned d = 1;  // 1..31
    bool operator==(const civil_date&) const = default;
};

// Rounds down where C++ division truncates: floor_div(-1, 400) is -1, not 0, so the remainders
// derived from it are not negative. `b` must not be 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

constexpr std::int64_t days_from_civil(civil_date c) noexcept {
    std::int64_t y = c.y - (c.m <= 2 ? 1 : 0);
    std::int64_t era = floor_div(y, 400);
    std::int64_t yoe = y - era * 400;
    // March is 0, January 10 and February 11, the last two counted in the year before.
    std::int64_t mp = (c.m + 9) % 12;
    std::int64_t doy = (153 * mp + 2) / 5 + c.d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

constexpr civil_date civil_from_days(std::int64_t z) noexcept {
    z += 719'468;
    std::int64_t era = floor_div(z, 146'097);
    std::int64_t doe = z - era * 146'097;
    // Takes the leap days out before dividing. On an era's last day, 146096, the final term gives
    // 145999 / 365 = 399; without it the result would be 400.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return civil_date{y + (m <= 2 ? 1 : 0), m, d};
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2) return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29 : 28;
    return lengths[(m - 1) % 12];
}

// 1 = Monday ... 7 = Sunday.
constexpr unsigned weekday_of_days(std::int64_t days) noexcept {
    // 1970-01-01 was a Thursday.
    std::int64_t w = floor_div(days + 3, 7);
    return static_cast<unsigned>(days + 3 - w * 7) + 1;
}

static_assert(civil_from_days(0) == civil_date{1970, 1, 1});
static_assert(days_from_civil(civil_date{2000, 3, 1}) == 11'017);
static_assert(civil_from_days(-719'468) == civil_date{0, 3, 1});

}  // namespace mirv
