#pragma once
// A store's files read as bytes, for what SQLite does not answer: the identity a database
// header names, a digest of a page, a log's frames. Every reading streams the file through a
// buffer of a fixed size; nothing here holds a file whole. Callers pass descriptors they may
// read (runtime/store/vfs.hpp says which).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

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
