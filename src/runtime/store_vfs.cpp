#include "runtime/store_vfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace mirv {

namespace fs = std::filesystem;

namespace {

// SQLite's lock bytes (its os layer's own): on the main file the pending byte, the reserved byte
// and the shared range after them; on the -shm the WAL index's eight locks, then the byte every
// connection holds while it has the index open. The index's first two locks are its writer's and
// its checkpointer's.
constexpr off_t pending_byte = 0x40000000;
constexpr off_t shared_first = pending_byte + 2;
constexpr off_t shared_size = 510;
constexpr off_t shm_locks_first = 120;
constexpr off_t shm_locks_size = 9;
constexpr int shm_write_lock = 0;
constexpr int shm_checkpoint_lock = 1;
constexpr int shm_first_read_lock = 3;

// How many pages besides page 1 are kept as the connections last wrote or read them.
constexpr std::size_t recent_pages = 16;
// What is read as page 1 of a file without a SQLite header.
constexpr std::uint32_t headerless_page = 4096;

// The write-ahead log's own layout: a 32-byte header (magic, version, page size, checkpoint
// sequence, two salts, checksum), then frames of a 24-byte header (page number, the database's
// size in pages on a commit frame, the two salts, checksum) and the page.
constexpr std::size_t wal_header_size = 32;
constexpr std::size_t wal_frame_header_size = 24;

// The start of the unix VFS's own file object: its methods, the VFS that made it, its inode
// record, then the descriptor. `vfs` tells that the layout is the one read here.
struct unix_file_head {
    const sqlite3_io_methods* methods;
    sqlite3_vfs* vfs;
    void* inode;
    int h;
};

// A digest of bytes (a 64-bit mix, 8 bytes a step): tells pages apart, not for adversaries.
std::uint64_t digest_of(const unsigned char* p, std::size_t n) {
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

std::uint32_t big_endian(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Reads up to `n` bytes at `at`; how many were read (0 at the end or on a failure).
std::size_t read_at(int fd, unsigned char* out, std::size_t n, off_t at) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// The page size a database header names; 0 when the bytes are no SQLite header.
std::uint32_t page_size_of(const unsigned char* header, std::size_t n) {
    static constexpr char magic[] = "SQLite format 3";
    if (n < 100 || std::memcmp(header, magic, sizeof magic) != 0) return 0;
    const std::uint32_t v = (static_cast<std::uint32_t>(header[16]) << 8) | header[17];
    const std::uint32_t size = v == 1 ? 65536 : v;
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 0;
    return size;
}

// The digest of page `pgno` as the file holds it now (what there is of it: a page past the end
// reads short, and its digest says so).
std::uint64_t page_digest_at(int fd, std::uint32_t pgno, std::uint32_t page_size) {
    std::vector<unsigned char> page(page_size);
    const std::size_t got = read_at(fd, page.data(), page.size(), static_cast<off_t>(pgno - 1) * page_size);
    return digest_of(page.data(), got);
}

store_contents contents_of_descriptor(int fd) {
    store_contents c;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return c;
    std::array<unsigned char, 100> header{};
    const std::size_t got = read_at(fd, header.data(), header.size(), 0);
    c.size = st.st_size;
    c.page_size = page_size_of(header.data(), got);
    c.page1 = page_digest_at(fd, 1, c.page_size ? c.page_size : headerless_page);
    c.known = true;
    return c;
}

// How the WAL index stands, from its header (its first copy's change counter, last frame and
// salts) and the checkpoint's backfill count: any commit, checkpoint or restart of the log by any
// connection moves it.
struct checkpoint_mark {
    bool known = false;
    std::uint32_t change = 0;
    std::uint32_t last_frame = 0;
    std::uint32_t salt0 = 0;
    std::uint32_t salt1 = 0;
    std::uint32_t backfill = 0;
    bool operator==(const checkpoint_mark& o) const {
        return known && o.known && change == o.change && last_frame == o.last_frame && salt0 == o.salt0 &&
               salt1 == o.salt1 && backfill == o.backfill;
    }
};

struct store_file;

// A page of the main file as the connections last wrote or read it.
struct known_page {
    std::uint32_t pgno = 0;
    std::uint64_t digest = 0;
};

// One main file this process has open through the VFS, by its inode.
struct open_main {
    file_identity id;
    file_identity shm;  // the index SQLite mapped for it, by the mapping's inode
    fs::path path;      // as SQLite was given it
    std::vector<store_file*> files;
    std::vector<store_file*> wals;  // the write-ahead logs its connections opened
    // What the connections know the file to hold: from the first open on, what they wrote into it
    // and read from it since.
    bool known = false;
    std::int64_t size = 0;
    std::uint32_t page_size = 0;
    std::uint64_t page1 = 0;
    std::vector<known_page> recent;  // oldest first
    checkpoint_mark checkpoints;     // the index as the connections' own work left it
    int writing = 0;                 // writes, log writes or checkpoints of this process under way
    std::vector<int> parked;         // descriptors opened to ask for locks that could not be closed yet
};

// The VFS's file object: this header, then the unix VFS's own (at `real_offset`).
struct store_file {
    sqlite3_file base;
    int fd;
    bool main;      // the main file of a connection
    bool wal_file;  // the write-ahead log of one (then `entry` is its main file's)
    bool holds_write;
    bool holds_checkpoint;
    file_identity id;
    file_identity wal;  // main files: their write-ahead log, once opened
    open_main* entry;
    const volatile unsigned char* shm0;  // the WAL index's first region, while mapped
};
constexpr std::size_t real_offset = (sizeof(store_file) + 15) / 16 * 16;

sqlite3_file* real_of(sqlite3_file* f) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + real_offset);
}
store_file* own(sqlite3_file* f) { return reinterpret_cast<store_file*>(f); }

// A descriptor opened for a question that could not be closed yet: an open of SQLite's was under
// way (on this file, perhaps: closing it would drop the locks SQLite takes there).
struct question_descriptor {
    int fd = -1;
    file_identity id;
};

struct inventory {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<open_main>> mains;
    int opens_under_way = 0;  // SQLite opening a store file or its index outside the mutex
    std::vector<question_descriptor> parked;
};

// Never destroyed: a connection may close on another thread while the process ends.
inventory& files() {
    static inventory* i = new inventory;
    return *i;
}

sqlite3_vfs* base_vfs = nullptr;

std::uint32_t read_u32(const volatile unsigned char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

// With the inventory held (a region is unmapped only after its file let go of it under it).
checkpoint_mark checkpoints_of(const open_main& m) {
    checkpoint_mark c;
    for (const store_file* f : m.files) {
        if (!f->shm0) continue;
        // The index is in the machine's byte order, which read_u32 assumes little-endian; only
        // equality is asked of it.
        c.change = read_u32(f->shm0 + 8);
        c.last_frame = read_u32(f->shm0 + 16);
        c.salt0 = read_u32(f->shm0 + 32);
        c.salt1 = read_u32(f->shm0 + 36);
        c.backfill = read_u32(f->shm0 + 96);
        c.known = true;
        break;
    }
    return c;
}

// Another process's lock on [start, start + len) of the file `fd` is open on that conflicts with
// a lock of `type`; nothing when the kernel could not tell.
std::optional<bool> lock_met(int fd, short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (::fcntl(fd, F_GETLK, &fl) != 0) return std::nullopt;
    return fl.l_type != F_UNLCK;
}

open_main* main_by_id(const file_identity& id) {
    if (!id.known) return nullptr;
    auto it = files().mains.find({id.dev, id.ino});
    return it == files().mains.end() ? nullptr : it->second.get();
}

// The main file whose index (by inode) `id` is, with the inventory held.
open_main* main_by_shm(const file_identity& id) {
    for (const auto& [key, m] : files().mains)
        if (m->shm.same_inode(id)) return m.get();
    return nullptr;
}

// A descriptor SQLite holds on the file `id` (a main file or a log of this process's
// connections); -1 when none.
int sqlite_descriptor_of(const file_identity& id) {
    if (open_main* m = main_by_id(id)) {
        for (const store_file* f : m->files)
            if (f->fd >= 0) return f->fd;
    }
    if (!id.known) return -1;
    for (const auto& [key, m] : files().mains)
        for (const store_file* w : m->wals)
            if (w->fd >= 0 && w->id.same_inode(id)) return w->fd;
    return -1;
}

// With the inventory held and no open of SQLite's under way: question descriptors kept while
// one was go now, unless the file came to be one this process's connections are on (then they
// stay until its last connection closes).
void release_parked() {
    for (const question_descriptor& q : files().parked) {
        open_main* m = main_by_id(q.id);
        if (!m) m = main_by_shm(q.id);
        if (m)
            m->parked.push_back(q.fd);
        else
            ::close(q.fd);
    }
    files().parked.clear();
}

// A descriptor to ask the kernel about (or read) the file at `p`, with the inventory held:
// SQLite's own when this process has the file open, else one opened for it (`*opened`: give it
// back with `let_go`). -1 with `*none` when nothing is there; -1 alone when it could not be had.
int asking_descriptor(const fs::path& p, bool* opened, bool* none) {
    *opened = false;
    *none = false;
    const file_identity at = file_identity::of(p);
    if (!at.known) {
        *none = errno == ENOENT;
        return -1;
    }
    if (const int fd = sqlite_descriptor_of(at); fd >= 0) return fd;
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *none = errno == ENOENT;
        return -1;
    }
    // Another file came in its place meanwhile, one this process has open: the descriptor stays
    // open with that file's (closing it would drop the connections' locks).
    const file_identity got = file_identity::of_descriptor(fd);
    open_main* m = main_by_id(got);
    if (!m) m = main_by_shm(got);
    if (m) {
        m->parked.push_back(fd);
        return fd;
    }
    *opened = true;
    return fd;
}

// Gives back a descriptor asking_descriptor opened: closed, unless SQLite is opening a file
// meanwhile (it may be this one: its locks would go with the close).
void let_go(int fd, bool opened) {
    if (!opened) return;
    if (files().opens_under_way > 0) {
        files().parked.push_back({fd, file_identity::of_descriptor(fd)});
        return;
    }
    ::close(fd);
}

// With the inventory held: another process's lock on the main file at `p` (`type` F_WRLCK: any;
// F_RDLCK: one that keeps readers out).
bool main_locked(const fs::path& p, short type) {
    bool opened = false, none = false;
    const int fd = asking_descriptor(p, &opened, &none);
    if (fd < 0) return !none;
    bool held;
    if (type == F_RDLCK) {
        const auto pending = lock_met(fd, F_RDLCK, pending_byte, 1);
        const auto shared = lock_met(fd, F_RDLCK, shared_first, shared_size);
        held = !pending || !shared || *pending || *shared;
    } else {
        const auto any = lock_met(fd, F_WRLCK, pending_byte, shared_first + shared_size - pending_byte);
        held = !any || *any;
    }
    let_go(fd, opened);
    return held;
}

// ---- what a write-ahead log holds ----

// A page as some file holds it now, to be found among a log's frames.
struct wanted_page {
    std::uint32_t pgno = 0;
    std::uint64_t digest = 0;
    bool found = false;
};

struct wal_reading {
    bool readable = false;                   // a log with a header of its own (or an empty one)
    std::optional<std::uint64_t> head;       // the digest of its header
    std::uint32_t largest_commit_pages = 0;  // the largest database size a commit frame records
};

// Reads the log open on `fd` for the pages `wanted`: each is found when a frame of the log's
// current salts holds it with those very bytes. Frames are taken as SQLite would take them up to
// the first one of other salts; their checksums are not verified (a page found in a torn frame
// still counts as the log's: that errs towards keeping the log with its file).
wal_reading read_wal(int fd, std::uint32_t page_size, std::vector<wanted_page>& wanted) {
    wal_reading out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return out;
    std::array<unsigned char, wal_header_size> header{};
    const std::size_t got = read_at(fd, header.data(), header.size(), 0);
    out.readable = true;
    if (got < header.size()) return out;
    out.head = digest_of(header.data(), header.size());
    const std::uint32_t magic = big_endian(header.data());
    if ((magic != 0x377f0682 && magic != 0x377f0683) || page_size == 0 || big_endian(header.data() + 8) != page_size)
        return out;
    const std::int64_t frame = static_cast<std::int64_t>(wal_frame_header_size) + page_size;
    std::vector<unsigned char> page(page_size);
    for (std::int64_t at = wal_header_size; at + frame <= st.st_size; at += frame) {
        std::array<unsigned char, wal_frame_header_size> fh{};
        if (read_at(fd, fh.data(), fh.size(), at) != fh.size()) break;
        if (std::memcmp(fh.data() + 8, header.data() + 16, 8) != 0) break;
        const std::uint32_t pgno = big_endian(fh.data());
        out.largest_commit_pages = std::max(out.largest_commit_pages, big_endian(fh.data() + 4));
        bool read = false;
        std::uint64_t d = 0;
        for (wanted_page& w : wanted) {
            if (w.found || w.pgno != pgno) continue;
            if (!read) {
                const std::size_t n = read_at(fd, page.data(), page.size(), at + wal_frame_header_size);
                if (n != page.size()) return out;
                d = digest_of(page.data(), n);
                read = true;
            }
            w.found = d == w.digest;
        }
    }
    return out;
}

// ---- what the connections know the main file holds ----

void note_page(open_main& m, std::uint32_t pgno, std::uint64_t d) {
    if (pgno == 1) {
        m.page1 = d;
        return;
    }
    auto it = std::find_if(m.recent.begin(), m.recent.end(), [&](const known_page& k) { return k.pgno == pgno; });
    if (it != m.recent.end()) m.recent.erase(it);
    m.recent.push_back({pgno, d});
    if (m.recent.size() > recent_pages) m.recent.erase(m.recent.begin());
}

// What a write of this process's connections left in the file (with the inventory held).
void note_written(open_main& m, int fd, const void* p, int n, sqlite3_int64 at) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) m.size = st.st_size;
    if (at == 0 && n >= 100) {
        if (const std::uint32_t ps = page_size_of(static_cast<const unsigned char*>(p), static_cast<std::size_t>(n)))
            m.page_size = ps;
    }
    const std::uint32_t ps = m.page_size;
    if (ps == 0 || n <= 0) return;
    if (at % ps == 0 && static_cast<std::uint32_t>(n) == ps) {
        note_page(m, static_cast<std::uint32_t>(at / ps) + 1, digest_of(static_cast<const unsigned char*>(p), ps));
        return;
    }
    // Part of a page, or several: each page it touched as the file holds it now.
    const auto first = static_cast<std::uint32_t>(at / ps) + 1;
    const auto last = static_cast<std::uint32_t>((at + n - 1) / ps) + 1;
    for (std::uint32_t pgno = first; pgno <= last; ++pgno) note_page(m, pgno, page_digest_at(fd, pgno, ps));
}

