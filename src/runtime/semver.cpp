/*
 * Parsing cuts the text from the outside inward: the leading "v", the build part, then the
 * pre-release, until three numbers remain. A part that breaks its rule fails the whole text, with
 * the input quoted as given. The build part is checked and then dropped, so comparison sees just
 * the numbers and the pre-release identifiers.
 */
#include "runtime/semver.hpp"

#include <algorithm>
#include <limits>

#include "runtime/text.hpp"

namespace mirv {

namespace {

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

bool read_number(std::string_view s, std::uint64_t& out) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    out = 0;
    for (char c : s) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With out at
        // 1844674407370955161, a next digit 5 passes and gives the largest 64-bit value, while 6
        // is refused.
        if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        out = out * 10 + d;
    }
    return true;
}

// Empty parts are kept: an empty text gives one empty part, which is how "1.2.3-" and "1.2.3+"
// come to be refused.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

}  // namespace

result<semver> parse_semver(std::string_view text) {
    const std::string shown(text);
    auto bad = [&] { return fail("not a semantic version: \"" + shown + "\""); };
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    // The build part goes first because it may hold a "-" itself: in "1.2.3+a-b" the dash must not
    // start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_chars(id)) return bad();
        text = text.substr(0, plus);
    }
    std::string_view pre;
    bool has_pre = false;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        has_pre = true;
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    semver v;
    if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
        !read_number(core[2], v.patch))
        return bad();
    if (has_pre) {
        for (auto id : split(pre, '.')) {
            if (!identifier_chars(id)) return bad();
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return bad();
            v.pre.emplace_back(id);
        }
    }
    return v;
}

int compare_semver(const semver& a, const semver& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // No leading zeros: the longer number is the larger.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers come first
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal, so the longer list comes later: 1.0.0-alpha is before
    // 1.0.0-alpha.1.
    return cmp(a.pre.size(), b.pre.size());
}

}  // namespace mirv
