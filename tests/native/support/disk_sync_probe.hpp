#pragma once
// What reaches the disk, as the program's writers ask for it: this header defines `fsync` and
// `rename` for the whole test program (include it in exactly one test file of a program), each
// passing the call on to the C library (other test files of the program define
// MIRV_DISK_SYNC_PROBE_ONLY before including it). While a `disk_sync_probe` lives, every call is noted
// in order: "fsync file <path>", "fsync folder <path>", "rename <from> -> <to>".

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace mirv::test_support {

struct disk_sync_notes {
    std::atomic<bool> on{false};
    std::atomic<int> folder_sync_error{0};  // fsync of a folder fails with this errno while not 0
    std::mutex mutex;
    std::vector<std::string> events;

    void note(std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
    }
};

inline disk_sync_notes& disk_sync_notes_of_program() {
    static disk_sync_notes notes;
    return notes;
}

// Notes the calls made while it lives.
class disk_sync_probe {
public:
    disk_sync_probe() {
        auto& n = disk_sync_notes_of_program();
        std::lock_guard<std::mutex> lock(n.mutex);
        n.events.clear();
        n.on = true;
    }
    ~disk_sync_probe() {
        disk_sync_notes_of_program().on = false;
        disk_sync_notes_of_program().folder_sync_error = 0;
    }
    // From now on while it lives, every fsync of a folder fails with `error` (as a disk does
    // that cannot write).
    void fail_folder_syncs(int error) { disk_sync_notes_of_program().folder_sync_error = error; }
    disk_sync_probe(const disk_sync_probe&) = delete;
    disk_sync_probe& operator=(const disk_sync_probe&) = delete;

    std::vector<std::string> events() const {
        auto& n = disk_sync_notes_of_program();
        std::lock_guard<std::mutex> lock(n.mutex);
        return n.events;
    }
};

}  // namespace mirv::test_support

// Another test file of the same program takes the probe alone with this defined before it.
#ifndef MIRV_DISK_SYNC_PROBE_ONLY
extern "C" int fsync(int fd) {
    using real_fn = int (*)(int);
    static const real_fn real = reinterpret_cast<real_fn>(::dlsym(RTLD_NEXT, "fsync"));
    auto& notes = mirv::test_support::disk_sync_notes_of_program();
    if (notes.on) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        struct stat st {};
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        notes.note(std::string(folder ? "fsync folder " : "fsync file ") + std::string(target, n > 0 ? n : 0));
        if (folder && notes.folder_sync_error != 0) {
            errno = notes.folder_sync_error;
            return -1;
        }
    }
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    using real_fn = int (*)(const char*, const char*);
    static const real_fn real = reinterpret_cast<real_fn>(::dlsym(RTLD_NEXT, "rename"));
    auto& notes = mirv::test_support::disk_sync_notes_of_program();
    if (notes.on) notes.note(std::string("rename ") + from + " -> " + to);
    return real(from, to);
}
#endif
