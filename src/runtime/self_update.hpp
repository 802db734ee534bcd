#pragma once
// Replacing the program's own executable with a downloaded one. The package is written to a
// new file beside the executable (same folder, so the swap is one atomic rename); once verified
// it is made executable and renamed over the executable. The old executable stays beside it
// as "<name>.old" until the new program has started, which removes it. Each operating system's
// backend defines these (linux/self_update.cpp).

#include <filesystem>
#include <memory>

#include "runtime/result.hpp"

namespace mirv::self_update {

// A package file being written beside the executable. Removed when dropped before it was
// installed.
class staged_package {
public:
    staged_package(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~staged_package();
    staged_package(const staged_package&) = delete;
    staged_package& operator=(const staged_package&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Open for reading and writing; -1 once installed.
    int fd() const { return fd_; }

private:
    friend result<void> install(staged_package& package, const std::filesystem::path& executable);
    std::filesystem::path path_;
    int fd_ = -1;
    bool installed_ = false;
};

// A new, empty file in the executable's folder. A folder the program may not write gives a
// message that says so.
result<std::unique_ptr<staged_package>> stage_beside(const std::filesystem::path& executable);

// Makes the staged file executable (with the executable's permission bits), keeps the old
// executable as `previous_path`, and renames the staged file over the executable.
result<void> install(staged_package& package, const std::filesystem::path& executable);

// Where the replaced executable waits until the new one has started.
std::filesystem::path previous_path(const std::filesystem::path& executable);

// Called by the new program once it has started: removes the executable it replaced, if any.
void remove_previous(const std::filesystem::path& executable);

// Whether this user may replace the executable in place: its folder is writable, by the
// system's answer and by the folder's own permission bits (so that a folder closed to writes
// counts as closed to root too). A package's system folder (/usr/bin) is not: the package
// manager updates that copy.
bool may_replace(const std::filesystem::path& executable);

// Called at start-up: removes the package files ("<name>.update-XXXXXX") that a download or an
// install cut short by a crash left beside the executable (regular files of this user only).
void remove_stale_packages(const std::filesystem::path& executable);

}  // namespace mirv::self_update
