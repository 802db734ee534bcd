/*
 * Counts the writes the kernel reports through one inotify descriptor and sorts them into this
 * process's own and foreign ones. Events stay queued until a drain hands each to the hearing
 * registered under its watch number. The registry mutex covers the map and the draining, while the
 * counters are atomics that can be read without it. Whether a write is foreign is decided when its
 * event is drained, so starting or ending an own write drains first.
 */
#include "runtime/store/watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace mirv {

namespace {

struct watch_registry {
    std::mutex mutex;
    int fd = -1;
    std::map<int, write_hearing*> by_wd;
};

// Never destroyed: a connection may close on another thread while the process ends.
watch_registry& registry() {
    static watch_registry* r = [] {
        auto* made = new watch_registry;
        made->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return made;
    }();
    return *r;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The time goes in before the count, so a reader that sees the new count also finds a time at
// least as recent.
void foreign(write_hearing& h) {
    h.last_foreign_ns.store(now_ns());
    h.foreign_writes.fetch_add(1);
}

// With the registry held.
void drain_locked() {
    watch_registry& r = registry();
    if (r.fd < 0) return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(r.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor does not block, so an empty queue ends the loop here with EAGAIN.
        if (n <= 0) return;
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + e->len;
            // This event carries watch number -1 and must be handled before the lookup, which
            // would skip it.
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: every file counts as written by someone else.
                for (auto& [wd, h] : r.by_wd) {
                    h->any_writes.fetch_add(1);
                    foreign(*h);
                }
                continue;
            }
            auto it = r.by_wd.find(e->wd);
            // Events queued before a watch was removed can still arrive after its entry is gone.
            if (it == r.by_wd.end()) continue;
            write_hearing& h = *it->second;
            if (e->mask & IN_IGNORED) {
                // The watch went (the inode was deleted): nothing is heard of it any more.
                h.wd.store(-1);
                foreign(h);
                r.by_wd.erase(it);
                continue;
            }
            h.any_writes.fetch_add(1);
            h.last_any_ns.store(now_ns());
            if (h.own_writes.load() == 0) foreign(h);
        }
    }
}

}  // namespace

bool hear_writes(write_hearing& h, int fd) {
    watch_registry& r = registry();
    if (r.fd < 0 || fd < 0) return false;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    std::lock_guard<std::mutex> lock(r.mutex);
    // Events already queued for this inode go to the hearing registered until now, not to the new
    // one.
    drain_locked();
    const int wd = ::inotify_add_watch(r.fd, name, IN_MODIFY);
    if (wd < 0) return false;
    // A watch on an inode already watched answers the same number: the one entry follows the
    // newest hearing of it.
    h.wd.store(wd);
    r.by_wd[wd] = &h;
    return true;
}

void stop_hearing(write_hearing& h) {
    watch_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    drain_locked();
    const int wd = h.wd.exchange(-1);
    if (wd < 0) return;
    auto it = r.by_wd.find(wd);
    // A newer hearing of the same inode may own the entry; removing the watch would deafen it.
    if (it == r.by_wd.end() || it->second != &h) return;
    // Removing the watch queues an IN_IGNORED, which then finds no entry and is skipped.
    r.by_wd.erase(it);
    (void)::inotify_rm_watch(r.fd, wd);
}

void drain_heard_writes() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    drain_locked();
}

int heard_writes_descriptor() { return registry().fd; }

std::chrono::milliseconds since_foreign_write(const write_hearing& h) {
    const std::int64_t last = h.last_foreign_ns.load();
    if (last == 0) return std::chrono::hours(24 * 365);
    // Rounds down: 2,500,900,000 ns gives 2500 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now_ns() - last));
}

std::chrono::milliseconds since_any_write(const write_hearing& h) {
    const std::int64_t last = h.last_any_ns.load();
    if (last == 0) return std::chrono::hours(24 * 365);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now_ns() - last));
}

own_write::own_write(write_hearing& h) : h_(h) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Events from before this write are judged while the count is still without it.
    drain_locked();
    h_.own_writes.fetch_add(1);
}

own_write::~own_write() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    // This write's own events must be drained before the count falls, or they would count as
    // foreign. With two writes under way, the first to end leaves 1, so events still count as own.
    drain_locked();
    h_.own_writes.fetch_sub(1);
}

}  // namespace mirv
