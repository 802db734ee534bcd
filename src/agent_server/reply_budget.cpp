#include "agent_server/reply_budget.hpp"

#include <malloc.h>

#include <algorithm>

namespace mirv::agent {

namespace {

// Freed reply memory after which the allocator is asked to hand its free pages back. Replies
// are written into buffers that grow; once the allocator has seen a large buffer freed it
// serves the next ones of that size from its own heaps (on the thread that asked), and keeps
// what they leave there after they are freed. Without this, a burst of large replies stays
// resident long after the replies are gone.
constexpr std::size_t trim_after_bytes = 4 * 1024 * 1024;

// Nothing is outstanding on the reply's connection now (see reply_terms::sent_behind).
bool reads(const reply_terms& terms) { return terms.reads && !(terms.sent_behind && terms.sent_behind->load()); }

}  // namespace

reply_budget::reply_budget(std::size_t limit, std::chrono::milliseconds stall, std::function<clock::time_point()> now,
                           std::chrono::milliseconds wait)
    : limit_(limit),
      stall_(stall),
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

std::chrono::milliseconds reply_budget::stall_of(const entry& e) const { return reads(e.terms) ? stall_ : stall_ / 8; }

void reply_budget::list(const std::shared_ptr<entry>& e) {
    if (e->listed) return;
    e->listed = true;
    live_.push_back(e);
}

void reply_budget::unlist(const std::shared_ptr<entry>& e) {
    if (!e->listed) return;
    e->listed = false;
    std::erase(live_, e);
}

reply_budget::cut_plan reply_budget::plan_cuts(const entry& who, std::size_t n, std::size_t needed,
                                               clock::time_point now) {
    const std::size_t part = fair_part();
    const bool within = held(who.client) + n <= part;
    // Whether `who` may take this reply's room by the rules above, once it has stalled (one being
    // written has no client to take it yet: only a connection that reads takes its room, and only
    // from a connection that does not).
    const bool who_reads = reads(who.terms);
    auto may_cut = [&](const entry& e, bool e_reads) {
        if (e.client != who.client && !within) return false;
        if (!e.sending) return who_reads && !e_reads;
        if (e.client != who.client) return true;
        return !e_reads || who_reads;
    };
    struct candidate {
        std::shared_ptr<entry> e;
        clock::duration quiet;  // how long its client has taken nothing (forever for one being written)
        bool stalled;
        bool loan;   // its client holds more than its part
        bool reads;  // as its connection stands now
    };
    std::vector<candidate> all;
    for (const auto& e : live_) {
        const bool e_reads = reads(e->terms);
        if (e.get() == &who || e->cut || e->counted == 0 || !may_cut(*e, e_reads)) continue;
        const auto quiet = e->sending ? now - e->last_taken : clock::duration::max();
        all.push_back({e, quiet, !e->sending || quiet >= stall_of(*e), held(e->client) > part, e_reads});
    }
    // Loans first, then the replies of connections that do not read, then the longest stalled.
    std::stable_sort(all.begin(), all.end(), [](const candidate& a, const candidate& b) {
        if (a.loan != b.loan) return a.loan;
        if (a.reads != b.reads) return !a.reads;
        return a.quiet > b.quiet;
    });
    cut_plan plan;
    std::size_t freed = 0;
    for (const auto& c : all) {
        if (!c.stalled) {
            plan.moving += c.e->counted;
            continue;
        }
        if (freed >= needed) continue;
        plan.picked.push_back(c.e);
        freed += c.e->counted;
    }
    plan.enough = freed >= needed;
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
        const bool who_reads = reads(who->terms);
        const std::size_t cap = limit_ - (who_reads ? 0 : reserve());
        if (n > cap) return false;
        if (used_ <= cap - n) {
            count(*who, n);
            list(who);
            who->wait_until.reset();
            return true;
        }
        if (!who->terms.may_wait) return false;
        const std::size_t missing = n - (cap - std::min(used_, cap));
        const auto now = now_();
        // It waits until its request's wait ends, or `wait_` at most from when it found no room
        // (each time it grows anew). Once its time is up nobody is cut off for it: it would not
        // wait for their buffers to go.
        if (!who->wait_until) who->wait_until = who->terms.wait_ends ? *who->terms.wait_ends : now + wait_;
        if (now >= *who->wait_until) return false;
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
            // and replies it may cut off might stall meanwhile.
            if (!who_reads || plan.moving == 0) return false;
        }
        // Woken when a reply gives its room back; the others are looked at again after a while.
        released_.wait_for(lock, std::max(stall_ / 40, std::chrono::milliseconds(1)));
    }
}

void reply_budget::give_back(const std::shared_ptr<entry>& who) {
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = who->counted;
        if (who->cut) cutting_ -= n;
        uncount(*who, n);
        if (!who->sending) unlist(who);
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
    bool cut;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        who->cut_off = cut_off;
        who->last_taken = now_();
        who->sending = true;
        list(who);
        cut = who->cut;
    }
    // Told to give way while it was written: it goes now.
    if (cut && cut_off) cut_off();
}

void reply_budget::progressed(const std::shared_ptr<entry>& who, std::size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    who->last_taken = now_();
}

void reply_budget::shrink(const std::shared_ptr<entry>& who, std::size_t wanted) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (who->counted <= wanted) return;
        const std::size_t n = who->counted - wanted;
        if (who->cut) cutting_ -= n;
        uncount(*who, n);
    }
    released_.notify_all();
}

void reply_budget::stop_sending(const std::shared_ptr<entry>& who) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!who->sending) return;
    who->sending = false;
    who->cut_off = nullptr;
    if (who->counted == 0) unlist(who);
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

void reply_share::holds(std::size_t bytes) {
    if (budget_) budget_->shrink(entry_, bytes > reply_allowance_bytes ? bytes - reply_allowance_bytes : 0);
}

void reply_share::release() {
    if (!budget_) return;
    budget_->stop_sending(entry_);
    budget_->give_back(entry_);
}

std::size_t reply_share::counted() const { return budget_ ? budget_->counted(entry_) : 0; }

}  // namespace mirv::agent
