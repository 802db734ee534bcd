#pragma once
// One running instance per user: a lock file in the per-user folder decides who runs; a
// later start connects to the running one's Unix socket, hands over its arguments, working
// directory and launch token, waits for the acknowledgement and exits 0.
//
// The hand-over is one line of JSON, {"args": [...], "cwd": "...", "startup_id": "...",
// "activation_token": "..."}, answered "ok". Each side reads the keys it knows and ignores the
// rest, so a start of an older or newer build hands over to this one and the other way round.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform.hpp"

namespace mirv {

class single_instance : public instance_lock {
public:
    struct options {
        // How often a start that finds the lock taken tries to reach its holder, and how long
        // it waits between two tries (the holder may be starting up or going away).
        int attempts = 50;
        std::chrono::milliseconds retry_delay{100};
    };

    // No folder: nothing to lock, every start runs.
    explicit single_instance(std::optional<std::filesystem::path> folder)
        : single_instance(std::move(folder), options{}) {}
    single_instance(std::optional<std::filesystem::path> folder, options opts)
        : folder_(std::move(folder)), options_(opts) {}
    ~single_instance() override;

    result<outcome> acquire(const std::vector<std::string>& args, const std::string& cwd,
                            second_start on_second) override;
    void release() override;

    // This start's own launch token, handed over when another instance runs.
    void set_launch(launch_token launch) { launch_ = std::move(launch); }

    // The socket's file name in the folder.
    static constexpr const char* socket_name = "mirv.sock";
    static constexpr const char* lock_name = "mirv.lock";
    // The failure of a start that finds the lock held and no answer on the socket.
    static constexpr const char* no_answer_text = "another instance holds the lock but does not answer";
    // The longest launch token taken from a hand-over (a longer one, or one with a control
    // character, is dropped: the window is still shown).
    static constexpr std::size_t max_token_bytes = 1024;

private:
    result<void> listen_locked(second_start on_second);

    std::optional<std::filesystem::path> folder_;
    options options_;
    launch_token launch_;
    int lock_fd_ = -1;
    int folder_fd_ = -1;  // keeps a short name for the socket of a deep folder
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::thread listener_;
};

}  // namespace mirv