// What the file holds now becomes what the connections know of it.
void take_as_known(open_main& m, const store_contents& now, int fd) {
    m.size = now.size;
    m.page_size = now.page_size;
    m.page1 = now.page1;
    std::vector<known_page> kept;
    for (const known_page& k : m.recent) {
        if (now.page_size == 0 || static_cast<std::int64_t>(k.pgno) * now.page_size > now.size) continue;
        kept.push_back({k.pgno, page_digest_at(fd, k.pgno, now.page_size)});
    }
    m.recent = std::move(kept);
    m.known = true;
}

// With the inventory held: when the index shows a commit, checkpoint or restart of the log that
// none of this process's connections made (another program's) since they last looked, what the
// file holds now is known as what that program left. Looked at whenever a connection of this
// process begins to read, write or checkpoint: a page the file holds after that is either one
// they know, one the log holds, or another program's that the index shows.
void follow_others(open_main& m, int fd) {
    if (!m.known || fd < 0) return;
    const checkpoint_mark index_now = checkpoints_of(m);
    if (!index_now.known || !m.checkpoints.known || index_now == m.checkpoints) return;
    const store_contents now = contents_of_descriptor(fd);
    if (!now.known) return;
    take_as_known(m, now, fd);
    m.checkpoints = index_now;
}

