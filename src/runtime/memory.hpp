#pragma once
// Giving freed heap memory back to the system. glibc keeps what a large piece of work freed
// (a big query answer, a backup document) in its arenas; after such work the program asks it
// to return those pages, so the idle process does not carry the peak of its busiest moment.

#include <cstddef>

namespace mirv {

// Work that moved at least this many bytes counts as large.
inline constexpr std::size_t large_work_bytes = std::size_t{1} << 20;

// Returns the free pages of every heap arena to the system (malloc_trim); no-op elsewhere.
void release_freed_memory();

}  // namespace mirv
