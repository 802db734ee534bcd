#include "runtime/store/check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/file_io.hpp"
#include "runtime/page_cache.hpp"
#include "runtime/posix_io.hpp"
#include "runtime/sqlite_answers.hpp"
#include "runtime/store/files.hpp"
#include "runtime/store/vfs.hpp"
#include "runtime/text.hpp"
#include "runtime/threads.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

using check_clock = std::chrono::steady_clock;

// A commit waits at most this long for the quick check; a check that has not answered by then
// (a very large file on a very slow disk) lets that write and every later one through rather
// than stall the program (the WAL is still not copied into the file before it has passed).
constexpr auto check_wait_limit = std::chrono::milliseconds(60'000);
// The daily full check: once a day, after no write has come for this long.
constexpr auto full_check_idle = std::chrono::milliseconds(5 * 60'000);
constexpr auto full_check_interval = std::chrono::milliseconds(24 * 3600'000);
// A quick check that meets a lock held by another program (or a hot journal that another
// program rolls back meanwhile) tries again this many times in all before it gives up.
constexpr int quick_attempts = 3;

database_test_hooks::check_timing check_timing() {
    if (database_test_hooks::timing) return database_test_hooks::timing();
    return {check_wait_limit, full_check_idle, full_check_interval};
}

check_clock::time_point schedule_now() {
    return database_test_hooks::schedule_now ? database_test_hooks::schedule_now() : check_clock::now();
}

bool busy_code(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Whether the process of that id is still there (a folder it copies into is its own).
bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The copy folders this run's checks have made and not yet removed, by path. A folder named with
// this process's id that is not among them was left by an earlier process that had the same id.
// Held while a folder is made and noted, and while a sweep decides, so that a sweep never takes a
// folder of this run's for a leftover.
std::mutex copies_mutex;
std::set<fs::path> copies_now;

// The process id in a copy folder's name; 0 when the name is not one of a copy folder.
long copy_folder_pid(std::string_view name) {
    if (name.substr(0, check_copy_folder_prefix.size()) != check_copy_folder_prefix) return 0;
    const std::string_view rest = name.substr(check_copy_folder_prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || !all_digits(rest.substr(0, dash))) return 0;
    return std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
}

// A private folder beside the store for the copy, removed with what is in it when this goes.
class copy_folder {
public:
    copy_folder(const fs::path& beside, std::string name) : name_(std::move(name)) {
        std::string pattern =
            (beside / (std::string(check_copy_folder_prefix) + std::to_string(::getpid()) + "-XXXXXX"));
        std::lock_guard<std::mutex> lock(copies_mutex);
        if (char* made = ::mkdtemp(pattern.data())) {
            path_ = made;
            copies_now.insert(path_);
        } else {
            error_ = errno;
        }
    }
    copy_folder(const copy_folder&) = delete;
    copy_folder& operator=(const copy_folder&) = delete;
    ~copy_folder() {
        if (path_.empty()) return;
        for (const char* suffix : store_file_suffixes) (void)::unlink((file().string() + suffix).c_str());
        (void)::rmdir(path_.c_str());
        std::lock_guard<std::mutex> lock(copies_mutex);
        copies_now.erase(path_);
    }
    bool made() const { return !path_.empty(); }
    int error() const { return error_; }
    const fs::path& folder() const { return path_; }
    fs::path file() const { return path_ / name_; }

private:
    std::string name_;
    fs::path path_;
    int error_ = 0;
};

// The bytes free for this user where `folder` lies; nothing when the system does not say.
std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
    if (database_test_hooks::free_bytes) return database_test_hooks::free_bytes(folder);
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

// Copies what an open SQLite file handle reads into a new file `to` of this user's alone; 0 or
// the errno (-1 with `why` for a failed read).
int copy_handle(sqlite3_file* from, const fs::path& to, const std::atomic<bool>& stopping, std::string* why) {
    sqlite3_int64 size = 0;
    if (int rc = from->pMethods->xFileSize(from, &size); rc != SQLITE_OK) {
        *why = std::string("unable to read the size: ") + sqlite3_errstr(rc);
        return -1;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return errno;
    std::vector<char> buf(1 << 20);
    int err = 0;
    for (sqlite3_int64 at = 0; at < size && err == 0;) {
        if (stopping) {
            err = EINTR;
            break;
        }
        const int n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buf.size()), size - at));
        if (int rc = from->pMethods->xRead(from, buf.data(), n, at); rc != SQLITE_OK) {
            *why = std::string("unable to read: ") + sqlite3_errstr(rc);
            err = -1;
            break;
        }
        err = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        at += n;
    }
    if (::close(out) != 0 && err == 0) err = errno;
    return err;
}

}  // namespace

void sweep_check_copies(const fs::path& real) {
    const fs::path folder = real.parent_path();
    const std::string name = real.filename().string();
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return;
    std::vector<std::string> found;
    if (DIR* listing = ::fdopendir(::dup(dirfd))) {
        while (dirent* entry = ::readdir(listing))
            if (copy_folder_pid(entry->d_name) > 0) found.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    const long own = static_cast<long>(::getpid());
    std::lock_guard<std::mutex> lock(copies_mutex);
    for (const auto& dir : found) {
        const long pid = copy_folder_pid(dir);
        if (pid == own ? copies_now.count(folder / dir) > 0 : process_alive(pid)) continue;
        struct stat st {};
        if (::fstatat(dirfd, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        const int sub = ::openat(dirfd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        for (const char* suffix : store_file_suffixes) (void)::unlinkat(sub, (name + suffix).c_str(), 0);
        ::close(sub);
        (void)::unlinkat(dirfd, dir.c_str(), AT_REMOVEDIR);
    }
    ::close(dirfd);
}

database_check::database_check(fs::path real, reports r)
    : real_(std::move(real)), reports_(std::move(r)), last_write_(schedule_now()) {}

database_check::~database_check() {
    stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void database_check::start(int busy_timeout_ms) {
    std::thread finished;
    std::string failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ || retired_) return;
        if (stopping_ && answered_) return;
        finished = std::move(thread_);
        running_ = true;
        try {
            thread_ = start_thread([this, busy_timeout_ms] { run(busy_timeout_ms); });
        } catch (const std::system_error& e) {
            running_ = false;
            failed = std::string("unable to start the integrity check: ") + e.what();
        }
    }
    // The thread of an earlier run of checks has ended its work (it had no connection left).
    if (finished.joinable()) finished.join();
    if (failed.empty()) return;
    // No thread, no check: that is no pass either.
    database_check_outcome out;
    out.unchecked = failed;
    reports_.outcome(false, out);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_ = true;
        telling_ = true;
        passed_ = false;
    }
    told_of_answer();
}

// Set with the answer, under the lock: `telling_`.
void database_check::told_of_answer() {
    answered_cv_.notify_all();  // a commit waiting for the answer goes on at once
    reports_.told();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        telling_ = false;
    }
    answered_cv_.notify_all();
}

bool database_check::answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
}

bool database_check::passed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_ && passed_;
}

