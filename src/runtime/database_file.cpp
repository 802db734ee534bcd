#include "runtime/database_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/base_dirs.hpp"
#include "runtime/file_io.hpp"
#include "runtime/page_cache.hpp"
#include "runtime/paths.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

using check_clock = std::chrono::steady_clock;

// A commit waits at most this long for the integrity check; a check that has not answered by
// then (a very large file on a very slow disk) lets that write and every later one through
// rather than stall the program.
constexpr auto check_wait_limit = std::chrono::milliseconds(60'000);
// The daily full check: once a day, after no write has come for this long.
constexpr auto full_check_idle = std::chrono::milliseconds(5 * 60'000);
constexpr auto full_check_interval = std::chrono::milliseconds(24 * 3600'000);
// SQLite checkpoints a WAL of this many pages after a commit (its own default).
constexpr int checkpoint_pages = 1000;

database_test_hooks::check_timing check_timing() {
    if (database_test_hooks::timing) return database_test_hooks::timing();
    return {check_wait_limit, full_check_idle, full_check_interval};
}

// What is at `p` (lstat, never followed, never opened) when it cannot be a database file or a
// companion of one: "folder", "link", "not_regular"; empty for a regular file or nothing.
std::string kind_problem(const fs::path& p, std::string* what) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "";
    if (S_ISREG(st.st_mode)) return "";
    if (S_ISDIR(st.st_mode)) {
        *what = p.string() + " is a folder";
        return "folder";
    }
    if (S_ISLNK(st.st_mode)) {
        *what = p.string() + " is a symbolic link";
        return "link";
    }
    const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "not a regular file";
    *what = p.string() + " is " + kind;
    return "not_regular";
}

// The first place among the file and its companions where kind_problem finds one: what it
// found ("folder", "link", "not_regular"; empty when none), `part` the companion's suffix (empty
// for the file itself) and `what` its words.
std::string store_kind_problem(const fs::path& real, std::string* part, std::string* what) {
    for (const char* suffix :
         {"", database_companion_suffixes[0], database_companion_suffixes[1], database_companion_suffixes[2]}) {
        std::string cause = kind_problem(real.string() + suffix, what);
        if (cause.empty()) continue;
        *part = suffix;
        return cause;
    }
    return "";
}

// Bytes 18 and 19 of the header: 2 and 2 in WAL mode. Read without blocking (the caller has
// found a regular file there) and without following a link. Nothing for a file shorter than a
// header (a new, empty file) or one that cannot be read here.
std::optional<bool> wal_mode_of(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    unsigned char header[100];
    ssize_t n = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    if (n < static_cast<ssize_t>(sizeof header)) return std::nullopt;
    return header[18] == 2 && header[19] == 2;
}

// The companions of a file this user owns and may write, set to 0600 where another mode was left
// (SQLite gives them the mode of the file at the time it made them: a read-only file's are
// read-only, and would keep the writer from writing once the file itself is writable again).
void own_companions_private(const fs::path& real) {
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path p = real.string() + suffix;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if ((st.st_mode & 07777) != 0600) (void)::chmod(p.c_str(), 0600);
    }
}

bool damage_code(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string user_name(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
    return std::to_string(uid);
}

bool on_read_only_disk(const fs::path& p) {
    struct statvfs vfs {};
    return ::statvfs(p.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY);
}

// What this user may do with an existing file or folder. Its own file: as its mode says (so that
// a file made read-only stays read-only even for the superuser); a folder, and another user's
// file: as the system answers (the superuser may write a folder of mode 0500).
struct access_rights {
    bool read = false;
    bool write = false;
    bool own = false;
    bool read_only_disk = false;
};

access_rights rights_of(const fs::path& p, const struct stat& st, bool folder) {
    access_rights r;
    r.own = st.st_uid == ::geteuid();
    r.read_only_disk = on_read_only_disk(p);
    const int read_mode = folder ? (R_OK | X_OK) : R_OK;
    const int write_mode = folder ? (W_OK | X_OK) : W_OK;
    if (r.own && !folder) {
        r.read = (st.st_mode & S_IRUSR) != 0;
        r.write = (st.st_mode & S_IWUSR) != 0;
    } else {
        r.read = ::access(p.c_str(), read_mode) == 0;
        r.write = ::access(p.c_str(), write_mode) == 0;
    }
    if (r.read_only_disk) r.write = false;
    return r;
}

// SQLite's message for a failed call on `db` (or for the code alone).
std::string sqlite_words(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

}  // namespace

// The record of one file, shared by every connection on it. Records live as long as the process
// (the registry keeps them), so the check's thread may use `this`.
class database_file {
public:
    explicit database_file(fs::path real) : real_(std::move(real)), last_write_(check_clock::now()) {}
    database_file(const database_file&) = delete;
    database_file& operator=(const database_file&) = delete;
    ~database_file() {
        stop_checks();
        if (check_.joinable()) check_.join();
    }

    const fs::path& path() const { return real_; }

    database_status status() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }

    bool set_aside() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_aside_;
    }

    // Why a write must not go through; nothing when it may.
    const char* refusal() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (set_aside_ || status_.condition == database_condition::damaged) return damaged_refusal;
        if (status_.condition == database_condition::read_only) return read_only_refusal;
        return nullptr;
    }

    // Whether the WAL may be copied into the file: only once the check found it sound.
    bool may_checkpoint() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return passed_ && !set_aside_ && status_.condition != database_condition::damaged;
    }

    // True when this changed the record (it was not damaged before).
    bool mark_damaged(const std::string& detail) {
        bool changed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            changed = mark_damaged_locked(detail);
        }
        if (changed) wake_.notify_all();
        return changed;
    }

    void mark_read_only(const std::string& cause, const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition == database_condition::damaged) return;
        status_.condition = database_condition::read_only;
        status_.cause = cause;
        status_.detail = detail;
    }

    void mark_unusable(const std::string& cause, const std::string& part, const std::string& owner,
                       const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition == database_condition::damaged) return;
        status_.condition = database_condition::unusable;
        status_.cause = cause;
        status_.part = part;
        status_.owner = owner;
        status_.detail = detail;
    }

    // Back to ok before an open looks at the file again (only a damaged file stays as it is).
    void clear_unusable() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition != database_condition::unusable) return;
        database_status fresh;
        fresh.checked = status_.checked;
        fresh.user = status_.user;
        fresh.check_waits = status_.check_waits;
        status_ = std::move(fresh);
    }

    void mark_set_aside() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_aside_ = true;
        }
        stop_checks();
    }

    // Whether `st` is still the file found damaged: nothing here writes a damaged file, so
    // another device, inode, size or change time is another file put in its place.
    bool is_damaged_file(const struct stat& st) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition != database_condition::damaged) return false;
        const struct stat& d = damaged_as_;
        return d.st_dev == st.st_dev && d.st_ino == st.st_ino && d.st_size == st.st_size &&
               d.st_mtim.tv_sec == st.st_mtim.tv_sec && d.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
               d.st_ctim.tv_sec == st.st_ctim.tv_sec && d.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
    }

    // The file the record is about, once one was opened: another one at the path (the first moved
    // away, a new one made there) is another file with a record of its own.
    void note_identity(dev_t dev, ino_t ino) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (identity_known_) return;
        identity_known_ = true;
        dev_ = dev;
        ino_ = ino;
    }
    bool is_other_file(const struct stat& st) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return identity_known_ && (dev_ != st.st_dev || ino_ != st.st_ino);
    }

    void set_user(std::string user) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.user = std::move(user);
    }

    // Starts the check's thread unless it runs: the quick check once, then the daily full check
    // for as long as connections are open on the file.
    void start_check(int busy_timeout_ms);

    bool wait_checked(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return checked_cv_.wait_for(lock, timeout, [this] { return status_.checked; });
    }

    // Waits for the quick check without a limit (an open that must not write before it has
    // passed); false when it was stopped before it answered.
    bool wait_check_answered() {
        std::unique_lock<std::mutex> lock(mutex_);
        checked_cv_.wait(lock, [this] { return status_.checked; });
        return !interrupted_;
    }

    // A commit: waits for the quick check unless it has answered, or an earlier commit has
    // already waited the limit out.
    void before_commit() {
        std::unique_lock<std::mutex> lock(mutex_);
        last_write_ = check_clock::now();
        if (status_.checked || waited_out_) return;
        ++status_.check_waits;
        const auto limit = check_timing().commit_wait;
        if (!checked_cv_.wait_for(lock, limit, [this] { return status_.checked || waited_out_; })) {
            waited_out_ = true;
            checked_cv_.notify_all();
        }
    }

    void connection_opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
    }
    void connection_closed() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --connections_;
        }
        wake_.notify_all();
    }

    // Interrupts the check that runs and ends the daily ones; a commit waiting for the quick
    // check goes on.
    void stop_checks() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (checking_) sqlite3_interrupt(checking_);
        }
        wake_.notify_all();
        checked_cv_.notify_all();
    }

