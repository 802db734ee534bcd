#pragma once
// Which store a store's connections are on, as the pages and the agent server hold it, so that
// an id read from one store is never written into another.
//
// Every store that appears at a store's path gets a number of its own: the page's and the
// widget's connections, their read connections and the agent's pool agree on it. The identity
// the file's header names (runtime/store/database_file.hpp) decides: the same identity is the
// same store, whichever file carries it (a copy of it put back, renamed into place), and keeps
// its number; another identity, or none where the store had one, is another store with a number
// of its own. A store without an identity yet is known by its file: a file moved away, deleted
// or replaced while a connection of this process is on it gives the next file at the path a new
// number, even one that has the old file's inode (an inode is free for reuse only once no
// descriptor holds the old file, and every connection that lets go of a file because it left the
// path says so here first: `store_file_left`). The identity the program gives a store keeps the
// store's number. A number is never given twice in a process.

#include <cstdint>
#include <filesystem>

#include "runtime/store/database_file.hpp"

namespace mirv {

// The number of the store `connection` was just opened on, at the store `path` names (as the
// caller named it). 0 never: a file whose device and inode could not be read and that holds no
// identity gets a number of its own that no other open shares, and the next store found at the
// path a new one above it.
std::uint64_t store_file_number(const std::filesystem::path& path, const database_connection& connection);

// `connection` lets go of its file because it is no longer the one at `path` (moved away,
// deleted, replaced, set aside): the next file found there without the store's identity gets a
// new number, whatever its inode.
void store_file_left(const std::filesystem::path& path, const database_connection& connection);

// The program gave the store at `path` the identity `id` (it had none): the store keeps its number.
void store_identity_given(const std::filesystem::path& path, std::uint32_t id);

}  // namespace mirv
