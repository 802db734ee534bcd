/*
 * Carries finished JSON text inside a json value as a tagged binary, and measures the nesting of a
 * text without parsing it. The readers test the tag through is_raw_json and treat an untagged
 * value as an ordinary one.
 */
#include "runtime/json.hpp"

namespace mirv {

std::size_t json_nesting_exceeded_at(std::string_view s, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i;
        } else if (c == ']' || c == '}') {
            // An unmatched closer at depth 0 is ignored; a negative depth would hide later
            // nesting.
            if (depth > 0) --depth;
        }
    }
    return std::string_view::npos;
}

json raw_json(std::string_view text) {
    json::binary_t::container_type bytes(text.begin(), text.end());
    return json::binary(std::move(bytes), raw_json_subtype);
}

bool is_raw_json(const json& j) {
    return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == raw_json_subtype;
}

std::string reply_text(const json& j) {
    if (!is_raw_json(j)) return dump_compact(j);
    const auto& bytes = j.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

json parse_raw_json(const json& j) {
    if (!is_raw_json(j)) return j;
    const auto& bytes = j.get_binary();
    // raw_json does not check its text, so malformed text surfaces here, as an exception from
    // parse.
    return json::parse(bytes.begin(), bytes.end());
}

}  // namespace mirv
