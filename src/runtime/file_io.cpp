#include "runtime/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "runtime/paths.hpp"
#include "runtime/posix_io.hpp"
#include "runtime/text.hpp"

namespace mirv {

namespace fs = std::filesystem;

struct temporary_ledger {
    int fd = -1;  // the folder, opened without following a link
    fs::path path;
    temporary_ledger(int f, fs::path p) : fd(f), path(std::move(p)) {}
    temporary_ledger(const temporary_ledger&) = delete;
    temporary_ledger& operator=(const temporary_ledger&) = delete;
    ~temporary_ledger() { ::close(fd); }
};

namespace {

result<void> write_whole(int fd, std::string_view data) {
    if (int err = write_all(fd, data)) return fail(os_error_text(err));
    return {};
}

constexpr std::string_view temporary_mark = ".tmp-";

// The names (process id + "-" + number) of this run's temporary files from the moment a writer
// takes one until it is renamed or removed: the sweeps never touch those, whatever a lock says
// (a new file is not locked yet the instant it is made). A file of the same naming that is not
// among them was left by an earlier process, even one that had this process's id.
std::mutex live_mutex;
std::set<std::string> live_names;

void take_live_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(live_mutex);
    live_names.insert(name);
}

void drop_live_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(live_mutex);
    live_names.erase(name);
}

bool is_live_name(std::string_view name) {
    std::lock_guard<std::mutex> lock(live_mutex);
    return live_names.count(std::string(name)) > 0;
}

// The ledger's folder, held open for as long as it is the ledger (a folder put in its place
// later is not written to); guarded, as writers run on several threads.
std::mutex ledger_mutex;
std::shared_ptr<const temporary_ledger> ledger_now;

std::shared_ptr<const temporary_ledger> current_ledger() {
    std::lock_guard<std::mutex> lock(ledger_mutex);
    return ledger_now;
}

// Notes `tmp` under `name` in the ledger; false when it could not (the write goes on unnoted).
bool write_note(const temporary_ledger& ledger, const std::string& name, const fs::path& tmp) {
    int fd =
        ::openat(ledger.fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool ok = regular && write_all(fd, tmp.native()) == 0;
    ::close(fd);
    if (regular && !ok) (void)::unlinkat(ledger.fd, name.c_str(), 0);
    return ok;
}

// The text of the note `name` when it is a small regular file; nothing otherwise.
std::optional<std::string> read_note(const temporary_ledger& ledger, const std::string& name) {
    auto note = read_small_file(ledger.fd, name, 4096);
    if (!note) return std::nullopt;
    return std::move(note->text);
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

// What follows the mark in a temporary file's name (process id + "-" + number).
std::string_view temporary_suffix(std::string_view name) {
    auto mark = name.rfind(temporary_mark);
    return mark == std::string_view::npos ? std::string_view() : name.substr(mark + temporary_mark.size());
}

}  // namespace

std::optional<small_file> read_small_file(int dirfd, const std::string& name, std::size_t limit) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<small_file> out;
    small_file file;
    if (::fstat(fd, &file.st) == 0 && S_ISREG(file.st.st_mode) &&
        static_cast<std::uint64_t>(file.st.st_size) <= limit) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) file.text.append(buf, static_cast<std::size_t>(n));
            if (file.text.size() > limit) break;
        }
        if (n == 0 && file.text.size() <= limit) out = std::move(file);
    }
    ::close(fd);
    return out;
}

std::string os_error_text(int errnum) {
    return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

result<void> create_dir_all(const std::filesystem::path& dir) {
    if (int err = make_private_dirs(dir)) return fail(os_error_text(err));
    return {};
}

bool path_taken(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EPERM) return err;
    return rename_by_link(from, to);
}

int rename_by_link(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        // An empty folder made at `to` holds the name (nothing is there, or the mkdir fails), and
        // the rename replaces only that folder of its own.
        if (::mkdir(to.c_str(), 0700) != 0) return errno;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            const int err = errno;
            (void)::rmdir(to.c_str());
            return err;
        }
        return 0;
    }
    // A second name at `to` (the link fails when anything is there), then the old one goes.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(to.c_str());
        return err;
    }
    return 0;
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
    const auto ledger = current_ledger();
    // A name of this process alone; one left by a process that had the same id is passed over.
    std::filesystem::path tmp;
    std::string note;
    auto drop_note = [&ledger, &note] {
        if (!note.empty()) (void)::unlinkat(ledger->fd, note.c_str(), 0);
        note.clear();
    };
    std::string suffix;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        if (!suffix.empty()) drop_live_name(suffix);
        suffix = std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1));
        take_live_name(suffix);
        tmp = path;
        tmp.replace_filename("." + path.filename().string() + std::string(temporary_mark) + suffix);
        // Noted before it exists: a crash right after the file is made still leaves the note.
        drop_note();
        if (ledger && tmp.is_absolute() && write_note(*ledger, suffix, tmp)) note = suffix;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, owner_only ? 0600 : 0666);
        if (fd < 0) {
            int err = errno;
            if (err != EEXIST || attempt == 16) {
                drop_note();
                drop_live_name(suffix);
                return fail(os_error_text(err));
            }
            continue;
        }
        // Held from now on, so that another process's sweep leaves it alone (where the file
        // system takes no locks, unheld: a sweep leaves such files alone). Another process's
        // sweep that took the new file for a leftover before the lock may have removed it, or
        // holds it to do so: then it is given up and another name taken.
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat mine {};
        struct stat named {};
        if (taken || ::fstat(fd, &mine) != 0 || ::stat(tmp.c_str(), &named) != 0 || mine.st_ino != named.st_ino ||
            mine.st_dev != named.st_dev) {
            ::close(fd);
            fd = -1;
            if (attempt == 16) {
                drop_note();
                drop_live_name(suffix);
                return fail(os_error_text(EAGAIN));
            }
        }
    }
    struct stat existing;
    if (owner_only)
        (void)::fchmod(fd, 0600);
    else if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        (void)::fchmod(fd, existing.st_mode & 07777);
    auto noted_in = note.empty() ? nullptr : ledger;
    return replacing_file(path, std::move(tmp), std::move(noted_in), std::move(note), std::move(suffix), fd);
}

