#include "runtime/store_restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime/database_file.hpp"
#include "runtime/file_io.hpp"
#include "runtime/json.hpp"
#include "runtime/store_files.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

// Where this run's restore stands. `begun` to `committing` to `idle` (or back to `begun` when
// the commit failed before its marker, or `unfinished` after it).
enum class phase { idle, begun, committing, unfinished };

std::mutex state_mutex;
phase current_phase = phase::idle;
restore_standing standing;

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

// 0 or the errno; a missing file is fine.
int remove_file(const fs::path& p) { return ::unlink(p.c_str()) == 0 || errno == ENOENT ? 0 : errno; }

// Writes what is cached of a file to the disk; 0 or the errno.
int sync_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
    for (const char* suffix : store_file_suffixes) {
        const fs::path p = with_suffix(staged, suffix);
        if (!path_taken(p)) continue;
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

// What the marker records of the staged store: its size once checked and its task count.
struct staged_facts {
    std::uint64_t size = 0;
    std::uint64_t tasks = 0;
};

// The integrity check, a schema, and the task count of an open store; `problem` takes what is wrong.
std::uint64_t checked_task_count(sqlite3* db, std::string& problem) {
    const std::string verdict = first_text(db, "PRAGMA integrity_check", problem);
    if (problem.empty() && verdict != "ok") problem = "integrity check: " + verdict;
    if (problem.empty() && first_text(db, "PRAGMA user_version", problem) == "0" && problem.empty())
        problem = "no schema";
    std::string count;
    if (problem.empty()) count = first_text(db, "SELECT count(*) FROM tasks", problem);
    return problem.empty() ? std::strtoull(count.c_str(), nullptr, 10) : 0;
}

// Opens `path` (no link followed) as SQLite's, runs `use` on it and closes it.
template <class Use>
std::string with_store(const fs::path& path, int flags, Use use) {
    sqlite3* db = nullptr;
    std::string problem;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        problem = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    } else {
        sqlite3_busy_timeout(db, 5000);
        use(db, problem);
    }
    sqlite3_close_v2(db);
    return problem;
}

// A regular file at `p` (lstat); its size.
std::optional<std::uint64_t> regular_size(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The staged store as it is to take mirv.db's place: a regular file that SQLite finds sound, with
// every page in the file itself (no log beside it that a rename would leave behind), on the disk.
result<staged_facts> check_staged(const fs::path& staged) {
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0) return fail("the restored store is missing: " + staged.string());
    if (!S_ISREG(st.st_mode)) return fail("the restored store is not a regular file: " + staged.string());
    staged_facts facts;
    std::string problem = with_store(staged, SQLITE_OPEN_READWRITE, [&facts](sqlite3* db, std::string& problem) {
        const std::string mode = first_text(db, "PRAGMA journal_mode=DELETE", problem);
        if (problem.empty() && mode != "delete") problem = "journal mode stays " + mode;
        if (problem.empty()) facts.tasks = checked_task_count(db, problem);
    });
    if (!problem.empty()) return fail("the restored store did not pass its check: " + problem);
    // Out of WAL mode there is no log: a shared-memory file left over means nothing.
    (void)remove_file(with_suffix(staged, "-shm"));
    for (const char* suffix : {"-wal", "-journal"}) {
        if (path_taken(with_suffix(staged, suffix)))
            return fail("the restored store still has a log beside it: " + with_suffix(staged, suffix).string());
    }
    if (int err = sync_file(staged)) return fail("unable to sync " + staged.string() + ": " + os_words(err));
    auto size = regular_size(staged);
    if (!size) return fail("the restored store is missing: " + staged.string());
    facts.size = *size;
    return facts;
}

// ---- the marker ----------------------------------------------------------------------------

// The damaged file as the marker records it.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
};

std::optional<file_identity> identity_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file_identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_size)};
}

struct restore_marker {
    std::string staged;                    // the restored store's name while it waits
    std::string aside;                     // the name the damaged file gets
    std::optional<file_identity> damaged;  // the file at mirv.db's place when it was written (none: none)
    staged_facts staged_as;                // the restored store as it was checked
};

