#pragma once
// What the program knows of a store's files, learned where SQLite learns it.
//
// Every connection on a store (runtime/database_file.hpp, the checks, the restore, the held
// snapshot of runtime/store_pin.hpp) is opened through a thin VFS over SQLite's own unix one
// (`store_vfs_name`). It lets SQLite open each file as it always does and looks at the
// descriptor SQLite got: which file a connection is on (and its write-ahead log) comes from that
// descriptor, never from the path after the open; its shared-memory index is known by the inode
// of the mapping SQLite made.
//
// For each main file this process has open the VFS keeps what the program knows it holds
// (runtime/store_knowledge.hpp: a digest of each page, the log frames read, the store's
// identity) and hears the kernel's word of every write into it and into its log
// (runtime/store_watch.hpp). The program's own writes into the file are followed as they are
// made, and a reading of the file comes after them (what they may have hidden of another
// program's writes in the same moment shows there). Another program's write into the file is
// judged by a reading (runtime/store_judgement.hpp) only when a statement or the watch asks; a
// read that meets the file shorter than it may be fails rather than take the missing bytes for
// zeros (SQLite would), and `store_read_short` says so. A connection on a file found to hold
// other bytes than the store's reads nothing more through the store's log. No judgement runs
// inside a file method: they only compare what the knowledge publishes.
//
// Whether another process is on a store is asked of the kernel about that very file, as SQLite's
// own os layer does: F_GETLK on SQLite's lock bytes of the main file (the pending, reserved and
// shared bytes: rollback-mode and exclusive-mode connections, and every WAL connection that has
// read) and of the -shm (the WAL index's locks and the byte every WAL connection holds while it
// has the index open). The kernel never reports this process's own locks, and reports another
// process's whatever PID namespace it runs in and whatever device number the file system shows.
// The descriptor asked is SQLite's own when a connection of this process has the file open;
// otherwise one is opened for the question. Such a descriptor is closed again only while no open
// of SQLite's is under way and no connection of this process is on that file (closing it would
// drop that connection's locks): else it stays open until the last connection on the file has
// closed. No open holds the VFS's inventory while SQLite opens the file.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/file_identity.hpp"
#include "runtime/store_judgement.hpp"

