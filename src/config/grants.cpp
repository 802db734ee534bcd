#include "config/grants.hpp"

namespace mirv {

namespace {

command_scope appdata_text_scope() {
    return command_scope{{scope_entry{"$APPDATA"}, scope_entry{"$APPDATA/**/*"}}, {}};
}

std::vector<window_grants> build_window_grants() {
    window_grants main{"main", {}};
    for (const char* id : {"core:default", "autostart:default", "dialog:default", "fs:default", "notification:default",
                           "sql:default", "updater:default"})
        main.grants.push_back({id, std::nullopt});
    // Text files below the application-data folder; scope ids 1, 2, 3 in this order.
    main.grants.push_back({"fs:allow-read-text-file", appdata_text_scope()});
    main.grants.push_back({"fs:allow-write-text-file", appdata_text_scope()});
    main.grants.push_back({"fs:allow-exists", appdata_text_scope()});
    // Our own additions, for `main` only: HTTP (the WebDAV copy, subscriptions), the keyring
    // that keeps the WebDAV application password, and files read and written as streams.
    for (const char* id : {"http:default", "keyring:default", "stream:default"})
        main.grants.push_back({id, std::nullopt});
    for (const char* id : {"process:allow-restart", "sql:allow-execute", "sql:allow-batch", "core:window:allow-show",
                           "core:window:allow-hide", "core:window:allow-set-focus", "core:window:allow-set-size",
                           "core:window:allow-set-min-size", "core:window:allow-set-always-on-top",
                           "core:window:allow-unmaximize", "core:window:allow-unminimize"})
        main.grants.push_back({id, std::nullopt});

    window_grants widget{"widget", {}};
    for (const char* id : {"core:event:default", "core:path:default", "core:webview:default", "sql:default",
                           "core:window:allow-show", "core:window:allow-hide", "core:window:allow-set-focus"})
        widget.grants.push_back({id, std::nullopt});

    window_grants settings{"widget-settings", {}};
    for (const char* id :
         {"core:event:default", "core:path:default", "core:window:allow-hide", "core:window:allow-set-focus"})
        settings.grants.push_back({id, std::nullopt});

    return {main, widget, settings};
}

}  // namespace

const std::vector<window_grants>& window_grant_table() {
    static const std::vector<window_grants> table = build_window_grants();
    return table;
}

}  // namespace mirv
