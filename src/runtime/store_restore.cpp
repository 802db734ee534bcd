#include "runtime/store_restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/database_file.hpp"
#include "runtime/file_io.hpp"
#include "runtime/json.hpp"
#include "runtime/posix_io.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> running{false};

std::mutex hook_mutex;
std::function<void(std::string_view)> step_hook;

void step(std::string_view name) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = step_hook;
    }
    if (hook) hook(name);
}

fs::path with_suffix(const fs::path& file, const char* suffix) { return fs::path(file.string() + suffix); }

std::string os_words(int err) { return std::generic_category().message(err); }

// Something is at `p` (what cannot be looked at counts as there: it is not ours to take).
bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// 0 or the errno; a missing file is fine.
int remove_file(const fs::path& p) { return ::unlink(p.c_str()) == 0 || errno == ENOENT ? 0 : errno; }

// Writes what is cached of a file to the disk; 0 or the errno.
int sync_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

result<void> sync_folder(const fs::path& folder) {
    if (auto synced = sync_directory(folder); !synced)
        return fail("unable to sync " + folder.string() + ": " + synced.error_text());
    return {};
}

// The staged file and what SQLite may have left beside it.
result<bool> remove_staged(const fs::path& staged) {
    bool any = false;
    for (const char* suffix :
         {"", database_companion_suffixes[0], database_companion_suffixes[1], database_companion_suffixes[2]}) {
        const fs::path p = with_suffix(staged, suffix);
        if (!present(p)) continue;
        any = true;
        if (int err = remove_file(p)) return fail("unable to remove " + p.string() + ": " + os_words(err));
    }
    return any;
}

// The first column of the first row of `sql`, as text; `problem` takes SQLite's words on failure.
std::string first_text(sqlite3* db, const char* sql, std::string& problem) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            out = text ? text : "";
            rc = SQLITE_OK;
        } else if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
        }
    }
    if (rc != SQLITE_OK) problem = std::string(sql) + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return out;
}

// The staged store as it is to take mirv.db's place: a regular file that SQLite finds sound, with
// every page in the file itself (no log beside it that a rename would leave behind), on the disk.
result<void> check_staged(const fs::path& staged) {
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0) return fail("the restored store is missing: " + staged.string());
    if (!S_ISREG(st.st_mode)) return fail("the restored store is not a regular file: " + staged.string());
    sqlite3* db = nullptr;
    std::string problem;
    int rc = sqlite3_open_v2(staged.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        problem = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    } else {
        sqlite3_busy_timeout(db, 5000);
        const std::string mode = first_text(db, "PRAGMA journal_mode=DELETE", problem);
        if (problem.empty() && mode != "delete") problem = "journal mode stays " + mode;
        if (problem.empty()) {
            const std::string verdict = first_text(db, "PRAGMA integrity_check", problem);
            if (problem.empty() && verdict != "ok") problem = "integrity check: " + verdict;
        }
        if (problem.empty() && first_text(db, "PRAGMA user_version", problem) == "0" && problem.empty())
            problem = "no schema";
    }
    sqlite3_close_v2(db);
    if (!problem.empty()) return fail("the restored store did not pass its check: " + problem);
    // Out of WAL mode there is no log: a shared-memory file left over means nothing.
    (void)remove_file(with_suffix(staged, "-shm"));
    for (const char* suffix : {"-wal", "-journal"}) {
        if (present(with_suffix(staged, suffix)))
            return fail("the restored store still has a log beside it: " + with_suffix(staged, suffix).string());
    }
    if (int err = sync_file(staged)) return fail("unable to sync " + staged.string() + ": " + os_words(err));
    return {};
}

// A name of a file directly in the folder.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

struct restore_marker {
    std::string staged;  // the restored store's name while it waits
    std::string aside;   // the name the damaged file gets
};

fs::path marker_path(const fs::path& db) { return db.parent_path() / restore_marker_name; }
fs::path marker_draft(const fs::path& db) { return with_suffix(marker_path(db), ".tmp"); }

