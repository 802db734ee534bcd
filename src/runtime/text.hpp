#pragma once
// Text helpers shared by the native half: UTF-8 sequences read strictly (no overlong forms, no
// surrogates, nothing above U+10FFFF), the lossy copy a replacing decoder makes, JSON strings and
// white space, digits.

#include <cstddef>
#include <string>
#include <string_view>

namespace mirv {

// Length (1 to 4) of the valid UTF-8 sequence that starts at s[i], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// For an invalid sequence at s[i]: how many bytes a replacing decoder takes for one U+FFFD (the
// longest prefix that could still have become valid, at least 1), and whether the text ended
// inside that prefix.
std::size_t utf8_invalid_length(std::string_view s, std::size_t i, bool& incomplete);

// The code point at s[i] and its length in `len`; an invalid sequence gives U+FFFD and the
// length of utf8_invalid_length.
char32_t utf8_decode_at(std::string_view s, std::size_t i, std::size_t& len);

bool utf8_valid(std::string_view in);

// Valid UTF-8 copy of the input: every invalid sequence becomes U+FFFD (as a lossy decoder does).
std::string utf8_lossy(std::string_view in);

// What append_json_string writes: the whole JSON string, or only what stands between its
// quotation marks (to embed in a string written elsewhere).
enum class json_string_part { whole, contents };

// Appends `text` as a JSON string, byte for byte as the JSON library writes it: quotation mark
// and reverse solidus escaped, \b \t \n \f \r, other controls as \u00xx (lower case),
// everything else (U+007F too) as UTF-8. Every invalid sequence becomes one U+FFFD, as
// utf8_lossy and the library's replacing writer give it, so the valid rest is always kept.
void append_json_string(std::string& out, std::string_view text, json_string_part part = json_string_part::whole);

// The characters of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// The white space of the pages' scripts (ECMAScript WhiteSpace and LineTerminator): the
// Unicode set without U+0085, with U+FEFF.
bool is_script_white_space(char32_t c);

// Bytes of white space (by `is_space`) at the start of `text`.
std::size_t white_space_prefix(std::string_view text, bool (*is_space)(char32_t) = is_unicode_white_space);

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_space(std::string_view text);

// True when `text` is one or more ASCII digits and nothing else.
bool all_digits(std::string_view text);

}  // namespace mirv
