#pragma once
// One JSON type for the whole native half: objects keep their insertion order, so every
// document we write has the key order its format fixes.

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirv {

using json = nlohmann::ordered_json;

// Compact dump that never throws on invalid UTF-8 (database text may hold anything).
inline std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

inline std::string dump_pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// A value already written as JSON text: large answers (rows of a select) are written straight
// from their source instead of through a tree of values. It travels as a binary value of
// subtype `raw_json_subtype`; `reply_text` gives its text, `parse_raw_json` the value.
inline constexpr std::uint8_t raw_json_subtype = 0x4a;
json raw_json(std::string_view text);
bool is_raw_json(const json& j);
// The JSON text of an answer: a raw value as it stands, any other value dumped compactly.
std::string reply_text(const json& j);
// A raw value read back into a value (for callers that need the tree); any other value as it is.
json parse_raw_json(const json& j);

// Where the nesting of arrays and objects in a JSON text first goes deeper than `max_depth`
// (brackets inside strings do not count); npos when it never does. Copying, writing and freeing
// a value recurse once per level, so texts from outside are checked before they are read.
std::size_t json_nesting_exceeded_at(std::string_view text, int max_depth);

}  // namespace mirv
