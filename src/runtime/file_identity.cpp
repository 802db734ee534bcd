#include "runtime/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace mirv {

file_state file_state::of(const std::filesystem::path& p) {
    file_state out;
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        out.id.known = true;
        out.id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        out.id.ino = static_cast<ino_t>(sx.stx_ino);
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
    if (errno != ENOSYS) return out;
    // A kernel without statx: the inode without its birth time.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return out;
    out.id.known = true;
    out.id.dev = st.st_dev;
    out.id.ino = st.st_ino;
    out.contents_known = true;
    out.size = st.st_size;
    out.mtime_sec = st.st_mtim.tv_sec;
    out.mtime_nsec = st.st_mtim.tv_nsec;
    return out;
}

file_identity file_identity::of(const std::filesystem::path& p) { return file_state::of(p).id; }

}  // namespace mirv
