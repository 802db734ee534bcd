#include "runtime/database_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/base_dirs.hpp"
#include "runtime/database_check.hpp"
#include "runtime/file_io.hpp"
#include "runtime/page_cache.hpp"
#include "runtime/paths.hpp"
#include "runtime/stamped_names.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

// SQLite checkpoints a WAL of this many pages after a commit (its own default).
constexpr int checkpoint_pages = 1000;
// How long an open waits for the connections on a file moved away to close, when that file's
// shared-memory index still lies at the store's path (see `open_database_file`).
constexpr auto release_wait_limit = std::chrono::milliseconds(10'000);

std::chrono::milliseconds release_wait() {
    if (database_test_hooks::release_wait) return database_test_hooks::release_wait();
    return release_wait_limit;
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
    for (const char* suffix : store_file_suffixes) {
        std::string cause = kind_problem(real.string() + suffix, what);
        if (cause.empty()) continue;
        *part = suffix;
        return cause;
    }
    return "";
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

// A file's identity: its device and inode.
struct file_identity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;

    static file_identity of(const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return {};
        return {true, st.st_dev, st.st_ino};
    }
    bool same(const file_identity& o) const { return known && o.known && dev == o.dev && ino == o.ino; }
};

void notify_change();

}  // namespace

// The record of one file, shared by every connection on it. Records live as long as the process
// (the registry keeps them), so the check's thread may use `this`.
class database_file {
public:
    explicit database_file(fs::path real)
        : real_(std::move(real)),
          check_(real_,
                 database_check::reports{[this](bool full, const database_check_outcome& out) { on_check(full, out); },
                                         [] { notify_change(); }}) {}
    database_file(const database_file&) = delete;
    database_file& operator=(const database_file&) = delete;

    const fs::path& path() const { return real_; }
    database_check& check() { return check_; }

    database_status status() const {
        // The check's own state first: its lock is never taken inside this record's.
        const bool answered = check_.answered();
        const int waits = check_.commit_waits();
        std::lock_guard<std::mutex> lock(mutex_);
        database_status s = status_;
        s.checked = answered;
        s.check_waits = waits;
        return s;
    }

