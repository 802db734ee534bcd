/*
 * Turns the text of a repeat rule into the next due instant of a series. next_occurrence parses
 * the rule, then feeds each result of step_repeat back in as the next start until one lies after
 * now. The steps go through local calendar dates instead of adding fixed lengths of time. Nothing
 * is kept between calls, and 0 means that there is no further occurrence.
 */
#include "agent_server/repeat.hpp"

#include "agent_server/local_time.hpp"
#include "runtime/text.hpp"

namespace mirv::agent {

namespace {

constexpr std::int64_t day_ms = 86'400'000;
// Bounds both the day search of a weekly step and the number of steps taken by next_occurrence.
constexpr int max_steps = 400;
// Instants beyond this are not dates (the pages' date range); such an end is never reached.
constexpr std::int64_t max_date_ms = 8'640'000'000'000'000;

// White space of the pages' text rules: the scripts' own set.
std::size_t skip_page_space(std::string_view s) { return white_space_prefix(s, is_script_white_space); }

// The lenient leading integer of a field: white space, an optional sign, digits; the rest
// is ignored. Large values saturate.
std::optional<std::int64_t> leading_integer(std::string_view s) {
    std::size_t i = skip_page_space(s);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Below this bound v * 10 + 9 still fits. Once saturated, v fails the test for each later
        // digit and stays at INT64_MAX, which can also be negated.
        if (v < (INT64_MAX - 9) / 10)
            v = v * 10 + (s[i] - '0');
        else
            v = INT64_MAX;
        ++i;
    }
    if (i == start) return std::nullopt;
    return negative ? -v : v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        auto at = s.find(sep, from);
        if (at == std::string_view::npos) {
            // Empty pieces are kept, so "d:1::" gives the four parts that parse_repeat_rule
            // requires.
            parts.push_back(s.substr(from));
            return parts;
        }
        parts.push_back(s.substr(from, at - from));
        from = at + 1;
    }
}

std::int64_t round_div(std::int64_t num, std::int64_t den) {
    // Math.round(num / den) for den > 0: halves go up.
    return floor_div(2 * num + den, 2 * den);
}

}  // namespace

std::optional<repeat_rule> parse_repeat_rule(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto parts = split(text, ':');
    if (parts.size() != 4) return std::nullopt;
    if (parts[0] != "d" && parts[0] != "w" && parts[0] != "m" && parts[0] != "y") return std::nullopt;
    repeat_rule r;
    r.freq = parts[0][0];
    auto interval = leading_integer(parts[1]);
    // A missing or out-of-range interval becomes 1 and does not reject the rule. step_repeat
    // divides by it, so it must not be 0.
    r.interval = interval && *interval >= 1 && *interval <= 99 ? static_cast<int>(*interval) : 1;
    if (!parts[2].empty()) {
        for (auto piece : split(parts[2], ',')) {
            auto w = leading_integer(piece);
            // Unusable pieces are dropped. If none is left, the rule steps by whole weeks.
            if (w && *w >= 1 && *w <= 7) r.by_weekday.push_back(static_cast<int>(*w));
        }
    }
    auto until = leading_integer(parts[3]);
    r.until = until && *until >= 0 ? *until : 0;
    return r;
}

std::int64_t start_of_day(std::int64_t t) { return local_to_instant(local_date_of(t), 0); }

std::int64_t add_days(std::int64_t t, std::int64_t n) {
    local_fields f = local_fields_of(t);
    return local_to_instant(civil_from_days(days_from_civil(f.date) + n), f.ms_of_day);
}

std::int64_t day_diff(std::int64_t from, std::int64_t to) {
    // Local midnights can be 23 or 25 hours apart when the clocks change; rounding still counts
    // one day.
    return round_div(start_of_day(to) - start_of_day(from), day_ms);
}

std::int64_t week_start(std::int64_t t) {
    std::int64_t days = days_from_civil(local_date_of(t));
    return local_to_instant(civil_from_days(days - (weekday_of_days(days) - 1)), 0);
}

std::int64_t step_repeat(std::int64_t t, const repeat_rule& rule, unsigned anchor_day, std::int64_t anchor) {
    switch (rule.freq) {
        case 'd': return add_days(t, rule.interval);
        case 'w': {
            if (rule.by_weekday.empty()) return add_days(t, 7 * static_cast<std::int64_t>(rule.interval));
            // Weeks are counted from the anchor's week, not from t's. With interval 2, days 1 and
            // 4 and a Monday anchor, that week's Thursday matches (0 weeks), the next week is
            // skipped (1), and the Monday after it matches (2).
            std::int64_t base = week_start(anchor);
            for (int k = 1; k <= max_steps; ++k) {
                std::int64_t c = add_days(t, k);
                std::int64_t weeks = round_div(day_diff(base, week_start(c)), 7);
                if (weeks < 0 || weeks % rule.interval != 0) continue;
                int wd = static_cast<int>(weekday_of_days(days_from_civil(local_date_of(c))));
                for (int listed : rule.by_weekday)
                    if (listed == wd) return c;
            }
            return 0;
        }
        case 'm':
        case 'y': {
            local_fields f = local_fields_of(t);
            std::int64_t y = f.date.y;
            std::int64_t m = f.date.m;
            if (rule.freq == 'm') {
                // Months are counted from zero so that the year carries: December 2023 plus 2
                // gives 24289, hence year 2024 and month 2.
                std::int64_t months = y * 12 + (m - 1) + rule.interval;
                y = floor_div(months, 12);
                m = months - y * 12 + 1;
            } else {
                y += rule.interval;
            }
            unsigned dim = days_in_month(y, static_cast<unsigned>(m));
            // Clamping the anchor's day, not t's, lets a series from January 31 return to March 31
            // after a shorter February.
            unsigned day = anchor_day < dim ? anchor_day : dim;
            return local_to_instant(civil_date{y, static_cast<unsigned>(m), day}, f.ms_of_day);
        }
        default: return 0;
    }
}

std::int64_t next_occurrence(std::string_view rule_text, std::int64_t due_at, std::int64_t now) {
    auto rule = parse_repeat_rule(rule_text);
    if (!rule) return 0;
    std::int64_t anchor = due_at > 0 ? due_at : now;
    if (anchor > max_date_ms) return 0;  // not a date: no step lands after now
    unsigned anchor_day = local_date_of(anchor).d;
    bool has_end = rule->until > 0 && rule->until <= max_date_ms;
    std::int64_t candidate = anchor;
    for (int i = 0; i < max_steps; ++i) {
        // Stepping starts at the due instant, so the rhythm holds however late now is, and the due
        // instant itself is not returned.
        candidate = step_repeat(candidate, *rule, anchor_day, anchor);
        if (candidate <= 0) return 0;
        // Compared by local day, so an occurrence later on the end day still counts.
        if (has_end && day_diff(rule->until, candidate) > 0) return 0;
        if (candidate > now) return candidate;
    }
    return 0;
}

}  // namespace mirv::agent
