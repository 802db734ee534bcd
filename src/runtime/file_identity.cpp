/*
 * Asks the kernel for a file's identity, size and last change, by path or by open descriptor. The
 * file_state lookups share state_of, and file_identity keeps just the id of their answer. A failed
 * lookup gives a default state with `known` false, not an error.
 */
#include "runtime/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cerrno>

namespace mirv {

namespace {

file_state from_statx(const struct statx& sx) {
    file_state out;
    out.id.known = true;
    // Joined so that it compares equal to the st_dev kept by from_stat.
    out.id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.id.ino = static_cast<ino_t>(sx.stx_ino);
    // The mask tells whether the birth time was really supplied; without it provably_same stays
    // false.
    if (sx.stx_mask & STATX_BTIME) {
        out.id.born_known = true;
        out.id.born_sec = sx.stx_btime.tv_sec;
        out.id.born_nsec = sx.stx_btime.tv_nsec;
    }
    out.contents_known = true;
    out.size = static_cast<std::int64_t>(sx.stx_size);
    out.mtime_sec = sx.stx_mtime.tv_sec;
    out.mtime_nsec = sx.stx_mtime.tv_nsec;
    return out;
}

file_state from_stat(const struct stat& st) {
    file_state out;
    out.id.known = true;
    out.id.dev = st.st_dev;
    out.id.ino = st.st_ino;
    out.contents_known = true;
    out.size = st.st_size;
    out.mtime_sec = st.st_mtim.tv_sec;
    out.mtime_nsec = st.st_mtim.tv_nsec;
    return out;
}

// statx of `path` from `dirfd` with `flags`, or (a kernel without statx) the inode without its
// birth time from `fallback`.
template <class Fallback>
file_state state_of(int dirfd, const char* path, int flags, Fallback fallback) {
    struct statx sx {};
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) return from_statx(sx);
    // Other errors, such as ENOENT, end here without trying the fallback.
    if (errno != ENOSYS) return {};
    struct stat st {};
    if (!fallback(&st)) return {};
    return from_stat(st);
}

}  // namespace

file_state file_state::of(const std::filesystem::path& p) {
    // Both calls describe a link itself, not its target.
    return state_of(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW,
                    [&p](struct stat* st) { return ::lstat(p.c_str(), st) == 0; });
}

file_state file_state::of_descriptor(int fd) {
    // The empty path with AT_EMPTY_PATH makes statx examine fd itself.
    return state_of(fd, "", AT_EMPTY_PATH, [fd](struct stat* st) { return ::fstat(fd, st) == 0; });
}

file_identity file_identity::of(const std::filesystem::path& p) { return file_state::of(p).id; }

file_identity file_identity::of_descriptor(int fd) { return file_state::of_descriptor(fd).id; }

file_identity file_identity::of(const struct stat& st) { return from_stat(st).id; }

}  // namespace mirv
