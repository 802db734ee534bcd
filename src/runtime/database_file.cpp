#include "runtime/database_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/base_dirs.hpp"
#include "runtime/paths.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

// A commit waits at most this long for the integrity check; a check that has not answered by
// then (a very large file on a very slow disk) lets the write through rather than stall the
// program.
constexpr auto check_wait_limit = std::chrono::seconds(60);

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

// What this user may do with an existing file or folder. Its own: as its mode says (so that a
// file made read-only stays read-only even for the superuser); another user's: as the system
// answers.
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
    const mode_t read_bits = folder ? (S_IRUSR | S_IXUSR) : S_IRUSR;
    const mode_t write_bits = folder ? (S_IWUSR | S_IXUSR) : S_IWUSR;
    const int read_mode = folder ? (R_OK | X_OK) : R_OK;
    const int write_mode = folder ? (W_OK | X_OK) : W_OK;
    if (r.own) {
        r.read = (st.st_mode & read_bits) == read_bits;
        r.write = (st.st_mode & write_bits) == write_bits;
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
    explicit database_file(fs::path real) : real_(std::move(real)) {}
    database_file(const database_file&) = delete;
    database_file& operator=(const database_file&) = delete;
    ~database_file() {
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

    // True when this changed the record (it was not damaged before).
    bool mark_damaged(const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        return mark_damaged_locked(detail);
    }

    void mark_read_only(const std::string& cause, const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition == database_condition::damaged) return;
        status_.condition = database_condition::read_only;
        status_.cause = cause;
        status_.detail = detail;
    }

    void mark_unusable(const std::string& cause, const std::string& owner, const std::string& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition == database_condition::damaged) return;
        status_.condition = database_condition::unusable;
        status_.cause = cause;
        status_.owner = owner;
        status_.detail = detail;
    }

    // Back to ok before an open looks at the file again (only a damaged file stays as it is).
    void clear_unusable() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.condition != database_condition::unusable) return;
        status_ = database_status{database_condition::ok, status_.checked, "", "", status_.user, ""};
    }

    void mark_set_aside() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_aside_ = true;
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

    void set_user(std::string user) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.user = std::move(user);
    }

    void start_check(int busy_timeout_ms);

    bool wait_checked(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return checked_cv_.wait_for(lock, timeout, [this] { return status_.checked; });
    }

private:
    // mark_damaged with `mutex_` held.
    bool mark_damaged_locked(const std::string& detail) {
        if (status_.condition == database_condition::damaged) return false;
        (void)::lstat(real_.c_str(), &damaged_as_);
        status_.condition = database_condition::damaged;
        status_.cause = "damaged";
        status_.owner.clear();
        status_.detail = detail;
        return true;
    }

    void run_check(int busy_timeout_ms);
    void finish_check(const std::string& damage, const std::string& unchecked);

    const fs::path real_;
    mutable std::mutex mutex_;
    std::condition_variable checked_cv_;
    database_status status_;
    bool set_aside_ = false;
    struct stat damaged_as_ {};  // the file as it was when found damaged
    bool check_started_ = false;
    std::thread check_;
};

