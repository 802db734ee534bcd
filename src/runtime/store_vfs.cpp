#include "runtime/store_vfs.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mirv {

namespace fs = std::filesystem;

namespace {

// SQLite's lock bytes (its os layer's own): on the main file the pending byte, the reserved byte
// and the shared range after them; on the -shm the WAL index's eight locks, then the byte every
// connection holds while it has the index open. The index's first lock is its writer's; the read
// marks' locks follow the checkpointer's and the recoverer's.
constexpr off_t pending_byte = 0x40000000;
constexpr off_t shared_first = pending_byte + 2;
constexpr off_t shared_size = 510;
constexpr off_t shm_locks_first = 120;
constexpr off_t shm_locks_size = 9;
constexpr int shm_write_lock = 0;
constexpr int shm_first_read_lock = 3;

// What is read as page 1 of a file without a SQLite header.
constexpr std::uint32_t headerless_page = 4096;
// The pause between two readings of a file that is being written: a copy running still grows or
// changes it in that time.
constexpr auto reading_pause = std::chrono::milliseconds(30);
// Bytes read at once when the whole file or its log is read.
constexpr std::size_t reading_chunk = 256 * 1024;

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

// ---- a whole reading of a main file ----

// What a main file holds, page by page, as read now.
struct file_reading {
    bool ok = false;
    std::int64_t size = 0;
    std::uint32_t page_size = 0;  // the header's; else the one the reading was asked to take
    std::vector<std::uint64_t> pages;
    // The size is no whole number of pages: the last one was read short (a copy under way).
    bool partial_page = false;
};

// Reads the file on `fd` whole, in pages of the size its header names (`fallback` when page 1
// holds no header, as in a file being written from its start).
file_reading read_file_pages(int fd, std::uint32_t fallback) {
    file_reading out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return out;
    std::array<unsigned char, 100> header{};
    const std::size_t got = read_at(fd, header.data(), header.size(), 0);
    out.page_size = page_size_of(header.data(), got);
    if (out.page_size == 0) out.page_size = fallback ? fallback : headerless_page;
    const std::uint32_t ps = out.page_size;
    std::vector<unsigned char> buffer(std::max<std::size_t>(reading_chunk / ps, 1) * ps);
    std::int64_t at = 0;
    for (;;) {
        const std::size_t n = read_at(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
        for (std::size_t i = 0; i < n; i += ps)
            out.pages.push_back(digest_of(buffer.data() + i, std::min<std::size_t>(ps, n - i)));
        at += static_cast<std::int64_t>(n);
        if (n < buffer.size()) break;
    }
    // What was read is the size (the file may have changed its size since the fstat).
    out.size = at;
    out.partial_page = at % ps != 0;
    out.ok = true;
    return out;
}

// ---- what a write-ahead log holds ----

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
    const std::uint32_t log_page = big_endian(header.data() + 8);
    if ((magic != 0x377f0682 && magic != 0x377f0683) || log_page == 0 || (page_size != 0 && log_page != page_size))
        return out;
    std::uint64_t salts;
    std::memcpy(&salts, header.data() + 16, 8);
    out.salts = salts;
    std::set<std::uint32_t> wanted_numbers;
    for (const wanted_page& w : wanted) wanted_numbers.insert(w.pgno);
    const std::size_t frame = wal_frame_header_size + log_page;
    std::vector<unsigned char> chunk(std::max<std::size_t>(reading_chunk / frame, 1) * frame);
    for (std::int64_t at = wal_header_size; at + static_cast<std::int64_t>(frame) <= st.st_size;) {
        const std::size_t n = read_at(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
        std::size_t i = 0;
        for (; i + frame <= n; i += frame) {
            const unsigned char* fh = chunk.data() + i;
            if (std::memcmp(fh + 8, header.data() + 16, 8) != 0) return out;
            const std::uint32_t pgno = big_endian(fh);
            if (const std::uint32_t commit = big_endian(fh + 4)) {
                out.commit_sizes.insert(commit);
                ++out.commits;
            }
            if (!wanted_numbers.count(pgno)) continue;
            const std::uint64_t d = digest_of(fh + wal_frame_header_size, log_page);
            for (wanted_page& w : wanted)
                if (w.pgno == pgno && !w.found) w.found = d == w.digest;
        }
        if (i == 0) break;
        at += static_cast<std::int64_t>(i);
    }
    return out;
}

// ---- the inventory of the main files this process has open ----

struct store_file;

// The salts of a WAL index header (its first copy), as the mapping holds them now.
std::uint64_t index_salts(const volatile unsigned char* shm0) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(shm0[32 + i]) << (8 * i);
    return v;
}

// What the program's connections know a main file holds (with `open_main::knowledge` held).
struct file_knowledge {
    bool known = false;
    std::int64_t size = 0;
    std::uint32_t page_size = 0;
    std::vector<std::uint64_t> pages;  // the digest of each page, page 1 first
    // The log's salts as the connections last knew them, and whether another program restarted
    // the log since (its writer gave the index new salts while no connection of this process held
    // the write lock).
    std::optional<std::uint64_t> salts;
    bool others_restarted = false;
    // The first reading was written into while it was taken: the next reading that holds still
    // is what the file holds.
    bool provisional = false;
    // The count of others' writes (`open_main::foreign_writes`) the last reading accounted for.
    std::uint64_t verified_writes = 0;
};

// One main file this process has open through the VFS, by its inode.
struct open_main {
    file_identity id;
    file_identity shm;  // the index SQLite mapped for it, by the mapping's inode
    fs::path path;      // as SQLite was given it
    std::vector<store_file*> files;
    std::vector<store_file*> wals;  // the write-ahead logs its connections opened
    std::vector<int> parked;        // descriptors opened to ask for locks that could not be closed yet

