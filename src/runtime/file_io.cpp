#include "runtime/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "runtime/paths.hpp"
#include "runtime/posix_io.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

result<void> write_whole(int fd, std::string_view data) {
    if (int err = write_all(fd, data)) return fail(os_error_text(err));
    return {};
}

constexpr std::string_view temporary_mark = ".tmp-";

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The ledger's folder; guarded, as writers run on several threads.
std::mutex ledger_mutex;
fs::path ledger_dir;

fs::path current_ledger() {
    std::lock_guard<std::mutex> lock(ledger_mutex);
    return ledger_dir;
}

// Removes the temporary file `name` of the folder open as `dirfd` when no writer holds it;
// true when it is gone (or was not there).
bool remove_if_unheld(int dirfd, const char* name) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    bool gone = false;
    // A writer holds its file locked from its creation to its commit or abort.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        gone = ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
    ::close(fd);
    return gone;
}

// The process id a temporary file's name carries; 0 when it carries none.
long temporary_pid(std::string_view name) {
    auto mark = name.rfind(temporary_mark);
    if (mark == std::string_view::npos) return 0;
    auto rest = name.substr(mark + temporary_mark.size());
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash > 9) return 0;
    long pid = 0;
    for (char c : rest.substr(0, dash)) pid = pid * 10 + (c - '0');
    return pid;
}

}  // namespace

std::string os_error_text(int errnum) {
    return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

result<void> create_dir_all(const std::filesystem::path& dir) {
    if (int err = make_private_dirs(dir)) return fail(os_error_text(err));
    return {};
}

result<void> write_file(const std::filesystem::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    auto written = write_whole(fd, data);
    if (::close(fd) != 0 && written) return fail(os_error_text(errno));
    return written;
}

result<replacing_file> replacing_file::create(const std::filesystem::path& path, file_access access) {
    static std::atomic<unsigned> sequence{0};
    const bool owner_only = access == file_access::owner_only;
    const fs::path ledger = current_ledger();
    // A name of this process alone; one left by a process that had the same id is passed over.
    std::filesystem::path tmp, note;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1));
        tmp = path;
        tmp.replace_filename("." + path.filename().string() + std::string(temporary_mark) + suffix);
        // Noted before it exists: a crash right after the file is made still leaves the note.
        if (!note.empty()) ::unlink(note.c_str());
        note.clear();
        if (!ledger.empty() && tmp.is_absolute() && write_file(ledger / suffix, tmp.native())) note = ledger / suffix;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, owner_only ? 0600 : 0666);
        if (fd < 0) {
            int err = errno;
            if (err != EEXIST || attempt == 16) {
                if (!note.empty()) ::unlink(note.c_str());
                return fail(os_error_text(err));
            }
            continue;
        }
        // Held from now on (where the file system takes no locks, unheld: a sweep leaves such
        // files alone). A sweep that took the new file for a leftover before the lock may have
        // removed it, or holds it to do so: then it is given up and another name taken.
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat mine {};
        struct stat named {};
        if (taken || ::fstat(fd, &mine) != 0 || ::stat(tmp.c_str(), &named) != 0 || mine.st_ino != named.st_ino ||
            mine.st_dev != named.st_dev) {
            ::close(fd);
            fd = -1;
            if (attempt == 16) {
                if (!note.empty()) ::unlink(note.c_str());
                return fail(os_error_text(EAGAIN));
            }
        }
    }
    struct stat existing;
    if (owner_only)
        (void)::fchmod(fd, 0600);
    else if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        (void)::fchmod(fd, existing.st_mode & 07777);
    return replacing_file(path, std::move(tmp), std::move(note), fd);
}

