#pragma once
// Every thread the program starts goes through here, so that each one has an alternate signal
// stack of its own: the fatal-signal writer of the crash log runs on it, and only there can it
// still write a record when the thread's own stack overflowed. An alternate stack is a
// property of one thread; a thread started otherwise has none.

#include <thread>
#include <utility>

namespace mirv {

// An alternate signal stack for the calling thread while the object lives (a guard page below
// it). A thread that has one already keeps it and nothing is changed. When the stack cannot be
// had (no memory), the thread runs without one.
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
};

// Bytes of each alternate stack: what the crash writer needs (its buffers, the unwinder) with
// room to spare. Only the pages touched become memory.
inline constexpr std::size_t alt_signal_stack_size = 128 * 1024;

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
