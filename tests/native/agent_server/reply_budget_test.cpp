// The reply budget shared by the connections of one server: free room is anyone's; without it,
// the replies whose clients have read nothing for the longest give way (their connections are
// cut off), and a reply past its fair part cuts off nobody.

#include "agent_server/reply_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace mirv::agent;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A reply of `mib` MiB beyond the allowance.
std::size_t of(std::size_t mib) { return reply_allowance_bytes + mib * MiB; }

// Replies being sent, each cut off by releasing its share (as closing its connection does).
struct replies {
    std::shared_ptr<reply_budget> budget;
    std::vector<std::unique_ptr<reply_share>> shares;
    std::vector<std::string> cut;

    explicit replies(std::chrono::milliseconds stall) : budget(std::make_shared<reply_budget>(64 * MiB, stall)) {}

    // A reply that has been written into memory and is being sent: `name` when it is cut off.
    reply_share& sending(const std::string& name, std::size_t mib) {
        shares.push_back(std::make_unique<reply_share>(budget));
        reply_share* share = shares.back().get();
        EXPECT_TRUE(share->cover(of(mib))) << name;
        share->sending([this, share, name] {
            cut.push_back(name);
            share->release();
        });
        return *share;
    }
};

}  // namespace

// Stalled replies fill the budget: another one makes room by cutting off the one stalled
// longest, and only as many as it needs. A reply that has made progress since counts as stalled
// for less time.
TEST(ReplyBudget, TheRepliesStalledLongestGiveWayFirst) {
    replies r(std::chrono::milliseconds(0));
    r.sending("a", 16);
    r.sending("b", 16);
    r.sending("c", 16);
    r.sending("d", 16);
    reply_share reader(r.budget);
    EXPECT_TRUE(reader.cover(of(10)));
    EXPECT_EQ(r.cut, (std::vector<std::string>{"a"}));
    EXPECT_EQ(r.budget->given_way(), 1u);
    EXPECT_EQ(r.budget->in_use(), 58 * MiB);
    reader.release();

    r.sending("e", 16);
    r.shares[1]->progressed();  // b
    EXPECT_TRUE(reader.cover(of(10)));
    EXPECT_EQ(r.cut, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(r.budget->in_use(), 58 * MiB);
}

// A client that keeps taking its reply in is not cut off, however large; nor is one that has not
// been quiet long enough. Then the reply that finds no room is refused.
TEST(ReplyBudget, AReplyItsClientTakesInIsNotCutOff) {
    replies r(std::chrono::hours(1));
    r.sending("reading", 60);
    reply_share other(r.budget);
    EXPECT_FALSE(other.cover(of(10)));
    EXPECT_TRUE(r.cut.empty());
    EXPECT_EQ(r.budget->in_use(), 60 * MiB);
}

// No reply holds more than a fair part (a quarter) at the others' cost: free room it may use, but
// to pass its part it cuts off nobody. A reply still being written cannot be cut off either.
TEST(ReplyBudget, NoReplyTakesMoreThanItsPartFromOthers) {
    replies r(std::chrono::milliseconds(0));
    reply_share big(r.budget);
    EXPECT_TRUE(big.cover(of(40)));  // free room
    r.sending("stalled", 24);
    reply_share more(r.budget);
    EXPECT_FALSE(more.cover(of(17)));  // past a quarter: nobody gives way for it
    EXPECT_TRUE(r.cut.empty());
    EXPECT_TRUE(more.cover(of(16)));  // within its part: the stalled one goes
    EXPECT_EQ(r.cut, (std::vector<std::string>{"stalled"}));
    // `big` is not being sent yet: it gives way to nobody, and the budget is full.
    reply_share last(r.budget);
    EXPECT_FALSE(last.cover(of(10)));
    EXPECT_EQ(r.budget->in_use(), 56 * MiB);
}