    // Writes into the file are heard from the kernel (a watch on its inode); those of this
    // process's connections happen while `own_writes` is above zero, any other is another
    // program's. Without a watch (`wd` < 0) every judgement reads the file.
    int wd = -1;
    std::atomic<int> own_writes{0};
    std::atomic<std::uint64_t> foreign_writes{0};
    // The connections' writers holding the index's write lock now.
    std::atomic<int> own_writers{0};
    // What the file holds, as the connections know it: its size (read without the lock by the
    // reads, to tell a file that went short).
    std::atomic<std::int64_t> known_size{-1};
    std::mutex knowledge_mutex;
    file_knowledge knowledge;
    // The file was found to hold another database (a reading that held still); what it held
    // before stays known, so that the file put back is the same file again.
    std::atomic<bool> other{false};
};

// The VFS's file object: this header, then the unix VFS's own (at `real_offset`).
struct store_file {
    sqlite3_file base;
    int fd;
    bool main;      // the main file of a connection
    bool wal_file;  // the write-ahead log of one (then `entry` is its main file's)
    bool holds_write;
    file_identity id;
    file_identity wal;        // main files: their write-ahead log, once opened
    store_file* wal_object;   // main files: the log's own object, while open
    store_file* main_object;  // logs: their main file's object
    open_main* entry;
    const volatile unsigned char* shm0;  // the WAL index's first region, while mapped
    // A read of this connection met the file shorter than the connections know it.
    std::atomic<bool> read_short;
};
constexpr std::size_t real_offset = (sizeof(store_file) + 15) / 16 * 16;

sqlite3_file* real_of(sqlite3_file* f) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + real_offset);
}
store_file* own(sqlite3_file* f) { return reinterpret_cast<store_file*>(f); }

// A descriptor opened for a question that could not be closed yet: an open or a close of
// SQLite's was under way (on this file, perhaps: closing it would drop the locks SQLite holds or
// takes there).
struct question_descriptor {
    int fd = -1;
    file_identity id;
};

struct inventory {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<open_main>> mains;
    int files_under_way = 0;  // SQLite opening or closing a store file (or its index) outside the mutex
    std::vector<question_descriptor> parked;
};

// Never destroyed: a connection may close on another thread while the process ends.
inventory& files() {
    static inventory* i = new inventory;
    return *i;
}

sqlite3_vfs* base_vfs = nullptr;

// ---- the kernel's word of writes into the main files ----