private:
    // mark_damaged with `mutex_` held.
    bool mark_damaged_locked(const std::string& detail) {
        if (status_.condition == database_condition::damaged) return false;
        (void)::lstat(real_.c_str(), &damaged_as_);
        status_.condition = database_condition::damaged;
        status_.cause = "damaged";
        status_.part.clear();
        status_.owner.clear();
        status_.detail = detail;
        return true;
    }

    struct check_outcome {
        std::string damage;     // what the check found wrong
        std::string unchecked;  // why it could not run
        bool interrupted = false;
    };
    check_outcome run_one(const char* pragma, bool full, int busy_timeout_ms);
    void run_checks(int busy_timeout_ms);
    void finish_quick_check(const check_outcome& out);
    // Sleeps until the daily check is due and the file has been idle long enough; false when
    // the checks are to end (quitting, no connection left, the file damaged or set aside), and
    // then the thread counts as ended.
    bool wait_full_check_due();

    const fs::path real_;
    mutable std::mutex mutex_;
    std::condition_variable checked_cv_;
    std::condition_variable wake_;  // the daily check's sleep
    database_status status_;
    bool set_aside_ = false;
    struct stat damaged_as_ {};  // the file as it was when found damaged
    bool identity_known_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool passed_ = false;       // the quick check found the file sound (or could not look)
    bool interrupted_ = false;  // the quick check was stopped before it answered
    bool waited_out_ = false;   // a commit waited the limit out: no commit waits any more
    bool check_running_ = false;
    std::atomic<bool> stopping_{false};
    sqlite3* checking_ = nullptr;  // the connection of the check that runs, for sqlite3_interrupt
    int connections_ = 0;
    check_clock::time_point last_write_;
    // When the next daily check is due (the first: once the file has been quiet after the start).
    check_clock::time_point next_full_{};
    std::thread check_;
};

