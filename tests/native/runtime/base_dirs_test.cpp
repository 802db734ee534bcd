// The folders of the base-directory variables on Linux.

#include "runtime/base_dirs.hpp"
#include "runtime/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"

using namespace mirv;
namespace fs = std::filesystem;

TEST(BaseDirectories, LinuxFolders) {
    test_support::temp_env env;
    const fs::path r = env.root;
    // This has to exist before the first lookup. It covers three cases: a value under $HOME is
    // expanded, an absolute one is taken as it is, and a relative one is ignored, which leaves
    // $AUDIO at its default of home/Music.
    test_support::temp_env::write(r / "config" / "user-dirs.dirs",
                                  "# written by xdg-user-dirs-update\n"
                                  "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                  "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n"
                                  "XDG_MUSIC_DIR=\"relative/ignored\"\n");
    // temp_env cleared this variable, so the $RUNTIME row needs it set again.
    env.set("XDG_RUNTIME_DIR", r / "run");
    struct row {
        const char* name;
        fs::path folder;
    };
    // "appconfig" shows that the leading "$" and upper case are optional. $DESKTOP falls to its
    // default because neither the environment nor the file names it, and $TEMP is /tmp because
    // temp_env removed TMPDIR.
    const row table[] = {
        {"$APPDATA", r / "data/com.volenix.mirv"},
        {"appconfig", r / "data/com.volenix.mirv"},
        {"$APPLOCALDATA", r / "data/com.volenix.mirv"},
        {"$APPCACHE", r / "cache/com.volenix.mirv"},
        {"$APPLOG", r / "state/com.volenix.mirv"},
        {"$CACHE", r / "cache"},
        {"$CONFIG", r / "config"},
        {"$DATA", r / "data"},
        {"$LOCALDATA", r / "data"},
        {"$LOG", r / "state"},
        {"$HOME", r / "home"},
        {"$DOCUMENT", r / "home/Dokumente"},
        {"$DOWNLOAD", "/srv/dl"},
        {"$AUDIO", r / "home/Music"},
        {"$DESKTOP", r / "home/Desktop"},
        {"$PICTURE", r / "home/Pictures"},
        {"$PUBLIC", r / "home/Public"},
        {"$TEMPLATE", r / "home/Templates"},
        {"$VIDEO", r / "home/Videos"},
        {"$EXE", r / "home/.local/bin"},
        {"$FONT", r / "data/fonts"},
        {"$RUNTIME", r / "run"},
        {"$TEMP", "/tmp"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto f = base_directory(row.name);
        ASSERT_TRUE(f.ok()) << f.error_text();
        EXPECT_EQ(*f, row.folder);
    }
    // Only success is checked here, as no folder under the test's root is expected for it.
    EXPECT_TRUE(base_directory("$RESOURCE").ok());
    // The 23 rows above and $RESOURCE make 24, so a new family changes this count.
    EXPECT_EQ(base_directory_families().size(), 24u);
    EXPECT_EQ(base_directory("$NOSUCH").error_text(), "unknown path: $NOSUCH");

    // Both have to go: with HOME still set, the data folder could be derived from it. $DOCUMENT
    // fails too, since its configured value starts with $HOME.
    env.unset("XDG_DATA_HOME");
    env.unset("HOME");
    EXPECT_EQ(base_directory("$APPDATA").error_text(), "no app data dir");
    EXPECT_EQ(base_directory("$DOCUMENT").error_text(), "unknown path: $DOCUMENT");
}

// The per-user folder holds every task: made 0700, and an existing one that others may enter
// (as made by an earlier version) is tightened; a link set in its place is left alone.
TEST(PerUserFolder, MadeAndKeptPrivate) {
    test_support::temp_env env;
    // The mask keeps the nine permission bits and drops set-id and sticky bits. fs::status follows
    // links.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    auto made = ensure_private_app_data_dir();
    ASSERT_TRUE(made.ok()) << made.error_text();
    EXPECT_EQ(*made, env.app());
    EXPECT_EQ(mode(env.app()), fs::perms::owner_all);

    // This is mode 0755, open to everyone for reading and entering; the next call must bring it
    // back to 0700.
    fs::permissions(env.app(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(ensure_private_app_data_dir().ok());
    EXPECT_EQ(mode(env.app()), fs::perms::owner_all);

    // Removes just the empty folder; its parent stays, so the link can be made under the same
    // name.
    fs::remove(env.app());
    fs::create_directories(env.root / "elsewhere");
    fs::permissions(env.root / "elsewhere", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::create_directory_symlink(env.root / "elsewhere", env.app());
    ASSERT_TRUE(ensure_private_app_data_dir().ok());
    // Still 0750: tightening through the link would have made it 0700. The call itself succeeds
    // all the same.
    EXPECT_EQ(mode(env.root / "elsewhere"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}
