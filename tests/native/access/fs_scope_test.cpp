// The file-system scope as the pages meet it: commands of the fs service from `main`, after
// the run-time scope was (or was not) widened by allow_fs_path, a dialog or a drop.

#include <gtest/gtest.h>

#include "access/fs_scope.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/fs_service.hpp"
#include "support/temp.hpp"

using namespace mirv;
namespace fs = std::filesystem;

namespace {

// Each value selects a different widening call in the switch of CasesTable, since the three routes
// grant different things for the same path.
enum class widen { allow_call, pick, drop };

// The path is a template such as "{home}/Documents/a.json". It goes through expand only when the
// case runs, because the temporary root is not known while the table is written.
struct step {
    widen how;
    const char* path;
};

// The steps in before run in order on an emptied scope, then the one command runs on path. With
// allowed false the case demands the exact "forbidden path" error, so a command that fails for
// another reason, such as a missing file, does not count as refused.
struct scope_case {
    const char* name;
    std::vector<step> before;
    const char* command;
    const char* path;
    bool allowed;
};

class FsScope : public ::testing::Test {
protected:
    // Builds the tree that the tests share as their starting point. Real files stand behind most
    // of the refused reads, so that a hole in the scope would show as a successful read.
    void SetUp() override {
        // The app folder lies two levels below env.root, which is why "{app}/../../outside" in the
        // table lands in this outside folder.
        const fs::path app = env.app(), home = env.home(), out = env.root / "outside";
        using E = test_support::temp_env;
        E::write(app / "crash/crash-20240101-000000-001.json", "{}");
        E::write(app / "EBWebView/Default/prefs.txt", "secret");
        E::write(app / "localstorage/x.txt", "secret");
        E::write(app / "sibling/x.txt", "ok");
        E::write(env.root / "state/com.volenix.mirv/l1/l2/log.txt", "log");
        E::write(out / "secret.txt", "secret");
        // Links come after the writes because create_directory_symlink does not create the folder
        // that holds the link; the files written above have brought the app folder into being.
        fs::create_directory_symlink(out, app / "out");
        fs::create_directory_symlink(app / "EBWebView", app / "view");
        E::write(home / "Documents/a.json", "a");
        E::write(home / "Documents/b.json", "b");
        // The brackets and the star are part of the file name. Read as a pattern, w[1]*.json would
        // also match the next file, w1x.json: [1] takes the 1 and * takes the x. The pair shows
        // whether an allowed path is taken literally.
        E::write(home / "Documents/w[1]*.json", "w");
        E::write(home / "Documents/w1x.json", "x");
        E::write(home / "Documents/folder/top.txt", "top");
        E::write(home / "Documents/folder/inner/deep.txt", "deep");
        E::write(env.root / "real/picked.json", "picked");
        fs::create_directory_symlink(env.root / "real", home / "linked");
        // This link leads inwards, the reverse of {app}/out: its text lies outside the app folder
        // but its target lies inside, and the table expects it to be admitted.
        fs::create_directory_symlink(app / "crash", home / "into-app");
    }

    // Replaces the placeholders as plain text and does not normalise the result, so ".." parts and
    // link names reach the command as the case wrote them.
    std::string expand(const char* text) const {
        std::string s = text;
        const std::pair<const char*, std::string> vars[] = {
            {"{app}", env.app().string()},
            {"{home}", env.home().string()},
            {"{log}", (env.root / "state/com.volenix.mirv").string()},
        };
        for (const auto& [k, v] : vars)
            for (auto at = s.find(k); at != std::string::npos; at = s.find(k)) s.replace(at, std::string(k).size(), v);
        return s;
    }

    // Calls run_fs_command directly, without the dispatcher and its access check, so the answer
    // depends on the scope gate alone. The gate is made anew from the scope member on each call,
    // which lets a test swap that pointer and have the next call use the new one.
    result<json> run(const std::string& command, const std::string& path, const std::string& window = "main") {
        ipc_call call;
        call.window = window;
        call.cmd = "plugin:fs|" + command;
        call.args = json{{"path", path}};
        // The write command needs a text as well as a path. CasesTable looks for this same word at
        // its end to prove that a permitted write arrived.
        if (command == "write_text_file") call.args["data"] = "written";
        return run_fs_command(call, command, fs_scope_gate(scope));
    }

    test_support::temp_env env;
    // Held by shared pointer because the gate takes it in that form, and because the drop test
    // replaces it with the scope that belongs to an app.
    std::shared_ptr<fs_runtime_scope> scope = std::make_shared<fs_runtime_scope>();
};

}  // namespace