replacing_file::replacing_file(replacing_file&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      ledger_(std::move(other.ledger_)),
      note_(std::move(other.note_)),
      live_(std::move(other.live_)),
      fd_(other.fd_) {
    other.fd_ = -1;
    other.note_.clear();
    other.live_.clear();
}

void replacing_file::forget_note() {
    if (!live_.empty()) drop_live_name(live_);
    live_.clear();
    if (note_.empty() || !ledger_) return;
    (void)::unlinkat(ledger_->fd, note_.c_str(), 0);
    note_.clear();
    ledger_.reset();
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

namespace {

// Opens `path` with `flags`, flushes it to disk and closes it; 0 or the errno.
int sync_opened(const fs::path& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    int err = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return err;
}

}  // namespace

result<void> sync_directory(const fs::path& dir) {
    const int err = sync_opened(dir, O_DIRECTORY);
    if (err && err != EACCES && err != EINVAL && err != ENOTSUP && err != EROFS) return fail(os_error_text(err));
    return {};
}

result<void> sync_file(const fs::path& path) {
    if (const int err = sync_opened(path, O_NOFOLLOW | O_NONBLOCK)) return fail(os_error_text(err));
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

std::size_t remove_stale_temporaries(const fs::path& dir) {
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
    for (const auto& name : names) {
        if (is_live_name(temporary_suffix(name))) continue;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (remove_if_unheld(dirfd, name.c_str())) ++removed;
    }
    ::close(dirfd);
    return removed;
}

result<void> set_temporary_ledger(const fs::path& dir) {
    std::shared_ptr<const temporary_ledger> ledger;
    result<void> outcome;
    if (!dir.empty()) {
        // The folder above may be reached through a link (a data folder moved elsewhere); the
        // ledger itself never is: a link there could lead to any folder of the person's.
        int fd = -1;
        if (auto parent = create_dir_all(dir.parent_path()); !parent) {
            outcome = fail(dir.string() + ": " + parent.error_text());
        } else if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            outcome = fail(dir.string() + ": " + os_error_text(errno));
        } else if ((fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) < 0) {
            outcome = fail(dir.string() + " is not a folder: " + os_error_text(errno));
        } else {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
                ::close(fd);
                outcome = fail(dir.string() + " is not a folder of this user");
            } else {
                // Others may not plant notes in it.
                if (st.st_mode & 077) (void)::fchmod(fd, st.st_mode & 0700);
                ledger = std::make_shared<const temporary_ledger>(fd, dir);
            }
        }
    }
    std::lock_guard<std::mutex> lock(ledger_mutex);
    ledger_now = std::move(ledger);
    return outcome;
}

bool is_ledger_note_name(std::string_view name) {
    const auto dash = name.find('-');
    return dash != std::string_view::npos && all_digits(name.substr(0, dash)) && all_digits(name.substr(dash + 1));
}

std::size_t sweep_temporary_ledger() {
    const auto ledger = current_ledger();
    if (!ledger) return 0;
    std::vector<std::string> notes;
    {
        int listing_fd = ::openat(ledger->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
        if (!listing) {
            if (listing_fd >= 0) ::close(listing_fd);
            return 0;
        }
        while (dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            // This run's notes belong to writers that are under way.
            if (is_ledger_note_name(name) && !is_live_name(name)) notes.emplace_back(name);
        }
        ::closedir(listing);
    }
    std::size_t removed = 0;
    for (const auto& note : notes) {
        const auto text = read_note(*ledger, note);
        if (!text) continue;  // not a note of ours: left as it is
        const fs::path tmp(*text);
        const std::string file = tmp.filename().native();
        // Only the file this very note was written for, of the program's own naming, is touched.
        const std::string ending = std::string(temporary_mark) + note;
        bool gone = true;
        if (tmp.is_absolute() && is_replacing_temporary_name(file) && file.size() > ending.size() &&
            file.compare(file.size() - ending.size(), ending.size(), ending) == 0) {
            int dirfd = ::open(tmp.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirfd >= 0) {
                struct stat t {};
                const bool there = ::fstatat(dirfd, file.c_str(), &t, AT_SYMLINK_NOFOLLOW) == 0;
                if (there && S_ISREG(t.st_mode)) {
                    gone = remove_if_unheld(dirfd, file.c_str());
                    if (gone) ++removed;
                }
                ::close(dirfd);
            }
        }
        // A note whose file is still held stays: its writer is alive and removes it.
        if (gone) (void)::unlinkat(ledger->fd, note.c_str(), 0);
    }
    return removed;
}

}  // namespace mirv
