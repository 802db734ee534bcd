#pragma once
// Another program on a store, as a process of its own (support/store_peer.cpp): run to its end,
// or kept holding a transaction until the test lets it go. Programs that use it are built with
// MIRV_STORE_PEER, the path of the peer program.

#include <glib.h>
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

// Runs the other program on `file` to its end.
inline peer_answer peer(const std::filesystem::path& file, const std::vector<std::string>& args) {
    std::vector<std::string> all{MIRV_STORE_PEER, file.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv = peer_argv(all);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = -1;
    peer_answer answer;
    if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, &out, &err, &status,
                     nullptr))
        answer.done = g_spawn_check_wait_status(status, nullptr);
    answer.out = out ? out : "";
    answer.err = err ? err : "";
    g_free(out);
    g_free(err);
    return answer;
}

// The other program holding a transaction on the file until `let_go`: "hold" its exclusive lock,
// "read" a read transaction, "write" a write transaction (see store_peer.cpp).
class peer_holding {
public:
    explicit peer_holding(const std::filesystem::path& file, const std::string& how = "hold") {
        std::vector<std::string> all{MIRV_STORE_PEER, file.string(), how};
        std::vector<char*> argv = peer_argv(all);
        if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                      &in_, &out_, nullptr, nullptr))
            return;
        std::string said;
        char c;
        while (said.find("held\n") == std::string::npos && ::read(out_, &c, 1) == 1) said += c;
        holding_ = said.find("held\n") != std::string::npos;
    }
    peer_holding(const peer_holding&) = delete;
    peer_holding& operator=(const peer_holding&) = delete;
    ~peer_holding() { let_go(); }
    bool holding() const { return holding_; }
    // Sends it a line (its next step) and waits until it prints `said`.
    bool next(const std::string& said) {
        if (pid_ <= 0 || ::write(in_, "\n", 1) != 1) return false;
        std::string out;
        char c;
        while (out.find(said) == std::string::npos && ::read(out_, &c, 1) == 1) out += c;
        return out.find(said) != std::string::npos;
    }
    // Ends its input: it commits, closes the file and ends.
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

private:
    GPid pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    bool holding_ = false;
};

}  // namespace mirv::test_support
