#include "runtime/threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace mirv {

namespace {

// Plain data in the program's own static thread storage: read without a call into the loader,
// so that a signal handler may read it.
__thread thread_stack_span noted_stack __attribute__((tls_model("initial-exec")));

// Where the calling thread's stack lies, as the C library knows it (for the main thread: from
// the stack's mapping and its size limit).
thread_stack_span stack_of_this_thread() {
    thread_stack_span span;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return span;
    void* addr = nullptr;
    std::size_t size = 0;
    if (::pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        span.low = reinterpret_cast<std::uintptr_t>(addr);
        span.high = span.low + size;
    }
    ::pthread_attr_destroy(&attr);
    return span;
}

}  // namespace

alt_signal_stack::alt_signal_stack() {
    if (!noted_stack.low) {
        noted_stack = stack_of_this_thread();
        noted_ = noted_stack.low != 0;
    }
    if (present()) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = (alt_signal_stack_size + page - 1) / page * page;
    void* map = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return;
    // The lowest page stays unusable: a handler that runs past the stack's end faults there
    // instead of writing into whatever lies below.
    ::mprotect(map, page, PROT_NONE);
    stack_t alt{};
    alt.ss_sp = static_cast<char*>(map) + page;
    alt.ss_size = size;
    if (::sigaltstack(&alt, nullptr) != 0) {
        ::munmap(map, size + page);
        return;
    }
    map_ = map;
    size_ = size + page;
}

alt_signal_stack::~alt_signal_stack() {
    if (noted_) noted_stack = thread_stack_span{};
    if (!map_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Still on it (a handler that returned into a thread's exit never is): then it stays.
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(map_, size_);
}

bool alt_signal_stack::present() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

thread_stack_span program_thread_stack() noexcept { return noted_stack; }

}  // namespace mirv
