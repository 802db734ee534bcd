#include "runtime/store_knowledge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace mirv {

namespace {

// What is read as page 1 of a file without a SQLite header.
constexpr std::uint32_t headerless_page = 4096;
// Bytes read at once when a file or a log is read.
constexpr std::size_t reading_chunk = 256 * 1024;

void add_version(std::vector<std::uint64_t>& versions, std::uint64_t digest) {
    if (std::find(versions.begin(), versions.end(), digest) == versions.end()) versions.push_back(digest);
}

bool holds(const std::unordered_map<std::uint32_t, std::vector<std::uint64_t>>& frames, std::uint32_t pgno,
           std::uint64_t digest) {
    auto it = frames.find(pgno);
    return it != frames.end() && std::find(it->second.begin(), it->second.end(), digest) != it->second.end();
}

// The database size the header gives, in pages, when it is valid (its change counter and the
// "version valid for" number agree); 0 otherwise.
std::uint32_t header_database_pages(const unsigned char* header) {
    const std::uint32_t pages = big_endian_u32(header + 28);
    return pages > 0 && std::memcmp(header + 24, header + 92, 4) == 0 ? pages : 0;
}

// Combines a page digest into a reading's fingerprint.
std::uint64_t mix(std::uint64_t fingerprint, std::uint64_t digest) {
    return (fingerprint ^ digest) * 0x100000001B3ULL + 0x9E3779B97F4A7C15ULL;
}

// Folds the header's facts into the knowledge (page 1 as the file holds it).
void know_header(store_knowledge& k, const unsigned char* header, std::size_t n, bool identity_too) {
    if (store_header_page_size(header, n) == 0) return;
    k.header_pages = header_database_pages(header);
    if (identity_too) k.identity = store_header_identity(header);
}

}  // namespace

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
    const std::uint32_t size = v == 1 ? 65536 : v;
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 0;
    return size;
}

std::uint32_t store_header_identity(const unsigned char* header) { return big_endian_u32(header + 68); }

std::uint32_t store_knowledge::database_pages() const {
    if (log_last_commit_pages > 0) return log_last_commit_pages;
    if (header_pages > 0) return header_pages;
    return page_size > 0 ? static_cast<std::uint32_t>(size / page_size) : 0;
}

bool store_knowledge::explains(std::uint32_t pgno, std::uint64_t digest) const {
    if (pgno >= 1 && pgno <= pages.size() && pages[pgno - 1] == digest) return true;
    return holds(frame_pages, pgno, digest) || holds(earlier_frame_pages, pgno, digest);
}

std::int64_t store_knowledge::least_size() const {
    std::int64_t least = size;
    const auto smallest = [&](const std::set<std::uint32_t>& sizes) {
        if (!sizes.empty())
            least = std::min<std::int64_t>(least, static_cast<std::int64_t>(*sizes.begin()) * page_size);
    };
    smallest(commit_sizes);
    smallest(earlier_commit_sizes);
    return least;
}

store_reading_facts read_against(const store_knowledge& k, int fd, std::vector<std::uint64_t>& digests,
                                 std::int64_t* size) {
    store_reading_facts out;
    digests.clear();
    const std::uint32_t ps = k.page_size ? k.page_size : headerless_page;
    // The pages compared: those of the database as known, and those the file was known to hold
    // (a VACUUM's checkpoint shortens the file only after it). Pages past both are bytes added
    // after the database's end: no part of it.
    const std::uint32_t compared =
        std::max<std::uint32_t>(k.database_pages(), static_cast<std::uint32_t>(k.pages.size()));
    std::vector<unsigned char> buffer(std::max<std::size_t>(reading_chunk / ps, 1) * ps);
    // A checkpoint first grows the file to the database's size (zeros), then copies the pages it
    // may: a page of zeros past the end the file was known to have is that growth.
    const std::uint64_t zeros = [&] {
        std::vector<unsigned char> zero(ps, 0);
        return store_digest(zero.data(), zero.size());
    }();
    std::int64_t at = 0;
    std::uint64_t fingerprint = 0xCBF29CE484222325ULL;
    for (;;) {
        const std::size_t n = store_read_at(fd, buffer.data(), buffer.size(), at);
        if (at == 0) {
            out.headed = store_header_page_size(buffer.data(), n) != 0;
            if (out.headed) out.identity = store_header_identity(buffer.data());
        }
        for (std::size_t i = 0; i < n; i += ps) {
            const std::size_t len = std::min<std::size_t>(ps, n - i);
            const std::uint64_t d = store_digest(buffer.data() + i, len);
            digests.push_back(d);
            fingerprint = mix(fingerprint, d);
            const auto pgno = static_cast<std::uint32_t>(digests.size());
            const bool grown = pgno > k.pages.size() && len == ps && d == zeros;
            if (pgno <= compared && (len < ps || (!grown && !k.explains(pgno, d)))) {
                ++out.unexplained_pages;
                if (pgno == 1) out.first_page_explained = false;
            }
        }
        at += static_cast<std::int64_t>(n);
        if (n < buffer.size()) break;
    }
    struct stat st {};
    out.readable = ::fstat(fd, &st) == 0 && st.st_size >= at;
    *size = at;
    out.fingerprint = mix(fingerprint, static_cast<std::uint64_t>(at));
    // Shorter than the file was known and than the database is, at no size a commit read gave.
    const std::int64_t database_bytes = static_cast<std::int64_t>(k.database_pages()) * ps;
    const bool commit_size = at % ps == 0 && (k.commit_sizes.count(static_cast<std::uint32_t>(at / ps)) > 0 ||
                                              k.earlier_commit_sizes.count(static_cast<std::uint32_t>(at / ps)) > 0);
    out.short_of_database = at < k.size && at < database_bytes && !commit_size;
    return out;
}

