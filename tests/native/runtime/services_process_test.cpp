// Process control and the app identity service.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/identity.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/app_info_service.hpp"
#include "runtime/services/process_service.hpp"
#include "runtime/services/sql_service.hpp"
#include "services_test_support.hpp"

namespace mirv {
namespace {

using testing::call_sync;

// The service takes its steps as functions, so the test can record their order in place of a real
// restart. A successful exec never returns, so the second function returns an error text, as a
// failed one does.
TEST(process, restart_releases_the_single_instance_lock_before_the_new_process_starts) {
    fake_platform plat;
    app a(plat);
    std::vector<std::string> steps;
    a.register_service("process", std::make_shared<process_service>(
                                      [&] { steps.push_back("release lock"); },
                                      [&] {
                                          steps.push_back("exec");
                                          return std::string("restart failed: No such file or directory");
                                      }));
    auto got = call_sync(a, "main", "plugin:process|restart");
    // The lock has to be free before exec, because the new process will want it as soon as it
    // starts.
    EXPECT_EQ(steps, (std::vector<std::string>{"release lock", "exec"}));
    // Answered only when the new image could not start.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error_text(), "restart failed: No such file or directory");
}

// The two further functions, left out in the test above, run around the others: one before the
// lock is released, the other once exec has come back with an error. The old process lives on in
// that case and must answer pages again.
TEST(process, restart_stops_serving_first_and_serves_again_when_the_image_cannot_start) {
    fake_platform plat;
    app a(plat);
    std::vector<std::string> steps;
    a.register_service("process",
                       std::make_shared<process_service>(
                           [&] { steps.push_back("release lock"); },
                           [&] {
                               steps.push_back("exec");
                               return std::string("restart failed: No such file or directory");
                           },
                           [&] { steps.push_back("stop serving"); }, [&] { steps.push_back("serve again"); }));
    EXPECT_FALSE(call_sync(a, "main", "plugin:process|restart").ok());
    // Comparing the whole list also proves that each step ran exactly once.
    EXPECT_EQ(steps, (std::vector<std::string>{"stop serving", "release lock", "exec", "serve again"}));
}

// Sends 200 inserts without waiting for them, then asks for a restart. The exec function looks at
// the database file at the moment the process would be replaced, when anything still queued would
// be lost.
TEST(process, restart_runs_the_statements_the_pages_already_sent_before_the_image_goes) {
    testing::temp_dir tmp;
    ASSERT_FALSE(tmp.path().empty());
    // The SQL service opens only files inside the per-user folder, so that folder is moved into
    // the temporary one.
    testing::scoped_env data_home("XDG_DATA_HOME", tmp.path().string());
    const auto file = tmp.path() / "com.volenix.mirv" / "mirv.db";
    const std::string u = "sqlite:" + file.string();
    fake_platform plat;
    app a(plat);
    a.register_service("sql", std::make_shared<sql_service>());
    // Stays -1 if the file cannot be opened or queried, which keeps that failure apart from a
    // count of 0.
    long rows_at_exec = -1;
    // No function is given for releasing the lock; the service accepts null there.
    a.register_service("process", std::make_shared<process_service>(nullptr, [&] {
                           // The new image would start here: count what reached the file.
                           sqlite3* db = nullptr;
                           sqlite3_stmt* st = nullptr;
                           // A separate read-only connection sees only committed rows, not work
                           // still pending on the app's own connection.
                           if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                               sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
                               sqlite3_step(st) == SQLITE_ROW)
                               rows_at_exec = sqlite3_column_int64(st, 0);
                           // Finalised before the close, since sqlite3_close refuses a connection
                           // with open statements. Both calls accept null, so a failed step above
                           // needs no special case.
                           sqlite3_finalize(st);
                           sqlite3_close(db);
                           return std::string("restart failed: test");
                       }));
    ASSERT_TRUE(call_sync(a, "main", "plugin:sql|load", {{"db", u}}).ok());
    ASSERT_TRUE(call_sync(a, "main", "plugin:sql|execute", {{"db", u}, {"query", "CREATE TABLE t (v)"}}).ok());
    // The futures are kept so that the answers can be checked after the restart attempt.
    std::vector<std::future<result<json>>> sent;
    for (int i = 0; i < 200; ++i)
        sent.push_back(testing::call_async(a, "main", "plugin:sql|execute",
                                           {{"db", u}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {i}}}));
    EXPECT_FALSE(call_sync(a, "main", "plugin:process|restart").ok());
    EXPECT_EQ(rows_at_exec, 200);
    // Every insert must also be answered as a success, even though a restart came after it.
    for (auto& f : sent) EXPECT_TRUE(f.get().ok());
}

