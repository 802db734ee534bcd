// The fatal-signal writer beside another handler of the same signals: the pages' script engine,
// which puts its own over the writer's when it starts (its signal-based traps are its own), and
// a stand-in for it whose every flag the tests choose. What is the other handler's reaches it
// as the kernel would have passed it; a stack overflow of the program's threads is recorded.
// Each case runs in a child process.

#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <thread>

#include "crash_test_support.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/gtk/page_engine.hpp"
#include "runtime/posix_io.hpp"
#include "runtime/threads.hpp"

namespace mirv::testing {
namespace {

using ::testing::StartsWith;

// ---- a stand-in for another handler --------------------------------------------------------

// What the stand-in's handler found when it was called. Plain bytes: a child writes it to its
// report descriptor.
struct handler_view {
    bool called = false;
    bool info_given = false;          // the signal's information, with the fault's address
    bool signal_blocked = false;      // its own signal
    bool own_mask_blocked = false;    // SIGUSR2, in the handler's own mask
    bool other_blocked = false;       // SIGUSR1, in no mask
    bool on_alternate_stack = false;  // running on the thread's alternate stack
    bool on_thread_stack = false;     // running on the faulting thread's own stack
    bool operator==(const handler_view&) const = default;
    friend void PrintTo(const handler_view& v, std::ostream* os) {
        *os << "{called " << v.called << ", info " << v.info_given << ", its signal blocked " << v.signal_blocked
            << ", its mask blocked " << v.own_mask_blocked << ", another blocked " << v.other_blocked
            << ", on the alternate stack " << v.on_alternate_stack << ", on the thread's stack " << v.on_thread_stack
            << "}";
    }
};

// A page nothing may touch: the stand-in's handler opens it, so the access done again succeeds
// (as an engine's trap handler takes its fault and lets its code go on).
char* trap_page = nullptr;
std::uintptr_t faulting_stack_low = 0, faulting_stack_high = 0;
handler_view seen;

void look_around(int number) {
    seen.called = true;
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    seen.signal_blocked = sigismember(&now, number) == 1;
    seen.own_mask_blocked = sigismember(&now, SIGUSR2) == 1;
    seen.other_blocked = sigismember(&now, SIGUSR1) == 1;
    stack_t alt{};
    seen.on_alternate_stack = ::sigaltstack(nullptr, &alt) == 0 && (alt.ss_flags & SS_ONSTACK);
    const auto here = reinterpret_cast<std::uintptr_t>(&now);
    seen.on_thread_stack = here >= faulting_stack_low && here < faulting_stack_high;
    ::mprotect(trap_page, 4096, PROT_READ | PROT_WRITE);
}

void stand_in_with_info(int number, siginfo_t* info, void*) {
    seen.info_given = info && info->si_signo == number && info->si_addr == trap_page;
    look_around(number);
}

void stand_in_plain(int number) { look_around(number); }

// The action the stand-in found when it was put in place: what it hands on a fault that is not
// its own, as the script engine does.
struct sigaction before_stand_in {};

void stand_in_passing_on(int number, siginfo_t* info, void* context) {
    if (before_stand_in.sa_flags & SA_SIGINFO && before_stand_in.sa_sigaction)
        before_stand_in.sa_sigaction(number, info, context);
    // (the default action: the fault happens again once this returns)
}

void put_stand_in(void (*handler)(int, siginfo_t*, void*), int flags) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = flags | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, &before_stand_in);
}

// Where the calling thread's stack lies, learnt before it faults.
void note_faulting_stack() {
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    void* addr = nullptr;
    std::size_t size = 0;
    ::pthread_attr_getstack(&attr, &addr, &size);
    ::pthread_attr_destroy(&attr);
    faulting_stack_low = reinterpret_cast<std::uintptr_t>(addr);
    faulting_stack_high = faulting_stack_low + size;
}

enum class thread_kind { program, plain, main };

const char* name_of(thread_kind k) {
    return k == thread_kind::program ? "a thread the program started"
           : k == thread_kind::plain ? "a thread started otherwise"
                                     : "the main thread";
}

// Runs `body` on such a thread and waits for it.
void on_thread(thread_kind kind, void (*body)()) {
    switch (kind) {
        case thread_kind::program: start_thread(body).join(); break;
        case thread_kind::plain: std::thread(body).join(); break;
        case thread_kind::main: body(); break;
    }
}

class crash_beside_test : public panic_hook_test {};

