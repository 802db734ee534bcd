#pragma once
// How much of a store file a connection keeps in memory (SQLite's page cache).
//
// SQLite keeps about 2 MB of pages per connection unless told otherwise. A store of many tasks is
// ten times that and more: a connection that reads the same counts and lists over and over
// then reads them from the file each time, and the integrity check, which walks every table
// and looks every row up in every index, reads the file many times over. So a connection's
// cache follows its file's size (with room to grow), from SQLite's own size up to a cap; the
// cache only takes memory for the pages actually read, so a small store costs what it did.
// The integrity check's reader gets room for the whole file (up to a larger cap): it reads
// each page about once, and its memory goes with its connection.
//
// The size is read through the connection itself (page count and page size), never from the
// file beside SQLite.

#include <sqlite3.h>

#include <cstdint>

namespace mirv {

enum class page_cache_use {
    connection,  // a connection that stays open: the pages', the read connection, the agent's
    check,       // the integrity check's reader: one pass over the whole file
};

// The cache for a file of `file_bytes`, in KiB (what "PRAGMA cache_size = -N" takes).
std::int64_t page_cache_kib(std::int64_t file_bytes, page_cache_use use);

// Sets the page cache of `db`'s main file for `use`, from the file's size as the connection
// reads it. Leaves SQLite's own size when the size cannot be read; never fails.
void size_page_cache(sqlite3* db, page_cache_use use);

}  // namespace mirv
