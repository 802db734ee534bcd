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
                           std::function<clock::time_point()> now, std::chrono::milliseconds wait)
    : limit_(limit),
      window_(window),
      min_rate_(min_rate),
      now_(now ? std::move(now) : std::function<clock::time_point()>([] { return clock::now(); })),
      wait_(wait) {}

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

reply_budget::cut_plan reply_budget::plan_cuts(const entry& who, std::size_t n, std::size_t needed,
                                               clock::time_point now) {
    const std::size_t part = fair_part();
    const bool within = held(who.client) + n <= part;
    // What the others might give: replies being sent that hold room, those on connections that
    // do not read first, then the slowest first (by what their clients took over the last window;
    // those too young to tell come last).
    const std::size_t slow_below = static_cast<std::size_t>(static_cast<unsigned long long>(min_rate_) *
                                                            static_cast<unsigned long long>(window_.count()) / 1000);
    struct candidate {
        std::shared_ptr<entry> e;
        std::optional<std::size_t> recent;
    };
    std::vector<candidate> all;
    for (const auto& e : sending_)
        if (e.get() != &who && !e->cut && e->counted > 0) all.push_back({e, recent(*e, now)});
    std::stable_sort(all.begin(), all.end(), [](const candidate& a, const candidate& b) {
        if (a.e->terms.reads != b.e->terms.reads) return !a.e->terms.reads;
        const auto ra = a.recent.value_or(std::numeric_limits<std::size_t>::max());
        const auto rb = b.recent.value_or(std::numeric_limits<std::size_t>::max());
        return ra != rb ? ra < rb : a.e->since < b.e->since;
    });
    std::map<std::string, std::size_t> holds;  // what each client would hold after the cuts
    auto holding = [&](const std::string& client) {
        auto it = holds.find(client);
        return it == holds.end() ? held(client) : it->second;
    };
    cut_plan plan;
    std::set<entry*> picked;
    std::size_t freed = 0;
    auto pick = [&](const candidate& c) {
        picked.insert(c.e.get());
        plan.picked.push_back(c.e);
        freed += c.e->counted;
        holds[c.e->client] = holding(c.e->client) - c.e->counted;
    };
    auto slow = [&](const candidate& c) { return c.recent && *c.recent < slow_below; };
    // Whether `who` may cut off this reply once it is slow: a client within its part, anyone's;
    // past it, its own. Within one client, a connection that has not shown that it reads never
    // takes room from one that has, and one that reads takes it from another that reads only once
    // that one's client has stopped taking its reply (a reader slowed down by a busy machine keeps
    // its reply; the room comes from the replies nobody reads).
    auto may_cut = [&](const candidate& c) {
        if (c.e->client != who.client) return within;
        if (!c.e->terms.reads) return true;
        return who.terms.reads && c.recent && *c.recent == 0;
    };
    if (within) {
        // Loans called in: replies of clients beyond their part, until they are back within it.
        for (const auto& c : all) {
            if (freed >= needed) break;
            if (holding(c.e->client) > part) pick(c);
        }
    }
    for (const auto& c : all) {
        if (freed >= needed) break;
        if (!picked.count(c.e.get()) && may_cut(c) && slow(c)) pick(c);
    }
    plan.enough = freed >= needed;
    for (const auto& c : all)
        if (!c.recent && !picked.count(c.e.get()) && may_cut(c)) plan.young += c.e->counted;
    return plan;
}

bool reply_budget::take(const std::shared_ptr<entry>& who, std::size_t wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (who->cut) return false;
        if (wanted <= who->counted) {
            who->wait_until.reset();
            return true;
        }
        const std::size_t n = wanted - who->counted;
        // The reserve is kept for replies on connections that read.
        const std::size_t cap = limit_ - (who->terms.reads ? 0 : reserve());
        if (n > cap) return false;
        if (used_ <= cap - n) {
            count(*who, n);
            who->wait_until.reset();
            return true;
        }
        if (!who->terms.may_wait) return false;
        const std::size_t missing = n - (cap - std::min(used_, cap));
        const auto now = now_();
        // Room that replies cut off hold comes free as their buffers go: more are cut off only for
        // what that room does not cover.
        if (cutting_ < missing) {
            cut_plan plan = plan_cuts(*who, n, missing - cutting_, now);
            if (plan.enough) {
                std::vector<std::function<void()>> cuts;
                for (const auto& e : plan.picked) {
                    e->cut = true;
                    cutting_ += e->counted;
                    ++given_way_;
                    cuts.push_back(e->cut_off);
                }
                lock.unlock();
                for (auto& cut : cuts)
                    if (cut) cut();
                lock.lock();
                continue;
            }
            // Nothing that would make room in time: refused at once, unless the connection reads
            // and young replies might prove slow meanwhile.
            if (!who->terms.reads || plan.young == 0) return false;
        }
        // It waits `wait_` at most from when it found no room (each time it grows anew).
        if (!who->wait_until) who->wait_until = now + wait_;
        if (now >= *who->wait_until) return false;
        // Woken when a reply gives its room back; young replies are judged again after a while.
        released_.wait_for(lock, std::max(window_ / 20, std::chrono::milliseconds(1)));
    }
}

void reply_budget::give_back(const std::shared_ptr<entry>& who) {
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = who->counted;
        if (who->cut) cutting_ -= n;
        uncount(*who, n);
    }
    released_.notify_all();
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

reply_share::reply_share(std::shared_ptr<reply_budget> budget, std::string client, reply_terms terms)
    : budget_(std::move(budget)), entry_(budget_ ? std::make_shared<reply_budget::entry>() : nullptr) {
    if (entry_) {
        entry_->client = std::move(client);
        entry_->terms = terms;
    }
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