// The stand-in's handler sees the same whether the kernel calls it or the writer's handler on
// top of it passes the fault on: each of its flags, on each kind of thread.
TEST_F(crash_beside_test, a_fault_that_is_the_other_handlers_reaches_it_as_the_kernel_would_pass_it) {
    for (const bool info : {true, false})
        for (const bool on_stack : {true, false})
            for (const bool no_defer : {true, false})
                for (const thread_kind kind : {thread_kind::program, thread_kind::plain}) {
                    const int flags =
                        (info ? SA_SIGINFO : 0) | (on_stack ? SA_ONSTACK : 0) | (no_defer ? SA_NODEFER : 0);
                    SCOPED_TRACE(std::string(name_of(kind)) + (info ? ", SA_SIGINFO" : "") +
                                 (on_stack ? ", SA_ONSTACK" : "") + (no_defer ? ", SA_NODEFER" : ""));
                    auto run = [&](bool writer_on_top) {
                        child_process child([&](int report) {
                            if (writer_on_top) install_panic_hook(app_);
                            trap_page = static_cast<char*>(
                                ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
                            struct sigaction action {};
                            if (info)
                                action.sa_sigaction = &stand_in_with_info;
                            else
                                action.sa_handler = &stand_in_plain;
                            action.sa_flags = flags;
                            sigemptyset(&action.sa_mask);
                            sigaddset(&action.sa_mask, SIGUSR2);
                            ::sigaction(SIGSEGV, &action, nullptr);
                            if (writer_on_top) reclaim_fatal_signals();
                            on_thread(kind, [] {
                                note_faulting_stack();
                                *reinterpret_cast<volatile char*>(trap_page) = 1;
                            });
                            (void)write_all(report,
                                            std::string_view(reinterpret_cast<const char*>(&seen), sizeof seen));
                        });
                        const child_end end = child.finish();
                        EXPECT_TRUE(end.ended);
                        EXPECT_EQ(end.exit_code, 0) << end.err;
                        handler_view view;
                        EXPECT_EQ(end.report.size(), sizeof view);
                        if (end.report.size() == sizeof view) std::memcpy(&view, end.report.data(), sizeof view);
                        return view;
                    };
                    const handler_view by_kernel = run(false);
                    EXPECT_TRUE(by_kernel.called);
                    EXPECT_EQ(by_kernel.on_alternate_stack, on_stack && kind == thread_kind::program);
                    const handler_view passed_on = run(true);
                    EXPECT_EQ(passed_on, by_kernel);
                    expect_no_record();
                }
}

// A fault the other handler does not take for its own comes back to the writer, with the
// frames of the thread that faulted (beyond the handlers' own and the stack they were called on).
TEST_F(crash_beside_test, a_fault_the_other_handler_hands_on_is_recorded_with_its_frames) {
    for (const thread_kind kind : {thread_kind::program, thread_kind::plain, thread_kind::main}) {
        SCOPED_TRACE(name_of(kind));
        fs::remove_all(crash_folder());
        child_process child([&](int) {
            install_panic_hook(app_);
            put_stand_in(&stand_in_passing_on, 0);
            reclaim_fatal_signals();
            on_thread(kind, [] { crash_test_faults_here(nullptr); });
        });
        expect_recorded_fault(child.finish(), faults_here_frame);
    }
}

// A stack overflow: no handler without an alternate stack can be called for it. On a thread of
// the program's it is recorded whether the other handler came after the writer's or before it;
// left to the other handler (nothing put on top again), or on a thread the program did not
// start (no alternate stack), the process ends without a record.
TEST_F(crash_beside_test, a_stack_overflow_of_a_program_thread_is_recorded_under_another_handler) {
    struct tc {
        const char* name;
        bool other_first;  // the other handler was there before the writer's
        bool reclaim;
        thread_kind kind;
        bool recorded;
    };
    const tc cases[] = {
        {"the other handler after the writer's", false, true, thread_kind::program, true},
        {"the other handler before the writer's", true, false, thread_kind::program, true},
        {"the main thread", false, true, thread_kind::main, true},
        {"left to the other handler", false, false, thread_kind::program, false},
        {"a thread the program did not start", false, true, thread_kind::plain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(crash_folder());
        child_process child([&](int) {
            if (c.other_first) put_stand_in(&stand_in_passing_on, 0);
            install_panic_hook(app_);
            if (!c.other_first) put_stand_in(&stand_in_passing_on, 0);
            if (c.reclaim) reclaim_fatal_signals();
            on_thread(c.kind, [] { (void)overflow_stack(0); });
        });
        const child_end end = child.finish();
        if (c.recorded) {
            expect_recorded_fault(end, overflow_frame);
        } else {
            ASSERT_TRUE(end.ended);
            EXPECT_EQ(end.signal, SIGSEGV);
            expect_no_record();
        }
    }
}

// A handler that asked to be used once (SA_RESETHAND): its first fault is its own, the next one
// meets the default action, which the writer takes: the record, and the end.
TEST_F(crash_beside_test, a_handler_used_once_leaves_the_next_fault_to_the_default_action) {
    child_process child([&](int) {
        install_panic_hook(app_);
        trap_page = static_cast<char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        put_stand_in(&stand_in_with_info, SA_RESETHAND);
        reclaim_fatal_signals();
        start_thread([] {
            *reinterpret_cast<volatile char*>(trap_page) = 1;
            if (!seen.called) std::_Exit(3);
            ::mprotect(trap_page, 4096, PROT_NONE);
            crash_test_faults_here(reinterpret_cast<volatile int*>(trap_page));
        }).join();
    });
    expect_recorded_fault(child.finish(), faults_here_frame);
}

// ---- the pages' script engine ------------------------------------------------------------------

// The platform of the program in this respect: the hook starts the engine here.
class engine_platform : public fake_platform {
public:
    void start_page_engine() override { mirv::start_page_engine(); }
};

// A module of 64 KiB of memory with load(i32) -> i32 reading from it.
constexpr const char* wasm_out_of_bounds = R"(
    const bytes = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 6, 1, 96, 1, 127, 1, 127, 3, 2, 1, 0, 5, 3, 1, 0, 1,
                                  7, 8, 1, 4, 108, 111, 97, 100, 0, 0, 10, 9, 1, 7, 0, 32, 0, 40, 2, 0, 11]);
    const load = new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports.load;
    let sum = 0;
    for (let i = 0; i < 100000; ++i) sum += load(i & 1023);
    try { load(700000); 'no trap'; } catch (e) { String(e); }
)";

