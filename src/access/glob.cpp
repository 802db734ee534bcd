/*
 * Compiles glob text into tokens and matches names and paths against them. compile_bare turns one
 * name into tokens, which match_tokens runs over decoded characters; path_pattern keeps a
 * name_glob or a globstar per component and advances a row of reachable positions through them.
 * Patterns and the texts compared with them pass through the same decoding and splitting, so a
 * change to decode or path_components affects both sides.
 */
#include "access/glob.hpp"

#include "runtime/text.hpp"

namespace mirv {

namespace {

// Decodes one UTF-8 character at s[i]; an invalid byte stands for itself (as U+DC80+byte,
// outside every class a pattern can name by text) and takes one byte.
char32_t next_char(std::string_view s, std::size_t& i) {
    // The byte 0xFF becomes U+DCFF, for instance. Distinct values keep two different invalid bytes
    // from matching each other as literals.
    if (utf8_sequence_length(s, i) == 0) return 0xDC00 + static_cast<unsigned char>(s[i++]);
    std::size_t len = 0;
    char32_t v = utf8_decode_at(s, i, len);
    i += len;
    return v;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
    return out;
}

char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The same ASCII letter in the other case; any other character as it is.
char32_t other_case(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    return c;
}

// Without regard to case a character matches the class when it, or the same letter in the
// other case, matches it as written (negation included): so "[!A-Z]" takes "p" either way.
bool in_class(const name_glob::token& t, char32_t c, bool fold_case) {
    auto holds = [&](char32_t x) {
        bool hit = false;
        for (const auto& r : t.ranges)
            if (x >= r.lo && x <= r.hi) hit = true;
        return hit != t.negated;
    };
    if (holds(c)) return true;
    const char32_t other = other_case(c);
    return fold_case && other != c && holds(other);
}

bool match_tokens(const std::vector<name_glob::token>& toks, const std::u32string& s, bool fold_case) {
    // Iterative wildcard matching with one backtrack point for the last "*".
    std::size_t ti = 0, si = 0;
    // `star_t` is the last star's token and `star_s` the end of the text it has taken so far. For
    // "*ab" on "aab" the star first takes nothing, "b" fails against the second "a", the star
    // takes one character and the rest then fits.
    std::size_t star_t = std::string::npos, star_s = 0;
    while (si < s.size()) {
        if (ti < toks.size()) {
            const auto& t = toks[ti];
            bool ok = false;
            switch (t.kind) {
                case name_glob::token::any_run:
                    star_t = ti++;
                    star_s = si;
                    continue;
                case name_glob::token::any_one: ok = s[si] != U'/'; break;
                case name_glob::token::literal: ok = fold_case ? fold(t.ch) == fold(s[si]) : t.ch == s[si]; break;
                case name_glob::token::klass: ok = s[si] != U'/' && in_class(t, s[si], fold_case); break;
            }
            if (ok) {
                ++ti;
                ++si;
                continue;
            }
        }
        // On a mismatch, or when tokens run out before the text, the last star takes one more
        // character. The character at `star_s` is the one it would take, so a slash there ends the
        // match.
        if (star_t == std::string::npos || s[star_s] == U'/') return false;
        ti = star_t + 1;
        si = ++star_s;
    }
    while (ti < toks.size() && toks[ti].kind == name_glob::token::any_run) ++ti;
    return ti == toks.size();
}

}  // namespace

result<name_glob> name_glob::compile(std::string_view text) {
    auto g = compile_bare(text);
    if (!g) return fail("invalid pattern `" + std::string(text) + "`: " + g.error_text());
    return g;
}

result<name_glob> name_glob::compile_bare(std::string_view text) {
    name_glob g;
    g.text_ = std::string(text);
    std::u32string s = decode(text);
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = s[i];
        token t{};
        if (c == U'*') {
            t.kind = token::any_run;
            ++i;
            // Consecutive stars are one run.
            if (!g.tokens_.empty() && g.tokens_.back().kind == token::any_run) continue;
        } else if (c == U'?') {
            t.kind = token::any_one;
            ++i;
        } else if (c == U'[') {
            t.kind = token::klass;
            std::size_t j = i + 1;
            if (j < s.size() && (s[j] == U'!' || s[j] == U'^')) {
                t.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < s.size()) {
                char32_t m = s[j];
                // A closing bracket in first place is a member: "[]a]" takes "]" or "a", while
                // "[!]" has no end and is refused.
                if (m == U']' && !first) {
                    closed = true;
                    ++j;
                    break;
                }
                first = false;
                // A hyphen makes a range only with a member after it, so in "[a-]" it stands for
                // itself. Bounds are compared as code points, and "[z-a]" is an error.
                if (j + 2 < s.size() && s[j + 1] == U'-' && s[j + 2] != U']') {
                    if (s[j + 2] < m) return fail("invalid range in a character class");
                    t.ranges.push_back({m, s[j + 2]});
                    j += 3;
                } else {
                    t.ranges.push_back({m, m});
                    ++j;
                }
            }
            if (!closed) return fail("unclosed character class");
            i = j;
        } else {
            t.kind = token::literal;
            t.ch = c;
            ++i;
        }
        g.tokens_.push_back(std::move(t));
    }
    return g;
}

