#include "access/access_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>

using namespace mirv;

namespace {

std::set<std::string> keys_of(const std::string& window) {
    std::set<std::string> out;
    for (const auto& [key, entries] : access_list().allowed)
        for (const auto& e : entries)
            if (e.windows == std::vector<std::string>{window}) out.insert(key);
    return out;
}

std::string service_of_key(const std::string& key) { return key.substr(7, key.find('|') - 7); }

ipc_call call_from(const std::string& window, const std::string& cmd, bool local = true) {
    ipc_call c;
    c.window = window;
    c.cmd = cmd;
    c.local = local;
    return c;
}

}  // namespace

TEST(AccessList, CountsPerWindowAndService) {
    const auto& list = access_list();
    EXPECT_EQ(list.allowed.size(), 149u);
    EXPECT_TRUE(list.denied.empty());
    EXPECT_FALSE(list.own_commands_gated);
    std::size_t entries = 0;
    for (const auto& [key, e] : list.allowed) {
        entries += e.size();
        for (const auto& x : e) {
            EXPECT_EQ(x.windows.size(), 1u);
            EXPECT_TRUE(x.webviews.empty());
            EXPECT_TRUE(x.local);
        }
    }
    EXPECT_EQ(entries, 188u);

    auto main = keys_of("main"), widget = keys_of("widget"), settings = keys_of("widget-settings");
    EXPECT_EQ(main.size(), 149u);
    EXPECT_EQ(widget.size(), 22u);
    EXPECT_EQ(settings.size(), 14u);
    // The other windows can call nothing that `main` cannot.
    for (const auto& k : widget) EXPECT_TRUE(main.count(k)) << k;
    for (const auto& k : settings) EXPECT_TRUE(main.count(k)) << k;

    // service -> {main, widget, widget-settings, commands of the service}
    const std::map<std::string, std::array<std::size_t, 4>> table = {
        {"app", {8, 0, 0, 16}},           {"autostart", {3, 0, 0, 3}}, {"dialog", {3, 0, 0, 3}},
        {"event", {4, 4, 4, 4}},          {"fs", {8, 0, 0, 27}},       {"http", {3, 0, 0, 3}},
        {"image", {5, 0, 0, 5}},          {"keyring", {3, 0, 0, 3}},   {"menu", {22, 0, 0, 22}},
        {"notification", {17, 0, 0, 17}}, {"path", {8, 8, 8, 8}},      {"process", {1, 0, 0, 2}},
        {"resources", {1, 0, 0, 1}},      {"sql", {5, 3, 0, 5}},       {"stream", {2, 0, 0, 2}},
        {"tray", {12, 0, 0, 12}},         {"updater", {4, 0, 0, 4}},   {"webview", {4, 4, 0, 18}},
        {"window", {36, 3, 2, 79}},
    };
    std::map<std::string, std::array<std::size_t, 4>> seen;
    for (const auto& k : main) seen[service_of_key(k)][0]++;
    for (const auto& k : widget) seen[service_of_key(k)][1]++;
    for (const auto& k : settings) seen[service_of_key(k)][2]++;
    for (const auto& [key, g] : catalogue())
        if (!g.commands.empty()) seen[service_of_group(key)][3] += g.commands.size();
    EXPECT_EQ(seen, table);
}