namespace {

struct registry {
    std::mutex mutex;
    std::vector<std::function<void()>> listeners;
    std::unordered_map<sqlite3*, std::shared_ptr<database_file>> connections;
    std::map<fs::path, std::shared_ptr<database_file>> files;  // the current record of each file
    std::vector<std::shared_ptr<database_file>> set_aside;     // records of files set aside
    std::vector<std::shared_ptr<database_file>> replaced;      // records of files moved away
};

registry& files() {
    static registry r;
    return r;
}

void notify_change() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        listeners = files().listeners;
    }
    for (auto& l : listeners) l();
}

// The record of the file now at `real` (`st`: its lstat, or null when there is none). A damaged
// file moved away by hand and another put in its place (or none) gets a new record, and the
// connections of the old one open again. So does any file moved away for another one: the new
// file has not been checked.
std::shared_ptr<database_file> record_for(const fs::path& real, const struct stat* st) {
    std::lock_guard<std::mutex> lock(files().mutex);
    auto& slot = files().files[real];
    if (slot && slot->status().condition == database_condition::damaged && !(st && slot->is_damaged_file(*st))) {
        slot->mark_set_aside();
        files().set_aside.push_back(slot);
        slot.reset();
    }
    if (slot && st && slot->is_other_file(*st)) {
        files().replaced.push_back(slot);
        slot.reset();
    }
    if (!slot) {
        slot = std::make_shared<database_file>(real);
        slot->set_user(user_name(::geteuid()));
    }
    return slot;
}

