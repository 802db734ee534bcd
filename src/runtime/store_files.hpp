#pragma once
// The names of the store's files in the per-user folder.

#include <span>

namespace mirv {

// The store of every task.
inline constexpr const char* store_file_name = "mirv.db";

// The store's files, by what follows its name: the file itself ("") and what SQLite keeps beside
// it (write-ahead log, its shared memory, rollback journal). A store renamed without them (or
// onto them) is another store.
inline constexpr const char* store_file_suffixes[] = {"", "-wal", "-shm", "-journal"};

// What SQLite keeps beside the store: the suffixes above without the file itself.
inline constexpr std::span<const char* const> store_companion_suffixes{store_file_suffixes + 1, 3};

}  // namespace mirv