TEST(AccessList, EntriesScopesAndTheirOrder) {
    const auto& list = access_list();
    auto windows_of = [&](const std::string& key) {
        std::vector<std::string> out;
        for (const auto& e : list.allowed.at(key)) out.push_back(e.windows.front());
        return out;
    };
    EXPECT_EQ(windows_of("plugin:event|listen"), (std::vector<std::string>{"main", "widget", "widget-settings"}));
    EXPECT_EQ(windows_of("plugin:sql|select"), (std::vector<std::string>{"main", "widget"}));

    auto scope_ids = [&](const std::string& key) {
        std::vector<std::uint64_t> out;
        for (const auto& e : list.allowed.at(key)) out.push_back(e.scope_id.value_or(0));
        return out;
    };
    EXPECT_EQ(scope_ids("plugin:fs|read_text_file"), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(scope_ids("plugin:fs|write_text_file"), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(scope_ids("plugin:fs|exists"), (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ(scope_ids("plugin:fs|read_text_file_lines_next"), (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(windows_of("plugin:fs|read_text_file_lines_next"), (std::vector<std::string>{"main", "main"}));

    ASSERT_EQ(list.scopes.size(), 3u);
    for (std::uint64_t id : {1, 2, 3}) {
        const auto& s = list.scopes.at(id);
        EXPECT_EQ(s.allow, (std::vector<scope_entry>{{"$APPDATA"}, {"$APPDATA/**/*"}}));
        EXPECT_TRUE(s.deny.empty());
    }
    // The call gets the scopes of the entries that admitted it.
    EXPECT_EQ(command_scopes_for(call_from("main", "plugin:fs|exists")).size(), 1u);
    EXPECT_EQ(command_scopes_for(call_from("main", "plugin:fs|write_text_file")).front(), &list.scopes.at(2));
    EXPECT_TRUE(command_scopes_for(call_from("main", "plugin:fs|mkdir")).empty());
    EXPECT_TRUE(command_scopes_for(call_from("widget", "plugin:fs|exists")).empty());
}

TEST(AccessList, CommandsNoWindowMayCall) {
    std::map<std::string, std::set<std::string>> none;
    for (const auto& [key, g] : catalogue())
        for (const auto& c : g.commands) {
            std::string k = "plugin:" + service_of_group(key) + "|" + c;
            if (!access_list().allowed.count(k)) none[service_of_group(key)].insert(c);
        }
    std::size_t total = 0;
    for (const auto& [svc, cmds] : none) total += cmds.size();
    EXPECT_EQ(total, 85u);
    EXPECT_EQ(none.size(), 5u);
    EXPECT_EQ(none["process"], std::set<std::string>{"exit"});
    EXPECT_EQ(none["window"].size(), 43u);
    EXPECT_EQ(none["webview"].size(), 14u);
    EXPECT_EQ(none["app"], (std::set<std::string>{"app_hide", "app_show", "default_window_icon", "exit",
                                                  "fetch_data_store_identifiers", "remove_data_store", "set_app_theme",
                                                  "set_dock_visibility"}));
    EXPECT_EQ(none["fs"],
              (std::set<std::string>{"copy_file", "create", "fstat", "ftruncate", "lstat", "open", "read", "remove",
                                     "rename", "seek", "size", "start_accessing_security_scoped_resource", "stat",
                                     "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write",
                                     "write_file"}));
    for (const char* c : {"close", "destroy", "create", "set_position", "start_dragging", "toggle_maximize"})
        EXPECT_TRUE(none["window"].count(c)) << c;
}

TEST(AccessGate, AdmitsAndRefusesByWindowAndPage) {
    struct row {
        const char* window;
        const char* cmd;
        bool local;
        bool admitted;
    };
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
        SCOPED_TRACE(std::string(r.window) + " " + r.cmd + (r.local ? "" : " (remote)"));
        auto got = check_access(call_from(r.window, r.cmd, r.local));
        EXPECT_EQ(got.ok(), r.admitted) << (got.ok() ? "" : got.error_text());
        if (!got.ok()) {
            // The refusal names the command and the window.
            EXPECT_NE(got.error_text().find(r.cmd), std::string::npos) << got.error_text();
            EXPECT_NE(got.error_text().find(std::string("`") + r.window + "`"), std::string::npos) << got.error_text();
        }
    }
    EXPECT_EQ(check_access(call_from("widget", "plugin:sql|execute")).error_text(),
              "plugin:sql|execute not allowed on window `widget`");
}

TEST(AccessList, BuildFailsOnAGrantTheCatalogueLacks) {
    std::vector<window_grants> bad{{"main", {{"fs:allow-everything", std::nullopt}}}};
    auto r = build_access_list(catalogue(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error_text().find("fs:allow-everything"), std::string::npos);
    std::vector<window_grants> bad_label{{"ma[in", {{"core:event:default", std::nullopt}}}};
    EXPECT_FALSE(build_access_list(catalogue(), bad_label).ok());
}
