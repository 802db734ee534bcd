#pragma once
// What the native benchmarks share: their clock, their median, a stop at SQLite's first
// failure, a file read whole, and the counters /proc keeps of this process (its reads, its memory).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Ends the benchmark at SQLite's first failure, with its words.
inline void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        std::exit(1);
    }
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A number /proc keeps of this process: the line of /proc/self/<file> that starts with `key`
// ("VmHWM:" of "status", in kB); -1 when absent.
inline long long process_counter(const char* file, const char* key) {
    std::ifstream in(std::string("/proc/self/") + file);
    const std::string name = key;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size(), name) == 0) return std::atoll(line.c_str() + name.size());
    return -1;
}

// A counter of /proc/self/io ("rchar:" the bytes read, "syscr:" the read calls); -1 when absent.
inline long long process_io(const char* key) { return process_counter("io", key); }

}  // namespace bench
