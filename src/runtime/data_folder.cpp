/*
 * Finds out whether the per-user folder can be made, resolved and written, and turns the first
 * obstacle into a cause, a path and a message. data_folder_problem creates the folder, resolves
 * its links, then asks rights_of about the real folder; each stage runs only if the one before it
 * succeeded.
 */
#include "runtime/data_folder.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "runtime/paths.hpp"
#include "runtime/user_name.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

// A failed statvfs counts as not read-only, leaving the answer to the other checks.
bool on_read_only_disk(const fs::path& p) {
    struct statvfs vfs {};
    return ::statvfs(p.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY);
}

}  // namespace

access_rights rights_of(const fs::path& p, const struct stat& st, bool folder) {
    access_rights r;
    r.own = st.st_uid == ::geteuid();
    r.read_only_disk = on_read_only_disk(p);
    // A folder also needs the execute bit, without which its entries cannot be reached.
    const int read_mode = folder ? (R_OK | X_OK) : R_OK;
    const int write_mode = folder ? (W_OK | X_OK) : W_OK;
    if (r.own && !folder) {
        r.read = (st.st_mode & S_IRUSR) != 0;
        r.write = (st.st_mode & S_IWUSR) != 0;
    } else {
        r.read = ::access(p.c_str(), read_mode) == 0;
        r.write = ::access(p.c_str(), write_mode) == 0;
    }
    if (r.read_only_disk) r.write = false;
    return r;
}

std::optional<folder_problem> data_folder_problem() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    folder_problem p;
    p.user = user_name(::geteuid());
    // The error code decides before ownership does; any other error on a folder of this user, or
    // on a path stat cannot reach, ends as "no_permission".
    auto cause_at = [&p](const fs::path& at, int err) {
        struct stat st {};
        const bool there = ::stat(at.c_str(), &st) == 0;
        p.path = at;
        if (err == EROFS) {
            p.cause = "read_only_disk";
        } else if (err == ENOTDIR) {
            p.cause = "not_a_folder";
        } else if (there && st.st_uid != ::geteuid()) {
            p.cause = "other_owner";
            p.owner = user_name(st.st_uid);
        } else {
            p.cause = "no_permission";
        }
    };
    if (int err = make_private_dirs(*dir)) {
        // The folder that could not take the next one below it (or the file in the way).
        fs::path at = *dir;
        std::error_code ec;
        // Walks down from the root to the first non-folder: with a file at /a/b, the path /a/b/c
        // reports /a/b. Other errors climb from the full path to the nearest existing ancestor.
        if (err == ENOTDIR) {
            fs::path walk;
            for (const auto& part : dir->lexically_normal()) {
                walk /= part;
                if (fs::exists(walk, ec) && !fs::is_directory(walk, ec)) {
                    at = walk;
                    break;
                }
            }
        } else {
            while (at.has_relative_path() && !fs::exists(at, ec)) at = at.parent_path();
        }
        cause_at(at, err);
        p.detail = "cannot create " + dir->string() + ": " + std::generic_category().message(err);
        return p;
    }
    std::error_code ec;
    fs::path real = fs::canonical(*dir, ec);
    if (ec) {
        cause_at(*dir, ec.value());
        p.detail = "cannot resolve " + dir->string() + ": " + ec.message();
        return p;
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
        // Saved at once, since the stat inside cause_at may overwrite errno.
        int err = errno;
        cause_at(*dir, err);
        p.detail = "cannot read " + real.string() + ": " + std::generic_category().message(err);
        return p;
    }
    const access_rights rights = rights_of(real, st, true);
    if (rights.read && rights.write) return std::nullopt;
    // Reports the folder as named, while the detail gives its resolved path.
    p.path = *dir;
    // Tested before ownership, because a read-only mount blocks writing whoever owns the folder.
    if (rights.read_only_disk) {
        p.cause = "read_only_disk";
    } else if (!rights.own) {
        p.cause = "other_owner";
        p.owner = user_name(st.st_uid);
    } else {
        p.cause = "no_permission";
    }
    p.detail = "cannot write " + real.string() + " (" + p.cause + ")";
    return p;
}

}  // namespace mirv