// One inotify instance for the process: a watch on each main file's inode (set through SQLite's
// own descriptor of it), for its writes. An event is read in the order it came: one read while
// a connection of this process writes the file is taken as that write's (the kernel folds a
// write of another program that comes in that moment into it); any other is another program's.
struct write_watch {
    std::mutex mutex;  // taken after the inventory's, never the other way round
    int fd = -1;
    std::map<int, open_main*> by_wd;
};

write_watch& watch() {
    static write_watch* w = [] {
        auto* made = new write_watch;
        made->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return made;
    }();
    return *w;
}

// Reads every event waiting, with `watch().mutex` held, and counts each on its file.
void drain_locked() {
    write_watch& w = watch();
    if (w.fd < 0) return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(w.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: every file counts as written by someone else.
                for (auto& [wd, m] : w.by_wd) m->foreign_writes.fetch_add(1);
                continue;
            }
            auto it = w.by_wd.find(e->wd);
            if (it == w.by_wd.end()) continue;
            if (e->mask & IN_IGNORED) {
                // The watch went (the inode was deleted): every judgement reads the file now.
                it->second->wd = -1;
                it->second->foreign_writes.fetch_add(1);
                w.by_wd.erase(it);
                continue;
            }
            if (it->second->own_writes.load() == 0) it->second->foreign_writes.fetch_add(1);
        }
    }
}

void drain_writes() {
    std::lock_guard<std::mutex> lock(watch().mutex);
    drain_locked();
}

// With the inventory held: a watch on the inode SQLite's descriptor `fd` is open on.
void watch_file(open_main& m, int fd) {
    write_watch& w = watch();
    if (w.fd < 0 || fd < 0) return;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    std::lock_guard<std::mutex> lock(w.mutex);
    drain_locked();
    const int wd = ::inotify_add_watch(w.fd, name, IN_MODIFY);
    if (wd < 0) return;
    // Is it the file itself (not what the name leads to now)? The watch is on the inode the
    // descriptor is open on; /proc names it by the descriptor, so it is.
    m.wd = wd;
    w.by_wd[wd] = &m;
}

// With the inventory held: the watch of a file no connection of this process is on any more.
void unwatch_file(open_main& m) {
    write_watch& w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    drain_locked();
    if (m.wd < 0) return;
    w.by_wd.erase(m.wd);
    (void)::inotify_rm_watch(w.fd, m.wd);
    m.wd = -1;
}

// A write of this process's into the file: what the kernel says of it is its own.
struct own_write {
    open_main& m;
    explicit own_write(open_main& entry) : m(entry) {
        std::lock_guard<std::mutex> lock(watch().mutex);
        drain_locked();
        m.own_writes.fetch_add(1);
    }
    ~own_write() {
        std::lock_guard<std::mutex> lock(watch().mutex);
        drain_locked();
        m.own_writes.fetch_sub(1);
    }
    own_write(const own_write&) = delete;
    own_write& operator=(const own_write&) = delete;
};

// ---- locks of other processes ----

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

// With the inventory held and no open or close of SQLite's under way: question descriptors kept
// while one was go now, unless the file came to be one this process's connections are on (then
// they stay until its last connection closes).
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

