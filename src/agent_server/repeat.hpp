#pragma once
// Repeat rules "freq:interval:weekdays:until" and the next occurrence of a series, with the
// same reading and stepping rules as the pages use when a repeating task is completed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirv::agent {

struct repeat_rule {
    char freq = 'd';              // 'd', 'w', 'm' or 'y'
    int interval = 1;             // 1..99
    std::vector<int> by_weekday;  // 1 = Monday .. 7 = Sunday, in text order
    std::int64_t until = 0;       // epoch ms; 0 = no end
};

std::optional<repeat_rule> parse_repeat_rule(std::string_view text);

// Local calendar helpers on instants (ms), clock time kept through calendar steps.
std::int64_t start_of_day(std::int64_t t);
std::int64_t add_days(std::int64_t t, std::int64_t n);
std::int64_t day_diff(std::int64_t from, std::int64_t to);
std::int64_t week_start(std::int64_t t);

// The next candidate after t, or 0.
std::int64_t step_repeat(std::int64_t t, const repeat_rule& rule, unsigned anchor_day, std::int64_t anchor);

// Due instant of the next instance of a task with this rule and due (0 = none), or 0 when the
// series has no further occurrence after now.
std::int64_t next_occurrence(std::string_view rule_text, std::int64_t due_at, std::int64_t now);

}  // namespace mirv::agent
