/*
 * Pins down which window may call which command. The program's access list is compared with the
 * catalogue of known commands, with what the registered services say they serve, and with tables
 * written out by hand, so a changed grant needs a changed table here. Command keys have the form
 * `plugin:<service>|<command>`, which the helpers build and take apart. Some tests read the list's
 * data, its entries, scopes and absences; others send calls to the gate, or straight to the
 * services on a fake platform.
 */
#include "access/access_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>

#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "shell/runtime_services.hpp"

using namespace mirv;

namespace {

// Counts only entries whose window list is exactly this one label; an entry shared by two windows
// would show up for neither. TheWindowsGrantsByKey checks that each entry names a single window,
// which makes the result complete. Several entries of one key, such as the two that `main` has for
// `read_text_file`, fold into one.
std::set<std::string> keys_of(const std::string& window) {
    std::set<std::string> out;
    for (const auto& [key, entries] : access_list().allowed)
        for (const auto& e : entries)
            if (e.windows == std::vector<std::string>{window}) out.insert(key);
    return out;
}

// Skips the seven characters of `plugin:` and stops before the bar: in `plugin:sql|load` the bar
// is at 10, so three characters from 7 give `sql`. The key must carry that prefix, which is not
// checked.
std::string service_of_key(const std::string& key) { return key.substr(7, key.find('|') - 7); }

// Fills in only the window, the command and whether the page is local, the three things the gate's
// tests vary. With `local` false the call counts as coming from a foreign page.
ipc_call call_from(const std::string& window, const std::string& cmd, bool local = true) {
    ipc_call c;
    c.window = window;
    c.cmd = cmd;
    c.local = local;
    return c;
}

}  // namespace

namespace {

// The commands the program's registered services serve, as command keys.
std::set<std::string> served_keys() {
    // The platform, the app and the services live only for this call; the set holds its own
    // strings, so nothing returned refers to them.
    fake_platform plat;
    app a{plat};
    std::set<std::string> out;
    for (const auto& [name, svc] : runtime_services(plat, a, compiled_updater_setup()))
        for (const auto& c : svc->commands()) out.insert("plugin:" + name + "|" + c);
    return out;
}

// The commands of the catalogue group of service `name`.
std::vector<std::string> catalogued_commands(const std::string& name) {
    // The first group that belongs to the service is taken. A service with no group gives an empty
    // list, and then the check that its commands are catalogued fails for each of them.
    for (const auto& [group, g] : catalogue())
        if (service_of_group(group) == name) return g.commands;
    return {};
}

}  // namespace

// Holds each service to its own list from both sides: what it lists must be in the catalogue, and
// what the catalogue has beyond the list must be refused. Calls go straight to the service, past
// the access gate, so a refusal here is the service's own.
TEST(RuntimeServices, ServeTheirListedCommandsAndNoOther) {
    fake_platform plat;
    app a{plat};
    for (const auto& [name, svc] : runtime_services(plat, a, compiled_updater_setup())) {
        SCOPED_TRACE(name);
        const auto listed = svc->commands();
        // An empty list would let the next loop pass without checking anything.
        EXPECT_FALSE(listed.empty());
        // Each listed command is one the catalogue names, so a window can be granted it.
        const auto catalogued = catalogued_commands(name);
        for (const auto& c : listed)
            EXPECT_NE(std::find(catalogued.begin(), catalogued.end(), c), catalogued.end()) << c;
        // Every other command of the group is answered as one the service does not serve.
        std::vector<std::string> others = {"no_such_command"};
        // The rest of the group is tried along with the invented name, so at least one call is
        // made even when the service serves its whole group.
        for (const auto& c : catalogued)
            if (std::find(listed.begin(), listed.end(), c) == listed.end()) others.push_back(c);
        for (const auto& c : others) {
            SCOPED_TRACE(c);
            ipc_call call;
            call.window = "main";
            call.cmd = "plugin:" + name + "|" + c;
            call.args = {{"event", "probe"}};  // (the event service reads its event first)
            // The answer comes through a callback and may arrive late. The callback shares
            // ownership of the promise, so the promise is still there if the answer comes after
            // the wait below has given up.
            auto answer = std::make_shared<std::promise<result<json>>>();
            auto got = answer->get_future();
            svc->call(a, call, c, [answer](result<json> r) { answer->set_value(std::move(r)); });
            // A service that never answers fails the test after ten seconds instead of hanging it;
            // the assertion leaves the test before `get`, which would block without limit.
            ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            auto r = got.get();
            ASSERT_FALSE(r.ok());
            const std::string& text = r.error_text();
            // Either wording counts as a refusal. Another error, such as one about a bad argument,
            // would mean that the service had recognised the command.
            EXPECT_TRUE(text.find("not found") != std::string::npos || text.find("not supported") != std::string::npos)
                << text;
        }
    }
}

