#pragma once
// Whole writes to a file descriptor, retried after interruptions and short writes. No
// allocation and no locks: a fatal-signal handler may use it too.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace mirv {

// Writes every byte of `data`; answers 0, or the errno of the write that failed (EIO when a
// write took nothing).
inline int write_all(int fd, std::string_view data) noexcept {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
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

}  // namespace mirv
