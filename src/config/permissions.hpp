#pragma once
// The permission catalogue: one group per runtime module or platform service, each naming
// permissions (commands allowed or denied, file-system scope entries, a platform limit) and
// sets of permissions. Windows receive their access in this vocabulary; the access list
// (access/access_list.hpp) is its expansion.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace mirv {

// The platform this build targets; permissions limited to other platforms take no effect.
inline constexpr const char* build_platform = "linux";

// One file-system scope entry: a path pattern that begins with a base-directory variable.
struct scope_entry {
    std::string path;
    bool operator==(const scope_entry&) const = default;
};

inline json to_json_value(const scope_entry& e) { return json{{"path", e.path}}; }

struct permission {
    std::string id;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::vector<scope_entry>> scope_allow;
    std::optional<std::vector<scope_entry>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
};

struct permission_set {
    std::string id;
    std::vector<std::string> members;  // bare (this group) or qualified ("core:path:default")
};

struct permission_group {
    std::string key;                    // "core:window", "fs"
    std::vector<std::string> commands;  // byte order
    permission_set default_set;         // id "default"
    std::map<std::string, permission> permissions;
    std::map<std::string, permission_set> sets;  // further sets
};

using permission_catalogue = std::map<std::string, permission_group>;

// The catalogue of this build, built once on first use; never changes afterwards.
const permission_catalogue& catalogue();

// "allow-" / "deny-" + the command with "_" written as "-".
std::string allow_id(std::string_view command);
std::string deny_id(std::string_view command);

// Splits a qualified identifier at its last colon: "core:path:default" -> ("core:path", "default").
bool split_qualified(std::string_view qualified, std::string& group, std::string& id);

// Service name of a group key as it appears in command keys: "core:window" -> "window".
std::string service_of_group(std::string_view group_key);

// A permission reached by a grant, with the group it belongs to.
struct granted_permission {
    const permission_group* group;
    const permission* perm;
};

// Expands a qualified identifier (a permission, a set or a group's "default") into the
// permissions it grants, in order and with repetitions; sets are expanded recursively and
// permissions limited to other platforms than `platform` are left out.
result<std::vector<granted_permission>> expand_grant(const permission_catalogue& cat, std::string_view qualified,
                                                     std::string_view platform = build_platform);

// What a list of grants amounts to: allowed and denied command keys ("plugin:fs|exists"),
// and the scope entries, in grant order.
struct grant_summary {
    std::vector<std::string> allowed_keys;  // sorted, unique
    std::vector<std::string> denied_keys;   // sorted, unique
    std::vector<scope_entry> scope_allow;
    std::vector<scope_entry> scope_deny;
};
result<grant_summary> summarize_grants(const permission_catalogue& cat, const std::vector<std::string>& qualified,
                                       std::string_view platform = build_platform);

}  // namespace mirv
