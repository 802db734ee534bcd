#include "runtime/text.hpp"

#include <array>

namespace mirv {

namespace {

// The bytes a sequence led by `c` needs after it, and the range its first continuation byte
// must lie in (narrower than 80..BF where overlong forms, surrogates or values above
// U+10FFFF would begin). False when `c` cannot lead a sequence.
bool lead_byte(unsigned char c, std::size_t& need, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    return true;
}

// Bytes of the sequence at s[i] that fit (the lead byte included), stopping at the first that
// does not; `incomplete` when the text ended first.
std::size_t fitting_prefix(std::string_view s, std::size_t i, std::size_t need, unsigned char lo, unsigned char hi,
                           bool& incomplete) {
    incomplete = false;
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) {
            incomplete = true;
            return k;
        }
        auto x = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (x < lo || x > hi) : (x & 0xC0) != 0x80) break;
    }
    return k;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo, hi;
    if (!lead_byte(c, need, lo, hi)) return 0;
    bool incomplete = false;
    return fitting_prefix(s, i, need, lo, hi, incomplete) == need + 1 ? need + 1 : 0;
}

std::size_t utf8_invalid_length(std::string_view s, std::size_t i, bool& incomplete) {
    incomplete = false;
    std::size_t need = 0;
    unsigned char lo, hi;
    if (!lead_byte(static_cast<unsigned char>(s[i]), need, lo, hi)) return 1;
    return fitting_prefix(s, i, need, lo, hi, incomplete);
}

char32_t utf8_decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    len = utf8_sequence_length(s, i);
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        default: {
            bool incomplete = false;
            len = utf8_invalid_length(s, i, incomplete);
            return 0xFFFD;
        }
    }
}

bool utf8_valid(std::string_view in) {
    for (std::size_t i = 0; i < in.size();) {
        std::size_t n = utf8_sequence_length(in, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        std::size_t n = utf8_sequence_length(in, i);
        if (n) {
            out.append(in.substr(i, n));
            i += n;
        } else {
            bool incomplete = false;
            out.append("\xEF\xBF\xBD");
            i += utf8_invalid_length(in, i, incomplete);
        }
    }
    return out;
}

namespace {

// What a byte asks of the JSON string writer: 0 copied as it stands (ASCII), 1 escaped, 2 to 4
// the lead of a sequence of that length, 5 never valid where a character starts.
constexpr auto json_byte_kinds = [] {
    std::array<unsigned char, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c == '"' || c == '\\')
            kinds[c] = 1;
        else if (c < 0x80)
            kinds[c] = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            kinds[c] = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            kinds[c] = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            kinds[c] = 4;
        else
            kinds[c] = 5;
    }
    return kinds;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text, json_string_part part) {
    static constexpr char hex[] = "0123456789abcdef";
    if (part == json_string_part::whole) out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Runs that stand as they are are copied whole; the loop stops only where a byte needs more.
    std::size_t run = 0;
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        const unsigned char kind = json_byte_kinds[c];
        if (kind == 0) {
            ++i;
            continue;
        }
        if (kind >= 2 && kind <= 4 && i + kind <= n) {
            // The first continuation byte's range excludes overlong forms, surrogates and
            // values above U+10FFFF (as lead_byte says).
            unsigned char lo = 0x80, hi = 0xBF;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
            else if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
            bool valid = p[i + 1] >= lo && p[i + 1] <= hi;
            for (std::size_t k = 2; valid && k < kind; ++k) valid = (p[i + k] & 0xC0) == 0x80;
            if (valid) {
                i += kind;
                continue;
            }
        }
        out.append(text.data() + run, i - run);
        if (kind != 1) {
            bool incomplete = false;
            i += utf8_invalid_length(text, i, incomplete);
            run = i;
            out.append("\xEF\xBF\xBD");
            continue;
        }
        run = ++i;
        out += '\\';
        switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '\b': out += 'b'; break;
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\f': out += 'f'; break;
            case '\r': out += 'r'; break;
            default:
                out += "u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(text.data() + run, n - run);
    if (part == json_string_part::whole) out += '"';
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_script_white_space(char32_t c) { return (c != 0x85 && is_unicode_white_space(c)) || c == 0xFEFF; }

std::size_t white_space_prefix(std::string_view text, bool (*is_space)(char32_t)) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = 0;
        if (!is_space(utf8_decode_at(text, i, len))) break;
        i += len;
    }
    return i;
}

std::string_view trim_unicode_space(std::string_view text) {
    text.remove_prefix(white_space_prefix(text));
    // Scan forward, remembering where the last character that is not white space ended.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        char32_t c = utf8_decode_at(text, i, len);
        i += len;
        if (!is_unicode_white_space(c)) end = i;
    }
    return text.substr(0, end);
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace mirv
