#pragma once
// The one way SQLite files of the per-user folder (mirv.db) are opened: by the pages' SQL
// service and by the agent server's pool alike.
//
// Where: a path named inside the per-user folder is placed at the same spot under the folder's
// real path (real_app_data_dir: every link of the folder and of the folders above it resolved),
// and SQLite opens it there with SQLITE_OPEN_NOFOLLOW. A data folder or home reached through a
// link works; a link as the file itself (or as a folder below the per-user folder) is refused.
// What: the file and its companions (-wal, -shm, -journal) are looked at with lstat before
// SQLite opens anything; a folder, a link, a FIFO, a socket or a device in one of those places
// is never opened (opening a FIFO would wait for a writer forever) and the record says which
// and what it is. Nothing here opens anything on behalf of the GTK main thread: callers open
// from their own workers.
// How: the same flags for every caller (NOMUTEX, NOFOLLOW; read-write, created only when asked,
// and then made the user's alone before anything is written to it), the store VFS
// (runtime/store/vfs.hpp), a 5-second busy timeout, WAL on a connection that may write, and the
// file's user_version read first through a read-only connection that never checkpoints (a newer
// program's file is then opened read-only, never written). Which file a connection is on is the
// one SQLite's descriptor is open on; when it is not the file the open looked at and read the
// header of (another renamed into the place meanwhile), the open starts over. A file another
// program holds with an exclusive lock is waited for once, for the busy timeout (a commit or a
// closing connection holds it for a moment), and refused (`busy_refusal`) when still held then,
// without waiting out the busy timeout again at each step.
//
// How the file stands is kept once per file (`database_file`), shared by every connection opened
// here, and kept while nothing is open on it (the store rests closed between uses): an open after
// every connection closed finds the same record, and its check's answer, when the file at the
// path is provably the same file and still holds the same store (the identity its header names,
// read at every open); any other file, or another store in the same file, gets a record of its
// own, and is checked anew:
//   - read_only: the file is this user's but cannot be written (its mode, a read-only disk):
//     every connection is opened read-only, and a write is refused with `read_only_refusal`.
//     SQLite makes its -wal and -shm at the file's own mode (read-only); once the file is
//     writable again, the next open sets this user's -wal and -shm back to 0600 before SQLite
//     opens them, so a read-only run leaves nothing that keeps a later writable one from writing.
//   - damaged: SQLite answered "file is not a database" or "database disk image is malformed"
//     (at the open, at any statement of any connection, or in an integrity check) about a file
//     that has held still (no other program's write heard for `store_still_for`); about a file
//     being written it is a refusal in the words of a file being written. From then on no write
//     is let through, a new open is refused, and no connection checkpoints when it closes: the
//     file and its WAL stay as they are.
//   - unusable: it cannot be opened at all (another user's file this user may not write, one it
//     may not read, a link, a folder or a special file in the file's or a companion's place);
//     the open is refused with the cause.
//   - unusable with the cause "unchecked": the integrity check could not run (a hot journal that
//     could not be copied aside to be checked, a lock held through a check that runs after the
//     open). Writes are held back as for a damaged file, and a new open checks again.
//   - unusable with the cause "busy": another program held the file past the busy timeout when
//     an open needed it: for the switch to WAL, or for the integrity check that an open of a
//     file not in WAL mode waits for (a backup tool or a viewer reading it, a writer in a
//     transaction). Nothing was written; the open is refused with `busy_refusal` and its cause
//     after it, writes are held back the same way, and the next open tries again: the pages and
//     the agent server open again while it holds on, and the first open that gets through clears
//     it (and tells the listeners).
// The checks (runtime/store/check.hpp) run on a thread of their own, started by the first open:
// the quick check once per file, the daily full check after a quiet while. The first open of a
// store in a run removes what checks of ended processes left beside it.
// Reads go on meanwhile; the first commit that comes before the quick check's answer waits for
// it, at most a limit. A file in WAL mode is not checkpointed into before the check has passed
// (the writes stay in its WAL, which a file found damaged keeps beside it); once it has, what
// was committed goes into the file before the program's last writer on it closes. A file not in WAL
// mode (a copy from elsewhere, an older program's, one whose writer died inside a transaction
// and left a hot journal) is not switched to WAL, rolled back or migrated before its check has
// passed: an open that may write waits for the check, and a file found damaged is left byte for
// byte with its journal. Quitting interrupts a check that runs (`interrupt_database_checks`).
//
// The store's identity: once its check has passed, a store the program writes gets an identity of
// its own in its header (its application id), copied into the file at once; every copy of it
// carries it, no other store does. Which store the file holds is read at every open, and before
// every statement outside a transaction (`database_may_write`): another identity than the
// record's, or none where it had one, is another store (put in the file's place while the
// program rested, restored into it through SQLite, or written over it): the record gives way, its
// connections turn stale and their owners open again (the file gets another number,
// runtime/store/numbers.hpp). The program copies its log into the file only while the file's
// header on the disk names its store (or none yet); otherwise the log goes aside once its last
// connection has closed (`database_logs_set_aside` says where, for the page). Another program's
// write into the file while a connection is open (`database_connection::written_by_another`)
// has the connection's owner let go of it once its statements are answered and open it anew.
//
// `set_aside_damaged_database` looks at the file again (another one renamed in or written over
// it in place is not the damaged file: its record gives way, as it does when the status is
// asked), then gives a damaged file (and its WAL) a new name beside it; the next
// open makes a new record for a new file, and the connections of the old record are closed and
// opened again by their owners (`database_connection::stale`). A file moved away or deleted
// while connections are open on it is found by `database_connection::moved`; no commit goes into
// it any more (`replaced_refusal`), and an open of the file then at its place waits until the
// connections on the old one are closed when the old one's log or shared-memory index is still
// there.
//
// No file is read through another file's logs: which file the logs at the store's name belong
// to is noted beside it (runtime/store/logs.hpp), and an open with nothing of the program open on
// the file first moves the logs of another file beside a damaged name, or is refused in words.
//
// No descriptor of a store or of its companions is opened here beside SQLite's own (closing one
// would drop every lock this process holds on the file): the header is read through SQLite's
// handle of the file, what the file is comes from SQLite's descriptor, whether another program
// holds it is asked through that descriptor (or one opened only while no connection of this
// process has the file open), and `database_file_held` tells other services which files to leave
// alone.

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/file_identity.hpp"
#include "runtime/result.hpp"
#include "runtime/store/check.hpp"
#include "runtime/store/files.hpp"
#include "runtime/store/logs.hpp"
#include "runtime/store/refusals.hpp"
#include "runtime/store/vfs.hpp"

