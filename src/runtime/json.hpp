#pragma once
// One JSON type for the whole native half: objects keep their insertion order, so every
// document we write has the key order its format fixes.

#include <nlohmann/json.hpp>
#include <string>

namespace mirv {

using json = nlohmann::ordered_json;

// Compact dump that never throws on invalid UTF-8 (database text may hold anything).
inline std::string dump_compact(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline std::string dump_pretty(const json& j) {
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace mirv
