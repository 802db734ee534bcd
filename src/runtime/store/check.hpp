#pragma once
// The integrity checks of one store file (runtime/store/database_file.hpp keeps what they find), on a
// thread of their own:
//   - the quick check (PRAGMA quick_check), once per file and process, started by the first
//     open; the first commit that comes before its answer waits for it, at most a limit, and
//     once a commit has waited that long no commit waits any more;
//   - the daily full check (PRAGMA integrity_check), once a day while the file is the store of
//     this run (open or resting), and only after no write has come for a while;
//   - a stop when the program ends: the check that runs is interrupted, a commit waiting for it
//     goes on, and no daily check follows.
// A check runs on a read-only connection of its own that never checkpoints. A file whose writer
// died inside a transaction (a hot rollback journal beside it) cannot be read so: SQLite would
// have to roll the journal back first. The file and its journal are then copied aside, into a
// private folder beside the store (".mirv-check-" + process id + "-" + six characters), through
// SQLite's own file handles (a shared lock held on the file meanwhile, so that no other program
// rolls it back or writes it under the copy), SQLite rolls the copy back, and the copy is checked.
// The store and its journal are never written. The copy is made only when the disk has room for
// it; the copy folders of processes that ended in the middle of a copy go at the first open of a
// store in each run (`sweep_check_copies`).
// A check that could not run (a lock held too long, no room for the copy) is an answer of its
// own, never a pass.
//
// The check also counts the connections the program has open on the file (their owners tell it
// as they open and close them), and those of its own.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mirv {

// The private folders a check copies a store with a hot journal into, beside it: this prefix,
// the process id, "-" and mkdtemp's six characters.
inline constexpr std::string_view check_copy_folder_prefix = ".mirv-check-";

// Test programs may provide these (nothing does in the program itself).
namespace database_test_hooks {
// Called on the check's thread with the connection the check runs on, right before it runs
// (`full`: the daily integrity_check); it may keep the connection busy to hold the check.
[[gnu::weak, gnu::visibility("hidden")]] void before_check(sqlite3* db, bool full);
struct check_timing {
    std::chrono::milliseconds commit_wait;    // how long a commit waits for the check
    std::chrono::milliseconds full_idle;      // no write for this long before the daily check
    std::chrono::milliseconds full_interval;  // between two daily checks
};
[[gnu::weak, gnu::visibility("hidden")]] check_timing timing();
// The clock of the daily check's schedule (writes, idle time, the next due time); the steady
// clock without it. With it, the schedule looks at the clock again every few milliseconds.
[[gnu::weak, gnu::visibility("hidden")]] std::chrono::steady_clock::time_point schedule_now();
// How long an open waits for the connections on a file moved away to close
// (runtime/store/database_file.hpp).
[[gnu::weak, gnu::visibility("hidden")]] std::chrono::milliseconds release_wait();
// The bytes free for this user on the file system of `folder`, as a copy for the check sees it.
[[gnu::weak, gnu::visibility("hidden")]] std::uint64_t free_bytes(const std::filesystem::path& folder);
}  // namespace database_test_hooks

// Removes the copy folders that checks of ended processes left beside the store `real` (a kill in
// the middle of a copy): only the files a copy makes there, then the folder when nothing else is
// in it. The folders of processes that run, and those of this run's checks, stay.
void sweep_check_copies(const std::filesystem::path& real);

// What one check found.
struct database_check_outcome {
    std::string damage;     // what the check found wrong: the file is damaged
    std::string unchecked;  // why it could not run
    bool held = false;      // it could not run because another program held the file
    bool interrupted = false;
    bool hot_journal = false;         // checked on a copy rolled back from its hot journal
    std::optional<int> user_version;  // the copy's, once rolled back (hot_journal)
};

class database_check {
public:
    struct reports {
        // On the check's thread, before anyone waiting for the answer wakes: what a check found
        // (`full`: the daily check; called only when it ran to an answer, interrupted or not).
        std::function<void(bool full, const database_check_outcome&)> outcome;
        // After the waiters were woken: tell whoever listens.
        std::function<void()> told;
    };