// Gives back a descriptor asking_descriptor opened: closed, unless SQLite is opening or closing a
// file meanwhile (it may be this one: its locks would go with the close).
void let_go(int fd, bool opened) {
    if (!opened) return;
    if (files().files_under_way > 0) {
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

// ---- what the connections know the main file holds ----

// The salts of the index as the connection's mapping shows them, if it has one mapped.
std::optional<std::uint64_t> salts_seen(const store_file& s) {
    if (!s.shm0) return std::nullopt;
    return index_salts(s.shm0);
}

// With `m.knowledge_mutex` held: the index's salts as a connection sees them at the start of a
// read or a write. A change no writer of this process made is another program's restart of the
// log (only a writer changes them, and this process's writers take note of their own when they
// let go of the write lock).
void note_salts_seen(open_main& m, const store_file& s, bool by_own_writer) {
    const auto now = salts_seen(s);
    if (!now) return;
    file_knowledge& k = m.knowledge;
    if (k.salts && *k.salts != *now && !by_own_writer) {
        if (m.own_writers.load() > 0) return;  // a restart of this process's under way
        k.others_restarted = true;
    }
    k.salts = now;
}

// What a write of this process's connections left in the file (with the knowledge held).
void note_written(open_main& m, int fd, const void* p, int n, sqlite3_int64 at) {
    file_knowledge& k = m.knowledge;
    if (!k.known || n <= 0) return;
    if (at == 0 && n >= 100) {
        if (const std::uint32_t ps = page_size_of(static_cast<const unsigned char*>(p), static_cast<std::size_t>(n)))
            if (ps != k.page_size) {
                // A new page size: what is known goes by the file's own bytes.
                const file_reading r = read_file_pages(fd, ps);
                k.size = r.size;
                k.page_size = r.page_size;
                k.pages = r.pages;
                m.known_size.store(k.size);
                return;
            }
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
        k.pages[first - 1] = digest_of(static_cast<const unsigned char*>(p), ps);
    } else {
        // Part of a page, or several: each page it touched as the file holds it now.
        for (std::uint32_t pgno = first; pgno <= last; ++pgno) k.pages[pgno - 1] = page_digest_at(fd, pgno, ps);
    }
    k.size = std::max<std::int64_t>(k.size, at + n);
    m.known_size.store(k.size);
}

// The reading `r` becomes what the connections know of the file.
void take_as_known(open_main& m, const file_reading& r, std::uint64_t writes) {
    file_knowledge& k = m.knowledge;
    k.known = true;
    k.size = r.size;
    k.page_size = r.page_size;
    k.pages = r.pages;
    k.verified_writes = writes;
    m.known_size.store(k.size);
}

// ---- the file methods: each the unix VFS's own, with what is noted around it ----

// With the inventory held: the entry goes when no connection of this process is on the file any
// more (the descriptors kept for its locks' sake may go then).
void drop_entry_if_unused(open_main* m) {
    if (!m->files.empty() || !m->wals.empty()) return;
    for (int fd : m->parked) ::close(fd);
    unwatch_file(*m);
    files().mains.erase({m->id.dev, m->id.ino});
}

int x_close(sqlite3_file* f) {
    store_file* s = own(f);
    sqlite3_file* r = real_of(f);
    // Taken out of the inventory first (no question is answered through its descriptor from then
    // on), closed without the inventory held; meanwhile no question descriptor is closed.
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        ++files().files_under_way;
        if (open_main* m = s->entry) {
            if (s->main) {
                std::erase(m->files, s);
                if (s->holds_write) m->own_writers.fetch_sub(1);
            }
            if (s->wal_file) {
                std::erase(m->wals, s);
                if (s->main_object) s->main_object->wal_object = nullptr;
            }
            if (s->main && s->wal_object) s->wal_object->main_object = nullptr;
        }
    }
    const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        if (open_main* m = s->entry) drop_entry_if_unused(m);
        if (--files().files_under_way == 0) release_parked();
    }
    s->~store_file();
    return rc;
}

int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xRead(r, p, n, at);
    if (rc != SQLITE_IOERR_SHORT_READ) return rc;
    store_file* s = own(f);
    if (!s->main || !s->entry) return rc;
    // Read short where the file is now shorter than the connections know it: it went short under
    // them (a copy over it truncates it first, then writes it from the start). Said; and bytes
    // they know it holds fail to read rather than be taken for zeros, as SQLite would take them.
    const std::int64_t known = s->entry->known_size.load();
    if (known <= 0) return rc;
    // (A read of part of the header, as an open makes, is left as SQLite takes it: the pages it
    // reads next fail.)
    if (at + n <= known) {
        s->read_short.store(true);
        return n >= 512 ? SQLITE_IOERR_READ : rc;
    }
    struct stat st {};
    if (s->fd >= 0 && ::fstat(s->fd, &st) == 0 && st.st_size < known) s->read_short.store(true);
    return rc;
}

