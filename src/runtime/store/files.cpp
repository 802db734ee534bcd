/*
 * Works on a store through its path alone, adding each suffix to the file name as text, so that
 * "/d/mirv.db" gives "/d/mirv.db-wal". Checks and mode changes start from lstat, which describes a
 * link itself and not its target. Mode changes are best effort and report nothing, while a move
 * answers with a result and keeps a list of finished renames to take back.
 */
#include "runtime/store/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/file_io.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

// What is at `p` when it cannot be a store or a companion of one: "folder", "link",
// "not_regular"; empty for a regular file or nothing.
std::string kind_problem(const fs::path& p, std::string* what) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "";
    if (S_ISREG(st.st_mode)) return "";
    if (S_ISDIR(st.st_mode)) {
        *what = p.string() + " is a folder";
        return "folder";
    }
    if (S_ISLNK(st.st_mode)) {
        *what = p.string() + " is a symbolic link";
        return "link";
    }
    const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "not a regular file";
    *what = p.string() + " is " + kind;
    return "not_regular";
}

// A regular file of this user's at `p` at mode 0600.
void own_file_private(const fs::path& p) {
    struct stat st {};
    // chmod follows links, so a link has to be turned away here, by its own mode.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    // The mask keeps the setuid, setgid and sticky bits in the comparison: 0644, 0400 and 04600
    // are all reset, and 0600 costs no call.
    if ((st.st_mode & 07777) != 0600) (void)::chmod(p.c_str(), 0600);
}

}  // namespace

std::string store_kind_problem(const fs::path& real, std::string* part, std::string* what) {
    for (const char* suffix : store_file_suffixes) {
        std::string cause = kind_problem(real.string() + suffix, what);
        if (cause.empty()) continue;
        *part = suffix;
        return cause;
    }
    return "";
}

void own_companions_private(const fs::path& real) {
    for (const char* suffix : {"-wal", "-shm"}) own_file_private(real.string() + suffix);
}

void make_store_private(const fs::path& real) { own_file_private(real); }

result<void> move_store_files(const fs::path& from, const fs::path& to, std::span<const char* const> suffixes,
                              result<void>* synced) {
    std::vector<std::pair<fs::path, fs::path>> moved;
    auto undo = [&moved] {
        // Newest first: if "" and "-wal" were moved and "-shm" fails, "-wal" goes back before the
        // store itself. A file whose old name has been taken meanwhile stays at its new one.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)rename_no_replace(it->second, it->first);
    };
    for (const char* suffix : suffixes) {
        const fs::path a = from.string() + suffix, b = to.string() + suffix;
        if (!path_taken(a)) continue;
        if (int err = rename_no_replace(a, b)) {
            undo();
            return fail("unable to move " + a.string() + ": " + std::generic_category().message(err));
        }
        // Recorded only once the rename has succeeded, so undo touches nothing else.
        moved.emplace_back(a, b);
    }
    // Syncs the source's folder only, which covers the new names when `to` lies in that same
    // folder.
    auto sync = sync_directory(from.parent_path());
    if (synced)
        *synced = std::move(sync);
    else if (!sync)
        std::fprintf(stderr, "[database] unable to sync %s: %s\n", from.parent_path().c_str(),
                     sync.error_text().c_str());
    return {};
}

}  // namespace mirv