int database_check::commit_waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commit_waits_;
}

bool database_check::wait_answered(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return answered_cv_.wait_for(lock, timeout, [this] { return answered_ && !telling_; });
}

bool database_check::wait_answered() {
    std::unique_lock<std::mutex> lock(mutex_);
    answered_cv_.wait(lock, [this] { return answered_ && !telling_; });
    return !interrupted_;
}

void database_check::before_commit() {
    std::unique_lock<std::mutex> lock(mutex_);
    last_write_ = schedule_now();
    if (answered_ || waited_out_ || stopping_) return;
    ++commit_waits_;
    if (!answered_cv_.wait_for(lock, check_timing().commit_wait,
                               [this] { return answered_ || waited_out_ || stopping_; })) {
        waited_out_ = true;
        answered_cv_.notify_all();
    }
}

void database_check::connection_opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
}

int database_check::connection_closed() {
    int left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left = --connections_;
    }
    wake_.notify_all();
    unused_cv_.notify_all();
    return left;
}

int database_check::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void database_check::forget_answer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!answered_ || stopping_) return;
        answered_ = false;
        passed_ = false;
        interrupted_ = false;
        waited_out_ = false;
    }
    wake_.notify_all();
}

void database_check::retire() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        retired_ = true;
    }
    wake_.notify_all();
}