// ---- the file methods: each the unix VFS's own, with what is noted around it ----

void drop_entry_if_unused(open_main* m) {
    if (!m->files.empty() || !m->wals.empty()) return;
    // No connection of this process is on the file any more: the descriptors kept for its locks'
    // sake may go.
    for (int fd : m->parked) ::close(fd);
    files().mains.erase({m->id.dev, m->id.ino});
}

int x_close(sqlite3_file* f) {
    store_file* s = own(f);
    sqlite3_file* r = real_of(f);
    std::lock_guard<std::mutex> lock(files().mutex);
    const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    if (open_main* m = s->entry) {
        if (s->main) {
            std::erase(m->files, s);
            if (s->holds_write) --m->writing;
            if (s->holds_checkpoint) --m->writing;
        }
        if (s->wal_file) std::erase(m->wals, s);
        drop_entry_if_unused(m);
    }
    s->~store_file();
    return rc;
}

int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xRead(r, p, n, at);
    store_file* s = own(f);
    if (rc != SQLITE_OK || !s->main || !s->entry) return rc;
    // A whole page read from the file is known as read, unless the connections knew it otherwise
    // (that is for the next judgement to look at). Page 1 is known from the open and from writes.
    std::lock_guard<std::mutex> lock(files().mutex);
    open_main& m = *s->entry;
    const std::uint32_t ps = m.page_size;
    if (!m.known || ps == 0 || at % ps != 0 || static_cast<std::uint32_t>(n) != ps || at == 0) return rc;
    const auto pgno = static_cast<std::uint32_t>(at / ps) + 1;
    const std::uint64_t d = digest_of(static_cast<const unsigned char*>(p), ps);
    auto it = std::find_if(m.recent.begin(), m.recent.end(), [&](const known_page& k) { return k.pgno == pgno; });
    if (it == m.recent.end() || it->digest == d) note_page(m, pgno, d);
    return rc;
}

