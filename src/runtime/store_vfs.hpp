#pragma once
// What the program knows of a store's files, learned where SQLite learns it.
//
// Every connection on a store (runtime/database_file.hpp, the checks, the restore) is opened
// through a thin VFS over SQLite's own unix one (`store_vfs_name`). It lets SQLite open each file
// as it always does and looks at the descriptor SQLite got: which file a connection is on (and
// its write-ahead log) comes from that descriptor, never from the path after the open; its
// shared-memory index is known by the inode of the mapping SQLite made.
//
// What a main file holds is judged by its bytes, never by its times (which any tool may set): the
// VFS keeps, for each main file this process has open, what its connections know it to hold (its
// size and a digest of every page: read whole at the first open, then what the connections wrote
// into it) and hears from the kernel (a watch on the inode SQLite's descriptor is open on) of
// every write into it; one made while a connection of this process writes is its own, any other
// is another program's. Only after another program's write is the file read again and compared:
//   - the same bytes (a touch, a truncate to the same size, the same bytes copied again) are the
//     same file;
//   - pages that differ and are pages of the log (another program's checkpoint, finished or cut
//     short: SQLite redoes one from the log), and a file shortened to the size a commit of the log
//     gave it (another program's VACUUM), are the same file; so is anything after another program
//     restarted the log (only its writer changes the log's salts, and this process's writers take
//     note of their own), since what its checkpoint copied is no longer in the log;
//   - a file shorter than known, or read short, or changing between two readings a moment apart
//     (or written meanwhile) is being written now: no verdict (`rewriting`), read again once it
//     holds still;
//   - anything else, in a reading that holds still, is another database (`other`) when the file
//     is a sound database by itself (a copy of another store, or an earlier copy of this one: its
//     pages are older than those known), and this one damaged (`damaged`) when it is not; a file
//     shorter than known that is no database by itself is still being written (or was left so).
// A read of the connections that meets the file shorter than they know it fails (SQLite would
// take the missing bytes for zeros), and `store_read_short` says so; a connection on a file found
// to hold another database reads nothing more through its log.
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

enum class store_verdict {
    same,       // what the connections know (or what another program's checkpoint put there)
    rewriting,  // being written by another program now: no verdict (read again once it holds still)
    other,      // another database, by a reading that held still (whole by itself)
    damaged,    // other bytes, holding still, that are no sound database by themselves
};

// Judges the main file of `db` (see above): at once when nothing but this process wrote into it
// since the last reading; else it is read, waiting up to `settle` for a file being written to
// hold still. Once a file is found to hold another database it stays so for the connections on
// it, unless `again`: then it is read anew (a copy put back meanwhile is the same file again,
// though the connections on it stay found other). `same` when it cannot be told (the connection
// is not on the store VFS).
store_verdict store_judge(sqlite3* db, std::chrono::milliseconds settle, bool again = false);

// Whether `store_judge` would answer at once, reading nothing (false while a judgement runs).
bool store_judged_at_once(sqlite3* db);

// Whether a read of `db` met its main file shorter than the connections know it (once: the call
// takes the word).
bool store_read_short(sqlite3* db);

// After an open (which has read the file through the connection): what the file holds now is
// what the connections know of it, when nothing of this process knew it before.
void store_settle_opened(sqlite3* db);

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
