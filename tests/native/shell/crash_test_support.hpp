#pragma once
// What the crash log's tests share: a fresh per-user folder with the shell's commands, readers
// of the records, faults with names of their own, and child processes to fault in.

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/posix_io.hpp"
#include "shell/crash_log.hpp"
#include "shell/crash_record.hpp"
#include "shell/crash_signal.hpp"
#include "shell/crash_symbols.hpp"
#include "shell/shell_commands.hpp"
#include "shell_test_support.hpp"

namespace mirv::testing {

// Faults (a write through `where`) with a name of its own that the crash record's frames can show.
void crash_test_faults_here(volatile int* where);
// Recurses until the stack overflows.
int overflow_stack(int depth);
// Calls through a null function pointer (not as its last act: the call returns here, if at all).
void crash_test_calls_nowhere();
// Calls `target` as if it were a function (data, in the tests: not as its last act either).
void crash_test_calls_into(const void* target);

using clock_type = std::chrono::system_clock;

// A child process of a test (fork), and how it ended.
struct child_end {
    bool ended = false;  // false: still running when the test's patience ran out (then killed)
    int exit_code = -1;  // when it exited
    int signal = 0;      // when a signal ended it
    std::string err;     // its standard error
    std::string report;  // what it wrote to its report descriptor
};

class child_process {
public:
    // Runs body(report) in a child, which exits with 0 when body returns; `report` is a
    // descriptor the body may write what the test should read.
    explicit child_process(const std::function<void(int report)>& body) {
        int report[2], err[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(err[0]);
            ::dup2(err[1], STDERR_FILENO);
            body(report[1]);
            std::_Exit(0);
        }
        ::close(report[1]);
        ::close(err[1]);
        report_ = report[0];
        err_ = err[0];
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process() {
        if (pid_ > 0) (void)finish();
    }

    // Waits for the child's end. Only a hang runs out of the patience, which is generous: the
    // children of a test run beside others on a busy machine.
    child_end finish(std::chrono::seconds patience = std::chrono::seconds(90)) {
        child_end end;
        if (pid_ <= 0) return end;
        const auto until = std::chrono::steady_clock::now() + patience;
        std::vector<pollfd> open = {{report_, POLLIN, 0}, {err_, POLLIN, 0}};
        while (open[0].fd >= 0 || open[1].fd >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (::poll(open.data(), open.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            for (std::size_t i = 0; i < open.size(); ++i) {
                if (open[i].fd < 0 || !(open[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::read(open[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? end.report : end.err).append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(open[i].fd);
                    open[i].fd = -1;
                }
            }
        }
        // The descriptors close when the child ends (or its last thread that holds them).
        const bool done = open[0].fd < 0 && open[1].fd < 0;
        if (!done) ::kill(pid_, SIGKILL);
        for (const auto& p : open)
            if (p.fd >= 0) ::close(p.fd);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        end.ended = done;
        if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
        return end;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1, err_ = -1;
};

class crash_log_test : public shell_test {
protected:
    void SetUp() override {
        shell_test::SetUp();
        register_shell_commands(app_);
        crash_record_counter() = 0;
        env_.set("COMPUTERNAME", std::nullopt);
        env_.set("HOSTNAME", std::nullopt);
    }

    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::string> record_names() {
        auto all = names_in(crash_folder());
        std::erase_if(all, [](const std::string& n) { return !is_crash_file_name(n); });
        return all;
    }

    json read_record(const std::string& name) { return json::parse(read_text(crash_folder() / name)); }

    // The local time stamp that a record name carries for `at_ms`.
    static std::string stamp_of(std::int64_t at_ms) {
        return crash_file_name(clock_type::time_point(std::chrono::milliseconds(at_ms)), 0).substr(6, 15);
    }

    // A record of the fatal-signal writer: the message names the signal and where it happened,
    // the stack holds frames, one line each, the context the modules they lie in; and its bytes
    // are those the ordinary writer writes for these values.
    json expect_signal_record(const std::string& name, int signal) {
        json r = read_record(name);
        EXPECT_EQ(r["kind"], "panic");
        const std::string message = r["message"];
        EXPECT_THAT(message, ::testing::MatchesRegex("panicked at [^\n]+:\nfatal signal SIG" +
                                                     std::string(sigabbrev_np(signal)) + " \\(" +
                                                     std::to_string(signal) + "\\)"));
        EXPECT_THAT(r["stack"].get<std::string>(),
                    ::testing::MatchesRegex("([^\n]*\\[0x[0-9a-f]+\\]\n)*[^\n]*\\[0x[0-9a-f]+\\]"));
        EXPECT_THAT(r["context"].get<std::string>(), ::testing::StartsWith(std::string(unnamed_modules_header) + "\n"));
        EXPECT_EQ(name.substr(6, 15), stamp_of(r["at"].get<std::int64_t>()));
        EXPECT_EQ(
            read_text(crash_folder() / name),
            write_crash_record("0.31.1", os_version_text(), r["device"].get<std::string>(), r["at"].get<std::int64_t>(),
                               "panic", message, r["stack"].get<std::string>(), r["context"].get<std::string>()));
        return r;
    }

    // The one record of the folder, named as the next start names it.
    json named_record() {
        auto names = record_names();
        EXPECT_EQ(names.size(), 1u);
        if (names.empty()) return json::object();
        tidy_crash_dir(crash_folder());
        return read_record(names[0]);
    }

    // A child that ended by SIGSEGV and left one record of the writer's, whose frames, named as
    // the next start names them, begin with `first_frame`.
    void expect_recorded_fault(const child_end& end, const std::string& first_frame) {
        ASSERT_TRUE(end.ended) << "the process hangs";
        EXPECT_EQ(end.signal, SIGSEGV) << end.err;
        const auto names = record_names();
        ASSERT_EQ(names.size(), 1u);
        (void)expect_signal_record(names[0], SIGSEGV);
        EXPECT_THAT(named_record()["stack"].get<std::string>(), ::testing::StartsWith(first_frame));
    }
    // The crash log as the next start shows it: a child starts the hook (which tidies what an
    // earlier run left) and answers crash_status.
    json status_at_next_start() {
        child_process child([&](int report) {
            install_panic_hook(app_);
            auto status = call("crash_status");
            (void)write_all(report, status ? status->dump() : "error: " + status.error_text());
        });
        const child_end end = child.finish();
        EXPECT_TRUE(end.ended);
        EXPECT_EQ(end.exit_code, 0) << end.err;
        return json::parse(end.report, nullptr, false);
    }

    // No record (and maybe no folder for them).
    void expect_no_record() { EXPECT_TRUE(!fs::exists(crash_folder()) || record_names().empty()); }

    void expect_hook_record(const std::string& name, const std::string& message, const std::string& stack) {
        json r = read_record(name);
        EXPECT_EQ(r["kind"], "panic");
        EXPECT_EQ(r["message"], message);
        EXPECT_EQ(r["stack"], stack);
        EXPECT_EQ(r["context"], "");
        EXPECT_EQ(name.substr(6, 15), stamp_of(r["at"].get<std::int64_t>()));
        // The same bytes the ordinary writer produces for these values.
        EXPECT_EQ(read_text(crash_folder() / name),
                  write_crash_record("0.31.1", os_version_text(), r["device"].get<std::string>(),
                                     r["at"].get<std::int64_t>(), "panic", message, stack, ""));
    }
};

class panic_hook_test : public crash_log_test {
protected:
    void SetUp() override {
        crash_log_test::SetUp();
        GTEST_FLAG_SET(death_test_style, "fast");
    }
};

// The first frames of the two faults, named.
inline const std::string faults_here_frame = "test_shell(mirv::testing::crash_test_faults_here(int volatile*)+0x";
inline const std::string overflow_frame = "test_shell(mirv::testing::overflow_stack(int)";
inline const std::string calls_nowhere_frame = "test_shell(mirv::testing::crash_test_calls_nowhere()+0x";
inline const std::string calls_into_frame = "test_shell(mirv::testing::crash_test_calls_into(void const*)+0x";

}  // namespace mirv::testing
