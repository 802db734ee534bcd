#pragma once
// The names of the store's files, and what is done to them by name: looked at with lstat (never
// opened beside SQLite), their modes, and their moves.

#include <filesystem>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace mirv {

// The store of every task.
inline constexpr const char* store_file_name = "mirv.db";

// The store's files, by what follows its name: the file itself ("") and what SQLite keeps beside
// it (write-ahead log, its shared memory, rollback journal). A store renamed without them (or
// onto them) is another store.
inline constexpr const char* store_file_suffixes[] = {"", "-wal", "-shm", "-journal"};

// What SQLite keeps beside the store: the suffixes above without the file itself.
inline constexpr std::span<const char* const> store_companion_suffixes{store_file_suffixes + 1, 3};

// The first of the store `real` and its companions that cannot be one (never followed, never
// opened): what stands there ("folder", "link", "not_regular"; empty when each is a regular file
// or nothing), `part` its suffix (empty for the store itself) and `what` its words.
std::string store_kind_problem(const std::filesystem::path& real, std::string* part, std::string* what);

// The -wal and -shm of a store this user owns and may write, set to 0600 where another mode was
// left (SQLite gives them the mode of the store at the time it made them: a read-only store's
// are read-only, and would keep the writer from writing once the store is writable again).
void own_companions_private(const std::filesystem::path& real);

// A store SQLite has just made (at the mode the umask allows): this user's alone, before anything
// is written to it; SQLite gives its logs its mode when it makes them.
void make_store_private(const std::filesystem::path& real);

// Moves the files `from` + suffix to `to` + suffix, those that are there, in the order of
// `suffixes`, never onto anything; a failed move moves back what was moved. The folder is synced
// afterwards, so that the new names are on the disk before a new file is made under an old one: a
// failed sync (the files are moved) is said on standard error, or, given `synced`, answered there.
result<void> move_store_files(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::span<const char* const> suffixes, result<void>* synced = nullptr);

}  // namespace mirv
