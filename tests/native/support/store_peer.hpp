#pragma once
// Another program on a store, as a process of its own (support/store_peer.cpp): run to its end,
// or kept holding a transaction until the test lets it go. Programs that use it are built with
// MIRV_STORE_PEER, the path of the peer program.

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mirv::test_support {

// What the other program answered: its exit status (0: done) and what it printed.
struct peer_answer {
    bool done = false;
    std::string out;
    std::string err;
};

inline std::vector<char*> peer_argv(std::vector<std::string>& all) {
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs a program (`argv`) to its end.
inline peer_answer run_to_end(std::vector<std::string> all) {
    std::vector<char*> argv = peer_argv(all);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = -1;
    peer_answer answer;
    if (g_spawn_sync(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_SEARCH_PATH), nullptr, nullptr,
                     &out, &err, &status, nullptr))
        answer.done = g_spawn_check_wait_status(status, nullptr);
    answer.out = out ? out : "";
    answer.err = err ? err : "";
    g_free(out);
    g_free(err);
    return answer;
}

// Runs the other program on `file` to its end.
inline peer_answer peer(const std::filesystem::path& file, const std::vector<std::string>& args) {
    std::vector<std::string> all{MIRV_STORE_PEER, file.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_to_end(std::move(all));
}

// A program kept running step by step: started, it is waited for until it prints `first`; each
// line sent on its input is its next step; its input closed, it ends.
class talking_process {
public:
    talking_process(std::vector<std::string> all, const std::string& first) {
        std::vector<char*> argv = peer_argv(all);
        if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                                      nullptr, nullptr, &pid_, &in_, &out_, nullptr, nullptr))
            return;
        started_ = wait_for(first);
    }
    talking_process(const talking_process&) = delete;
    talking_process& operator=(const talking_process&) = delete;
    ~talking_process() { let_go(); }
    bool started() const { return started_; }
    // Sends it a line (its next step) and waits until it prints `said`.
    bool next(const std::string& said) {
        if (pid_ <= 0 || ::write(in_, "\n", 1) != 1) return false;
        return wait_for(said);
    }
    // Ends its input: it finishes, and ends with status 0.
    bool let_go() {
        if (pid_ <= 0) return false;
        ::close(in_);
        ::close(out_);
        int status = 0;
        const bool ended = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        g_spawn_close_pid(pid_);
        pid_ = 0;
        return ended;
    }
    // Sends it `line` (its next step) and answers the line it prints back ("<ended>" when it ends
    // first).
    std::string ask(const std::string& line) {
        const std::string text = line + "\n";
        if (pid_ <= 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<ended>";
        std::string answer;
        char c;
        while (::read(out_, &c, 1) == 1) {
            said_ += c;
            if (c == '\n') return answer;
            answer += c;
        }
        return "<ended>";
    }
    // Ends it at once (SIGKILL), as a crash or a kill would: it closes nothing, checkpoints nothing.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::close(in_);
        ::close(out_);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
        pid_ = 0;
    }
    // Everything it printed so far.
    const std::string& said() const { return said_; }

private:
    bool wait_for(const std::string& words) {
        const std::size_t from = said_.size();
        char c;
        while (said_.find(words, from) == std::string::npos && ::read(out_, &c, 1) == 1) said_ += c;
        return said_.find(words, from) != std::string::npos;
    }
    GPid pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    bool started_ = false;
    std::string said_;
};

// The other program holding a transaction on the file until `let_go`: "hold" its exclusive lock,
// "read" a read transaction, "write" a write transaction (see store_peer.cpp), and the other
// steps of store_peer.cpp with their arguments after `how`.
class peer_holding : public talking_process {
public:
    explicit peer_holding(const std::filesystem::path& file, const std::string& how = "hold",
                          const std::vector<std::string>& args = {})
        : talking_process(with_args({MIRV_STORE_PEER, file.string(), how}, args), "held\n") {}
    bool holding() const { return started(); }

private:
    static std::vector<std::string> with_args(std::vector<std::string> all, const std::vector<std::string>& args) {
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

// Whether the kernel answers another process (a child forked for the question, which opens the
// file, asks F_GETLK and ends) that a lock is held on bytes [start, start + length) of `file`:
// this process's locks included, which its own F_GETLK never reports. SQLite's lock bytes of a
// store by default: its pending, reserved and shared bytes.
inline bool kernel_sees_lock(const std::filesystem::path& file, off_t start = 0x40000000, off_t length = 512) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) ::_exit(2);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = start;
        fl.l_len = length;
        if (::fcntl(fd, F_GETLK, &fl) != 0) ::_exit(2);
        ::_exit(fl.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
    return WEXITSTATUS(status) == 1;
}

}  // namespace mirv::test_support
