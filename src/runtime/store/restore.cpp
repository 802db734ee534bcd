#include "runtime/store/restore.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include "runtime/store/database_file.hpp"
#include "runtime/file_identity.hpp"
#include "runtime/file_io.hpp"
#include "runtime/json.hpp"
#include "runtime/sqlite_answers.hpp"
#include "runtime/stamped_names.hpp"
#include "runtime/store/files.hpp"
#include "runtime/store/vfs.hpp"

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
    const first_row_answer a = first_row(db, sql);
    if (a.rc != SQLITE_OK) problem = std::string(sql) + ": " + a.words;
    return a.text;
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
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, store_vfs_name());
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
    if (auto synced = sync_file(staged); !synced)
        return fail("unable to sync " + staged.string() + ": " + synced.error_text());
    auto size = regular_size(staged);
    if (!size) return fail("the restored store is missing: " + staged.string());
    facts.size = *size;
    return facts;
}

// ---- the marker ----------------------------------------------------------------------------

// A file as the marker records it: which file it is (its identity's device and inode, as the
// marker has always written them), and for the damaged store itself also its size (a store
// written since is not the one that was checked).
struct recorded_file {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<std::uint64_t> size;
};

std::optional<recorded_file> record_of(const fs::path& p, bool with_size) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const file_identity id = file_identity::of(st);
    recorded_file r{static_cast<std::uint64_t>(id.dev), static_cast<std::uint64_t>(id.ino), std::nullopt};
    if (with_size) r.size = static_cast<std::uint64_t>(st.st_size);
    return r;
}

struct restore_marker {
    std::string staged;                    // the restored store's name while it waits
    std::string aside;                     // the name the damaged file gets
    std::optional<recorded_file> damaged;  // the file at mirv.db's place when it was written (none: none)
    // Its -wal, -shm and -journal then, by suffix. A marker of an earlier version records none:
    // `companions_known` is false, and a companion under the aside name may be the store's.
    std::map<std::string, recorded_file> companions;
    bool companions_known = true;
    staged_facts staged_as;  // the restored store as it was checked
};

fs::path marker_path(const fs::path& db) { return db.parent_path() / restore_marker_name; }
// The draft an earlier version wrote the marker under.
fs::path legacy_marker_draft(const fs::path& db) { return with_suffix(marker_path(db), ".tmp"); }

// The stem of the name a damaged store is set aside under: "mirv-damaged-".
std::string damaged_stem(const fs::path& db) { return db.stem().string() + "-damaged-"; }

json record_json(const recorded_file& r) {
    json out{{"device", r.device}, {"inode", r.inode}};
    if (r.size) out["size"] = *r.size;
    return out;
}

