#pragma once
// The memory of replies across the connections of one server. A reply is held from the moment
// it is written into memory until its client has taken the last of it: once its texts have gone
// to the system, what the connection's socket still holds unsent or unacknowledged counts in
// their place (reply_share::holds); a client that never reads would otherwise keep it for as
// long as the write may take, and a hundred such clients a hundred replies. Every reply counts against one budget
// (beyond a small allowance) for as long as its buffers exist, and the memory of large replies goes back to the system
// once they are gone.
//
// The budget is shared per client, not per connection: a client is the peer (its address),
// however many connections it opens and however many requests it sends down each. (Agents on
// this machine all come from one address: to the budget they are one client.) Each client has a
// fair part (a quarter) as of right. Free room is anyone's, but the last sixteenth of the budget
// (the reserve) is kept for replies on connections that read: those with nothing outstanding,
// which have read what they were sent before (or are new and sent just the one request). A
// connection stops counting as one that reads as soon as its client sends anything behind the
// request before the answer has gone out (reply_terms::sent_behind).
//
// When a reply finds no free room, room is made only from replies that have stalled: those whose
// client has taken nothing of them for the stall limit (`stall`; an eighth of it for a reply on a
// connection that does not read, which has other requests of its own waiting behind unread
// answers). A reply whose client takes bytes, at whatever pace, is never cut off for room: the
// deadline for the whole reply bounds a client that takes it in a byte at a time. Among stalled
// replies, those of clients beyond their part go first, then those on connections that do not
// read, then the longest stalled. Who may cut off whose:
// - a client within its part, anyone's stalled reply; a client that would pass its part, only
//   its own;
// - within one client, a reply on a connection that does not read never takes room from one on
//   a connection that reads;
// - a reply on a connection that reads also takes the room of a reply still being written for a
//   connection that does not read, within the same rules (that request is then answered 503): a
//   reader is not refused for the replies of requests sent behind unread answers;
// - a reply that holds no room (its answer fits in the allowance) is never cut off.
// Cutting a reply off closes its connection; the room it held stays counted until its buffers
// have been freed, so that what the replies hold never passes the budget. A reply that finds no
// room waits for the buffers of replies cut off to go, and, on a connection that reads, for
// replies it may cut off to stall (then they are cut off): until its request's wait ends
// (reply_terms::wait_ends: all its waits together, however often it grows), or `wait` at most
// from then on for a reply whose request names no end. When the room being freed, with what it
// may cut off now, falls short and nothing may stall for it, it is refused at once; when its
// time is up, it is refused then, and cuts nobody off any more (the caller answers 503). A
// worker that answers every client is thus held a short, bounded moment at most, and only for
// room that is coming free or for a connection that reads. A reply made where nothing may wait
// (reply_terms::may_wait false) takes free room only.
//
// What the server's memory may pass the budget by, beside what it holds at rest, is
// reply_memory_margin (below).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
// A reply whose client has taken nothing of it for this long has stalled: it may be cut off when
// its room, or its connection's place, is needed by another (never before, and never while its
// client takes any of it). On a connection that does not read, an eighth of it.
inline constexpr std::chrono::milliseconds reply_stall_timeout{2000};
// The longest a reply waits for room: for replies cut off to free theirs, or for replies it may
// cut off to stall. Twice the stall limit: a reply whose client still took a piece of it just
// after the wait began (a staller's socket buffers filling, on a machine that ran the server's
// writes late) has stalled well within it.
inline constexpr std::chrono::milliseconds reply_room_wait = 2 * reply_stall_timeout;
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
    // to it, and it may wait for replies to stall.
    bool reads = false;
    // It is made on a thread that may wait a moment for room; without this it takes only free
    // room, and neither cuts anyone off nor waits.
    bool may_wait = false;
    // Set, from any thread, once its client sends anything behind its request before the answer
    // has gone out (never cleared): from then on its connection does not read, whatever `reads`
    // said when the request came in. A client that is new sends its first request alone as
    // readers do, whether or not it reads the answer; what it sends next tells.
    std::shared_ptr<const std::atomic<bool>> sent_behind;
    // The end of its request's wait for room, however often its reply grows (the request's
    // arrival and reply_room_wait); without it, each wait lasts the budget's `wait` from when it
    // begins.
    std::optional<std::chrono::steady_clock::time_point> wait_ends;
};

class reply_budget {
public:
    using clock = std::chrono::steady_clock;

    explicit reply_budget(std::size_t limit = reply_budget_bytes, std::chrono::milliseconds stall = reply_stall_timeout,
                          std::function<clock::time_point()> now = {},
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
        bool listed = false;   // in live_: it counts room, or is being sent
        bool sending = false;  // complete, and being written to its client
        bool cut = false;      // told to give way; its room stays counted until it is released
        // While it is sent: when its client last took a piece of it (when the writing began, at
        // first).
        clock::time_point last_taken;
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
    void shrink(const std::shared_ptr<entry>& who, std::size_t wanted);
    void stop_sending(const std::shared_ptr<entry>& who);
    std::size_t counted(const std::shared_ptr<entry>& who) const;

    // Which replies to cut off to give `needed` bytes to `who` (`n` more in all), by the rules
    // above; `enough` when they give it. `moving` is what replies hold that `who` could cut off
    // once they stall.
    struct cut_plan {
        std::vector<std::shared_ptr<entry>> picked;
        bool enough = false;
        std::size_t moving = 0;
    };
    cut_plan plan_cuts(const entry& who, std::size_t n, std::size_t needed, clock::time_point now);
    // How long the client of `e` may take nothing of it before it has stalled.
    std::chrono::milliseconds stall_of(const entry& e) const;
    std::size_t held(const std::string& client) const;
    void list(const std::shared_ptr<entry>& e);
    void unlist(const std::shared_ptr<entry>& e);
    void count(entry& e, std::size_t n);
    void uncount(entry& e, std::size_t n);

    const std::size_t limit_;
    const std::chrono::milliseconds stall_;
    const std::function<clock::time_point()> now_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::condition_variable released_;  // a reply gave its room back
    std::size_t used_ = 0;
    std::size_t cutting_ = 0;  // counted by replies cut off and not released yet
    std::size_t given_way_ = 0;
    std::map<std::string, std::size_t> clients_;  // bytes counted per client, while it holds any
    // Replies that count room or are being sent.
    std::vector<std::shared_ptr<entry>> live_;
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
    // `cut_off`, called from any thread) when others need the room it holds and it has stalled.
    // One told to give way while it was written is cut off at once.
    void sending(std::function<void()> cut_off);
    // `bytes` more of it have reached the client.
    void progressed(std::size_t bytes);
    // What is left of the answer holds `bytes` now (its texts have gone to the system, which
    // holds what its client has not taken yet): what was counted beyond that, and beyond the
    // allowance, is given back. Never counts more.
    void holds(std::size_t bytes);
    // Gives back everything counted: call once the answer's memory has been freed.
    void release();
    std::size_t counted() const;

private:
    std::shared_ptr<reply_budget> budget_;
    std::shared_ptr<reply_budget::entry> entry_;
};

}  // namespace mirv::agent
