#include "runtime/thread_census.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

namespace mirv {

namespace {

// The question's signal: a real-time one that neither the toolkit nor the web engine uses.
int question_signal() { return SIGRTMAX - 7; }

struct slot {
    long id = 0;
    std::atomic<bool> done{false};
    bool alternate_stack = false;
    bool programs = false;
    char started_in[256] = {};
};

// The question being asked: its slots, and the runtimes' modules, which a thread's entry passes
// through before it reaches the code that started it.
std::atomic<slot*> slots{nullptr};
std::atomic<std::size_t> slot_count{0};
const void* libc_module = nullptr;
const void* libstdcxx_module = nullptr;

const void* module_of(const void* address, const char** path) {
    struct dl_find_object found {};
    if (::_dl_find_object(const_cast<void*>(address), &found) != 0 || !found.dlfo_link_map) return nullptr;
    if (path) *path = found.dlfo_link_map->l_name ? found.dlfo_link_map->l_name : "";
    return found.dlfo_link_map;
}

void answer(int, siginfo_t*, void*) {
    const int saved_errno = errno;
    slot* all = slots.load();
    const long me = ::syscall(SYS_gettid);
    slot* mine = nullptr;
    for (std::size_t i = 0; all && i < slot_count.load(); ++i)
        if (all[i].id == me) mine = &all[i];
    if (mine && !mine->done.load()) {
        stack_t alt{};
        mine->alternate_stack = ::sigaltstack(nullptr, &alt) == 0 && !(alt.ss_flags & SS_DISABLE);
        // From the outermost frame inward: the first outside the C and C++ runtimes.
        void* frames[256];
        const int count = ::backtrace(frames, 256);
        for (int i = count - 1; i >= 0; --i) {
            const char* path = "";
            const void* module = module_of(frames[i], &path);
            if (!module || module == libc_module || module == libstdcxx_module) continue;
            // The loader names the executable "".
            mine->programs = path[0] == '\0';
            const char* name = path;
            for (const char* c = path; *c; ++c)
                if (*c == '/') name = c + 1;
            std::strncpy(mine->started_in, name[0] ? name : "(the program)", sizeof mine->started_in - 1);
            break;
        }
        mine->done = true;
    }
    errno = saved_errno;
}

// Whether the thread blocks the signal, as the kernel says of it.
bool blocks(long id, int number) {
    std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) {
            const std::uint64_t mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (mask >> (number - 1)) & 1;
        }
    return false;
}

std::string name_of(long id) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::vector<thread_answer> ask_every_thread() {
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    const int number = question_signal();

    // What the handler needs, made here: the unwinder loaded, the runtimes' modules known.
    void* warm[1];
    (void)::backtrace(warm, 1);
    libc_module = module_of(reinterpret_cast<const void*>(&::write), nullptr);
    libstdcxx_module = module_of(reinterpret_cast<const void*>(&std::terminate), nullptr);
    // The handler stays: an answer that comes late must not meet the signal's default action.
    static std::once_flag installed;
    std::call_once(installed, [number] {
        struct sigaction action {};
        action.sa_sigaction = &answer;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(number, &action, nullptr);
    });

    std::vector<long> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.push_back(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    const std::size_t n = ids.size();
    std::unique_ptr<slot[]> asked(new slot[n]);
    for (std::size_t i = 0; i < n; ++i) asked[i].id = ids[i];
    slot_count = n;
    slots = asked.get();

    std::vector<thread_answer> out(n);
    std::vector<bool> waiting(n, false);
    const pid_t pid = ::getpid();
    for (std::size_t i = 0; i < n; ++i) {
        out[i].id = ids[i];
        out[i].name = name_of(ids[i]);
        if (blocks(ids[i], number)) continue;
        waiting[i] = ::syscall(SYS_tgkill, pid, ids[i], number) == 0;
    }
    // A thread busy on a loaded machine answers when it next runs: the wait lasts as long as
    // only a thread that never runs again needs.
    struct timespec until;
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 60;
    for (std::size_t i = 0; i < n; ++i) {
        while (waiting[i] && !asked[i].done.load()) {
            struct timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) break;
            // A thread that ended after it was listed never answers.
            if (::syscall(SYS_tgkill, pid, ids[i], 0) != 0) break;
            const struct timespec pause = {0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    slots = nullptr;
    slot_count = 0;
    std::vector<thread_answer> alive;
    for (std::size_t i = 0; i < n; ++i) {
        if (waiting[i] && !asked[i].done.load() && ::syscall(SYS_tgkill, pid, ids[i], 0) != 0) continue;
        out[i].answered = asked[i].done.load();
        out[i].alternate_stack = asked[i].alternate_stack;
        out[i].programs = asked[i].programs;
        out[i].started_in = asked[i].started_in;
        alive.push_back(std::move(out[i]));
    }
    // A late answer writes into slots no longer listed; they are kept.
    (void)asked.release();
    return alive;
}

}  // namespace mirv
