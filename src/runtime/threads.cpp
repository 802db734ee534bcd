#include "runtime/threads.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace mirv {

alt_signal_stack::alt_signal_stack() {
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

}  // namespace mirv