    bool set_aside() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_aside_;
    }

    bool replaced() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return replaced_;
    }

    // Why a write must not go through; nothing when it may.
    const char* refusal() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (set_aside_ || status_.condition == database_condition::damaged) return damaged_refusal;
        if (replaced_) return replaced_refusal;
        if (status_.condition == database_condition::unusable && status_.cause == "unchecked") return unchecked_refusal;
        if (status_.condition == database_condition::unusable && status_.cause == "busy") return busy_refusal;
        if (status_.condition == database_condition::read_only) return read_only_refusal;
        return nullptr;
    }

    // The check found the file sound, and nothing since found it damaged.
    bool sound() const {
        if (!check_.passed()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        return status_.condition != database_condition::damaged && status_.condition != database_condition::unusable;
    }

    // Whether the WAL may be copied into the file: only once the check found it sound, and while
    // it is the store.
    bool may_checkpoint() const {
        if (!sound()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        return !set_aside_ && !replaced_;
    }

    // True when this changed the record (it was not damaged before).
    bool mark_damaged(const std::string& detail) {
        bool changed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            changed = mark_damaged_locked(detail);
        }
        if (changed) check_.retire();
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

    // Back to ok before an open looks at the file again (only a damaged file stays as it is). A
    // file whose check could not run is checked again. A file another program held stays so for
    // an open that only reads (it neither checks first nor switches the file to WAL). True when
    // another program held the file.
    bool clear_unusable(bool writer) {
        const bool passed = check_.passed();
        bool recheck, held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_.condition != database_condition::unusable) return false;
            held = status_.cause == "busy";
            if (held && !writer) return false;
            recheck = !passed && (held || status_.cause == "unchecked");
            database_status fresh;
            fresh.user = status_.user;
            status_ = std::move(fresh);
        }
        if (recheck) check_.forget_answer();
        return held;
    }

    // Another program held the file when the switch to WAL needed it (a check it kept from
    // running is `on_check`'s to say): writes are held back (`busy_refusal`) until an open gets
    // through. Not over damage or another cause.
    void mark_held(const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition != database_condition::ok) return;
        status_.condition = database_condition::unusable;
        status_.cause = "busy";
        status_.detail = detail;
    }
    // An open got through: whatever held the file has let go, unless it kept the check from
    // running (that is no pass). True when that changed the record.
    bool clear_held() {
        if (!check_.passed()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition != database_condition::unusable || status_.cause != "busy") return false;
        database_status fresh;
        fresh.user = status_.user;
        status_ = std::move(fresh);
        return true;
    }

    // Moved out of the way by the program itself (a damaged store set aside, a restored one put
    // in its place): its connections open again, on the new file.
    void mark_set_aside() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_aside_ = true;
        }
        check_.stop();
    }

    // No longer the file at the store's path (moved away, deleted, another put there): nothing
    // is written into it any more, and its connections open again on the file now there.
    void mark_replaced() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (replaced_) return;
            replaced_ = true;
        }
        check_.stop();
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
    // away, a new one made there) is another file with a record of its own. Its shared-memory
    // index too, once SQLite made one beside it.
    void note_identity(const file_identity& file, const file_identity& shm) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!identity_.known) identity_ = file;
        if (!shm_.known) shm_ = shm;
    }
    bool is_other_file(const struct stat& st) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return identity_.known && (identity_.dev != st.st_dev || identity_.ino != st.st_ino);
    }
    // The file at the store's path is no longer this one (or there is none).
    bool moved_away() const {
        const file_identity now = file_identity::of(real_);
        std::lock_guard<std::mutex> lock(mutex_);
        return identity_.known && !identity_.same(now);
    }
    // Whether the shared-memory index at the store's path is this file's: a connection of this
    // process on another file there would share it (SQLite keeps one per file, by its inode, and
    // a process's locks do not keep out its own), and so break it under this file's connections.
    bool owns_shm_at_path() const {
        const file_identity now = file_identity::of(real_.string() + "-shm");
        std::lock_guard<std::mutex> lock(mutex_);
        return shm_.same(now);
    }

    void set_user(std::string user) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.user = std::move(user);
    }

    // The user_version a check read from the copy of a file it rolled back from a hot journal.
    std::optional<int> checked_version() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return checked_version_;
    }

    // An open of the file under way (from record_for to the end of open_database_file).
    void begin_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++opening_;
    }
    void end_open() {
        std::lock_guard<std::mutex> lock(mutex_);
        --opening_;
    }
    // Whether the record may give way to a new one for whatever file is at its path now: nothing
    // is open on its file nor opening, and it holds nothing to remember (neither damage nor a
    // check that could not run). A file deleted and another made in its place may get the same
    // inode number: without a connection on the old one, nothing tells them apart.
    bool idle() const {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (handles_ > 0 || opening_ > 0 || set_aside_) return false;
            if (status_.condition == database_condition::damaged || status_.condition == database_condition::unusable)
                return false;
        }
        return check_.closed();
    }

    // Every SQLite connection opened here on the file.
    void handle_opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++handles_;
    }
    void handle_closed() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --handles_;
        }
        released_cv_.notify_all();
    }
    // Waits until no connection is open on the file, the checks' included; false at the deadline.
    bool wait_released(std::chrono::steady_clock::time_point deadline) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!released_cv_.wait_until(lock, deadline, [this] { return handles_ == 0; })) return false;
        }
        return check_.wait_closed(deadline);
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

    // What a check found, on the check's thread: damage makes the file damaged; a quick check
    // that could not run holds writes back as damage does, until a check can run; a quick check
    // interrupted (quitting) finds nothing.
    void on_check(bool full, const database_check_outcome& out) {
        bool damaged = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!out.damage.empty()) {
                damaged = mark_damaged_locked(out.damage);
            } else if (!full && !out.unchecked.empty() && status_.condition == database_condition::ok) {
                status_.condition = database_condition::unusable;
                // Another program's lock while an open waits for the check (a file not in WAL mode
                // yet): said as such, and the open's caller tries again. One met by a check that
                // runs after the open (a file in WAL mode) leaves the file unchecked.
                status_.cause = out.held && opening_ > 0 ? "busy" : "unchecked";
                status_.part.clear();
                status_.owner.clear();
                status_.detail = "integrity check not run: " + out.unchecked;
            }
            if (!full && out.user_version) checked_version_ = out.user_version;
        }
        if (damaged) check_.retire();
        // The quick check's answer is told once the waiters have woken (the check's `told`).
        if (full && damaged) notify_change();
    }

    const fs::path real_;
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    database_status status_;
    bool set_aside_ = false;
    bool replaced_ = false;
    struct stat damaged_as_ {};  // the file as it was when found damaged
    file_identity identity_;
    file_identity shm_;
    std::optional<int> checked_version_;
    int handles_ = 0;
    int opening_ = 0;
    // Last: its thread ends before the rest of the record goes.
    database_check check_;
};