// A change of the main file by one of this process's connections: what it leaves is noted.
template <class Change, class After>
int main_change(sqlite3_file* f, Change change, After after) {
    store_file* s = own(f);
    if (!s->main || !s->entry) return change();
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        ++s->entry->writing;
    }
    const int rc = change();
    std::lock_guard<std::mutex> lock(files().mutex);
    if (rc == SQLITE_OK) after(*s->entry, s->fd);
    --s->entry->writing;
    return rc;
}

int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    sqlite3_file* r = real_of(f);
    return main_change(
        f, [&] { return r->pMethods->xWrite(r, p, n, at); },
        [&](open_main& m, int fd) { note_written(m, fd, p, n, at); });
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_file* r = real_of(f);
    return main_change(
        f, [&] { return r->pMethods->xTruncate(r, size); },
        [&](open_main& m, int fd) {
            struct stat st {};
            if (::fstat(fd, &st) == 0) m.size = st.st_size;
            if (m.page_size == 0) return;
            std::erase_if(m.recent, [&](const known_page& k) {
                return static_cast<std::int64_t>(k.pgno) * m.page_size > m.size;
            });
        });
}

int x_sync(sqlite3_file* f, int flags) {
    sqlite3_file* r = real_of(f);
    return main_change(
        f, [&] { return r->pMethods->xSync(r, flags); }, [](open_main&, int) {});
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileSize(r, size);
}

