#include "runtime/store/database_file.hpp"

#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/base_dirs.hpp"
#include "runtime/data_folder.hpp"
#include "runtime/store/check.hpp"
#include "runtime/store/record.hpp"
#include "runtime/file_identity.hpp"
#include "runtime/file_io.hpp"
#include "runtime/page_cache.hpp"
#include "runtime/paths.hpp"
#include "runtime/sqlite_answers.hpp"
#include "runtime/stamped_names.hpp"
#include "runtime/store/bytes.hpp"
#include "runtime/store/logs.hpp"
#include "runtime/store/numbers.hpp"
#include "runtime/store/vfs.hpp"
#include "runtime/user_name.hpp"

namespace mirv {

namespace fs = std::filesystem;

class database_file;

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

void notify_change();
void note_logs_of(const database_file& file);
bool set_aside_logs_of(const database_file& file);
bool note_logs_aside(const fs::path& real, const std::vector<set_aside_log>& aside);
void give_identity(database_file& file, sqlite3* db, std::chrono::milliseconds patience);

// How long an open goes on trying while another program writes the file (a copy over it under
// way), before it says so.
constexpr auto rewriting_patience = store_still_for + std::chrono::milliseconds(1000);
// How long an open waits in silence for another program that keeps readers out of the file
// (a commit or a closing connection holds it for a moment); a longer hold is said, and the open
// is tried again.
constexpr auto kept_out_silence = std::chrono::milliseconds(750);

}  // namespace

namespace {

// What the commit hook of a connection that may write knows: its file's record.
struct connection_gate {
    database_file* file = nullptr;
    sqlite3* db = nullptr;
    // Why it refused the last commit when the record does not say it (another program writing
    // the file under it).
    const char* refused = nullptr;
    // Its commits wait for the integrity check (not the giving of the store's identity, which
    // comes once the check has passed, on the check's own thread).
    bool waits_for_check = true;
    // Its file was made by its open (nothing in it yet, by right).
    bool made_here = false;
};

// What the registry keeps of each connection opened here: its file's record, and the statement
// that reads the identity the file's header names now (prepared once, finalized at the close).
struct connection_entry {
    std::shared_ptr<database_file> file;
    sqlite3_stmt* identity = nullptr;
    // What is heard of the file's writes, and how many of another program's had been heard when
    // the file's header on the disk was last found to name this store (or at the open).
    std::shared_ptr<const store_hearing> heard;
    std::uint64_t foreign_seen = 0;
    std::uint64_t foreign_at_open = 0;  // another program's writes heard when it was opened
};

// A listener of status changes; `mutex` is held while it is called, so that its removal waits
// for a call under way and no call follows.
struct status_listener {
    std::mutex mutex;
    bool removed = false;
    // Told again once its call under way returns: a change came from inside that call (the
    // listener closed a connection, whose close set logs aside). Read and written with `mutex`
    // held, by the thread in the call.
    bool again = false;
    std::function<void()> fn;
};

// The listeners this thread is calling now (a call may, through what it does, tell of a change).
thread_local std::vector<const status_listener*> listeners_in_call;

struct registry {
    std::mutex mutex;
    std::uint64_t next_listener = 1;
    std::map<std::uint64_t, std::shared_ptr<status_listener>> listeners;
    std::unordered_map<sqlite3*, connection_entry> connections;
    std::map<fs::path, std::shared_ptr<database_file>> files;  // the current record of each file
    // Records no longer current (their files set aside, moved away, holding another store, or
    // given way to another record), kept until nothing holds them any more.
    std::vector<std::shared_ptr<database_file>> retired;
    // Paths whose damaged store the program set aside for a new one, until a file opens there.
    std::set<fs::path> made_way;
    std::set<fs::path> opened;  // the stores opened in this run
    // Logs of committed work set aside in this run, by the store they were beside (as the page is
    // told where they went; also listed beside the store for later starts).
    std::map<fs::path, std::vector<set_aside_log>> logs_aside;
    // What the commit hook of each connection that may write needs.
    std::unordered_map<sqlite3*, std::unique_ptr<connection_gate>> gates;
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
        // A change told from inside this listener's own call: it hears of it once that call is
        // over (its lock is this thread's already; taking it again would wait for ever).
        if (std::find(listeners_in_call.begin(), listeners_in_call.end(), l.get()) != listeners_in_call.end()) {
            l->again = true;
            continue;
        }
        std::lock_guard<std::mutex> lock(l->mutex);
        listeners_in_call.push_back(l.get());
        struct leave {
            ~leave() { listeners_in_call.pop_back(); }
        } left;
        do {
            l->again = false;
            if (!l->removed) l->fn();
        } while (l->again && !l->removed);
    }
}

// Records no longer current that nothing holds any more: taken out of the registry (with its lock
// held) for the caller to let go of once the lock is let go (their checks' threads are joined
// then, and may call back into the registry).
std::vector<std::shared_ptr<database_file>> take_unheld_records() {
    std::vector<std::shared_ptr<database_file>> out;
    auto& retired = files().retired;
    for (auto it = retired.begin(); it != retired.end();) {
        // Every holder took its reference through the registry, under its lock: one now means none.
        if (it->use_count() == 1) {
            out.push_back(std::move(*it));
            it = retired.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// What record_for found.
struct record_found {
    std::shared_ptr<database_file> file;
    bool first_open = false;                             // the first open of the store in this run
    std::vector<std::shared_ptr<database_file>> unheld;  // to let go of without the lock
};

// Retires the current record at `slot` (with the registry held): its connections turn stale
// (their owners open the file now at the path), and the next open makes a new record.
void retire_locked(std::shared_ptr<database_file>& slot) {
    slot->mark_replaced();
    files().retired.push_back(slot);
    slot.reset();
}

// The record of the file now at `real` (`now`: its identity; `st`: its lstat, or null when there
// is none). A damaged file moved away by hand and another put in its place (or none) gets a new
// record, and the connections of the old one open again. So does any file moved away for
// another one: the new file has not been checked. A record with nothing open on its file serves
// again when the file at its path is provably its file (whether it still holds the same store,
// the open's reading of its header tells: `takes_store`), and gives way to a new one otherwise.
// The open under way is counted on the record it answers (`end_open` when it ends).
record_found record_for(const fs::path& real, const file_state& now) {
    record_found found;
    std::lock_guard<std::mutex> lock(files().mutex);
    auto& slot = files().files[real];
    if (slot && slot->status().condition == database_condition::damaged && !slot->is_damaged_file(now)) {
        slot->mark_set_aside();
        files().retired.push_back(slot);
        slot.reset();
    }
    if (slot && (slot->replaced() || slot->is_other_file(now.id))) retire_locked(slot);
    if (slot && slot->idle() && !slot->serves_again(now.id)) {
        slot->check().stop();
        files().retired.push_back(slot);
        slot.reset();
    }
    if (!slot) {
        slot = std::make_shared<database_file>(real);
        slot->set_user(user_name(::geteuid()));
    }
    slot->begin_open();
    found.file = slot;
    found.first_open = files().opened.insert(real).second;
    found.unheld = take_unheld_records();
    return found;
}

// The record `file`, current at `real`, holds another store than the one the file holds now
// (`store`: the identity its header names): it gives way (its connections turn stale, their
// owners open again) and the listeners hear of it.
void record_holds_another_store(const fs::path& real, const std::shared_ptr<database_file>& file) {
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        auto it = files().files.find(real);
        if (it != files().files.end() && it->second == file) {
            retire_locked(it->second);
            files().files.erase(it);
        } else {
            file->mark_replaced();
        }
    }
    notify_change();
}

std::shared_ptr<database_file> record_of(sqlite3* db) {
    std::lock_guard<std::mutex> lock(files().mutex);
    auto it = files().connections.find(db);
    return it == files().connections.end() ? nullptr : it->second.file;
}

// Logs set aside beside `real`: kept for the page to tell. True when there were any (the caller
// tells the listeners, once it holds the logs no more).
bool note_logs_aside(const fs::path& real, const std::vector<set_aside_log>& aside) {
    if (aside.empty()) return false;
    std::lock_guard<std::mutex> lock(files().mutex);
    auto& kept = files().logs_aside[real];
    kept.insert(kept.end(), aside.begin(), aside.end());
    return true;
}

// The current record of the file at `real`, if any, with the registry held.
std::shared_ptr<database_file> current_record_locked(const fs::path& real) {
    auto it = files().files.find(real);
    return it == files().files.end() ? nullptr : it->second;
}

// The current record of the file at `real`, if any.
std::shared_ptr<database_file> current_record(const fs::path& real) {
    std::lock_guard<std::mutex> lock(files().mutex);
    return current_record_locked(real);
}

// Whether no write into the file has been heard lately (nothing of the program goes into a file
// another program is writing): waits up to `patience` for writes heard a moment ago to stop.
bool unwritten(sqlite3* db, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto since = store_unwritten_for(db);
        if (since >= store_still_for) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            store_still_for - since + std::chrono::milliseconds(10), std::chrono::milliseconds(100)));
    }
}

