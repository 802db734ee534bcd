#include "agent_server/reply_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <set>

namespace mirv::agent {

namespace {

// Freed reply memory after which the allocator is asked to hand its free pages back. Replies
// are written into buffers that grow; once the allocator has seen a large buffer freed it
// serves the next ones of that size from its own heaps (on the thread that asked), and keeps
// what they leave there after they are freed. Without this, a burst of large replies stays
// resident long after the replies are gone.
constexpr std::size_t trim_after_bytes = 4 * 1024 * 1024;

}  // namespace

reply_budget::reply_budget(std::size_t limit, std::chrono::milliseconds window, std::size_t min_rate,
                           std::function<clock::time_point()> now)
    : limit_(limit),
      window_(window),
      min_rate_(min_rate),
      now_(now ? std::move(now) : std::function<clock::time_point()>([] { return clock::now(); })) {}

std::size_t reply_budget::in_use() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

std::size_t reply_budget::held_by(const std::string& client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held(client);
}

std::size_t reply_budget::held(const std::string& client) const {
    auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second;
}

std::size_t reply_budget::given_way() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return given_way_;
}

void reply_budget::count(entry& e, std::size_t n) {
    used_ += n;
    e.counted += n;
    clients_[e.client] += n;
}

void reply_budget::uncount(entry& e, std::size_t n) {
    if (n == 0) return;
    used_ -= n;
    e.counted -= n;
    auto it = clients_.find(e.client);
    if ((it->second -= n) == 0) clients_.erase(it);
}

std::optional<std::size_t> reply_budget::recent(entry& e, clock::time_point now) const {
    if (now - e.since < window_) {
        // Too young to be judged by its rate, unless its client has taken nothing for a quarter
        // of the window: what a client that reads is sent keeps moving, while the writing to one
        // that has stopped reading waits once the system's buffers are full.
        const auto quiet = window_ / 4;
        const auto last = e.taken.empty() ? e.since : e.taken.back().first;
        if (now - e.since >= quiet && now - last >= quiet) return 0;
        return std::nullopt;
    }
    while (!e.taken.empty() && now - e.taken.front().first >= window_) e.taken.pop_front();
    std::size_t n = 0;
    for (const auto& [at, bytes] : e.taken) n += bytes;
    return n;
}

bool reply_budget::take(const std::shared_ptr<entry>& who, std::size_t wanted) {
    std::vector<std::function<void()>> cuts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (who->cut) return false;
        if (wanted <= who->counted) return true;
        const std::size_t n = wanted - who->counted;
        const std::size_t part = fair_part();
        const bool within = held(who->client) + n <= part;
        // The last of the budget is kept for replies that fit in it, from a client past its part.
        const std::size_t cap = limit_ - (!within && wanted > reserve() ? reserve() : 0);
        if (n > cap) return false;
        if (used_ <= cap - n) {
            count(*who, n);
            return true;
        }
        const std::size_t missing = n - (cap - std::min(used_, cap));
        // What the others might give: replies being sent that hold room, the slowest first (by
        // what their clients took over the last window; those too young to tell come last).
        const auto now = now_();
        const std::size_t slow_below = static_cast<std::size_t>(
            static_cast<unsigned long long>(min_rate_) * static_cast<unsigned long long>(window_.count()) / 1000);
        struct candidate {
            std::shared_ptr<entry> e;
            std::optional<std::size_t> recent;
        };
        std::vector<candidate> all;
        for (const auto& e : sending_)
            if (e != who && !e->cut && e->counted > 0) all.push_back({e, recent(*e, now)});
        std::stable_sort(all.begin(), all.end(), [](const candidate& a, const candidate& b) {
            const auto ra = a.recent.value_or(std::numeric_limits<std::size_t>::max());
            const auto rb = b.recent.value_or(std::numeric_limits<std::size_t>::max());
            return ra != rb ? ra < rb : a.e->since < b.e->since;
        });
        std::map<std::string, std::size_t> holds;  // what each client would hold after the cuts
        auto holding = [&](const std::string& client) {
            auto it = holds.find(client);
            return it == holds.end() ? held(client) : it->second;
        };
        std::set<entry*> picked;
        std::size_t freed = 0;
        auto pick = [&](const candidate& c) {
            picked.insert(c.e.get());
            freed += c.e->counted;
            holds[c.e->client] = holding(c.e->client) - c.e->counted;
        };
        auto slow = [&](const candidate& c) { return c.recent && *c.recent < slow_below; };
        if (within) {
            // Loans called in: replies of clients beyond their part, until they are back within it.
            for (const auto& c : all) {
                if (freed >= missing) break;
                if (holding(c.e->client) > part) pick(c);
            }
            for (const auto& c : all) {
                if (freed >= missing) break;
                if (!picked.count(c.e.get()) && slow(c)) pick(c);
            }
        } else {
            for (const auto& c : all) {
                if (freed >= missing) break;
                if (c.e->client == who->client && slow(c)) pick(c);
            }
        }
        if (freed < missing) return false;
        for (const auto& c : all) {
            if (!picked.count(c.e.get())) continue;
            entry& e = *c.e;
            e.reclaimed += e.counted;
            uncount(e, e.counted);
            e.cut = true;
            ++given_way_;
            cuts.push_back(e.cut_off);
        }
        count(*who, n);
    }
    for (auto& cut : cuts)
        if (cut) cut();
    return true;
}

void reply_budget::give_back(const std::shared_ptr<entry>& who) {
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = who->counted + who->reclaimed;
        uncount(*who, who->counted);
        who->reclaimed = 0;
    }
    freed(n);
}

void reply_budget::freed(std::size_t bytes) {
    if (bytes == 0) return;
    if (freed_.fetch_add(bytes) + bytes < trim_after_bytes) return;
    // One caller trims for all that was freed meanwhile.
    if (freed_.exchange(0) >= trim_after_bytes) malloc_trim(0);
}

void reply_budget::start_sending(const std::shared_ptr<entry>& who, std::function<void()> cut_off) {
    std::lock_guard<std::mutex> lock(mutex_);
    who->cut_off = std::move(cut_off);
    who->since = now_();
    who->taken.clear();
    if (!who->sending) sending_.push_back(who);
    who->sending = true;
}

void reply_budget::progressed(const std::shared_ptr<entry>& who, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    who->taken.emplace_back(now, bytes);
    while (now - who->taken.front().first >= window_) who->taken.pop_front();
}

void reply_budget::stop_sending(const std::shared_ptr<entry>& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!who->sending) return;
    who->sending = false;
    who->cut_off = nullptr;
    who->taken.clear();
    std::erase(sending_, who);
}

std::size_t reply_budget::counted(const std::shared_ptr<entry>& who) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return who->counted;
}

reply_share::reply_share(std::shared_ptr<reply_budget> budget, std::string client)
    : budget_(std::move(budget)), entry_(budget_ ? std::make_shared<reply_budget::entry>() : nullptr) {
    if (entry_) entry_->client = std::move(client);
}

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
    return budget_->take(entry_, bytes > reply_allowance_bytes ? bytes - reply_allowance_bytes : 0);
}

void reply_share::sending(std::function<void()> cut_off) {
    if (budget_) budget_->start_sending(entry_, std::move(cut_off));
}

void reply_share::progressed(std::size_t bytes) {
    if (budget_) budget_->progressed(entry_, bytes);
}

void reply_share::release() {
    if (!budget_) return;
    budget_->stop_sending(entry_);
    budget_->give_back(entry_);
}

std::size_t reply_share::counted() const { return budget_ ? budget_->counted(entry_) : 0; }

}  // namespace mirv::agent
