// The file-system service: a folder listing where an entry cannot be examined, waiting for the
// queued calls, and the modes of what the page writes inside and outside the per-user folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>

#include "access/fs_scope.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/fs_service.hpp"
#include "services_test_support.hpp"
#include "support/damaged_store.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;

// Runs fn in a child process that may read `dir` but not search it: as another user when we
// are root, else by taking the search bit from our own folder. Answers the child's exit code:
// 0 when fn answered true, 1 when false, 2 when the child could not change its user.
template <class F>
int in_child_without_search_right(const fs::path& dir, F&& fn) {
    const bool root = ::geteuid() == 0;
    ::chmod(dir.c_str(), root ? 0754 : 0444);
    const pid_t child = ::fork();
    if (child == 0) {
        if (root && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) ::_exit(2);
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(dir.c_str(), 0755);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(fs_service_listing, a_readable_folder_whose_entries_cannot_be_examined_is_still_listed) {
    testing::temp_dir tmp;
    ASSERT_FALSE(tmp.path().empty());
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path dir = tmp.path() / "locked";
    fs::create_directory(dir);
    std::ofstream(dir / "a.txt") << "a";
    fs::create_directory(dir / "b");
    auto scope = std::make_shared<fs_runtime_scope>();
    ASSERT_TRUE(scope->allow_path(dir.string()).ok());

    ipc_call call;
    call.window = "main";
    call.cmd = "plugin:fs|read_dir";
    call.args = {{"path", dir.string()}};
    // The folder can be read, so the listing succeeds, with the kinds the folder itself records.
    const json expected = json::parse(R"([
        {"name":"a.txt","isDirectory":false,"isFile":true,"isSymlink":false},
        {"name":"b","isDirectory":true,"isFile":false,"isSymlink":false}])");
    const int child = in_child_without_search_right(dir, [&] {
        auto listing = run_fs_command(call, "read_dir", fs_scope_gate(scope));
        if (!listing.ok())
            std::fprintf(stderr, "read_dir: %s\n", listing.error_text().c_str());
        else if (*listing != expected)
            std::fprintf(stderr, "read_dir: %s\n", dump_compact(*listing).c_str());
        return listing.ok() && *listing == expected;
    });
    if (child == 2) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(child, 0);
}

TEST(fs_service_queue, finish_pending_returns_once_the_calls_sent_so_far_have_run) {
    testing::temp_dir tmp;
    ASSERT_FALSE(tmp.path().empty());
    fake_platform plat;
    app a(plat);
    auto scope = std::make_shared<fs_runtime_scope>();
    std::atomic<int> answered{0}, failed{0};  // outlive the service, which drains its queue
    fs_service svc(fs_scope_gate(scope));
    constexpr int count = 40;
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(tmp.path() / ("f" + std::to_string(i) + ".txt"));
        ASSERT_TRUE(scope->allow_path(files.back().string()).ok());
    }
    for (const auto& f : files) {
        ipc_call call;
        call.window = "main";
        call.cmd = "plugin:fs|write_text_file";
        call.args = {{"path", f.string()}, {"data", std::string(64 * 1024, 'x')}};
        svc.call(a, call, "write_text_file", [&](result<json> r) {
            if (!r.ok()) ++failed;
            ++answered;
        });
    }
    svc.finish_pending();
    EXPECT_EQ(answered.load(), count);
    EXPECT_EQ(failed.load(), 0);
    for (const auto& f : files) EXPECT_EQ(fs::file_size(f), 64u * 1024);
}

