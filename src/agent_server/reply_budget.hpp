#pragma once
// The memory of replies across the connections of one server. A reply is held from the moment
// it is written into memory until the last of it has gone to its client's connection; a client
// that never reads would otherwise keep it for as long as the write may take, and a hundred such
// clients a hundred replies. Every reply counts against one budget (beyond a small allowance)
// for as long as its buffers exist, and the memory of large replies goes back to the system once
// they are gone.
//
// The budget is shared per client, not per connection: a client is the peer (its address),
// however many connections it opens and however many requests it sends down each. (Agents on
// this machine all come from one address: to the budget they are one client.) Each client has a
// fair part (a quarter) as of right:
// - Free room is anyone's, but the last sixteenth of the budget (the reserve) is kept for
//   replies on connections that read: those with nothing outstanding, which have read what they
//   were sent before (or are new and sent just the one request). Within one client, a
//   connection that reads finds room there while connections that send requests without
//   reading the answers fill the rest.
// - What a client holds beyond its part is on loan: when a client within its part needs room and
//   none is free, replies of clients beyond their part are cut off until they are back within
//   it, in the order below.
// - Then replies that their clients take in too slowly give way. Those on connections that do
//   not read go first, and among each the slowest first. A reply is slow once it has been sent
//   for at least `window` and its client has taken less of it over the last `window` than
//   `min_rate` (bytes a second) comes to in that time: a client that takes a few bytes a second
//   is as slow as one that takes nothing. A younger one is slow when its client has taken
//   nothing of it for a quarter of `window`.
// - A client that would pass its part finds room only where it is free or where its own slow
//   replies make it; it cuts off nobody else's.
// - Within one client, a reply on a connection that has not shown that it reads never cuts off
//   one on a connection that has: a reader whose reading stalls for a moment keeps its reply.
//   One that reads cuts off another that reads only once that one's client has taken nothing of
//   it over the window (or a quarter of it, while young): a reader that takes its reply slowly
//   keeps it.
// - A reply that holds no room (its answer fits in the allowance) is never cut off for room.
// Cutting a reply off closes its connection; the room it held stays counted until its buffers
// have been freed, so that what the replies hold never passes the budget. A reply that finds no
// room waits `wait` at most from then on: for the buffers of replies cut off to go, and, on a
// connection that reads, for young replies to prove slow (then they are cut off). When the room
// being freed, with what it may cut off now, falls short and nothing may prove slow for it, it
// is refused at once; when its time is up, it is refused then (the caller answers 503). A worker
// that answers every client is thus held a short, bounded moment at most, and only for room that
// is coming free or for a connection that reads. A reply made where nothing may wait
// (reply_terms::may_wait false) takes free room only.
//
// What the server's memory may pass the budget by, beside what it holds at rest, is
// reply_memory_margin (below).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirv::agent {

// Replies held at once, for the whole server.
inline constexpr std::size_t reply_budget_bytes = 64 * 1024 * 1024;
// What each answer may hold without counting. A connection holds at most one answer, so these
// stay under 128 (connections) times this, 16 MiB; and a short answer (ping, the catalogue, one
// task, a short list) is never refused for want of room.
inline constexpr std::size_t reply_allowance_bytes = 128 * 1024;
// How a reply's progress is judged: what its client took over the last window.
inline constexpr std::chrono::milliseconds reply_rate_window{1000};
// The least a client that holds room others need takes of its reply, in bytes a second (256 KiB/s).
inline constexpr std::size_t reply_min_rate = 256 * 1024;
// The longest a reply waits for room: for replies cut off to free theirs, or for young replies to
// prove slow (which takes a quarter of the window).
inline constexpr std::chrono::milliseconds reply_room_wait{500};
// What the server's memory may pass the budget by, beside what it holds at rest, with requests
// of ordinary size: the answers that fit in their allowance (16 MiB), the connections' read
// buffers (128 of at least 64 KiB), the database connections' page caches (4 of 2 MiB), freed
// reply memory the allocator has not handed back yet (up to 4 MiB before it is asked to), and a
// reply's last growth before it is counted. (A request body being read, up to 2 MiB on each
// connection, comes on top.)
inline constexpr std::size_t reply_memory_margin = 48 * 1024 * 1024;

// How one answer may take room.
struct reply_terms {
    // Its connection reads: nothing is outstanding on it (see reply_budget). The reserve is open
    // to it, and it may wait for young replies to prove slow.
    bool reads = false;
    // It is made on a thread that may wait a moment for room; without this it takes only free
    // room, and neither cuts anyone off nor waits.
    bool may_wait = false;
};

class reply_budget {
public:
    using clock = std::chrono::steady_clock;

