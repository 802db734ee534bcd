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
// VFS keeps, for each main file this process has open, what its connections last wrote into it
// or read from it (its size, page 1 with the header, and the last pages written or read). The
// file holds another database only when its page 1, or one of those pages, now holds bytes that
// neither the connections nor the write-ahead log ever had: another program's checkpoint only
// copies pages of the log into the file, so pages the log holds are a checkpoint's, finished or
// cut short (SQLite redoes one from the log); and once another program has checkpointed and
// restarted the log (the log's index shows a change none of this process's connections made),
// what the file holds is its checkpoint's. The program's own log restarts and checkpoints are
// seen as its own (the index's write and checkpoint locks of its connections).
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

// Whether the main file of `db` now holds another database than the one this process's
// connections wrote and read (see above): its page 1 or one of the pages they last wrote or read
// holds bytes neither they nor the write-ahead log had, and no other program's checkpoint shows in
// the log's index. A change of its times, a write of the same bytes, or another program's
// checkpoint (finished or not) is the same database. False when it cannot be told (the connection
// is not on the store VFS) or while a write or checkpoint of this process is under way.
bool store_rewritten_in_place(sqlite3* db);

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
    // was not put there by a checkpoint of that WAL.
    bool unexplained = false;
};
store_logs_evidence store_logs_evidence_at(const std::filesystem::path& real,
                                           const std::vector<std::uint64_t>& noted = {});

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