std::shared_ptr<database_file> record_of(sqlite3* db) {
    std::lock_guard<std::mutex> lock(files().mutex);
    auto it = files().connections.find(db);
    return it == files().connections.end() ? nullptr : it->second;
}

// The progress handler of a check: nonzero (stop) once the checks are to end.
int check_stopped(void* data) { return static_cast<std::atomic<bool>*>(data)->load() ? 1 : 0; }

// Commits wait for the integrity check (once), then go through only while the file may be
// written.
int commit_gate(void* data) {
    auto* file = static_cast<database_file*>(data);
    file->before_commit();
    return file->refusal() ? 1 : 0;
}

// After a commit: the WAL is copied into the file as SQLite would do it by itself, but only once
// the file has been found sound.
int checkpoint_gate(void* data, sqlite3* db, const char* schema, int pages) {
    auto* file = static_cast<database_file*>(data);
    if (pages >= checkpoint_pages && file->may_checkpoint())
        (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

// A connection that reads only, changes nothing when it closes and follows no link.
int open_reader(const fs::path& real, int busy_timeout_ms, sqlite3** out) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(real.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_timeout(db, busy_timeout_ms);
    }
    *out = db;
    return rc;
}

// PRAGMA user_version through its own reader: the version, or the failure's code and words.
struct version_read {
    int version = 0;
    int rc = SQLITE_OK;
    std::string words;
};

version_read read_version(const fs::path& real, int busy_timeout_ms) {
    version_read out;
    sqlite3* db = nullptr;
    out.rc = open_reader(real, busy_timeout_ms, &db);
    if (out.rc == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        out.rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
        if (out.rc == SQLITE_OK) {
            out.rc = sqlite3_step(st);
            if (out.rc == SQLITE_ROW) {
                out.version = sqlite3_column_int(st, 0);
                out.rc = SQLITE_OK;
            }
        }
        if (out.rc != SQLITE_OK) out.words = sqlite_words(db, out.rc);
        sqlite3_finalize(st);
    } else {
        out.words = sqlite_words(db, out.rc);
    }
    sqlite3_close_v2(db);
    return out;
}

// Something is at `p` (what cannot be looked at counts as there: it is not ours to take).
bool path_taken(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

void database_file::start_check(int busy_timeout_ms) {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (check_running_ || set_aside_ || status_.condition == database_condition::damaged) return;
        if (stopping_ && status_.checked) return;
        finished = std::move(check_);
        check_running_ = true;
        try {
            check_ = std::thread([this, busy_timeout_ms] { run_checks(busy_timeout_ms); });
        } catch (const std::system_error&) {
            check_running_ = false;
            // No thread: the writes are not held back for a check that never runs.
            status_.checked = true;
            passed_ = true;
            checked_cv_.notify_all();
        }
    }
    // The thread of an earlier run of checks has ended its work (it had no connection left).
    if (finished.joinable()) finished.join();
}

database_file::check_outcome database_file::run_one(const char* pragma, bool full, int busy_timeout_ms) {
    check_outcome out;
    sqlite3* db = nullptr;
    int rc = open_reader(real_, busy_timeout_ms, &db);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            sqlite3_close_v2(db);
            out.interrupted = true;
            return out;
        }
        checking_ = db;
    }
    if (rc == SQLITE_OK) size_page_cache(db, page_cache_use::check);
    if (rc == SQLITE_OK && database_test_hooks::before_check) database_test_hooks::before_check(db, full);
    // Stopped at once, also when the stop came between two statements (an interrupt then would
    // be forgotten by the next statement).
    if (rc == SQLITE_OK) sqlite3_progress_handler(db, 1000, &check_stopped, &stopping_);
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, pragma, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        // One row "ok" for a sound file; else one row per problem found.
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            std::string first = text ? text : "";
            if (first != "ok")
                out.damage = std::string("database disk image is malformed (") +
                             (full ? "integrity_check" : "quick_check") + ": " + first + ")";
            rc = SQLITE_OK;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        checking_ = nullptr;
        // Stopped while it ran: whatever it answered is not an answer.
        if (stopping_) out.interrupted = true;
    }
    if ((rc & 0xff) == SQLITE_INTERRUPT) out.interrupted = true;
    if (rc != SQLITE_OK && !out.interrupted) (damage_code(rc) ? out.damage : out.unchecked) = sqlite_words(db, rc);
    if (out.interrupted) out.damage.clear();
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return out;
}

