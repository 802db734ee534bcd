#include "runtime/store/vfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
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

#include "runtime/store/bytes.hpp"
#include "runtime/store/watch.hpp"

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
    if (c.page_size != 0) c.identity = store_header_identity(header.data());
    c.page1 = page_digest_at(fd, 1, c.page_size ? c.page_size : headerless_page);
    c.known = true;
    return c;
}

// ---- the inventory of the main files this process has open ----

struct store_file;

}  // namespace

// What is heard of one main file: kept while a connection of this process has the file open,
// and beyond, for as long as someone holds it (the record of a store resting closed).
struct store_hearing {
    write_hearing hearing;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    ~store_hearing() { stop_hearing(hearing); }
};

namespace {

// One main file this process has open through the VFS, by its inode.
struct open_main {
    file_identity id;
    file_identity shm;  // the index SQLite mapped for it, by the mapping's inode
    fs::path path;      // as SQLite was given it
    std::vector<store_file*> files;
    std::vector<store_file*> wals;  // the write-ahead logs its connections opened
    std::vector<int> parked;        // descriptors opened to ask for locks that could not be closed yet

    // Writes into the file as the kernel tells of them.
    std::shared_ptr<store_hearing> heard;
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
    std::atomic<int> lock{0};            // main files: the lock SQLite holds on it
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
    // What is heard of each main file, by its inode, while anyone holds it.
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<store_hearing>> hearings;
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
// ---- the file methods: each the unix VFS's own, with what is noted around it ----

// With the inventory held: the entry goes when no connection of this process is on the file any
// more (the descriptors kept for its locks' sake may go then).
void drop_entry_if_unused(open_main* m) {
    if (!m->files.empty() || !m->wals.empty()) return;
    for (int fd : m->parked) ::close(fd);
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

}  // namespace

std::chrono::milliseconds store_quiet_for(const store_hearing& h);

namespace {

int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xRead(r, p, n, at);
    if (rc != SQLITE_IOERR_SHORT_READ || n < 512) return rc;
    // A page read short from a main file another program wrote a moment ago (a copy over it
    // under way, truncated first): SQLite would take the missing bytes for zeros, and could write
    // what it built on them into the log. It fails instead, and is said as a file being written.
    // (A header read short, as an open of a new file makes, is left as SQLite takes it.)
    store_file* s = own(f);
    if (!s->main || !s->entry || !s->entry->heard) return rc;
    // (Heard for a short while only: what came before is not known.)
    if (store_quiet_for(*s->entry->heard) < store_still_for) return SQLITE_IOERR_READ;
    return rc;
}

// A change of the main file by one of this process's connections: the kernel's word of it is its
// own.
template <class Change>
int main_change(sqlite3_file* f, Change change) {
    store_file* s = own(f);
    if (!s->main || !s->entry) return change();
    own_write mine(s->entry->heard->hearing);
    return change();
}

int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    sqlite3_file* r = real_of(f);
    return main_change(f, [&] { return r->pMethods->xWrite(r, p, n, at); });
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_file* r = real_of(f);
    return main_change(f, [&] { return r->pMethods->xTruncate(r, size); });
}

int x_sync(sqlite3_file* f, int flags) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSync(r, flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileSize(r, size);
}

int x_lock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xLock(r, level);
    if (rc == SQLITE_OK) own(f)->lock.store(level);
    return rc;
}

int x_unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xUnlock(r, level);
    if (rc == SQLITE_OK) own(f)->lock.store(level);
    return rc;
}

