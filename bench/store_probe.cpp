// Loaded into the program by the store-reads benchmark (LD_PRELOAD). It acts only in the program
// itself (the web engine's processes inherit the environment and are left alone):
//   - MIRV_BENCH_STORE_READS=<file>: counts the bytes the process reads from the store's files
//     (mirv.db, its -wal and -journal, through read() and pread(); the -shm is mapped, not read)
//     and keeps the count in <file> (twenty digits, rewritten in place within 50 ms of a change).
//     The process's own rchar counts every socket and pipe too (the web engine's messages, X11),
//     which a window shown keeps busy.
//   - MIRV_BENCH_SQLITE_CACHE=own: a "PRAGMA cache_size" the program sends is skipped, so every
//     connection keeps SQLite's own 2,000 KiB, as before the program sized its page caches.

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

bool in_the_program() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    const char* base = std::strrchr(exe, '/');
    return base && std::strncmp(base + 1, "mirv", 4) == 0;
}

const bool ours = in_the_program();
const char* const reads_file = ours ? ::getenv("MIRV_BENCH_STORE_READS") : nullptr;
const bool own_cache =
    ours && ::getenv("MIRV_BENCH_SQLITE_CACHE") && std::strcmp(::getenv("MIRV_BENCH_SQLITE_CACHE"), "own") == 0;

std::atomic<long long> store_bytes{0};
// Per descriptor: 0 not looked at yet, 1 a store file, 2 anything else.
constexpr int max_fd = 1 << 16;
std::atomic<signed char> kinds[max_fd];

bool ends_with(const char* s, std::size_t n, const char* tail) {
    const std::size_t t = std::strlen(tail);
    return n >= t && std::memcmp(s + n - t, tail, t) == 0;
}

bool is_store(int fd) {
    if (!reads_file || fd < 0 || fd >= max_fd) return false;
    signed char k = kinds[fd].load(std::memory_order_relaxed);
    if (k == 0) {
        char link[64], path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, path, sizeof path);
        const bool store = n > 0 && (ends_with(path, static_cast<std::size_t>(n), "/mirv.db") ||
                                     ends_with(path, static_cast<std::size_t>(n), "/mirv.db-wal") ||
                                     ends_with(path, static_cast<std::size_t>(n), "/mirv.db-journal"));
        k = store ? 1 : 2;
        kinds[fd].store(k, std::memory_order_relaxed);
    }
    return k == 1;
}

ssize_t counted(int fd, ssize_t n) {
    if (n > 0 && is_store(fd)) store_bytes.fetch_add(n, std::memory_order_relaxed);
    return n;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Keeps the count in the file while the program runs.
struct writer {
    writer() {
        if (!reads_file) return;
        std::thread([] {
            using open_fn = int (*)(const char*, int, ...);
            const int fd = next<open_fn>("open")(reads_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return;
            long long shown = -1;
            for (;;) {
                const long long now = store_bytes.load();
                if (now != shown) {
                    char text[32];
                    const int len = std::snprintf(text, sizeof text, "%020lld\n", now);
                    if (::pwrite(fd, text, static_cast<std::size_t>(len), 0) == len) shown = now;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }).detach();
    }
} const start;

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t count) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return counted(fd, real(fd, buf, count));
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return counted(fd, real(fd, buf, count, offset));
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return counted(fd, real(fd, buf, count, offset));
}

// A descriptor opened anew is looked at again (it may have been closed where this library does not see it).
static int fresh(int fd) {
    if (fd >= 0 && fd < max_fd) kinds[fd].store(0, std::memory_order_relaxed);
    return fd;
}

// The mode argument an open that may create passes (none otherwise).
#define MODE_ARG(flags, mode)              \
    mode_t mode = 0;                       \
    if ((flags) & (O_CREAT | O_TMPFILE)) { \
        va_list ap;                        \
        va_start(ap, flags);               \
        mode = va_arg(ap, mode_t);         \
        va_end(ap);                        \
    }

int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    MODE_ARG(flags, mode)
    return fresh(real(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    MODE_ARG(flags, mode)
    return fresh(real(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    MODE_ARG(flags, mode)
    return fresh(real(dir, path, flags, mode));
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < max_fd) kinds[fd].store(0, std::memory_order_relaxed);
    return real(fd);
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg, char** errmsg) {
    static const auto real =
        next<int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**)>("sqlite3_exec");
    if (own_cache && sql && std::strncmp(sql, "PRAGMA cache_size", 17) == 0) return SQLITE_OK;
    return real(db, sql, callback, arg, errmsg);
}
}
