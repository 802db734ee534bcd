#pragma once
// What the program knows of a store's files, learned where SQLite learns it.
//
// Every connection on a store (runtime/store/database_file.hpp, the checks, the restore) is
// opened through a thin VFS over SQLite's own unix one (`store_vfs_name`). It lets SQLite open
// each file as it always does and looks at the descriptor SQLite got: which file a connection is
// on (and its write-ahead log) comes from that descriptor, never from the path after the open;
// its shared-memory index is known by the inode of the mapping SQLite made. It hears the kernel's
// word of every write into a main file this process has open (runtime/store/watch.hpp), and tells
// this process's own writes from another program's; and it reads the main file's header as it
// stands on the disk (not through the log), through SQLite's own descriptor.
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
#include <memory>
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

// What is heard of writes into a main file this process has had open (runtime/store/watch.hpp):
// kept while any connection of this process has the file open, and beyond that for as long as
// someone holds it (the record of a store that rests closed), so that a write of another program
// while the program rests is heard too.
struct store_hearing;
// The hearing of `db`'s main file; nothing when the connection is not one of the store VFS.
std::shared_ptr<const store_hearing> store_hearing_of(sqlite3* db);
// How many writes of another program into the file were heard so far (a count that only grows).
std::uint64_t store_foreign_writes(const store_hearing& h);
std::uint64_t store_foreign_writes(sqlite3* db);
// Whether writes into the file are heard at all (no watch could be set when the kernel's inotify
// instances or watches are used up).
bool store_writes_heard(const store_hearing& h);
// How long the file has been heard to hold still: since the last write into it (this process's own
// included: another program's write in the very moment of one of its own is heard as its own), or
// since it is heard at all, whichever came later. A long time when nothing is heard of it (nothing
// tells that it was written).
std::chrono::milliseconds store_quiet_for(const store_hearing& h);
std::chrono::milliseconds store_quiet_for(sqlite3* db);

// How long ago another program's write into the file was last heard; a long time when none was,
// or nothing is heard of it. Nothing of the program goes into a file another program wrote lately.
std::chrono::milliseconds store_unwritten_for(const store_hearing& h);
std::chrono::milliseconds store_unwritten_for(sqlite3* db);

// How long a file must hold still before SQLite's word of damage about it is the file's.
inline constexpr auto store_still_for = std::chrono::milliseconds(2000);

// The main file's header as it stands on the disk (never through the log), read through SQLite's
// own descriptor: whether it holds a database header, and the identity it names.
struct store_header {
    bool present = false;        // a database header (false: shorter than one, or no SQLite file)
    std::uint32_t identity = 0;  // its application id
};
// Nothing when it could not be read (not a connection of the store VFS, an I/O error).
std::optional<store_header> store_header_on_disk(sqlite3* db);

// How many frames of the log `db`'s file has open are not in the file yet (the WAL index's count
// of frames past what was copied in, as this process's mapping of it shows it); nothing when it
// cannot be told (no index mapped, its two copies not agreeing).
std::optional<std::uint32_t> store_log_uncopied(sqlite3* db);

// What a store's main file holds, by its bytes.
struct store_contents {
    bool known = false;
    std::int64_t size = 0;
    std::uint32_t page_size = 0;  // from its header; 0 when it has no SQLite header
    std::uint64_t page1 = 0;      // a digest of page 1 (of its first 4096 bytes without a header)
    std::uint32_t identity = 0;   // the store its header names (0: none, or no header)
    bool same_bytes(const store_contents& o) const {
        return known && o.known && size == o.size && page_size == o.page_size && page1 == o.page1;
    }
};

// The store's main file at `real` as it is now (through SQLite's descriptor when this process
// has it open, else through one opened for the reading).
store_contents store_contents_at(const std::filesystem::path& real);

// How many of a store's first pages the note of its logs keeps (runtime/store/logs.hpp).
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
