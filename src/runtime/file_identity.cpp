#include "runtime/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

std::vector<long> lock_holders(const file_identity& id) {
    std::vector<long> out;
    if (!id.known) return out;
    // "1: POSIX  ADVISORY  READ  4321 fd:01:1234567 128 128", a waiting lock's line with "->"
    // after the number; the place is the device's major and minor number in hex, then the inode.
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string number, kind, advisory, mode, where;
        long pid = 0;
        if (!(words >> number >> kind) || kind == "->") continue;
        if (!(words >> advisory >> mode >> pid >> where)) continue;
        const auto first = where.find(':');
        const auto second = where.find(':', first == std::string::npos ? first : first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const unsigned long major_number = std::strtoul(where.substr(0, first).c_str(), nullptr, 16);
        const unsigned long minor_number =
            std::strtoul(where.substr(first + 1, second - first - 1).c_str(), nullptr, 16);
        const unsigned long long inode = std::strtoull(where.substr(second + 1).c_str(), nullptr, 10);
        if (inode == static_cast<unsigned long long>(id.ino) && major_number == major(id.dev) &&
            minor_number == minor(id.dev))
            out.push_back(pid);
    }
    return out;
}

bool locked_by_another_process(const file_identity& id) {
    const long self = static_cast<long>(::getpid());
    for (long pid : lock_holders(id))
        if (pid != self) return true;
    return false;
}

}  // namespace mirv