void database_check::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (checking_) sqlite3_interrupt(checking_);
    }
    wake_.notify_all();
    answered_cv_.notify_all();
}

bool database_check::wait_unused(check_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return unused_cv_.wait_until(lock, deadline, [this] { return connections_ == 0 && open_checks_ == 0; });
}

bool database_check::unused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_ == 0 && open_checks_ == 0;
}

int database_check::open_check_connection(const fs::path& file, int flags, int busy_timeout_ms, sqlite3** out) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, store_vfs_name());
    // SQLite forgets an interrupt when a statement starts while none runs on the connection: a
    // stop that came after the connection was registered below but before the check's statement
    // began would be lost, and the check would run to its end. A statement kept running for the
    // connection's life (it reads no table, so it holds no lock) keeps every interrupt in force
    // for the statements that follow.
    if (rc == SQLITE_OK) {
        sqlite3_stmt* running = nullptr;
        rc = sqlite3_prepare_v2(db, "VALUES (1), (2)", -1, &running, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(running) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
    }
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++open_checks_;
        stopped = stopping_;
        if (!stopped) checking_ = db;
    }
    if (stopped) {
        close_check_connection(db);
        *out = nullptr;
        return SQLITE_INTERRUPT;
    }
    if (rc == SQLITE_OK) {
        // Nothing of a check's is ever copied into the file.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_timeout(db, busy_timeout_ms);
        // A check reads every page of every index: a cache as large as the file, so it reads the
        // file about once.
        size_page_cache(db, page_cache_use::check);
    }
    *out = db;
    return rc;
}

void database_check::close_check_connection(sqlite3* db) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (checking_ == db) checking_ = nullptr;
    }
    // The statement that keeps interrupts in force (and any other left open), so that the
    // connection closes now rather than once they are finalized.
    while (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(st);
    sqlite3_close_v2(db);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --open_checks_;
    }
    unused_cv_.notify_all();
}

namespace {

// What a check's pragma answered, as an outcome: "ok" is sound, another row is damage, a
// damage code is damage, an interrupt is no answer, anything else means it could not run.
database_check_outcome judge(const first_row_answer& a, bool full, bool stopping) {
    database_check_outcome out;
    if (stopping || (a.rc & 0xff) == SQLITE_INTERRUPT) {
        out.interrupted = true;
    } else if (a.rc == SQLITE_OK) {
        if (a.text != "ok")
            out.damage = std::string("database disk image is malformed (") +
                         (full ? "integrity_check" : "quick_check") + ": " + a.text + ")";
    } else if (damage_code(a.rc)) {
        out.damage = a.words;
    } else {
        out.unchecked = a.words;
    }
    return out;
}

// How long a check looks for a file that another program wrote a moment ago to hold still, so
// that damage it found is said (or found gone) rather than left as a check that could not run.
constexpr auto still_patience = std::chrono::milliseconds(6000);

// SQLite's word of damage is the file's only once the file has held still (no other program's
// write heard for a while): damage found on a file written a moment before is looked for again,
// on the same connection (its hearing goes on), once the file has held still; a file still being
// written by then has answered nothing (`*again`).
void weigh_against_the_file(sqlite3* db, database_check_outcome& out, bool* again, const std::atomic<bool>& stopping) {
    if (out.damage.empty() || stopping || store_quiet_for(db) >= store_still_for) return;
    if (store_foreign_writes(db) == 0) {
        // Nothing heard of another program: it is heard only for a moment. Held still for a while,
        // the damage stands (found on a connection opened after anything heard).
        const auto deadline = std::chrono::steady_clock::now() + still_patience;
        while (!stopping && store_foreign_writes(db) == 0 && store_quiet_for(db) < store_still_for &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (store_foreign_writes(db) == 0 && store_quiet_for(db) >= store_still_for) return;
    }
    // Held still for a while before the check runs again, on a connection of its own (what this one
    // cached may be of the file as it was).
    const auto deadline = std::chrono::steady_clock::now() + still_patience;
    for (auto quiet = store_quiet_for(db); quiet < store_still_for && !stopping; quiet = store_quiet_for(db)) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            store_still_for - quiet + std::chrono::milliseconds(20), std::chrono::milliseconds(250)));
    }
    out.damage.clear();
    out.unchecked = "another program was writing the file";
    *again = true;
}

}  // namespace