namespace mirv {

// The name to give sqlite3_open_v2 (registered on first use; never the default VFS).
const char* store_vfs_name();

// The main file `db` holds ("main"), as SQLite's descriptor shows it; unknown when the
// connection was not opened through the store VFS or the descriptor could not be read.
file_identity store_connection_identity(sqlite3* db);

// The write-ahead log the connection's file has open, once SQLite opened one.
file_identity store_connection_wal_identity(sqlite3* db);

// The shared-memory index SQLite mapped for the connection's file (by the mapping's inode), once
// one of this process's connections on the file mapped it.
file_identity store_connection_shm_identity(sqlite3* db);

// What another process does with a store's files, as the kernel's locks show it.
enum class store_lock_answer {
    free,  // no lock of another process on SQLite's lock bytes
    held,  // another process holds one of them (or it could not be told: counted as held)
};

// Whether another process holds one of SQLite's locks on the store at `real` (its main file
// and, where this process does not have it open, its -shm).
store_lock_answer store_lock_of_others(const std::filesystem::path& real);

// Whether another process holds the store at `real` so that a reader cannot get in (an exclusive
// or pending lock on the main file): an open would only wait for its busy timeout.
bool store_kept_from_readers(const std::filesystem::path& real);

// Judges the main file of `db` (runtime/store_judgement.hpp): at once when nothing but this
// process's connections' reads happened since the last reading; else the file is read (streamed),
// waiting up to `settle` for a file being written to hold still. A verdict of other bytes stands
// until another program's write is heard again, unless `again` (then it is read anew: bytes put
// back are the same file again). `same` when it cannot be told (not on the store VFS).
store_verdict store_judge(sqlite3* db, std::chrono::milliseconds settle, bool again = false);

// Whether the program knows what `db`'s main file holds (another connection of this process
// read it before): only then can a judgement tell the file's own damage from another program's
// bytes.
bool store_known(sqlite3* db);

// Whether `store_judge` would answer at once, reading nothing (false while a judgement runs).
bool store_judged_at_once(sqlite3* db);

// Whether a read of `db` met its main file shorter than it may be (once: the call takes the word).
bool store_read_short(sqlite3* db);

// After the first open in this process (which has read the file through the connection): what
// the file holds now, streamed through once, is what is known of it.
void store_settle_opened(sqlite3* db);

// Reads the log's frames that `db`'s snapshot (a read transaction it holds) may see and that were
// not read before, into what is known: every page a checkpoint may copy into the file from them.
struct store_log_news {
    bool read = false;
    std::uint32_t frames = 0;
    // A frame of page 1 names another store identity, and no writer of this process gave it: the
    // store was replaced through SQLite (another program restored another store into it). Said
    // once.
    bool identity_changed = false;
};
store_log_news store_read_log(sqlite3* db);

// The store's identity as known (its header's application id; 0: none given yet).
std::uint32_t store_identity(sqlite3* db);
// `db` is about to give the store `identity`: the log frame that carries it is the program's own.
// `given`: it committed it, and it is the store's identity from now on (the log's frames ahead of
// it, read later, carry the header as it stood before, and are the store's too).
void store_identity_giving(sqlite3* db, std::uint32_t identity, bool given = false);

// What the kernel has told of writes into the store's files so far (counts only grow).
struct store_heard {
    std::uint64_t file = 0;    // writes into the main file, this process's own included
    std::uint64_t others = 0;  // another program's writes into it
    std::uint64_t log = 0;     // writes into its log, this process's own included
    bool own_unread = false;   // the program's own writes went into the file and no reading followed yet
    bool heard = false;        // writes into the main file are heard at all
};
store_heard store_writes_heard(sqlite3* db);

// Whether the main file has held still long enough for SQLite's word of damage about it to be
// the file's (no other program's write heard for a while).
bool store_still(sqlite3* db);

// What a store's main file holds, by its bytes.
struct store_contents {
    bool known = false;
    std::int64_t size = 0;
    std::uint32_t page_size = 0;  // from its header; 0 when it has no SQLite header
    std::uint64_t page1 = 0;      // a digest of page 1 (of its first 4096 bytes without a header)
    bool same_bytes(const store_contents& o) const {
        return known && o.known && size == o.size && page_size == o.page_size && page1 == o.page1;
    }
};

// The store's main file at `real` as it is now (through SQLite's descriptor when this process
// has it open, else through one opened for the reading).
store_contents store_contents_at(const std::filesystem::path& real);

// How many of a store's first pages the note of its logs keeps (runtime/store_logs.hpp).
inline constexpr std::size_t store_noted_pages = 8;

// What the store's main file at `real` and its WAL hold, for the note of its logs and its
// judgement at a later start (with nothing of this process writing the store).
struct store_logs_evidence {
    store_contents file;                     // the main file as it is now
    std::vector<std::uint64_t> first_pages;  // digests of its first pages, page 1 first
    std::optional<std::uint64_t> wal_head;   // a digest of the WAL's header, when one is there
    // Against the first pages `noted` (as the program left them): one of them holds other bytes
    // now, and no frame of the WAL (of its current salts) holds those bytes: what the file holds
    // was not put there by a checkpoint of that WAL. Only by two readings a moment apart that
    // agree.
    bool unexplained = false;
    // The two readings did not agree: another program is writing the file now.
    bool unsettled = false;
};
store_logs_evidence store_logs_evidence_at(const std::filesystem::path& real,
                                           const std::vector<std::uint64_t>& noted = {});

// What a log at `log` holds: a write-ahead log's transactions (commit frames of its current
// salts), a rollback journal's (`journal`) page records. Read as the store's files are asked
// about (SQLite's own descriptor where a connection of this process has the file open).
std::uint32_t store_log_changes(const std::filesystem::path& log, bool journal);

// A digest as the notes beside a store write it (16 hexadecimal digits), and back.
std::string store_digest_text(std::uint64_t digest);
std::optional<std::uint64_t> store_digest_of_text(const std::string& text);

// Test programs may provide this (nothing does in the program itself): called as SQLite opens a
// main database file through the store VFS, with `opened` false right before the unix VFS opens
// it and true right after.
namespace database_test_hooks {
[[gnu::weak, gnu::visibility("hidden")]] void store_file_opening(const char* path, bool opened);
}  // namespace database_test_hooks

}  // namespace mirv
