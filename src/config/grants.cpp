#include "config/grants.hpp"

namespace mirv {

namespace {

// Text files below the application-data folder, except the program's own notes of its writes
// under way (each names a file the next start removes) and the marker of a restore (it names
// the files the next start renames).
command_scope appdata_text_scope() {
    return command_scope{{scope_entry{"$APPDATA"}, scope_entry{"$APPDATA/**/*"}},
                         {scope_entry{"$APPDATA/pending-writes"}, scope_entry{"$APPDATA/pending-writes/**"},
                          scope_entry{"$APPDATA/mirv-restoring.json"}}};
}

// A grant names only commands that a registered service serves (shell/runtime_services.hpp):
// the catalogue's default sets of `core`, `fs` and `notification` name more, so `main` takes
// the single permissions of what it uses from them.
std::vector<window_grants> build_window_grants() {
    window_grants main{"main", {}};
    for (const char* id : {"core:event:default", "core:path:default", "core:app:allow-version", "core:app:allow-name",
                           "core:app:allow-identifier", "autostart:default", "dialog:default", "fs:allow-mkdir",
                           "fs:allow-read-dir", "fs:allow-read-file", "fs:allow-read-text-file", "fs:allow-exists",
                           "notification:allow-is-permission-granted", "notification:allow-request-permission",
                           "notification:allow-notify", "notification:allow-register-listener",
                           "notification:allow-remove-listener", "sql:default", "updater:default"})
        main.grants.push_back({id, std::nullopt});
    // Text files below the application-data folder; scope ids 1, 2, 3 in this order.
    main.grants.push_back({"fs:allow-read-text-file", appdata_text_scope()});
    main.grants.push_back({"fs:allow-write-text-file", appdata_text_scope()});
    main.grants.push_back({"fs:allow-exists", appdata_text_scope()});
    // Our own additions, for `main` only: HTTP (the WebDAV copy, subscriptions), the keyring
    // that keeps the WebDAV application password, and files read and written as streams.
    for (const char* id : {"http:default", "keyring:default", "stream:default"})
        main.grants.push_back({id, std::nullopt});
    // The page's own window: what it reads of it, its mini mode (which resizes the window,
    // changes its minimum size and keeps it on top), hiding it, and showing, restoring and
    // focusing it.
    for (const char* id : {"process:allow-restart",
                           "sql:allow-execute",
                           "sql:allow-batch",
                           "core:window:allow-scale-factor",
                           "core:window:allow-inner-position",
                           "core:window:allow-outer-position",
                           "core:window:allow-inner-size",
                           "core:window:allow-outer-size",
                           "core:window:allow-is-minimized",
                           "core:window:allow-is-maximized",
                           "core:window:allow-is-visible",
                           "core:window:allow-title",
                           "core:window:allow-current-monitor",
                           "core:window:allow-primary-monitor",
                           "core:window:allow-show",
                           "core:window:allow-hide",
                           "core:window:allow-set-focus",
                           "core:window:allow-set-size",
                           "core:window:allow-set-min-size",
                           "core:window:allow-set-always-on-top",
                           "core:window:allow-unmaximize",
                           "core:window:allow-unminimize"})
        main.grants.push_back({id, std::nullopt});

    window_grants widget{"widget", {}};
    for (const char* id : {"core:event:default", "core:path:default", "sql:default", "core:window:allow-show",
                           "core:window:allow-hide", "core:window:allow-set-focus"})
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