namespace {

// A listener of status changes; `mutex` is held while it is called, so that its removal waits
// for a call under way and no call follows.
struct status_listener {
    std::mutex mutex;
    bool removed = false;
    std::function<void()> fn;
};

struct registry {
    std::mutex mutex;
    std::uint64_t next_listener = 1;
    std::map<std::uint64_t, std::shared_ptr<status_listener>> listeners;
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
    std::vector<std::shared_ptr<status_listener>> listeners;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        for (auto& [id, l] : files().listeners) listeners.push_back(l);
    }
    for (auto& l : listeners) {
        std::lock_guard<std::mutex> lock(l->mutex);
        if (!l->removed) l->fn();
    }
}

// The record of the file now at `real` (`st`: its lstat, or null when there is none). A damaged
// file moved away by hand and another put in its place (or none) gets a new record, and the
// connections of the old one open again. So does any file moved away for another one: the new
// file has not been checked. `previous` is then the old record. A record with nothing open on
// its file gives way to a new one too. The open under way is counted on the record it answers
// (`end_open` when it ends).
std::shared_ptr<database_file> record_for(const fs::path& real, const struct stat* st,
                                          std::shared_ptr<database_file>* previous) {
    std::lock_guard<std::mutex> lock(files().mutex);
    auto& slot = files().files[real];
    if (slot && slot->status().condition == database_condition::damaged && !(st && slot->is_damaged_file(*st))) {
        slot->mark_set_aside();
        files().set_aside.push_back(slot);
        *previous = slot;
        slot.reset();
    }
    if (slot && (slot->replaced() || (st && slot->is_other_file(*st)))) {
        slot->mark_replaced();
        files().replaced.push_back(slot);
        *previous = slot;
        slot.reset();
    }
    if (slot && slot->idle()) {
        slot->check().stop();
        files().replaced.push_back(slot);
        slot.reset();
    }
    if (!slot) {
        slot = std::make_shared<database_file>(real);
        slot->set_user(user_name(::geteuid()));
    }
    slot->begin_open();
    return slot;
}

std::shared_ptr<database_file> record_of(sqlite3* db) {
    std::lock_guard<std::mutex> lock(files().mutex);
    auto it = files().connections.find(db);
    return it == files().connections.end() ? nullptr : it->second;
}

// The current record of the file at `real`, if any.
std::shared_ptr<database_file> current_record(const fs::path& real) {
    std::lock_guard<std::mutex> lock(files().mutex);
    auto it = files().files.find(real);
    return it == files().files.end() ? nullptr : it->second;
}

// Commits wait for the integrity check (once), then go through only while the file may be
// written and is still the one at the store's path (a commit into a file moved away or deleted
// would be acknowledged and then never read).
int commit_gate(void* data) {
    auto* file = static_cast<database_file*>(data);
    file->check().before_commit();
    if (file->moved_away()) file->mark_replaced();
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

// What the start of the file says, read through a reader of its own: the journal mode in its
// header (bytes 18 and 19: 2 and 2 in WAL mode; read through SQLite's own handle of the file,
// so that no descriptor of the file is opened and closed beside SQLite's: closing one would drop
// every lock this process holds on the file), and PRAGMA user_version, or the failure's code and
// words.
struct header_read {
    std::optional<bool> wal;  // nothing for a file shorter than a header (a new, empty one)
    int version = 0;
    int rc = SQLITE_OK;  // the extended code of a failure
    std::string words;
};

header_read read_header(const fs::path& real, int busy_timeout_ms) {
    header_read out;
    sqlite3* db = nullptr;
    out.rc = open_reader(real, busy_timeout_ms, &db);
    if (out.rc == SQLITE_OK) {
        sqlite3_file* f = nullptr;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK && f && f->pMethods) {
            unsigned char header[100];
            if (f->pMethods->xRead(f, header, sizeof header, 0) == SQLITE_OK)
                out.wal = header[18] == 2 && header[19] == 2;
        }
        sqlite3_stmt* st = nullptr;
        out.rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
        if (out.rc == SQLITE_OK) {
            out.rc = sqlite3_step(st);
            if (out.rc == SQLITE_ROW) {
                out.version = sqlite3_column_int(st, 0);
                out.rc = SQLITE_OK;
            }
        }
        if (out.rc != SQLITE_OK) {
            out.words = sqlite_words(db, out.rc);
            out.rc = sqlite3_extended_errcode(db);
        }
        sqlite3_finalize(st);
    } else {
        out.words = sqlite_words(db, out.rc);
    }
    sqlite3_close_v2(db);
    return out;
}