// Checks one direction only: a granted key must be served. A command that is served but granted to
// no window passes here.
TEST(AccessList, EveryGrantNamesACommandAServiceServes) {
    const auto served = served_keys();
    for (const auto& [key, entries] : access_list().allowed) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(served.count(key)) << "granted to `" << entries.front().windows.front()
                                       << "`, but no registered service serves it";
    }
    // A typo in a grant is found: a key nothing serves.
    auto typo = build_access_list(catalogue(), {{"main", {{"notification:allow-show", std::nullopt}}}});
    // The build has to succeed for this to prove anything: the catalogue knows the name, so only
    // the comparison with the served keys can find the mistake.
    ASSERT_TRUE(typo.ok());
    for (const auto& [key, entries] : typo->allowed) EXPECT_FALSE(served.count(key)) << key;
}

TEST(AccessList, TheWindowsGrantsByKey) {
    const auto& list = access_list();
    // With nothing denied, the allowed entries tell the whole story of the plugin commands. The
    // second check holds that the program's own commands are not gated, which the last rows of the
    // AccessGate table rely on.
    EXPECT_TRUE(list.denied.empty());
    EXPECT_FALSE(list.own_commands_gated);
    for (const auto& [key, e] : list.allowed) {
        for (const auto& x : e) {
            // `keys_of` depends on this: it finds only entries that name one window.
            EXPECT_EQ(x.windows.size(), 1u);
            EXPECT_TRUE(x.webviews.empty());
            EXPECT_TRUE(x.local);
        }
    }

    // service -> commands
    using by_service = std::map<std::string, std::set<std::string>>;
    // Regroups flat keys by service, so that `plugin:sql|load` becomes `load` under `sql`. The
    // expected tables stay readable, and a mismatch prints under its service.
    auto grouped = [](const std::set<std::string>& keys) {
        by_service out;
        for (const auto& k : keys) out[service_of_key(k)].insert(k.substr(k.find('|') + 1));
        return out;
    };
    const std::set<std::string> path = {"basename", "dirname",   "extname", "is_absolute",
                                        "join",     "normalize", "resolve", "resolve_directory"};
    const std::set<std::string> event = {"emit", "emit_to", "listen", "unlisten"};
    // The whole map is compared, so a grant too many fails just as a missing one does. A new grant
    // for `main` has to be entered here by hand.
    EXPECT_EQ(
        grouped(keys_of("main")),
        (by_service{
            {"app", {"identifier", "name", "version"}},
            {"autostart", {"disable", "enable", "is_enabled"}},
            {"dialog", {"message", "open", "save"}},
            {"event", event},
            {"fs", {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "write_text_file"}},
            {"http", {"abort", "fetch", "read_body"}},
            {"keyring", {"clear", "lookup", "store"}},
            {"notification",
             {"is_permission_granted", "notify", "register_listener", "remove_listener", "request_permission"}},
            {"path", path},
            {"process", {"restart"}},
            {"sql", {"batch", "close", "execute", "load", "select"}},
            {"stream", {"open_read", "open_write"}},
            {"updater", {"check", "download", "download_and_install", "install"}},
            {"window",
             {"current_monitor", "hide", "inner_position", "inner_size", "is_maximized", "is_minimized", "is_visible",
              "outer_position", "outer_size", "primary_monitor", "scale_factor", "set_always_on_top", "set_focus",
              "set_min_size", "set_size", "show", "title", "unmaximize", "unminimize"}},
        }));
    // The widget may load, select and close, but gets neither `execute` nor `batch`.
    EXPECT_EQ(grouped(keys_of("widget")), (by_service{
                                              {"event", event},
                                              {"path", path},
                                              {"sql", {"close", "load", "select"}},
                                              {"window", {"hide", "set_focus", "show"}},
                                          }));
    // No database at all for this window, and no `show`: its page can hide it, while showing it
    // goes through the `widget_settings` command.
    EXPECT_EQ(grouped(keys_of("widget-settings")), (by_service{
                                                       {"event", event},
                                                       {"path", path},
                                                       {"window", {"hide", "set_focus"}},
                                                   }));
    // Every key is granted to `main`: the other windows can call nothing that `main` cannot.
    EXPECT_EQ(keys_of("main").size(), list.allowed.size());
}

