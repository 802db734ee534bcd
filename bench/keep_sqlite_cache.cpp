// Loaded into the program by the store-reads benchmark (LD_PRELOAD) to run it as it ran before
// its connections sized their page caches: a "PRAGMA cache_size" the program sends is skipped,
// so every connection keeps SQLite's own 2,000 KiB. Every other call goes on to SQLite, and
// other programs that inherit the environment (the web engine's processes) are left alone.

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

namespace {

using exec_fn = int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);

bool in_the_program() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    const char* base = std::strrchr(exe, '/');
    return base && std::strncmp(base + 1, "mirv", 4) == 0;
}

}  // namespace

extern "C" int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg,
                            char** errmsg) {
    static const exec_fn real = reinterpret_cast<exec_fn>(::dlsym(RTLD_NEXT, "sqlite3_exec"));
    static const bool ours = in_the_program();
    if (ours && sql && std::strncmp(sql, "PRAGMA cache_size", 17) == 0) return SQLITE_OK;
    return real(db, sql, callback, arg, errmsg);
}
