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

result<void> write_file_replacing(const std::filesystem::path& path, std::string_view data, file_access access) {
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
    int err = write_all(fd, data);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    }
    return {};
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
