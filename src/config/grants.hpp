#pragma once
// What each window's own pages may call: the grants of `main`, `widget` and `widget-settings`,
// named in the permission catalogue's vocabulary, and the command scopes that three
// file-system grants of `main` carry. The access gate (access/access_list.hpp) expands them.

#include <optional>
#include <string>
#include <vector>

#include "config/permissions.hpp"

namespace mirv {

struct command_scope {
    std::vector<scope_entry> allow;
    std::vector<scope_entry> deny;
};

// One grant of a window: a permission or set, optionally with a command scope.
struct window_grant {
    std::string identifier;              // qualified ("fs:allow-exists", "core:default")
    std::optional<command_scope> scope;  // gets the next scope id
};

struct window_grants {
    std::string label;
    std::vector<window_grant> grants;
};

// The grants of `main`, `widget` and `widget-settings`, in that order.
const std::vector<window_grants>& window_grant_table();

}  // namespace mirv