TEST(process, exit_ends_the_event_loop_with_the_code) {
    fake_platform plat;
    app a(plat);
    a.register_service("process", std::make_shared<process_service>(nullptr, [] { return std::string(); }));
    EXPECT_TRUE(call_sync(a, "main", "plugin:process|exit", {{"code", 3}}).ok());
    // The fake platform records the code, so the test process itself keeps running.
    EXPECT_EQ(plat.exit_code, 3);
    // A string is not converted, even when it holds a number.
    auto bad = call_sync(a, "main", "plugin:process|exit", {{"code", "3"}});
    EXPECT_EQ(bad.error_text(),
              "invalid args `code` for command `plugin:process|exit`: invalid type: string \"3\", expected i32");
}

TEST(process, a_restarted_process_inherits_no_descriptor_but_the_standard_three) {
    // Run the restart in a child whose "program" is a shell that lists its descriptors.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Text still buffered at the fork would exist in both processes, and a flush in the child
    // would then send it into the pipe.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], 1);
        // Stays open across an exec unless the restart code deals with it, as do both pipe ends; a
        // leak would show up as an extra number in the listing.
        int extra = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as a leaked socket would be
        (void)extra;
        process_service svc(nullptr, [] {
            // The default exec, but of /bin/sh listing what it was given.
            return process_service::replace_process("/bin/sh", {"sh", "-c", "ls /proc/self/fd"});
        });
        fake_platform plat;
        app a(plat);
        // On success this does not return, because the shell replaces the child. If it does
        // return, the exit below ends the child with 99 before it can run on into the parent's
        // checks.
        svc.call(a, ipc_call{}, "restart", [](result<json>) {});
        ::_exit(99);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; otherwise the read loop would never see the
    // end of the pipe.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Waiting comes after reading, since a child blocked on a full pipe would never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // 0, 1, 2 and the descriptor `ls` opens for reading the folder.
    std::vector<std::string> listed;
    std::string line;
    // ls writes one name per line when its output is not a terminal, so each newline completes an
    // entry.
    for (char c : out) {
        if (c == '\n') {
            listed.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"0", "1", "2", "3"}));
}

// The service answers from the identity it was built with. The expected values are written out, so
// a change to the version in the identity needs the same change here.
TEST(app_info, name_version_and_identifier_come_from_the_identity) {
    fake_platform plat;
    app a(plat);
    a.register_service("app", std::make_shared<app_info_service>(
                                  app_identity{identity::product_name, identity::version, identity::identifier}));
    EXPECT_EQ(call_sync(a, "main", "plugin:app|name").value(), json("岚 Mirv"));
    EXPECT_EQ(call_sync(a, "main", "plugin:app|version").value(), json("0.31.1"));
    EXPECT_EQ(call_sync(a, "main", "plugin:app|identifier").value(), json("com.volenix.mirv"));
    // This command fails with a fixed text instead of answering a value.
    EXPECT_EQ(call_sync(a, "main", "plugin:app|bundle_type").error_text(), "not supported on this platform");
}

}  // namespace
}  // namespace mirv