// Written whole under a draft name, then renamed: the marker is either there in full or not at all.
result<void> write_marker(const fs::path& db, const restore_marker& m) {
    json doc = json::object();
    doc["staged"] = m.staged;
    doc["aside"] = m.aside;
    const std::string text = dump_compact(doc);
    const fs::path draft = marker_draft(db);
    int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("unable to write " + draft.string() + ": " + os_words(errno));
    int err = write_all(fd, text);
    if (!err && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (!err && ::rename(draft.c_str(), marker_path(db).c_str()) != 0) err = errno;
    if (err) {
        (void)remove_file(draft);
        return fail("unable to write " + marker_path(db).string() + ": " + os_words(err));
    }
    return sync_folder(db.parent_path());
}

result<restore_marker> read_marker(const fs::path& db) {
    const fs::path path = marker_path(db);
    std::string text;
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail("unable to read " + path.string() + ": " + os_words(errno));
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
        const int err = n < 0 ? errno : 0;
        ::close(fd);
        if (err) return fail("unable to read " + path.string() + ": " + os_words(err));
    }
    json doc = json::parse(text, nullptr, false);
    restore_marker m;
    if (doc.is_object() && doc.contains("staged") && doc["staged"].is_string() && doc.contains("aside") &&
        doc["aside"].is_string()) {
        m.staged = doc["staged"].get<std::string>();
        m.aside = doc["aside"].get<std::string>();
    }
    if (!plain_name(m.staged) || !plain_name(m.aside) || m.staged == m.aside)
        return fail("not a restore marker: " + path.string());
    return m;
}

// The renames of a marked restore, each done at most once whatever was done before a crash:
// the damaged file's logs, the damaged file, the staged file into `db`'s place; the folder
// synced; the marker removed.
result<void> finish_swap(const fs::path& db, const fs::path& staged, const fs::path& aside) {
    const fs::path folder = db.parent_path();
    if (present(staged)) {
        if (!present(aside)) {
            // The logs first: a log left under mirv.db's name would be read into the restored file.
            for (const char* suffix : database_companion_suffixes) {
                const fs::path from = with_suffix(db, suffix);
                if (!present(from)) continue;
                if (int err = rename_no_replace(from, with_suffix(aside, suffix)))
                    return fail("unable to move " + from.string() + ": " + os_words(err));
            }
            step("set-aside-log");
            if (present(db)) {
                if (int err = rename_no_replace(db, aside))
                    return fail("unable to move " + db.string() + ": " + os_words(err));
            }
        } else if (present(db)) {
            return fail("a file appeared at " + db.string() + " after the damaged one was set aside");
        }
        step("set-aside");
        if (int err = rename_no_replace(staged, db))
            return fail("unable to rename " + staged.string() + " to " + db.string() + ": " + os_words(err));
        if (auto synced = sync_folder(folder); !synced) return synced;
    }
    step("renamed");
    if (int err = remove_file(marker_path(db)))
        return fail("unable to remove " + marker_path(db).string() + ": " + os_words(err));
    return sync_folder(folder);
}

}  // namespace

result<fs::path> begin_restore(const fs::path& db) {
    if (present(marker_path(db)))
        return fail(std::string(restore_unfinished) +
                    "an earlier restore is finished at the next start: " + marker_path(db).string());
    const fs::path staged = db.parent_path() / restore_staged_name;
    // An earlier attempt's connection is closed by its page before it ends; its record goes too.
    forget_replaced_database(staged);
    if (auto removed = remove_staged(staged); !removed) return removed.err();
    running.store(true);
    return staged;
}

result<fs::path> commit_restore(const fs::path& db) {
    if (!running.load()) return fail("no restore is running");
    const fs::path staged = db.parent_path() / restore_staged_name;
    if (auto checked = check_staged(staged); !checked) return checked.err();
    step("checked");
    auto aside = free_damaged_name(db);
    if (!aside) return aside.err();
    if (auto marked = write_marker(db, {restore_staged_name, *aside}); !marked) return marked.err();
    step("marked");
    // From here on a failure leaves the marker: the next start finishes the renames, and the
    // agent's writes wait for it.
    if (auto swapped = finish_swap(db, staged, db.parent_path() / *aside); !swapped)
        return fail(restore_unfinished + swapped.error_text());
    forget_replaced_database(db);
    forget_replaced_database(staged);
    running.store(false);
    return db.parent_path() / *aside;
}

void abort_restore(const fs::path& db) {
    if (present(marker_path(db))) return;
    const fs::path staged = db.parent_path() / restore_staged_name;
    forget_replaced_database(staged);
    (void)remove_staged(staged);
    running.store(false);
}

bool restore_running() { return running.load(); }

restore_settled settle_restore(const fs::path& db, std::string* detail) {
    (void)remove_file(marker_draft(db));
    if (present(marker_path(db))) {
        auto m = read_marker(db);
        result<void> done =
            m ? finish_swap(db, db.parent_path() / m->staged, db.parent_path() / m->aside) : result<void>(m.err());
        if (done) return restore_settled::finished;
        if (detail) *detail = done.error_text();
        return restore_settled::failed;
    }
    auto removed = remove_staged(db.parent_path() / restore_staged_name);
    if (!removed) {
        if (detail) *detail = removed.error_text();
        return restore_settled::failed;
    }
    return *removed ? restore_settled::removed_staged : restore_settled::nothing;
}

void set_restore_step_hook(std::function<void(std::string_view step)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    step_hook = std::move(hook);
}

}  // namespace mirv