    database_check(std::filesystem::path real, reports r);
    database_check(const database_check&) = delete;
    database_check& operator=(const database_check&) = delete;
    ~database_check();  // stops the checks and waits for the thread

    // Starts the check's thread unless it runs: the quick check unless it has answered, then
    // the daily check for as long as connections are open and the file is worth checking.
    void start(int busy_timeout_ms);

    // The quick check has answered (or was stopped before it could).
    bool answered() const;
    // It answered and found the file sound; only then is the WAL copied into the file.
    bool passed() const;
    // How many commits waited for it.
    int commit_waits() const;

    // Waits for the quick check's answer and for its listeners to have been told of it.
    bool wait_answered(std::chrono::milliseconds timeout);
    // Waits for the quick check without a limit (an open that must not write before it has
    // passed); false when it was stopped before it answered.
    bool wait_answered();

    // A commit: waits for the quick check unless it has answered, an earlier commit has already
    // waited the limit out, or the checks are stopping (`stop`). Counts as a write for the daily
    // check's quiet spell.
    void before_commit();

    // A connection of the program opened on the file, or closed; closed answers how many stay.
    void connection_opened();
    int connection_closed();
    int connections() const;

    // The quick check's answer no longer holds (it could not run): the next start checks again.
    void forget_answer();
    // No more daily checks (the file was found damaged): a quick check that runs finishes.
    void retire();
    // Interrupts the check that runs (sqlite3_interrupt on its connection, in force for every
    // statement it runs after, however soon the stop comes after the connection opened) and ends
    // the daily ones; a commit waiting for the quick check goes on at once. For quitting, and for
    // a file that is no longer the store (set aside, moved away).
    void stop();
    // Waits until no connection is open on the file, neither the program's nor a check's (after
    // `stop`, a check's goes soon); false at the deadline.
    bool wait_unused(std::chrono::steady_clock::time_point deadline);
    // No connection is open on the file now, neither the program's nor a check's.
    bool unused() const;

private:
    database_check_outcome run_quick(int busy_timeout_ms);
    database_check_outcome run_one(const char* pragma, bool full, int busy_timeout_ms);
    // A file with a hot journal: a private copy rolled back and checked. `again`: the file changed
    // under the copy (another program rolled it back or holds it), worth another try.
    database_check_outcome check_copy(int busy_timeout_ms, bool* again);
    // Opens the check's connection on `file` and registers it for an interrupt; nothing when the
    // checks are stopping (then the connection is closed again).
    int open_check_connection(const std::filesystem::path& file, int flags, int busy_timeout_ms, sqlite3** out);
    void close_check_connection(sqlite3* db);
    void run(int busy_timeout_ms);
    // Sleeps until the daily check is due and the file has been quiet long enough, or the quick
    // check's answer was forgotten; false when the checks are to end (then the thread counts as
    // ended).
    bool wait_full_check_due();
    // Tells the reports' listener of the answer just given, then wakes whoever waits for it.
    void told_of_answer();

    const std::filesystem::path real_;
    const reports reports_;
    mutable std::mutex mutex_;
    std::condition_variable answered_cv_;
    std::condition_variable wake_;  // the daily check's sleep
    std::condition_variable unused_cv_;
    bool answered_ = false;
    // The answer's listeners are being told: whoever waits for the answer wakes after them, so
    // an open refused for it has told them first.
    bool telling_ = false;
    bool passed_ = false;
    bool interrupted_ = false;
    bool waited_out_ = false;  // a commit waited the limit out: no commit waits any more
    bool running_ = false;     // the thread is at work
    bool retired_ = false;
    std::atomic<bool> stopping_{false};
    sqlite3* checking_ = nullptr;  // the connection of the check that runs, for sqlite3_interrupt
    int open_checks_ = 0;          // connections of the checks open on the file (or on its copy)
    int connections_ = 0;          // the program's connections open on the file
    int commit_waits_ = 0;
    std::chrono::steady_clock::time_point last_write_;
    // When the next daily check is due (the first: once the file has been quiet after the start).
    std::chrono::steady_clock::time_point next_full_{};
    std::thread thread_;
};

}  // namespace mirv