// A change of the main file by one of this process's connections: the kernel's word of it is its
// own, and what it leaves is noted.
template <class Change, class After>
int main_change(sqlite3_file* f, Change change, After after) {
    store_file* s = own(f);
    if (!s->main || !s->entry) return change();
    open_main& m = *s->entry;
    int rc;
    {
        own_write mine(m);
        rc = change();
    }
    if (rc == SQLITE_OK) {
        std::lock_guard<std::mutex> lock(m.knowledge_mutex);
        after(m, s->fd);
    }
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
        [&](open_main& m, int) {
            file_knowledge& k = m.knowledge;
            if (!k.known) return;
            k.size = size;
            if (k.page_size > 0) k.pages.resize(static_cast<std::size_t>((size + k.page_size - 1) / k.page_size));
            m.known_size.store(k.size);
        });
}

int x_sync(sqlite3_file* f, int flags) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSync(r, flags);
}

store_verdict judge_locked(open_main& m, store_file& s, std::chrono::milliseconds settle, bool again);

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xFileSize(r, size);
    store_file* s = own(f);
    if (rc != SQLITE_OK || !s->main || !s->entry) return rc;
    // Shorter than the connections know it: SQLite would count the pages by this size (where the
    // log names none) and take what is missing for damage. Another program's VACUUM explains it
    // (its log's commit gave the file that size); a copy under way does not: that fails here.
    for (int look = 0; look < 3; ++look) {
        const std::int64_t known = s->entry->known_size.load();
        // (A connection of this process shortening it now is what it is.)
        if (known <= 0 || *size >= known || s->entry->own_writes.load() > 0) return SQLITE_OK;
        {
            std::lock_guard<std::mutex> lock(s->entry->knowledge_mutex);
            if (judge_locked(*s->entry, *s, std::chrono::milliseconds(0), false) != store_verdict::same) break;
        }
        // Judged the same file: its size as it is now (another copy may have begun meanwhile).
        if (const int again = r->pMethods->xFileSize(r, size); again != SQLITE_OK) return again;
    }
    s->read_short.store(true);
    return SQLITE_IOERR_FSTAT;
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
    // A size hint may grow the file (with a chunk size set): a write of this process's.
    if (op == SQLITE_FCNTL_SIZE_HINT)
        return main_change(
            f, [&] { return r->pMethods->xFileControl(r, op, arg); }, [](open_main&, int) {});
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
        ++files().files_under_way;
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
    if (--files().files_under_way == 0) release_parked();
    return rc;
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = real_of(f);
    store_file* s = own(f);
    const bool taking = (flags & SQLITE_SHM_LOCK) != 0;
    const bool write = (flags & SQLITE_SHM_EXCLUSIVE) && offset <= shm_write_lock && shm_write_lock < offset + n;
    const bool read_mark = !(flags & SQLITE_SHM_EXCLUSIVE) && taking && offset >= shm_first_read_lock;
    // A file found to hold another database is not read through the log of the one it held: a
    // connection still on it reads nothing more (its owner opens the file now there).
    if (read_mark && s->entry && s->entry->other.load()) return SQLITE_IOERR_SHMLOCK;
    const int rc = r->pMethods->xShmLock(r, offset, n, flags);
    if (rc != SQLITE_OK || !s->entry) return rc;
    open_main& m = *s->entry;
    if (read_mark) {
        // A read begins: a restart of the log by another program since shows in its salts (not
        // looked at while a judgement reads the file: it looks itself).
        std::unique_lock<std::mutex> lock(m.knowledge_mutex, std::try_to_lock);
        if (lock.owns_lock()) note_salts_seen(m, *s, false);
        return rc;
    }
    if (!write || s->holds_write == taking) return rc;
    std::lock_guard<std::mutex> lock(m.knowledge_mutex);
    if (taking) {
        // What another program's writer did before this one took the lock is that program's.
        note_salts_seen(m, *s, false);
        s->holds_write = true;
        m.own_writers.fetch_add(1);
    } else {
        // What this writer did to the log (a restart) is its own.
        note_salts_seen(m, *s, true);
        s->holds_write = false;
        m.own_writers.fetch_sub(1);
    }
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