int x_lock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xLock(r, level);
}

int x_unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xUnlock(r, level);
}

int x_check_reserved_lock(sqlite3_file* f, int* out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xCheckReservedLock(r, out);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileControl(r, op, arg);
}

int x_sector_size(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSectorSize(r);
}

int x_device_characteristics(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xDeviceCharacteristics(r);
}

// The index SQLite mapped at `region0`, by the inode the kernel names for that mapping (checked
// against the file at the index's name, which gives the rest of its identity).
file_identity index_of_mapping(const volatile void* region0, const fs::path& index) {
    file_identity out;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return out;
    const auto addr = reinterpret_cast<std::uintptr_t>(region0);
    char line[4096];
    unsigned long long ino = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, maps)) {
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &start, &end, perms, &offset, &major, &minor, &inode) !=
            7)
            continue;
        if (addr >= start && addr < end) {
            ino = inode;
            found = true;
        }
    }
    std::fclose(maps);
    if (!found || ino == 0) return out;
    const file_identity at_name = file_identity::of(index);
    if (at_name.known && static_cast<unsigned long long>(at_name.ino) == ino) out = at_name;
    return out;
}

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    store_file* s = own(f);
    sqlite3_file* r = real_of(f);
    // The first map of a connection may open the -shm: a question descriptor on it is not closed
    // meanwhile.
    const bool first = region == 0 && !s->shm0;
    if (first) {
        std::lock_guard<std::mutex> lock(files().mutex);
        ++files().opens_under_way;
    }
    const int rc = r->pMethods->xShmMap(r, region, size, extend, out);
    if (!first) return rc;
    file_identity index;
    const bool mapped = rc == SQLITE_OK && *out;
    fs::path index_name;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        if (mapped && s->entry && !s->entry->shm.known) index_name = s->entry->path.string() + "-shm";
    }
    if (!index_name.empty()) index = index_of_mapping(*out, index_name);
    std::lock_guard<std::mutex> lock(files().mutex);
    if (mapped) {
        s->shm0 = static_cast<const volatile unsigned char*>(*out);
        if (s->entry && !s->entry->shm.known) s->entry->shm = index;
    }
    if (--files().opens_under_way == 0) release_parked();
    return rc;
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xShmLock(r, offset, n, flags);
    store_file* s = own(f);
    if (rc != SQLITE_OK || !s->entry) return rc;
    if (!(flags & SQLITE_SHM_EXCLUSIVE)) {
        // A read transaction begins (a reader's lock on one of the read marks).
        if ((flags & SQLITE_SHM_LOCK) && offset >= shm_first_read_lock) {
            std::lock_guard<std::mutex> lock(files().mutex);
            if (s->entry->writing == 0) follow_others(*s->entry, s->fd);
        }
        return rc;
    }
    const bool write = offset <= shm_write_lock && shm_write_lock < offset + n;
    const bool checkpoint = offset <= shm_checkpoint_lock && shm_checkpoint_lock < offset + n;
    if (!write && !checkpoint) return rc;
    // This process's writer or checkpointer: what it does to the log and its index is its own. When
    // it lets go, the index as it left it is the connections' own.
    std::lock_guard<std::mutex> lock(files().mutex);
    open_main& m = *s->entry;
    const bool taking = (flags & SQLITE_SHM_LOCK) != 0;
    // Before this process's writer restarts the log or its checkpointer moves the index on, what
    // another program's checkpoint left since is taken as known: the index would no longer show it.
    if (taking && m.writing == 0) follow_others(m, s->fd);
    auto follow = [&](bool applies, bool& held) {
        if (!applies || held == taking) return;
        held = taking;
        m.writing += taking ? 1 : -1;
    };
    follow(write, s->holds_write);
    follow(checkpoint, s->holds_checkpoint);
    if (!taking) m.checkpoints = checkpoints_of(m);
    return rc;
}

