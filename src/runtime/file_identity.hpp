#pragma once
// Which file a path names, looked at without opening it or following a link.
//
// A file is its inode on its device. Once a file is deleted, its inode number may be given to a
// new one; while a descriptor of it is open (a connection on it) that cannot happen, so the
// inode is then enough to tell. Otherwise only the birth time tells the new file from the old
// one, where the file system keeps one (statx): without it the two cannot be told apart.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace mirv {

struct file_identity {
    bool known = false;  // something was at the path
    dev_t dev = 0;
    ino_t ino = 0;
    bool born_known = false;  // the file system gave its birth time
    std::int64_t born_sec = 0;
    std::int64_t born_nsec = 0;

    static file_identity of(const std::filesystem::path& p);

    // The same inode on the same device (the same file while a descriptor of it is held).
    bool same_inode(const file_identity& o) const { return known && o.known && dev == o.dev && ino == o.ino; }
    // Provably the same file: the same inode, born at the same time.
    bool provably_same(const file_identity& o) const {
        return same_inode(o) && born_known && o.born_known && born_sec == o.born_sec && born_nsec == o.born_nsec;
    }
    // Provably another file (or none): another inode, or the same one born at another time.
    bool provably_other(const file_identity& o) const {
        if (!same_inode(o)) return true;
        return born_known && o.born_known && (born_sec != o.born_sec || born_nsec != o.born_nsec);
    }
};

// What a file is and how it stands: its identity, size and last change of its contents.
struct file_state {
    file_identity id;
    bool contents_known = false;  // size and last change read (with the identity, by `of`)
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;

    static file_state of(const std::filesystem::path& p);
    // The same size and last change of contents, both known.
    bool same_contents_time(const file_state& o) const {
        return contents_known && o.contents_known && size == o.size && mtime_sec == o.mtime_sec &&
               mtime_nsec == o.mtime_nsec;
    }
};

// The processes that the kernel's table of file locks (/proc/locks) lists with a lock on the
// file `id` names (an OFD lock's as -1), read without a descriptor of the file; none when the
// table cannot be read.
std::vector<long> lock_holders(const file_identity& id);

// Whether that table lists a lock of another process on the file. Another SQLite connection in WAL mode
// holds one on the shared-memory file for as long as it is open. False when the table cannot be
// read.
bool locked_by_another_process(const file_identity& id);

}  // namespace mirv
