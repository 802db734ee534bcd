#include "runtime/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "runtime/paths.hpp"
#include "runtime/posix_io.hpp"

namespace mirv {

namespace {

result<void> write_whole(int fd, std::string_view data) {
    if (int err = write_all(fd, data)) return fail(os_error_text(err));
    return {};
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
    // A name of this process alone; one left by a process that had the same id is passed over.
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = path;
        tmp.replace_filename("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(sequence.fetch_add(1)));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, owner_only ? 0600 : 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 16)) return fail(os_error_text(errno));
    }
    struct stat existing;
    if (owner_only)
        (void)::fchmod(fd, 0600);
    else if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        (void)::fchmod(fd, existing.st_mode & 07777);
    return replacing_file(path, std::move(tmp), fd);
}

replacing_file::replacing_file(replacing_file&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), fd_(other.fd_) {
    other.fd_ = -1;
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
    int err = ::fsync(fd_) != 0 ? errno : 0;
    if (::close(fd_) != 0 && !err) err = errno;
    fd_ = -1;
    if (!err && ::rename(tmp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp_.c_str());
        return fail(os_error_text(err));
    }
    return {};
}

void replacing_file::abort() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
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

}  // namespace mirv
