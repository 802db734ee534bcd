#pragma once
// The command access list and the access gate: for every runtime-service command key
// ("plugin:sql|select") the windows whose own pages may call it, and the command scopes that
// three file-system entries of `main` carry. Built once from the window grants
// (config/grants.hpp) through the permission catalogue; the gate consults it on every service
// call. The program's own commands (no "plugin:" prefix) are not in the list and pass no gate.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "access/glob.hpp"
#include "config/grants.hpp"
#include "config/permissions.hpp"
#include "runtime/ipc.hpp"
#include "runtime/result.hpp"

namespace mirv {

struct command_access_entry {
    std::optional<std::uint64_t> scope_id;
    std::vector<std::string> windows;     // window-label patterns, matched against the whole label
    std::vector<std::string> webviews;    // web-view label patterns (unused: always empty)
    bool local = true;                    // only the program's own pages fit
    std::vector<name_glob> window_globs;  // compiled once with the list
};

struct command_access_list {
    std::map<std::string, std::vector<command_access_entry>> allowed;
    std::map<std::string, std::vector<command_access_entry>> denied;
    std::map<std::uint64_t, command_scope> scopes;
    bool own_commands_gated = false;
};

// Expands window grants through a catalogue into an access list. Fails when a grant names
// nothing in the catalogue or a window pattern does not compile.
result<command_access_list> build_access_list(const permission_catalogue& cat,
                                              const std::vector<window_grants>& windows,
                                              std::string_view platform = build_platform);

// The list of this build, built once on first use.
const command_access_list& access_list();

// The entries of `key` that admit a call from window `window` (own page when `local`), or
// the refusal text naming the command and the window.
result<std::vector<const command_access_entry*>> query_access(const command_access_list& list, const std::string& key,
                                                              const std::string& window, bool local);

// The access gate: admits or refuses one "plugin:" call of a page. Other names pass.
result<void> check_access(const ipc_call& call);

// The command scopes that the entries admitting this call carry (empty when none or refused).
std::vector<const command_scope*> command_scopes_for(const ipc_call& call);

}  // namespace mirv
