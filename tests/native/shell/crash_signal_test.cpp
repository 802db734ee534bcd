// The fatal-signal writer where the usual ways out are shut: a fault inside the allocator
// (its lock held), a record that another thread has claimed and never finishes, a writer held
// up on its way, a fault again in the writer's own reading, a call to where no code is. Each
// ends the process, by the fault's own signal, in a child process.

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "crash_test_support.hpp"
#include "runtime/threads.hpp"

namespace mirv::testing {
namespace {

// Where the writer is made to fault again (in a child, before it faults): at the `nth` step of
// the kind, counting the steps before its unwinding or those after it.
struct injected_fault {
    bool armed = false;
    fault_handler_step step = fault_handler_step::module;
    bool after_frames = false;
    int nth = 1;
};
injected_fault injected;
int injected_count = 0;
bool frames_taken = false;

}  // namespace

void on_handler_step(fault_handler_step step) {
    if (injected.armed && step == injected.step && injected.after_frames == frames_taken &&
        ++injected_count == injected.nth)
        crash_test_faults_here(nullptr);
    if (step == fault_handler_step::frames) frames_taken = true;
}

}  // namespace mirv::testing

// The writer's steps that read memory it does not own: a test may fault there.
namespace mirv::crash_test_hooks {
void handler_step(fault_handler_step step) { mirv::testing::on_handler_step(step); }
}  // namespace mirv::crash_test_hooks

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
    EXPECT_EQ(r["stack"], frames_not_read) << "written before its frames";
    EXPECT_THAT(r["message"].get<std::string>(), ::testing::StartsWith("panicked at test_shell+0x"));
    EXPECT_EQ(names_in(crash_folder()), names) << "a part-written record was left";
}