TEST_F(FsScope, CasesTable) {
    // The cases share one tree, so files written by earlier rows stay for later ones; only the
    // scope is reset. As an example of the ".." rows, "{app}/nosuch/../../../outside/x.txt" uses
    // its first ".." to cancel nosuch and the other two to climb from the app folder to env.root,
    // which gives outside/x.txt and must be refused although nosuch does not exist.
    const scope_case table[] = {
        // The application folders and everything below them.
        {"crash record exists", {}, "exists", "{app}/crash/crash-20240101-000000-001.json", true},
        {"crash record read", {}, "read_text_file", "{app}/crash/crash-20240101-000000-001.json", true},
        {"write in crash folder", {}, "write_text_file", "{app}/crash/new.json", true},
        {"write directly in app config folder", {}, "write_text_file", "{app}/agent.json", true},
        {"two levels below the log folder", {}, "read_text_file", "{log}/l1/l2/log.txt", true},
        {"the app folder itself", {}, "exists", "{app}", true},
        {"list the app folder", {}, "read_dir", "{app}", true},
        {"sibling of the web view folder", {}, "read_text_file", "{app}/sibling/x.txt", true},
        // Symbolic links and "..".
        {"symlink out of the app folder (read)", {}, "read_text_file", "{app}/out/secret.txt", false},
        {"symlink out of the app folder (write)", {}, "write_text_file", "{app}/out/planted.txt", false},
        {"symlink out of the app folder (exists)", {}, "exists", "{app}/out/secret.txt", false},
        {"'..' out of the app folder", {}, "read_text_file", "{app}/../../outside/secret.txt", false},
        {"'..' through a missing folder", {}, "write_text_file", "{app}/nosuch/../../../outside/x.txt", false},
        {"'..' that stays inside", {}, "read_text_file", "{app}/crash/../sibling/x.txt", true},
        {"link from outside into the app folder",
         {},
         "read_text_file",
         "{home}/into-app/crash-20240101-000000-001.json",
         true},
        // Denied folders: deny wins in every layer.
        {"web view folder", {}, "exists", "{app}/EBWebView/Default/prefs.txt", false},
        {"web view folder itself", {}, "exists", "{app}/EBWebView", false},
        {"web view folder in other letter case", {}, "exists", "{app}/ebwebview/Default", false},
        {"WebKit data folder", {}, "read_text_file", "{app}/localstorage/x.txt", false},
        {"link into a denied folder", {}, "read_text_file", "{app}/view/Default/prefs.txt", false},
        // The program's own notes of its writes under way, and a restore's marker.
        {"a note among the pending writes", {}, "write_text_file", "{app}/pending-writes/1-1", false},
        {"the pending writes folder itself", {}, "write_text_file", "{app}/pending-writes", false},
        {"a note after the app folder was dropped",
         {{widen::drop, "{app}"}},
         "write_text_file",
         "{app}/pending-writes/1-1",
         false},
        {"the restore marker", {}, "write_text_file", "{app}/mirv-restoring.json", false},
        {"deny beats a run-time allow",
         {{widen::allow_call, "{app}/EBWebView/Default/prefs.txt"}},
         "read_text_file",
         "{app}/EBWebView/Default/prefs.txt",
         false},
        {"deny beats a dropped folder", {{widen::drop, "{app}"}}, "exists", "{app}/EBWebView/Default", false},
        // Outside the application folders: only what joined the run-time scope.
        {"document before allow_fs_path", {}, "read_text_file", "{home}/Documents/a.json", false},
        {"exists outside the scope fails", {}, "exists", "{home}/Documents/a.json", false},
        {"exists on a missing file outside the scope fails", {}, "exists", "{home}/Documents/none.json", false},
        {"document after allow_fs_path (read)",
         {{widen::allow_call, "{home}/Documents/a.json"}},
         "read_text_file",
         "{home}/Documents/a.json",
         true},
        {"document after allow_fs_path (write)",
         {{widen::allow_call, "{home}/Documents/a.json"}},
         "write_text_file",
         "{home}/Documents/a.json",
         true},
        {"second file in the same folder",
         {{widen::allow_call, "{home}/Documents/a.json"}},
         "read_text_file",
         "{home}/Documents/b.json",
         false},
        {"same path in other letter case (another file on Linux)",
         {{widen::allow_call, "{home}/Documents/a.json"}},
         "exists",
         "{home}/Documents/A.json",
         false},
        {"literal with wildcard characters",
         {{widen::allow_call, "{home}/Documents/w[1]*.json"}},
         "read_text_file",
         "{home}/Documents/w[1]*.json",
         true},
        {"literal with wildcards matches nothing else",
         {{widen::allow_call, "{home}/Documents/w[1]*.json"}},
         "read_text_file",
         "{home}/Documents/w1x.json",
         false},
        {"folder by a call: the folder",
         {{widen::allow_call, "{home}/Documents/folder"}},
         "read_dir",
         "{home}/Documents/folder",
         true},
        {"folder by a call: not its children",
         {{widen::allow_call, "{home}/Documents/folder"}},
         "read_text_file",
         "{home}/Documents/folder/top.txt",
         false},
        {"folder by a drop: everything below",
         {{widen::drop, "{home}/Documents/folder"}},
         "read_text_file",
         "{home}/Documents/folder/inner/deep.txt",
         true},
        {"file picked in the save dialog: exists answers",
         {{widen::pick, "{home}/Documents/new.json"}},
         "exists",
         "{home}/Documents/new.json",
         true},
        {"picked file under a linked folder (read)",
         {{widen::pick, "{home}/linked/picked.json"}},
         "read_text_file",
         "{home}/linked/picked.json",
         true},
        {"picked file under a linked folder (write)",
         {{widen::pick, "{home}/linked/picked.json"}},
         "write_text_file",
         "{home}/linked/picked.json",
         true},
        {"picked file under a linked folder: its neighbour",
         {{widen::pick, "{home}/linked/picked.json"}},
         "write_text_file",
         "{home}/linked/other.json",
         false},
        {"empty path", {}, "exists", "", false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // Without this, entries would pile up from row to row, and a path that should be refused
        // could pass through an entry left by an earlier case.
        scope->clear();
        for (const auto& s : c.before) {
            const std::string p = expand(s.path);
            // The routes differ most for folders: allow_path on a folder admits the folder but not
            // its children, while a drop admits everything below it. A pick admits one file, even
            // when its parent is a symbolic link, but not the file's neighbours.
            switch (s.how) {
                // Widening must succeed even for a path in a denied folder. The row "deny beats a
                // run-time allow" relies on this: the entry is accepted here, and the refusal
                // comes when the command runs.
                case widen::allow_call: ASSERT_TRUE(scope->allow_path(p).ok()); break;
                case widen::pick: ASSERT_TRUE(fs_scope_allow_picked(*scope, p).ok()); break;
                case widen::drop: ASSERT_TRUE(fs_scope_allow_dropped(*scope, p).ok()); break;
            }
        }
        const std::string path = expand(c.path);
        auto got = run(c.command, path);
        // Allowed means only that the command gave an answer. For new.json, picked but not yet on
        // disk, exists may answer false and the case still passes.
        if (c.allowed) {
            EXPECT_TRUE(got.ok()) << got.error_text();
        } else {
            ASSERT_FALSE(got.ok());
            // The error repeats the path as it was sent, with links and ".." unresolved. For the
            // empty path it therefore ends right after the colon and space.
            EXPECT_EQ(got.error_text(), "forbidden path: " + path);
        }
    }
    // Nothing outside the application folders was written by a refused call.
    EXPECT_FALSE(fs::exists(env.root / "outside/planted.txt"));
    EXPECT_FALSE(fs::exists(env.root / "outside/x.txt"));
    // The write to {home}/linked/picked.json must change the real file behind the link, and the
    // link itself must still be a link afterwards.
    EXPECT_EQ(test_support::temp_env::read(env.root / "real/picked.json"), "written");
    EXPECT_TRUE(fs::is_symlink(env.home() / "linked"));
}

// Read as a pattern, d[a]ta* would match "data", because [a] takes the a and * may take nothing.
// The file y.txt under data is what a pattern would wrongly admit.
TEST_F(FsScope, AppFolderWithWildcardCharactersInItsName) {
    // The folder a variable names is taken literally, never as a pattern.
    env.set("XDG_DATA_HOME", env.root / "d[a]ta*");
    test_support::temp_env::write(env.root / "d[a]ta*/com.volenix.mirv/x.txt", "x");
    test_support::temp_env::write(env.root / "data/com.volenix.mirv/y.txt", "y");
    EXPECT_TRUE(run("read_text_file", (env.root / "d[a]ta*/com.volenix.mirv/x.txt").string()).ok());
    EXPECT_FALSE(run("read_text_file", (env.root / "data/com.volenix.mirv/y.txt").string()).ok());
}

// SetUp built its tree under data, so data-link shows the same files by another name. Both the
// allow rule and the deny rule have to hold when the folder is named through the link.
TEST_F(FsScope, AppFolderReachedThroughALinkedHome) {
    // XDG_DATA_HOME written through a symbolic link still admits the folder it names.
    fs::create_directory_symlink(env.root / "data", env.root / "data-link");
    env.set("XDG_DATA_HOME", env.root / "data-link");
    EXPECT_TRUE(run("read_text_file", (env.root / "data-link/com.volenix.mirv/sibling/x.txt").string()).ok());
    EXPECT_FALSE(
        run("read_text_file", (env.root / "data-link/com.volenix.mirv/EBWebView/Default/prefs.txt").string()).ok());
}

// Asks fs_scope_allows_write directly instead of running a command. Nothing is written, so
// crash.json does not exist at any point and the check must work for a missing target.
TEST_F(FsScope, CrashExportWritesOnlyWhereTheScopeAllows) {
    const std::string dest = (env.home() / "Documents/crash.json").string();
    auto refused = fs_scope_allows_write(dest, *scope);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "forbidden path: " + dest);

    ASSERT_TRUE(fs_scope_allow_picked(*scope, dest).ok());
    auto ok = fs_scope_allows_write(dest, *scope);
    ASSERT_TRUE(ok.ok()) << ok.error_text();
    // On success the result carries the path to write to, which here equals the one asked for.
    EXPECT_EQ(*ok, fs::path(dest));

    auto in_app = fs_scope_allows_write((env.app() / "crash/copy.json").string(), *scope);
    EXPECT_TRUE(in_app.ok());
    // The text of this path begins with the app folder, but out is a link to the outside folder,
    // so the target decides and the write is refused.
    EXPECT_FALSE(fs_scope_allows_write((env.app() / "out/copy.json").string(), *scope).ok());
}