// A read of the file that failed (SQLite's I/O error: a read that met the file shorter than it
// was, as a copy over it under way leaves it). Like a word of damage, it is the file's only once
// the file has held still.
bool read_fault(int rc) { return (rc & 0xff) == SQLITE_IOERR; }

// The store VFS refused SQLite's delete of a log others are on, beside a main file cut to nothing
// (a copy over it under way): a file being written, whatever else is heard of it.
bool log_kept_for_others(sqlite3* db) { return db && sqlite3_extended_errcode(db) == SQLITE_IOERR_DELETE; }

// SQLite's words of a file without the program's tables (read while a copy over it had cut it
// short, they are no word about the file either).
bool schema_missing_words(const char* words) {
    if (!words) return false;
    const std::string_view w(words);
    return w.rfind("no such table", 0) == 0 || w.rfind("no such column", 0) == 0 ||
           w.find("has no column named") != std::string_view::npos;
}

// SQLite's word of damage (`rc`) is the file's only once the file has held still: waits up to
// `patience` (through `db`, whose hearing goes on) for another program's writes heard a moment
// ago to stop. True when the file has held still long enough.
bool held_still(sqlite3* db, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto quiet = store_quiet_for(db);
        if (quiet >= store_still_for) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            store_still_for - quiet + std::chrono::milliseconds(10), std::chrono::milliseconds(100)));
    }
}

// Whether what the program committed into the log through `db` may be copied into the file: the
// file's header on the disk (never read through the log) names this store, or, where the disk has
// not shown it yet, no store (a store whose identity the program has only just given, still in
// the log, or a file SQLite has copied nothing into yet). Another header is another store written
// over the file in place while the log, read with the file (`through_log`: the connection may
// read), still names this one: the log is not the file's (`mark_log_aside`). Where the log names
// another store as well, another program put that store in through SQLite (a restore), and the
// log is the file's.
bool log_is_the_files(database_file& file, sqlite3* db, std::string* why = nullptr, bool through_log = true) {
    std::optional<store_header> h = store_header_on_disk(db);
    // No header where the disk showed one: a copy over the file under way (truncated first), or
    // what one left. Looked at again once the file has held still.
    if (h && !h->present && file.header_seen() && held_still(db, rewriting_patience)) h = store_header_on_disk(db);
    if (!h) {
        if (why) *why = "its header could not be read";
        return false;
    }
    if (file.disk_holds_another(h->present, h->identity)) {
        // Unless the log itself names that store (or another than the one the program's log had):
        // another program put it in through SQLite (a restore), and the log is the file's.
        if (through_log && h->present) {
            const first_row_answer id = first_row(db, "PRAGMA application_id");
            if (id.rc == SQLITE_OK && !file.names_this_store(static_cast<std::uint32_t>(id.number))) return true;
        }
        if (why)
            *why =
                !h->present ? "it has no database header" : "its header names the store " + std::to_string(h->identity);
        return false;
    }
    file.saw_on_disk(h->present, h->identity);
    return true;
}

// After a checkpoint of the program's through `db`: the file's header on the disk, as it now names
// the store (once the disk has shown the store's identity, a header without it is another store's).
void note_disk_after_checkpoint(database_file& file, sqlite3* db) {
    if (const std::optional<store_header> h = store_header_on_disk(db);
        h && !file.disk_holds_another(h->present, h->identity))
        file.saw_on_disk(h->present, h->identity);
}

// The file's header on the disk names another store than the one the program's log belongs to:
// nothing more of the log goes into it, its connections open again, and the log goes aside
// once the last of them has closed.
void refuse_log(database_file& file, const std::string& why) {
    if (!file.mark_log_aside()) return;
    std::fprintf(stderr,
                 "[database] %s now holds another store than the one its log belongs to (%s; the log's is %u): the "
                 "log is not copied into it, and goes aside\n",
                 file.path().c_str(), why.c_str(), file.store_id());
    notify_change();
}

// Whether the file `db` is on stands without its header on the disk while it is being written
// (written a moment ago, or heard only for a moment), where it had one, another program wrote it,
// or the program did not make it (`made_here`: a new file the open made, with nothing in it yet).
bool cut_short_while_written(database_file& file, sqlite3* db, bool made_here = false) {
    if (store_quiet_for(db) >= store_still_for) return false;
    const std::optional<store_header> h = store_header_on_disk(db);
    return h && !h->present && (!made_here || file.header_seen() || store_foreign_writes(db) > 0);
}

// Commits wait for the integrity check (once), then go through only while the file may be
// written and is still the one at the store's path (a commit into a file moved away or deleted
// would be acknowledged and then never read).
// Nor while another program is writing the file and has cut it short of its header: SQLite takes a
// file without one for a new, empty database, and what it would commit (a page 1 of its own making,
// an empty schema) would go over the copy under way.
int commit_gate(void* data) {
    auto* gate = static_cast<connection_gate*>(data);
    database_file& file = *gate->file;
    gate->refused = nullptr;
    if (gate->waits_for_check) file.check().before_commit();
    if (file.moved_away()) file.mark_replaced();
    if (file.refusal()) return 1;
    if (cut_short_while_written(file, gate->db, gate->made_here)) {
        gate->refused = rewriting_refusal;
        return 1;
    }
    return 0;
}

// The refusal the commit hook of `db` gave, when the record does not say it.
const char* commit_refusal_of(sqlite3* db) {
    std::lock_guard<std::mutex> lock(files().mutex);
    auto it = files().gates.find(db);
    return it == files().gates.end() ? nullptr : it->second->refused;
}

// After a commit: the WAL is copied into the file as SQLite would do it by itself, but only once
// the file has been found sound, and only into a file whose header on the disk names this store.
int checkpoint_gate(void* data, sqlite3* db, const char* schema, int pages) {
    auto* gate = static_cast<connection_gate*>(data);
    database_file& file = *gate->file;
    // (No statement runs inside the hook: the last writer's close looks at the log too.)
    if (pages < checkpoint_pages || !file.may_checkpoint() || store_unwritten_for(db) < store_still_for ||
        !log_is_the_files(file, db, nullptr, false))
        return SQLITE_OK;
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    note_disk_after_checkpoint(file, db);
    return SQLITE_OK;
}

// A connection that reads only, changes nothing when it closes and follows no link.
int open_reader(const fs::path& real, int busy_timeout_ms, sqlite3** out) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(real.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             store_vfs_name());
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
// every lock this process holds on the file), PRAGMA user_version and application_id (the store
// it holds, as SQLite reads it, its log included), and which file that reader was on (its
// descriptor's), or the failure's code and words. SQLite's word of damage stands only about a
// file that has held still (`rewriting` otherwise: another program is writing it now).
struct header_read {
    std::optional<bool> wal;  // nothing for a file shorter than a header (a new, empty one)
    store_header on_disk;     // the header as it stands on the disk (not through the log)
    int version = 0;
    std::uint32_t store = 0;
    int rc = SQLITE_OK;  // the extended code of a failure
    std::string words;
    file_identity file;
    bool rewriting = false;
    std::chrono::milliseconds quiet{0};      // how long the file had held still when it was read
    std::chrono::milliseconds unwritten{0};  // how long ago another program's write into it was heard
};

header_read read_header(const fs::path& real, int busy_timeout_ms, bool weigh_damage, bool again = false);

