#include "runtime/store_pin.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/store_vfs.hpp"
#include "runtime/threads.hpp"
#include "runtime/store_watch.hpp"

namespace mirv {

namespace {

using clock = std::chrono::steady_clock;

// How long a connection of the pin waits for a lock (another connection recovering the index).
constexpr int pin_busy_ms = 1000;
// Without the kernel's word of writes, the snapshot is moved this often.
constexpr auto unheard_tick = std::chrono::milliseconds(1000);

sqlite3* open_reader(const std::filesystem::path& real) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(real.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        store_vfs_name()) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db, pin_busy_ms);
    return db;
}

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A read transaction that stays: BEGIN, then a read of the header (which takes the snapshot).
bool begin_snapshot(sqlite3* db) {
    if (!run(db, "BEGIN")) return false;
    if (run(db, "PRAGMA schema_version")) return true;
    (void)run(db, "ROLLBACK");
    return false;
}

void end_snapshot(sqlite3* db) {
    if (!sqlite3_get_autocommit(db)) (void)run(db, "ROLLBACK");
}

}  // namespace

struct store_pin::state {
    std::mutex mutex;
    bool closed = false;
    sqlite3* conn[2] = {nullptr, nullptr};
    int active = -1;  // the connection holding the snapshot; -1: none
    store_pin_reports reports;
    // What had been heard when the thread last looked.
    store_heard seen;
    bool judgement_due = false;
    clock::time_point due_at{};

    // With the mutex held. What the log's reading said of the store's identity: `*identity`.
    bool move_locked(bool* identity) {
        if (closed || !conn[0] || !conn[1]) return false;
        // The program's own writes went into the file and no reading has followed: the log stays
        // as it is until that reading has spoken (a move would let a writer restart it).
        if (store_writes_heard(conn[0]).own_unread) return false;
        const int idle = active == 0 ? 1 : 0;
        if (!begin_snapshot(conn[idle])) return false;
        const store_log_news news = store_read_log(conn[idle]);
        if (!news.read) {
            end_snapshot(conn[idle]);
            return false;
        }
        if (active >= 0) end_snapshot(conn[active]);
        active = idle;
        if (news.identity_changed) *identity = true;
        return true;
    }
    void release_locked() {
        for (sqlite3* db : conn)
            if (db) end_snapshot(db);
        active = -1;
    }
};

namespace {

// The thread that hears the kernel for every pin of the process, while there are any. It holds
// each pin only while it works on it (a pin may go on any thread meanwhile); the last pin to go
// ends it, and waits for it unless it goes on that very thread. Each thread has its own word to
// stop and its own wake: a pin taken while the last one's going waits for its thread starts a
// new thread, and never keeps the ending one alive (that wait would last as long as the new pin).
struct pin_worker {
    bool stop = false;  // under the registry's mutex
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pin_worker() = default;
    pin_worker(const pin_worker&) = delete;
    pin_worker& operator=(const pin_worker&) = delete;
    ~pin_worker() {
        if (wake >= 0) ::close(wake);
    }
};

struct pin_registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<store_pin::state>> pins;
    // The thread at work and its worker (none: no thread).
    std::thread thread;
    std::shared_ptr<pin_worker> worker;
};

pin_registry& registry() {
    static pin_registry* r = new pin_registry;
    return *r;
}

void wake(const pin_worker& w) {
    const std::uint64_t one = 1;
    if (w.wake >= 0) (void)!::write(w.wake, &one, sizeof one);
}

