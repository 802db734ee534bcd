// The reply budget shared by the clients of one server: free room is anyone's, but the last
// sixteenth is kept for replies on connections that read; a client holds a quarter as of right,
// over all its replies; without free room, room is made only from replies whose clients have
// taken nothing of them for the stall limit (an eighth of it on a connection that does not read):
// those of clients beyond their part first, then those on connections that do not read, then the
// longest stalled; a reply whose client takes any of it, however slowly, keeps its room; a client
// past its part cuts off only its own; a reply on a connection that reads also takes the room of
// one still being written for a connection that does not; a reply that holds no room is never cut
// off; a cut reply's room is counted until its buffers are freed, which the one that cut it off
// waits for; a reply on a connection that reads may wait a moment for replies to stall; nobody
// else waits.

#include "agent_server/reply_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace mirv::agent;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A reply of `mib` MiB beyond the allowance.
std::size_t of(std::size_t mib) { return reply_allowance_bytes + mib * MiB; }

// Replies of named clients on a budget of 64 MiB (a part of 16 MiB each, a reserve of 4 MiB) with
// a clock the test moves; a reply has stalled once its client has taken nothing of it for 2 s, or
// for 250 ms on a connection that does not read. Each is cut off by releasing its share, as
// closing its connection and freeing its buffers does, unless `release_cut` is false (then the
// test releases it). Replies wait for room as long as the server's do (4 s), by the test's clock.
struct replies {
    std::atomic<reply_budget::clock::time_point> now{reply_budget::clock::now()};
    // How often another thread than the test's has read the clock (a reply that waits, looking
    // again).
    const std::thread::id test_thread = std::this_thread::get_id();
    std::atomic<int> looked{0};
    std::shared_ptr<reply_budget> budget = std::make_shared<reply_budget>(
        64 * MiB, 2000ms,
        [this] {
            if (std::this_thread::get_id() != test_thread) ++looked;
            return now.load();
        },
        reply_room_wait);
    std::map<std::string, std::unique_ptr<reply_share>> shares;
    std::mutex cut_mutex;
    std::vector<std::string> cut;
    bool release_cut = true;

    // A share of `client`'s that holds `mib` MiB (or is refused: nullptr). It is made on a
    // worker (it may wait), on a connection that has not shown that it reads unless `reads`.
    reply_share* held(const std::string& name, const std::string& client, std::size_t mib, bool reads = false) {
        return held(name, client, mib, reply_terms{reads, true});
    }
    reply_share* held(const std::string& name, const std::string& client, std::size_t mib, reply_terms terms) {
        auto share = std::make_unique<reply_share>(budget, client, std::move(terms));
        if (!share->cover(of(mib))) return nullptr;
        return (shares[name] = std::move(share)).get();
    }
    // The same, written and being sent to its client.
    reply_share& sending(const std::string& name, const std::string& client, std::size_t mib, bool reads = false) {
        return sending(name, client, mib, reply_terms{reads, true});
    }
    reply_share& sending(const std::string& name, const std::string& client, std::size_t mib, reply_terms terms) {
        reply_share* share = held(name, client, mib, std::move(terms));
        EXPECT_NE(share, nullptr) << name;
        share->sending([this, share, name] {
            std::lock_guard<std::mutex> lock(cut_mutex);
            cut.push_back(name);
            if (release_cut) share->release();
        });
        return *share;
    }
    std::vector<std::string> cut_so_far() {
        std::lock_guard<std::mutex> lock(cut_mutex);
        return cut;
    }
    // Time passes while the named replies' clients take in `bytes` every 100 ms.
    void pass(std::chrono::milliseconds span, const std::vector<std::string>& reading = {}, std::size_t bytes = MiB) {
        for (auto t = 0ms; t < span; t += 100ms) {
            now = now.load() + 100ms;
            for (const auto& name : reading) shares.at(name)->progressed(bytes);
        }
    }
    // Time passes 100 ms at a time until `asking` has answered; after each step, the reply that
    // waits looks at the clock before the next. The `reading` ones take a piece in each of the
    // first `steps` steps.
    template <class T>
    T pass_until(std::future<T>& asking, const std::vector<std::string>& reading = {},
                 std::size_t steps = std::numeric_limits<std::size_t>::max()) {
        for (std::size_t step = 0; asking.wait_for(0ms) != std::future_status::ready; ++step) {
            pass(100ms, step < steps ? reading : std::vector<std::string>{});
            const int seen = looked.load();
            while (looked.load() == seen && asking.wait_for(1ms) != std::future_status::ready) {}
        }
        return asking.get();
    }
};

}  // namespace