header_read read_header(const fs::path& real, int busy_timeout_ms, bool weigh_damage, bool again) {
    header_read out;
    sqlite3* db = nullptr;
    out.rc = open_reader(real, busy_timeout_ms, &db);
    if (out.rc == SQLITE_OK) {
        out.file = store_connection_identity(db);
        sqlite3_file* f = nullptr;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) == SQLITE_OK && f && f->pMethods) {
            unsigned char header[100];
            if (f->pMethods->xRead(f, header, sizeof header, 0) == SQLITE_OK) {
                out.wal = header[18] == 2 && header[19] == 2;
                out.on_disk.present = store_header_page_size(header, sizeof header) != 0;
                if (out.on_disk.present) out.on_disk.identity = store_header_identity(header);
            }
        }
        const auto read = [&] {
            first_row_answer v = first_row(db, "PRAGMA user_version");
            if (v.rc == SQLITE_OK) {
                out.version = static_cast<int>(v.number);
                v = first_row(db, "PRAGMA application_id");
                out.store = static_cast<std::uint32_t>(v.number);
            }
            out.rc = v.rc;
            out.words = v.words;
        };
        read();
        out.quiet = store_quiet_for(db);
        out.unwritten = store_unwritten_for(db);
        if (out.rc != SQLITE_OK && log_kept_for_others(db)) {
            sqlite3_close_v2(db);
            out.rewriting = true;
            return out;
        }
        // Damage said of a file another program wrote a moment ago: read again, by a reader of its
        // own (what this one cached may be of the file as it was), once it has held still (or said
        // to be written now).
        if (weigh_damage && (damage_code(out.rc) || read_fault(out.rc)) && out.quiet < store_still_for && !again) {
            const std::shared_ptr<const store_hearing> heard = store_hearing_of(db);
            const bool still = held_still(db, rewriting_patience);
            sqlite3_close_v2(db);
            if (!still) {
                out.rewriting = true;
                return out;
            }
            return read_header(real, busy_timeout_ms, weigh_damage, true);
        }
    } else {
        out.words = sqlite_words(db, out.rc);
    }
    sqlite3_close_v2(db);
    return out;
}

// The current record of the file at `real`, if any; a damaged one whose place another file took
// (renamed there, or written over it) gives way, and the listeners hear of it: the file now
// there is looked at anew by the next open.
std::shared_ptr<database_file> current_damaged_checked(const fs::path& real) {
    auto record = current_record(real);
    if (!record || !record->damaged_file_replaced()) return record;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        auto it = files().files.find(real);
        if (it == files().files.end() || it->second != record) return current_record_locked(real);
        record->mark_set_aside();
        files().retired.push_back(record);
        files().files.erase(it);
    }
    notify_change();
    return nullptr;
}

// True while a file moved away from `real` still has connections of this process open and its
// log or shared-memory index lies at `real`: nothing may open the file now at `real` meanwhile.
bool moved_file_holds_companions(const fs::path& real) {
    auto record = current_record(real);
    return record && record->moved_away() && record->holds_logs_at_path() &&
           !record->wait_released(std::chrono::steady_clock::now());
}

// The records of files no longer at `real` whose log or index still lies there, with
// connections of this process open on them.
std::vector<std::shared_ptr<database_file>> holders_of_logs(const fs::path& real) {
    std::vector<std::shared_ptr<database_file>> out;
    std::lock_guard<std::mutex> lock(files().mutex);
    for (const auto& record : files().retired)
        if (record->path() == real && !record->unused() && record->holds_logs_at_path()) out.push_back(record);
    return out;
}

// An open of the file at `real` refused for what the file is (damaged, not checked): the logs
// left beside it are its own, and nothing of the program writes them.
void note_logs_left(const fs::path& real) {
    const auto hold = hold_store_logs();
    note_store_logs(real, file_state::of(real), false);
}

// A file the program has opened, found damaged or held back from writes: while it is at its
// path, the logs beside it are its own, and nothing of the program writes them any more.
void note_logs_of(const database_file& file) {
    const auto hold = hold_store_logs();
    const file_state at_path = file_state::of(file.path());
    if (file.identity().same_inode(at_path.id)) note_store_logs(file.path(), at_path, false, file.store_id());
}

// The program's last connection on `file` has closed: what stays in its logs is noted as the
// file's (or the note goes, when nothing stays), unless another record of the file at its path
// has connections of its own, or is being opened (its note is its own).
void note_logs_after_last_close(const database_file& file) {
    const auto hold = hold_store_logs();
    const fs::path& real = file.path();
    // An open of the same file under way (its note, if it writes, is its own to write) or
    // another record's connections.
    if (file.busy()) return;
    if (auto current = current_record(real); current && current.get() != &file && current->busy()) return;
    const file_state at_path = file_state::of(real);
    const file_identity mine = file.identity();
    if (mine.same_inode(at_path.id)) {
        note_store_logs(real, at_path, false, file.store_id());
        return;
    }
    // Moved away: its log may still lie under the store's name, beside another file or none.
    const file_identity wal = file.wal_identity();
    if (wal.same_inode(file_identity::of(real.string() + "-wal"))) {
        file_state gone;
        gone.id = mine;
        note_store_logs(real, gone, false, file.store_id());
    }
}

}  // namespace

bool database_connection::stale() const { return file && (file->set_aside() || file->replaced()); }

bool database_connection::set_aside() const { return file && file->set_aside(); }

bool database_connection::moved() const {
    if (!file) return false;
    return !identity.same_inode(file_identity::of(file->path()));
}

bool database_connection::written_by_another() const {
    return heard && store_foreign_writes(*heard) != foreign_writes_at_open;
}

std::uint32_t database_connection::store_now() const { return file ? file->store_id() : store; }

bool database_connection::to_let_go() const { return stale() || moved() || written_by_another(); }

bool database_connection::may_rest() const { return !db || store_unwritten_for(db) >= store_still_for; }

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

