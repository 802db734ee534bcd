#include "runtime/name_watch.hpp"
#include "runtime/threads.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace mirv {

namespace {

// The names that come and go in a folder. IN_MASK_ADD: a folder watched for more (a file's
// writes, or as the folder of one file and the folder above another) keeps all of it.
constexpr std::uint32_t names_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD;
constexpr std::uint32_t writes_mask = IN_MODIFY | IN_CLOSE_WRITE;
// The folder itself leaving its path.
constexpr std::uint32_t gone_mask = IN_DELETE_SELF | IN_MOVE_SELF;

bool has(const std::map<int, std::set<std::string>>& by_watch, int wd, const char* name) {
    auto it = by_watch.find(wd);
    return it != by_watch.end() && it->second.count(name);
}

}  // namespace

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

bool name_watch::add(const std::filesystem::path& file, bool writes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inotify_ < 0 || stop_ < 0) {
        // Both or neither: a thread without its stop could not be ended.
        if (inotify_ < 0) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (stop_ < 0) stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (inotify_ < 0 || stop_ < 0) return false;
    }
    auto known = files_.find(file);
    const bool had = known != files_.end();
    const bool had_writes = had && known->second;
    files_[file] = had_writes || writes;
    if (!follow(file)) {
        if (had)
            files_[file] = had_writes;
        else
            files_.erase(file);
        return false;
    }
    if (!thread_.joinable()) thread_ = start_thread([this] { run(); });
    return true;
}

bool name_watch::follow(const std::filesystem::path& must) {
    // The same folder watched twice answers the same watch; the names are kept here.
    std::map<int, std::set<std::string>> names, written, folders;
    bool watched = must.empty();
    for (const auto& [file, writes] : files_) {
        const std::filesystem::path folder = file.parent_path();
        const std::string name = file.filename().string();
        const int wd =
            ::inotify_add_watch(inotify_, folder.c_str(), names_mask | gone_mask | (writes ? writes_mask : 0));
        if (wd >= 0) {
            names[wd].insert(name);
            if (writes) written[wd].insert(name);
            if (file == must) watched = true;
        }
        // The folder above hears the folder's own name come and go.
        const std::filesystem::path above = folder.parent_path();
        if (above.empty() || above == folder) continue;
        const int up = ::inotify_add_watch(inotify_, above.c_str(), names_mask);
        if (up >= 0) folders[up].insert(folder.filename().string());
    }
    // A watch of a folder that left its path (or of one no longer above a watched folder) goes:
    // its events would name another folder's files.
    std::set<int> before;
    for (const auto* by_watch : {&names_, &folders_})
        for (const auto& [wd, unused] : *by_watch) before.insert(wd);
    for (int wd : before)
        if (!names.count(wd) && !folders.count(wd)) (void)::inotify_rm_watch(inotify_, wd);
    names_ = std::move(names);
    written_ = std::move(written);
    folders_ = std::move(folders);
    return watched;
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
        bool refollow = false;
        for (;;) {
            ssize_t n = ::read(inotify_, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    concerns = refollow = true;
                    continue;
                }
                // A watched folder moved away or deleted (its watch ends with IN_IGNORED).
                if (event->mask & (gone_mask | IN_IGNORED)) {
                    if (names_.count(event->wd)) concerns = refollow = true;
                    continue;
                }
                if (event->len == 0) continue;
                // A folder of a watched file came or went at its path.
                if (has(folders_, event->wd, event->name)) concerns = refollow = true;
                if (!has(names_, event->wd, event->name)) continue;
                if (!(event->mask & writes_mask) || has(written_, event->wd, event->name)) concerns = true;
            }
        }
        if (refollow) {
            std::lock_guard<std::mutex> lock(mutex_);
            (void)follow();
        }
        if (concerns) changed_();
    }
}

}  // namespace mirv
