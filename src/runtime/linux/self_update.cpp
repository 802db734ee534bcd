/*
 * Swaps the program's executable for a package staged in the same folder, which lets a single
 * rename put it in place. stage_beside creates the file and gives its descriptor to a
 * staged_package; after the content is written, install flushes it, keeps the current executable
 * under the .old name and renames the package over it. A package that is not installed is deleted
 * with its object, and remove_stale_packages collects those left by processes that ended too
 * early.
 */
#include "runtime/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/posix_io.hpp"

namespace mirv::self_update {

namespace fs = std::filesystem;

namespace {

std::string err_text(int e) { return std::strerror(e); }

bool not_writable(int e) { return e == EACCES || e == EPERM || e == EROFS; }

// Flushing a file does not cover its folder entry, so the rename needs this to survive a crash.
// Errors are ignored because the new executable is already in place by then.
void sync_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A copy of `from` at `to` (a new file), for file systems without hard links.
int copy_to_new_file(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    // O_EXCL makes an existing name an error, so nothing is overwritten and no symbolic link is
    // followed.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(in);
        return e;
    }
    int e = 0;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            e = errno;
            break;
        }
        if (n == 0) break;
        if ((e = write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) != 0) break;
    }
    if (e == 0 && ::fsync(out) != 0) e = errno;
    ::close(out);
    ::close(in);
    // A partial copy must not remain under a name that stands for a working executable.
    if (e != 0) ::unlink(to.c_str());
    return e;
}

}  // namespace

staged_package::~staged_package() {
    if (fd_ >= 0) ::close(fd_);
    // After a successful install the file has been renamed away, so path_ no longer names anything
    // of ours.
    if (!installed_) ::unlink(path_.c_str());
}

fs::path previous_path(const fs::path& executable) {
    fs::path p = executable;
    p += ".old";
    return p;
}

namespace {

// "<name>.update-" and six characters of mkostemp's choice.
std::string package_prefix(const fs::path& executable) { return executable.filename().string() + ".update-"; }
// Must equal the number of X characters in stage_beside's template, or stale packages are not
// recognised.
constexpr std::size_t package_suffix_length = 6;

bool in_groups(gid_t gid) {
    // Tested separately because getgroups need not list the effective group.
    if (gid == ::getegid()) return true;
    int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    n = ::getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    return false;
}

}  // namespace

bool may_replace(const fs::path& executable) {
    const fs::path dir = executable.parent_path();
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return false;  // also a read-only file system
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    // The first class that fits decides: an owner with folder mode 0575 gets false although the
    // group may write. This is stricter than access, so root gets false for another user's 0755
    // folder.
    if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
    if (in_groups(st.st_gid)) return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

void remove_stale_packages(const fs::path& executable) {
    const fs::path dir = executable.parent_path();
    const std::string prefix = package_prefix(executable);
    std::error_code ec;
    // Collected first and removed afterwards, so the folder does not change while it is being
    // iterated.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // For an executable named mirv the prefix has 12 characters, so only names of 18 match,
        // such as mirv.update-a1B2c3. A package still in use matches too; call this before staging
        // one.
        if (name.size() != prefix.size() + package_suffix_length || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            stale.push_back(it->path());
    }
    for (const auto& p : stale) ::unlink(p.c_str());
}

result<std::unique_ptr<staged_package>> stage_beside(const fs::path& executable) {
    const fs::path dir = executable.parent_path();
    std::string tmpl = (dir / (package_prefix(executable) + "XXXXXX")).string();
    // Writes the chosen characters into tmpl, which from here on holds the real file name.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (not_writable(e))
            return fail("the update cannot be installed: the program's folder " + dir.string() +
                        " is read-only for this user (" + err_text(e) + ")");
        return fail("the update cannot be written beside the program in " + dir.string() + ": " + err_text(e));
    }
    return std::make_unique<staged_package>(fs::path(tmpl), fd);
}

result<void> install(staged_package& package, const fs::path& executable) {
    if (package.installed_ || package.fd_ < 0) return fail("the update was already installed");
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0)
        return fail("the program's executable cannot be read: " + err_text(errno));
    // The executable's own permission bits (no set-id bits), executable at least by its owner.
    const mode_t mode = (st.st_mode & 0777) | S_IXUSR;
    if (::fchmod(package.fd_, mode) != 0) return fail("the update cannot be made executable: " + err_text(errno));
    // Must precede the rename; otherwise a crash could leave the executable's name on incomplete
    // content.
    if (::fsync(package.fd_) != 0) return fail("the update cannot be written: " + err_text(errno));

    // The old executable stays until the new one has started.
    const fs::path previous = previous_path(executable);
    // link refuses an existing name, so the older .old file has to go first. ENOENT just means
    // there was none.
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
        return fail("the previous executable " + previous.string() + " cannot be replaced: " + err_text(errno));
    if (::link(executable.c_str(), previous.c_str()) != 0) {
        int e = errno;
        // EACCES or EROFS would stop the copy as well, so they are reported at once.
        if (not_writable(e) && e != EPERM)
            return fail("the update cannot be installed: the program's folder " + executable.parent_path().string() +
                        " is read-only for this user (" + err_text(e) + ")");
        // No hard links here (EPERM, EXDEV, ENOTSUP, EMLINK): a copy keeps it instead.
        if (int c = copy_to_new_file(executable, previous); c != 0)
            return fail("the current executable cannot be kept as " + previous.string() + ": " + err_text(c));
    }
    // The rename is atomic: the path names either the old or the new file, never nothing. If it
    // fails, the current executable is untouched and the .old file is not needed.
    if (::rename(package.path_.c_str(), executable.c_str()) != 0) {
        int e = errno;
        ::unlink(previous.c_str());
        if (not_writable(e))
            return fail("the update cannot be installed: the program's executable " + executable.string() +
                        " cannot be replaced (" + err_text(e) + ")");
        return fail("the update cannot be installed: " + err_text(e));
    }
    package.installed_ = true;
    ::close(package.fd_);
    package.fd_ = -1;
    sync_folder(executable.parent_path());
    return {};
}

void remove_previous(const fs::path& executable) {
    struct stat st {};
    const fs::path previous = previous_path(executable);
    // Only a regular file of that name is ours to remove.
    if (::lstat(previous.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(previous.c_str());
}

}  // namespace mirv::self_update
