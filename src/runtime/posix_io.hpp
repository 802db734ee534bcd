#pragma once
// Whole writes to a file descriptor, retried after interruptions and short writes. No
// allocation and no locks: a fatal-signal handler may use them too.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace mirv {

namespace posix_io_detail {

// Runs `put(p, n)` (a write of up to n bytes answering the count or -1) until every byte is out.
template <class Put>
int put_all(std::string_view data, Put put) noexcept {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = put(p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace posix_io_detail

// Writes every byte of `data`; answers 0, or the errno of the write that failed (EIO when a
// write took nothing).
inline int write_all(int fd, std::string_view data) noexcept {
    return posix_io_detail::put_all(data, [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

// The same on a socket whose peer may have gone: that is an error (EPIPE), not a signal.
inline int send_all(int fd, std::string_view data) noexcept {
    return posix_io_detail::put_all(data,
                                    [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

}  // namespace mirv
