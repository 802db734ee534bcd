#include "agent_server/reply_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>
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

reply_budget::reply_budget(std::size_t limit, std::chrono::milliseconds stall) : limit_(limit), stall_(stall) {}

std::size_t reply_budget::in_use() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

std::size_t reply_budget::given_way() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return given_way_;
}

bool reply_budget::take(const std::shared_ptr<entry>& who, std::size_t n) {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    auto fits = [&] { return n <= limit_ && used_ <= limit_ - n; };
    const auto deadline = clock::now() + reply_room_wait;
    for (;;) {
        if (fits()) {
            used_ += n;
            who->counted += n;
            return true;
        }
        // No free room. A reply past its fair part waits for none; any other makes room from the
        // replies stalled longest.
        if (who->counted + n > fair_part()) return false;
        const auto now = clock::now();
        if (now >= deadline) return false;
        std::vector<std::shared_ptr<entry>> stalled;
        std::size_t coming = 0;                       // room on its way back from replies cut off already
        std::optional<clock::time_point> next_stall;  // when the next reply counts as stalled
        for (const auto& e : sending_) {
            if (e == who) continue;
            if (e->cut) {
                coming += e->counted;
            } else if (now - e->quiet_since >= stall_) {
                stalled.push_back(e);
            } else if (!next_stall || e->quiet_since + stall_ < *next_stall) {
                next_stall = e->quiet_since + stall_;
            }
        }
        std::sort(stalled.begin(), stalled.end(),
                  [](const auto& a, const auto& b) { return a->quiet_since < b->quiet_since; });
        auto enough = [&] { return used_ - std::min(used_, coming) + n <= limit_; };
        std::vector<std::function<void()>> cuts;
        for (const auto& e : stalled) {
            if (enough()) break;
            e->cut = true;
            coming += e->counted;
            ++given_way_;
            cuts.push_back(e->cut_off);
        }
        if (!cuts.empty()) {
            lock.unlock();
            for (auto& cut : cuts)
                if (cut) cut();
            lock.lock();
            continue;
        }
        if (enough()) {
            // Cut off before: wait for the room they give back.
            room_.wait_until(lock, deadline);
        } else if (next_stall && *next_stall < deadline) {
            // A reply that may turn out stalled soon: see then.
            room_.wait_until(lock, *next_stall);
        } else {
            return false;
        }
    }
}

void reply_budget::give_back(const std::shared_ptr<entry>& who, std::size_t n) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= n;
        who->counted -= n;
    }
    room_.notify_all();
    if (freed_.fetch_add(n) + n < trim_after_bytes) return;
    // One caller trims for all that was freed meanwhile.
    if (freed_.exchange(0) >= trim_after_bytes) malloc_trim(0);
}

void reply_budget::start_sending(const std::shared_ptr<entry>& who, std::function<void()> cut_off) {
    std::lock_guard<std::mutex> lock(mutex_);
    who->cut_off = std::move(cut_off);
    who->quiet_since = std::chrono::steady_clock::now();
    if (!who->sending) sending_.push_back(who);
    who->sending = true;
}

void reply_budget::progressed(const std::shared_ptr<entry>& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    who->quiet_since = std::chrono::steady_clock::now();
}

void reply_budget::stop_sending(const std::shared_ptr<entry>& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!who->sending) return;
    who->sending = false;
    who->cut_off = nullptr;
    std::erase(sending_, who);
}

reply_share::reply_share(std::shared_ptr<reply_budget> budget)
    : budget_(std::move(budget)), entry_(budget_ ? std::make_shared<reply_budget::entry>() : nullptr) {}

reply_share::reply_share(reply_share&& other) noexcept
    : budget_(std::move(other.budget_)), entry_(std::move(other.entry_)) {}

reply_share& reply_share::operator=(reply_share&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

bool reply_share::cover(std::size_t bytes) {
    if (!budget_) return true;
    const std::size_t wanted = bytes > reply_allowance_bytes ? bytes - reply_allowance_bytes : 0;
    if (wanted <= entry_->counted) return true;
    return budget_->take(entry_, wanted - entry_->counted);
}

void reply_share::sending(std::function<void()> cut_off) {
    if (budget_) budget_->start_sending(entry_, std::move(cut_off));
}

void reply_share::progressed() {
    if (budget_) budget_->progressed(entry_);
}

void reply_share::release() {
    if (!budget_) return;
    budget_->stop_sending(entry_);
    if (entry_->counted > 0) budget_->give_back(entry_, entry_->counted);
}

std::size_t reply_share::counted() const { return entry_ ? entry_->counted : 0; }

}  // namespace mirv::agent
