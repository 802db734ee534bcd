#include "runtime/store_vfs.hpp"

#include <fcntl.h>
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

#include "runtime/store_knowledge.hpp"
#include "runtime/store_watch.hpp"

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
constexpr int shm_first_read_lock = 3;

// What is read as page 1 of a file without a SQLite header.
constexpr std::uint32_t headerless_page = 4096;
// The longest pause between two readings of a file being written.
constexpr auto reading_pause = std::chrono::milliseconds(100);

// The start of the unix VFS's own file object: its methods, the VFS that made it, its inode
// record, then the descriptor. `vfs` tells that the layout is the one read here.
struct unix_file_head {
    const sqlite3_io_methods* methods;
    sqlite3_vfs* vfs;
    void* inode;
    int h;
};

store_contents contents_of_descriptor(int fd) {
    store_contents c;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return c;
    std::array<unsigned char, 100> header{};
    const std::size_t got = store_read_at(fd, header.data(), header.size(), 0);
    c.size = st.st_size;
    c.page_size = store_header_page_size(header.data(), got);
    c.page1 = page_digest_at(fd, 1, c.page_size ? c.page_size : headerless_page);
    c.known = true;
    return c;
}

// ---- the inventory of the main files this process has open ----

struct store_file;

// One main file this process has open through the VFS, by its inode.
struct open_main {
    file_identity id;
    file_identity shm;  // the index SQLite mapped for it, by the mapping's inode
    fs::path path;      // as SQLite was given it
    std::vector<store_file*> files;
    std::vector<store_file*> wals;  // the write-ahead logs its connections opened
    std::vector<int> parked;        // descriptors opened to ask for locks that could not be closed yet

    // Writes into the file, and into its log, as the kernel tells of them.
    write_hearing hearing;
    write_hearing log_hearing;
    // The smallest size the file may have now (what is known, or a size a commit of the log read
    // gave it): read without the knowledge's lock by the reads and size questions.
    std::atomic<std::int64_t> least_size{-1};
    // The program's own writes went into the file: a reading follows them (what they may have
    // hidden of another program's writes at the same moment is found there).
    std::atomic<bool> verify_pending{false};
    // How the file stands by its last judgement: same, other or unexplained (a verdict that held
    // still); read without the lock by the reads through the log.
    std::atomic<store_verdict> standing{store_verdict::same};
    // The store's identity changed through a frame of the log that no writer of this process
    // wrote: another program restored another store into it through SQLite.
    std::atomic<bool> identity_changed{false};

    std::mutex knowledge_mutex;
    store_knowledge knowledge;
    std::uint64_t judged_writes = 0;  // another program's writes heard that the last reading accounted for
    // Without a watch: the last reading's fingerprint, and when it was taken.
    std::optional<std::uint64_t> unheard_fingerprint;
    std::chrono::steady_clock::time_point unheard_at{};
};

