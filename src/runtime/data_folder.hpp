#pragma once
// What this user may do with the per-user folder and the files in it, and what keeps it from
// making or writing the folder, said with the folder and the cause.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace mirv {

// What this user may do with an existing file or folder.
struct access_rights {
    bool read = false;
    bool write = false;
    bool own = false;             // it is this user's
    bool read_only_disk = false;  // it lies on a file system mounted read-only
};

// The rights on `p` (`st`: its lstat). This user's own file: as its mode says (a file made
// read-only stays read-only even for the superuser). A folder, and another user's file: as the
// system answers (the superuser may write a folder of mode 0500). Nothing is writable on a
// read-only file system.
access_rights rights_of(const std::filesystem::path& p, const struct stat& st, bool folder);

// A problem that keeps this user from making or writing the per-user folder, with the folder
// it concerns: cause "no_permission", "other_owner", "read_only_disk" or "not_a_folder".
struct folder_problem {
    std::filesystem::path path;
    std::string cause;
    std::string owner;  // the folder owner's user name (other_owner)
    std::string user;   // this process's user name
    std::string detail;
};

// Makes the per-user folder when missing and answers what keeps it from being written, if
// anything. Nothing when the folder cannot be named at all (no HOME).
std::optional<folder_problem> data_folder_problem();

}  // namespace mirv