void tend(const std::shared_ptr<store_pin::state>& s, clock::time_point now, clock::time_point* next) {
    bool identity = false;
    std::optional<store_verdict> verdict;
    store_pin_reports reports;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->closed || !s->conn[0]) return;
        const store_heard heard = store_writes_heard(s->conn[0]);
        const bool written = heard.file != s->seen.file || heard.log != s->seen.log;
        if (heard.others != s->seen.others) {
            s->judgement_due = true;
            s->due_at = now;
        }
        s->seen = heard;
        if (written || !heard.heard) (void)s->move_locked(&identity);
        if (s->judgement_due && now >= s->due_at) {
            const store_verdict v = store_judge(s->conn[0], std::chrono::milliseconds(0));
            if (v == store_verdict::rewriting) {
                // Judged again once it may have held still.
                s->due_at = now + store_still_for / 4;
            } else {
                s->judgement_due = false;
                verdict = v;
                // Held still and explained: the snapshot may go on (another program's checkpoint
                // waits for it).
                if (v == store_verdict::same) (void)s->move_locked(&identity);
            }
        }
        if (s->judgement_due) *next = std::min(*next, s->due_at);
        if (!heard.heard) *next = std::min(*next, now + unheard_tick);
        reports = s->reports;
    }
    if (identity && reports.identity_changed) reports.identity_changed();
    if (verdict && reports.judged) reports.judged(*verdict);
}

void pin_thread(const std::shared_ptr<pin_worker>& me) {
    for (;;) {
        const clock::time_point now = clock::now();
        clock::time_point next = now + std::chrono::seconds(5);
        std::vector<std::shared_ptr<store_pin::state>> pins;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            if (me->stop) return;
            for (const auto& w : registry().pins)
                if (auto p = w.lock()) pins.push_back(std::move(p));
            // Every pin went while this thread held one of them: it ends by itself (a thread not
            // told to stop is the registry's own).
            if (pins.empty()) {
                registry().pins.clear();
                registry().thread.detach();
                registry().worker.reset();
                return;
            }
        }
        for (const auto& p : pins) tend(p, now, &next);
        pins.clear();
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now());
        pollfd fds[2] = {{me->wake, POLLIN, 0}, {heard_writes_descriptor(), POLLIN, 0}};
        (void)::poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 1, 5000)));
        std::uint64_t woken;
        while (::read(me->wake, &woken, sizeof woken) > 0) {}
        drain_heard_writes();
    }
}

void enrol(const std::shared_ptr<store_pin::state>& s) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().pins.push_back(s);
    if (!registry().worker) {
        auto w = std::make_shared<pin_worker>();
        registry().worker = w;
        registry().thread = start_thread([w] { pin_thread(w); });
    }
}

// A pin went: the last one ends the thread.
void leave() {
    std::thread ending;
    std::shared_ptr<pin_worker> worker;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        auto& all = registry().pins;
        all.erase(std::remove_if(all.begin(), all.end(), [](const auto& w) { return w.expired(); }), all.end());
        if (!all.empty() || !registry().worker) return;
        worker = std::move(registry().worker);
        worker->stop = true;
        ending = std::move(registry().thread);
    }
    wake(*worker);
    if (ending.get_id() == std::this_thread::get_id())
        ending.detach();
    else
        ending.join();
}

}  // namespace

std::unique_ptr<store_pin> store_pin::hold(const std::filesystem::path& real, store_pin_reports reports) {
    auto s = std::make_shared<state>();
    s->reports = std::move(reports);
    s->conn[0] = open_reader(real);
    s->conn[1] = s->conn[0] ? open_reader(real) : nullptr;
    std::unique_ptr<store_pin> pin(new store_pin(s));
    if (!s->conn[1]) return nullptr;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->seen = store_writes_heard(s->conn[0]);
        bool identity = false;
        if (!s->move_locked(&identity)) {
            return nullptr;
        }
    }
    enrol(s);
    return pin;
}

store_pin::~store_pin() {
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->closed = true;
        s_->release_locked();
        for (sqlite3*& db : s_->conn) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
    }
    s_.reset();
    leave();
}

bool store_pin::move() {
    bool identity = false;
    bool moved;
    store_pin_reports reports;
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        moved = s_->move_locked(&identity);
        reports = s_->reports;
    }
    if (identity && reports.identity_changed) reports.identity_changed();
    return moved;
}

}  // namespace mirv