// No page is read through a mapping of the file: every read goes through x_read, where a file
// that went short under the connections is told (a mapped page past the end of a truncated file
// would end the process).
int x_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    return SQLITE_OK;
}

int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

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
        ++files().files_under_way;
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
                // Heard from before anything is read from it.
                watch_file(*slot, s->fd);
            }
            slot->files.push_back(s);
            s->entry = slot.get();
            s->main = true;
        }
        if (rc == SQLITE_OK && wal) {
            sqlite3_file* db = sqlite3_database_file_object(name);
            if (is_own(db)) {
                own(db)->wal = s->id;
                own(db)->wal_object = s;
                s->main_object = own(db);
                if (open_main* m = own(db)->entry) {
                    m->wals.push_back(s);
                    s->entry = m;
                    s->wal_file = true;
                }
            }
        }
        if (--files().files_under_way == 0) release_parked();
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

// ---- the judgement ----

// Whether the reading `r` differs from what the connections know (with the knowledge held), and
// how: the pages it holds other bytes in (or holds beyond what is known), and whether it is
// shorter than known.
struct difference {
    std::vector<wanted_page> pages;
    bool shorter = false;
};

difference difference_of(const file_knowledge& k, const file_reading& r) {
    difference d;
    d.shorter = r.size < k.size;
    const bool same_size = r.page_size == k.page_size;
    for (std::size_t i = 0; i < r.pages.size(); ++i) {
        if (same_size && i < k.pages.size() && r.pages[i] == k.pages[i]) continue;
        d.pages.push_back({static_cast<std::uint32_t>(i + 1), r.pages[i], false});
    }
    return d;
}

enum class reading_verdict {
    same,         // the bytes known
    explained,    // pages of the log (another program's checkpoint), and a size a commit of it gave
    untold,       // what the log could tell is gone: another program restarted it, or it cannot be read
    unexplained,  // bytes neither known nor in the log
};

// What the difference `d` between the knowledge and the reading `r` is: none; explained (the
// pages that differ are pages of the log: another program's checkpoint, finished or cut short,
// only copies pages of the log into the file, and a file shorter than known is the size a
// commit of the log gave it, as after another program's VACUUM); not to be told by the log
// (another program restarted it since, and what its checkpoint wrote is no longer there; or
// this process's connections have no log open); or not explained.
reading_verdict explain(file_knowledge& k, const file_reading& r, difference& d, int wal_fd) {
    if (d.pages.empty() && !d.shorter) return reading_verdict::same;
    if (k.others_restarted || wal_fd < 0) return reading_verdict::untold;
    const wal_reading wal = read_wal(wal_fd, r.page_size, d.pages);
    if (!wal.readable) return reading_verdict::untold;
    const bool pages_explained =
        std::all_of(d.pages.begin(), d.pages.end(), [](const wanted_page& w) { return w.found; });
    const bool size_explained =
        !d.shorter || (r.page_size > 0 && r.size % r.page_size == 0 &&
                       wal.commit_sizes.count(static_cast<std::uint32_t>(r.size / r.page_size)) > 0);
    return pages_explained && size_explained ? reading_verdict::explained : reading_verdict::unexplained;
}

// Whether the file on `fd`, read whole and taken alone (without any log), is a sound database: a
// copy of another store, or an earlier copy of this one, is; a file with broken pages is not, nor
// one cut short. Read into memory and checked there (its journal mode taken as rollback, so that
// no log is looked for).
bool sound_alone(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 100) return false;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    if (read_at(fd, bytes.data(), bytes.size(), 0) != bytes.size()) return false;
    bytes[18] = 1;
    bytes[19] = 1;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    bool sound = false;
    if (sqlite3_deserialize(db, "main", bytes.data(), static_cast<sqlite3_int64>(bytes.size()),
                            static_cast<sqlite3_int64>(bytes.size()), SQLITE_DESERIALIZE_READONLY) == SQLITE_OK) {
        sqlite3_stmt* st_check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st_check, nullptr) == SQLITE_OK &&
            sqlite3_step(st_check) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_check, 0));
            sound = text && std::strcmp(text, "ok") == 0;
        }
        sqlite3_finalize(st_check);
    }
    sqlite3_close_v2(db);
    return sound;
}

