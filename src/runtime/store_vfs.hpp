#pragma once
// What the program knows of a store's files, learned where SQLite learns it.
//
// Every connection on a store (runtime/database_file.hpp, the checks, the restore) is opened
// through a thin VFS over SQLite's own unix one (`store_vfs_name`). It lets SQLite open each file
// as it always does and looks at the descriptor SQLite got: which file a connection is on (and
// its write-ahead log) comes from that descriptor, never from the path after the open. It also
// keeps, for each main file this process has open, what SQLite's own writes left in it (size,
// last change, the header), so that a change none of them made can be told.
//
// Whether another process is on a store is asked of the kernel about that very file, as SQLite's
// own os layer does: F_GETLK on SQLite's lock bytes of the main file (the pending, reserved and
// shared bytes: rollback-mode and exclusive-mode connections, and every WAL connection that has
// read) and of the -shm (the WAL index's locks and the byte every WAL connection holds while it
// has the index open). The kernel never reports this process's own locks, and reports another
// process's whatever PID namespace it runs in and whatever device number the file system shows.
// The descriptor asked is SQLite's own when a connection of this process has the file open;
// otherwise one is opened for the question and closed again while the VFS's inventory is held,
// so that no connection of this process opens the file meanwhile (closing it would drop that
// connection's locks).

#include <sqlite3.h>

#include <filesystem>
#include <optional>

#include "runtime/file_identity.hpp"

namespace mirv {

// The name to give sqlite3_open_v2 (registered on first use; never the default VFS).
const char* store_vfs_name();

// The main file `db` holds ("main"), as SQLite's descriptor shows it; unknown when the
// connection was not opened through the store VFS or the descriptor could not be read.
file_identity store_connection_identity(sqlite3* db);

// The write-ahead log the connection's file has open, once SQLite opened one.
file_identity store_connection_wal_identity(sqlite3* db);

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

// Whether the main file of `db` was changed by something else than this process's connections
// since they last wrote it: another program's checkpoint (seen in the WAL index, or its locks
// held on the file) does not count. False when it cannot be told (the connection is not on the
// store VFS) or while a write of this process is under way.
bool store_rewritten_in_place(sqlite3* db);

// After an open (which has read the file through the connection): until the WAL index was seen
// beside what the connections left, the file as it is now is what they left.
void store_settle_opened(sqlite3* db);

// Test programs may provide this (nothing does in the program itself): called as SQLite opens a
// main database file through the store VFS, with `opened` false right before the unix VFS opens
// it and true right after.
namespace database_test_hooks {
[[gnu::weak, gnu::visibility("hidden")]] void store_file_opening(const char* path, bool opened);
}  // namespace database_test_hooks

}  // namespace mirv