void database_file::run_checks(int busy_timeout_ms) {
    bool quick_done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quick_done = status_.checked;
    }
    if (!quick_done) finish_quick_check(run_one("PRAGMA quick_check", false, busy_timeout_ms));
    // The daily full check: a reader does not hold writers back in WAL mode, and it runs only
    // after a while without writes.
    while (wait_full_check_due()) {
        check_outcome out = run_one("PRAGMA integrity_check(1)", true, busy_timeout_ms);
        if (out.interrupted) continue;  // stopped: the wait says whether it is for good
        const auto timing = check_timing();
        {
            // A check that could not run (a lock held too long) is tried again after the next
            // quiet spell.
            std::lock_guard<std::mutex> lock(mutex_);
            next_full_ = check_clock::now() + (out.unchecked.empty() ? timing.full_interval : timing.full_idle);
        }
        if (!out.damage.empty() && mark_damaged(out.damage)) notify_change();
    }
}

bool database_file::wait_full_check_due() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_ || set_aside_ || connections_ <= 0 || status_.condition == database_condition::damaged ||
            !passed_) {
            // The thread ends here; the next open starts another when there is more to check.
            check_running_ = false;
            return false;
        }
        const auto idle_until = last_write_ + check_timing().full_idle;
        const auto at = std::max(next_full_, idle_until);
        if (check_clock::now() >= at) return true;
        wake_.wait_until(lock, at);
    }
}

void database_file::finish_quick_check(const check_outcome& out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!out.unchecked.empty() && status_.detail.empty())
            status_.detail = "integrity check not run: " + out.unchecked;
        if (!out.damage.empty()) (void)mark_damaged_locked(out.damage);
        // A check that could not run (the file cannot be read here, a lock held too long) finds
        // nothing: the statements of the connections report what they meet themselves.
        passed_ = out.damage.empty() && !out.interrupted;
        interrupted_ = out.interrupted;
        status_.checked = true;
    }
    checked_cv_.notify_all();
    notify_change();
}

bool database_connection::stale() const { return file && file->set_aside(); }

bool database_connection::moved() const {
    if (!file) return false;
    struct stat st {};
    if (::lstat(file->path().c_str(), &st) != 0) return true;
    return st.st_dev != device || st.st_ino != inode;
}

result<fs::path> database_real_path(const fs::path& path) {
    const fs::path p = path.lexically_normal();
    if (!p.is_absolute() || !p.has_filename()) return fail("invalid database path: " + path.string());
    auto below = [&p](const fs::path& base) -> std::optional<fs::path> {
        fs::path rel = p.lexically_relative(base.lexically_normal());
        if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
        return rel;
    };
    // Below the per-user folder: below its real path, as fixed at start.
    if (auto named = app_data_dir()) {
        if (auto rel = below(*named)) {
            auto real = real_app_data_dir();
            if (!real) return real.err();
            return *real / *rel;
        }
    }
    // Anywhere else (a tool's or a test's own file): below its folder's real path.
    std::error_code ec;
    fs::path folder = fs::canonical(p.parent_path(), ec);
    if (ec) return fail("unable to open database file: " + p.parent_path().string() + ": " + ec.message());
    return folder / p.filename();
}

