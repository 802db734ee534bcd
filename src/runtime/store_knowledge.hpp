#pragma once
// What the program knows a store's main file holds, and the readings that feed and test it.
//
// Kept per main file (runtime/store_vfs.cpp holds one for each file its connections have open):
//   - a digest of each page the file is known to hold (8 bytes a page; never the pages
//     themselves): read once at the first open, then followed through the program's own writes;
//   - the log's frames the program has read (a digest of each page version, and the database
//     sizes their commits gave): the pages a checkpoint may put into the file;
//   - the store's identity: the application id its header carries, given once to every store
//     the program uses, the same in every copy of it and in no other store.
// Every reading streams the file through a buffer of a fixed size: what is kept grows with the
// store only by its page digests, and no reading ever holds the file whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "runtime/store_judgement.hpp"

namespace mirv {

// A digest of bytes (a 64-bit mix): tells pages apart, not made against adversaries.
std::uint64_t store_digest(const unsigned char* p, std::size_t n);

std::uint32_t big_endian_u32(const unsigned char* p);

// Reads up to `n` bytes at `at` of the descriptor; how many were read (0 at the end or on a
// failure).
std::size_t store_read_at(int fd, unsigned char* out, std::size_t n, std::int64_t at);

// The page size a database header names; 0 when the bytes are no SQLite header.
std::uint32_t store_header_page_size(const unsigned char* header, std::size_t n);

// The store identity a database header carries (its application id, bytes 68 to 71).
std::uint32_t store_header_identity(const unsigned char* header);

// The write-ahead log's own layout: a 32-byte header (magic, version, page size, checkpoint
// sequence, two salts, checksum), then frames of a 24-byte header (page number, the database's
// size in pages on a commit frame, the two salts, checksum) and the page.
inline constexpr std::size_t wal_header_bytes = 32;
inline constexpr std::size_t wal_frame_header_bytes = 24;

struct store_knowledge {
    bool known = false;
    std::uint32_t page_size = 0;
    std::int64_t size = 0;             // the file's size as known
    std::vector<std::uint64_t> pages;  // what each page of the file is known to hold
    std::uint32_t identity = 0;        // the store's identity as known
    // An identity this process's own connection is giving the store (its frame of page 1 is the
    // program's own, not another program's restore).
    std::uint32_t identity_given = 0;
    // Once it is committed, it is the store's identity at once; the log's frames ahead of the
    // giving, not yet read, carry the header as it stood before (`identity_before_given`): they
    // are the store's too, until the giving's own frame is read.
    std::uint32_t identity_before_given = 0;
    bool given_frame_read = false;
    // The database's own size in pages as the file's header gives it (0: by the file's size).
    std::uint32_t header_pages = 0;

    // The log as read so far: its salts, how many frames of them were read, every version of a
    // page those frames (and the frames of its earlier salts not yet seen in the file) hold, and
    // the database sizes their commits gave.
    std::optional<std::uint64_t> log_salts;
    std::uint32_t log_frames_read = 0;
    std::uint32_t log_last_commit_pages = 0;  // the size the newest commit read gave (0: none)
    std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> frame_pages;
    std::set<std::uint32_t> commit_sizes;
    std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> earlier_frame_pages;
    std::set<std::uint32_t> earlier_commit_sizes;

    // A reading of the file failed to settle while the knowledge was taken: the next reading that
    // holds still is what the file holds.
    bool provisional = false;

    // The database's size in pages as known now (the newest commit read, else the file's).
    std::uint32_t database_pages() const;
    // Whether `digest` is a version of page `pgno` the file may hold.
    bool explains(std::uint32_t pgno, std::uint64_t digest) const;
    // The smallest size in bytes the file may have (the known one, or one a commit read gave).
    std::int64_t least_size() const;
};

// A reading of the file on `fd` against `k`: each page of the database compared as it is read (a
// buffer of a fixed size), its digests kept in `digests` (for `take_reading`).
store_reading_facts read_against(const store_knowledge& k, int fd, std::vector<std::uint64_t>& digests,
                                 std::int64_t* size);

// The file read whole as what is known (the first open, or a reading that held still and was
// explained): the page digests of `digests`, and its header's page size, size and identity.
void take_reading(store_knowledge& k, int fd, std::vector<std::uint64_t>&& digests, std::int64_t size);

// Reads the file on `fd` as what is known, from nothing (the first open).
void know_file(store_knowledge& k, int fd);

// What this process's own write of `n` bytes at `at` left in the file (its digests followed).
void note_own_write(store_knowledge& k, int fd, const void* p, int n, std::int64_t at);
void note_own_truncate(store_knowledge& k, std::int64_t size);

// What the log's new frames brought.
struct log_news {
    bool read = false;         // the log could be read
    std::uint32_t frames = 0;  // frames read now
    // A frame of page 1 whose header names another identity than the one known: the store was
    // replaced through SQLite itself (another program's restore of a backup into it).
    std::optional<std::uint32_t> other_identity;
};

// Reads the frames of the log on `wal_fd` up to `mx_frame` (the index's count of committed
// frames, read from the mapping of a connection that holds a snapshot) whose salts are
// `index_salts`, past those read before. A log restarted since (other salts) is read from its
// first frame; the earlier salts' versions stay known until a reading of the file drops them
// (`fold_earlier_frames`).
log_news read_log_frames(store_knowledge& k, int wal_fd, std::uint32_t mx_frame, std::uint64_t index_salts);

// The program's own connection is about to give the store `identity` (`given`: it committed it).
void note_identity_giving(store_knowledge& k, std::uint32_t identity, bool given);

// The versions read from logs of earlier salts: kept while the file may still hold them (another
// program copied them in before it restarted the log), dropped once the file was read or once the
// program's own checkpoint put them there.
void fold_earlier_frames(store_knowledge& k);

// ---- reading a log whole (for the logs' note and the count of a log set aside) ----

// A page as some file holds it now, to be found among a log's frames.
struct wanted_page {
    std::uint32_t pgno = 0;
    std::uint64_t digest = 0;
    bool found = false;
};

struct wal_reading {
    bool readable = false;                 // a log with a header of its own (or an empty one)
    std::optional<std::uint64_t> head;     // the digest of its header
    std::optional<std::uint64_t> salts;    // its salts, when it has a header of this page size
    std::set<std::uint32_t> commit_sizes;  // every database size its commit frames record
    std::uint32_t commits = 0;             // its commit frames (each a transaction)
};

// Reads the log open on `fd` for the pages `wanted`: each is found when a frame of the log's
// current salts holds it with those very bytes (checksums not verified: a page found in a torn
// frame still counts as the log's, which errs towards keeping the log with its file).
wal_reading read_wal(int fd, std::uint32_t page_size, std::vector<wanted_page>& wanted);

// The digest of page `pgno` as the file on `fd` holds it now.
std::uint64_t page_digest_at(int fd, std::uint32_t pgno, std::uint32_t page_size);

}  // namespace mirv
