#pragma once
// The case tables in tests/contract/ that the native and the pages' suites both run.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace mirv::test_support {

// The table tests/contract/<name> (an empty object when it cannot be read).
inline const nlohmann::ordered_json& contract_table(const std::string& name) {
    static std::map<std::string, nlohmann::ordered_json> tables;
    auto it = tables.find(name);
    if (it != tables.end()) return it->second;
    std::ifstream in(std::filesystem::path(MIRV_SOURCE_DIR) / "tests" / "contract" / name);
    auto parsed = in ? nlohmann::ordered_json::parse(in, nullptr, false) : nlohmann::ordered_json::object();
    if (parsed.is_discarded()) parsed = nlohmann::ordered_json::object();
    return tables.emplace(name, std::move(parsed)).first->second;
}

}  // namespace mirv::test_support