// The VFS's file object: this header, then the unix VFS's own (at `real_offset`).
struct store_file {
    sqlite3_file base;
    int fd;
    bool main;      // the main file of a connection
    bool wal_file;  // the write-ahead log of one (then `entry` is its main file's)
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

// With the knowledge held: the smallest size the file may have, for the reads that go without it.
void publish_sizes(open_main& m) {
    const store_knowledge& k = m.knowledge;
    m.least_size.store(k.known ? k.least_size() : -1);
}

// ---- the file methods: each the unix VFS's own, with what is noted around it ----

// With the inventory held: the entry goes when no connection of this process is on the file any
// more (the descriptors kept for its locks' sake may go then).
void drop_entry_if_unused(open_main* m) {
    if (!m->files.empty() || !m->wals.empty()) return;
    for (int fd : m->parked) ::close(fd);
    stop_hearing(m->hearing);
    stop_hearing(m->log_hearing);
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
            if (s->main) std::erase(m->files, s);
            if (s->wal_file) {
                std::erase(m->wals, s);
                if (s->main_object) s->main_object->wal_object = nullptr;
                // The log is heard through a descriptor of its own connections only.
                if (m->wals.empty()) stop_hearing(m->log_hearing);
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
    // Read short where the file may not be that short: it went short under the connections (a
    // copy over it truncates it first, then writes it from the start). Said; and bytes the
    // connections know it holds fail to read rather than be taken for zeros, as SQLite would take
    // them.
    const std::int64_t least = s->entry->least_size.load();
    if (least <= 0) return rc;
    // (A read of part of the header, as an open makes, is left as SQLite takes it: the pages it
    // reads next fail.)
    if (at + n <= least) {
        s->read_short.store(true);
        return n >= 512 ? SQLITE_IOERR_READ : rc;
    }
    struct stat st {};
    if (s->fd >= 0 && ::fstat(s->fd, &st) == 0 && st.st_size < least) s->read_short.store(true);
    return rc;
}

// A change of the main file by one of this process's connections: the kernel's word of it is its
// own, what it leaves is noted, and a reading of the file follows it.
template <class Change, class After>
int main_change(sqlite3_file* f, Change change, After after) {
    store_file* s = own(f);
    if (!s->main || !s->entry) return change();
    open_main& m = *s->entry;
    // With the knowledge held throughout: no reading sees the write before it is noted.
    std::lock_guard<std::mutex> lock(m.knowledge_mutex);
    int rc;
    {
        own_write mine(m.hearing);
        m.verify_pending.store(true);
        rc = change();
    }
    if (rc == SQLITE_OK) {
        after(m.knowledge, s->fd);
        publish_sizes(m);
    }
    return rc;
}

int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    sqlite3_file* r = real_of(f);
    return main_change(
        f, [&] { return r->pMethods->xWrite(r, p, n, at); },
        [&](store_knowledge& k, int fd) { note_own_write(k, fd, p, n, at); });
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_file* r = real_of(f);
    return main_change(
        f, [&] { return r->pMethods->xTruncate(r, size); },
        [&](store_knowledge& k, int) { note_own_truncate(k, size); });
}

int x_sync(sqlite3_file* f, int flags) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSync(r, flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xFileSize(r, size);
    store_file* s = own(f);
    if (rc != SQLITE_OK || !s->main || !s->entry) return rc;
    // Shorter than the file may be: SQLite would count the pages by this size (where the log names
    // none) and take what is missing for damage. A size a commit of the log read gave it (another
    // program's VACUUM copied in) is one it may be; a copy under way is not: that fails here,
    // without judging anything (the statement's own judgement says what it is).
    const std::int64_t least = s->entry->least_size.load();
    if (least <= 0 || *size >= least || s->entry->hearing.own_writes.load() > 0) return SQLITE_OK;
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
            f, [&] { return r->pMethods->xFileControl(r, op, arg); }, [](store_knowledge&, int) {});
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
    const bool read_mark =
        !(flags & SQLITE_SHM_EXCLUSIVE) && (flags & SQLITE_SHM_LOCK) != 0 && offset >= shm_first_read_lock;
    // A file found to hold other bytes than the store's is not read through the store's log: a
    // connection still on it reads nothing more (its owner opens the file now there, or the
    // person decides).
    if (read_mark && s->entry && s->entry->standing.load() != store_verdict::same) return SQLITE_IOERR_SHMLOCK;
    return r->pMethods->xShmLock(r, offset, n, flags);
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
                (void)hear_writes(slot->hearing, s->fd);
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
                    // Heard from before anything is read from it (a write of any connection, this
                    // process's own too, moves the program's snapshot on: runtime/store_pin.hpp).
                    if (m->log_hearing.wd.load() < 0) (void)hear_writes(m->log_hearing, s->fd);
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

// ---- the judgement: the knowledge, a reading, and how still the file has been ----

// Whether a reading is needed: another program wrote the file since the last one accounted for,
// or the program's own writes went into it, or nothing is heard of it, or what is known was taken
// while it was written. With the knowledge held.
bool reading_needed(open_main& m, std::uint64_t writes) {
    return m.hearing.wd.load() < 0 || writes != m.judged_writes || m.verify_pending.load() || m.knowledge.provisional;
}

// The judgement of the file `m` through the connection `s` (its own descriptor), with the
// knowledge held. Waits up to `settle` for a file being written to hold still (never on a file
// that holds still). `again`: read even when nothing was heard since a verdict of other bytes.
store_verdict judge_locked(open_main& m, store_file& s, std::chrono::milliseconds settle, bool again) {
    store_knowledge& k = m.knowledge;
    if (!k.known || s.fd < 0) return store_verdict::same;
    const auto deadline = std::chrono::steady_clock::now() + settle;
    std::vector<std::uint64_t> digests;
    for (;;) {
        drain_heard_writes();
        const std::uint64_t writes = m.hearing.foreign_writes.load();
        if (!again && !reading_needed(m, writes)) return m.standing.load();
        again = false;
        std::int64_t size = 0;
        store_reading_facts facts = read_against(k, s.fd, digests, &size);
        drain_heard_writes();
        store_stillness still;
        still.heard = m.hearing.wd.load() >= 0;
        still.since_foreign_write = since_foreign_write(m.hearing);
        still.written_while_read = m.hearing.foreign_writes.load() != writes;
        const auto now = std::chrono::steady_clock::now();
        if (!still.heard) {
            still.earlier_fingerprint = m.unheard_fingerprint;
            still.since_earlier = std::chrono::duration_cast<std::chrono::milliseconds>(now - m.unheard_at);
            if (m.unheard_fingerprint != facts.fingerprint) {
                m.unheard_fingerprint = facts.fingerprint;
                m.unheard_at = now;
            }
        }
        // What was known was taken while the file was written: the first reading that holds
        // still is what it holds.
        if (k.provisional && store_still_enough(still)) facts.unexplained_pages = 0, facts.short_of_database = false;
        const store_verdict v = judge_store_reading(k.identity, facts, still);
        if (v == store_verdict::same) {
            take_reading(k, s.fd, std::move(digests), size);
            publish_sizes(m);
            m.judged_writes = writes;
            m.verify_pending.store(false);
            m.standing.store(store_verdict::same);
            return v;
        }
        if (v != store_verdict::rewriting) {
            m.judged_writes = writes;
            m.standing.store(v);
            return v;
        }
        // Being written: read again once it may hold still, within the time given.
        const auto wait = std::min<std::chrono::milliseconds>(
            reading_pause, std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10),
                                                               store_still_for - still.since_foreign_write));
        if (now + wait >= deadline) return v;
        std::this_thread::sleep_for(wait);
    }
}