namespace {

// An open under way on a record (from record_for to its end).
struct open_under_way {
    std::shared_ptr<database_file> file;
    ~open_under_way() {
        if (file) file->end_open();
    }
};

// The record an open is for, with the connections on a file moved away from the store's place
// let go of first, and nothing known against it: a damaged record refuses at once.
result<void> take_record(const fs::path& path, const fs::path& real, const file_state& now, open_under_way& under_way) {
    record_found found = record_for(real, now);
    found.unheld.clear();  // records nothing holds any more go now, their checks' threads joined
    under_way.file = found.file;
    // What checks of ended processes left beside the store, at its first open in this run.
    if (found.first_open) sweep_check_copies(real);
    // Another file in the place of one this process has connections on: SQLite keeps one
    // shared-memory index per file, by its inode, under the store's name. Were the old file's
    // index or log still there (moved away without them, or the inode written over), a
    // connection on the new file would read the log as its own, take the index for its own,
    // reset it under the old file's connections, and the old ones' closing would then drop the
    // new one's locks. Their owners let them go first (they open again on the new file); the
    // logs are then settled below.
    if (auto holders = holders_of_logs(real); !holders.empty()) {
        notify_change();
        const auto deadline = std::chrono::steady_clock::now() + release_wait();
        for (const auto& holder : holders)
            if (!holder->wait_released(deadline))
                return store_fail(replaced_refusal,
                                  ": connections on the file that was at " + path.string() + " are still open");
    }
    return {};
}

// Whether the file at `real` holds still: the same size and first page in two readings a moment
// apart. A file being written by another program now (a copy under way) is judged by nothing,

// Whether another program keeps readers from the file at `real` (an exclusive or pending lock)
// for longer than `busy_timeout_ms`: a writer holds that lock for a moment as it commits, and its
// last connection as it closes; that is waited out once, as SQLite's busy timeout would.
bool kept_from_readers_past(const fs::path& real, int busy_timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    while (store_kept_from_readers(real)) {
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Whether the file at `real` (and its companions) may be opened at all, and how: refuses what is
// not a regular file, a file another program keeps readers from, logs of another file that
// cannot be moved aside, a file this user may not read (or another's it may not write). Answers
// whether the file is this user's and writable.
result<bool> admit_file(const fs::path& path, const fs::path& real, bool exists, int busy_timeout_ms,
                        database_file& file) {
    // Nothing but regular files is opened: a link could lead anywhere, and a FIFO, a socket or a
    // device would hold the opening thread or feed SQLite what is not a database. The file's
    // companions likewise, since SQLite opens them by name.
    std::string part, what;
    if (const std::string cause = store_kind_problem(real, &part, &what); !cause.empty()) {
        file.mark_unusable(cause, part, "", what);
        return fail("unable to open database file: " + path.string() + part +
                    (cause == "folder" ? " is a folder"
                     : cause == "link" ? " is a symbolic link"
                                       : " is not a regular file"));
    }
    // Another program holds the file so that no reader gets in (an exclusive lock) past the busy
    // timeout: every step of the open would only wait it out again. Said then; the next open
    // tries again.
    if (exists && kept_from_readers_past(real, std::min<int>(busy_timeout_ms, kept_out_silence.count()))) {
        file.mark_held("another program holds an exclusive lock on it");
        notify_change();
        note_logs_left(real);
        return store_fail(busy_refusal, " (another program holds an exclusive lock on it): " + path.string());
    }
    // Logs beside it that belong to another file go aside before anything reads them (with a
    // connection of this process open on the file, they are provably its own).
    bool aside = false;
    if (!file.in_use()) {
        const auto hold = hold_store_logs();
        auto settled = settle_store_logs(real, path, &free_damaged_name);
        if (!settled) {
            // Another program writes the file now: said as a file another program holds, and
            // the open is tried again.
            if (is_refusal(settled.error_code(), store_refusal::rewriting)) {
                file.mark_held("another program is writing the file");
                notify_change();
            }
            return settled.err();
        }
        aside = note_logs_aside(real, *settled);
    }
    if (aside) notify_change();
    if (!exists) return false;
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0) return fail("unable to open database file: " + path.string() + " is gone");
    const access_rights rights = rights_of(real, st, false);
    if (!rights.read) {
        const char* cause = rights.own ? "no_permission" : "other_owner";
        const std::string owner = rights.own ? "" : user_name(st.st_uid);
        file.mark_unusable(cause, "", owner, "unable to read " + real.string());
        return fail(std::string("unable to open database file: ") +
                    (rights.own ? "permission denied" : "owned by " + owner) + ": " + path.string());
    }
    // Whoever asks: a file nobody here may write is read-only for every connection, and
    // another user's such file is not opened at all (a reader would still leave its log
    // files beside it).
    if (!rights.write) {
        if (rights.read_only_disk) {
            file.mark_read_only("read_only_disk", real.string() + " is on a read-only file system");
        } else if (!rights.own) {
            const std::string owner = user_name(st.st_uid);
            file.mark_unusable("other_owner", "", owner, real.string() + " is owned by " + owner);
            return fail("unable to write database file: owned by " + owner + ": " + path.string());
        } else {
            file.mark_read_only("read_only_file", real.string() + " is read-only");
        }
    }
    return rights.write && rights.own;
}

// Whether the file at `real` holds still (no write heard for a while), looked at through a reader
// of its own for as long as that takes, within the open's patience.
bool held_still_at(const fs::path& real, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    bool still = false;
    if (open_reader(real, busy_timeout_ms, &db) == SQLITE_OK) still = held_still(db, rewriting_patience);
    sqlite3_close_v2(db);
    return still;
}

// What the file's header says before the connection is opened, and, for a file not in WAL mode
// that is to be written, its check's answer.
struct file_standing {
    int version = 0;
    bool wal = false;
    std::uint32_t store = 0;    // the identity its header names (through its log)
    file_identity header_file;  // the file the header was read from
};

result<file_standing> read_standing(const fs::path& path, const fs::path& real, bool exists, bool read_only,
                                    int busy_timeout_ms, database_file& file, bool* other_file) {
    file_standing out;
    if (!exists) return out;
    header_read h = read_header(real, busy_timeout_ms, true);
    // Read while another program writes it: nothing is concluded from it (the open tries again).
    if (h.rewriting) return store_fail(rewriting_refusal, " (" + h.words + "): " + path.string());
    if (damage_code(h.rc)) {
        if (file.mark_damaged(h.words)) notify_change();
        note_logs_left(real);
        return store_fail(damaged_refusal, " (" + h.words + ": " + path.string() + ")");
    }
    out.header_file = h.file;
    // Any other failure to read it is the real open's (or the check's) to report.
    // No header on the disk, and written a moment ago: a copy over it under way (truncated first).
    // Nothing is concluded from it, nor written into it (the open tries again).
    if (!h.on_disk.present && h.unwritten < store_still_for)
        return store_fail(rewriting_refusal, ": another program is writing " + path.string());
    if (h.rc == SQLITE_OK) {
        out.version = h.version;
        out.store = h.store;
        // The identity decides which store the file holds: another than the record's (a copy put
        // in its place while the program rested, or restored into it through SQLite) is another
        // store, with a record of its own; read from a file written a moment ago, it may be a copy
        // of the same store under way: once it has held still.
        if (!file.names_store(h.store)) {
            if (!h.on_disk.present && file.header_seen())
                return store_fail(rewriting_refusal, ": another program is writing " + path.string());
            // Read again (a copy of the same store truncating the file at that moment reads as none).
            if (header_read again = read_header(real, busy_timeout_ms, true); again.rc == SQLITE_OK) h = again;
        }
        if (!file.takes_store(h.store)) {
            *other_file = true;
            return store_fail(replaced_refusal, ": another store is at " + path.string());
        }
        if (h.on_disk.identity == h.store) file.saw_on_disk(h.on_disk.present, h.on_disk.identity);
    }
    // A header that cannot be read counts as not in WAL mode: the check comes first.
    out.wal = h.wal.value_or(false);
    if (read_only || out.wal) return out;
    // The switch to WAL writes the file: not while another program may be writing it (nothing
    // heard for a while).
    if (h.quiet < store_still_for && !held_still_at(real, busy_timeout_ms))
        return store_fail(rewriting_refusal, ": another program is writing " + path.string());
    // The switch to WAL writes to the file (and so does the rollback of a hot journal beside
    // it, and a migration of an older schema): a file not in WAL mode yet is checked first, and
    // one found damaged, or whose check could not run, is never switched (nor written at all).
    file.check().start(busy_timeout_ms);
    if (!file.check().wait_answered()) {
        // Stopped because another file took the place meanwhile (a restore renamed one in): the
        // open starts over, on that file.
        if (file.replaced() || file.set_aside()) *other_file = true;
        return fail("unable to open database file: its integrity check was stopped: " + path.string());
    }
    const database_status s = file.status_now();
    if (s.condition == database_condition::damaged || s.condition == database_condition::unusable) note_logs_left(real);
    if (s.condition == database_condition::damaged)
        return store_fail(damaged_refusal, " (" + s.detail + ": " + path.string() + ")");
    // Held by another program: the words say so whatever open meanwhile looks at the record.
    if (s.condition == database_condition::unusable && s.cause == "busy")
        return store_fail(busy_refusal, " (" + s.detail + "): " + path.string());
    if (s.condition == database_condition::unusable)
        return fail("unable to open database file: " + s.detail + ": " + path.string());
    // A hot journal kept the version from being read here: the copy the check rolled back
    // has it.
    if (auto checked = file.checked_version()) out.version = *checked;
    return out;
}

// Closes a connection the open will not hand out; nothing of it goes into the file.
void drop_opened(sqlite3* db, database_file& file) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().gates.erase(db);
    }
    sqlite3_close_v2(db);
    file.handle_closed();
}

// Switches the connection's file to WAL. SQLite reads the file first and then asks for the write
// lock, and a lock raised so is not left to the busy handler: another program in a write
// transaction for a moment has it answered "database is locked" at once. Tried again until the
// busy timeout, as the busy handler would have waited (a failed switch leaves nothing open).
int switch_to_wal(sqlite3* db, int busy_timeout_ms, char** err) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
        int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, err);
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
        sqlite3_free(*err);
        *err = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Holds the program's snapshot on the file (in WAL mode; nothing for a file in another mode). What
// the pin's thread finds is the record's: another program's write judged, the store's identity

// SQLite's failure `rc` met while the connection `db` was opened: its words, or a refusal of its
// own when the failure is SQLite's word of damage (or a failed read) about a file that had not held
// still when it was met, or that another program wrote since the connection was opened
// (`foreign_at_open`: what it had cached may be of the file as it was). The open is tried again
// then, on a connection of its own.
error open_failure(sqlite3* db, int rc, const std::string& words, const fs::path& path, database_file& file,
                   std::uint64_t foreign_at_open) {
    if ((damage_code(rc) || read_fault(rc)) && (store_quiet_for(db) < store_still_for ||
                                                store_foreign_writes(db) != foreign_at_open || log_kept_for_others(db)))
        return store_fail(rewriting_refusal, " (" + words + "): " + path.string());
    if (damage_code(rc) && file.mark_damaged(words)) notify_change();
    return fail(words);
}

