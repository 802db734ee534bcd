// The file-system service: a folder listing where an entry cannot be examined, and waiting
// for the queued calls.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "access/fs_scope.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/fs_service.hpp"
#include "services_test_support.hpp"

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
        if (!listing.ok()) std::fprintf(stderr, "read_dir: %s\n", listing.error_text().c_str());
        else if (*listing != expected) std::fprintf(stderr, "read_dir: %s\n", dump_compact(*listing).c_str());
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

}  // namespace
}  // namespace mirv