result<void> write_marker(const fs::path& db, const restore_marker& m) {
    json doc = json::object();
    doc["staged"] = m.staged;
    doc["aside"] = m.aside;
    doc["damaged"] = m.damaged ? record_json(*m.damaged) : json(nullptr);
    json companions = json::object();
    for (const auto& [suffix, r] : m.companions) companions[suffix] = record_json(r);
    doc["companions"] = companions;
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

std::optional<recorded_file> record_at(const json& doc, bool with_size) {
    if (!doc.is_object()) return std::nullopt;
    auto device = unsigned_at(doc, "device"), inode = unsigned_at(doc, "inode");
    auto size = with_size ? unsigned_at(doc, "size") : std::optional<std::uint64_t>{};
    if (!device || !inode || (with_size && !size)) return std::nullopt;
    return recorded_file{*device, *inode, size};
}

enum class marker_read { ok, unreadable, refused, not_own };

// The marker beside `db`: unreadable (no regular file, cut, not JSON), not the user's own (owned
// by another user, or one that others may write: its records are nothing to act on), refused
// (not what this program writes: other names, a field missing), or the marker.
marker_read read_marker(const fs::path& db, restore_marker& m, std::string& why) {
    const fs::path path = marker_path(db);
    const auto file = read_small_file(AT_FDCWD, path.string(), 65536);
    if (file && (file->st.st_uid != ::geteuid() || (file->st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        why = "the restore marker is not a private file of this user (owner uid " + std::to_string(file->st.st_uid) +
              ", mode " + std::to_string(file->st.st_mode & 07777) + "): " + path.string();
        return marker_read::not_own;
    }
    json doc = file ? json::parse(file->text, nullptr, false) : json();
    if (!file || !doc.is_object()) {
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
    bool known = m.staged == restore_staged_name &&
                 is_stamped_name(m.aside, damaged_stem(db), db.extension().string()) && size && tasks;
    if (known) m.staged_as = {*size, *tasks};
    auto damaged = doc.find("damaged");
    if (known && damaged != doc.end() && !damaged->is_null()) {
        m.damaged = record_at(*damaged, true);
        known = m.damaged.has_value();
    } else if (known) {
        known = damaged != doc.end();
    }
    auto companions = doc.find("companions");
    m.companions_known = companions != doc.end();
    if (known && m.companions_known) {
        known = companions->is_object();
        for (auto it = companions->begin(); known && it != companions->end(); ++it) {
            const auto record = record_at(it.value(), false);
            const auto& suffixes = store_companion_suffixes;
            known = record && std::find(suffixes.begin(), suffixes.end(), it.key()) != suffixes.end();
            if (known) m.companions[it.key()] = *record;
        }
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
    const fs::path folder = db.parent_path();
    auto name = take_stamped_name(folder, std::string("mirv-restoring-") + kind + "-", ".json", {},
                                  [&](const std::string& n) { return rename_no_replace(marker_path(db), folder / n); });
    if (!name) return fail("unable to set " + marker_path(db).string() + " aside: " + name.error_text());
    (void)sync_folder(folder);
    return *name;
}

// ---- the swap ------------------------------------------------------------------------------

// The file at `p` is the part of the damaged store (`suffix`: "" the file, else a companion)
// that the marker recorded.
bool is_recorded(const fs::path& p, const restore_marker& m, const std::string& suffix) {
    const std::optional<recorded_file>* want = nullptr;
    std::optional<recorded_file> companion;
    if (suffix.empty()) {
        want = &m.damaged;
    } else if (auto it = m.companions.find(suffix); it != m.companions.end()) {
        companion = it->second;
        want = &companion;
    }
    if (!want || !*want) return false;
    const auto now = record_of(p, (*want)->size.has_value());
    return now && now->device == (*want)->device && now->inode == (*want)->inode && now->size == (*want)->size;
}

// A file that stands in the way of one of the program's renames (not one of its own): its name,
// for the words the pages show.
struct swap_failure {
    std::string text;
    std::string blocker;
};
template <class T>
using swap_result = std::variant<T, swap_failure>;

// What a settle or a commit moved back or left: told to the pages.
struct swap_report {
    bool moved_back = false;
};

// Moves what the marker records of the damaged store from under the aside name back to `db`'s
// names (the companions first, then the file). A name at `db` that is taken stops it: nothing
// of the program's is ever moved onto another file.
std::optional<swap_failure> put_back(const fs::path& db, const fs::path& aside, const restore_marker& m,
                                     swap_report& report) {
    bool moved = false;
    for (auto it = std::rbegin(store_file_suffixes); it != std::rend(store_file_suffixes); ++it) {
        const std::string suffix = *it;
        const fs::path from = with_suffix(aside, *it), to = with_suffix(db, *it);
        if (!is_recorded(from, m, suffix)) continue;
        if (int err = rename_no_replace(from, to)) {
            swap_failure f{"unable to move " + from.string() + " back to " + to.string() + ": " + os_words(err), ""};
            if (err == EEXIST) f.blocker = to.filename().string();
            return f;
        }
        moved = true;
    }
    if (moved) {
        report.moved_back = true;
        (void)sync_folder(db.parent_path());
        step("moved-back");
    }
    return std::nullopt;
}

// Whether the file at `aside` + `suffix` is (or, for a marker that records no logs, may be) the
// part of the damaged store that an earlier run moved there.
bool moved_there(const fs::path& db, const fs::path& aside, const restore_marker& m, const char* suffix) {
    const fs::path p = with_suffix(aside, suffix);
    if (is_recorded(p, m, suffix)) return true;
    // An earlier version's marker: a log there whose own name at mirv.db is free was moved.
    return !m.companions_known && *suffix != '\0' && path_taken(p) && !path_taken(with_suffix(db, suffix));
}

// Something not the program's takes a name of the aside set (the file's or a log's): the damaged
// store would meet a log that is not its own there, or could not be moved there whole.
bool aside_blocked(const fs::path& db, const fs::path& aside, const restore_marker& m) {
    for (const char* suffix : store_file_suffixes)
        if (path_taken(with_suffix(aside, suffix)) && !moved_there(db, aside, m, suffix)) return true;
    return false;
}

// The renames of a marked restore, each done at most once whatever was done before a crash: the
// logs at mirv.db's place, the damaged file, the staged file into `db`'s place; the folder
// synced; the marker removed. The caller has made sure that what stands at `db` is the damaged
// file the marker names (or nothing). When something not the program's takes a name of the
// damaged store's set (the file's or a log's), what was moved goes back and the whole set gets a
// free name, which the marker records before anything moves there. Answers the aside name used.
swap_result<std::string> finish_swap(const fs::path& db, const fs::path& staged, restore_marker& m,
                                     swap_report& report) {
    const fs::path folder = db.parent_path();
    fs::path aside = folder / m.aside;
    if (path_taken(staged)) {
        if (aside_blocked(db, aside, m)) {
            if (auto back = put_back(db, aside, m, report)) return *back;
            auto name = free_stamped_name(folder, damaged_stem(db), db.extension().string(), store_companion_suffixes);
            if (!name) return swap_failure{name.error_text(), ""};
            m.aside = *name;
            if (auto written = write_marker(db, m); !written) return swap_failure{written.error_text(), ""};
            step("re-marked");
            aside = folder / m.aside;
        }
        // The logs first: a log left under mirv.db's name would be read into the restored file.
        for (const char* suffix : store_companion_suffixes) {
            const fs::path from = with_suffix(db, suffix);
            if (!path_taken(from)) continue;
            if (int err = rename_no_replace(from, with_suffix(aside, suffix))) {
                swap_failure f{"unable to move " + from.string() + ": " + os_words(err), ""};
                // The store's own log is already aside: the one at mirv.db's name is another's.
                if (err == EEXIST)
                    f.blocker =
                        (moved_there(db, aside, m, suffix) ? from : with_suffix(aside, suffix)).filename().string();
                return f;
            }
        }
        step("set-aside-log");
        if (path_taken(db)) {
            if (int err = rename_no_replace(db, aside)) {
                swap_failure f{"unable to move " + db.string() + ": " + os_words(err), ""};
                if (err == EEXIST) f.blocker = aside.filename().string();
                return f;
            }
        }
        step("set-aside");
        if (int err = rename_no_replace(staged, db)) {
            swap_failure f{"unable to rename " + staged.string() + " to " + db.string() + ": " + os_words(err), ""};
            if (auto back = put_back(db, aside, m, report)) f.text += "; " + back->text;
            return f;
        }
        if (auto synced = sync_folder(folder); !synced) return swap_failure{synced.error_text(), ""};
    }
    step("renamed");
    if (int err = remove_file(marker_path(db)))
        return swap_failure{"unable to remove " + marker_path(db).string() + ": " + os_words(err), ""};
    if (auto synced = sync_folder(folder); !synced) return swap_failure{synced.error_text(), ""};
    return m.aside;
}

// The staged store is still the one that was checked and recorded, and the user's own.
result<void> recheck_staged(const fs::path& staged, const restore_marker& m) {
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("the restored store is not a regular file: " + staged.string());
    if (st.st_uid != ::geteuid()) return fail("the restored store is not this user's file: " + staged.string());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size != m.staged_as.size)
        return fail("the restored store is " + std::to_string(size) + " bytes, not the " +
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

// Whether any part of the damaged store is left under the aside name.
bool held_aside(const fs::path& db, const restore_marker& m) {
    const fs::path aside = db.parent_path() / m.aside;
    for (const char* suffix : store_file_suffixes)
        if (moved_there(db, aside, m, suffix)) return true;
    return false;
}

// Settling a marker that could be read: what the standing says.
restore_standing settle_marked(const fs::path& db, restore_marker& m) {
    const fs::path folder = db.parent_path();
    const fs::path staged = folder / m.staged, aside = folder / m.aside;
    restore_standing out;
    swap_report report;
    auto failed = [&](const swap_failure& f) {
        out.settled = restore_settled::failed;
        out.detail = f.text;
        out.blocker = f.blocker;
        out.moved_back = report.moved_back;
        return out;
    };
    // Moves nothing more (or first moves back what the marker records, `back`), and sets the
    // marker aside, saying where the damaged store's parts are.
    auto refuse = [&](restore_settled settled, std::string why, bool back) {
        if (back) {
            if (auto f = put_back(db, aside, m, report)) {
                f->text = why + "; " + f->text;
                return failed(*f);
            }
        }
        out.moved_back = report.moved_back;
        auto set = set_marker_aside(db, "refused");
        if (!set) return failed({why + "; " + set.error_text(), ""});
        out.settled = settled;
        out.detail = std::move(why);
        out.marker = *set;
        if (held_aside(db, m)) out.aside = m.aside;
        return out;
    };
    const bool damaged_here = is_recorded(db, m, "");
    if (!path_taken(staged)) {
        // Renamed into place before the stop: only the marker is left to go.
        if (path_taken(db) && !damaged_here) {
            auto done = finish_swap(db, staged, m, report);
            if (auto* f = std::get_if<swap_failure>(&done)) return failed(*f);
            out.settled = restore_settled::finished;
            out.aside = m.aside;
            return out;
        }
        return refuse(restore_settled::staged_refused, "the restored store is missing: " + staged.string(), true);
    }
    // Only the file the marker recorded is ever moved: a store made or put there since (or
    // anything else) stays, and so does the restored one. What was set aside of the damaged
    // store stays where it is: it is not this file's.
    if (path_taken(db) && !damaged_here)
        return refuse(restore_settled::marker_refused,
                      db.string() + " is not the damaged file the restore marker recorded", false);
    if (auto checked = recheck_staged(staged, m); !checked)
        return refuse(restore_settled::staged_refused, checked.error_text(), true);
    (void)remove_file(with_suffix(staged, "-shm"));
    auto done = finish_swap(db, staged, m, report);
    if (auto* f = std::get_if<swap_failure>(&done)) return failed(*f);
    out.settled = restore_settled::finished;
    out.aside = std::get<std::string>(done);
    return out;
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

    const fs::path folder = db.parent_path();
    const fs::path staged = folder / restore_staged_name;
    auto checked = check_staged(staged);
    if (!checked) return checked.err();
    step("checked");
    auto aside = free_damaged_name(db);
    if (!aside) return aside.err();
    restore_marker m{restore_staged_name, *aside, std::nullopt, {}, true, *checked};
    if (path_taken(db)) {
        m.damaged = record_of(db, true);
        if (!m.damaged) return fail("the damaged store is not a regular file: " + db.string());
    }
    for (const char* suffix : store_companion_suffixes)
        if (auto r = record_of(with_suffix(db, suffix), false)) m.companions[suffix] = *r;
    if (auto written = write_marker(db, m); !written) {
        // Written whole or not at all; a marker there now is not one to act on.
        (void)remove_file(marker_path(db));
        return written.err();
    }
    marked = true;
    step("marked");
    // From here on a failure leaves the marker: the next start finishes the renames, and the
    // agent's writes wait for it.
    swap_report report;
    auto swapped = finish_swap(db, staged, m, report);
    if (auto* f = std::get_if<swap_failure>(&swapped)) {
        if (detail) *detail = f->text;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            standing.detail = f->text;
        }
        return fail(restore_unfinished);
    }
    forget_replaced_database(db);
    forget_replaced_database(staged);
    ends = phase::idle;
    return folder / std::get<std::string>(swapped);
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
    restore_standing out;
    if (restore_marker_stands(db)) {
        restore_marker m;
        std::string why;
        const marker_read read = read_marker(db, m, why);
        if (read == marker_read::ok) {
            out = settle_marked(db, m);
        } else {
            // Nothing it records is acted on: the marker alone goes aside.
            const bool unreadable = read == marker_read::unreadable;
            out.detail = why;
            out.foreign_marker = read == marker_read::not_own;
            if (auto set = set_marker_aside(db, unreadable ? "unreadable" : "refused")) {
                out.settled = unreadable ? restore_settled::marker_unreadable : restore_settled::marker_refused;
                out.marker = *set;
            } else {
                out.settled = restore_settled::failed;
                out.detail += "; " + set.error_text();
            }
        }
    } else if (auto removed = remove_staged(db.parent_path() / restore_staged_name); !removed) {
        out.settled = restore_settled::failed;
        out.detail = removed.error_text();
    } else if (*removed) {
        out.settled = restore_settled::removed_staged;
    }
    out.unfinished = restore_marker_stands(db);
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        standing = out;
    }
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