// The SQLite connection itself, switched to WAL when it may write. `*other_file`: the file it
// holds is not the one the open looked at (another came in its place meanwhile): the
// connection is closed again and the open starts over.
result<sqlite3*> open_connection(const fs::path& path, const fs::path& real, bool exists, bool read_only,
                                 const database_open_options& options, const file_identity& looked_at,
                                 const file_standing& standing, database_file& file, bool* other_file,
                                 std::uint64_t* heard_at_open) {
    *other_file = false;
    const int flags =
        (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0)) |
        SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(real.c_str(), &db, flags, store_vfs_name());
    if (rc != SQLITE_OK) {
        std::string text = sqlite_words(db, rc);
        sqlite3_close_v2(db);
        if (damage_code(rc) && file.mark_damaged(text)) notify_change();
        return fail(text);
    }
    file.handle_opened();
    // Another program's writes heard before the connection has read anything (what it reads from
    // here on may be cached over any that come after).
    const std::uint64_t foreign_at_open = store_foreign_writes(db);
    *heard_at_open = foreign_at_open;
    // Which file SQLite opened, by its descriptor: the one looked at before (and whose header
    // was read), or the open starts over.
    const file_identity held = store_connection_identity(db);
    if (held.known && ((exists && looked_at.provably_other(held)) ||
                       (standing.header_file.known && standing.header_file.provably_other(held)))) {
        drop_opened(db, file);
        *other_file = true;
        return store_fail(replaced_refusal,
                          ": another file came in the place of " + path.string() + " while it was opened");
    }
    // A file SQLite made here is this user's alone, before anything is written to it (SQLite
    // gives its logs its mode when it makes them).
    if (!exists) make_store_private(real);
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    if (!read_only) {
        // Held to the rules of every commit from the switch to WAL on (which writes a file that has
        // no header, as one a copy over it has just cut short, as a new database).
        auto gate = std::make_unique<connection_gate>();
        gate->file = &file;
        gate->db = db;
        gate->made_here = !exists;
        gate->waits_for_check = false;  // the check starts once the open is done
        connection_gate* held = gate.get();
        sqlite3_commit_hook(db, &commit_gate, gate.get());
        sqlite3_wal_hook(db, &checkpoint_gate, gate.get());
        {
            std::lock_guard<std::mutex> lock(files().mutex);
            files().gates[db] = std::move(gate);
        }
        char* err = nullptr;
        rc = switch_to_wal(db, options.busy_timeout_ms, &err);
        if (rc != SQLITE_OK) {
            std::string text = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            // Refused by the commit gate (the file cut short while it is written): tried again.
            if (const char* why = commit_refusal_of(db)) {
                drop_opened(db, file);
                return store_fail(why, " (" + text + "): " + path.string());
            }
            error failed = open_failure(db, rc, text, path, file, foreign_at_open);
            drop_opened(db, file);
            if (failed.code != 0) return failed;
            // Another program reads or writes a file not in WAL mode yet (the switch needs it
            // alone): said, and tried again by the next open.
            if ((rc & 0xff) == SQLITE_BUSY && !standing.wal) {
                file.mark_held("unable to switch to WAL: " + text);
                notify_change();
                return store_fail(busy_refusal, " (unable to switch to WAL: " + text + "): " + path.string());
            }
            return failed;
        }
        held->waits_for_check = true;
    }
    return db;
}

// One try of open_database_file; `*other_file` as open_connection says it.
result<database_connection> open_once(const fs::path& path, const fs::path& real, const database_open_options& options,
                                      bool* other_file) {
    *other_file = false;
    const file_state now = file_state::of(real);
    const bool exists = now.id.known;
    open_under_way under_way;
    if (auto taken = take_record(path, real, now, under_way); !taken) return taken.err();
    const std::shared_ptr<database_file> file = under_way.file;
    const bool was_held = file->clear_unusable(options.may_write);
    if (auto s = file->status(); s.condition == database_condition::damaged)
        return store_fail(damaged_refusal, " (" + s.detail + ": " + path.string() + ")");
    if (!exists && !(options.may_write && options.create))
        return fail("unable to open database file: " + path.string() + " does not exist");

    auto writable_own = admit_file(path, real, exists, options.busy_timeout_ms, *file);
    if (!writable_own) return writable_own.err();
    bool read_only = !options.may_write || file->status_now().condition == database_condition::read_only;
    // What a read-only run made (SQLite gives a new -wal and -shm the file's mode, and that of a
    // read-only file is read-only) must not keep this writable run from writing.
    if (*writable_own) own_companions_private(real);

    auto standing = read_standing(path, real, exists, read_only, options.busy_timeout_ms, *file, other_file);
    if (!standing) {
        // The file holds another store than the record's: the record gives way, and the open
        // starts over on a record of its own.
        if (*other_file && is_refusal(standing.error_code(), store_refusal::replaced))
            record_holds_another_store(real, file);
        return standing.err();
    }
    if (options.newest_schema > 0 && standing->version > options.newest_schema) {
        read_only = true;
        file->mark_newer();
    }

    std::uint64_t heard_at_open = 0;
    auto db =
        open_connection(path, real, exists, read_only, options, now.id, *standing, *file, other_file, &heard_at_open);
    if (!db) return db.err();
    size_page_cache(*db, page_cache_use::connection);
    database_connection out{*db, standing->version, read_only, file};
    // The store it holds, as this connection reads it (the header read before may be a moment
    // old): the record's, or the connection is let go of at once and the open starts over.
    const first_row_answer store = first_row(*db, "PRAGMA application_id");
    out.store = store.rc == SQLITE_OK ? static_cast<std::uint32_t>(store.number) : standing->store;
    if (store.rc == SQLITE_OK && !file->takes_store(out.store)) {
        // Another store than the header read a moment before named: the open starts over, and its
        // reading of the header decides.
        drop_opened(*db, *file);
        *other_file = true;
        return store_fail(rewriting_refusal, ": another program is writing " + path.string());
    }
    // The file it was opened on, by the descriptor SQLite holds, and what SQLite keeps beside it.
    out.identity = store_connection_identity(*db);
    // The index by the inode of SQLite's mapping of it (by name only where it has none).
    file_identity shm = store_connection_shm_identity(*db);
    if (!shm.known) shm = file_identity::of(real.string() + "-shm");
    file->note_opened(out.identity, store_connection_wal_identity(*db), shm);
    // What is heard of the file from here on: another program's write into it (a copy over it, a
    // checkpoint of its own) lets this connection go once its statements are answered.
    out.heard = store_hearing_of(*db);
    if (out.heard) {
        file->hold_hearing(out.heard);
        out.foreign_writes_at_open = heard_at_open;
    }
    {
        sqlite3_stmt* identity = nullptr;
        (void)sqlite3_prepare_v3(*db, "PRAGMA application_id", -1, SQLITE_PREPARE_PERSISTENT, &identity, nullptr);
        std::lock_guard<std::mutex> lock(files().mutex);
        files().connections[*db] =
            connection_entry{file, identity, out.heard, out.foreign_writes_at_open, out.foreign_writes_at_open};
    }
    // From the first writer on, the note of the logs says they are this file's and change.
    if (!read_only && file->writer_opened()) {
        const auto hold = hold_store_logs();
        note_store_logs(real, file_state::of(real), true, file->store_id());
    }
    file->check().start(options.busy_timeout_ms);
    // A store whose check passed before and that has no identity yet (another program held it
    // then) gets one through this writer.
    if (!read_only && file->sound() && file->store_id() == 0) {
        give_identity(*file, *db, std::chrono::milliseconds(0));
        sqlite3_busy_timeout(*db, options.busy_timeout_ms);
    }
    // Held by another program before (at an earlier open, or at another open meanwhile): no more.
    if (!read_only && (file->clear_held() || was_held)) notify_change();
    return out;
}

// How many times an open starts over when another file comes in the store's place under it.
constexpr int open_tries = 3;

// The last checkpoint of the program's last writer on a file: what was committed goes into the
// file without waiting for a reader of another program (what it still reads stays in the WAL,
// for the next checkpoint of whoever comes next), and the log is emptied when nobody reads it.
// Only into a file whose header on the disk names this store (else the log goes aside).
// False when nothing may go into the file now (another program is writing it: the log stays, with
// what was committed, for the next open; nor may SQLite's own close copy it in).
bool last_checkpoint(database_file& file, sqlite3* db, bool resting = false) {
    if (!unwritten(db, resting ? std::chrono::milliseconds(0) : rewriting_patience)) {
        if (!resting) {
            std::fprintf(stderr, "[database] another program is writing %s: the log stays beside it for now\n",
                         file.path().c_str());
        } else if (std::string why; !log_is_the_files(file, db, &why)) {
            // Nothing is copied, but the log stays beside the file only while that names its store.
            refuse_log(file, why);
        }
        return false;
    }
    if (std::string why; !log_is_the_files(file, db, &why)) {
        refuse_log(file, why);
        return false;
    }
    sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    note_disk_after_checkpoint(file, db);
    return true;
}

