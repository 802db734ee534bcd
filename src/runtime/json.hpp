#pragma once
// One JSON type for the whole native half: objects keep their insertion order, so every
// document we write has the key order its format fixes.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mirv {

using json = nlohmann::ordered_json;

// Compact dump that never throws on invalid UTF-8 (database text may hold anything).
inline std::string dump_compact(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline std::string dump_pretty(const json& j) {
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// Where the nesting of arrays and objects in a JSON text first goes deeper than `max_depth`
// (brackets inside strings do not count); npos when it never does. Copying, writing and freeing
// a value recurse once per level, so texts from outside are checked before they are read.
std::size_t json_nesting_exceeded_at(std::string_view text, int max_depth);

}  // namespace mirv