replacing_file::replacing_file(replacing_file&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), note_(std::move(other.note_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.note_.clear();
}

void replacing_file::forget_note() {
    if (note_.empty()) return;
    ::unlink(note_.c_str());
    note_.clear();
}

result<void> replacing_file::append(std::string_view data) {
    if (fd_ < 0) return fail(os_error_text(EBADF));
    if (int err = write_all(fd_, data)) {
        abort();
        return fail(os_error_text(err));
    }
    return {};
}

result<void> replacing_file::commit() {
    if (fd_ < 0) return fail(os_error_text(EBADF));
    // Renamed while still held (the lock goes with the close), so that no sweep meets it unheld;
    // once flushed, its bytes are on disk whatever the close answers.
    int err = ::fsync(fd_) != 0 ? errno : 0;
    if (!err && ::rename(tmp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp_.c_str());
    ::close(fd_);
    fd_ = -1;
    forget_note();
    if (err) return fail(os_error_text(err));
    // The new name is on disk only once the folder is.
    return sync_directory(path_.parent_path().empty() ? fs::path(".") : path_.parent_path());
}

void replacing_file::abort() {
    if (fd_ < 0) return;
    // Removed while still held, so that no sweep meets it unheld.
    ::unlink(tmp_.c_str());
    ::close(fd_);
    fd_ = -1;
    forget_note();
}

result<void> write_file_replacing(const std::filesystem::path& path, std::string_view data, file_access access) {
    auto file = replacing_file::create(path, access);
    if (!file) return file.err();
    if (auto written = file->append(data); !written) return written;
    return file->commit();
}

result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(os_error_text(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

result<void> sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES) return {};
        return fail(os_error_text(errno));
    }
    int err = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (err && err != EINVAL && err != ENOTSUP && err != EROFS) return fail(os_error_text(err));
    return {};
}

bool is_replacing_temporary_name(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return false;
    auto mark = name.rfind(temporary_mark);
    if (mark == std::string_view::npos || mark < 2) return false;
    auto rest = name.substr(mark + temporary_mark.size());
    auto dash = rest.find('-');
    return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

std::size_t remove_stale_temporaries(const fs::path& dir, bool spare_own_process) {
    int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return 0;
    DIR* listing = ::fdopendir(::dup(dirfd));
    if (!listing) {
        ::close(dirfd);
        return 0;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing))
        if (is_replacing_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    std::size_t removed = 0;
    const long own = static_cast<long>(::getpid());
    for (const auto& name : names) {
        if (spare_own_process && temporary_pid(name) == own) continue;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (remove_if_unheld(dirfd, name.c_str())) ++removed;
    }
    ::close(dirfd);
    return removed;
}

void set_temporary_ledger(const fs::path& dir) {
    if (!dir.empty()) (void)create_dir_all(dir);
    std::lock_guard<std::mutex> lock(ledger_mutex);
    ledger_dir = dir;
}

std::size_t sweep_temporary_ledger() {
    const fs::path ledger = current_ledger();
    if (ledger.empty()) return 0;
    std::error_code ec;
    std::vector<fs::path> notes;
    for (fs::directory_iterator it(ledger, ec), end; !ec && it != end; it.increment(ec)) notes.push_back(it->path());
    std::size_t removed = 0;
    for (const auto& note : notes) {
        struct stat st {};
        if (::lstat(note.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto text = read_file(note);
        const fs::path tmp = text ? fs::path(*text) : fs::path();
        // Only a file of the program's own naming is touched, wherever the note says it is.
        bool gone = true;
        if (tmp.is_absolute() && is_replacing_temporary_name(tmp.filename().native())) {
            int dirfd = ::open(tmp.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirfd >= 0) {
                struct stat t {};
                const bool present = ::fstatat(dirfd, tmp.filename().c_str(), &t, AT_SYMLINK_NOFOLLOW) == 0;
                if (present && S_ISREG(t.st_mode)) {
                    gone = remove_if_unheld(dirfd, tmp.filename().c_str());
                    if (gone) ++removed;
                }
                ::close(dirfd);
            }
        }
        // A note whose file is still held stays: its writer is alive and removes it.
        if (gone) ::unlink(note.c_str());
    }
    return removed;
}

}  // namespace mirv