void x_shm_barrier(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    r->pMethods->xShmBarrier(r);
}

int x_shm_unmap(sqlite3_file* f, int remove) {
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        own(f)->shm0 = nullptr;
    }
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmUnmap(r, remove);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFetch(r, at, n, out);
}

int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xUnfetch(r, at, p);
}

// One table per version of the unix VFS's methods (a file's table has what its own has).
constexpr sqlite3_io_methods methods_of(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
    return m;
}
const sqlite3_io_methods methods_v1 = methods_of(1);
const sqlite3_io_methods methods_v2 = methods_of(2);
const sqlite3_io_methods methods_v3 = methods_of(3);

bool is_own(const sqlite3_file* f) {
    return f && (f->pMethods == &methods_v1 || f->pMethods == &methods_v2 || f->pMethods == &methods_v3);
}

// The descriptor the unix VFS opened the file on; -1 when its object is not laid out as read.
int descriptor_of(sqlite3_file* r) {
    const auto* head = reinterpret_cast<const unix_file_head*>(r);
    if (head->vfs != base_vfs || head->h < 0) return -1;
    struct stat st {};
    return ::fstat(head->h, &st) == 0 ? head->h : -1;
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    store_file* s = new (f) store_file{};
    s->fd = -1;
    sqlite3_file* r = real_of(f);
    const bool main = (flags & SQLITE_OPEN_MAIN_DB) != 0 && name;
    const bool wal = (flags & SQLITE_OPEN_WAL) != 0 && name;
    if (main && database_test_hooks::store_file_opening) database_test_hooks::store_file_opening(name, false);
    // SQLite opens the file without the inventory held (an open that hangs on a slow file system
    // holds up nothing else); meanwhile no question descriptor is closed.
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        ++files().opens_under_way;
    }
    const int rc = base_vfs->xOpen(base_vfs, name, r, flags, out_flags);
    if (r->pMethods) {
        const int version = r->pMethods->iVersion;
        s->base.pMethods = version >= 3 ? &methods_v3 : version == 2 ? &methods_v2 : &methods_v1;
        s->fd = descriptor_of(r);
        if (s->fd >= 0) s->id = file_identity::of_descriptor(s->fd);
    }
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        if (rc == SQLITE_OK && main && s->id.known) {
            auto& slot = files().mains[{s->id.dev, s->id.ino}];
            if (!slot) {
                slot = std::make_unique<open_main>();
                slot->id = s->id;
                slot->path = name;
            }
            slot->files.push_back(s);
            s->entry = slot.get();
            s->main = true;
        }
        if (rc == SQLITE_OK && wal) {
            sqlite3_file* db = sqlite3_database_file_object(name);
            if (is_own(db)) {
                own(db)->wal = s->id;
                if (open_main* m = own(db)->entry) {
                    m->wals.push_back(s);
                    s->entry = m;
                    s->wal_file = true;
                }
            }
        }
        if (--files().opens_under_way == 0) release_parked();
    }
    if (main && database_test_hooks::store_file_opening) database_test_hooks::store_file_opening(name, true);
    if (!s->base.pMethods) s->~store_file();
    return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return base_vfs->xDelete(base_vfs, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return base_vfs->xAccess(base_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return base_vfs->xFullPathname(base_vfs, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { base_vfs->xDlError(base_vfs, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) { return base_vfs->xDlSym(base_vfs, lib, sym); }
void x_dl_close(sqlite3_vfs*, void* lib) { base_vfs->xDlClose(base_vfs, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return base_vfs->xRandomness(base_vfs, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return base_vfs->xSleep(base_vfs, us); }
int x_current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return base_vfs->xGetLastError(base_vfs, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }

constexpr const char* vfs_name = "mirv-store";

sqlite3_vfs* registered() {
    static sqlite3_vfs* vfs = [] {
        sqlite3_initialize();
        base_vfs = sqlite3_vfs_find("unix");
        if (!base_vfs) return static_cast<sqlite3_vfs*>(nullptr);
        auto* v = new sqlite3_vfs{};
        v->iVersion = 2;
        v->szOsFile = static_cast<int>(real_offset) + base_vfs->szOsFile;
        v->mxPathname = base_vfs->mxPathname;
        v->zName = vfs_name;
        v->xOpen = x_open;
        v->xDelete = x_delete;
        v->xAccess = x_access;
        v->xFullPathname = x_full_pathname;
        v->xDlOpen = x_dl_open;
        v->xDlError = x_dl_error;
        v->xDlSym = x_dl_sym;
        v->xDlClose = x_dl_close;
        v->xRandomness = x_randomness;
        v->xSleep = x_sleep;
        v->xCurrentTime = x_current_time;
        v->xGetLastError = x_get_last_error;
        v->xCurrentTimeInt64 = x_current_time_int64;
        sqlite3_vfs_register(v, 0);
        return v;
    }();
    return vfs;
}

store_file* main_file_of(sqlite3* db) {
    sqlite3_file* f = nullptr;
    if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !is_own(f))
        return nullptr;
    return own(f);
}

// A log's descriptor of this process's connections on `m`; -1 when none has one open.
int wal_descriptor_of(const open_main& m) {
    for (const store_file* w : m.wals)
        if (w->fd >= 0) return w->fd;
    return -1;
}

}  // namespace

const char* store_vfs_name() {
    // Without the unix VFS (not a build for this system) SQLite's default is used as it is.
    return registered() ? vfs_name : nullptr;
}

file_identity store_connection_identity(sqlite3* db) {
    store_file* s = main_file_of(db);
    return s ? s->id : file_identity{};
}

file_identity store_connection_wal_identity(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s) return {};
    std::lock_guard<std::mutex> lock(files().mutex);
    return s->wal;
}

file_identity store_connection_shm_identity(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s) return {};
    std::lock_guard<std::mutex> lock(files().mutex);
    return s->entry ? s->entry->shm : file_identity{};
}

store_lock_answer store_lock_of_others(const fs::path& real) {
    std::lock_guard<std::mutex> lock(files().mutex);
    if (main_locked(real, F_WRLCK)) return store_lock_answer::held;
    // The -shm of a file this process has open is SQLite's, kept inside its VFS: never opened
    // beside it (whichever name the folder is reached by: the main file's inode, and the inode of
    // the index SQLite mapped, tell). The main file's shared locks tell of WAL connections then.
    if (main_by_id(file_identity::of(real))) return store_lock_answer::free;
    const fs::path index = real.string() + "-shm";
    if (main_by_shm(file_identity::of(index))) return store_lock_answer::free;
    bool opened = false, none = false;
    const int fd = asking_descriptor(index, &opened, &none);
    if (fd < 0) return none ? store_lock_answer::free : store_lock_answer::held;
    const auto any = lock_met(fd, F_WRLCK, shm_locks_first, shm_locks_size);
    let_go(fd, opened);
    return !any || *any ? store_lock_answer::held : store_lock_answer::free;
}

bool store_kept_from_readers(const fs::path& real) {
    std::lock_guard<std::mutex> lock(files().mutex);
    return main_locked(real, F_RDLCK);
}

bool store_rewritten_in_place(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->main || !s->entry) return false;
    std::lock_guard<std::mutex> lock(files().mutex);
    open_main& m = *s->entry;
    if (m.writing > 0 || !m.known || m.page_size == 0) return false;
    const store_contents now = contents_of_descriptor(s->fd);
    if (!now.known) return false;
    // The pages the connections know that hold other bytes now (a page past the end is the size's
    // matter).
    std::vector<wanted_page> changed;
    if (now.page1 != m.page1 || now.page_size != m.page_size) changed.push_back({1, now.page1});
    if (now.page_size == m.page_size) {
        for (const known_page& k : m.recent) {
            if (static_cast<std::int64_t>(k.pgno) * m.page_size > now.size) continue;
            const std::uint64_t d = page_digest_at(s->fd, k.pgno, m.page_size);
            if (d != k.digest) changed.push_back({k.pgno, d});
        }
    }
    if (changed.empty()) {
        // The same bytes, whatever its times say; only its size may have changed.
        m.size = now.size;
        return false;
    }
    const checkpoint_mark index_now = checkpoints_of(m);
    // Another program's checkpoint (and perhaps its restart of the log) since the connections'
    // own work: what the file holds is its.
    const bool others_checkpointed = index_now.known && m.checkpoints.known && !(index_now == m.checkpoints);
    bool explained = others_checkpointed;
    if (!explained) {
        // Pages the log holds are a checkpoint's, finished or cut short.
        const int wal_fd = wal_descriptor_of(m);
        // Without the log this process's connections read, nothing can be told: no judgement.
        if (wal_fd < 0) return false;
        const wal_reading wal = read_wal(wal_fd, m.page_size, changed);
        if (!wal.readable) return false;
        explained = std::all_of(changed.begin(), changed.end(), [](const wanted_page& w) { return w.found; });
    }
    if (!explained) return true;
    take_as_known(m, now, s->fd);
    m.checkpoints = index_now;
    return false;
}

void store_settle_opened(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->main || !s->entry) return;
    std::lock_guard<std::mutex> lock(files().mutex);
    open_main& m = *s->entry;
    if (!m.known) {
        const store_contents now = contents_of_descriptor(s->fd);
        if (now.known) take_as_known(m, now, s->fd);
    }
    if (!m.checkpoints.known) m.checkpoints = checkpoints_of(m);
}