TEST_F(FsScope, CallsFromOtherWindowsGetNoCommandScopes) {
    // The gate refuses them first; without the gate they still get only the global scope.
    EXPECT_TRUE(run("exists", (env.app() / "sibling/x.txt").string(), "widget").ok());
    // The file exists and no step widened the scope, so this refusal shows that the global scope
    // does not reach the user's documents.
    EXPECT_FALSE(run("exists", (env.home() / "Documents/a.json").string(), "widget").ok());
}

TEST_F(FsScope, PathWithANulByteIsRefused) {
    // The system calls end a path at its first NUL byte, so the text after it must not be
    // what the patterns see: a trailing NUL would otherwise reach a denied file or folder.
    test_support::temp_env::write(env.app() / "cookies", "secret");
    // Built by count because a std::string made from the literal "\0" would be empty, and the
    // paths below would then hold no NUL at all.
    const std::string nul(1, '\0');
    // The fourth path would be admitted without its NUL, which shows that the byte itself is the
    // reason for refusal. In the last one the system would see only ".../sibling", while the whole
    // text names x.txt below it.
    const struct {
        const char* command;
        std::string path;
    } cases[] = {
        {"read_text_file", (env.app() / "cookies").string() + nul},
        {"read_dir", (env.app() / "EBWebView").string() + nul},
        {"exists", (env.app() / "EBWebView/Default/prefs.txt").string() + nul},
        {"read_text_file", (env.app() / "sibling/x.txt").string() + nul},
        {"write_text_file", (env.app() / "sibling").string() + nul + "/x.txt"},
    };
    for (const auto& c : cases) {
        // The trace stops at the NUL to keep the printed message readable.
        SCOPED_TRACE(std::string(c.command) + " " + c.path.substr(0, c.path.find('\0')));
        auto got = run(c.command, c.path);
        ASSERT_FALSE(got.ok());
        // Both sides are std::string, so the comparison covers the NUL and whatever follows it.
        EXPECT_EQ(got.error_text(), "forbidden path: " + c.path);
    }
    // The write aimed at sibling must not have touched the file below it; otherwise it would now
    // read "written".
    EXPECT_EQ(test_support::temp_env::read(env.app() / "sibling/x.txt"), "ok");
}

