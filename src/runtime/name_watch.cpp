#include "runtime/name_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace mirv {

name_watch::name_watch(std::function<void()> changed) : changed_(std::move(changed)) {}

name_watch::~name_watch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
        }
    }
    if (thread_.joinable()) thread_.join();
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
}

bool name_watch::add(const std::filesystem::path& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (files_.count(file)) return true;
    if (inotify_ < 0 || stop_ < 0) {
        // Both or neither: a thread without its stop could not be ended.
        if (inotify_ < 0) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (stop_ < 0) stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (inotify_ < 0 || stop_ < 0) return false;
    }
    // The same folder watched twice answers the same watch; the names are kept here.
    const std::uint32_t mask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const int wd = ::inotify_add_watch(inotify_, file.parent_path().c_str(), mask);
    if (wd < 0) return false;
    files_.insert(file);
    names_[wd].insert(file.filename().string());
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return true;
}

void name_watch::run() {
    alignas(inotify_event) char buf[16 * 1024];
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        bool concerns = false;
        for (;;) {
            ssize_t n = ::read(inotify_, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    concerns = true;
                    continue;
                }
                if (event->len == 0) continue;
                auto names = names_.find(event->wd);
                if (names != names_.end() && names->second.count(event->name)) concerns = true;
            }
        }
        if (concerns) changed_();
    }
}

}  // namespace mirv
