#pragma once
// One running instance per user: a lock file in the per-user folder decides who runs; a
// later start connects to the running one's Unix socket, hands over its arguments and
// working directory, waits for the acknowledgement and exits 0.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/result.hpp"

namespace mirv {

class single_instance {
public:
    using callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    enum class outcome { primary, handed_over };

    explicit single_instance(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~single_instance();

    // Takes the lock and starts listening (primary), or hands the start over to the running
    // instance (handed_over). `on_second` runs on the listener thread; post it to the loop.
    result<outcome> acquire(const std::vector<std::string>& args, const std::string& cwd, callback on_second);

    // Stops listening and releases the lock (before a restart starts the new process).
    void release();

private:
    std::filesystem::path folder_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::thread listener_;
};

}  // namespace mirv
