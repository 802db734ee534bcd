/*
 * Builds the permission catalogue in memory and expands grant identifiers against it.
 * `catalogue()` runs `build_catalogue` once, which fills a map of groups, and later calls read
 * that same map. `expand_grant` splits a qualified name and passes it to `expand_into`, which
 * walks nested sets depth first and collects pointers to the permissions it reaches;
 * `summarize_grants` does this for a list of names and merges the commands and scope entries.
 * Those pointers lead into the catalogue passed in, so it must outlive the results. Set members
 * are plain names resolved during expansion, so a misspelled one fails there and not while
 * building.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <set>

namespace mirv {

// Gives "allow-read-text-file" for `read_text_file`. The result serves as a permission id, while
// the command keeps its underscores in `commands_allow`; set members therefore use dashes and
// command lists use underscores.
std::string allow_id(std::string_view command) {
    std::string s = "allow-" + std::string(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// Follows the same spelling rule as `allow_id`, so the two ids that `rule_group` makes for a
// command differ in their prefix alone.
std::string deny_id(std::string_view command) {
    std::string s = "deny-" + std::string(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// Splits at the last colon because a group key may contain one itself. "fs", ":x" and "fs:" all
// return false, and on failure `group` and `id` keep their former values.
bool split_qualified(std::string_view qualified, std::string& group, std::string& id) {
    auto colon = qualified.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= qualified.size()) return false;
    group = std::string(qualified.substr(0, colon));
    id = std::string(qualified.substr(colon + 1));
    return true;
}

// A key shorter than the prefix is no problem, since `substr` stops at the end. "fs" comes back
// whole, and so does "core", which lacks the colon.
std::string service_of_group(std::string_view group_key) {
    constexpr std::string_view core = "core:";
    if (group_key.substr(0, core.size()) == core) return std::string(group_key.substr(core.size()));
    return std::string(group_key);
}

namespace {

using strings = std::vector<std::string>;

// `emplace` leaves an existing entry alone, so the first permission added under an id wins and a
// later one is dropped without an error.
void add_permission(permission_group& g, permission p) {
    // The key needs its own copy, because the permission that carries the same id is moved into
    // the map by the same call.
    auto id = p.id;
    g.permissions.emplace(std::move(id), std::move(p));
}

// `id` is copied twice, as the map key and into the set itself. As with permissions, a second set
// under the same id is ignored.
void add_set(permission_group& g, std::string id, strings members) {
    g.sets.emplace(id, permission_set{id, std::move(members)});
}

// A group whose permissions are exactly the allow/deny pair of each command.
permission_group rule_group(std::string key, strings commands, strings default_members) {
    permission_group g;
    g.key = std::move(key);
    g.commands = std::move(commands);
    // The default set lives in its own field and not in `sets`; `expand_into` reaches it by the
    // reserved id "default".
    g.default_set = permission_set{"default", std::move(default_members)};
    // Iterates over `g.commands` because the parameter `commands` has already been moved from.
    for (const auto& c : g.commands) {
        // The fields are positional: id, allowed commands, denied commands, allowed scope, denied
        // scope, platforms. Swapping the second and third would turn an allow into a deny.
        add_permission(g, permission{allow_id(c), {c}, {}, std::nullopt, std::nullopt, std::nullopt});
        add_permission(g, permission{deny_id(c), {}, {c}, std::nullopt, std::nullopt, std::nullopt});
    }
    return g;
}

std::vector<scope_entry> entries(std::initializer_list<const char*> paths) {
    std::vector<scope_entry> out;
    for (const char* p : paths) out.push_back(scope_entry{p});
    return out;
}

// Changes ASCII letters only and ignores the locale, so "appdata" becomes "APPDATA" on every
// system.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
}

// Builds the group in layers: one allow and deny rule per command, bundles of several commands,
// scope permissions per directory, and finally sets that join bundles with scopes. Sets may name
// members that are added later, since names are looked up only on expansion.
permission_group fs_group() {
    permission_group g;
    g.key = "fs";
    // A command added here gets its rule permissions from the loop below, but it joins no bundle
    // and no write set until it is named there as well.
    g.commands = {"copy_file",
                  "create",
                  "exists",
                  "fstat",
                  "ftruncate",
                  "lstat",
                  "mkdir",
                  "open",
                  "read",
                  "read_dir",
                  "read_file",
                  "read_text_file",
                  "read_text_file_lines",
                  "read_text_file_lines_next",
                  "remove",
                  "rename",
                  "seek",
                  "size",
                  "start_accessing_security_scoped_resource",
                  "stat",
                  "stop_accessing_security_scoped_resource",
                  "truncate",
                  "unwatch",
                  "watch",
                  "write",
                  "write_file",
                  "write_text_file"};
    // Allows `mkdir` and the reading commands on the application directories and adds the web-view
    // denials. Its allowed scope comes to 15 entries: 5 from `scope-app-index` and 10 from
    // `scope-app-recursive`.
    g.default_set =
        permission_set{"default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}};

    // Rule permissions: every deny-, and every allow- but two (their allow- forms are bundles).
    for (const auto& c : g.commands) {
        // These two ids are defined as bundles further down. A plain rule added here first would
        // take the id, and the bundle would then be dropped by `add_permission`.
        if (c != "read_text_file_lines" && c != "write_file")
            add_permission(g, permission{allow_id(c), {c}, {}, std::nullopt, std::nullopt, std::nullopt});
        // The deny side has no bundles: "deny-write-file" denies `write_file` alone, although
        // "allow-write-file" also allows `open` and `write`.
        add_permission(g, permission{deny_id(c), {}, {c}, std::nullopt, std::nullopt, std::nullopt});
    }

    // Command bundles.
    auto bundle = [&](const char* id, strings cmds) {
        add_permission(g, permission{id, std::move(cmds), {}, std::nullopt, std::nullopt, std::nullopt});
    };
    bundle("allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"});
    // `write-all` has no "allow-open" member; it obtains `open` through this bundle.
    bundle("allow-write-file", {"write_file", "open", "write"});
    // `size` is not part of this bundle but of `read-meta`, so a set such as "allow-home-read"
    // does not allow it.
    bundle("read-all", {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"});
    bundle("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"});
    // Equals `read-all` without `read_dir`, `watch` and `unwatch`, which leaves 11 of its 14
    // commands.
    bundle("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                          "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"});
    bundle("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"});
    // Has neither commands nor scope entries. Granting "fs:scope" succeeds and yields this one
    // permission, which adds nothing to a summary.
    add_permission(g, permission{"scope", {}, {}, std::nullopt, std::nullopt, std::nullopt});

    // Scope-carrying permissions, three per directory name.
    const strings dirs = {"app",     "appcache", "appconfig", "appdata", "applocaldata", "applog",   "audio",
                          "cache",   "config",   "data",      "desktop", "document",     "download", "exe",
                          "font",    "home",     "localdata", "log",     "picture",      "public",   "resource",
                          "runtime", "temp",     "template",  "video"};
    const strings app_vars = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    // Each of the 25 names produces three scope permissions and six sets. Their ids are assembled
    // from the name, so the suffixes used in the sets must match those of the permissions.
    for (const auto& d : dirs) {
        strings vars = d == "app" ? app_vars : strings{"$" + upper(d)};
        std::vector<scope_entry> plain, index, recursive;
        for (const auto& v : vars) {
            plain.push_back({v});
            plain.push_back({v + "/*"});
            index.push_back({v});
            recursive.push_back({v});
            recursive.push_back({v + "/**"});
        }
        add_permission(g, permission{"scope-" + d, {}, {}, plain, std::nullopt, std::nullopt});
        add_permission(g, permission{"scope-" + d + "-index", {}, {}, index, std::nullopt, std::nullopt});
        add_permission(g, permission{"scope-" + d + "-recursive", {}, {}, recursive, std::nullopt, std::nullopt});

        // A set pairs commands with a scope only by listing both. `summarize_grants` collects
        // commands and scope entries separately, so its result no longer shows which scope came
        // with which commands.
        add_set(g, "allow-" + d + "-meta", {"read-meta", "scope-" + d + "-index"});
        add_set(g, "allow-" + d + "-meta-recursive", {"read-meta", "scope-" + d + "-recursive"});
        add_set(g, "allow-" + d + "-read", {"read-all", "scope-" + d});
        add_set(g, "allow-" + d + "-read-recursive", {"read-all", "scope-" + d + "-recursive"});
        // `write-all` is itself a set, added after this loop, so expansion goes one level deeper
        // here than for the read sets, whose `read-all` is a permission.
        add_set(g, "allow-" + d + "-write", {"write-all", "scope-" + d});
        add_set(g, "allow-" + d + "-write-recursive", {"write-all", "scope-" + d + "-recursive"});
    }
    // The entries sit in the fifth field, the denied scope, and the platform list makes
    // `expand_into` leave the permission out when it expands for anything but "linux".
    add_permission(
        g, permission{
               "deny-webview-data-linux",
               {},
               {},
               std::nullopt,
               entries({"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
                        "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
                        "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**"}),
               strings{"linux"}});
    add_permission(g, permission{"deny-webview-data-windows",
                                 {},
                                 {},
                                 std::nullopt,
                                 entries({"$APPLOCALDATA/EBWebView/**"}),
                                 strings{"windows"}});

    add_set(g, "create-app-specific-dirs", {"allow-mkdir", "scope-app-index"});
    // Names the denials of both platforms; expansion keeps the one that fits. A denial for a
    // further platform has to be listed here to become part of `fs:default`.
    add_set(g, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
    add_set(g, "read-app-specific-dirs-recursive",
            {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
             "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"});
    const strings write_all = {"allow-mkdir",      "allow-create",         "allow-copy-file", "allow-remove",
                               "allow-rename",     "allow-truncate",       "allow-ftruncate", "allow-write",
                               "allow-write-file", "allow-write-text-file"};
    add_set(g, "write-all", write_all);
    // `write-files` is `write-all` without its first member, so "allow-mkdir" must stay at the
    // front of the list. With another name in front, that one would be left out and `mkdir` let
    // in.
    add_set(g, "write-files", strings(write_all.begin() + 1, write_all.end()));
    return g;
}

// The groups land in a sorted map, so the order of the `put` calls has no effect, whereas the
// order of default members decides the order of expansion. Defaults are written out by hand: a
// command missing from them, such as `execute` of `sql`, can still be granted by its own id.
permission_catalogue build_catalogue() {
    permission_catalogue cat;
    // The key is copied before the group is moved into the map. A second group with the same key
    // would be discarded silently.
    auto put = [&](permission_group g) {
        auto key = g.key;
        cat.emplace(std::move(key), std::move(g));
    };

    put(rule_group("autostart", {"disable", "enable", "is_enabled"},
                   {"allow-enable", "allow-disable", "allow-is-enabled"}));

    // Has no commands or permissions of its own, only a default set. Its members are qualified
    // because they lie in other groups, so "core:default" expands to the defaults of nine groups.
    permission_group core;
    core.key = "core";
    core.default_set = permission_set{
        "default",
        {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
         "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
    put(std::move(core));

    // The default covers 8 of the 16 commands; `exit`, `app_hide` and `set_app_theme` are among
    // those that need a grant of their own.
    put(rule_group(
        "core:app",
        {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
         "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "runtime_version",
         "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "version"},
        {"allow-version", "allow-name", "allow-runtime-version", "allow-identifier", "allow-bundle-type",
         "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}));

    put(rule_group("core:event", {"emit", "emit_to", "listen", "unlisten"},
                   {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));

    put(rule_group("core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
                   {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));

    // Command names such as `new` and `set_icon` occur in the tray group too. The service name
    // keeps their keys apart: "plugin:menu|new" and "plugin:tray|new".
    put(rule_group("core:menu",
                   {"append",
                    "create_default",
                    "get",
                    "insert",
                    "is_checked",
                    "is_enabled",
                    "items",
                    "new",
                    "popup",
                    "prepend",
                    "remove",
                    "remove_at",
                    "set_accelerator",
                    "set_as_app_menu",
                    "set_as_help_menu_for_nsapp",
                    "set_as_window_menu",
                    "set_as_windows_menu_for_nsapp",
                    "set_checked",
                    "set_enabled",
                    "set_icon",
                    "set_text",
                    "text"},
                   {"allow-new",
                    "allow-append",
                    "allow-prepend",
                    "allow-insert",
                    "allow-remove",
                    "allow-remove-at",
                    "allow-items",
                    "allow-get",
                    "allow-popup",
                    "allow-create-default",
                    "allow-set-as-app-menu",
                    "allow-set-as-window-menu",
                    "allow-text",
                    "allow-set-text",
                    "allow-is-enabled",
                    "allow-set-enabled",
                    "allow-set-accelerator",
                    "allow-set-as-windows-menu-for-nsapp",
                    "allow-set-as-help-menu-for-nsapp",
                    "allow-is-checked",
                    "allow-set-checked",
                    "allow-set-icon"}));

    put(rule_group(
        "core:path",
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
        {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
         "allow-basename", "allow-is-absolute"}));

    put(rule_group("core:resources", {"close"}, {"allow-close"}));

    put(rule_group(
        "core:tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
        {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
         "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
         "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}));

    // The default lets a page list web views, read their position and size, and toggle the
    // developer tools. Creating, closing, moving or resizing one needs a separate grant.
    put(rule_group(
        "core:webview",
        {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
         "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
         "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
         "webview_hide", "webview_position", "webview_show", "webview_size"},
        {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}));

    // Apart from `internal_toggle_maximize`, the default holds queries only. Commands that change
    // a window, such as `close`, `set_title` or `start_dragging`, must be granted one by one.
    put(rule_group("core:window",
                   {"activity_name",
                    "available_monitors",
                    "center",
                    "close",
                    "create",
                    "current_monitor",
                    "cursor_position",
                    "destroy",
                    "get_all_windows",
                    "hide",
                    "inner_position",
                    "inner_size",
                    "internal_toggle_maximize",
                    "is_always_on_top",
                    "is_closable",
                    "is_decorated",
                    "is_enabled",
                    "is_focused",
                    "is_fullscreen",
                    "is_maximizable",
                    "is_maximized",
                    "is_minimizable",
                    "is_minimized",
                    "is_resizable",
                    "is_visible",
                    "maximize",
                    "minimize",
                    "monitor_from_point",
                    "outer_position",
                    "outer_size",
                    "primary_monitor",
                    "request_user_attention",
                    "scale_factor",
                    "scene_identifier",
                    "set_always_on_bottom",
                    "set_always_on_top",
                    "set_background_color",
                    "set_badge_count",
                    "set_badge_label",
                    "set_closable",
                    "set_content_protected",
                    "set_cursor_grab",
                    "set_cursor_icon",
                    "set_cursor_position",
                    "set_cursor_visible",
                    "set_decorations",
                    "set_effects",
                    "set_enabled",
                    "set_focus",
                    "set_focusable",
                    "set_fullscreen",
                    "set_fullscreen_on_monitor",
                    "set_icon",
                    "set_ignore_cursor_events",
                    "set_max_size",
                    "set_maximizable",
                    "set_min_size",
                    "set_minimizable",
                    "set_overlay_icon",
                    "set_position",
                    "set_progress_bar",
                    "set_resizable",
                    "set_shadow",
                    "set_simple_fullscreen",
                    "set_size",
                    "set_size_constraints",
                    "set_skip_taskbar",
                    "set_theme",
                    "set_title",
                    "set_title_bar_style",
                    "set_visible_on_all_workspaces",
                    "show",
                    "start_dragging",
                    "start_resize_dragging",
                    "theme",
                    "title",
                    "toggle_maximize",
                    "unmaximize",
                    "unminimize"},
                   {"allow-get-all-windows",    "allow-scale-factor",
                    "allow-inner-position",     "allow-outer-position",
                    "allow-inner-size",         "allow-outer-size",
                    "allow-is-fullscreen",      "allow-is-minimized",
                    "allow-is-maximized",       "allow-is-focused",
                    "allow-is-decorated",       "allow-is-resizable",
                    "allow-is-maximizable",     "allow-is-minimizable",
                    "allow-is-closable",        "allow-is-visible",
                    "allow-is-enabled",         "allow-title",
                    "allow-current-monitor",    "allow-primary-monitor",
                    "allow-monitor-from-point", "allow-available-monitors",
                    "allow-cursor-position",    "allow-theme",
                    "allow-is-always-on-top",   "allow-activity-name",
                    "allow-scene-identifier",   "allow-internal-toggle-maximize"}));

    permission_group dialog =
        rule_group("dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
    // Question and confirmation boxes travel as `message`.
    add_permission(dialog, permission{"allow-ask", {"message"}, {}, std::nullopt, std::nullopt, std::nullopt});
    // The default set need not name the ask and confirm ids, since "allow-message" already allows
    // the command behind them.
    add_permission(dialog, permission{"allow-confirm", {"message"}, {}, std::nullopt, std::nullopt, std::nullopt});
    // Ends up as the same denied key as "deny-message", "plugin:dialog|message", so it covers
    // plain messages and confirmations along with questions.
    add_permission(dialog, permission{"deny-ask", {}, {"message"}, std::nullopt, std::nullopt, std::nullopt});
    add_permission(dialog, permission{"deny-confirm", {}, {"message"}, std::nullopt, std::nullopt, std::nullopt});
    put(std::move(dialog));

    put(fs_group());

    // Our own addition: HTTP requests of the pages, made natively (runtime/services/http_service.hpp).
    put(rule_group("http", {"abort", "fetch", "read_body"}, {"allow-fetch", "allow-read-body", "allow-abort"}));

    // Our own addition: the desktop keyring (runtime/services/keyring_service.hpp).
    put(rule_group("keyring", {"clear", "lookup", "store"}, {"allow-store", "allow-lookup", "allow-clear"}));

    put(rule_group(
        "notification",
        {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
         "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
         "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
        {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
         "allow-register-listener", "allow-remove-listener", "allow-cancel", "allow-get-pending", "allow-remove-active",
         "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
         "allow-delete-channel", "allow-create-channel", "allow-permission-state"}));

    // `exit` exists here and in "core:app" under different keys, "plugin:process|exit" and
    // "plugin:app|exit"; a grant for one does not cover the other.
    put(rule_group("process", {"exit", "restart"}, {"allow-exit", "allow-restart"}));

    // Our own addition: files read and written as streams (runtime/services/stream_service.hpp).
    put(rule_group("stream", {"open_read", "open_write"}, {"allow-open-read", "allow-open-write"}));

    // `batch` is our own addition: many statements in one call (runtime/services/sql_service.hpp).
    put(rule_group("sql", {"batch", "close", "execute", "load", "select"},
                   {"allow-close", "allow-load", "allow-select"}));

    put(rule_group("updater", {"check", "download", "download_and_install", "install"},
                   {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
    return cat;
}

// Ends the recursion if sets ever refer to each other in a circle. Level 32 is still accepted and
// 33 fails; "core:default" needs only levels 0 to 2.
constexpr int max_set_depth = 32;

// Resolves one id within one group and appends what it grants to `out`. After a failure `out` may
// hold part of the result, so callers must discard it.
result<void> expand_into(const permission_catalogue& cat, const std::string& group_key, const std::string& id,
                         std::string_view platform, int depth, std::vector<granted_permission>& out) {
    if (depth > max_set_depth) return fail("permission set nesting too deep at " + group_key + ":" + id);
    auto g = cat.find(group_key);
    if (g == cat.end()) return fail("unknown permission group `" + group_key + "`");
    const permission_group& group = g->second;

    // Looks for "default" first, then for a permission, then for a set. A permission would hide a
    // set of the same id, and a map entry called "default" could never be reached.
    const permission_set* set = nullptr;
    if (id == "default") {
        set = &group.default_set;
    } else if (auto p = group.permissions.find(id); p != group.permissions.end()) {
        const permission& perm = p->second;
        // A permission for another platform counts as success and adds nothing, so one set can
        // serve several platforms. No list means no limit, but a present, empty list would match
        // nowhere.
        if (perm.platforms &&
            std::find(perm.platforms->begin(), perm.platforms->end(), platform) == perm.platforms->end())
            return {};
        // Stores addresses of entries inside the catalogue, not copies. They stay valid as long as
        // the catalogue exists and these entries are not removed.
        out.push_back({&group, &perm});
        return {};
    } else if (auto s = group.sets.find(id); s != group.sets.end()) {
        set = &s->second;
    }
    if (!set) return fail("unknown permission `" + group_key + ":" + id + "`");

    for (const auto& member : set->members) {
        std::string mg, mid;
        // A member without a colon belongs to the group of the set: "allow-mkdir" within `fs`
        // becomes ("fs", "allow-mkdir"). A qualified one switches to the group it names.
        if (member.find(':') != std::string::npos) {
            if (!split_qualified(member, mg, mid)) return fail("bad permission identifier `" + member + "`");
        } else {
            mg = group_key;
            mid = member;
        }
        // Appends in member order and keeps duplicates; the first member that fails ends the whole
        // expansion.
        auto r = expand_into(cat, mg, mid, platform, depth + 1, out);
        if (!r) return r;
    }
    return {};
}

}  // namespace

const permission_catalogue& catalogue() {
    // A local static is initialised on the first call, and the language makes concurrent first
    // callers wait until it is complete.
    static const permission_catalogue cat = build_catalogue();
    return cat;
}

result<std::vector<granted_permission>> expand_grant(const permission_catalogue& cat, std::string_view qualified,
                                                     std::string_view platform) {
    std::string group, id;
    if (!split_qualified(qualified, group, id))
        return fail("bad permission identifier `" + std::string(qualified) + "`");
    // Filled locally and returned only on success, so a caller never sees a partial list.
    std::vector<granted_permission> out;
    auto r = expand_into(cat, group, id, platform, 0, out);
    if (!r) return r.err();
    return out;
}

// All or nothing: the first identifier that cannot be expanded returns its error, and whatever was
// gathered from earlier ones is dropped.
result<grant_summary> summarize_grants(const permission_catalogue& cat, const std::vector<std::string>& qualified,
                                       std::string_view platform) {
    grant_summary s;
    // The sets sort the keys and remove repeats. `fs:default` reaches `read_text_file_lines_next`
    // through two permissions, yet it appears once.
    std::set<std::string> allowed, denied;
    for (const auto& q : qualified) {
        auto perms = expand_grant(cat, q, platform);
        if (!perms) return perms.err();
        for (const auto& gp : *perms) {
            const std::string svc = service_of_group(gp.group->key);
            // Allowed and denied keys are gathered independently, so a command granted by one
            // permission and denied by another appears in both lists.
            for (const auto& c : gp.perm->commands_allow) allowed.insert("plugin:" + svc + "|" + c);
            for (const auto& c : gp.perm->commands_deny) denied.insert("plugin:" + svc + "|" + c);
            // Unlike the command keys, scope entries are neither sorted nor made unique;
            // "$APPDATA" comes twice from `fs:default`, through the index scope and the recursive
            // one.
            if (gp.perm->scope_allow)
                s.scope_allow.insert(s.scope_allow.end(), gp.perm->scope_allow->begin(), gp.perm->scope_allow->end());
            if (gp.perm->scope_deny)
                s.scope_deny.insert(s.scope_deny.end(), gp.perm->scope_deny->begin(), gp.perm->scope_deny->end());
        }
    }
    s.allowed_keys.assign(allowed.begin(), allowed.end());
    s.denied_keys.assign(denied.begin(), denied.end());
    return s;
}

}  // namespace mirv