namespace mirv {

enum class database_condition { ok, read_only, damaged, unusable };

struct database_status {
    database_condition condition = database_condition::ok;
    bool checked = false;  // the integrity check has answered (or could not run)
    // Why it is not ok: "read_only_file", "read_only_disk", "other_owner", "no_permission",
    // "link", "folder", "not_regular", "damaged", "unchecked" (the integrity check could not
    // run: writes are held back), "busy" (another program held the file: writes are held back
    // until an open gets through); empty when ok.
    std::string cause;
    // Which file the cause concerns when it is a companion of the store: "-wal", "-shm" or
    // "-journal" after the store's own name; empty for the store itself.
    std::string part;
    std::string owner;    // the file owner's user name (other_owner)
    std::string user;     // this process's user name
    std::string detail;   // SQLite's or the system's own words, for the log
    int check_waits = 0;  // commits that waited for the integrity check
};

class database_file;

// One connection opened here. Close it with close_database_connection.
struct database_connection {
    sqlite3* db = nullptr;
    int user_version = 0;
    bool read_only = false;  // opened read-only (asked for, a newer program's file, or the file's record)
    std::shared_ptr<database_file> file;

    // True once the file it was opened on has been set aside or is no longer the store (moved
    // away, replaced, holding another store): close it and open it again.
    bool stale() const;
    // True once the program itself moved the file it was opened on out of the way for a new one
    // (a damaged store set aside, a restored one renamed into its place).
    bool set_aside() const;
    // True when the file at its path is no longer the one it was opened on (moved away, deleted,
    // or another put in its place): a write through it would not reach the store.
    bool moved() const;