TEST(AccessList, EntriesScopesAndTheirOrder) {
    const auto& list = access_list();
    // Gives one label per entry in list order and keeps repeats, so the length is also the number
    // of entries. A key without any grant makes `at` throw and the test fail.
    auto windows_of = [&](const std::string& key) {
        std::vector<std::string> out;
        for (const auto& e : list.allowed.at(key)) out.push_back(e.windows.front());
        return out;
    };
    EXPECT_EQ(windows_of("plugin:event|listen"), (std::vector<std::string>{"main", "widget", "widget-settings"}));
    EXPECT_EQ(windows_of("plugin:sql|select"), (std::vector<std::string>{"main", "widget"}));

    // An entry without a scope is written as 0; this cannot be mistaken for a real id, since the
    // ids checked below are 1, 2 and 3.
    auto scope_ids = [&](const std::string& key) {
        std::vector<std::uint64_t> out;
        for (const auto& e : list.allowed.at(key)) out.push_back(e.scope_id.value_or(0));
        return out;
    };
    // `main` is admitted to this command by two entries, the first without a scope and the second
    // with scope 1. The vectors compare position by position, so swapping the entries fails too.
    EXPECT_EQ(scope_ids("plugin:fs|read_text_file"), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(scope_ids("plugin:fs|write_text_file"), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(scope_ids("plugin:fs|exists"), (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ(windows_of("plugin:fs|read_text_file"), (std::vector<std::string>{"main", "main"}));

    // The three scopes have equal contents and still keep separate ids: one belongs to each scoped
    // grant, and equal ones are not merged.
    ASSERT_EQ(list.scopes.size(), 3u);
    for (std::uint64_t id : {1, 2, 3}) {
        const auto& s = list.scopes.at(id);
        EXPECT_EQ(s.allow, (std::vector<scope_entry>{{"$APPDATA"}, {"$APPDATA/**/*"}}));
        EXPECT_EQ(s.deny,
                  (std::vector<scope_entry>{
                      {"$APPDATA/pending-writes"}, {"$APPDATA/pending-writes/**"}, {"$APPDATA/mirv-restoring.json"}}));
    }
    // The call gets the scopes of the entries that admitted it.
    EXPECT_EQ(command_scopes_for(call_from("main", "plugin:fs|exists")).size(), 1u);
    // Compares addresses, not contents, which tells scope 2 from its equal neighbours. It also
    // shows that the caller gets pointers into the one list, not copies.
    EXPECT_EQ(command_scopes_for(call_from("main", "plugin:fs|write_text_file")).front(), &list.scopes.at(2));
    // `mkdir` is granted to `main` but its entry has no scope, so the result is empty although the
    // call is admitted.
    EXPECT_TRUE(command_scopes_for(call_from("main", "plugin:fs|mkdir")).empty());
    // Empty again, this time because the widget has no grant for the command. An empty result
    // therefore does not say whether a call is admitted; that is for `check_access` to answer.
    EXPECT_TRUE(command_scopes_for(call_from("widget", "plugin:fs|exists")).empty());
}

TEST(AccessList, CommandsNoWindowMayCall) {
    // Closing stays the shell's close-to-hide, and the widget moves, resizes and stacks itself
    // only through its own commands; no page removes, renames or copies a file, writes raw
    // bytes, opens file handles, reads file metadata or watches paths; no page just ends the
    // program (the tray's quit item does).
    const std::map<std::string, std::vector<std::string>> none = {
        {"process", {"exit"}},
        {"window",
         {"center",
          "close",
          "create",
          "destroy",
          "maximize",
          "minimize",
          "request_user_attention",
          "set_always_on_bottom",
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
          "set_focusable",
          "set_fullscreen",
          "set_fullscreen_on_monitor",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "start_dragging",
          "start_resize_dragging",
          "toggle_maximize"}},
        {"webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
          "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
        {"fs",
         {"copy_file", "create", "fstat", "ftruncate", "lstat", "open", "read", "remove", "rename", "seek", "size",
          "start_accessing_security_scoped_resource", "stat", "stop_accessing_security_scoped_resource", "truncate",
          "unwatch", "watch", "write", "write_file"}},
        {"app",
         {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers", "remove_data_store",
          "set_app_theme", "set_dock_visibility"}},
    };
    // The allowed map is keyed by command, so one lookup speaks for all windows at once: a key
    // that is absent is granted to none of them.
    for (const auto& [svc, cmds] : none)
        for (const auto& c : cmds) {
            const std::string key = "plugin:" + svc + "|" + c;
            // A command of the catalogue, and no window's.
            bool catalogued = false;
            // Guards the table itself. A misspelled command would be absent from the grants as
            // well and pass unnoticed, so the name must first be found in a catalogue group of its
            // service.
            for (const auto& [group, g] : catalogue())
                if (service_of_group(group) == svc &&
                    std::find(g.commands.begin(), g.commands.end(), c) != g.commands.end())
                    catalogued = true;
            EXPECT_TRUE(catalogued) << key;
            EXPECT_FALSE(access_list().allowed.count(key)) << key;
        }
}

// Runs single calls through the gate, where the tests above read the list's data. Related rows
// differ in one thing at a time, so a failing row points at the window, the command or the page's
// origin.
TEST(AccessGate, AdmitsAndRefusesByWindowAndPage) {
    struct row {
        const char* window;
        const char* cmd;
        bool local;
        bool admitted;
    };
    // For example, `main` may fetch from a local page and not from a foreign one. Labels and
    // command names must match exactly: `Main`, `main ` with a trailing space and `Select` are all
    // refused.
    const row table[] = {
        {"widget", "plugin:sql|execute", true, false},
        {"widget", "plugin:sql|select", true, true},
        {"widget", "plugin:sql|load", true, true},
        {"widget", "plugin:sql|close", true, true},
        {"widget-settings", "plugin:sql|select", true, false},
        {"widget-settings", "plugin:sql|load", true, false},
        {"widget-settings", "plugin:sql|close", true, false},
        {"widget-settings", "plugin:sql|execute", true, false},
        {"main", "plugin:sql|execute", true, true},
        {"widget-settings", "plugin:window|show", true, false},
        {"widget-settings", "plugin:window|hide", true, true},
        {"widget-settings", "plugin:window|set_focus", true, true},
        {"widget", "plugin:window|set_position", true, false},
        {"widget", "plugin:window|set_size", true, false},
        {"widget", "plugin:window|close", true, false},
        {"widget", "plugin:window|show", true, true},
        {"main", "plugin:window|close", true, false},
        {"main", "plugin:window|destroy", true, false},
        {"main", "plugin:window|set_position", true, false},
        {"main", "plugin:window|set_size", true, true},
        {"main", "plugin:window|set_min_size", true, true},
        {"main", "plugin:window|set_always_on_top", true, true},
        {"main", "plugin:process|exit", true, false},
        {"widget", "plugin:process|exit", true, false},
        {"main", "plugin:process|restart", true, true},
        {"widget", "plugin:process|restart", true, false},
        {"main", "plugin:fs|remove", true, false},
        {"main", "plugin:fs|rename", true, false},
        {"main", "plugin:fs|write_text_file", true, true},
        {"main", "plugin:fs|exists", true, true},
        {"widget", "plugin:fs|exists", true, false},
        {"main", "plugin:http|fetch", true, true},
        {"main", "plugin:http|fetch", false, false},
        {"widget", "plugin:http|fetch", true, false},
        {"widget-settings", "plugin:http|read_body", true, false},
        {"main", "plugin:keyring|store", true, true},
        {"widget", "plugin:keyring|lookup", true, false},
        {"widget-settings", "plugin:keyring|lookup", true, false},
        {"widget-settings", "plugin:fs|read_text_file", true, false},
        {"widget-settings", "plugin:event|listen", true, true},
        {"widget", "plugin:event|emit", true, true},
        {"widget-settings", "plugin:path|resolve_directory", true, true},
        {"main", "plugin:dialog|message", true, true},
        // Unknown windows, foreign pages, unknown keys.
        {"other", "plugin:event|listen", true, false},
        {"Main", "plugin:event|listen", true, false},
        {"main ", "plugin:event|listen", true, false},
        {"main", "plugin:event|listen", false, false},
        {"main", "plugin:nosuch|thing", true, false},
        {"main", "plugin:sql|Select", true, false},
        // Own commands pass no gate.
        {"widget-settings", "tray_next", true, true},
        {"widget", "allow_fs_path", true, true},
    };
    for (const auto& r : table) {
        // Names the row in a failure's output; without it a failing check in this loop would not
        // tell which call it was.
        SCOPED_TRACE(std::string(r.window) + " " + r.cmd + (r.local ? "" : " (remote)"));
        auto got = check_access(call_from(r.window, r.cmd, r.local));
        EXPECT_EQ(got.ok(), r.admitted) << (got.ok() ? "" : got.error_text());
        if (!got.ok()) {
            // The refusal names the command and the window.
            EXPECT_NE(got.error_text().find(r.cmd), std::string::npos) << got.error_text();
            // The label is searched for with its backquotes, so a message about `widget-settings`
            // cannot pass for one about `widget`.
            EXPECT_NE(got.error_text().find(std::string("`") + r.window + "`"), std::string::npos) << got.error_text();
        }
    }
    // The loop looks only for parts of the refusal; this line fixes the full text, so a change of
    // wording has to be made here as well.
    EXPECT_EQ(check_access(call_from("widget", "plugin:sql|execute")).error_text(),
              "plugin:sql|execute not allowed on window `widget`");
}

// One bad grant fails the whole build instead of being left out, and the error names it. A mistake
// in the grants thus cannot quietly shrink what a window may call.
TEST(AccessList, BuildFailsOnAGrantTheCatalogueLacks) {
    std::vector<window_grants> bad{{"main", {{"fs:allow-everything", std::nullopt}}}};
    auto r = build_access_list(catalogue(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error_text().find("fs:allow-everything"), std::string::npos);
    // Here the fault lies in the window label: labels are read as glob patterns, and this one
    // opens a bracket that it never closes.
    std::vector<window_grants> bad_label{{"ma[in", {{"core:event:default", std::nullopt}}}};
    EXPECT_FALSE(build_access_list(catalogue(), bad_label).ok());
}
