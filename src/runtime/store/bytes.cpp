/*
 * Reads a store's database file and its write-ahead log straight from descriptors, decoding
 * big-endian header fields and reducing pages to 64-bit digests. A caller can take a page's digest
 * from one file and have the log's frames searched for a page of the same number and digest. Reads
 * go through one positioned-read loop that reports a failure only as a short count, so callers
 * here compare that count with what they need.
 */
#include "runtime/store/bytes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace mirv {

namespace {

// Bytes read at once when a log is read.
constexpr std::size_t reading_chunk = 256 * 1024;

}  // namespace

// Mixes the bytes eight at a time in the machine's own byte order. The length goes into the seed,
// so input whose zero-padded last word looks the same still starts from another state when its
// length differs.
std::uint64_t store_digest(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t p1 = 0x9E3779B185EBCA87ULL, p2 = 0xC2B2AE3D27D4EB4FULL, p3 = 0x165667B19E3779F9ULL,
                            p4 = 0x85EBCA77C2B2AE63ULL;
    auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
    std::uint64_t h = p4 ^ (static_cast<std::uint64_t>(n) * p1);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        h ^= rotl(w * p2, 31) * p1;
        h = rotl(h, 27) * p1 + p4;
    }
    std::uint64_t tail = 0;
    // Between 0 and 7 bytes are left here, so they fit in the zeroed word.
    std::memcpy(&tail, p + i, n - i);
    h ^= rotl(tail * p2, 31) * p1;
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    h ^= h >> 32;
    return h;
}

std::uint32_t big_endian_u32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Leaves the descriptor's file offset where it was, and carries on after a short read or an
// interrupted call.
std::size_t store_read_at(int fd, unsigned char* out, std::size_t n, std::int64_t at) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::uint32_t store_header_page_size(const unsigned char* header, std::size_t n) {
    static constexpr char magic[] = "SQLite format 3";
    if (n < 100 || std::memcmp(header, magic, sizeof magic) != 0) return 0;
    const std::uint32_t v = (static_cast<std::uint32_t>(header[16]) << 8) | header[17];
    // 65536 does not fit in the two-byte field and is written as 1; bytes 0x10 0x00 give 4096.
    const std::uint32_t size = v == 1 ? 65536 : v;
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 0;
    return size;
}

std::uint32_t store_header_identity(const unsigned char* header) { return big_endian_u32(header + 68); }

// Pages count from 1: page 3 of 4096 bytes starts at 8192. A page cut off by the file's end is
// digested over the bytes present.
std::uint64_t page_digest_at(int fd, std::uint32_t pgno, std::uint32_t page_size) {
    std::vector<unsigned char> page(page_size);
    const std::size_t got =
        store_read_at(fd, page.data(), page.size(), static_cast<std::int64_t>(pgno - 1) * page_size);
    return store_digest(page.data(), got);
}

wal_reading read_wal(int fd, std::uint32_t page_size, std::vector<wanted_page>& wanted) {
    wal_reading out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return out;
    std::array<unsigned char, wal_header_bytes> header{};
    const std::size_t got = store_read_at(fd, header.data(), header.size(), 0);
    out.readable = true;
    if (got < header.size()) return out;
    out.head = store_digest(header.data(), header.size());
    const std::uint32_t magic = big_endian_u32(header.data());
    const std::uint32_t log_page = big_endian_u32(header.data() + 8);
    if ((magic != 0x377f0682 && magic != 0x377f0683) || log_page == 0 || (page_size != 0 && log_page != page_size))
        return out;
    std::uint64_t salts;
    std::memcpy(&salts, header.data() + 16, 8);
    out.salts = salts;
    std::set<std::uint32_t> wanted_numbers;
    for (const wanted_page& w : wanted) wanted_numbers.insert(w.pgno);
    const std::size_t frame = wal_frame_header_bytes + log_page;
    // Whole frames only, at least one: 4096-byte pages make 4120-byte frames, 63 to a chunk.
    std::vector<unsigned char> chunk(std::max<std::size_t>(reading_chunk / frame, 1) * frame);
    for (std::int64_t at = wal_header_bytes; at + static_cast<std::int64_t>(frame) <= st.st_size;) {
        const std::size_t n = store_read_at(fd, chunk.data(), chunk.size(), at);
        std::size_t i = 0;
        for (; i + frame <= n; i += frame) {
            const unsigned char* fh = chunk.data() + i;
            // Other salts mark frames left from before the log was restarted, so reading ends
            // here.
            if (std::memcmp(fh + 8, header.data() + 16, 8) != 0) return out;
            const std::uint32_t pgno = big_endian_u32(fh);
            if (const std::uint32_t commit = big_endian_u32(fh + 4)) {
                out.commit_sizes.insert(commit);
                ++out.commits;
            }
            if (!wanted_numbers.count(pgno)) continue;
            const std::uint64_t d = store_digest(fh + wal_frame_header_bytes, log_page);
            for (wanted_page& w : wanted)
                if (w.pgno == pgno && !w.found) w.found = d == w.digest;
        }
        // Without a whole frame the position would not advance and the loop would repeat.
        if (i == 0) break;
        at += static_cast<std::int64_t>(i);
    }
    return out;
}

}  // namespace mirv