// Free room is anyone's, a client's many replies together included. Without it, the stalled
// replies of a client beyond its part are cut off first; one whose client takes it keeps it,
// loan or not, and a client that finds only replies being taken is refused.
TEST(ReplyBudget, StalledLoansGoFirstAndRepliesBeingTakenStay) {
    replies r;
    for (const char* name : {"a1", "a2", "a3"}) r.sending(name, "A", 12);
    r.sending("b1", "B", 12);
    r.sending("c1", "C", 12);
    EXPECT_EQ(r.budget->held_by("A"), 36 * MiB);
    r.pass(2000ms, {"a1", "c1"});  // a1 and c1 are taken in; the others have stalled
    ASSERT_NE(r.held("d1", "D", 14), nullptr);
    EXPECT_EQ(r.cut, (std::vector<std::string>{"a2", "a3"}));
    ASSERT_NE(r.held("e1", "E", 12), nullptr);
    EXPECT_EQ(r.cut, (std::vector<std::string>{"a2", "a3", "b1"}));
    // Only replies being taken in are left: however long they take, they stay.
    EXPECT_EQ(r.held("f1", "F", 12), nullptr);
    EXPECT_EQ(r.cut.size(), 3u);
    EXPECT_EQ(r.budget->in_use(), 50 * MiB);
    EXPECT_EQ(r.budget->given_way(), 3u);
}

// A client that would pass its part takes free room, or the room of its own stalled replies; it
// cuts off nobody else's, stalled or beyond its part as they may be.
TEST(ReplyBudget, AClientPastItsPartCutsOffOnlyItsOwnStalledReplies) {
    replies r;
    r.sending("b1", "B", 20);
    r.sending("b2", "B", 20);
    r.sending("a1", "A", 16);
    r.pass(2000ms);  // nobody reads
    ASSERT_NE(r.held("a2", "A", 10), nullptr);
    EXPECT_EQ(r.cut, (std::vector<std::string>{"a1"}));
    ASSERT_NE(r.held("a3", "A", 10), nullptr);  // free room
    EXPECT_EQ(r.budget->held_by("A"), 20 * MiB);
    EXPECT_EQ(r.held("a4", "A", 10), nullptr);  // a2 and a3 are not being sent: nothing to give
    EXPECT_EQ(r.cut, (std::vector<std::string>{"a1"}));
    EXPECT_EQ(r.budget->held_by("B"), 40 * MiB);
    EXPECT_EQ(r.budget->in_use(), 60 * MiB);
}

