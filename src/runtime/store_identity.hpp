#pragma once
// Which file a store's connections are on, as the pages and the agent server hold it, so that an
// id read from one file is never written into another.
//
// Every file that appears at a store's path gets a number of its own, kept for as long as it
// stays there: the page's and the widget's connections, their read connections and the agent's
// pool agree on it. A file moved away, deleted or replaced while a connection of this process is
// on it gives the next file at the path a new number, even one that has the old file's inode: an
// inode is free for reuse only once no descriptor holds the old file, and every connection that
// lets go of a file because it left the path says so here first (`store_file_left`). Once every
// connection has closed, a file put in the old one's freed inode is told apart only where the
// file system keeps birth times. A number is never given twice in a process.

#include <cstdint>
#include <filesystem>

#include "runtime/database_file.hpp"

namespace mirv {

// The number of the file `connection` was just opened on, at the store `path` names (as the
// caller named it). 0 never: a file whose device and inode could not be read gets a number of
// its own that no other open shares, and the next file found at the path a new one above it.
std::uint64_t store_file_number(const std::filesystem::path& path, const database_connection& connection);

// `connection` lets go of its file because it is no longer the one at `path` (moved away,
// deleted, replaced, set aside): the next file found there gets a new number, whatever its inode.
void store_file_left(const std::filesystem::path& path, const database_connection& connection);

}  // namespace mirv