    // True when another program has written the main file since this connection was opened (a
    // checkpoint of its own, a copy over it): close it once its statements are answered and open
    // the file anew, so that nothing cached of the file before is read over it.
    bool written_by_another() const;
    // Any of the above: its owner lets go of it before its next statement outside a transaction.
    bool to_let_go() const;
    // Whether it may rest now (closed, its log copied into the file): not while another program
    // wrote the file a moment ago (its log is copied once that has held still). Meanwhile it holds
    // no snapshot: only the file open, as any idle SQLite connection does.
    bool may_rest() const;

    // The file it was opened on, as SQLite's descriptor shows it (unknown when it could not be
    // read).
    file_identity identity;
    // The store it holds: the identity its header named at the open (0: none given yet).
    std::uint32_t store = 0;
    // The identity of the store as it is known now (the program may have given it one since the
    // open).
    std::uint32_t store_now() const;
    // What is heard of the file's writes, and how many of another program's were heard at the open.
    std::shared_ptr<const store_hearing> heard;
    std::uint64_t foreign_writes_at_open = 0;
};

// How long nothing runs on a connection before its owner closes it: the store rests closed, so
// that other programs are never held up by the program and a copy put over the file meanwhile is
// simply the file at the next open.
inline constexpr auto store_rest_after = std::chrono::milliseconds(1000);

struct database_open_options {
    bool may_write = true;  // false: opened read-only, and the file must exist
    bool create = false;    // with may_write: SQLite makes the file when it is missing
    int newest_schema = 0;  // a file whose user_version is above this is opened read-only; 0: no check
    int busy_timeout_ms = 5000;
};

// A path inside the per-user folder, as callers name it (below app_data_dir(), or already below
// its real path), at the same spot below the folder's real path.
result<std::filesystem::path> database_real_path(const std::filesystem::path& path);

result<database_connection> open_database_file(const std::filesystem::path& path, const database_open_options& options);
// Whether the program set the damaged store at `path` aside for a new one, and no file has opened
// there since: the next open of a page makes the new store (one that follows a file moved away or
// deleted by someone else makes none).
bool database_made_way_for_new(const std::filesystem::path& path);

// Closes the connection; one on a damaged or set-aside file does not checkpoint. The program's
// last writer copies its log into the file first, once another program's write a moment ago has
// held still for a while; `resting` (the next statement opens the file again): without waiting
// for that, the log left beside the file as it is.
void close_database_connection(database_connection& connection, bool resting = false);

// Copies what was committed into the file and empties the WAL, as the program's last writer does
// at its close: only into a file whose header on the disk names the store. Refused when the file
// may not be checkpointed.
result<void> checkpoint_database(database_connection& connection);

// The file's user_version through a read-only connection that never checkpoints; nothing when
// it cannot be read.
std::optional<int> database_user_version(const std::filesystem::path& path);

// Before a statement runs on a connection opened here: outside a transaction, the identity the
// file's header names is read (cheaply: a page SQLite has cached), and another store than the
// record's refuses the statement in the words of a file replaced (its record gives way, and the
// listeners hear of it). A statement that would write is refused (with the refusal text) when the
// file's record says it must not be written, or when the file is found moved away.
result<void> database_may_write(sqlite3* db, sqlite3_stmt* stmt);

// Whether a statement that only reads may run on `db` where nothing may wait or change (the event
// loop): the file holds the record's store, nothing tells otherwise, and no look at it would tell
// anyone anything. False: run it where `database_may_write` may (it says why).
bool database_may_read_at_once(sqlite3* db);

// Whether a statement only reads: one SQLite calls read-only that is no transaction's BEGIN,
// COMMIT, ROLLBACK, SAVEPOINT or RELEASE (those end or begin writes).
bool database_statement_reads(sqlite3_stmt* stmt);

// After a failed SQLite call on a connection opened here (`reading`: a statement that only
// reads): SQLite's word of damage ("file is not a database", "database disk image is malformed")
// about a file that has held still is recorded and said, and about a file another program wrote a
// moment ago is said as a file being written; a full disk is said, and so is the refusal when the
// file's record is why the call failed (a write refused), or `busy_refusal` when another program
// held a lock past the busy timeout. The words
// are the pages', with SQLite's own after them in parentheses where they add to them. Empty for
// any other failure (SQLite's words are the caller's to give).
std::string database_failure_text(sqlite3* db, int rc, bool reading = false);
// The same with its kind (runtime/store/refusals.hpp); an empty text when there is none.
error database_failure(sqlite3* db, int rc, bool reading = false);

// An open that failed (`failed`, from open_database_file), in the pages' words for a write or a
// read: a refusal of the store's own as it is; nothing at the path any more as a file moved away
// or deleted; a damaged file, one whose check did not answer, or any other failure with SQLite's
// or the system's words after the pages'.
std::string database_open_failure_text(const std::filesystem::path& path, const error& failed, bool reading);

// How many writes of another program into the store at `path` were heard so far (while the
// program had it open, and while it rested since); nothing when it was not opened in this process.
std::optional<std::uint64_t> database_foreign_writes(const std::filesystem::path& path);

// How the file stands, by the path callers name it with; a file not opened in this process is ok.
database_status database_status_of(const std::filesystem::path& path);

// Whether the store at `path` may be used: not found damaged, and not held back for an integrity
// check that could not run or for another program that held it (a file not opened in this
// process is usable).
bool database_usable(const std::filesystem::path& path);

// Whether `path` names a store this process opens here, or one of its companions (by name, or
// the same file under another name): other services never open (nor replace) such a file.
bool database_file_held(const std::filesystem::path& path);

// A name to set a damaged store aside under: "<stem>-damaged-YYYYMMDD-HHMMSS<ext>" in `path`'s
// folder ("-2", "-3", … after the time when taken), free together with its companions' names.
result<std::string> free_damaged_name(const std::filesystem::path& path);

// Gives a damaged file and its companions (WAL, shared memory, rollback journal) a free damaged
// name beside it, the companions first, and syncs the folder; a failed rename moves back what
// was moved. Answers the new path of the file, in the folder as the caller named it. Refused
// unless the file's record says it is damaged.
result<std::filesystem::path> set_aside_damaged_database(const std::filesystem::path& path);

// ---- a restored file renamed into a file's place (runtime/store_restore.cpp) ----
// Drops the record of the file that was at `path` (a real path) before another was renamed
// there: its connections turn stale (their owners open them again, on the new file) and the
// next open makes a new record. Tells the listeners below.
void forget_replaced_database(const std::filesystem::path& path);

// Called (from any thread) whenever an integrity check has answered, a file's record changes to
// damaged, an open finds the file held by another program or gets through after it was, a file
// is set aside, a file moved away is found replaced, or a file is found to hold another store
// (the owners of connections on it close them then). Answers an id for remove_database_status_listener, after
// which the listener is not called again (a call under way is waited for; a listener must not
// remove itself). A change that a listener's own call tells of (it closes a connection, whose
// close sets logs aside) reaches that listener once the call is over, never inside it.
std::uint64_t on_database_status_change(std::function<void()> listener);
void remove_database_status_listener(std::uint64_t id);

// Waits until the integrity check of the file has answered; false on timeout or when the file
// was never opened. For tests and benchmarks.
bool wait_database_checked(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// Stops every integrity check that runs (sqlite3_interrupt on its connection) and the daily ones
// to come; a commit waiting for a check goes on. Called when the program ends.
void interrupt_database_checks();

// The logs of committed work beside the store at `path` that were set aside (another store written
// over the file in place, logs left beside another file at a start), in this run or an earlier one, and that the
// person has not seen yet: the page tells of them at every start until `database_logs_seen`.
std::vector<set_aside_log> database_logs_set_aside(const std::filesystem::path& path);
void database_logs_seen(const std::filesystem::path& path, const std::vector<std::filesystem::path>& seen);

// How many records of files this process keeps (those of the files at their paths and those
// still held by connections). For tests.
std::size_t database_records_kept();

}  // namespace mirv
