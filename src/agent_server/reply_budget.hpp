#pragma once
// The memory of replies across the connections of one server. A reply is held from the moment
// it is written into memory until the client has read it to its end; a client that never reads
// would otherwise keep it for as long as the write may take, and a hundred such clients a
// hundred replies. Every reply counts against one budget while it is held, and the memory of
// large replies goes back to the system once they are gone.

#include <atomic>
#include <cstddef>
#include <memory>

namespace mirv::agent {

// Replies held at once, for the whole server.
inline constexpr std::size_t reply_budget_bytes = 64 * 1024 * 1024;
// What each answer may hold without counting. A connection holds at most one answer, so these
// stay under 128 (connections) times this, 16 MiB; and a short answer (ping, the catalogue, one
// task, a short list) is never refused for want of room.
inline constexpr std::size_t reply_allowance_bytes = 128 * 1024;

class reply_budget {
public:
    explicit reply_budget(std::size_t limit = reply_budget_bytes) : limit_(limit) {}
    reply_budget(const reply_budget&) = delete;
    reply_budget& operator=(const reply_budget&) = delete;

    std::size_t limit() const { return limit_; }
    // Bytes counted now.
    std::size_t in_use() const { return used_.load(); }

private:
    friend class reply_share;
    bool take(std::size_t n);
    void give_back(std::size_t n);

    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
    // Bytes given back since memory was last returned to the system.
    std::atomic<std::size_t> freed_{0};
};

// One answer's part of a budget: what it counts beyond its allowance, given back when the
// share is released or goes. A share of no budget counts nothing and always has room.
class reply_share {
public:
    reply_share() = default;
    explicit reply_share(std::shared_ptr<reply_budget> budget) : budget_(std::move(budget)) {}
    reply_share(reply_share&& other) noexcept;
    reply_share& operator=(reply_share&& other) noexcept;
    reply_share(const reply_share&) = delete;
    reply_share& operator=(const reply_share&) = delete;
    ~reply_share() { release(); }

    // The answer holds `bytes` in all now: counts what that adds beyond the allowance and what
    // was counted before. False when the budget has no room for it (then nothing more is
    // counted; what was counted stays until release).
    bool cover(std::size_t bytes);
    // Gives back everything counted (the answer's memory has been freed).
    void release();
    std::size_t counted() const { return counted_; }

private:
    std::shared_ptr<reply_budget> budget_;
    std::size_t counted_ = 0;
};

}  // namespace mirv::agent