result<database_connection> open_database_file(const fs::path& path, const database_open_options& options) {
    auto real = database_real_path(path);
    if (!real) return real.err();
    struct stat st {};
    const bool exists = ::lstat(real->c_str(), &st) == 0;
    auto file = record_for(*real, exists ? &st : nullptr);
    file->clear_unusable();
    if (auto s = file->status(); s.condition == database_condition::damaged)
        return fail(s.detail + ": " + path.string());

    if (!exists && !(options.may_write && options.create))
        return fail("unable to open database file: " + path.string() + " does not exist");
    // Nothing but regular files is opened: a link could lead anywhere, and a FIFO, a socket or a
    // device would hold the opening thread or feed SQLite what is not a database. The file's
    // companions likewise, since SQLite opens them by name.
    std::string part, what;
    if (const std::string cause = store_kind_problem(*real, &part, &what); !cause.empty()) {
        file->mark_unusable(cause, part, "", what);
        return fail("unable to open database file: " + path.string() + part +
                    (cause == "folder" ? " is a folder"
                     : cause == "link" ? " is a symbolic link"
                                       : " is not a regular file"));
    }
    bool writable_own = false;
    if (exists) {
        const access_rights rights = rights_of(*real, st, false);
        if (!rights.read) {
            const char* cause = rights.own ? "no_permission" : "other_owner";
            const std::string owner = rights.own ? "" : user_name(st.st_uid);
            file->mark_unusable(cause, "", owner, "unable to read " + real->string());
            return fail(std::string("unable to open database file: ") +
                        (rights.own ? "permission denied" : "owned by " + owner) + ": " + path.string());
        }
        // Whoever asks: a file nobody here may write is read-only for every connection, and
        // another user's such file is not opened at all (a reader would still leave its log
        // files beside it).
        if (!rights.write) {
            if (rights.read_only_disk) {
                file->mark_read_only("read_only_disk", real->string() + " is on a read-only file system");
            } else if (!rights.own) {
                const std::string owner = user_name(st.st_uid);
                file->mark_unusable("other_owner", "", owner, real->string() + " is owned by " + owner);
                return fail("unable to write database file: owned by " + owner + ": " + path.string());
            } else {
                file->mark_read_only("read_only_file", real->string() + " is read-only");
            }
        }
        writable_own = rights.write && rights.own;
    }
    const database_status standing = file->status();
    bool read_only = !options.may_write || standing.condition == database_condition::read_only;
    // What a read-only run made (SQLite gives a new -wal and -shm the file's mode, and that of a
    // read-only file is read-only) must not keep this writable run from writing.
    if (writable_own) own_companions_private(*real);

    int version = 0;
    if (exists) {
        version_read v = read_version(*real, options.busy_timeout_ms);
        if (damage_code(v.rc)) {
            if (file->mark_damaged(v.words)) notify_change();
            return fail(v.words + ": " + path.string());
        }
        // Any other failure to read it is the real open's to report.
        if (v.rc == SQLITE_OK) version = v.version;
    }
    if (options.newest_schema > 0 && version > options.newest_schema) read_only = true;

    // The switch to WAL writes to the file: a file not in WAL mode yet is checked first, and a
    // damaged one is never switched (nor written at all).
    if (!read_only && exists && !wal_mode_of(*real).value_or(true)) {
        file->start_check(options.busy_timeout_ms);
        if (!file->wait_check_answered())
            return fail("unable to open database file: its integrity check was stopped: " + path.string());
        if (auto s = file->status(); s.condition == database_condition::damaged) {
            return fail(s.detail + ": " + path.string());
        }
    }

    const int flags =
        (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0)) |
        SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(real->c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = sqlite_words(db, rc);
        sqlite3_close_v2(db);
        if (damage_code(rc) && file->mark_damaged(text)) notify_change();
        return fail(text);
    }
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    if (!read_only) {
        char* err = nullptr;
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string text = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            sqlite3_close_v2(db);
            if (damage_code(rc) && file->mark_damaged(text)) notify_change();
            return fail(text);
        }
        sqlite3_commit_hook(db, &commit_gate, file.get());
        sqlite3_wal_hook(db, &checkpoint_gate, file.get());
    }
    size_page_cache(db, page_cache_use::connection);
    database_connection out{db, version, read_only, file};
    // The file it was opened on, as found right after the open (made by it, perhaps).
    struct stat opened {};
    if (::lstat(real->c_str(), &opened) == 0) {
        out.device = opened.st_dev;
        out.inode = opened.st_ino;
        file->note_identity(opened.st_dev, opened.st_ino);
    }
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().connections[db] = file;
    }
    file->connection_opened();
    file->start_check(options.busy_timeout_ms);
    return out;
}