void take_reading(store_knowledge& k, int fd, std::vector<std::uint64_t>&& digests, std::int64_t size) {
    std::array<unsigned char, 100> header{};
    const std::size_t got = store_read_at(fd, header.data(), header.size(), 0);
    if (const std::uint32_t ps = store_header_page_size(header.data(), got)) k.page_size = ps;
    if (k.page_size == 0) k.page_size = headerless_page;
    know_header(k, header.data(), got, !k.known);
    k.pages = std::move(digests);
    k.size = size;
    k.known = true;
    k.provisional = false;
    fold_earlier_frames(k);
}

void know_file(store_knowledge& k, int fd) {
    std::array<unsigned char, 100> header{};
    const std::size_t got = store_read_at(fd, header.data(), header.size(), 0);
    k.page_size = store_header_page_size(header.data(), got);
    std::vector<std::uint64_t> digests;
    std::int64_t size = 0;
    (void)read_against(k, fd, digests, &size);
    take_reading(k, fd, std::move(digests), size);
}

std::uint64_t page_digest_at(int fd, std::uint32_t pgno, std::uint32_t page_size) {
    std::vector<unsigned char> page(page_size);
    const std::size_t got =
        store_read_at(fd, page.data(), page.size(), static_cast<std::int64_t>(pgno - 1) * page_size);
    return store_digest(page.data(), got);
}

void note_own_write(store_knowledge& k, int fd, const void* p, int n, std::int64_t at) {
    if (!k.known || n <= 0) return;
    const auto* bytes = static_cast<const unsigned char*>(p);
    if (at == 0 && n >= 100) {
        if (const std::uint32_t ps = store_header_page_size(bytes, static_cast<std::size_t>(n));
            ps && ps != k.page_size) {
            // A new page size: what is known goes by the file's own bytes.
            k.known = false;
            know_file(k, fd);
            return;
        }
        know_header(k, bytes, static_cast<std::size_t>(n), false);
    }
    const std::uint32_t ps = k.page_size;
    if (ps == 0) return;
    const auto first = static_cast<std::uint32_t>(at / ps) + 1;
    const auto last = static_cast<std::uint32_t>((at + n - 1) / ps) + 1;
    // Pages past the end of what is known that this write skips are known as the file holds them.
    while (k.pages.size() + 1 < first) {
        const auto pgno = static_cast<std::uint32_t>(k.pages.size() + 1);
        k.pages.push_back(page_digest_at(fd, pgno, ps));
    }
    if (k.pages.size() < last) k.pages.resize(last, 0);
    if (at % ps == 0 && static_cast<std::uint32_t>(n) == ps) {
        k.pages[first - 1] = store_digest(bytes, ps);
    } else {
        // Part of a page, or several: each page it touched as the file holds it now.
        for (std::uint32_t pgno = first; pgno <= last; ++pgno) k.pages[pgno - 1] = page_digest_at(fd, pgno, ps);
    }
    k.size = std::max<std::int64_t>(k.size, at + n);
}

void note_own_truncate(store_knowledge& k, std::int64_t size) {
    if (!k.known) return;
    k.size = size;
    if (k.page_size > 0) k.pages.resize(static_cast<std::size_t>((size + k.page_size - 1) / k.page_size));
}

