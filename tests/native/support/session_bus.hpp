#pragma once
// A private session bus for a test, and the child processes a test starts on it (a stand-in
// desktop service). The bus runs dbus-daemon with the tests' own configuration, the one the
// end-to-end tests use: it has no service folders, so nothing installed on the machine (a
// notification daemon, a keyring, the accessibility bus) is ever started on it. A test that
// needs a desktop service starts its stand-in itself. Whatever is waited for is waited for a
// few seconds at most, and a failure says what did not come.

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#ifndef MIRV_SOURCE_DIR
#error "MIRV_SOURCE_DIR names the source tree (set by the tests' CMakeLists)"
#endif

namespace mirv::test_support {

// The tests' bus configuration: the session bus without service folders.
inline const char* const session_bus_config = MIRV_SOURCE_DIR "/tests/e2e/support/session-bus.conf";

// A child process with its standard input and output as pipes (its standard error is the
// test's); ended with SIGTERM and waited for at the end.
class child_process {
public:
    explicit child_process(std::vector<std::string> args) : what_(args.empty() ? "" : args[0]) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        GError* err = nullptr;
        ok_ = g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                       nullptr, nullptr, &pid_, &in_, &out_, nullptr, &err);
        if (!ok_) error_ = "cannot start " + what_ + (err ? std::string(": ") + err->message : std::string());
        if (err) g_error_free(err);
    }
    ~child_process() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // One line of its output, without the line break. Empty when none came within `limit` or
    // the output ended first; error() then says which.
    std::string line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!ok_) return {};
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string text;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                error_ = what_ + " wrote no line within " + std::to_string(limit.count()) + " ms";
                return {};
            }
            char c;
            const ssize_t n = ::read(out_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = what_ + " ended its output before a whole line" + (text.empty() ? "" : " (\"" + text + "\")");
                return {};
            }
            if (c == '\n') return text;
            text += c;
        }
    }
    bool ok() const { return ok_; }
    // Why it did not start, or why the last line() came back empty.
    const std::string& error() const { return error_; }

private:
    std::string what_;
    std::string error_;
    bool ok_ = false;
    GPid pid_ = 0;
    int in_ = -1, out_ = -1;
};

// dbus-daemon on the tests' configuration, for the life of the object.
class private_bus {
public:
    private_bus()
        : daemon_(
              {"dbus-daemon", std::string("--config-file=") + session_bus_config, "--nofork", "--print-address=1"}) {
        address_ = daemon_.line();
    }
    // Empty when the daemon did not start; error() says why.
    const std::string& address() const { return address_; }
    std::string error() const { return "dbus-daemon gave no address: " + daemon_.error(); }

private:
    child_process daemon_;
    std::string address_;
};

}  // namespace mirv::test_support