database_check_outcome database_check::run_one(const char* pragma, bool full, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    first_row_answer a;
    a.rc = open_check_connection(real_, SQLITE_OPEN_READONLY, busy_timeout_ms, &db);
    if (!db) {
        database_check_outcome out;
        out.interrupted = true;
        return out;
    }
    if (a.rc == SQLITE_OK) {
        if (database_test_hooks::before_check) database_test_hooks::before_check(db, full);
        a = first_row(db, pragma);
    } else {
        a.words = sqlite_words(db, a.rc);
    }
    database_check_outcome out = judge(a, full, stopping_);
    bool again = false;
    weigh_against_the_file(db, out, &again, stopping_);
    close_check_connection(db);
    return out;
}

database_check_outcome database_check::run_quick(int busy_timeout_ms) {
    for (int attempt = 1;; ++attempt) {
        database_check_outcome out;
        bool again = false;  // a lock held by another program: worth another try
        sqlite3* db = nullptr;
        first_row_answer probe;
        probe.rc = open_check_connection(real_, SQLITE_OPEN_READONLY, busy_timeout_ms, &db);
        if (!db) {
            out.interrupted = true;
            return out;
        }
        // The first page read: a hot journal beside the file shows here (a read-only connection
        // cannot roll it back).
        if (probe.rc == SQLITE_OK) {
            probe = first_row(db, "PRAGMA schema_version");
        } else {
            probe.words = sqlite_words(db, probe.rc);
        }
        if (probe.rc == SQLITE_READONLY_ROLLBACK) {
            close_check_connection(db);
            out = check_copy(busy_timeout_ms, &again);
        } else {
            first_row_answer a = probe;
            if (a.rc == SQLITE_OK) {
                if (database_test_hooks::before_check) database_test_hooks::before_check(db, false);
                a = first_row(db, "PRAGMA quick_check");
            }
            out = judge(a, false, stopping_);
            if (!out.unchecked.empty() && busy_code(a.rc)) {
                out.unchecked = "another program keeps the file locked (" + a.words + ")";
                out.held = true;
                again = true;
            }
            weigh_against_the_file(db, out, &again, stopping_);
            close_check_connection(db);
        }
        if (!again || attempt >= quick_attempts || stopping_) return out;
    }
}

namespace {

enum class copy_state { done, not_hot, busy, failed, stopped };

// Room on the disk is room for the copy of the file and its journal, with a margin for SQLite's
// own work on it: empty when there is, the words of what is missing when not (or when the
// sizes cannot be read).
constexpr std::uint64_t copy_margin = 1 << 20;

std::string room_for_copy(sqlite3_file* file, sqlite3_file* journal, const fs::path& folder) {
    sqlite3_int64 file_size = 0, journal_size = 0;
    if (file->pMethods->xFileSize(file, &file_size) != SQLITE_OK ||
        journal->pMethods->xFileSize(journal, &journal_size) != SQLITE_OK)
        return "unable to read the sizes of the file and its journal";
    const std::uint64_t need =
        static_cast<std::uint64_t>(file_size) + static_cast<std::uint64_t>(journal_size) + copy_margin;
    const auto free = free_bytes(folder);
    if (!free) return "unable to read the free space beside the file";
    if (*free < need)
        return "not enough free space for a copy of the file with its journal (" + megabytes(need) + " needed, " +
               megabytes(*free) + " free)";
    return "";
}

}  // namespace