// The script's answer as text, in a context of its own.
std::string evaluate(const char* script) {
    JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
    JSStringRef source = JSStringCreateWithUTF8CString(script);
    JSValueRef thrown = nullptr;
    JSValueRef value = JSEvaluateScript(context, source, nullptr, nullptr, 1, &thrown);
    JSStringRelease(source);
    JSStringRef text = JSValueToStringCopy(context, value ? value : thrown, nullptr);
    char buf[256] = {};
    if (text) {
        JSStringGetUTF8CString(text, buf, sizeof buf);
        JSStringRelease(text);
    }
    JSGlobalContextRelease(context);
    return buf;
}

std::string module_of_handler(int number) {
    struct sigaction current {};
    ::sigaction(number, nullptr, &current);
    Dl_info where{};
    if (!::dladdr(reinterpret_cast<void*>(current.sa_sigaction), &where) || !where.dli_fname) return "?";
    return fs::path(where.dli_fname).filename().string() + ((current.sa_flags & SA_ONSTACK) ? " on its stack" : "");
}

class crash_engine_test : public panic_hook_test {
protected:
    engine_platform engine_plat_;
    app engine_app_{engine_plat_};
};

// The engine puts its handler over the writer's as it starts; the hook starts it and is on top
// again when it returns.
TEST_F(crash_engine_test, the_hook_starts_the_engine_and_is_on_top_of_its_handlers) {
    for (const bool by_hook : {true, false}) {
        SCOPED_TRACE(by_hook ? "started by the hook" : "started after the hook");
        child_process child([&](int report) {
            if (by_hook) {
                install_panic_hook(engine_app_);
            } else {
                install_panic_hook(app_);
                start_page_engine();
            }
            const std::string seen = module_of_handler(SIGSEGV) + "\n" + module_of_handler(SIGBUS);
            (void)write_all(report, seen);
        });
        const child_end end = child.finish();
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.exit_code, 0) << end.err;
        if (by_hook)
            EXPECT_EQ(end.report, "test_shell on its stack\ntest_shell on its stack");
        else
            EXPECT_EQ(end.report, "libjavascriptcoregtk-4.1.so.0\nlibjavascriptcoregtk-4.1.so.0");
    }
}

// With the engine started, a stack overflow of a thread of the program's leaves its record.
TEST_F(crash_engine_test, a_stack_overflow_after_the_engine_started_is_recorded) {
    for (const thread_kind kind : {thread_kind::program, thread_kind::main}) {
        SCOPED_TRACE(name_of(kind));
        fs::remove_all(crash_folder());
        child_process child([&](int) {
            install_panic_hook(engine_app_);
            if (evaluate("6 * 7") != "42") std::_Exit(3);
            on_thread(kind, [] { (void)overflow_stack(0); });
        });
        expect_recorded_fault(child.finish(), overflow_frame);
    }
}

// The engine's own faults stay its own: a WebAssembly access out of bounds, which its compiled
// code leaves to the processor to catch, is still an error in the script, on every thread.
int engine_report = -1;

TEST_F(crash_engine_test, the_engines_own_faults_stay_its_own) {
    for (const thread_kind kind : {thread_kind::main, thread_kind::program, thread_kind::plain}) {
        SCOPED_TRACE(name_of(kind));
        child_process child([&](int report) {
            install_panic_hook(engine_app_);
            engine_report = report;
            on_thread(kind, [] {
                const std::string answer = evaluate(wasm_out_of_bounds);
                (void)write_all(engine_report, answer);
            });
        });
        const child_end end = child.finish();
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.exit_code, 0) << end.err;
        EXPECT_THAT(end.report, StartsWith("RuntimeError: Out of bounds memory access"));
        expect_no_record();
    }
}

// And every other fault passes through the engine's handler back to the writer, with the
// faulting thread's frames.
TEST_F(crash_engine_test, other_faults_pass_through_the_engine_to_the_record) {
    for (const thread_kind kind : {thread_kind::program, thread_kind::plain}) {
        SCOPED_TRACE(name_of(kind));
        fs::remove_all(crash_folder());
        child_process child([&](int) {
            install_panic_hook(engine_app_);
            on_thread(kind, [] { crash_test_faults_here(nullptr); });
        });
        expect_recorded_fault(child.finish(), faults_here_frame);
    }
}

}  // namespace
}  // namespace mirv::testing