void close_database_connection(database_connection& c) {
    if (!c.db) return;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().connections.erase(c.db);
    }
    // The WAL is copied into the file only once the file has been found sound.
    if (!c.file || !c.file->may_checkpoint()) sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(c.db);
    c.db = nullptr;
    if (c.file) c.file->connection_closed();
}

std::optional<int> database_user_version(const fs::path& path) {
    auto real = database_real_path(path);
    if (!real) return std::nullopt;
    std::string part, what;
    if (!store_kind_problem(*real, &part, &what).empty()) return std::nullopt;
    version_read v = read_version(*real, 5000);
    if (v.rc != SQLITE_OK) return std::nullopt;
    return v.version;
}

result<void> database_may_write(sqlite3* db, sqlite3_stmt* stmt) {
    if (!stmt || sqlite3_stmt_readonly(stmt)) return {};
    auto file = record_of(db);
    if (!file) return {};
    if (const char* why = file->refusal()) return fail(why);
    return {};
}

std::string database_failure_text(sqlite3* db, int rc) {
    if (!db) return {};
    auto file = record_of(db);
    if (!file) return {};
    if (damage_code(rc) || damage_code(sqlite3_errcode(db))) {
        if (file->mark_damaged(sqlite3_errmsg(db))) notify_change();
        return {};
    }
    const int code = sqlite3_extended_errcode(db);
    if (code == SQLITE_CONSTRAINT_COMMITHOOK || (code & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_READONLY) {
        if (const char* why = file->refusal()) return why;
    }
    return {};
}

database_status database_status_of(const fs::path& path) {
    if (auto real = database_real_path(path)) {
        std::lock_guard<std::mutex> lock(files().mutex);
        if (auto it = files().files.find(*real); it != files().files.end()) return it->second->status();
    }
    database_status none;
    none.user = user_name(::geteuid());
    return none;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the flag: the same test, then a plain rename (nothing else renames
    // in this folder meanwhile).
    if (path_taken(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

result<std::string> free_damaged_name(const fs::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const fs::path folder = path.parent_path();
    const std::string stem = path.stem().string() + "-damaged-" + stamp;
    const std::string ext = path.extension().string();
    for (int n = 1; n < 100; ++n) {
        const std::string name = stem + (n > 1 ? "-" + std::to_string(n) : "") + ext;
        bool taken = path_taken(folder / name);
        for (const char* suffix : database_companion_suffixes) taken = taken || path_taken(folder / (name + suffix));
        if (!taken) return name;
    }
    return fail("no free name beside " + path.string());
}

result<fs::path> set_aside_damaged_database(const fs::path& path) {
    auto real = database_real_path(path);
    if (!real) return real.err();
    std::shared_ptr<database_file> file;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        if (auto it = files().files.find(*real); it != files().files.end()) file = it->second;
    }
    if (!file || file->status().condition != database_condition::damaged)
        return fail("the database file is not damaged: " + path.string());

    auto name = free_damaged_name(*real);
    if (!name) return name.err();
    const fs::path aside = real->parent_path() / *name;
    // The companions first: a log left under the old name would be read into (or rolled back
    // onto) the new file made there. Each one moved is moved back when a later rename fails.
    std::vector<std::pair<fs::path, fs::path>> moved;
    auto undo = [&moved] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)rename_no_replace(it->second, it->first);
    };
    for (const char* suffix : database_companion_suffixes) {
        const fs::path from = real->string() + suffix, to = aside.string() + suffix;
        if (!path_taken(from)) continue;
        if (int err = rename_no_replace(from, to)) {
            undo();
            return fail("unable to move " + from.string() + ": " + std::generic_category().message(err));
        }
        moved.emplace_back(from, to);
    }
    if (int err = rename_no_replace(*real, aside)) {
        undo();
        return fail("unable to move " + path.string() + ": " + std::generic_category().message(err));
    }
    // The new names on the disk before a new file is made under the old one.
    if (auto synced = sync_directory(real->parent_path()); !synced)
        std::fprintf(stderr, "[database] unable to sync %s: %s\n", real->parent_path().c_str(),
                     synced.error_text().c_str());
    file->mark_set_aside();
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().files.erase(*real);
        files().set_aside.push_back(file);
    }
    notify_change();
    return path.parent_path() / aside.filename();
}

// ---- a restored file renamed into a file's place (runtime/store_restore.cpp) ----
void forget_replaced_database(const fs::path& path) {
    auto real = database_real_path(path);
    if (!real) return;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        auto it = files().files.find(*real);
        if (it == files().files.end()) return;
        it->second->mark_set_aside();
        files().set_aside.push_back(it->second);
        files().files.erase(it);
    }
    notify_change();
}