// True while a file moved away from `real` still has connections of this process open and its
// shared-memory index lies at `real`: nothing may open the file now at `real` meanwhile.
bool moved_file_holds_companions(const fs::path& real) {
    auto record = current_record(real);
    return record && record->moved_away() && record->owns_shm_at_path() &&
           !record->wait_released(std::chrono::steady_clock::now());
}

}  // namespace

bool database_connection::stale() const { return file && (file->set_aside() || file->replaced()); }

bool database_connection::set_aside() const { return file && file->set_aside(); }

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
    std::shared_ptr<database_file> previous;
    auto file = record_for(*real, exists ? &st : nullptr, &previous);
    struct open_under_way {
        database_file& file;
        ~open_under_way() { file.end_open(); }
    } under_way{*file};
    // Another file in the place of one this process has connections on: SQLite keeps one
    // shared-memory index per file, by its inode, under the store's name. Were the old file's
    // index still there (moved away without it), a connection on the new file would take it for
    // its own, reset it under the old file's connections, and the old ones' closing would then
    // drop the new one's locks. Their owners let them go first (they open again on the new file).
    if (previous && previous->owns_shm_at_path()) {
        notify_change();
        if (!previous->wait_released(std::chrono::steady_clock::now() + release_wait()))
            return fail(std::string(replaced_refusal) + ": connections on the file that was at " + path.string() +
                        " are still open");
    }
    const bool was_held = file->clear_unusable(options.may_write);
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
    bool wal = false;
    if (exists) {
        header_read h = read_header(*real, options.busy_timeout_ms);
        if (damage_code(h.rc)) {
            if (file->mark_damaged(h.words)) notify_change();
            return fail(h.words + ": " + path.string());
        }
        // Any other failure to read it is the real open's (or the check's) to report.
        if (h.rc == SQLITE_OK) version = h.version;
        // A header that cannot be read counts as not in WAL mode: the check comes first.
        wal = h.wal.value_or(false);
    }

    // The switch to WAL writes to the file (and so does the rollback of a hot journal beside
    // it, and a migration of an older schema): a file not in WAL mode yet is checked first, and
    // one found damaged, or whose check could not run, is never switched (nor written at all).
    if (!read_only && exists && !wal) {
        file->check().start(options.busy_timeout_ms);
        if (!file->check().wait_answered())
            return fail("unable to open database file: its integrity check was stopped: " + path.string());
        const database_status s = file->status();
        if (s.condition == database_condition::damaged) return fail(s.detail + ": " + path.string());
        // Held by another program: the words say so whatever open meanwhile looks at the record.
        if (s.condition == database_condition::unusable && s.cause == "busy")
            return fail(std::string(busy_refusal) + " (" + s.detail + "): " + path.string());
        if (s.condition == database_condition::unusable)
            return fail("unable to open database file: " + s.detail + ": " + path.string());
        // A hot journal kept the version from being read here: the copy the check rolled back
        // has it.
        if (auto checked = file->checked_version()) version = *checked;
    }
    if (options.newest_schema > 0 && version > options.newest_schema) read_only = true;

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
    file->handle_opened();
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    if (!read_only) {
        char* err = nullptr;
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string text = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            sqlite3_close_v2(db);
            file->handle_closed();
            if (damage_code(rc) && file->mark_damaged(text)) notify_change();
            // Another program reads or writes a file not in WAL mode yet (the switch needs it
            // alone): said, and tried again by the next open.
            if ((rc & 0xff) == SQLITE_BUSY && !wal) {
                file->mark_held("unable to switch to WAL: " + text);
                notify_change();
                return fail(std::string(busy_refusal) + " (unable to switch to WAL: " + text + "): " + path.string());
            }
            return fail(text);
        }
        sqlite3_commit_hook(db, &commit_gate, file.get());
        sqlite3_wal_hook(db, &checkpoint_gate, file.get());
    }
    size_page_cache(db, page_cache_use::connection);
    database_connection out{db, version, read_only, file};
    // The file it was opened on, as found right after the open (made by it, perhaps).
    const file_identity opened = file_identity::of(*real);
    if (opened.known) {
        out.device = opened.dev;
        out.inode = opened.ino;
    }
    file->note_identity(opened, file_identity::of(real->string() + "-shm"));
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().connections[db] = file;
    }
    file->check().connection_opened();
    file->check().start(options.busy_timeout_ms);
    // Held by another program before (at an earlier open, or at another open meanwhile): no more.
    if (!read_only && (file->clear_held() || was_held)) notify_change();
    return out;
}