    explicit reply_budget(std::size_t limit = reply_budget_bytes, std::chrono::milliseconds window = reply_rate_window,
                          std::size_t min_rate = reply_min_rate, std::function<clock::time_point()> now = {},
                          std::chrono::milliseconds wait = reply_room_wait);
    reply_budget(const reply_budget&) = delete;
    reply_budget& operator=(const reply_budget&) = delete;

    std::size_t limit() const { return limit_; }
    // What one client holds as of right.
    std::size_t fair_part() const { return limit_ / 4; }
    // The room kept for replies on connections that read.
    std::size_t reserve() const { return limit_ / 16; }
    // Bytes counted now, in all and for one client (replies cut off whose buffers are not freed
    // yet included).
    std::size_t in_use() const;
    std::size_t held_by(const std::string& client) const;
    // Replies cut off so far to make room for others.
    std::size_t given_way() const;
    // Memory of the server's own, beside the replies (a closed connection's buffers), has been
    // freed: it counts toward giving memory back to the system, as replies gone do.
    void freed(std::size_t bytes);

    // One reply's place in the budget (see reply_share).
    struct entry {
        std::string client;
        reply_terms terms;
        std::size_t counted = 0;
        bool sending = false;     // complete, and being written to its client
        bool cut = false;         // told to give way; its room stays counted until it is released
        clock::time_point since;  // when its writing began
        // What its client took, and when, over the last window.
        std::deque<std::pair<clock::time_point, std::size_t>> taken;
        std::function<void()> cut_off;  // closes its connection
        // Until when it may wait for room (set when it first waits).
        std::optional<clock::time_point> wait_until;
    };

private:
    friend class reply_share;
    // Counts what `who` holds as `wanted` in all: from free room, or from the room that replies
    // cut off give once their buffers are freed.
    bool take(const std::shared_ptr<entry>& who, std::size_t wanted);
    void give_back(const std::shared_ptr<entry>& who);
    void start_sending(const std::shared_ptr<entry>& who, std::function<void()> cut_off);
    void progressed(const std::shared_ptr<entry>& who, std::size_t bytes);
    void stop_sending(const std::shared_ptr<entry>& who);
    std::size_t counted(const std::shared_ptr<entry>& who) const;

    // Which replies to cut off to give `needed` bytes to `who` (`n` more in all), by the rules
    // above; `enough` when they give it. `young` is what replies too young to be judged hold that
    // `who` could cut off once they prove slow.
    struct cut_plan {
        std::vector<std::shared_ptr<entry>> picked;
        bool enough = false;
        std::size_t young = 0;
    };
    cut_plan plan_cuts(const entry& who, std::size_t n, std::size_t needed, clock::time_point now);
    // What the client took over the last window; nothing while its reply is younger than that.
    std::optional<std::size_t> recent(entry& e, clock::time_point now) const;
    std::size_t held(const std::string& client) const;
    void count(entry& e, std::size_t n);
    void uncount(entry& e, std::size_t n);

    const std::size_t limit_;
    const std::chrono::milliseconds window_;
    const std::size_t min_rate_;
    const std::function<clock::time_point()> now_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::condition_variable released_;  // a reply gave its room back
    std::size_t used_ = 0;
    std::size_t cutting_ = 0;  // counted by replies cut off and not released yet
    std::size_t given_way_ = 0;
    std::map<std::string, std::size_t> clients_;  // bytes counted per client, while it holds any
    std::vector<std::shared_ptr<entry>> sending_;
    // Bytes given back since memory was last returned to the system.
    std::atomic<std::size_t> freed_{0};
};

// One answer's part of a budget: what it counts beyond its allowance, given back when the
// share is released or goes. A share of no budget counts nothing and always has room.
class reply_share {
public:
    reply_share() = default;
    // `client` names the peer the answer goes to (its address); `terms` how it may take room.
    explicit reply_share(std::shared_ptr<reply_budget> budget, std::string client = {}, reply_terms terms = {});
    reply_share(reply_share&& other) noexcept;
    reply_share& operator=(reply_share&& other) noexcept;
    reply_share(const reply_share&) = delete;
    reply_share& operator=(const reply_share&) = delete;
    ~reply_share() { release(); }

    // The answer holds `bytes` in all now: counts what that adds beyond the allowance and what
    // was counted before. False when the budget has no room for it (then nothing more is
    // counted; what was counted stays until release). May wait a moment (see reply_budget).
    bool cover(std::size_t bytes);
    // The answer is complete and its writing begins: from now on it may be cut off (by
    // `cut_off`, called from any thread) when others need the room it holds.
    void sending(std::function<void()> cut_off);
    // `bytes` more of it have reached the client.
    void progressed(std::size_t bytes);
    // Gives back everything counted: call once the answer's memory has been freed.
    void release();
    std::size_t counted() const;

private:
    std::shared_ptr<reply_budget> budget_;
    std::shared_ptr<reply_budget::entry> entry_;
};

}  // namespace mirv::agent
