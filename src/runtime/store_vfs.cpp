#include "runtime/store_vfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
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
// connection holds while it has the index open.
constexpr off_t pending_byte = 0x40000000;
constexpr off_t shared_first = pending_byte + 2;
constexpr off_t shared_size = 510;
constexpr off_t shm_locks_first = 120;
constexpr off_t shm_locks_size = 9;

// The start of the unix VFS's own file object: its methods, the VFS that made it, its inode
// record, then the descriptor. `vfs` tells that the layout is the one read here.
struct unix_file_head {
    const sqlite3_io_methods* methods;
    sqlite3_vfs* vfs;
    void* inode;
    int h;
};

// What the main file holds as this process's connections left it.
struct contents_mark {
    bool known = false;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::array<unsigned char, 100> header{};
    bool operator==(const contents_mark& o) const {
        return known && o.known && size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec &&
               header == o.header;
    }
};

// How far the WAL's checkpoints have come, from the WAL index's header (its first copy's salts
// and the checkpoint's backfill count): any checkpoint of any connection moves it.
struct checkpoint_mark {
    bool known = false;
    std::uint32_t salt0 = 0;
    std::uint32_t salt1 = 0;
    std::uint32_t backfill = 0;
    bool operator==(const checkpoint_mark& o) const {
        return known && o.known && salt0 == o.salt0 && salt1 == o.salt1 && backfill == o.backfill;
    }
};

struct store_file;

// One main file this process has open through the VFS, by its inode.
struct open_main {
    file_identity id;
    fs::path path;  // as SQLite was given it (its -shm is this + "-shm")
    std::vector<store_file*> files;
    contents_mark left;
    checkpoint_mark checkpoints;
    int writing = 0;          // writes of this process under way
    std::vector<int> parked;  // descriptors opened to ask for locks that could not be closed yet
};

// The VFS's file object: this header, then the unix VFS's own (at `real_offset`).
struct store_file {
    sqlite3_file base;
    int fd;
    bool main;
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

struct inventory {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<open_main>> mains;
};

// Never destroyed: a connection may close on another thread while the process ends.
inventory& files() {
    static inventory* i = new inventory;
    return *i;
}

sqlite3_vfs* base_vfs = nullptr;

contents_mark mark_of(int fd) {
    contents_mark m;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return m;
    m.size = st.st_size;
    m.mtime_sec = st.st_mtim.tv_sec;
    m.mtime_nsec = st.st_mtim.tv_nsec;
    const ssize_t n = ::pread(fd, m.header.data(), m.header.size(), 0);
    if (n < 0) return m;
    m.known = true;
    return m;
}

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
    auto it = files().mains.find({id.dev, id.ino});
    return it == files().mains.end() ? nullptr : it->second.get();
}

// A descriptor to ask the kernel about the file at `p`, with the inventory held: SQLite's own
// when this process has the file open, else one opened for it (`*opened`: close it afterwards
// with `let_go`). -1 with `*none` when nothing is there; -1 alone when it could not be had.
int asking_descriptor(const fs::path& p, bool* opened, bool* none) {
    *opened = false;
    *none = false;
    const file_identity at = file_identity::of(p);
    if (!at.known) {
        *none = errno == ENOENT;
        return -1;
    }
    if (open_main* m = main_by_id(at)) return m->files.front()->fd;
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *none = errno == ENOENT;
        return -1;
    }
    // Another file came in its place meanwhile, one this process has open: the descriptor stays
    // open with that file's (closing it would drop the connections' locks).
    if (open_main* m = main_by_id(file_identity::of_descriptor(fd))) {
        m->parked.push_back(fd);
        return fd;
    }
    *opened = true;
    return fd;
}

void let_go(int fd, bool opened) {
    if (opened) ::close(fd);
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

int x_close(sqlite3_file* f) {
    store_file* s = own(f);
    sqlite3_file* r = real_of(f);
    std::lock_guard<std::mutex> lock(files().mutex);
    const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    if (open_main* m = s->entry) {
        std::erase(m->files, s);
        if (m->files.empty()) {
            // No connection of this process is on the file any more: the descriptors kept for
            // its locks' sake may go.
            for (int fd : m->parked) ::close(fd);
            files().mains.erase({m->id.dev, m->id.ino});
        }
    }
    s->~store_file();
    return rc;
}

int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xRead(r, p, n, at);
}

