#pragma once
// The memory of replies across the connections of one server. A reply is held from the moment
// it is written into memory until the client has read it to its end; a client that never reads
// would otherwise keep it for as long as the write may take, and a hundred such clients a
// hundred replies. Every reply counts against one budget while it is held, and the memory of
// large replies goes back to the system once they are gone.
//
// The budget is shared fairly. Free room is anyone's; when there is none, a reply that needs
// some makes room by cutting off the replies whose clients have taken none of them for the
// longest (at least `stall` each; a reply sent a moment ago is waited for until it counts as
// stalled): their connections are closed and their memory comes back. It waits at most
// `reply_room_wait` for that. A reply whose own share would pass a fair part of the budget (a
// quarter) cuts off nobody. So clients that read their replies are answered while others stall,
// however often the stalled ones send their requests again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mirv::agent {

// Replies held at once, for the whole server.
inline constexpr std::size_t reply_budget_bytes = 64 * 1024 * 1024;
// What each answer may hold without counting. A connection holds at most one answer, so these
// stay under 128 (connections) times this, 16 MiB; and a short answer (ping, the catalogue, one
// task, a short list) is never refused for want of room.
inline constexpr std::size_t reply_allowance_bytes = 128 * 1024;
// A reply whose client has taken none of it for this long is stalled, and gives way to others.
inline constexpr std::chrono::milliseconds reply_stall_time{1000};
// How long a reply waits for the room that cut-off replies give back.
inline constexpr std::chrono::milliseconds reply_room_wait{2000};

class reply_budget {
public:
    explicit reply_budget(std::size_t limit = reply_budget_bytes, std::chrono::milliseconds stall = reply_stall_time);
    reply_budget(const reply_budget&) = delete;
    reply_budget& operator=(const reply_budget&) = delete;

    std::size_t limit() const { return limit_; }
    // What one reply may hold when others want room too.
    std::size_t fair_part() const { return limit_ / 4; }
    // Bytes counted now.
    std::size_t in_use() const;
    // Replies cut off so far to make room for others.
    std::size_t given_way() const;

    // One reply's place in the budget (see reply_share).
    struct entry {
        std::size_t counted = 0;
        bool sending = false;                               // complete, and being written to its client
        bool cut = false;                                   // told to give way
        std::chrono::steady_clock::time_point quiet_since;  // when its client last took some of it
        std::function<void()> cut_off;                      // closes its connection
    };

private:
    friend class reply_share;
    // Counts `n` more for `who`: from free room, or from the room stalled replies give back.
    bool take(const std::shared_ptr<entry>& who, std::size_t n);
    void give_back(const std::shared_ptr<entry>& who, std::size_t n);
    void start_sending(const std::shared_ptr<entry>& who, std::function<void()> cut_off);
    void progressed(const std::shared_ptr<entry>& who);
    void stop_sending(const std::shared_ptr<entry>& who);

    const std::size_t limit_;
    const std::chrono::milliseconds stall_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::size_t used_ = 0;
    std::size_t given_way_ = 0;
    std::vector<std::shared_ptr<entry>> sending_;
    // Bytes given back since memory was last returned to the system.
    std::atomic<std::size_t> freed_{0};
};

// One answer's part of a budget: what it counts beyond its allowance, given back when the
// share is released or goes. A share of no budget counts nothing and always has room.
class reply_share {
public:
    reply_share() = default;
    explicit reply_share(std::shared_ptr<reply_budget> budget);
    reply_share(reply_share&& other) noexcept;
    reply_share& operator=(reply_share&& other) noexcept;
    reply_share(const reply_share&) = delete;
    reply_share& operator=(const reply_share&) = delete;
    ~reply_share() { release(); }

    // The answer holds `bytes` in all now: counts what that adds beyond the allowance and what
    // was counted before. False when the budget has no room for it (then nothing more is
    // counted; what was counted stays until release).
    bool cover(std::size_t bytes);
    // The answer is complete and its writing begins: from now on it may be cut off (by
    // `cut_off`, called from any thread) when its client stalls and others need the room.
    void sending(std::function<void()> cut_off);
    // Some of it has reached the client.
    void progressed();
    // Gives back everything counted (the answer's memory has been freed).
    void release();
    std::size_t counted() const;

private:
    std::shared_ptr<reply_budget> budget_;
    std::shared_ptr<reply_budget::entry> entry_;
};

}  // namespace mirv::agent
