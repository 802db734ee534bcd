#include "runtime/threads.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/thread_census.hpp"

namespace mirv {
namespace {

TEST(threads, a_thread_the_program_starts_has_an_alternate_signal_stack_of_its_own) {
    bool plain = true, started = false, after = true;
    thread_stack_span noted, noted_after{1, 1};
    std::uintptr_t local = 0;
    std::thread([&] { plain = alt_signal_stack::present(); }).join();
    start_thread([&] {
        started = alt_signal_stack::present();
        noted = program_thread_stack();
        local = reinterpret_cast<std::uintptr_t>(&local);
    }).join();
    std::thread([&] {
        { alt_signal_stack stack; }
        after = alt_signal_stack::present();
        noted_after = program_thread_stack();
    }).join();
    EXPECT_FALSE(plain);
    EXPECT_TRUE(started);
    EXPECT_FALSE(after) << "the stack is given back when its guard ends";
    // The thread's own stack is noted while the guard lives, and forgotten with it.
    EXPECT_LT(noted.low, noted.high);
    EXPECT_EQ(noted_after.low, 0u);
    EXPECT_EQ(program_thread_stack().low, 0u) << "this thread was never noted";
}

// Threads that wait until the test lets them go, and say who they are.
class waiting_threads {
public:
    ~waiting_threads() { release(); }

    // Runs in each thread: notes its id, then waits.
    void wait_here(std::atomic<long>& id) {
        std::unique_lock<std::mutex> lock(mutex_);
        id = ::syscall(SYS_gettid);
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }
    void until_noted(const std::atomic<long>& id) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return id.load() != 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

// Every thread of the process answers for itself. A thread the program started through its
// helper runs with an alternate stack; one it started any other way is seen as the program's
// all the same, without one (so the question finds a thread that missed the helper); a thread
// a library started is the library's.
TEST(threads, every_thread_says_whether_it_has_an_alternate_stack_and_who_started_it) {
    waiting_threads waiting;
    std::atomic<long> helper{0}, plain{0}, library{0}, blocking{0};
    std::thread helper_thread = start_thread([&] { waiting.wait_here(helper); });
    std::thread plain_thread([&] { waiting.wait_here(plain); });
    GThread* library_thread = g_thread_new(
        "library",
        [](gpointer data) -> gpointer {
            auto* args = static_cast<std::pair<waiting_threads*, std::atomic<long>*>*>(data);
            args->first->wait_here(*args->second);
            return nullptr;
        },
        new std::pair<waiting_threads*, std::atomic<long>*>(&waiting, &library));
    std::thread blocking_thread = start_thread([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        waiting.wait_here(blocking);
    });
    for (const auto* id : {&helper, &plain, &library, &blocking}) waiting.until_noted(*id);

    const std::vector<thread_answer> answers = ask_every_thread();
    waiting.release();
    helper_thread.join();
    plain_thread.join();
    blocking_thread.join();
    delete static_cast<std::pair<waiting_threads*, std::atomic<long>*>*>(g_thread_join(library_thread));

    auto of = [&](long id) {
        for (const auto& a : answers)
            if (a.id == id) return a;
        ADD_FAILURE() << "thread " << id << " not among the answers";
        return thread_answer{};
    };
    struct tc {
        const char* name;
        long id;
        bool answered, alternate_stack, programs;
    };
    const tc cases[] = {
        {"started through the helper", helper, true, true, true},
        {"started with std::thread", plain, true, false, true},
        {"started by a library", library, true, false, false},
        {"blocking every signal", blocking, false, false, false},
        {"the test's own", ::syscall(SYS_gettid), true, alt_signal_stack::present(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const thread_answer a = of(c.id);
        EXPECT_EQ(a.answered, c.answered);
        EXPECT_EQ(a.alternate_stack, c.alternate_stack);
        EXPECT_EQ(a.programs, c.programs) << a.started_in;
    }
    EXPECT_EQ(of(library).started_in, "libglib-2.0.so.0");
    EXPECT_EQ(of(plain).started_in, "(the program)");
}

}  // namespace
}  // namespace mirv