log_news read_log_frames(store_knowledge& k, int wal_fd, std::uint32_t mx_frame, std::uint64_t index_salts) {
    log_news news;
    if (wal_fd < 0) return news;
    std::array<unsigned char, wal_header_bytes> header{};
    if (store_read_at(wal_fd, header.data(), header.size(), 0) < header.size()) {
        // An empty log (made, not yet written): nothing to read.
        news.read = mx_frame == 0;
        return news;
    }
    const std::uint32_t magic = big_endian_u32(header.data());
    const std::uint32_t log_page = big_endian_u32(header.data() + 8);
    if ((magic != 0x377f0682 && magic != 0x377f0683) || log_page == 0 || (k.page_size && log_page != k.page_size))
        return news;
    // The salts as SQLite keeps them in the index too: the header's bytes as they stand.
    std::uint64_t salts;
    std::memcpy(&salts, header.data() + 16, 8);
    // The log's header not yet the one the index names (a restart under way): read later.
    if (salts != index_salts) return news;
    const bool baseline = !k.log_salts.has_value();
    if (k.log_salts != salts) {
        // Restarted: what the frames of the earlier salts held was copied into the file before
        // (a restart needs every frame copied), and stays a version the file may hold until the
        // file is read.
        for (auto& [pgno, versions] : k.frame_pages)
            for (std::uint64_t d : versions) add_version(k.earlier_frame_pages[pgno], d);
        k.earlier_commit_sizes.insert(k.commit_sizes.begin(), k.commit_sizes.end());
        k.frame_pages.clear();
        k.commit_sizes.clear();
        k.log_salts = salts;
        k.log_frames_read = 0;
    }
    news.read = true;
    const std::size_t frame = wal_frame_header_bytes + log_page;
    std::vector<unsigned char> chunk(std::max<std::size_t>(reading_chunk / frame, 1) * frame);
    while (k.log_frames_read < mx_frame) {
        const std::int64_t at =
            static_cast<std::int64_t>(wal_header_bytes) + static_cast<std::int64_t>(k.log_frames_read) * frame;
        const std::size_t want = std::min<std::size_t>(chunk.size(), (mx_frame - k.log_frames_read) * frame);
        const std::size_t n = store_read_at(wal_fd, chunk.data(), want, at);
        std::size_t i = 0;
        for (; i + frame <= n; i += frame) {
            const unsigned char* fh = chunk.data() + i;
            // A frame of other salts inside the count the index gives is no frame of this log.
            if (std::memcmp(fh + 8, header.data() + 16, 8) != 0) {
                news.read = false;
                return news;
            }
            const std::uint32_t pgno = big_endian_u32(fh);
            const unsigned char* page = fh + wal_frame_header_bytes;
            add_version(k.frame_pages[pgno], store_digest(page, log_page));
            if (const std::uint32_t commit = big_endian_u32(fh + 4)) {
                k.commit_sizes.insert(commit);
                k.log_last_commit_pages = commit;
            }
            if (pgno == 1 && store_header_page_size(page, log_page) != 0) {
                const std::uint32_t named = store_header_identity(page);
                // A frame of the program's own giving of an identity is its own, and so are the
                // frames ahead of it, which carry the header as it stood before the giving.
                const bool giving = k.identity_given != 0 && named == k.identity_given;
                const bool ahead_of_giving =
                    k.identity_given != 0 && !k.given_frame_read && named == k.identity_before_given;
                if (giving) k.given_frame_read = true;
                if (named != k.identity && !ahead_of_giving) {
                    // What the log held as the program first found it is the store as it stands.
                    if (!baseline && !giving) news.other_identity = named;
                    // Said once: the store is that one from now on.
                    k.identity = named;
                }
            }
            ++k.log_frames_read;
            ++news.frames;
        }
        if (i == 0) break;
    }
    return news;
}

void note_identity_giving(store_knowledge& k, std::uint32_t identity, bool given) {
    if (!given) {
        k.identity_given = identity;
        k.given_frame_read = false;
        return;
    }
    // The log's reading may have reached the giving's frame already.
    if (k.given_frame_read || k.identity == identity) return;
    k.identity_before_given = k.identity;
    k.identity = identity;
}

void fold_earlier_frames(store_knowledge& k) {
    k.earlier_frame_pages.clear();
    k.earlier_commit_sizes.clear();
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
    std::vector<unsigned char> chunk(std::max<std::size_t>(reading_chunk / frame, 1) * frame);
    for (std::int64_t at = wal_header_bytes; at + static_cast<std::int64_t>(frame) <= st.st_size;) {
        const std::size_t n = store_read_at(fd, chunk.data(), chunk.size(), at);
        std::size_t i = 0;
        for (; i + frame <= n; i += frame) {
            const unsigned char* fh = chunk.data() + i;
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
        if (i == 0) break;
        at += static_cast<std::int64_t>(i);
    }
    return out;
}

}  // namespace mirv
