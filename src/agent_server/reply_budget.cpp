#include "agent_server/reply_budget.hpp"

#include <malloc.h>

#include <utility>

namespace mirv::agent {

namespace {

// Freed reply memory after which the allocator is asked to hand its free pages back. Replies
// are written into buffers that grow; once the allocator has seen a large buffer freed it
// serves the next ones of that size from its own heaps (on the thread that asked), and keeps
// what they leave there after they are freed. Without this, a burst of large replies stays
// resident long after the replies are gone.
constexpr std::size_t trim_after_bytes = 4 * 1024 * 1024;

}  // namespace

bool reply_budget::take(std::size_t n) {
    std::size_t used = used_.load();
    do {
        if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
}

void reply_budget::give_back(std::size_t n) {
    used_ -= n;
    if (freed_.fetch_add(n) + n < trim_after_bytes) return;
    // One caller trims for all that was freed meanwhile.
    if (freed_.exchange(0) >= trim_after_bytes) malloc_trim(0);
}

reply_share::reply_share(reply_share&& other) noexcept
    : budget_(std::move(other.budget_)), counted_(std::exchange(other.counted_, 0)) {}

reply_share& reply_share::operator=(reply_share&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        counted_ = std::exchange(other.counted_, 0);
    }
    return *this;
}

bool reply_share::cover(std::size_t bytes) {
    if (!budget_) return true;
    const std::size_t wanted = bytes > reply_allowance_bytes ? bytes - reply_allowance_bytes : 0;
    if (wanted <= counted_) return true;
    if (!budget_->take(wanted - counted_)) return false;
    counted_ = wanted;
    return true;
}

void reply_share::release() {
    if (budget_ && counted_ > 0) budget_->give_back(counted_);
    counted_ = 0;
}

}  // namespace mirv::agent