// A change of the main file by one of this process's connections: what it leaves is noted.
template <class Change>
int main_change(sqlite3_file* f, Change change) {
    store_file* s = own(f);
    if (!s->entry) return change();
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        ++s->entry->writing;
    }
    const int rc = change();
    std::lock_guard<std::mutex> lock(files().mutex);
    s->entry->left = mark_of(s->fd);
    s->entry->checkpoints = checkpoints_of(*s->entry);
    --s->entry->writing;
    return rc;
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
    return main_change(f, [&] { return r->pMethods->xSync(r, flags); });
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

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods->xShmMap(r, region, size, extend, out);
    if (rc == SQLITE_OK && region == 0 && *out) {
        std::lock_guard<std::mutex> lock(files().mutex);
        own(f)->shm0 = static_cast<const volatile unsigned char*>(*out);
    }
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
    if (main && database_test_hooks::store_file_opening) database_test_hooks::store_file_opening(name, false);
    int rc;
    {
        std::lock_guard<std::mutex> lock(files().mutex);
        rc = base_vfs->xOpen(base_vfs, name, r, flags, out_flags);
        if (r->pMethods) {
            const int version = r->pMethods->iVersion;
            s->base.pMethods = version >= 3 ? &methods_v3 : version == 2 ? &methods_v2 : &methods_v1;
            s->fd = descriptor_of(r);
            if (s->fd >= 0) s->id = file_identity::of_descriptor(s->fd);
        }
        if (rc == SQLITE_OK && main && s->id.known) {
            auto& slot = files().mains[{s->id.dev, s->id.ino}];
            if (!slot) {
                slot = std::make_unique<open_main>();
                slot->id = s->id;
                slot->path = name;
                slot->left = mark_of(s->fd);
            }
            slot->files.push_back(s);
            s->entry = slot.get();
            s->main = true;
        }
        if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) && name) {
            sqlite3_file* db = sqlite3_database_file_object(name);
            if (is_own(db)) own(db)->wal = s->id;
        }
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

store_lock_answer store_lock_of_others(const fs::path& real) {
    std::lock_guard<std::mutex> lock(files().mutex);
    if (main_locked(real, F_WRLCK)) return store_lock_answer::held;
    // The -shm of a file this process has open under this name is SQLite's, kept inside its
    // VFS: never opened beside it. The main file's shared locks tell of WAL connections then.
    for (const auto& [key, m] : files().mains)
        if (m->path == real) return store_lock_answer::free;
    bool opened = false, none = false;
    const int fd = asking_descriptor(real.string() + "-shm", &opened, &none);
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
    if (!s || !s->entry) return false;
    std::lock_guard<std::mutex> lock(files().mutex);
    open_main& m = *s->entry;
    if (m.writing > 0) return false;
    const contents_mark now = mark_of(s->fd);
    const checkpoint_mark checkpoints = checkpoints_of(m);
    if (now == m.left) {
        m.checkpoints = checkpoints;
        return false;
    }
    // Only a WAL file is judged (its changes all go through checkpoints, which the index counts),
    // and only once the index was seen with what the connections left.
    if (!now.known || !checkpoints.known) return false;
    if (!m.checkpoints.known) {
        m.left = now;
        m.checkpoints = checkpoints;
        return false;
    }
    // A checkpoint of another connection (another program's) since: its pages.
    if (!(checkpoints == m.checkpoints)) {
        m.left = now;
        m.checkpoints = checkpoints;
        return false;
    }
    // One under way: another program holds its locks on the file.
    const auto others = lock_met(s->fd, F_WRLCK, pending_byte, shared_first + shared_size - pending_byte);
    if (!others || *others) return false;
    return true;
}

void store_settle_opened(sqlite3* db) {
    store_file* s = main_file_of(db);
    if (!s || !s->entry) return;
    std::lock_guard<std::mutex> lock(files().mutex);
    if (s->entry->checkpoints.known) return;
    s->entry->left = mark_of(s->fd);
    s->entry->checkpoints = checkpoints_of(*s->entry);
}

}  // namespace mirv
