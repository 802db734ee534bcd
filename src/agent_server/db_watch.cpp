#include "agent_server/db_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "agent_server/server.hpp"
#include "runtime/database_file.hpp"

namespace mirv::agent {

struct database_watch::shared {
    int changes = -1;  // inotify, on the file's folder
    int stop = -1;     // eventfd: written once to end the watch
    int wake = -1;     // eventfd: written when how the store stands has changed
    std::filesystem::path file;
    std::function<void()> ready;
    std::chrono::milliseconds retry{0};  // while another program holds the store

    ~shared() {
        if (changes >= 0) ::close(changes);
        if (stop >= 0) ::close(stop);
        if (wake >= 0) ::close(wake);
    }

    bool file_ready() const {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return false;
        if (!database_usable(file)) return false;
        auto version = schema_version_of(file);
        return version && *version > 0;
    }

    // Reads the pending events: whether one concerns the file, its journal or its log (the last
    // step of a migration may change only the log). False too when the folder went away.
    bool read_events(bool& folder_gone) const {
        alignas(inotify_event) char buf[16 * 1024];
        const std::string name = file.filename().string();
        bool concerns = false;
        for (;;) {
            ssize_t n = ::read(changes, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) folder_gone = true;
                if (event->mask & IN_Q_OVERFLOW) concerns = true;
                if (event->len > 0 && std::strncmp(event->name, name.c_str(), name.size()) == 0) concerns = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return concerns;
    }

    bool held() const {
        const database_status s = database_status_of(file);
        return s.condition == database_condition::unusable && s.cause == "busy";
    }

    void run() {
        if (file_ready()) return ready();
        // While another program holds the store, the start is tried again once `retry` has passed.
        std::optional<std::chrono::steady_clock::time_point> retry_at;
        for (;;) {
            int timeout = -1;
            if (retry.count() > 0 && held()) {
                const auto now = std::chrono::steady_clock::now();
                if (!retry_at) retry_at = now + retry;
                timeout = static_cast<int>(
                    std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*retry_at - now).count()));
            } else {
                retry_at.reset();
            }
            pollfd fds[3] = {{changes, POLLIN, 0}, {stop, POLLIN, 0}, {wake, POLLIN, 0}};
            const int n = ::poll(fds, 3, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (n == 0) return ready();
            if (fds[1].revents) return;
            bool folder_gone = false;
            bool look = read_events(folder_gone);
            if (fds[2].revents) {
                std::uint64_t n = 0;
                (void)!::read(wake, &n, sizeof n);
                look = true;
            }
            if (look && file_ready()) return ready();
            if (folder_gone) {
                log_stderr("[agent] stopped waiting for " + file.string() + ": its folder was removed");
                return;
            }
        }
    }
};

database_watch::database_watch(std::shared_ptr<shared> s) : shared_(std::move(s)) {
    // The thread keeps the state alive: it may outlive this object (see the destructor).
    thread_ = std::thread([s = shared_] { s->run(); });
}

database_watch::~database_watch() {
    remove_database_status_listener(listener_);
    const std::uint64_t one = 1;
    (void)!::write(shared_->stop, &one, sizeof one);
    // Destroyed from inside `ready` (its work started the server on the watch's thread): that
    // thread ends on its own once `ready` returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

result<std::unique_ptr<database_watch>> database_watch::start(const std::filesystem::path& file,
                                                              std::chrono::milliseconds retry_while_held,
                                                              std::function<void()> ready) {
    auto s = std::make_shared<shared>();
    s->file = file;
    s->ready = std::move(ready);
    s->retry = retry_while_held;
    s->changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    s->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->changes < 0 || s->stop < 0 || s->wake < 0) return fail(std::strerror(errno));
    const auto folder = file.parent_path();
    if (::inotify_add_watch(s->changes, folder.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
        return fail(std::strerror(errno));
    // A store found damaged and then set aside or restored, or checked at last: look again.
    const int wake = s->wake;
    const std::uint64_t listener = on_database_status_change([wake] {
        const std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    });
    try {
        auto watch = std::unique_ptr<database_watch>(new database_watch(std::move(s)));
        watch->listener_ = listener;
        return watch;
    } catch (...) {
        remove_database_status_listener(listener);
        throw;
    }
}

}  // namespace mirv::agent