// Whether two readings agree.
bool same_reading(const file_reading& a, const file_reading& b) {
    return a.ok && b.ok && a.size == b.size && a.page_size == b.page_size && a.pages == b.pages;
}

// The reading `r` is what the file holds (the same file), with the knowledge held.
store_verdict known_as(open_main& m, const store_file& s, const file_reading& r, std::uint64_t writes) {
    file_knowledge& k = m.knowledge;
    take_as_known(m, r, writes);
    k.others_restarted = false;
    k.provisional = false;
    if (s.shm0) k.salts = index_salts(s.shm0);
    return store_verdict::same;
}

// The judgement of the file `m` through the connection `s` (its own descriptors), with the
// knowledge held. Waits up to `settle` for a file being written to hold still.
store_verdict judge_locked(open_main& m, store_file& s, std::chrono::milliseconds settle, bool again) {
    file_knowledge& k = m.knowledge;
    if (m.other.load() && !again) return store_verdict::other;
    if (!k.known || s.fd < 0) return store_verdict::same;
    const int wal_fd = s.wal_object ? s.wal_object->fd : -1;
    note_salts_seen(m, s, false);
    const auto deadline = std::chrono::steady_clock::now() + settle;
    // A file found another that holds what was known again is the same file (put back). The
    // reading accounts for the writes heard before it began (`writes`), not for those after.
    auto same_again = [&](const file_reading& r, reading_verdict v, std::uint64_t writes) {
        if (m.other.load() && v != reading_verdict::same) return store_verdict::other;
        m.other.store(false);
        return known_as(m, s, r, writes);
    };
    for (;;) {
        drain_writes();
        const std::uint64_t writes = m.foreign_writes.load();
        // Nothing but this process wrote into the file since the last reading: it holds what the
        // connections know.
        if (m.wd >= 0 && writes == k.verified_writes && !k.provisional && !m.other.load()) return store_verdict::same;
        const file_reading first = read_file_pages(s.fd, k.page_size);
        if (!first.ok) return store_verdict::same;
        difference d = difference_of(k, first);
        reading_verdict v = k.provisional ? reading_verdict::untold : explain(k, first, d, wal_fd);
        if (v == reading_verdict::same || v == reading_verdict::explained) return same_again(first, v, writes);
        // Anything else counts only once the file holds still: a file read short (no whole number
        // of pages) is being written now (a copy truncates and then writes), and so is one that
        // changes between two readings a moment apart, or is written meanwhile.
        bool settled = !first.partial_page;
        if (settled) {
            std::this_thread::sleep_for(reading_pause);
            drain_writes();
            const file_reading second = read_file_pages(s.fd, k.page_size);
            settled = m.foreign_writes.load() == writes && same_reading(first, second);
            if (settled) {
                // Another program's checkpoint may have ended meanwhile: the log is read again.
                difference after = difference_of(k, second);
                v = k.provisional ? reading_verdict::untold : explain(k, second, after, wal_fd);
                if (v == reading_verdict::same || v == reading_verdict::explained) return same_again(second, v, writes);
                // Holding still. What the log cannot tell (a first reading written into while it
                // was taken, another program that restarted the log) is what the file holds, if
                // it is a database by itself. Other bytes are another database when the file is
                // whole by itself (a copy of another store, or an earlier copy of this one); this
                // one damaged when it is not; and a file cut short that is no database by itself
                // is still being written (a copy that pauses), or was left so: no verdict.
                const bool whole = sound_alone(s.fd);
                if (v == reading_verdict::untold && whole && !m.other.load()) return known_as(m, s, second, writes);
                if (v == reading_verdict::unexplained && whole) {
                    m.other.store(true);
                    return store_verdict::other;
                }
                if (!after.shorter && v == reading_verdict::unexplained) return store_verdict::damaged;
            }
        }
        if (std::chrono::steady_clock::now() + reading_pause >= deadline) return store_verdict::rewriting;
        std::this_thread::sleep_for(reading_pause);
    }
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

store_verdict store_judge(sqlite3* db, std::chrono::milliseconds settle, bool again) {
    store_file* s = main_file_of(db);
    if (!s || !s->main || !s->entry) return store_verdict::same;
    std::lock_guard<std::mutex> lock(s->entry->knowledge_mutex);
    return judge_locked(*s->entry, *s, settle, again);
}

bool store_judged_at_once(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->main || !s->entry) return true;
    open_main& m = *s->entry;
    if (m.other.load()) return false;
    std::unique_lock<std::mutex> lock(m.knowledge_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (!m.knowledge.known) return true;
    drain_writes();
    return m.wd >= 0 && m.foreign_writes.load() == m.knowledge.verified_writes && !m.knowledge.provisional;
}

bool store_read_short(sqlite3* db) {
    store_file* s = main_file_of(db);
    return s && s->read_short.exchange(false);
}

void store_settle_opened(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->main || !s->entry) return;
    open_main& m = *s->entry;
    std::lock_guard<std::mutex> lock(m.knowledge_mutex);
    file_knowledge& k = m.knowledge;
    if (!k.salts) note_salts_seen(m, *s, true);
    if (k.known) return;
    // What the file holds as the first connection finds it, read while nothing writes it: a
    // reading another program wrote into is read again (a few times; then the next judgement
    // reads it again).
    for (int attempt = 0; attempt < 3; ++attempt) {
        drain_writes();
        const std::uint64_t writes = m.foreign_writes.load();
        const file_reading r = read_file_pages(s->fd, 0);
        if (!r.ok) return;
        take_as_known(m, r, writes);
        drain_writes();
        if (m.foreign_writes.load() == writes) return;
        std::this_thread::sleep_for(reading_pause);
    }
    // Written all along: the next reading that holds still is what the file holds.
    k.provisional = true;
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

namespace {

// One reading of what the note of a store's logs compares: the file's first pages and the log's
// header and frames. With the inventory held.
store_logs_evidence evidence_once(const fs::path& real, const std::vector<std::uint64_t>& noted) {
    store_logs_evidence out;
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

}  // namespace

store_logs_evidence store_logs_evidence_at(const fs::path& real, const std::vector<std::uint64_t>& noted) {
    store_logs_evidence first;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        first = evidence_once(real, noted);
    }
    if (!first.unexplained) return first;
    // Pages that are neither what was left nor in the log count only once the file holds still:
    // read again a moment later, the same bytes (a copy under way grows or changes it).
    std::this_thread::sleep_for(reading_pause);
    store_logs_evidence second;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        second = evidence_once(real, noted);
    }
    const bool still = first.file.same_bytes(second.file) && first.first_pages == second.first_pages &&
                       first.wal_head == second.wal_head;
    if (!still) {
        second.unexplained = false;
        second.unsettled = true;
    }
    return second;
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

std::uint32_t store_log_changes(const fs::path& log, bool journal) {
    std::lock_guard<std::mutex> lock(files().mutex);
    bool opened = false, none = false;
    const int fd = asking_descriptor(log, &opened, &none);
    if (fd < 0) return 0;
    std::uint32_t changes = 0;
    if (journal) {
        // A rollback journal's header: its magic, the count of its page records (0 or all ones
        // while it is written: then its size tells), its nonce, the database's size, the sector
        // size and the page size; the records follow a sector after its start.
        std::array<unsigned char, 28> header{};
        struct stat st {};
        if (read_at(fd, header.data(), header.size(), 0) == header.size() && ::fstat(fd, &st) == 0) {
            const std::uint32_t records = big_endian(header.data() + 8);
            const std::uint32_t sector = big_endian(header.data() + 20);
            const std::uint32_t page = big_endian(header.data() + 24);
            if (records != 0 && records != 0xffffffffu)
                changes = records;
            else if (sector > 0 && page > 0 && st.st_size > static_cast<off_t>(sector))
                changes = static_cast<std::uint32_t>((st.st_size - sector) / (page + 8));
        }
    } else {
        std::vector<wanted_page> nothing;
        changes = read_wal(fd, 0, nothing).commits;
    }
    let_go(fd, opened);
    return changes;
}

}  // namespace mirv
