#pragma once
// Semantic versions (MAJOR.MINOR.PATCH, an optional "-" pre-release and "+" build part), read
// strictly and ordered by semantic-version precedence: a pre-release comes before its release,
// pre-release identifiers compare numerically when both are numbers, else as ASCII text, and
// build metadata plays no part.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace mirv {

struct semver {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers, empty for a release
};

// A leading "v" is accepted ("v1.2.3"). Numbers carry no leading zeros.
result<semver> parse_semver(std::string_view text);

// Negative, zero or positive as a is before, equal to or after b in precedence.
int compare_semver(const semver& a, const semver& b);

}  // namespace mirv