// A text file reaches the page as JSON text written straight from its bytes: the very text the
// JSON library writes for the file's text, which is the file's UTF-8 with one leading
// byte-order mark dropped and each malformed sequence one U+FFFD.
TEST(fs_service_text, a_text_file_is_answered_as_the_json_string_of_its_text) {
    testing::temp_dir tmp;
    const fs_path_gate anywhere = [](const ipc_call&, const std::string& path) -> result<fs::path> {
        return fs::path(path);
    };
    const std::string bom = "\xEF\xBB\xBF", replacement = "\xEF\xBF\xBD";
    // Long texts, read in many chunks and written in blocks of a mebibyte: characters, escapes,
    // malformed sequences, and runs without ASCII across the blocks' ends.
    std::string long_bytes, long_text;
    auto add = [&](const std::string& bytes, const std::string& text) {
        long_bytes += bytes;
        long_text += text;
    };
    std::string wide;  // no ASCII
    while (wide.size() < 6000) wide += "任";
    for (int i = 0; long_bytes.size() < 3 * 1024 * 1024; ++i) {
        const std::string line = "任务 \"" + std::to_string(i) + "\"\r\n";
        add(line, line);
        if (long_bytes.size() % (1024 * 1024) > 1024 * 1024 - 100)
            add(wide + "\xE4\xBB" + wide, wide + replacement + wide);
        if (i % 5000 == 0) add("\xE4\xBB", replacement);  // cut short before ASCII
    }
    std::string all_wide;
    while (all_wide.size() < 1536 * 1024) all_wide += wide;
    const struct {
        const char* name;
        std::string bytes;
        std::string text;  // what the page reads
    } cases[] = {
        {"empty", "", ""},
        {"a byte-order mark alone", bom, ""},
        {"only the first mark dropped", bom + bom + "x", bom + "x"},
        {"a mark elsewhere kept", "a" + bom, "a" + bom},
        {"a mark cut short",
         "\xEF\xBB"
         "x",
         replacement + "x"},
        {"a byte that leads nothing",
         "a\xFF"
         "b",
         "a" + replacement + "b"},
        {"an overlong form", "\xC0\x80", replacement + replacement},
        {"a surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
        {"a character cut at the end", "ab\xE4\xBB", "ab" + replacement},
        {"quotes, controls, NUL", std::string("\"q\" \\ \n\t\x01\x1f\x7f \0 end", 17),
         std::string("\"q\" \\ \n\t\x01\x1f\x7f \0 end", 17)},
        {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9"},
        {"long", bom + long_bytes, long_text},
        {"long without ASCII", all_wide + "\xFF", all_wide + replacement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp.path() / "text.txt";
        test_support::write_file(file, c.bytes);
        ipc_call call;
        call.window = "main";
        call.cmd = "plugin:fs|read_text_file";
        call.args = {{"path", file.string()}};
        auto got = run_fs_command(call, "read_text_file", anywhere);
        ASSERT_TRUE(got.ok()) << got.error_text();
        ASSERT_TRUE(is_raw_json(*got));
        const std::string sent = reply_text(*got), want = dump_compact(json(c.text));
        const auto [at, _] = std::mismatch(sent.begin(), sent.end(), want.begin(), want.end());
        EXPECT_TRUE(sent == want) << "first difference at byte " << (at - sent.begin());
    }
}

// Inside the per-user folder the page's files are 0600 and its folders 0700, whatever the
// umask lets through; outside it (an export the user picked) the system's defaults hold and an
// existing file keeps its mode.
TEST(fs_service_modes, what_the_page_writes_in_the_per_user_folder_is_the_users_alone) {
    testing::temp_dir tmp;
    testing::scoped_env data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
    const mode_t old_umask = ::umask(022);
    const fs::path app_dir = tmp.path() / "data" / "com.volenix.mirv";
    const fs::path outside = tmp.path() / "documents";
    fs::create_directories(app_dir);
    fs::create_directories(outside);
    test_support::write_file(app_dir / "old.json", "old");
    fs::permissions(app_dir / "old.json", fs::perms(0644));
    test_support::write_file(outside / "kept.txt", "old");
    fs::permissions(outside / "kept.txt", fs::perms(0640));

    const fs_path_gate anywhere = [](const ipc_call&, const std::string& path) -> result<fs::path> {
        return fs::path(path);
    };
    auto run = [&](const std::string& command, json args) {
        ipc_call call;
        call.window = "main";
        call.cmd = "plugin:fs|" + command;
        call.args = std::move(args);
        return run_fs_command(call, command, anywhere);
    };
    auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::all); };
    const struct {
        const char* command;
        fs::path path;
        bool recursive;
        int want;
    } cases[] = {
        {"mkdir", app_dir / "sync", false, 0700},
        {"mkdir", app_dir / "a" / "b", true, 0700},
        {"write_text_file", app_dir / "a" / "b" / "new.json", false, 0600},
        {"write_text_file", app_dir / "old.json", false, 0600},
        {"mkdir", outside / "x" / "y", true, 0755},
        {"write_text_file", outside / "export.csv", false, 0644},
        {"write_text_file", outside / "kept.txt", false, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        json args = {{"path", c.path.string()}};
        if (std::string(c.command) == "mkdir")
            args["options"] = {{"recursive", c.recursive}};
        else
            args["data"] = "内容";
        auto got = run(c.command, args);
        ASSERT_TRUE(got.ok()) << got.error_text();
        EXPECT_EQ(mode(c.path), c.want);
    }
    EXPECT_EQ(mode(app_dir / "a"), 0700);
    EXPECT_EQ(test_support::read_file(app_dir / "old.json"), "内容");
    ::umask(old_umask);
}

// The store's files in the per-user folder (mirv.db and its logs, a restore's staged store and
// marker) are SQLite's and the restore's alone: every command of the page's file service is
// refused on them and below their names, whether the program has them open or not, through a
// link to the folder as well; nothing is made, read or changed there. The folder itself and its
// other files are served as ever.
TEST(fs_service_store_files, every_command_is_refused_on_the_stores_files) {
    testing::temp_dir tmp;
    testing::scoped_env data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
    const fs::path app_dir = tmp.path() / "data" / "com.volenix.mirv";
    fs::create_directories(app_dir);
    test_support::make_task_store(app_dir / "mirv.db", 3);
    const std::string store_bytes = test_support::read_file(app_dir / "mirv.db");
    test_support::write_file(app_dir / "mirv-restoring.json", "{}");
    fs::create_directory_symlink(app_dir, tmp.path() / "link");

    const fs_path_gate anywhere = [](const ipc_call&, const std::string& path) -> result<fs::path> {
        return fs::path(path);
    };
    auto run = [&](const std::string& command, const fs::path& path) {
        ipc_call call;
        call.window = "main";
        call.cmd = "plugin:fs|" + command;
        call.args = {{"path", path.string()}};
        if (command == "write_text_file") call.args["data"] = "x";
        if (command == "mkdir") call.args["options"] = {{"recursive", true}};
        return run_fs_command(call, command, anywhere);
    };
    const fs::path paths[] = {
        app_dir / "mirv.db",
        app_dir / "mirv.db-wal",
        app_dir / "mirv.db-shm",
        app_dir / "mirv.db-journal",
        app_dir / "mirv.db-journal" / "inside",
        app_dir / "mirv-restoring.db",
        app_dir / "mirv-restoring.db-wal",
        app_dir / "mirv-restoring.json",
        app_dir / ".mirv.db.logs",
        app_dir / ".mirv-check-123-abcdef",
        app_dir / ".mirv-check-123-abcdef" / "mirv.db",
        tmp.path() / "link" / "mirv.db-journal",
        app_dir / "sync" / ".." / "mirv.db-shm",
    };
    for (const char* command : {"exists", "read_text_file", "read_file", "write_text_file", "mkdir", "read_dir"}) {
        for (const fs::path& p : paths) {
            SCOPED_TRACE(std::string(command) + " " + p.string());
            auto got = run(command, p);
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error_text().rfind("refused `" + p.string() + "`: ", 0), 0u) << got.error_text();
        }
    }
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(app_dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"mirv.db", "mirv-restoring.json"}));
    EXPECT_EQ(test_support::read_file(app_dir / "mirv.db"), store_bytes);
    EXPECT_EQ(test_support::read_file(app_dir / "mirv-restoring.json"), "{}");

    // The folder, and a file of it that is not the store's.
    EXPECT_TRUE(run("read_dir", app_dir).ok());
    EXPECT_TRUE(run("mkdir", app_dir / "sync").ok());
    EXPECT_TRUE(run("write_text_file", app_dir / "mirv.db.json").ok());
    EXPECT_TRUE(run("exists", app_dir / "mirv.db2").ok());
}

}  // namespace
}  // namespace mirv