fs::path marker_path(const fs::path& db) { return db.parent_path() / restore_marker_name; }
// The draft an earlier version wrote the marker under.
fs::path legacy_marker_draft(const fs::path& db) { return with_suffix(marker_path(db), ".tmp"); }

bool digits(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "mirv-damaged-YYYYMMDD-HHMMSS.db", with "-n" before ".db" when that name was taken.
bool damaged_aside_name(std::string_view name) {
    const std::string_view prefix = "mirv-damaged-", ext = ".db";
    if (name.size() < prefix.size() + 15 + ext.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - ext.size()) != ext)
        return false;
    std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (!digits(rest.substr(0, 8), 8) || rest[8] != '-' || !digits(rest.substr(9, 6), 6)) return false;
    rest = rest.substr(15);
    if (rest.empty()) return true;
    return rest.size() >= 2 && rest.size() <= 3 && rest[0] == '-' && digits(rest.substr(1), rest.size() - 1) &&
           rest[1] != '0';
}

json identity_json(const file_identity& id) {
    return json{{"device", id.device}, {"inode", id.inode}, {"size", id.size}};
}

result<void> write_marker(const fs::path& db, const restore_marker& m) {
    json doc = json::object();
    doc["staged"] = m.staged;
    doc["aside"] = m.aside;
    doc["damaged"] = m.damaged ? identity_json(*m.damaged) : json(nullptr);
    doc["stagedSize"] = m.staged_as.size;
    doc["stagedTasks"] = m.staged_as.tasks;
    if (auto written = write_file_replacing(marker_path(db), dump_compact(doc)); !written)
        return fail("unable to write " + marker_path(db).string() + ": " + written.error_text());
    return {};
}

std::optional<std::uint64_t> unsigned_at(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The marker's text: nothing when it is not a regular file that can be read whole (never opened
// in a way that could wait: a FIFO in its place is not read).
std::optional<std::string> marker_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 65536) {
        std::string text;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        if (n == 0) out = std::move(text);
    }
    ::close(fd);
    return out;
}

enum class marker_read { ok, unreadable, refused };

// The marker beside `db`: unreadable (no regular file, cut, not JSON), refused (not what this
// program writes: other names, a field missing), or the marker.
marker_read read_marker(const fs::path& db, restore_marker& m, std::string& why) {
    const fs::path path = marker_path(db);
    const auto text = marker_text(path);
    json doc = text ? json::parse(*text, nullptr, false) : json();
    if (!text || !doc.is_object()) {
        why = "unreadable restore marker: " + path.string();
        return marker_read::unreadable;
    }
    auto text_at = [&doc](const char* key) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    m.staged = text_at("staged");
    m.aside = text_at("aside");
    const auto size = unsigned_at(doc, "stagedSize");
    const auto tasks = unsigned_at(doc, "stagedTasks");
    bool known = m.staged == restore_staged_name && damaged_aside_name(m.aside) && size && tasks;
    if (known) m.staged_as = {*size, *tasks};
    auto damaged = doc.find("damaged");
    if (known && damaged != doc.end() && damaged->is_object()) {
        auto device = unsigned_at(*damaged, "device"), inode = unsigned_at(*damaged, "inode"),
             bytes = unsigned_at(*damaged, "size");
        known = device && inode && bytes;
        if (known) m.damaged = file_identity{*device, *inode, *bytes};
    } else if (known) {
        known = damaged != doc.end() && damaged->is_null();
    }
    if (!known) {
        why = "not a restore marker of this program: " + path.string();
        return marker_read::refused;
    }
    return marker_read::ok;
}

