/*
 * Joins the scope entries from `fs:default` with fixed ones, which remain even if the expansion
 * fails, and keeps the build platform's result for reuse.
 */
#include "config/scopes.hpp"

namespace mirv {

command_scope build_global_fs_scope(std::string_view platform) {
    command_scope s;
    auto granted = summarize_grants(catalogue(), {"fs:default"}, platform);
    if (granted) {
        s.allow = granted->scope_allow;
    }
    s.allow.push_back(scope_entry{"$APPDATA"});
    s.allow.push_back(scope_entry{"$APPDATA/**/*"});
    s.deny.push_back(scope_entry{"$APPLOCALDATA/EBWebView/**"});
    if (granted) {
        // For "windows" the expansion yields the path already pushed above, so it is skipped here.
        for (const auto& e : granted->scope_deny)
            if (e.path != "$APPLOCALDATA/EBWebView/**") s.deny.push_back(e);
    }
    return s;
}

const command_scope& global_fs_scope() {
    static const command_scope s = build_global_fs_scope(build_platform);
    return s;
}

}  // namespace mirv
