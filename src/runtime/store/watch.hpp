#pragma once
// The kernel's word of writes into a store's files: one inotify instance for the process, a watch
// on each file's inode, set through the descriptor SQLite opened (/proc/self/fd/N names that very
// inode, never what the path leads to afterwards).
//
// A write made while one of this process's connections writes the file is taken as its own (the
// kernel folds a write of another program that comes in that moment into it: what the program's
// own writes may have hidden is found by reading the file after them, see runtime/store/vfs.hpp);
// any other is another program's, counted on the file with the time it was heard.
//
// What is not heard: writes through a mapping of the file (the kernel sends no event for them),
// and writes made by another computer on a network file system.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace mirv {

// What is heard of one file. Shared between the threads that write and judge the file and the
// one that reads the kernel's events: every field is atomic.
struct write_hearing {
    std::atomic<int> wd{-1};                       // the watch; -1: not heard (no watch could be set)
    std::atomic<int> own_writes{0};                // this process's writes under way into the file
    std::atomic<std::uint64_t> foreign_writes{0};  // another program's writes heard
    std::atomic<std::int64_t> last_foreign_ns{0};  // when the last of them was heard (steady clock)
    std::atomic<std::uint64_t> any_writes{0};      // every write heard, this process's included
    std::atomic<std::int64_t> last_any_ns{0};      // when the last of those was heard (steady clock)
};

// Hears the file SQLite's descriptor `fd` is open on from now on; false when no watch could be
// set (the kernel's instances or watches used up): then nothing is heard of it.
bool hear_writes(write_hearing& h, int fd);

// Hears it no more (before `h` goes).
void stop_hearing(write_hearing& h);

// Reads every event the kernel has for the process's watches and counts each on its file.
void drain_heard_writes();

// The descriptor to wait on (poll) for events; -1 when the process has no inotify instance.
int heard_writes_descriptor();

// How long ago another program's last write into the file was heard; "never" as a long time.
std::chrono::milliseconds since_foreign_write(const write_hearing& h);
// How long ago any write into the file was heard, this process's own included (another program's
// write that comes in the very moment of one of this process's own is heard as its own).
std::chrono::milliseconds since_any_write(const write_hearing& h);

// A write of this process's into the file: what the kernel says of it meanwhile is its own.
class own_write {
public:
    explicit own_write(write_hearing& h);
    ~own_write();
    own_write(const own_write&) = delete;
    own_write& operator=(const own_write&) = delete;

private:
    write_hearing& h_;
};

}  // namespace mirv