// Gives the marker a name of its own ("mirv-restoring-<kind>-YYYYMMDD-HHMMSS[-n].json"), so that
// it stops every later restore no more; answers that name.
result<std::string> set_marker_aside(const fs::path& db, const char* kind) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string stem = std::string("mirv-restoring-") + kind + "-" + stamp;
    for (int n = 1; n < 100; ++n) {
        const std::string name = stem + (n > 1 ? "-" + std::to_string(n) : "") + ".json";
        const int err = rename_no_replace(marker_path(db), db.parent_path() / name);
        if (err == EEXIST) continue;
        if (err) return fail("unable to set " + marker_path(db).string() + " aside: " + os_words(err));
        (void)sync_folder(db.parent_path());
        return name;
    }
    return fail("no free name to set " + marker_path(db).string() + " aside under");
}

// ---- the swap ------------------------------------------------------------------------------

// Moves the damaged file (with its logs) back from `aside` to `db`, after a swap that could not
// put the restored store in its place; nothing when it is not there.
result<void> put_back(const fs::path& db, const fs::path& aside) {
    if (path_taken(db) || !path_taken(aside)) return {};
    for (const char* suffix : store_file_suffixes) {
        if (*suffix == '\0' || !path_taken(with_suffix(aside, suffix))) continue;
        if (int err = rename_no_replace(with_suffix(aside, suffix), with_suffix(db, suffix)))
            return fail("unable to move " + with_suffix(aside, suffix).string() + " back: " + os_words(err));
    }
    if (int err = rename_no_replace(aside, db))
        return fail("unable to move " + aside.string() + " back: " + os_words(err));
    return sync_folder(db.parent_path());
}

// The renames of a marked restore, each done at most once whatever was done before a crash:
// the logs at mirv.db's place, the damaged file, the staged file into `db`'s place; the folder
// synced; the marker removed. The caller has made sure that what stands at `db` is the damaged
// file the marker names (or nothing).
result<void> finish_swap(const fs::path& db, const fs::path& staged, const fs::path& aside) {
    const fs::path folder = db.parent_path();
    if (path_taken(staged)) {
        // The logs first: a log left under mirv.db's name would be read into the restored file.
        for (const char* suffix : store_file_suffixes) {
            const fs::path from = with_suffix(db, suffix);
            if (*suffix == '\0' || !path_taken(from)) continue;
            if (int err = rename_no_replace(from, with_suffix(aside, suffix)))
                return fail("unable to move " + from.string() + ": " + os_words(err));
        }
        step("set-aside-log");
        if (path_taken(db)) {
            if (int err = rename_no_replace(db, aside))
                return fail("unable to move " + db.string() + ": " + os_words(err));
        }
        step("set-aside");
        if (int err = rename_no_replace(staged, db)) {
            std::string text = "unable to rename " + staged.string() + " to " + db.string() + ": " + os_words(err);
            if (auto back = put_back(db, aside); !back) text += "; " + back.error_text();
            return fail(text);
        }
        if (auto synced = sync_folder(folder); !synced) return synced;
    }
    step("renamed");
    if (int err = remove_file(marker_path(db)))
        return fail("unable to remove " + marker_path(db).string() + ": " + os_words(err));
    return sync_folder(folder);
}

// The file at `p` is the one the marker recorded as damaged.
bool is_recorded(const fs::path& p, const restore_marker& m) {
    const auto id = identity_of(p);
    return id && m.damaged && id->device == m.damaged->device && id->inode == m.damaged->inode &&
           id->size == m.damaged->size;
}

// The staged store is still the one that was checked and recorded.
result<void> recheck_staged(const fs::path& staged, const restore_marker& m) {
    const auto size = regular_size(staged);
    if (!size) return fail("the restored store is not a regular file: " + staged.string());
    if (*size != m.staged_as.size)
        return fail("the restored store is " + std::to_string(*size) + " bytes, not the " +
                    std::to_string(m.staged_as.size) + " it was checked at");
    for (const char* suffix : {"-wal", "-journal"}) {
        if (path_taken(with_suffix(staged, suffix)))
            return fail("the restored store has a log beside it: " + with_suffix(staged, suffix).string());
    }
    std::uint64_t tasks = 0;
    const std::string problem = with_store(staged, SQLITE_OPEN_READONLY, [&tasks](sqlite3* db, std::string& problem) {
        tasks = checked_task_count(db, problem);
    });
    if (!problem.empty()) return fail("the restored store did not pass its check: " + problem);
    if (tasks != m.staged_as.tasks)
        return fail("the restored store holds " + std::to_string(tasks) + " tasks, not the " +
                    std::to_string(m.staged_as.tasks) + " it was checked with");
    return {};
}