void on_database_status_change(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(files().mutex);
    files().listeners.push_back(std::move(listener));
}

bool wait_database_checked(const fs::path& path, std::chrono::milliseconds timeout) {
    auto real = database_real_path(path);
    if (!real) return false;
    std::shared_ptr<database_file> file;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        if (auto it = files().files.find(*real); it != files().files.end()) file = it->second;
    }
    return file && file->wait_checked(timeout);
}

void interrupt_database_checks() {
    std::vector<std::shared_ptr<database_file>> all;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        for (auto& [path, file] : files().files) all.push_back(file);
        all.insert(all.end(), files().set_aside.begin(), files().set_aside.end());
        all.insert(all.end(), files().replaced.begin(), files().replaced.end());
    }
    for (auto& file : all) file->stop_checks();
}

std::optional<folder_problem> data_folder_problem() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    folder_problem p;
    p.user = user_name(::geteuid());
    auto cause_at = [&p](const fs::path& at, int err) {
        struct stat st {};
        const bool there = ::stat(at.c_str(), &st) == 0;
        p.path = at;
        if (err == EROFS) {
            p.cause = "read_only_disk";
        } else if (err == ENOTDIR) {
            p.cause = "not_a_folder";
        } else if (there && st.st_uid != ::geteuid()) {
            p.cause = "other_owner";
            p.owner = user_name(st.st_uid);
        } else {
            p.cause = "no_permission";
        }
    };
    if (int err = make_private_dirs(*dir)) {
        // The folder that could not take the next one below it (or the file in the way).
        fs::path at = *dir;
        std::error_code ec;
        if (err == ENOTDIR) {
            fs::path walk;
            for (const auto& part : dir->lexically_normal()) {
                walk /= part;
                if (fs::exists(walk, ec) && !fs::is_directory(walk, ec)) {
                    at = walk;
                    break;
                }
            }
        } else {
            while (at.has_relative_path() && !fs::exists(at, ec)) at = at.parent_path();
        }
        cause_at(at, err);
        p.detail = "cannot create " + dir->string() + ": " + std::generic_category().message(err);
        return p;
    }
    std::error_code ec;
    fs::path real = fs::canonical(*dir, ec);
    if (ec) {
        cause_at(*dir, ec.value());
        p.detail = "cannot resolve " + dir->string() + ": " + ec.message();
        return p;
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
        int err = errno;
        cause_at(*dir, err);
        p.detail = "cannot read " + real.string() + ": " + std::generic_category().message(err);
        return p;
    }
    const access_rights rights = rights_of(real, st, true);
    if (rights.read && rights.write) return std::nullopt;
    p.path = *dir;
    if (rights.read_only_disk) {
        p.cause = "read_only_disk";
    } else if (!rights.own) {
        p.cause = "other_owner";
        p.owner = user_name(st.st_uid);
    } else {
        p.cause = "no_permission";
    }
    p.detail = "cannot write " + real.string() + " (" + p.cause + ")";
    return p;
}

}  // namespace mirv