TEST_F(FsScope, DropsReachTheScopeThroughThePlatform) {
    // The platform reports every drop with its window; a drop onto any of the three windows
    // widens the scope, by exactly the dropped paths.
    for (const char* window : {"main", "widget", "widget-settings"}) {
        SCOPED_TRACE(window);
        // A new platform and app for each window give each round an empty scope. With a shared
        // one, the first drop would already admit the files that the next round expects to be
        // refused.
        fake_platform plat;
        app a(plat);
        // This has to run before the drop, as it sets the callback that plat.drop calls.
        allow_dropped_paths(a);
        ASSERT_TRUE(plat.drop);
        // From here run judges by the app's own scope, the one that the drop handler widens, and
        // no longer by the scope made with the fixture.
        scope = runtime_fs_scope(a);
        const std::string folder = (env.home() / "Documents/folder").string(),
                          file = (env.home() / "Documents/a.json").string();
        EXPECT_FALSE(run("read_text_file", file).ok());
        EXPECT_FALSE(run("read_text_file", folder + "/top.txt").ok());

        // One drop carries a folder and a file. The folder opens its whole subtree, down to
        // inner/deep.txt, while the file opens itself alone and leaves b.json beside it refused.
        plat.drop(window, {folder, file});
        EXPECT_TRUE(run("read_text_file", file).ok());
        EXPECT_TRUE(run("read_text_file", folder + "/inner/deep.txt").ok());
        EXPECT_FALSE(run("read_text_file", (env.home() / "Documents/b.json").string()).ok());
    }
}
