#pragma once
// Every thread the program starts goes through here, so that each one has an alternate signal
// stack of its own: the fatal-signal writer of the crash log runs on it, and only there can it
// still write a record when the thread's own stack overflowed. An alternate stack is a
// property of one thread; a thread started otherwise has none.

#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

namespace mirv {

// An alternate signal stack for the calling thread while the object lives (a guard page below
// it), and the thread noted as one of the program's own (program_thread_stack). A thread that
// has an alternate stack already keeps it and nothing is changed. When the stack cannot be had
// (no memory), the thread runs without one.
class alt_signal_stack {
public:
    alt_signal_stack();
    ~alt_signal_stack();
    alt_signal_stack(const alt_signal_stack&) = delete;
    alt_signal_stack& operator=(const alt_signal_stack&) = delete;

    // Whether the calling thread has an alternate signal stack now.
    static bool present();

private:
    void* map_ = nullptr;  // the mapping with its guard page, when this object set it
    std::size_t size_ = 0;
    bool noted_ = false;  // this object noted the thread's stack
};

// Bytes of each alternate stack: what the crash writer needs (its buffers, the unwinder) with
// room to spare. Only the pages touched become memory.
inline constexpr std::size_t alt_signal_stack_size = 128 * 1024;

// The stack of a thread of the program's own, as its alt_signal_stack noted it: the lowest
// address the thread's stack may use and one past its highest. Below `low` lie the guard page
// (or, for the main thread, the room the kernel keeps below a growing stack): a fault there is
// the stack overflowing.
struct thread_stack_span {
    std::uintptr_t low = 0;  // 0: not a thread of the program's own (or its stack is unknown)
    std::uintptr_t high = 0;
};

// The calling thread's. Takes no lock and allocates nothing: a signal handler may ask.
thread_stack_span program_thread_stack() noexcept;

// std::thread, with the thread's body run under an alt_signal_stack. Throws what std::thread
// throws when no thread can be started.
template <class F>
std::thread start_thread(F&& body) {
    return std::thread([body = std::forward<F>(body)]() mutable {
        alt_signal_stack stack;
        body();
    });
}

}  // namespace mirv