store_contents store_contents_at(const fs::path& real) {
    std::lock_guard<std::mutex> lock(files().mutex);
    bool opened = false, none = false;
    const int fd = asking_descriptor(real, &opened, &none);
    if (fd < 0) return {};
    const store_contents c = contents_of_descriptor(fd);
    let_go(fd, opened);
    return c;
}

store_logs_evidence store_logs_evidence_at(const fs::path& real, const std::vector<std::uint64_t>& noted) {
    store_logs_evidence out;
    std::lock_guard<std::mutex> lock(files().mutex);
    bool opened = false, none = false;
    const int fd = asking_descriptor(real, &opened, &none);
    if (fd < 0) return out;
    out.file = contents_of_descriptor(fd);
    const std::uint32_t ps = out.file.page_size;
    std::vector<wanted_page> changed;
    if (out.file.known && ps > 0) {
        for (std::uint32_t pgno = 1; pgno <= store_noted_pages; ++pgno) {
            if (static_cast<std::int64_t>(pgno) * ps > out.file.size) break;
            out.first_pages.push_back(page_digest_at(fd, pgno, ps));
            // A page past the file's end now is its size's matter, not its bytes'.
            if (pgno <= noted.size() && out.first_pages.back() != noted[pgno - 1])
                changed.push_back({pgno, out.first_pages.back()});
        }
    } else if (out.file.known && !noted.empty() && out.file.page1 != noted.front()) {
        changed.push_back({1, out.file.page1});
    }
    let_go(fd, opened);
    if (!out.file.known) return out;
    const int wal_fd = asking_descriptor(real.string() + "-wal", &opened, &none);
    if (wal_fd < 0) {
        out.unexplained = !changed.empty();
        return out;
    }
    const wal_reading wal = read_wal(wal_fd, ps, changed);
    let_go(wal_fd, opened);
    out.wal_head = wal.head;
    out.unexplained = std::any_of(changed.begin(), changed.end(), [](const wanted_page& w) { return !w.found; });
    return out;
}

std::string store_digest_text(std::uint64_t digest) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, digest);
    return text;
}

std::optional<std::uint64_t> store_digest_of_text(const std::string& text) {
    if (text.size() != 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

}  // namespace mirv