struct settle_outcome {
    restore_settled settled;
    std::string detail;
    std::string marker;  // the name the marker was set aside under
};

// Settling a marker that could be read.
settle_outcome settle_marked(const fs::path& db, const restore_marker& m) {
    const fs::path folder = db.parent_path();
    const fs::path staged = folder / m.staged, aside = folder / m.aside;
    auto refuse = [&db](restore_settled settled, const char* kind, std::string why) -> settle_outcome {
        auto set = set_marker_aside(db, kind);
        if (!set) return {restore_settled::failed, why + "; " + set.error_text(), ""};
        return {settled, std::move(why), *set};
    };
    const bool damaged_here = is_recorded(db, m);
    if (!path_taken(staged)) {
        // Renamed into place before the stop: only the marker is left to go.
        if (path_taken(db) && !damaged_here) {
            if (auto done = finish_swap(db, staged, aside); !done)
                return {restore_settled::failed, done.error_text(), ""};
            return {restore_settled::finished, "", ""};
        }
        std::string why = "the restored store is missing: " + staged.string();
        if (auto back = is_recorded(aside, m) ? put_back(db, aside) : result<void>(); !back)
            return {restore_settled::failed, why + "; " + back.error_text(), ""};
        return refuse(restore_settled::staged_refused, "refused", why);
    }
    if (path_taken(db)) {
        // Only the file the marker recorded is ever moved: a store made or put there since (or
        // anything else) stays, and so does the restored one.
        if (!damaged_here)
            return refuse(restore_settled::marker_refused, "refused",
                          db.string() + " is not the damaged file the restore marker recorded");
        if (path_taken(aside))
            return refuse(restore_settled::marker_refused, "refused",
                          "the name to set the damaged file aside under is taken: " + aside.string());
    }
    if (auto checked = recheck_staged(staged, m); !checked) {
        if (auto back = is_recorded(aside, m) ? put_back(db, aside) : result<void>(); !back)
            return {restore_settled::failed, checked.error_text() + "; " + back.error_text(), ""};
        return refuse(restore_settled::staged_refused, "refused", checked.error_text());
    }
    (void)remove_file(with_suffix(staged, "-shm"));
    if (auto done = finish_swap(db, staged, aside); !done) return {restore_settled::failed, done.error_text(), ""};
    return {restore_settled::finished, "", ""};
}

void keep_standing(const settle_outcome& out, bool marker_stands) {
    std::lock_guard<std::mutex> lock(state_mutex);
    standing.settled = out.settled;
    standing.detail = out.detail;
    standing.marker = out.marker;
    standing.unfinished = marker_stands;
}

}  // namespace

result<fs::path> begin_restore(const fs::path& db) {
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (current_phase == phase::committing) return fail("a restore is being committed");
    }
    if (restore_marker_stands(db)) return fail(restore_unfinished);
    const fs::path staged = db.parent_path() / restore_staged_name;
    // An earlier attempt's connection is closed by its page before it ends; its record goes too.
    forget_replaced_database(staged);
    if (auto removed = remove_staged(staged); !removed) return removed.err();
    std::lock_guard<std::mutex> lock(state_mutex);
    if (current_phase == phase::committing) return fail("a restore is being committed");
    current_phase = phase::begun;
    return staged;
}