// The index header's count of committed frames and its salts (as the log's header gives them),
// from a connection's mapping: its two copies read until they agree.
std::optional<std::pair<std::uint32_t, std::uint64_t>> index_frames(const volatile unsigned char* shm0) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char a[48], b[48];
        for (int i = 0; i < 48; ++i) a[i] = shm0[i];
        std::atomic_thread_fence(std::memory_order_acquire);
        for (int i = 0; i < 48; ++i) b[i] = shm0[48 + i];
        if (std::memcmp(a, b, 48) != 0 || a[12] == 0) continue;
        std::uint32_t mx;
        std::uint64_t salts;
        std::memcpy(&mx, a + 16, 4);
        std::memcpy(&salts, a + 32, 8);
        return std::pair{mx, salts};
    }
    return std::nullopt;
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

bool store_known(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->main || !s->entry) return false;
    std::lock_guard<std::mutex> lock(s->entry->knowledge_mutex);
    return s->entry->knowledge.known;
}

bool store_judged_at_once(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->main || !s->entry) return true;
    open_main& m = *s->entry;
    std::unique_lock<std::mutex> lock(m.knowledge_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (!m.knowledge.known) return true;
    drain_heard_writes();
    return !reading_needed(m, m.hearing.foreign_writes.load());
}

bool store_read_short(sqlite3* db) {
    store_file* s = main_file_of(db);
    return s && s->read_short.exchange(false);
}

void store_settle_opened(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->main || !s->entry || s->fd < 0) return;
    open_main& m = *s->entry;
    std::lock_guard<std::mutex> lock(m.knowledge_mutex);
    store_knowledge& k = m.knowledge;
    if (k.known) return;
    // What the file holds as the first connection finds it, streamed through once: a reading
    // another program wrote into is what is known only until the next reading that holds still.
    drain_heard_writes();
    const std::uint64_t writes = m.hearing.foreign_writes.load();
    know_file(k, s->fd);
    drain_heard_writes();
    m.judged_writes = writes;
    m.verify_pending.store(false);
    k.provisional = m.hearing.foreign_writes.load() != writes;
    publish_sizes(m);
}

store_log_news store_read_log(sqlite3* db) {
    store_log_news out;
    store_file* s = main_file_of(db);
    if (!s || !s->main || !s->entry) return out;
    open_main& m = *s->entry;
    std::lock_guard<std::mutex> lock(m.knowledge_mutex);
    int wal_fd = -1;
    {
        std::lock_guard<std::mutex> inventory_lock(files().mutex);
        if (s->wal_object) wal_fd = s->wal_object->fd;
    }
    if (!m.knowledge.known || !s->shm0 || wal_fd < 0) return out;
    const auto index = index_frames(s->shm0);
    if (!index) return out;
    const log_news news = read_log_frames(m.knowledge, wal_fd, index->first, index->second);
    publish_sizes(m);
    out.read = news.read;
    out.frames = news.frames;
    if (news.other_identity && !m.identity_changed.exchange(true)) out.identity_changed = true;
    return out;
}

std::uint32_t store_identity(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->entry) return 0;
    std::lock_guard<std::mutex> lock(s->entry->knowledge_mutex);
    return s->entry->knowledge.identity;
}

void store_identity_giving(sqlite3* db, std::uint32_t identity, bool given) {
    store_file* s = main_file_of(db);
    if (!s || !s->entry) return;
    std::lock_guard<std::mutex> lock(s->entry->knowledge_mutex);
    note_identity_giving(s->entry->knowledge, identity, given);
}

store_heard store_writes_heard(sqlite3* db) {
    store_heard out;
    store_file* s = main_file_of(db);
    if (!s || !s->entry) return out;
    const open_main& m = *s->entry;
    out.file = m.hearing.any_writes.load();
    out.others = m.hearing.foreign_writes.load();
    out.log = m.log_hearing.any_writes.load();
    out.own_unread = m.verify_pending.load();
    out.heard = m.hearing.wd.load() >= 0;
    return out;
}

bool store_still(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->entry) return true;
    store_stillness still;
    still.heard = s->entry->hearing.wd.load() >= 0;
    still.since_foreign_write = since_foreign_write(s->entry->hearing);
    if (!still.heard) {
        std::lock_guard<std::mutex> lock(s->entry->knowledge_mutex);
        still.earlier_fingerprint = s->entry->unheard_fingerprint;
        still.since_earlier = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    s->entry->unheard_at);
    }
    return store_still_enough(still);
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
        if (store_read_at(fd, header.data(), header.size(), 0) == header.size() && ::fstat(fd, &st) == 0) {
            const std::uint32_t records = big_endian_u32(header.data() + 8);
            const std::uint32_t sector = big_endian_u32(header.data() + 20);
            const std::uint32_t page = big_endian_u32(header.data() + 24);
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