int x_check_reserved_lock(sqlite3_file* f, int* out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xCheckReservedLock(r, out);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = real_of(f);
    // A size hint may grow the file (with a chunk size set): a write of this process's.
    if (op == SQLITE_FCNTL_SIZE_HINT) return main_change(f, [&] { return r->pMethods->xFileControl(r, op, arg); });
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

// No page is read through a mapping of the file: a mapped page past the end of a file another
// program truncated (a copy over it under way) would end the process; a read answers short.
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
                // Heard from before anything is read from it (or heard still, when the file's
                // record kept its hearing while it rested).
                const std::pair<dev_t, ino_t> key{s->id.dev, s->id.ino};
                slot->heard = files().hearings[key].lock();
                if (!slot->heard) {
                    std::erase_if(files().hearings, [](const auto& h) { return h.second.expired(); });
                    slot->heard = std::make_shared<store_hearing>();
                    (void)hear_writes(slot->heard->hearing, s->fd);
                    files().hearings[key] = slot->heard;
                }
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

// SQLite deletes a log it finds beside an empty main file when a connection first reads it,
// holding a shared lock only: a copy over the file that truncated it first looks so. Other
// connections, of this process or of another program, may be reading and writing that log: they
// would go on through an index of frames no longer there (every read failing short), and their
// commits would be lost. The delete is left to a connection that holds the file alone (its last
// close), or made when nobody else is on the file; refused otherwise (the read fails, and is told
// as a file being written).
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    const std::string_view n(name);
    if (n.size() > 4 && n.substr(n.size() - 4) == "-wal") {
        const fs::path main{std::string(n.substr(0, n.size() - 4))};
        std::lock_guard<std::mutex> lock(files().mutex);
        for (const auto& [key, m] : files().mains) {
            if (m->path != main) continue;
            int ours = 0;
            bool alone = false;
            for (const store_file* f : m->files) {
                alone = alone || f->lock.load() == SQLITE_LOCK_EXCLUSIVE;
                ++ours;
            }
            if (!alone && (ours > 1 || main_locked(main, F_WRLCK))) return SQLITE_IOERR_DELETE;
            break;
        }
    }
    return base_vfs->xDelete(base_vfs, name, sync_dir);
}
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

std::shared_ptr<const store_hearing> store_hearing_of(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->entry) return nullptr;
    std::lock_guard<std::mutex> lock(files().mutex);
    return s->entry->heard;
}

std::uint64_t store_foreign_writes(const store_hearing& h) {
    drain_heard_writes();
    return h.hearing.foreign_writes.load();
}

bool store_writes_heard(const store_hearing& h) { return h.hearing.wd.load() >= 0; }

std::chrono::milliseconds store_quiet_for(const store_hearing& h) {
    drain_heard_writes();
    // Nothing is heard of it: nothing tells that it was written.
    if (h.hearing.wd.load() < 0) return std::chrono::hours(24);
    const auto heard_for =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - h.since);
    // Any write, this process's own included: another program's write in the very moment of one of
    // its own is heard as its own.
    return std::min(heard_for, since_any_write(h.hearing));
}

std::chrono::milliseconds store_unwritten_for(const store_hearing& h) {
    drain_heard_writes();
    if (h.hearing.wd.load() < 0) return std::chrono::hours(24);
    return since_foreign_write(h.hearing);
}

std::chrono::milliseconds store_unwritten_for(sqlite3* db) {
    auto h = store_hearing_of(db);
    return h ? store_unwritten_for(*h) : std::chrono::hours(24);
}

std::uint64_t store_foreign_writes(sqlite3* db) {
    auto h = store_hearing_of(db);
    return h ? store_foreign_writes(*h) : 0;
}

std::chrono::milliseconds store_quiet_for(sqlite3* db) {
    auto h = store_hearing_of(db);
    return h ? store_quiet_for(*h) : std::chrono::hours(24);
}

std::optional<std::uint32_t> store_log_uncopied(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s) return std::nullopt;
    std::lock_guard<std::mutex> lock(files().mutex);
    const volatile unsigned char* shm0 = s->shm0;
    if (!shm0) return std::nullopt;
    // The index header is written twice (48 bytes each): read until the two copies agree; the
    // count of frames copied in follows them (the checkpoint information's first word).
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char a[48], b[48];
        for (int i = 0; i < 48; ++i) a[i] = shm0[i];
        std::atomic_thread_fence(std::memory_order_acquire);
        for (int i = 0; i < 48; ++i) b[i] = shm0[48 + i];
        std::uint32_t backfilled;
        for (int i = 0; i < 4; ++i) reinterpret_cast<unsigned char*>(&backfilled)[i] = shm0[96 + i];
        if (std::memcmp(a, b, 48) != 0 || a[12] == 0) continue;
        std::uint32_t frames;
        std::memcpy(&frames, a + 16, 4);
        return frames > backfilled ? frames - backfilled : 0;
    }
    return std::nullopt;
}

std::optional<store_header> store_header_on_disk(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->main) return std::nullopt;
    sqlite3_file* r = real_of(&s->base);
    unsigned char bytes[100];
    store_header out;
    const int rc = r->pMethods->xRead(r, bytes, sizeof bytes, 0);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // Shorter than a header: a file SQLite has written nothing into yet (all of it in the log),
        // or one cut short.
        out.present = false;
        return out;
    }
    if (rc != SQLITE_OK) return std::nullopt;
    out.present = store_header_page_size(bytes, sizeof bytes) != 0;
    if (out.present) out.identity = store_header_identity(bytes);
    return out;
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