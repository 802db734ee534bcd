/*
 * Resolves the per-user folder from the environment, creates it part by part and narrows its
 * permissions. ensure_private_app_data_dir chains these steps and returns early when resolving or
 * creating fails.
 */
#include "runtime/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace mirv {

result<std::filesystem::path> app_data_dir() {
    namespace fs = std::filesystem;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / app_identifier;
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "share" / app_identifier;
    return fail("no app data dir");
}

int make_private_dirs(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::path at;
    for (const auto& part : dir.lexically_normal()) {
        if (part.empty()) continue;
        at /= part;
        // EEXIST also comes back for a plain file; the next mkdir or the final is_directory check
        // then reports it.
        if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
        // Saved first, since the is_directory call may overwrite errno.
        int err = errno;
        // A parent we may not make but that is there (reached through a link) is fine.
        std::error_code ec;
        if (fs::is_directory(at, ec)) continue;
        return err;
    }
    std::error_code ec;
    return fs::is_directory(dir, ec) ? 0 : ENOTDIR;
}

result<std::filesystem::path> ensure_private_app_data_dir() {
    auto dir = app_data_dir();
    if (!dir) return dir;
    if (int err = make_private_dirs(*dir)) return fail(std::generic_category().message(err) + ": " + dir->string());
    struct stat st {};
    // lstat looks at a link itself, so S_ISDIR rules links out. The mask keeps just the owner's
    // bits: 0755 becomes 0700, 0550 becomes 0500.
    if (::lstat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
        (void)::chmod(dir->c_str(), st.st_mode & 0700);
    return dir;
}

}  // namespace mirv