// A reply has stalled once its client has taken nothing of it for the stall limit (2 s on a
// connection that reads, 250 ms on one that does not); one whose client takes any of it, at
// whatever pace, has not. Four clients within their parts fill the budget, three of them reading
// fast; whether a fifth finds room depends on how the fourth, A, takes its reply in.
TEST(ReplyBudget, ARepliesClientThatTakesAnyOfItKeepsItsRoom) {
    struct pace {
        const char* what;
        bool reads;  // A's connection has nothing outstanding
        std::chrono::milliseconds sent_for;
        std::size_t taken_each_100ms;  // by A, while it is sent
        std::chrono::milliseconds quiet_at_the_end;
        bool gives_way;
    };
    const pace cases[] = {
        {"does not read: nothing taken for 300 ms", false, 300ms, 0, 0ms, true},
        {"does not read: nothing taken for 200 ms", false, 200ms, 0, 0ms, false},
        {"does not read: read fast, then nothing for 300 ms", false, 3000ms, MiB, 300ms, true},
        {"does not read: read fast, then nothing for 200 ms", false, 3000ms, MiB, 200ms, false},
        {"does not read: takes a few bytes a second", false, 5000ms, 3, 0ms, false},
        {"reads: nothing taken for 2 s", true, 2000ms, 0, 0ms, true},
        {"reads: read fast, then nothing for 1.5 s", true, 3000ms, MiB, 1500ms, false},
        {"reads: read fast, then nothing for 2.1 s", true, 4000ms, MiB, 2100ms, true},
        {"reads: takes 16 KiB a second", true, 5000ms, 1600, 0ms, false},
        {"reads: takes a few bytes a second", true, 5000ms, 3, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        replies r;
        r.sending("a", "A", 15, c.reads);
        for (const char* client : {"B", "C", "D"}) r.sending(client, client, 15);
        const std::vector<std::string> fast{"B", "C", "D"};
        for (auto t = 0ms; t < c.sent_for; t += 100ms) {
            r.pass(100ms, fast);
            if (t < c.sent_for - c.quiet_at_the_end && c.taken_each_100ms > 0)
                r.shares.at("a")->progressed(c.taken_each_100ms);
        }
        const bool found = r.held("e", "E", 8) != nullptr;
        EXPECT_EQ(found, c.gives_way);
        EXPECT_EQ(r.cut, c.gives_way ? std::vector<std::string>{"a"} : std::vector<std::string>{});
        EXPECT_EQ(r.budget->in_use(), (found ? 53 : 60) * MiB);
    }
}

// The last sixteenth of the budget (4 MiB) is kept for replies on connections that have read
// what they were sent: agents on this machine are one client to the budget, and among them the
// one that reads is answered while the replies of those that do not (new connections, or
// connections that send without reading) fill the rest, too young to have stalled.
TEST(ReplyBudget, TheReserveIsKeptForConnectionsThatRead) {
    replies r;
    r.sending("a1", "A", 21);
    r.sending("a2", "A", 21);
    EXPECT_EQ(r.held("a3", "A", 21), nullptr);  // would pass 60 MiB, and nothing has stalled yet
    EXPECT_EQ(r.held("a4", "A", 19), nullptr);
    ASSERT_NE(r.held("a5", "A", 18), nullptr);  // up to 60 MiB
    EXPECT_EQ(r.held("a6", "A", 1), nullptr);   // the reserve is not for them, however small
    ASSERT_NE(r.held("reader", "A", 3, true), nullptr);
    ASSERT_NE(r.held("reader2", "A", 1, true), nullptr);
    EXPECT_EQ(r.budget->in_use(), 64 * MiB);
    EXPECT_TRUE(r.cut.empty());
    // A client within its part is not held to it: once they have stalled, it calls in what A
    // holds beyond its part.
    r.shares.erase("reader2");
    r.pass(300ms);
    ASSERT_NE(r.held("b1", "B", 16), nullptr);
    EXPECT_EQ(r.cut, (std::vector<std::string>{"a1"}));
}

// Within one client, a connection that reads keeps its reply against another that reads for as
// long as its client takes any of it, however slowly (a busy machine); the room comes from the
// replies nobody reads once they stall.
TEST(ReplyBudget, AReaderThatTakesItsReplySlowlyKeepsItAgainstAnotherReader) {
    replies r;
    for (const char* name : {"a1", "a2", "a3"}) r.sending(name, "A", 15);
    r.sending("reader", "A", 4, true);
    const std::vector<std::string> taking{"a1", "a2", "a3", "reader"};
    r.pass(4000ms, taking, 1000);   // 10 KB a second: slow, but taking them
    r.sending("staller", "A", 11);  // too young to have stalled yet
    auto asking = std::async(std::launch::async, [&] { return r.held("kept", "A", 5, true) != nullptr; });
    EXPECT_TRUE(r.pass_until(asking, taking));
    EXPECT_EQ(r.cut_so_far(), std::vector<std::string>{"staller"});
}

// Within one client, a reply on a connection that has not shown that it reads never cuts off one
// on a connection that has, however long stalled; another that reads may, once its client has
// stopped.
TEST(ReplyBudget, WithinOneClientOnlyAConnectionThatReadsCutsOffOneThatDoes) {
    replies r;
    for (const char* name : {"a1", "a2", "a3", "a4"}) r.sending(name, "A", 15);
    r.sending("reader", "A", 4, true);
    r.pass(2000ms, {"a1", "a2", "a3", "a4"});  // the reader's client has stopped reading
    EXPECT_EQ(r.held("x", "A", 1), nullptr);
    EXPECT_TRUE(r.cut.empty());
    ASSERT_NE(r.held("y", "A", 1, true), nullptr);
    EXPECT_EQ(r.cut, std::vector<std::string>{"reader"});
    EXPECT_EQ(r.budget->in_use(), 61 * MiB);
}

// Among stalled replies the longest stalled give way first, and only as many as the room asked
// for needs.
TEST(ReplyBudget, TheLongestStalledGiveWayFirst) {
    replies r;
    for (const char* client : {"A", "B", "C", "D"}) r.sending(client, client, 15);
    r.pass(500ms, {"A", "C", "D"});  // B takes nothing
    r.pass(500ms, {"C", "D"});       // then A stops
    r.pass(500ms, {"D"});            // then C stops
    ASSERT_NE(r.held("e", "E", 10), nullptr);
    EXPECT_EQ(r.cut, (std::vector<std::string>{"B"}));
    ASSERT_NE(r.held("f", "F", 10), nullptr);
    EXPECT_EQ(r.cut, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(r.budget->in_use(), 50 * MiB);
}

// A reply that fits in the allowance holds no room: cutting it off would give nothing, so it is
// never cut off, however long stalled. Nor is a reply still being written, for one on a
// connection that does not read. Then the one asking is refused at once, and counts nothing.
TEST(ReplyBudget, NothingThatHoldsNoRoomOrIsStillWrittenIsCutOff) {
    replies r;
    reply_share& small = r.sending("small", "A", 0);
    EXPECT_EQ(small.counted(), 0u);
    ASSERT_NE(r.held("writing", "B", 15), nullptr);
    for (const char* client : {"C", "D", "E"}) ASSERT_NE(r.held(client, client, 15), nullptr);
    r.pass(5000ms);
    EXPECT_EQ(r.held("f", "F", 1), nullptr);
    EXPECT_TRUE(r.cut.empty());
    EXPECT_EQ(r.budget->in_use(), 60 * MiB);
    EXPECT_EQ(r.budget->held_by("F"), 0u);
    // Released, the room is free again for anyone.
    r.shares.at("writing")->release();
    EXPECT_NE(r.held("f", "F", 1), nullptr);
}

// A reply cut off keeps its room counted until its buffers are freed (its share released): what
// the replies hold never passes the budget. The one that cut it off waits for that, and is
// refused once its wait is over with the buffers still there.
TEST(ReplyBudget, ACutReplysRoomIsFreeWhenItsBuffersAre) {
    for (const bool freed_in_time : {true, false}) {
        SCOPED_TRACE(freed_in_time ? "freed in time" : "not freed in time");
        replies r;
        r.release_cut = false;
        for (const char* client : {"A", "B", "C", "D"}) r.sending(client, client, 15);
        r.pass(2000ms, {"A", "C", "D"});  // B has stopped reading
        auto asking = std::async(std::launch::async, [&] { return r.held("e", "E", 10) != nullptr; });
        while (r.cut_so_far().empty()) std::this_thread::yield();
        EXPECT_EQ(r.cut_so_far(), std::vector<std::string>{"B"});
        // Cut off, but its buffers are still there: its room is not anyone's yet.
        EXPECT_EQ(r.budget->in_use(), 60 * MiB);
        EXPECT_EQ(r.budget->held_by("E"), 0u);
        if (freed_in_time) {
            r.pass(400ms, {"A", "C", "D"});
            r.shares.at("B")->release();
            ASSERT_TRUE(asking.get());
            EXPECT_EQ(r.budget->in_use(), 55 * MiB);
        } else {
            ASSERT_FALSE(r.pass_until(asking, {"A", "C", "D"}));
            // Its room comes back for the next one when its buffers go.
            r.shares.at("B")->release();
            EXPECT_EQ(r.budget->in_use(), 45 * MiB);
            ASSERT_NE(r.held("f", "F", 10), nullptr);
        }
        EXPECT_EQ(r.cut_so_far(), std::vector<std::string>{"B"});
    }
}

// With no room, a reply on a connection that reads waits a moment for young replies of its own
// client to stall, and then takes their room, also when their clients still took a piece just
// after it began to wait (their socket buffers filling late on a busy machine); one on a
// connection that has not shown that it reads is refused at once; and the wait is bounded:
// replies that keep moving are left alone.
TEST(ReplyBudget, AConnectionThatReadsWaitsForYoungRepliesToStall) {
    constexpr std::size_t always = std::numeric_limits<std::size_t>::max();
    struct waiting {
        const char* what;
        bool reads;
        std::size_t others_move;  // 100 ms steps in which the young replies' clients take a piece
        bool finds_room;
    };
    const waiting cases[] = {
        {"reads, the others stalled", true, 0, true},
        {"reads, the others took a piece just after", true, 1, true},
        {"reads, the others took pieces for a second", true, 10, true},
        {"reads, the others moving", true, always, false},
        {"has not shown that it reads", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        replies r;
        // One client (agents on this machine), the budget full but for the reserve, every reply
        // just sent, each the one request of its connection (so it stalls after 2 s); and the
        // reserve taken by another reply that reads.
        for (const char* name : {"a1", "a2", "a3", "a4"}) r.sending(name, "A", 15, true);
        ASSERT_NE(r.held("reader", "A", 4, true), nullptr);
        auto asking = std::async(std::launch::async, [&] { return r.held("e", "A", 2, c.reads) != nullptr; });
        // Time passes (and the young replies move, or not) until it is answered or gives up; the
        // one that has not shown that it reads is answered with no time passing.
        const std::vector<std::string> moving{"a1", "a2", "a3", "a4"};
        // Its wait begins before any time passes.
        while (r.looked.load() == 0 && asking.wait_for(1ms) != std::future_status::ready) {}
        const bool found = c.reads ? r.pass_until(asking, moving, c.others_move) : asking.get();
        EXPECT_EQ(found, c.finds_room);
        EXPECT_EQ(r.cut_so_far(), c.finds_room ? std::vector<std::string>{"a1"} : std::vector<std::string>{});
        EXPECT_EQ(r.budget->in_use(), (c.finds_room ? 51 : 64) * MiB);
    }
}

// A reply that waited for room once and got it grows later (its reply is written in parts): once
// its wait is over, replies that have stalled since still give way to it at once.
TEST(ReplyBudget, AReplyThatWaitedOnceStillCutsOffStalledRepliesLater) {
    replies r;
    for (const char* name : {"a1", "a2", "a3", "a4"}) r.sending(name, "A", 15);
    ASSERT_NE(r.held("reader", "A", 4, true), nullptr);
    auto asking = std::async(std::launch::async, [&] { return r.held("e", "A", 2, true) != nullptr; });
    ASSERT_TRUE(r.pass_until(asking));
    EXPECT_EQ(r.cut_so_far(), std::vector<std::string>{"a1"});
    r.pass(2000ms);  // long past its wait; nobody takes anything in
    EXPECT_TRUE(r.shares.at("e")->cover(of(17)));
    EXPECT_EQ(r.cut_so_far(), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(r.budget->in_use(), 51 * MiB);
}

// Among stalled replies, those on connections that do not read give way before one on a
// connection that reads, even when it has stalled the longer: a reader whose client lags a moment
// keeps its reply while others hold replies nobody asked to read.
TEST(ReplyBudget, StalledRepliesOfConnectionsThatDoNotReadGiveWayFirst) {
    replies r;
    for (const char* name : {"a1", "a2", "a3"}) r.sending(name, "A", 15);
    r.sending("reader", "A", 4, true);
    r.pass(2000ms, {"a1", "a2", "a3"});  // the reader's client has stopped
    r.sending("pipelined", "A", 4);
    r.pass(300ms, {"a1", "a2", "a3"});  // and so has the pipelined one's, since
    ASSERT_NE(r.held("next", "A", 12, true), nullptr);
    EXPECT_EQ(r.cut, std::vector<std::string>{"pipelined"});
    ASSERT_NE(r.held("another", "A", 4, true), nullptr);
    EXPECT_EQ(r.cut, (std::vector<std::string>{"pipelined", "reader"}));
}

// A reply on a connection that reads takes the room of a reply still being written for a
// connection that does not read (that request is answered 503: its next growth finds no room);
// the room is the reader's once the other's buffers are freed. One told to give way whose
// writing has ended meanwhile is cut off as soon as it is sent. A connection that does not read
// takes no such room.
TEST(ReplyBudget, AReaderTakesTheRoomOfARepliesStillWrittenForConnectionsThatDoNotRead) {
    replies r;
    for (const char* name : {"a1", "a2", "a3", "a4"}) ASSERT_NE(r.held(name, "A", 15), nullptr);
    ASSERT_NE(r.held("reader", "A", 4, true), nullptr);
    EXPECT_EQ(r.held("x", "A", 1), nullptr);  // does not read: refused at once
    auto asking = std::async(std::launch::async, [&] { return r.held("next", "A", 2, true) != nullptr; });
    // The one written first is told: its next growth (even to what it holds) finds no room.
    while (r.shares.at("a1")->cover(of(15))) std::this_thread::yield();
    EXPECT_TRUE(r.shares.at("a2")->cover(of(15)));
    EXPECT_EQ(r.budget->in_use(), 64 * MiB);  // counted until its buffers go
    r.shares.at("a1")->release();
    ASSERT_TRUE(asking.get());
    EXPECT_EQ(r.budget->in_use(), 51 * MiB);
    // Its writing ended before it noticed: cut off as soon as it is sent.
    auto again = std::async(std::launch::async, [&] { return r.held("more", "A", 16, true) != nullptr; });
    while (r.shares.at("a2")->cover(of(15))) std::this_thread::yield();
    r.shares.at("a2")->sending([&] {
        std::lock_guard<std::mutex> lock(r.cut_mutex);
        r.cut.push_back("a2");
        r.shares.at("a2")->release();
    });
    ASSERT_TRUE(again.get());
    EXPECT_EQ(r.cut_so_far(), std::vector<std::string>{"a2"});
    EXPECT_EQ(r.budget->in_use(), 52 * MiB);
}

// A reply whose client sends anything behind its request before the answer has gone out counts
// from then on as one of a connection that does not read, as a client that leaks connections
// shows only once its first request, sent alone, has more behind it: it no longer grows into the
// reserve, it has stalled after 250 ms instead of 2 s, and it gives way before a reader's reply.
TEST(ReplyBudget, AReplyWhoseClientSendsBehindItsRequestStopsCountingAsAReaders) {
    replies r;
    auto behind = std::make_shared<std::atomic<bool>>(false);
    r.sending("reader", "A", 30, true);
    r.sending("alone", "A", 30, reply_terms{true, true, behind});
    // Sent alone, as a reader's request is: the reserve is open to it.
    ASSERT_TRUE(r.shares.at("alone")->cover(of(32)));
    *behind = true;
    // The reserve is closed to it now.
    EXPECT_FALSE(r.shares.at("alone")->cover(of(33)));
    r.pass(500ms);  // nobody takes anything in
    // The reader's reply has not stalled yet; the other has, and its room goes to a reader.
    auto asking = std::async(std::launch::async, [&] { return r.held("next", "A", 6, true) != nullptr; });
    ASSERT_TRUE(r.pass_until(asking));
    EXPECT_EQ(r.cut_so_far(), std::vector<std::string>{"alone"});
    EXPECT_EQ(r.budget->in_use(), 36 * MiB);
}

// A reply waits for room until its request's wait ends (reply_terms::wait_ends), all its waits
// together: one whose request waited for a worker already waits only what is left of it, and
// then is refused even though replies would have stalled for it later; one whose wait is over is
// refused at once and cuts nobody off, stalled as they may be; with time left, it takes their
// room at once.
TEST(ReplyBudget, AllTheWaitsOfAReplyEndWhereItsRequestsWaitEnds) {
    replies r;
    for (const char* name : {"a1", "a2", "a3", "a4"}) r.sending(name, "A", 15, true);
    ASSERT_NE(r.held("reader", "A", 4, true), nullptr);
    const auto began = r.now.load();
    // Its request came 3 s ago: a second of its wait is left, and the others stall after 2 s.
    auto asking = std::async(std::launch::async, [&] {
        return r.held("late", "A", 2, reply_terms{true, true, nullptr, began + 1s}) != nullptr;
    });
    while (r.looked.load() == 0 && asking.wait_for(1ms) != std::future_status::ready) {}
    EXPECT_FALSE(r.pass_until(asking));
    EXPECT_LE(r.now.load() - began, 1100ms);
    r.pass(2000ms);  // every reply has stalled now
    EXPECT_EQ(r.held("over", "A", 2, reply_terms{true, true, nullptr, r.now.load()}), nullptr);
    EXPECT_TRUE(r.cut_so_far().empty());
    EXPECT_NE(r.held("in time", "A", 2, reply_terms{true, true, nullptr, r.now.load() + 1s}), nullptr);
    EXPECT_EQ(r.cut_so_far(), std::vector<std::string>{"a1"});
    EXPECT_EQ(r.budget->in_use(), 51 * MiB);
}