namespace {

struct registry {
    std::mutex mutex;
    std::vector<std::function<void()>> listeners;
    std::unordered_map<sqlite3*, std::shared_ptr<database_file>> connections;
    std::map<fs::path, std::shared_ptr<database_file>> files;  // the current record of each file
    std::vector<std::shared_ptr<database_file>> set_aside;     // records of files set aside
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
// connections of the old one open again.
std::shared_ptr<database_file> record_for(const fs::path& real, const struct stat* st) {
    std::lock_guard<std::mutex> lock(files().mutex);
    auto& slot = files().files[real];
    if (slot && slot->status().condition == database_condition::damaged && !(st && slot->is_damaged_file(*st))) {
        slot->mark_set_aside();
        files().set_aside.push_back(slot);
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

// Commits wait for the integrity check, then go through only while the file may be written.
int commit_gate(void* data) {
    auto* file = static_cast<database_file*>(data);
    (void)file->wait_checked(std::chrono::duration_cast<std::chrono::milliseconds>(check_wait_limit));
    return file->refusal() ? 1 : 0;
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

std::string local_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

bool path_taken(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Renames without ever replacing a file; a missing source is fine when `optional`.
int rename_new(const fs::path& from, const fs::path& to, bool optional) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (optional && errno == ENOENT) return 0;
    return errno;
}

}  // namespace

void database_file::start_check(int busy_timeout_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (check_started_) return;
    check_started_ = true;
    try {
        check_ = std::thread([this, busy_timeout_ms] { run_check(busy_timeout_ms); });
    } catch (const std::system_error&) {
        status_.checked = true;  // no thread: the writes are not held back for a check that never runs
        checked_cv_.notify_all();
    }
}

void database_file::run_check(int busy_timeout_ms) {
    sqlite3* db = nullptr;
    std::string damage;
    int rc = open_reader(real_, busy_timeout_ms, &db);
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        // One row "ok" for a sound file; else one row per problem found.
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            std::string first = text ? text : "";
            if (first != "ok") damage = "database disk image is malformed (quick_check: " + first + ")";
            rc = SQLITE_OK;
        }
    }
    std::string unchecked;
    if (rc != SQLITE_OK) (damage_code(rc) ? damage : unchecked) = sqlite_words(db, rc);
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    // A check that could not run (the file cannot be read here, a lock held too long) finds
    // nothing: the statements of the connections report what they meet themselves.
    finish_check(damage, unchecked);
}

void database_file::finish_check(const std::string& damage, const std::string& unchecked) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!unchecked.empty() && status_.detail.empty()) status_.detail = "integrity check not run: " + unchecked;
        if (!damage.empty()) (void)mark_damaged_locked(damage);
        status_.checked = true;
    }
    checked_cv_.notify_all();
    notify_change();
}

bool database_connection::stale() const { return file && file->set_aside(); }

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
    // A link as the file could lead anywhere: it is never followed.
    if (exists && S_ISLNK(st.st_mode)) {
        file->mark_unusable("link", "", real->string() + " is a symbolic link");
        return fail("unable to open database file: " + path.string() + " is a symbolic link");
    }
    if (exists && S_ISREG(st.st_mode)) {
        const access_rights rights = rights_of(*real, st, false);
        if (!rights.read) {
            const char* cause = rights.own ? "no_permission" : "other_owner";
            const std::string owner = rights.own ? "" : user_name(st.st_uid);
            file->mark_unusable(cause, owner, "unable to read " + real->string());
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
                file->mark_unusable("other_owner", owner, real->string() + " is owned by " + owner);
                return fail("unable to write database file: owned by " + owner + ": " + path.string());
            } else {
                file->mark_read_only("read_only_file", real->string() + " is read-only");
            }
        }
    }
    bool read_only = !options.may_write || file->status().condition == database_condition::read_only;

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
    }
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().connections[db] = file;
    }
    file->start_check(options.busy_timeout_ms);
    return database_connection{db, version, read_only, file};
}

void close_database_connection(database_connection& c) {
    if (!c.db) return;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().connections.erase(c.db);
    }
    if (c.file && (c.file->set_aside() || c.file->status().condition == database_condition::damaged))
        sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(c.db);
    c.db = nullptr;
}

std::optional<int> database_user_version(const fs::path& path) {
    auto real = database_real_path(path);
    if (!real) return std::nullopt;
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

    const fs::path folder = real->parent_path();
    const std::string stem = real->stem().string() + "-damaged-" + local_stamp();
    const std::string ext = real->extension().string();
    fs::path aside;
    for (int n = 1; n < 100 && aside.empty(); ++n) {
        fs::path candidate = folder / (stem + (n > 1 ? "-" + std::to_string(n) : "") + ext);
        if (!path_taken(candidate) && !path_taken(candidate.string() + "-wal") &&
            !path_taken(candidate.string() + "-shm"))
            aside = candidate;
    }
    if (aside.empty()) return fail("no free name beside " + path.string());
    // The log first: a log left under the old name would be read into the new file made there.
    const std::string wal = real->string() + "-wal", shm = real->string() + "-shm";
    if (int err = rename_new(wal, aside.string() + "-wal", true))
        return fail("unable to move " + wal + ": " + std::generic_category().message(err));
    if (int err = rename_new(shm, aside.string() + "-shm", true)) {
        (void)rename_new(aside.string() + "-wal", wal, true);
        return fail("unable to move " + shm + ": " + std::generic_category().message(err));
    }
    if (int err = rename_new(*real, aside, false)) {
        (void)rename_new(aside.string() + "-shm", shm, true);
        (void)rename_new(aside.string() + "-wal", wal, true);
        return fail("unable to move " + path.string() + ": " + std::generic_category().message(err));
    }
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
