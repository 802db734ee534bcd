#pragma once
// Which file a path names, looked at without opening it or following a link, or which file a
// descriptor already open is on (runtime/store/vfs.hpp: the one SQLite holds).
//
// A file is its inode on its device. Once a file is deleted, its inode number may be given to a
// new one; while a descriptor of it is open (a connection on it) that cannot happen, so the
// inode is then enough to tell. Otherwise only the birth time tells the new file from the old
// one, where the file system keeps one (statx): without it the two cannot be told apart.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace mirv {

struct file_identity {
    bool known = false;  // something was at the path
    dev_t dev = 0;
    ino_t ino = 0;
    bool born_known = false;  // the file system gave its birth time
    std::int64_t born_sec = 0;
    std::int64_t born_nsec = 0;

    static file_identity of(const std::filesystem::path& p);
    // The file a descriptor is open on.
    static file_identity of_descriptor(int fd);
    // What a stat answered (no birth time).
    static file_identity of(const struct stat& st);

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

// What a file is and how it stands: its identity, size and last change of its contents. (The
// last change is written into the logs note, whose lines keep their form; nothing is judged by
// it: a file's times change without its bytes.)
struct file_state {
    file_identity id;
    bool contents_known = false;  // size and last change read (with the identity, by `of`)
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;

    static file_state of(const std::filesystem::path& p);
    static file_state of_descriptor(int fd);
};

}  // namespace mirv