database_check_outcome database_check::check_copy(int busy_timeout_ms, bool* again) {
    database_check_outcome out;
    out.hot_journal = true;
    const fs::path folder = real_.parent_path();
    const std::string name = real_.filename().string();
    copy_folder copy(folder, name);
    if (!copy.made()) {
        out.unchecked =
            "unable to make a folder for a copy of the file with its journal: " + os_error_text(copy.error());
        return out;
    }

    // The file and its journal, read through SQLite's own handles while a shared lock on the
    // file keeps any other program from rolling it back (or writing it) under the copy.
    std::string why;
    copy_state state = copy_state::failed;
    {
        sqlite3* src = nullptr;
        int rc = open_check_connection(real_, SQLITE_OPEN_READONLY, busy_timeout_ms, &src);
        if (!src) {
            out.interrupted = true;
            return out;
        }
        sqlite3_file* f = nullptr;
        if (rc == SQLITE_OK) rc = sqlite3_file_control(src, "main", SQLITE_FCNTL_FILE_POINTER, &f);
        if (rc != SQLITE_OK || !f || !f->pMethods) {
            why = "unable to open the file: " + sqlite_words(src, rc);
        } else {
            const auto deadline = check_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
            while ((rc = f->pMethods->xLock(f, SQLITE_LOCK_SHARED)) == SQLITE_BUSY && !stopping_ &&
                   check_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (stopping_) {
                state = copy_state::stopped;
            } else if (rc == SQLITE_BUSY) {
                state = copy_state::busy;
            } else if (rc != SQLITE_OK) {
                why = std::string("unable to lock the file: ") + sqlite3_errstr(rc);
            } else {
                int reserved = 0;
                (void)f->pMethods->xCheckReservedLock(f, &reserved);
                sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
                const std::string journal_name = real_.string() + "-journal";
                const std::string wal_name = real_.string() + "-wal";
                sqlite3_filename names =
                    sqlite3_create_filename(real_.c_str(), journal_name.c_str(), wal_name.c_str(), 0, nullptr);
                auto* j = static_cast<sqlite3_file*>(sqlite3_malloc(vfs ? vfs->szOsFile : 0));
                int out_flags = 0;
                int jrc = SQLITE_CANTOPEN;
                if (reserved) {
                    // A writer of another program is at work: what looked hot is its live journal.
                    state = copy_state::not_hot;
                } else if (names && j && vfs) {
                    std::memset(j, 0, static_cast<std::size_t>(vfs->szOsFile));
                    jrc = vfs->xOpen(vfs, sqlite3_filename_journal(names), j,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL, &out_flags);
                    if (jrc != SQLITE_OK) {
                        // Rolled back by another program meanwhile.
                        state = copy_state::not_hot;
                    } else if (auto room = room_for_copy(f, j, copy.folder()); !room.empty()) {
                        why = room;
                        state = copy_state::failed;
                    } else if (int err = copy_handle(f, copy.file(), stopping_, &why); err != 0) {
                        if (err > 0) why = "unable to copy the file: " + os_error_text(err);
                        state = err == EINTR && stopping_ ? copy_state::stopped : copy_state::failed;
                    } else if (int jerr = copy_handle(j, copy.file().string() + "-journal", stopping_, &why);
                               jerr != 0) {
                        if (jerr > 0) why = "unable to copy the journal: " + os_error_text(jerr);
                        state = jerr == EINTR && stopping_ ? copy_state::stopped : copy_state::failed;
                    } else {
                        state = copy_state::done;
                    }
                    if (jrc == SQLITE_OK && j->pMethods) j->pMethods->xClose(j);
                } else {
                    why = "out of memory";
                }
                sqlite3_free(j);
                sqlite3_free_filename(names);
                (void)f->pMethods->xUnlock(f, SQLITE_LOCK_NONE);
            }
        }
        close_check_connection(src);
    }
    switch (state) {
        case copy_state::done: break;
        case copy_state::stopped: out.interrupted = true; return out;
        case copy_state::not_hot:
            // Another program rolled it back or writes it: the check starts over on the file.
            out.unchecked = "another program wrote the file while it was being copied";
            out.held = true;
            *again = true;
            return out;
        case copy_state::busy:
            out.unchecked = "another program keeps the file locked";
            out.held = true;
            *again = true;
            return out;
        case copy_state::failed:
            out.unchecked = "unable to check a copy of the file rolled back from its journal: " + why;
            return out;
    }

    // SQLite rolls the copy back at its first read, as it would the file; then the copy is checked.
    sqlite3* db = nullptr;
    first_row_answer a;
    a.rc = open_check_connection(copy.file(), SQLITE_OPEN_READWRITE, busy_timeout_ms, &db);
    if (!db) {
        out.interrupted = true;
        return out;
    }
    if (a.rc == SQLITE_OK) {
        if (database_test_hooks::before_check) database_test_hooks::before_check(db, false);
        a = first_row(db, "PRAGMA quick_check");
    } else {
        a.words = sqlite_words(db, a.rc);
    }
    database_check_outcome judged = judge(a, false, stopping_);
    judged.hot_journal = true;
    if (judged.damage.empty() && judged.unchecked.empty() && !judged.interrupted) {
        first_row_answer v = first_row(db, "PRAGMA user_version");
        if (v.rc == SQLITE_OK) judged.user_version = static_cast<int>(v.number);
    } else if (!judged.unchecked.empty()) {
        judged.unchecked = "unable to check a copy of the file rolled back from its journal: " + judged.unchecked;
    }
    close_check_connection(db);
    return judged;
}

bool database_check::wait_full_check_due() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!answered_ && !stopping_) return true;
        // The store rests closed between uses: the daily check waits for its time whether or not
        // a connection is open, for as long as the file is the store.
        if (stopping_ || retired_ || !passed_) {
            // The thread ends here; the next open starts another when there is more to check.
            running_ = false;
            return false;
        }
        const auto timing = check_timing();
        const auto at = std::max(next_full_, last_write_ + timing.full_idle);
        if (schedule_now() >= at) return true;
        if (database_test_hooks::schedule_now)
            wake_.wait_for(lock, std::chrono::milliseconds(5));
        else
            wake_.wait_until(lock, at);
    }
}

void database_check::run(int busy_timeout_ms) {
    for (;;) {
        bool quick;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quick = !answered_;
        }
        if (quick) {
            database_check_outcome out = run_quick(busy_timeout_ms);
            reports_.outcome(false, out);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                passed_ = out.damage.empty() && out.unchecked.empty() && !out.interrupted;
                interrupted_ = out.interrupted;
                answered_ = true;
                telling_ = true;
            }
            told_of_answer();
        }
        if (!wait_full_check_due()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!answered_) continue;  // forgotten meanwhile: the quick check again
        }
        // The daily full check: a reader does not hold writers back in WAL mode, and it runs
        // only after a while without writes.
        database_check_outcome out = run_one("PRAGMA integrity_check(1)", true, busy_timeout_ms);
        if (out.interrupted) continue;  // stopped: the wait says whether it is for good
        {
            // A check that could not run (a lock held too long) is tried again after the next
            // quiet spell.
            std::lock_guard<std::mutex> lock(mutex_);
            const auto timing = check_timing();
            next_full_ = schedule_now() + (out.unchecked.empty() ? timing.full_interval : timing.full_idle);
        }
        reports_.outcome(true, out);
    }
}

}  // namespace mirv