// A call through a null function pointer: the processor faults at address 0, where no module
// is and no unwinder finds a frame. The record tells the call, from where the call was made,
// and the frames from there; the next start names the function that called.
TEST_F(fatal_signal_test, a_call_through_a_null_function_pointer_is_recorded_from_its_caller) {
    struct tc {
        const char* name;
        void (*run)();
        const char* beyond;  // a frame further out
    };
    const tc cases[] = {
        {"the main thread", [] { crash_test_calls_nowhere(); }, "\ntest_shell(mirv::testing::(anonymous namespace)::"},
        {"a thread the program started", [] { start_thread(&crash_test_calls_nowhere).join(); }, "\nlibc.so.6("},
        {"a thread started otherwise", [] { std::thread(&crash_test_calls_nowhere).join(); }, "\nlibc.so.6("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(crash_folder());
        child_process child([&](int) {
            install_panic_hook(app_);
            c.run();
        });
        const child_end end = child.finish();
        ASSERT_TRUE(end.ended) << "the process hangs";
        EXPECT_EQ(end.signal, SIGSEGV) << end.err;
        EXPECT_THAT(end.err, ::testing::ContainsRegex("\\[mirv\\] panic: panicked at a call to 0x0 from "
                                                      "test_shell\\+0x[0-9a-f]+:\nfatal signal SIGSEGV \\(11\\)\n"
                                                      "\\[0x0\\]\ntest_shell\\(\\+0x"));
        const auto names = record_names();
        ASSERT_EQ(names.size(), 1u);
        const json raw = expect_signal_record(names[0], SIGSEGV);
        EXPECT_THAT(raw["message"].get<std::string>(),
                    ::testing::MatchesRegex("panicked at a call to 0x0 from test_shell\\+0x[0-9a-f]+:\n"
                                            "fatal signal SIGSEGV \\(11\\)"));
        EXPECT_THAT(raw["stack"].get<std::string>(), ::testing::StartsWith("[0x0]\ntest_shell(+0x"));
        EXPECT_EQ(names_in(crash_folder()), names) << "a part-written record was left";

        // Named at the next start: the caller, in the message and as the first frame after the
        // address called; the frames go on past it, to the test's own or the thread's start.
        const json r = named_record();
        const std::string stack = r["stack"];
        EXPECT_THAT(stack, ::testing::StartsWith("[0x0]\n" + calls_nowhere_frame));
        EXPECT_THAT(stack, HasSubstr(c.beyond));
        EXPECT_THAT(
            r["message"].get<std::string>(),
            ::testing::MatchesRegex("panicked at a call to 0x0 from mirv::testing::crash_test_calls_nowhere\\(\\) "
                                    "\\(test_shell\\+0x[0-9a-f]+\\):\nfatal signal SIGSEGV \\(11\\)"));
    }
}

// Data that a call through a pointer may reach: of the program's own module and of a library's
// (mapped, so the loader knows their module, but no code of it), of the heap and of a stack.
int program_data = 1;
const char program_read_only_data[] = "no code here";

// The C library's own data (not a copy the program's module keeps of it).
const void* library_data() {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc ? ::dlsym(libc, "_IO_2_1_stdout_") : nullptr;
}

std::string hex_address(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
    return text;
}

// A call through a pointer to data, wherever the data lies, is a call to where no code is:
// the record tells it from where the call was made, with the address called as the first frame
// and the caller's frames after it, and the next start names the caller.
TEST_F(fatal_signal_test, a_call_into_data_is_recorded_from_its_caller) {
    char on_the_stack[64] = {};
    const auto on_the_heap = std::make_unique<char[]>(64);
    struct tc {
        const char* name;
        const void* target;
        const char* module;  // the module the data lies in, or null
    };
    const tc cases[] = {
        {"a library's data", library_data(), "libc.so.6"},
        {"the program's own data", &program_data, "test_shell"},
        {"the program's read-only data", program_read_only_data, "test_shell"},
        {"the heap", on_the_heap.get(), nullptr},
        {"a stack", on_the_stack, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.target, nullptr);
        if (c.module) {
            Dl_info where{};
            ASSERT_NE(::dladdr(c.target, &where), 0);
            ASSERT_THAT(where.dli_fname, ::testing::EndsWith(c.module)) << "the data lies in another module";
        }
        fs::remove_all(crash_folder());
        child_process child([&](int) {
            install_panic_hook(app_);
            crash_test_calls_into(c.target);
        });
        const child_end end = child.finish();
        ASSERT_TRUE(end.ended) << "the process hangs";
        EXPECT_EQ(end.signal, SIGSEGV) << end.err;
        const std::string called = hex_address(c.target);
        EXPECT_THAT(end.err, HasSubstr("[mirv] panic: panicked at a call to " + called + " from test_shell+0x"));
        EXPECT_THAT(end.err, HasSubstr(":\nfatal signal SIGSEGV (11)\n[" + called + "]\ntest_shell(+0x"));
        const auto names = record_names();
        ASSERT_EQ(names.size(), 1u);
        const json raw = expect_signal_record(names[0], SIGSEGV);
        EXPECT_THAT(raw["message"].get<std::string>(),
                    ::testing::MatchesRegex("panicked at a call to " + called +
                                            " from test_shell\\+0x[0-9a-f]+:\nfatal signal SIGSEGV \\(11\\)"));
        EXPECT_THAT(raw["stack"].get<std::string>(), ::testing::StartsWith("[" + called + "]\ntest_shell(+0x"));
        // The context keeps the module the data lies in, so that the address can be placed in it.
        if (c.module) {
            EXPECT_THAT(raw["context"].get<std::string>(), ::testing::ContainsRegex("\n0x[0-9a-f]+ [0-9a-f]+ /[^\n]*/" +
                                                                                    std::string(c.module) + "(\n|$)"));
        }
        EXPECT_EQ(names_in(crash_folder()), names) << "a part-written record was left";

        // Named at the next start: the caller, in the message and as the first frame after the
        // address called, and the frames go on past it, to the test's own.
        const json r = named_record();
        const std::string stack = r["stack"];
        EXPECT_THAT(stack, ::testing::StartsWith("[" + called + "]\n" + calls_into_frame));
        EXPECT_THAT(stack, HasSubstr("\ntest_shell(mirv::testing::(anonymous namespace)::"));
        EXPECT_THAT(r["message"].get<std::string>(),
                    ::testing::MatchesRegex("panicked at a call to " + called +
                                            " from mirv::testing::crash_test_calls_into\\(void const\\*\\) "
                                            "\\(test_shell\\+0x[0-9a-f]+\\):\nfatal signal SIGSEGV \\(11\\)"));
    }
}

// A fault inside the writer's own reading (the loader's record of a module, a module's notes,
// the stack, the word a call left): the process ends with the record written before that step,
// which says when, by which signal and where as far as it was known, and which the next start
// shows (and names as far as it can).
TEST_F(fatal_signal_test, a_fault_in_the_writers_own_reading_ends_with_the_record_written_before_it) {
    struct tc {
        const char* name;
        injected_fault at;
        bool calls_nowhere;  // the fault is a call through a null pointer (else a write through one)
        bool placed;         // the record says in which module the fault is (else its bare address)
    };
    const tc cases[] = {
        {"the module of the address", {true, fault_handler_step::module, false, 1}, false, false},
        {"the build id of that module", {true, fault_handler_step::build_id, false, 1}, false, false},
        {"the word the call left", {true, fault_handler_step::caller, false, 1}, true, false},
        // (No module is looked up for address 0: the first lookup is the caller's.)
        {"the module of the caller", {true, fault_handler_step::module, false, 1}, true, false},
        {"the code before the caller", {true, fault_handler_step::caller, false, 2}, true, false},
        {"the unwinding", {true, fault_handler_step::frames, false, 1}, false, true},
        {"the unwinding from a caller", {true, fault_handler_step::frames, false, 1}, true, true},
        {"the module of a frame", {true, fault_handler_step::module, true, 1}, false, true},
        {"the build id of a frame's module", {true, fault_handler_step::build_id, true, 1}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(crash_folder());
        child_process child([&](int) {
            install_panic_hook(app_);
            injected = c.at;
            if (c.calls_nowhere)
                crash_test_calls_nowhere();
            else
                crash_test_faults_here(nullptr);
        });
        const child_end end = child.finish();
        ASSERT_TRUE(end.ended) << "the process hangs";
        EXPECT_EQ(end.signal, SIGSEGV) << end.err;
        const auto names = record_names();
        ASSERT_EQ(names.size(), 1u) << end.err;
        EXPECT_EQ(names_in(crash_folder()), names) << "a part-written record was left";
        // The record as written before its frames: the ordinary writer's bytes for its values.
        const json raw = read_record(names[0]);
        EXPECT_EQ(raw["kind"], "panic");
        EXPECT_EQ(raw["stack"], frames_not_read);
        EXPECT_EQ(names[0].substr(6, 15), stamp_of(raw["at"].get<std::int64_t>()));
        EXPECT_EQ(read_text(crash_folder() / names[0]),
                  write_crash_record("0.31.1", os_version_text(), raw["device"].get<std::string>(),
                                     raw["at"].get<std::int64_t>(), "panic", raw["message"].get<std::string>(),
                                     frames_not_read, raw["context"].get<std::string>()));
        const std::string message = raw["message"];
        EXPECT_THAT(message, ::testing::EndsWith(":\nfatal signal SIGSEGV (11)"));
        if (c.placed) {
            EXPECT_THAT(message, ::testing::StartsWith(c.calls_nowhere ? "panicked at a call to 0x0 from test_shell+0x"
                                                                       : "panicked at test_shell+0x"));
            EXPECT_THAT(raw["context"].get<std::string>(),
                        ::testing::ContainsRegex("\n0x[0-9a-f]+ [0-9a-f]+ /.*/test_shell"));
        } else {
            // The bare address, where the fault was: in the function that faulted, or 0.
            EXPECT_EQ(raw["context"], unnamed_modules_header);
            const std::string lead = "panicked at 0x";
            ASSERT_THAT(message, ::testing::StartsWith(lead));
            const std::uintptr_t address = std::stoull(message.substr(lead.size()), nullptr, 16);
            if (c.calls_nowhere) {
                EXPECT_EQ(address, 0u);
            } else {
                // The child is a fork of this process: the same addresses.
                Dl_info where{};
                ASSERT_NE(::dladdr(reinterpret_cast<void*>(address), &where), 0);
                EXPECT_STREQ(where.dli_sname, "_ZN4mirv7testing22crash_test_faults_hereEPVi");
            }
        }

        // The next start shows it, and names what it can.
        EXPECT_EQ(status_at_next_start(), json({{"count", 1}, {"latest", names[0]}}));
        const json named = read_record(names[0]);
        EXPECT_EQ(named["at"], raw["at"]);
        EXPECT_EQ(named["stack"], frames_not_read);
        EXPECT_EQ(named["context"].get<std::string>().rfind(named_modules_header, 0), 0u);
        if (c.placed)
            EXPECT_THAT(
                named["message"].get<std::string>(),
                ::testing::StartsWith(c.calls_nowhere
                                          ? "panicked at a call to 0x0 from mirv::testing::crash_test_calls_nowhere() ("
                                          : "panicked at mirv::testing::crash_test_faults_here(int volatile*) ("));
        else
            EXPECT_EQ(named["message"], message);
    }
}

}  // namespace
}  // namespace mirv::testing
