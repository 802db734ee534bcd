// The fatal-signal writer where the usual ways out are shut: a fault inside the allocator
// (its lock held), a record that another thread has claimed and never finishes, a writer held
// up on its way. Each ends the process, by the fault's own signal, in a child process.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "crash_test_support.hpp"
#include "runtime/threads.hpp"

namespace mirv::testing {
namespace {

using ::testing::HasSubstr;

// Called through pointers the compiler cannot see through, so that what the tests do to the
// heap happens as written.
void* (*volatile heap_alloc)(std::size_t) = &std::malloc;
void (*volatile heap_free)(void*) = &std::free;

// The heap as a process with threads has it (with one thread the allocator takes no lock), with
// one arena for every thread and the per-thread cache emptied for every size it serves: from
// here on every allocation of any thread takes the one lock.
void one_locked_heap() {
    mallopt(M_ARENA_MAX, 1);
    start_thread([] {
        for (;;) ::pause();
    }).detach();
    for (std::size_t size = 8; size <= 1040; size += 8)
        for (int i = 0; i < 8; ++i) (void)heap_alloc(size);
}

// Two blocks too large for the per-thread cache; the first, freed, waits in the unsorted bin.
char* freed_block_in_the_unsorted_bin() {
    char* first = static_cast<char*>(heap_alloc(4000));
    (void)heap_alloc(4000);  // keeps the first from merging with the top of the heap
    heap_free(first);
    return first;
}

// The next large request walks the unsorted bin under the heap's lock and follows a link that
// points nowhere: SIGSEGV inside malloc, the lock held.
void fault_inside_malloc() {
    char* freed = freed_block_in_the_unsorted_bin();
    reinterpret_cast<void* volatile*>(freed)[1] = reinterpret_cast<void*>(0x10);
    (void)heap_alloc(8000);
}

// The allocator finds the block freed twice while it holds its lock, says so and aborts.
void double_free() { heap_free(freed_block_in_the_unsorted_bin()); }

class fatal_signal_test : public panic_hook_test {};

TEST_F(fatal_signal_test, a_fault_inside_the_allocator_ends_the_process_with_its_record) {
    struct tc {
        const char* name;
        void (*fault)();
        int signal;
    };
    const tc cases[] = {
        {"SIGSEGV while the heap's lock is held", &fault_inside_malloc, SIGSEGV},
        {"the allocator's abort on a block freed twice", &double_free, SIGABRT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(crash_folder());
        child_process child([&](int) {
            install_panic_hook(app_);
            one_locked_heap();
            c.fault();
        });
        const child_end end = child.finish();
        ASSERT_TRUE(end.ended) << "the process hangs: " << end.err;
        EXPECT_EQ(end.signal, c.signal) << end.err;
        EXPECT_THAT(end.err, HasSubstr("fatal signal SIG" + std::string(sigabbrev_np(c.signal))));
        const auto names = record_names();
        ASSERT_EQ(names.size(), 1u);
        const json r = expect_signal_record(names[0], c.signal);
        // The frames go on past the allocator, to the test's own.
        EXPECT_THAT(r["stack"].get<std::string>(), HasSubstr("test_shell(+0x"));
        EXPECT_EQ(names_in(crash_folder()), names) << "a part-written record was left";
    }
}

// A thread faults while another holds the record's claim and never finishes it (as a writer
// stuck in a lock would): it waits its time, then the process ends as its fault would end it.
// The children run side by side: each waits as long as a record may take.
TEST_F(fatal_signal_test, a_fault_while_the_record_is_claimed_ends_the_process_after_a_bounded_wait) {
    struct tc {
        const char* name;
        void (*fault)();
        int signal;     // the signal that ends the process, or
        int exit_code;  // its exit code
    };
    const tc cases[] = {
        {"invalid memory access", [] { crash_test_faults_here(nullptr); }, SIGSEGV, -1},
        {"sent bus error", [] { ::raise(SIGBUS); }, SIGBUS, -1},
        {"abort", [] { std::abort(); }, SIGABRT, -1},
        {"uncaught exception", [] { start_thread([] { throw std::runtime_error("x"); }).join(); }, SIGABRT, -1},
        {"panic", [] { panic("x"); }, 0, 101},
    };
    std::vector<std::unique_ptr<child_process>> children;
    for (const auto& c : cases) {
        children.push_back(std::make_unique<child_process>([&](int) {
            install_panic_hook(app_);
            std::atomic<bool> claimed{false};
            start_thread([&claimed] {
                if (claim_fatal() != fatal_claim::first) std::_Exit(3);
                claimed = true;
                for (;;) ::pause();
            }).detach();
            while (!claimed.load()) std::this_thread::yield();
            c.fault();
        }));
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const child_end end = children[i]->finish();
        ASSERT_TRUE(end.ended) << "the process hangs";
        EXPECT_EQ(end.signal, cases[i].signal);
        EXPECT_EQ(end.exit_code, cases[i].exit_code);
    }
    // The claim's holder never wrote, and the threads that waited for it write nothing.
    expect_no_record();
}

// The writer's own way is held up: its standard error is a pipe that nobody reads and that is
// full. The record is written before the message goes there, and once the record's time is up
// the process ends by the fault's signal.
TEST_F(fatal_signal_test, a_writer_held_up_past_its_time_ends_the_process_by_its_signal) {
    child_process child([&](int) {
        install_panic_hook(app_);
        int full[2];
        if (::pipe(full) != 0) std::_Exit(3);
        ::fcntl(full[1], F_SETFL, O_NONBLOCK);
        const char block[4096] = {};
        while (::write(full[1], block, sizeof block) > 0) {}
        ::fcntl(full[1], F_SETFL, 0);
        ::dup2(full[1], STDERR_FILENO);
        crash_test_faults_here(nullptr);
    });
    const child_end end = child.finish();
    ASSERT_TRUE(end.ended) << "the process hangs";
    EXPECT_EQ(end.signal, SIGSEGV);
    const auto names = record_names();
    ASSERT_EQ(names.size(), 1u);
    const json r = read_record(names[0]);
    EXPECT_THAT(r["message"].get<std::string>(), ::testing::EndsWith(":\nfatal signal SIGSEGV (11)"));
    EXPECT_EQ(r["stack"], unknown_fault_location) << "written before its frames";
    EXPECT_EQ(names_in(crash_folder()), names) << "a part-written record was left";
}

}  // namespace
}  // namespace mirv::testing