bool name_glob::matches(std::string_view name, bool fold_case) const {
    return match_tokens(tokens_, decode(name), fold_case);
}

// The results are views into `path`, so the caller's text must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // The bound includes the end position, where the empty remainder is dropped and `i` moves past
    // the end to stop the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto c = path.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

result<path_pattern> path_pattern::compile(std::string_view text) {
    path_pattern p;
    p.text_ = std::string(text);
    p.absolute_ = !text.empty() && text.front() == '/';
    // Splitting comes before the names are parsed, so a class cannot hold a slash: "[a/b]" fails
    // as an unclosed class in "[a". The text "/" leaves no components and matches only the root.
    for (auto c : path_components(text)) {
        component comp;
        if (c == "**") {
            comp.globstar = true;
        } else {
            auto g = name_glob::compile_bare(c);
            if (!g) return fail("invalid pattern `" + p.text_ + "`: " + g.error_text());
            comp.glob = std::move(*g);
        }
        p.components_.push_back(std::move(comp));
    }
    return p;
}

// ".." is an ordinary name here, which "*" also matches; callers that need its effect must resolve
// the path first.
bool path_pattern::matches(std::string_view path, bool fold_case) const {
    bool absolute = !path.empty() && path.front() == '/';
    if (absolute != absolute_) return false;
    auto parts = path_components(path);
    const std::size_t n = components_.size(), m = parts.size();
    // reach[j]: the pattern's first i components can match the path's first j components.
    std::vector<char> reach(m + 1, 0), next(m + 1, 0);
    reach[0] = 1;
    for (std::size_t i = 0; i < n; ++i) {
        // After the swap this row still holds older results, which would otherwise count as
        // matches.
        std::fill(next.begin(), next.end(), 0);
        const auto& comp = components_[i];
        if (comp.globstar) {
            bool any = false;
            for (std::size_t j = 0; j <= m; ++j) {
                // Once a position is reachable, the globstar makes every later one reachable too,
                // and it keeps the position itself for the case of no components.
                any = any || reach[j];
                next[j] = any;
            }
        } else {
            for (std::size_t j = 0; j < m; ++j)
                if (reach[j] && comp.glob.matches(parts[j], fold_case)) next[j + 1] = 1;
        }
        reach.swap(next);
    }
    return reach[m] != 0;
}

std::string escape_glob_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // "a*[1]" becomes "a[*][[]1[]]". Going byte by byte is enough, since these ASCII
        // characters never occur inside a longer UTF-8 sequence. A name "**" turns into "[*][*]"
        // and so is no globstar.
        if (c == '*' || c == '?' || c == '[' || c == ']') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace mirv