result<fs::path> commit_restore(const fs::path& db, std::string* detail) {
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (current_phase == phase::committing) return fail("a restore is being committed");
        if (current_phase != phase::begun) return fail("no restore is running");
        current_phase = phase::committing;
    }
    // Where the commit ends: done, back to a restore that may be tried again (before the
    // marker), or unfinished (after it). A stop in between (a test's) counts as the latter.
    bool marked = false;
    phase ends = phase::begun;
    struct end_phase {
        bool& marked;
        phase& ends;
        ~end_phase() {
            std::lock_guard<std::mutex> lock(state_mutex);
            current_phase = ends == phase::idle ? phase::idle : marked ? phase::unfinished : phase::begun;
            if (current_phase == phase::unfinished) standing.unfinished = true;
        }
    } at_end{marked, ends};

    const fs::path staged = db.parent_path() / restore_staged_name;
    auto checked = check_staged(staged);
    if (!checked) return checked.err();
    step("checked");
    auto aside = free_damaged_name(db);
    if (!aside) return aside.err();
    if (path_taken(db) && !identity_of(db)) return fail("the damaged store is not a regular file: " + db.string());
    const restore_marker m{restore_staged_name, *aside, identity_of(db), *checked};
    if (auto written = write_marker(db, m); !written) {
        // Written whole or not at all; a marker there now is not one to act on.
        (void)remove_file(marker_path(db));
        return written.err();
    }
    marked = true;
    step("marked");
    // From here on a failure leaves the marker: the next start finishes the renames, and the
    // agent's writes wait for it.
    if (auto swapped = finish_swap(db, staged, db.parent_path() / *aside); !swapped) {
        if (detail) *detail = swapped.error_text();
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            standing.detail = swapped.error_text();
        }
        return fail(restore_unfinished);
    }
    forget_replaced_database(db);
    forget_replaced_database(staged);
    ends = phase::idle;
    return db.parent_path() / *aside;
}

void abort_restore(const fs::path& db) {
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (current_phase == phase::committing) return;
    }
    if (restore_marker_stands(db)) return;
    const fs::path staged = db.parent_path() / restore_staged_name;
    forget_replaced_database(staged);
    (void)remove_staged(staged);
    std::lock_guard<std::mutex> lock(state_mutex);
    if (current_phase != phase::committing) current_phase = phase::idle;
}

bool restore_running() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return current_phase != phase::idle;
}

bool restore_committing() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return current_phase == phase::committing;
}

bool restore_marker_stands(const fs::path& db) { return path_taken(marker_path(db)); }

restore_settled settle_restore(const fs::path& db, std::string* detail) {
    {
        // A start: nothing of an earlier run's restore is under way any more.
        std::lock_guard<std::mutex> lock(state_mutex);
        current_phase = phase::idle;
        standing = {};
    }
    (void)remove_file(legacy_marker_draft(db));
    settle_outcome out{restore_settled::nothing, "", ""};
    if (restore_marker_stands(db)) {
        restore_marker m;
        std::string why;
        const marker_read read = read_marker(db, m, why);
        if (read == marker_read::ok) {
            out = settle_marked(db, m);
        } else {
            const bool unreadable = read == marker_read::unreadable;
            auto set = set_marker_aside(db, unreadable ? "unreadable" : "refused");
            if (set)
                out = {unreadable ? restore_settled::marker_unreadable : restore_settled::marker_refused, why, *set};
            else
                out = {restore_settled::failed, why + "; " + set.error_text(), ""};
        }
    } else if (auto removed = remove_staged(db.parent_path() / restore_staged_name); !removed) {
        out = {restore_settled::failed, removed.error_text(), ""};
    } else if (*removed) {
        out.settled = restore_settled::removed_staged;
    }
    keep_standing(out, restore_marker_stands(db));
    if (detail) *detail = out.detail;
    return out.settled;
}

restore_standing current_restore_standing() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return standing;
}

const char* restore_settled_name(restore_settled settled) {
    switch (settled) {
        case restore_settled::finished: return "finished";
        case restore_settled::failed: return "failed";
        case restore_settled::marker_unreadable: return "marker_unreadable";
        case restore_settled::marker_refused: return "marker_refused";
        case restore_settled::staged_refused: return "staged_refused";
        default: return "";
    }
}

void set_restore_step_hook(std::function<void(std::string_view step)> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex);
    step_hook = std::move(hook);
}

}  // namespace mirv