// After the last connection on a file whose header on the disk names another store than its
// log's, with the logs held (hold_store_logs): the WAL and index (still at the store's name,
// beside the file that stands in the inode now) go beside a name of their own, so that nothing
// reads the new store through them. Not while another program may use them (they stay, and the
// note names them as the old store's: the next open finds them another file's).
bool set_aside_logs_of(const database_file& file) {
    const fs::path& real = file.path();
    if (!file.wal_identity().same_inode(file_identity::of(real.string() + "-wal"))) return false;
    if (store_lock_of_others(real) != store_lock_answer::free) {
        std::fprintf(stderr,
                     "[database] the log files beside %s belong to the store that was there before; another program "
                     "has them open, so they stay\n",
                     real.c_str());
        const file_state at_path = file_state::of(real);
        if (file.identity().same_inode(at_path.id)) note_store_logs(real, at_path, false, file.store_id());
        return false;
    }
    auto name = free_stamped_name(real.parent_path(), real.stem().string() + "-replaced-", real.extension().string(),
                                  store_companion_suffixes);
    static constexpr const char* wal_then_index[] = {"-wal", "-shm"};
    auto moved = name ? move_store_files(real, real.parent_path() / *name, wal_then_index) : result<void>(name.err());
    const fs::path aside = real.parent_path() / (name ? *name : std::string());
    if (!moved) {
        std::fprintf(stderr, "[database] unable to move the log files of the store that was at %s aside: %s\n",
                     real.c_str(), moved.error_text().c_str());
        return false;
    }
    forget_store_logs(real);
    std::fprintf(stderr, "[database] moved the log files beside %s to %s: another store was written over it\n",
                 real.c_str(), (real.parent_path() / *name).c_str());
    return note_logs_aside(real, list_set_aside_logs(real, aside, true, false));
}

// The program's last connection on a sound store was one that could not write (a read-only
// window's): what the log still holds is copied into the file through a writer of its own, which
// takes the log and its index with it as it closes, so that the store rests as one file. Only
// into the record's own file whose header names this store.
void settle_resting(database_file& file) {
    if (file.refusal() || file.newer() || !file.may_checkpoint() || file.busy()) return;
    if (const auto heard = file.hearing(); heard && store_unwritten_for(*heard) < store_still_for) return;
    const fs::path& real = file.path();
    struct stat st {};
    if (::lstat((real.string() + "-wal").c_str(), &st) != 0) return;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(real.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        store_vfs_name()) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return;
    }
    file.handle_opened();
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const file_identity held = store_connection_identity(db);
    const first_row_answer store = first_row(db, "PRAGMA application_id");
    if (held.same_inode(file.identity()) && store.rc == SQLITE_OK &&
        file.names_this_store(static_cast<std::uint32_t>(store.number)) && log_is_the_files(file, db)) {
        sqlite3_busy_timeout(db, 0);
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK)
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
    sqlite3_close_v2(db);
    file.handle_closed();
}

}  // namespace

result<database_connection> open_database_file(const fs::path& path, const database_open_options& options) {
    auto real = database_real_path(path);
    if (!real) return real.err();
    const auto settle_deadline = std::chrono::steady_clock::now() + rewriting_patience;
    for (int attempt = 1;;) {
        bool other_file = false;
        auto opened = open_once(path, *real, options, &other_file);
        // Another program rewrites the file (a copy over it under way): waited for a moment.
        if (!opened && is_refusal(opened.error_code(), store_refusal::rewriting) &&
            std::chrono::steady_clock::now() < settle_deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            continue;
        }
        if (opened) {
            std::lock_guard<std::mutex> lock(files().mutex);
            files().made_way.erase(*real);
        }
        if (!other_file || ++attempt > open_tries) return opened;
    }
}

bool database_made_way_for_new(const fs::path& path) {
    auto real = database_real_path(path);
    if (!real) return false;
    std::lock_guard<std::mutex> lock(files().mutex);
    return files().made_way.count(*real) != 0;
}

void close_database_connection(database_connection& c, bool resting) {
    if (!c.db) return;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        auto it = files().connections.find(c.db);
        if (it != files().connections.end()) {
            sqlite3_finalize(it->second.identity);
            files().connections.erase(it);
        }
    }
    const bool writer = c.file && !c.read_only;
    // The last writer: an identity being given on the check's thread stops, and none starts
    // until this one is counted closed.
    std::unique_lock<std::mutex> no_giving;
    if (writer && c.file->last_writer()) no_giving = c.file->stop_giving();
    if (c.file && c.moved()) c.file->mark_replaced();
    // What was committed goes into the file once the file has been found sound, and before the
    // program's last writer on it goes: readers left on it never copy it in (a read-only
    // connection cannot), and nothing of it stays in a log that another file could later be read
    // through. A file moved away keeps what was committed into it before: its WAL (which may
    // still lie under the store's name, beside another file) is copied into it through this
    // connection's own handles and emptied; SQLite does not checkpoint a moved file by itself
    // when it closes. A file whose header on the disk names another store gets nothing.
    bool copied = true;
    if (writer && c.file->sound() && !c.file->log_aside() && (c.file->replaced() || c.file->last_writer()))
        copied = last_checkpoint(*c.file, c.db, resting);
    // The WAL is copied into the file by SQLite's own close only once the file has been found
    // sound, only while the log is the file's, and not into a file another program is writing.
    // (A log holding nothing that is not in the file already goes with its close all the same:
    // SQLite copies nothing then, and leaves no log that another file could be read through.)
    if (!c.file || !c.file->may_checkpoint() ||
        ((!copied || store_unwritten_for(c.db) < store_still_for) && store_log_uncopied(c.db) != 0))
        sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A log that is not its file's: held from before the last connection is counted closed until
    // it has gone aside, so that an open waiting for that never meets it.
    std::unique_lock<std::mutex> hold;
    if (c.file && c.file->log_aside()) hold = hold_store_logs();
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().gates.erase(c.db);
    }
    sqlite3_close_v2(c.db);
    c.db = nullptr;
    if (!c.file) return;
    if (writer) c.file->writer_closed();
    if (no_giving.owns_lock()) no_giving.unlock();
    if (c.file->handle_closed() != 0) return;
    if (hold.owns_lock()) {
        const bool aside = set_aside_logs_of(*c.file);
        hold.unlock();
        if (aside) notify_change();
        return;
    }
    if (c.read_only) settle_resting(*c.file);
    note_logs_after_last_close(*c.file);
}

result<void> checkpoint_database(database_connection& c) {
    if (!c.db || !c.file || c.read_only) return fail("not a connection that may write");
    if (!c.file->may_checkpoint()) return fail("the file may not be checkpointed now");
    const bool copied = last_checkpoint(*c.file, c.db);
    // (The last checkpoint waits for no reader: the open's busy timeout back.)
    sqlite3_busy_timeout(c.db, database_open_options{}.busy_timeout_ms);
    if (c.file->log_aside()) return store_fail(replaced_refusal);
    if (!copied) return store_fail(rewriting_refusal);
    return {};
}

std::optional<int> database_user_version(const fs::path& path) {
    auto real = database_real_path(path);
    if (!real) return std::nullopt;
    std::string part, what;
    if (!store_kind_problem(*real, &part, &what).empty()) return std::nullopt;
    // Not while the index at the path belongs to a file moved away that is still open here, nor
    // through logs of another file.
    if (moved_file_holds_companions(*real)) return std::nullopt;
    if (auto record = current_record(*real); !record || !record->busy()) {
        bool aside;
        {
            const auto hold = hold_store_logs();
            auto settled = settle_store_logs(*real, path, &free_damaged_name);
            if (!settled) return std::nullopt;
            aside = note_logs_aside(*real, *settled);
        }
        if (aside) notify_change();
    }
    header_read h = read_header(*real, 5000, false);
    if (h.rc != SQLITE_OK) return std::nullopt;
    return h.version;
}

namespace {

// Which statement of a transaction `stmt` is, by its first word (none: any other statement).
enum class transaction_word { none, begin, commit, rollback, savepoint };

transaction_word transaction_word_of(sqlite3_stmt* stmt) {
    const char* sql = sqlite3_sql(stmt);
    if (!sql) return transaction_word::none;
    while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') ++sql;
    static constexpr std::pair<const char*, transaction_word> words[] = {
        {"BEGIN", transaction_word::begin},         {"COMMIT", transaction_word::commit},
        {"END", transaction_word::commit},          {"ROLLBACK", transaction_word::rollback},
        {"SAVEPOINT", transaction_word::savepoint}, {"RELEASE", transaction_word::savepoint},
    };
    for (const auto& [word, kind] : words) {
        const std::size_t n = std::strlen(word);
        if (::strncasecmp(sql, word, n) == 0 && !std::isalnum(static_cast<unsigned char>(sql[n])) && sql[n] != '_')
            return kind;
    }
    return transaction_word::none;
}

}  // namespace