void close_database_connection(database_connection& c) {
    if (!c.db) return;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().connections.erase(c.db);
    }
    // A file moved away keeps what was committed into it before: its WAL (which may still lie
    // under the store's name, beside another file) is copied into it through this connection's
    // own handles and emptied, so that nothing of it is ever read as the next file's. SQLite does
    // not checkpoint a moved file by itself when it closes.
    if (c.file && c.moved()) c.file->mark_replaced();
    if (c.file && !c.read_only && c.file->replaced() && c.file->sound())
        (void)sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // The WAL is copied into the file only once the file has been found sound.
    if (!c.file || !c.file->may_checkpoint()) sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(c.db);
    c.db = nullptr;
    if (c.file) {
        c.file->handle_closed();
        c.file->check().connection_closed();
    }
}

std::optional<int> database_user_version(const fs::path& path) {
    auto real = database_real_path(path);
    if (!real) return std::nullopt;
    std::string part, what;
    if (!store_kind_problem(*real, &part, &what).empty()) return std::nullopt;
    // Not while the index at the path belongs to a file moved away that is still open here.
    if (moved_file_holds_companions(*real)) return std::nullopt;
    header_read h = read_header(*real, 5000);
    if (h.rc != SQLITE_OK) return std::nullopt;
    return h.version;
}

result<void> database_may_write(sqlite3* db, sqlite3_stmt* stmt) {
    if (!stmt || sqlite3_stmt_readonly(stmt)) return {};
    auto file = record_of(db);
    if (!file) return {};
    if (file->moved_away()) file->mark_replaced();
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
    // A lock another program held past the busy timeout, met by a connection that may write: the
    // write was not made.
    const int primary = (rc & 0xff) != SQLITE_OK ? rc & 0xff : code & 0xff;
    if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && sqlite3_db_readonly(db, "main") == 0)
        return std::string(busy_refusal) + " (" + sqlite3_errmsg(db) + ")";
    return {};
}

database_status database_status_of(const fs::path& path) {
    if (auto real = database_real_path(path)) {
        if (auto record = current_record(*real)) return record->status();
    }
    database_status none;
    none.user = user_name(::geteuid());
    return none;
}

bool database_usable(const fs::path& path) {
    const database_status s = database_status_of(path);
    return s.condition != database_condition::damaged &&
           !(s.condition == database_condition::unusable && (s.cause == "unchecked" || s.cause == "busy"));
}

bool database_file_held(const fs::path& path) {
    const fs::path p = path.lexically_normal();
    std::error_code ec;
    const fs::path folder = fs::canonical(p.parent_path(), ec);
    if (ec) return false;
    const std::string name = p.filename().string();
    const file_identity target = file_identity::of(folder / name);
    std::lock_guard<std::mutex> lock(files().mutex);
    for (const auto& [store, record] : files().files) {
        if (store.parent_path() == folder) {
            const std::string own = store.filename().string();
            if (name == own) return true;
            for (const char* suffix : store_companion_suffixes)
                if (name == own + suffix) return true;
        }
        // The same file under another name (a hard link).
        if (target.known) {
            for (const char* suffix : store_file_suffixes)
                if (target.same(file_identity::of(store.string() + suffix))) return true;
        }
    }
    return false;
}

result<std::string> free_damaged_name(const fs::path& path) {
    return free_stamped_name(path.parent_path(), path.stem().string() + "-damaged-", path.extension().string(),
                             store_companion_suffixes);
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
    for (const char* suffix : store_companion_suffixes) {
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

std::uint64_t on_database_status_change(std::function<void()> listener) {
    auto l = std::make_shared<status_listener>();
    l->fn = std::move(listener);
    std::lock_guard<std::mutex> lock(files().mutex);
    const std::uint64_t id = files().next_listener++;
    files().listeners.emplace(id, std::move(l));
    return id;
}

void remove_database_status_listener(std::uint64_t id) {
    std::shared_ptr<status_listener> l;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        auto it = files().listeners.find(id);
        if (it == files().listeners.end()) return;
        l = std::move(it->second);
        files().listeners.erase(it);
    }
    std::lock_guard<std::mutex> lock(l->mutex);
    l->removed = true;
}

bool wait_database_checked(const fs::path& path, std::chrono::milliseconds timeout) {
    auto real = database_real_path(path);
    if (!real) return false;
    auto file = current_record(*real);
    return file && file->check().wait_answered(timeout);
}

void interrupt_database_checks() {
    std::vector<std::shared_ptr<database_file>> all;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        for (auto& [path, file] : files().files) all.push_back(file);
        all.insert(all.end(), files().set_aside.begin(), files().set_aside.end());
        all.insert(all.end(), files().replaced.begin(), files().replaced.end());
    }
    for (auto& file : all) file->check().stop();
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
