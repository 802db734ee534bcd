#pragma once
// The configured global scope of the `fs` service. Allow: the scope entries that `fs:default`
// grants (the application folders, as themselves and recursively) and the configuration's own
// pair "$APPDATA", "$APPDATA/**/*" (17 entries, repetitions kept). Deny:
// "$APPLOCALDATA/EBWebView/**", then the web-view data denials of the platform when it has its
// own (Linux: the WebKit data folders below "$APPLOCALDATA"). The checks are in access/fs_scope.hpp.

#include <string_view>

#include "config/grants.hpp"

namespace mirv {

command_scope build_global_fs_scope(std::string_view platform);
const command_scope& global_fs_scope();

}  // namespace mirv
