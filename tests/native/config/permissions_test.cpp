/*
 * Checks the permission catalogue and what a granted name turns into: command keys such as
 * plugin:fs|mkdir, and lists of allowed and denied paths. The catalogue maps a group key to its
 * commands, single permissions, default set and further sets, and the tests only read it. The
 * first tests pin its shape and single rules, the next how a qualified name splits into group and
 * identifier. The last ones run whole grants through summarize_grants, mostly by way of small
 * helpers that take one name and return one list of the summary.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace mirv;

namespace {

// A grant that fails to expand is recorded as a test failure and yields an empty list, so the
// caller can go on comparing without touching a missing summary.
std::vector<std::string> allowed(const std::string& qualified, std::string_view platform = build_platform) {
    auto s = summarize_grants(catalogue(), {qualified}, platform);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error_text());
    return s.ok() ? s->allowed_keys : std::vector<std::string>{};
}

std::vector<std::string> denied(const std::string& qualified) {
    auto s = summarize_grants(catalogue(), {qualified});
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->denied_keys : std::vector<std::string>{};
}

// Keeps order and repeats, which the platform test below relies on.
std::vector<std::string> paths(const std::vector<scope_entry>& e) {
    std::vector<std::string> out;
    for (const auto& x : e) out.push_back(x.path);
    return out;
}

}  // namespace

TEST(PermissionCatalogue, TheGroupsAndWhatEachHolds) {
    struct row {
        const char* key;
        std::size_t commands, permissions, default_members, sets;
    };
    // Rows must stand in byte order of the keys, as they are matched to the catalogue by position.
    // Apart from dialog and fs, a group has twice as many permissions as commands, as with
    // core:app: 16 commands, 32 permissions.
    const row table[] = {
        {"autostart", 3, 6, 3, 0},       {"core", 0, 0, 9, 0},
        {"core:app", 16, 32, 8, 0},      {"core:event", 4, 8, 4, 0},
        {"core:image", 5, 10, 5, 0},     {"core:menu", 22, 44, 22, 0},
        {"core:path", 8, 16, 8, 0},      {"core:resources", 1, 2, 1, 0},
        {"core:tray", 12, 24, 12, 0},    {"core:webview", 18, 36, 4, 0},
        {"core:window", 79, 158, 28, 0}, {"dialog", 3, 10, 3, 0},
        {"fs", 27, 136, 3, 155},         {"http", 3, 6, 3, 0},
        {"keyring", 3, 6, 3, 0},         {"notification", 17, 34, 17, 0},
        {"process", 2, 4, 2, 0},         {"sql", 5, 10, 3, 0},
        {"stream", 2, 4, 2, 0},          {"updater", 4, 8, 4, 0},
    };
    const auto& cat = catalogue();
    std::vector<std::string> keys;
    for (const auto& [key, g] : cat) keys.push_back(key);
    std::vector<std::string> want;
    for (const auto& r : table) want.push_back(r.key);
    // Fatal, because the loop below indexes the table by position: equal key lists mean equal
    // lengths, so table[i] stays in range.
    ASSERT_EQ(keys, want);  // the groups by key, in the byte order of the keys
    std::size_t i = 0;
    for (const auto& [key, g] : cat) {
        SCOPED_TRACE(key);
        EXPECT_EQ(g.commands.size(), table[i].commands);
        EXPECT_TRUE(std::is_sorted(g.commands.begin(), g.commands.end()));
        EXPECT_EQ(g.permissions.size(), table[i].permissions);
        EXPECT_EQ(g.default_set.id, "default");
        EXPECT_EQ(g.default_set.members.size(), table[i].default_members);
        EXPECT_EQ(g.sets.size(), table[i].sets);
        // Every default-set member names something of the catalogue.
        for (const auto& m : g.default_set.members) {
            // A member without a colon belongs to the group at hand, so allow-exists in fs would
            // become fs:allow-exists. One with a colon is already qualified and is used as it
            // stands.
            std::string q = m.find(':') == std::string::npos ? key + ":" + m : m;
            EXPECT_TRUE(expand_grant(cat, q).ok()) << q;
        }
        ++i;
    }
}

TEST(PermissionCatalogue, RulePairsAndExceptions) {
    const auto& cat = catalogue();
    const auto& win = cat.at("core:window");
    EXPECT_EQ(win.permissions.at("allow-set-size").commands_allow, std::vector<std::string>{"set_size"});
    EXPECT_TRUE(win.permissions.at("allow-set-size").commands_deny.empty());
    EXPECT_EQ(win.permissions.at("deny-set-size").commands_deny, std::vector<std::string>{"set_size"});
    // Every identifier that begins "allow-" precedes every "deny-" one.
    bool seen_deny = false;
    // Relies on the permissions being walked in the order of their identifiers. Once a deny- name
    // has passed, a later allow- name fails; names with neither prefix do not affect the check.
    for (const auto& [id, p] : cat.at("fs").permissions) {
        if (id.rfind("deny-", 0) == 0) seen_deny = true;
        if (id.rfind("allow-", 0) == 0) {
            EXPECT_FALSE(seen_deny) << id;
        }
        // Qualified names are split at the last colon, so a colon inside an identifier would move
        // part of it into the group.
        EXPECT_EQ(id.find(':'), std::string::npos);
    }
    const auto& fs = cat.at("fs");
    // Allow and deny are not mirror images here. Allowing also brings in the helper commands, such
    // as open and write for write_file, while denying names just the main command.
    EXPECT_EQ(fs.permissions.at("allow-read-text-file-lines").commands_allow,
              (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
    EXPECT_EQ(fs.permissions.at("deny-read-text-file-lines").commands_deny,
              std::vector<std::string>{"read_text_file_lines"});
    EXPECT_EQ(fs.permissions.at("allow-write-file").commands_allow,
              (std::vector<std::string>{"write_file", "open", "write"}));
    EXPECT_EQ(fs.permissions.at("deny-write-file").commands_deny, std::vector<std::string>{"write_file"});
    EXPECT_EQ(fs.permissions.at("scope-download-recursive").scope_allow,
              (std::vector<scope_entry>{{"$DOWNLOAD"}, {"$DOWNLOAD/**"}}));
    EXPECT_EQ(paths(*fs.permissions.at("scope-app").scope_allow),
              (std::vector<std::string>{"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA",
                                        "$APPLOCALDATA/*", "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
    // Members are unqualified names from the same group: one brings the commands, the other the
    // paths.
    EXPECT_EQ(fs.sets.at("allow-appdata-read-recursive").members,
              (std::vector<std::string>{"read-all", "scope-appdata-recursive"}));
}

TEST(PermissionCatalogue, QualifiedIdentifiersSplitAtTheLastColon) {
    struct row {
        const char* text;
        const char* group;
        const char* id;
    };
    // Group keys may hold a colon themselves. Splitting core:path:default at the first one would
    // give core and path:default, and the wrong group would be looked up.
    for (const row& r : {row{"core:path:default", "core:path", "default"},
                         row{"fs:allow-appdata-read-recursive", "fs", "allow-appdata-read-recursive"},
                         row{"core:window:allow-set-size", "core:window", "allow-set-size"}}) {
        std::string g, id;
        ASSERT_TRUE(split_qualified(r.text, g, id)) << r.text;
        EXPECT_EQ(g, r.group);
        EXPECT_EQ(id, r.id);
    }
    std::string g, id;
    EXPECT_FALSE(split_qualified("default", g, id));
    // `core` names only its default set.
    EXPECT_TRUE(expand_grant(catalogue(), "core:default").ok());
    // The group exists but has no single permissions, so this fails on the identifier; the next
    // line fails on the group.
    EXPECT_FALSE(expand_grant(catalogue(), "core:allow-show").ok());
    EXPECT_FALSE(expand_grant(catalogue(), "nosuch:default").ok());
}

TEST(PermissionCatalogue, GrantExpansionEdgeCases) {
    // core:default: 9 default sets, 92 commands.
    auto core = allowed("core:default");
    // 92 is the sum of the default_members column over the nine core: groups: 8 + 4 + 5 + 22 + 8 +
    // 1 + 12 + 4 + 28. Each of those members adds one command key.
    EXPECT_EQ(core.size(), 92u);
    // Command keys drop the core: part, so core:window appears as plugin:window|. The closing bar
    // makes the whole service name match, not just its beginning.
    auto count_of = [&](const std::string& svc) {
        return std::count_if(core.begin(), core.end(),
                             [&](const std::string& k) { return k.rfind("plugin:" + svc + "|", 0) == 0; });
    };
    EXPECT_EQ(count_of("app"), 8);
    EXPECT_EQ(count_of("webview"), 4);
    EXPECT_EQ(count_of("window"), 28);
    EXPECT_EQ(count_of("menu"), 22);
    auto win = allowed("core:window:default");
    for (const char* c : {"show", "hide", "set_focus", "set_size", "close"})
        EXPECT_EQ(std::count(win.begin(), win.end(), std::string("plugin:window|") + c), 0) << c;
    EXPECT_EQ(std::count(win.begin(), win.end(), "plugin:window|internal_toggle_maximize"), 1);

    // Ask and confirm both stand for the one command message, so denying confirm names the same
    // key that allowing ask grants.
    EXPECT_EQ(allowed("dialog:allow-ask"), std::vector<std::string>{"plugin:dialog|message"});
    EXPECT_EQ(allowed("dialog:allow-confirm"), std::vector<std::string>{"plugin:dialog|message"});
    EXPECT_EQ(denied("dialog:deny-confirm"), std::vector<std::string>{"plugin:dialog|message"});
    EXPECT_EQ(allowed("dialog:default"),
              (std::vector<std::string>{"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}));
    // This name expands without error but carries no commands; the helper would record a failed
    // expansion.
    EXPECT_TRUE(allowed("fs:scope").empty());
    EXPECT_EQ(allowed("sql:default"),
              (std::vector<std::string>{"plugin:sql|close", "plugin:sql|load", "plugin:sql|select"}));
    EXPECT_EQ(allowed("process:default"), (std::vector<std::string>{"plugin:process|exit", "plugin:process|restart"}));

    auto write_all = allowed("fs:write-all");
    auto write_files = allowed("fs:write-files");
    // One key more, together with a difference of just mkdir, shows that write-all holds all of
    // write-files. The difference alone would not reveal a key found only in write-files.
    EXPECT_EQ(write_all.size(), write_files.size() + 1);
    std::vector<std::string> diff;
    // set_difference needs both ranges sorted, so this leans on allowed_keys coming back in order.
    std::set_difference(write_all.begin(), write_all.end(), write_files.begin(), write_files.end(),
                        std::back_inserter(diff));
    EXPECT_EQ(diff, std::vector<std::string>{"plugin:fs|mkdir"});
}

TEST(PermissionCatalogue, FsDefaultDependsOnThePlatform) {
    for (const char* platform : {"windows", "linux"}) {
        SCOPED_TRACE(platform);
        // The platform is passed in by name, so both outcomes are checked whichever system the
        // tests are built for.
        auto s = summarize_grants(catalogue(), {"fs:default"}, platform);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->allowed_keys,
                  (std::vector<std::string>{"plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir",
                                            "plugin:fs|read_file", "plugin:fs|read_text_file",
                                            "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next"}));
        EXPECT_EQ(paths(s->scope_allow),
                  (std::vector<std::string>{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",
                                            "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                                            "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}));
        // Wrapped in a string so that the text is compared, not two pointers.
        if (std::string(platform) == "windows") {
            EXPECT_EQ(paths(s->scope_deny), std::vector<std::string>{"$APPLOCALDATA/EBWebView/**"});
        } else {
            EXPECT_EQ(s->scope_deny.size(), 9u);
            EXPECT_EQ(s->scope_deny.front().path, "$APPLOCALDATA/CacheStorage/**");
            EXPECT_EQ(std::count(s->scope_deny.begin(), s->scope_deny.end(), scope_entry{"$APPLOCALDATA/EBWebView/**"}),
                      0);
        }
    }
}