bool database_statement_reads(sqlite3_stmt* stmt) {
    return stmt && sqlite3_stmt_readonly(stmt) && transaction_word_of(stmt) == transaction_word::none;
}

namespace {

// Whether the file `db` is on still holds the store its record is for: as the connection reads
// the identity its header names now (between transactions only: inside one, the connection reads
// what it read when the transaction began), and, once another program has written the main file,
// as its header on the disk names it (a copy written over the file while the program's log holds
// a newer page 1 reads through the log as the store still). Another program restored another store
// into the file through SQLite (its log), or wrote one over it while a connection was open: the
// record gives way and the listeners hear of it (with `tell`; without, nothing is changed or told,
// and the caller hands the statement over to where it may be). A file whose header on the disk is
// not there to read (a copy over it under way, truncated first) is being written: nothing is
// concluded from it.
enum class store_held { same, another, being_written };

store_held holds_its_store(sqlite3* db, const std::shared_ptr<database_file>& file, const connection_entry& entry,
                           bool tell = true) {
    if (entry.heard) {
        const std::uint64_t heard = store_foreign_writes(*entry.heard);
        if (heard != entry.foreign_seen) {
            const std::optional<store_header> h = store_header_on_disk(db);
            if (h && !h->present && file->header_seen()) return store_held::being_written;
            if (h && file->disk_holds_another(h->present, h->identity)) {
                if (!tell) return store_held::another;
                std::fprintf(stderr, "[database] %s holds another store now (its header names %u): it is read anew\n",
                             file->path().c_str(), h->identity);
                record_holds_another_store(file->path(), file);
                return store_held::another;
            }
            if (tell) {
                std::lock_guard<std::mutex> lock(files().mutex);
                if (auto it = files().connections.find(db); it != files().connections.end())
                    it->second.foreign_seen = heard;
            }
        }
    }
    if (entry.identity && sqlite3_get_autocommit(db)) {
        std::uint32_t now = 0;
        const int rc = sqlite3_step(entry.identity);
        if (rc == SQLITE_ROW) now = static_cast<std::uint32_t>(sqlite3_column_int64(entry.identity, 0));
        sqlite3_reset(entry.identity);
        // A failure to read it is the statement's own to meet and say.
        if (rc == SQLITE_ROW && !file->names_this_store(now)) {
            // Read so from a file without its header on the disk (a copy over it under way,
            // truncated first): being written. Read so at the moment a copy of the same store
            // truncated it: the header is there again, and so is the store.
            const std::optional<store_header> h = store_header_on_disk(db);
            if (h && !h->present && file->header_seen()) return store_held::being_written;
            if (h && h->present && !file->disk_holds_another(true, h->identity) &&
                sqlite3_step(entry.identity) == SQLITE_ROW)
                now = static_cast<std::uint32_t>(sqlite3_column_int64(entry.identity, 0));
            sqlite3_reset(entry.identity);
            if (file->names_this_store(now)) return store_held::same;
            if (!tell) return store_held::another;
            std::fprintf(stderr, "[database] %s holds another store now (it names %u): it is read anew\n",
                         file->path().c_str(), now);
            record_holds_another_store(file->path(), file);
            return store_held::another;
        }
    }
    return store_held::same;
}

}  // namespace

result<void> database_may_write(sqlite3* db, sqlite3_stmt* stmt) {
    if (!stmt) return {};
    const transaction_word word = transaction_word_of(stmt);
    // A ROLLBACK always goes, and so does the end of a transaction that wrote nothing: neither
    // changes any file, whatever the file at the store's path is now, and the connection lets go
    // of a file that left it (a transaction kept open would hold that file, and an open of the
    // one now at the path waits for it).
    if (word == transaction_word::rollback || (word == transaction_word::commit && !sqlite3_get_autocommit(db) &&
                                               sqlite3_txn_state(db, nullptr) != SQLITE_TXN_WRITE))
        return {};
    connection_entry entry;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        auto it = files().connections.find(db);
        if (it == files().connections.end()) return {};
        entry = it->second;
    }
    const std::shared_ptr<database_file>& file = entry.file;
    const bool reading = database_statement_reads(stmt);
    if (!reading && file->moved_away()) file->mark_replaced();
    switch (holds_its_store(db, file, entry)) {
        case store_held::same: break;
        case store_held::another: return store_fail(reading ? replaced_read_refusal : replaced_refusal);
        case store_held::being_written: return store_fail(reading ? rewriting_read_refusal : rewriting_refusal);
    }
    // What the record refuses is refused before it runs: a statement that writes, and the COMMIT
    // of a transaction that did (a transaction's BEGIN and its savepoints go).
    if (sqlite3_stmt_readonly(stmt) && word != transaction_word::commit) return {};
    if (const char* why = file->refusal()) return store_fail(why);
    return {};
}

bool database_may_read_at_once(sqlite3* db) {
    connection_entry entry;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        auto it = files().connections.find(db);
        if (it == files().connections.end()) return true;
        entry = it->second;
    }
    return !entry.file->replaced() && holds_its_store(db, entry.file, entry, false) == store_held::same;
}

namespace {

// The pages' words (and their kind), with SQLite's own after them.
error with_detail(const char* words, sqlite3* db) {
    return store_fail(words, std::string(" (") + sqlite3_errmsg(db) + ")");
}

}  // namespace

error database_failure(sqlite3* db, int rc, bool reading) {
    if (!db) return {};
    auto file = record_of(db);
    if (!file) return {};
    const int code = sqlite3_extended_errcode(db);
    const int primary = (rc & 0xff) != SQLITE_OK ? rc & 0xff : code & 0xff;
    // Refused by the commit hook for a reason of its own (the file being written by another
    // program).
    if (code == SQLITE_CONSTRAINT_COMMITHOOK)
        if (const char* why = commit_refusal_of(db)) return store_fail(why);
    // SQLite's word of damage is the file's only once the file has held still: a file another
    // program wrote a moment ago (a copy over it under way) is being written.
    const bool schema_gone = (primary == SQLITE_ERROR || (code & 0xff) == SQLITE_ERROR) &&
                             schema_missing_words(sqlite3_errmsg(db)) && store_unwritten_for(db) < store_still_for;
    if (damage_code(rc) || damage_code(sqlite3_errcode(db)) || read_fault(rc) || read_fault(code) || schema_gone) {
        // Nor from a connection opened before another program wrote the file (what it cached is
        // of the file as it was: its owner opens it anew before the next statement).
        std::uint64_t at_open = 0;
        std::shared_ptr<const store_hearing> heard;
        {
            std::lock_guard<std::mutex> lock(files().mutex);
            if (auto it = files().connections.find(db); it != files().connections.end()) {
                at_open = it->second.foreign_at_open;
                heard = it->second.heard;
            }
        }
        if (store_quiet_for(db) < store_still_for || (heard && store_foreign_writes(*heard) != at_open) ||
            log_kept_for_others(db))
            return with_detail(reading ? rewriting_read_refusal : rewriting_refusal, db);
        // A failed read, or a missing table, on a file that has held still is no word of damage:
        // SQLite's own.
        if (!damage_code(rc) && !damage_code(sqlite3_errcode(db))) return {};
        if (file->mark_damaged(sqlite3_errmsg(db))) notify_change();
        return with_detail(reading ? damaged_read_refusal : damaged_refusal, db);
    }
    if (primary == SQLITE_FULL) return with_detail(full_refusal, db);
    if (code == SQLITE_CONSTRAINT_COMMITHOOK || (code & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_READONLY) {
        if (const char* why = file->refusal()) return store_fail(why);
    }
    // A lock another program held past the busy timeout: the write was not made (or the read).
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        if (reading) return with_detail(busy_read_refusal, db);
        if (sqlite3_db_readonly(db, "main") == 0) return with_detail(busy_refusal, db);
    }
    return {};
}

std::string database_failure_text(sqlite3* db, int rc, bool reading) { return database_failure(db, rc, reading).text; }

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A refusal's words for a write and for a read (a read says that it could not read, not that a
// change was not saved).
constexpr std::pair<const char*, const char*> refusal_pairs[] = {
    {damaged_refusal, damaged_read_refusal}, {replaced_refusal, replaced_read_refusal},
    {busy_refusal, busy_read_refusal},       {rewriting_refusal, rewriting_read_refusal},
    {schema_refusal, schema_read_refusal},
};

// `text` in the words of a read (`reading`) or of a write.
std::string for_reading(const std::string& text, bool reading) {
    for (const auto& [write, read] : refusal_pairs) {
        const char* from = reading ? write : read;
        const char* to = reading ? read : write;
        if (starts_with(text, from)) return std::string(to) + text.substr(std::strlen(from));
    }
    return text;
}

