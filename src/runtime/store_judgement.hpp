#pragma once
// The verdict on a store's main file, from what the program knows of it and one reading of it.
// Nothing here reads or writes anything: the knowledge and the reading come from
// runtime/store_knowledge.hpp, taken by the VFS (runtime/store_vfs.hpp).
//
// The program holds a read snapshot on every store it has open in WAL mode, and moves it forward
// only once it has read the log's new frames (runtime/store_pin.hpp). SQLite copies no frame into
// the file past the snapshot of a reader, and none at all while a reader reads from the file
// alone. So every legitimate change of the file (a checkpoint, the program's or another
// program's, a VACUUM's included) leaves pages the program knows: a page it knew the file to
// hold, or a page of a log frame it has read. Whatever else the file holds was written there by
// something that is not a checkpoint: a copy over it, a restore by hand, damage done from
// outside SQLite. Then:
//   - the file heard written within the last moments, or changing between readings, is being
//     written: no verdict yet (`rewriting`);
//   - holding still, a file whose own header is not the store's (page 1 unexplained) and names
//     another store (its identity, carried by every copy of a store and by no other store) is
//     another database (`other`);
//   - anything else holding still cannot be told (`unexplained`): never taken for the same store,
//     never called damaged.
// Damage is SQLite's own word about a file found `same` that has held still (the caller's).
// Bytes past the database's own size (appended to the file) are no part of it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace mirv {

enum class store_verdict {
    same,         // every page known, or a page of a log frame the program has read
    rewriting,    // other bytes, but the file is being written now: judged again once it holds still
    other,        // other bytes, holding still, and the file names another store
    unexplained,  // other bytes, holding still, and nothing tells whose they are
};

// What one reading of the file found, against the knowledge.
struct store_reading_facts {
    bool readable = true;                 // the file could be read to its end
    std::uint32_t unexplained_pages = 0;  // pages of the database neither known nor in a frame read
    bool short_of_database = false;       // the file ends before the database does, at no size a commit gave it
    bool headed = true;                   // page 1 holds a database header
    bool first_page_explained = true;     // page 1 is known, or a page of a frame read
    std::uint32_t identity = 0;           // the store identity the header names
    std::uint64_t fingerprint = 0;        // of the whole reading: two readings that agree have the same
};

// How still the file has been.
struct store_stillness {
    bool heard = true;  // writes into the file are heard (a watch is on it)
    std::chrono::milliseconds since_foreign_write{0};
    bool written_while_read = false;  // another program wrote it while the reading was taken
    // Without a watch: an earlier reading's fingerprint and how long ago it was taken.
    std::optional<std::uint64_t> earlier_fingerprint;
    std::chrono::milliseconds since_earlier{0};
};

// How long a file must have held still before its other bytes are judged (a copy that pauses,
// on a slow disk or a network file system, is still being written).
inline constexpr auto store_still_for = std::chrono::milliseconds(2000);

store_verdict judge_store_reading(std::uint32_t known_identity, const store_reading_facts& reading,
                                  const store_stillness& stillness);

// Whether a file whose bytes are all explained has held still long enough for SQLite's word of
// damage about it to be the file's.
bool store_still_enough(const store_stillness& stillness);

}  // namespace mirv