// Whether nothing is at `path` any more (it, or a folder above it, moved away or deleted).
bool gone(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

std::string database_open_failure_text(const fs::path& path, const error& failed, bool reading) {
    const std::string& text = failed.text;
    if (failed.code != 0) return for_reading(text, reading);
    if (gone(path))
        return std::string(reading ? replaced_read_refusal : replaced_refusal) +
               "（数据库文件已被移走或删除，这个位置现在没有数据库文件：" + path.string() + "）";
    const database_status s = database_status_of(path);
    if (s.condition == database_condition::damaged)
        return std::string(reading ? damaged_read_refusal : damaged_refusal) + " (" + text + ")";
    if (text.find("its integrity check was stopped") != std::string::npos ||
        (s.condition == database_condition::unusable && s.cause == "unchecked"))
        return std::string(unchecked_refusal) + " (" + text + ")";
    return std::string(unopened_refusal) + " (" + text + ")";
}

std::optional<std::uint64_t> database_foreign_writes(const fs::path& path) {
    auto real = database_real_path(path);
    if (!real) return std::nullopt;
    auto record = current_record(*real);
    if (!record) return std::nullopt;
    auto heard = record->hearing();
    if (!heard) return std::nullopt;
    return store_foreign_writes(*heard);
}

database_status database_status_of(const fs::path& path) {
    if (auto real = database_real_path(path)) {
        if (auto record = current_damaged_checked(*real)) return record->status();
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
            if (name == own || name == store_logs_note_name(own)) return true;
            for (const char* suffix : store_companion_suffixes)
                if (name == own + suffix) return true;
        }
        // The same file under another name (a hard link).
        if (target.known) {
            for (const char* suffix : store_file_suffixes)
                if (target.same_inode(file_identity::of(store.string() + suffix))) return true;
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
    // Looked at again first: another file put in its place, or written over it, is not set aside
    // (and the record of the damaged one gives way).
    std::shared_ptr<database_file> file = current_damaged_checked(*real);
    if (!file || file->status().condition != database_condition::damaged)
        return fail("the database file is not damaged: " + path.string());

    auto name = free_damaged_name(*real);
    if (!name) return name.err();
    const fs::path aside = real->parent_path() / *name;
    // The companions first: a log left under the old name would be read into (or rolled back
    // onto) the new file made there.
    static constexpr const char* companions_then_file[] = {"-wal", "-shm", "-journal", ""};
    if (auto moved = move_store_files(*real, aside, companions_then_file); !moved) return moved.err();
    file->mark_set_aside();
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        files().files.erase(*real);
        files().retired.push_back(file);
        files().made_way.insert(*real);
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
        files().retired.push_back(it->second);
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

std::vector<set_aside_log> database_logs_set_aside(const fs::path& path) {
    auto real = database_real_path(path);
    if (!real) return {};
    // Those listed beside the store (this run's and earlier runs'), and this run's that could not
    // be listed there.
    std::vector<set_aside_log> out = unseen_set_aside_logs(*real);
    std::lock_guard<std::mutex> lock(files().mutex);
    auto it = files().logs_aside.find(*real);
    if (it == files().logs_aside.end()) return out;
    for (const set_aside_log& log : it->second) {
        const bool listed =
            std::any_of(out.begin(), out.end(), [&](const set_aside_log& o) { return o.path == log.path; });
        struct stat st {};
        if (!listed && ::lstat(log.path.c_str(), &st) == 0) out.push_back(log);
    }
    return out;
}

void database_logs_seen(const fs::path& path, const std::vector<fs::path>& seen) {
    auto real = database_real_path(path);
    if (!real) return;
    set_aside_logs_seen(*real, seen);
    std::lock_guard<std::mutex> lock(files().mutex);
    if (auto it = files().logs_aside.find(*real); it != files().logs_aside.end())
        std::erase_if(it->second, [&](const set_aside_log& log) {
            return std::find(seen.begin(), seen.end(), log.path) != seen.end();
        });
}

std::size_t database_records_kept() {
    std::lock_guard<std::mutex> lock(files().mutex);
    return files().files.size() + files().retired.size();
}

void interrupt_database_checks() {
    std::vector<std::shared_ptr<database_file>> all;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        for (auto& [path, file] : files().files) all.push_back(file);
        all.insert(all.end(), files().retired.begin(), files().retired.end());
    }
    for (auto& file : all) file->check().stop();
}

namespace {

// A store in use by the program's writers gets an identity of its own once its check has passed
// (its header's application id, from SQLite's randomness): every copy of it carries it, no other
// store does, and so a copy of another store put in its place is known for what it is. Written
// through `db` (a writer of the program's, or one of its own on the check's thread), and copied
// into the file at once, so that the file on the disk names its store from then on; tried again
// at the next writer's open when another program held the file.
void give_identity(database_file& file, sqlite3* db, std::chrono::milliseconds patience) {
    if (file.refusal() || file.store_id() != 0) return;
    const first_row_answer mode = first_row(db, "PRAGMA journal_mode");
    const first_row_answer id = first_row(db, "PRAGMA application_id");
    if (mode.rc != SQLITE_OK || mode.text != "wal" || id.rc != SQLITE_OK) return;
    // Nothing is written into a file another program is writing now (heard written a moment ago):
    // waited for within `patience`, else the next writer's open gives it.
    const auto still_by = std::chrono::steady_clock::now() + patience;
    for (auto since = store_unwritten_for(db); since < store_still_for; since = store_unwritten_for(db)) {
        if (std::chrono::steady_clock::now() >= still_by || file.giving_stopped()) return;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            store_still_for - since + std::chrono::milliseconds(10), std::chrono::milliseconds(50)));
    }
    // Given meanwhile by another connection of the program's.
    if (id.number != 0) return;
    std::uint32_t given = 0;
    while (given == 0) {
        sqlite3_randomness(sizeof given, &given);
        given &= 0x7fffffffu;
    }
    // The write lock is asked for often and briefly (writers that follow each other closely leave
    // it free only for a moment), never for longer than `patience`.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int rc;
    sqlite3_busy_timeout(db, 0);
    while ((rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < deadline && !file.giving_stopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sqlite3_busy_timeout(db, 1000);
    if (rc == SQLITE_OK) {
        // Another connection of the program may have given it while this one waited for the
        // lock: a store gets one identity, never a second written over the first.
        const first_row_answer now = first_row(db, "PRAGMA application_id");
        if (now.rc != SQLITE_OK || now.number != 0 || file.store_id() != 0) {
            (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return;
        }
        // The program's other connections take the identity for the store's from the moment it
        // may be read (the commit below).
        file.giving_id(given);
        const std::string sql = "PRAGMA application_id = " + std::to_string(given) + "; COMMIT";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
            file.given(given);
            store_identity_given(file.path(), given);
            // Into the file at once: the file on the disk names its store. (The check has passed:
            // only then is an identity given, even on the check's thread before it has said so.)
            if (!file.log_aside() && !file.set_aside() && store_unwritten_for(db) >= store_still_for &&
                !cut_short_while_written(file, db) && log_is_the_files(file, db)) {
                sqlite3_busy_timeout(db, 0);
                (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                note_disk_after_checkpoint(file, db);
                sqlite3_busy_timeout(db, 1000);
            }
            return;
        }
        file.giving_id(0);
    }
    std::fprintf(stderr, "[database] the store %s has no identity yet: %s\n", file.path().c_str(), sqlite3_errmsg(db));
    if (!sqlite3_get_autocommit(db)) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Through a connection of its own (the check's thread).
void give_identity(database_file& file, std::chrono::milliseconds patience) {
    const auto giving = file.giving();
    if (file.refusal() || file.writers() == 0) return;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        store_vfs_name()) == SQLITE_OK &&
        store_connection_identity(db).same_inode(file.identity())) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_timeout(db, 1000);
        // Its commit is held to the rules of every commit of the program's.
        connection_gate gate;
        gate.file = &file;
        gate.db = db;
        gate.waits_for_check = false;
        sqlite3_commit_hook(db, &commit_gate, &gate);
        give_identity(file, db, patience);
        sqlite3_commit_hook(db, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
}

}  // namespace

namespace database_record_calls {
void notify_change() { mirv::notify_change(); }
void note_logs_of(const database_file& file) { mirv::note_logs_of(file); }
void check_passed(database_file& file, bool woken) {
    mirv::give_identity(file, woken ? std::chrono::milliseconds(10'000) : std::chrono::milliseconds(300));
}
}  // namespace database_record_calls

}  // namespace mirv
