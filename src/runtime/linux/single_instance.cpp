#include "runtime/linux/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "runtime/json.hpp"
#include "runtime/posix_io.hpp"

namespace mirv {

namespace {

// The socket's address. A folder too deep for a socket name is reached through a descriptor
// of it ("/proc/self/fd/N/mirv.sock"), which the kernel resolves like the folder itself.
bool make_address(const std::filesystem::path& folder, int& folder_fd, sockaddr_un& addr, socklen_t& len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string p = (folder / single_instance::socket_name).string();
    if (p.size() >= sizeof addr.sun_path) {
        if (folder_fd < 0) folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0) return false;
        p = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + single_instance::socket_name;
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
    return true;
}

// Reads until EOF or a newline, at most 1 MiB, waiting at most timeout_ms.
std::string read_line(int fd, int timeout_ms) {
    std::string out;
    char buf[4096];
    while (out.size() < (1u << 20)) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.find('\n') != std::string::npos) break;
    }
    auto nl = out.find('\n');
    if (nl != std::string::npos) out.resize(nl);
    return out;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

single_instance::~single_instance() { release(); }

result<void> single_instance::listen_locked(second_start on_second) {
    const auto sock_path = *folder_ / socket_name;
    sockaddr_un addr;
    socklen_t addr_len = 0;
    if (!make_address(*folder_, folder_fd_, addr, addr_len)) return fail(errno_text("cannot open the per-user folder"));
    // A socket left behind by an instance that ended without cleaning up.
    ::unlink(sock_path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail(errno_text("cannot create instance socket"));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(listen_fd_, 8) != 0)
        return fail(errno_text("cannot listen on instance socket"));
    ::chmod(sock_path.c_str(), 0600);
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return fail(errno_text("cannot create pipe"));
    int lfd = listen_fd_, wfd = wake_fd_[0];
    listener_ = std::thread([lfd, wfd, on_second = std::move(on_second)] {
        for (;;) {
            pollfd fds[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string line = read_line(c, 2000);
            std::vector<std::string> a;
            std::string d;
            auto j = json::parse(line, nullptr, false);
            if (j.is_object()) {
                if (j.contains("args") && j["args"].is_array())
                    for (auto& s : j["args"])
                        if (s.is_string()) a.push_back(s.get<std::string>());
                if (j.contains("cwd") && j["cwd"].is_string()) d = j["cwd"].get<std::string>();
            }
            (void)send_all(c, "ok\n");
            ::close(c);
            if (on_second) on_second(std::move(a), std::move(d));
        }
    });
    return {};
}

result<instance_lock::outcome> single_instance::acquire(const std::vector<std::string>& args, const std::string& cwd,
                                                        second_start on_second) {
    if (!folder_) return outcome::primary;
    std::error_code ec;
    std::filesystem::create_directories(*folder_, ec);
    const auto lock_path = *folder_ / lock_name;
    sockaddr_un addr;
    socklen_t addr_len = 0;
    if (!make_address(*folder_, folder_fd_, addr, addr_len)) return fail(errno_text("cannot open the per-user folder"));

    for (int attempt = 0; attempt < options_.attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(options_.retry_delay);
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail(errno_text("cannot open instance lock"));
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock_fd_ = fd;
            if (auto listening = listen_locked(std::move(on_second)); !listening) {
                release();
                return listening.err();
            }
            return outcome::primary;
        }
        ::close(fd);
        // Someone holds the lock: hand over.
        int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0) return fail(errno_text("cannot create instance socket"));
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) {
            json msg = {{"args", args}, {"cwd", cwd}};
            bool sent = send_all(c, dump_compact(msg) + "\n") == 0;
            std::string ack = sent ? read_line(c, 5000) : "";
            ::close(c);
            if (ack == "ok") {
                close_fd(folder_fd_);
                return outcome::handed_over;
            }
        } else {
            ::close(c);
        }
    }
    close_fd(folder_fd_);
    return fail("another instance holds the lock but does not answer");
}

void single_instance::release() {
    if (wake_fd_[1] >= 0) (void)write_all(wake_fd_[1], "x");
    if (listener_.joinable()) listener_.join();
    for (int* fd : {&wake_fd_[0], &wake_fd_[1], &listen_fd_}) close_fd(*fd);
    if (lock_fd_ >= 0) {
        if (folder_) ::unlink((*folder_ / socket_name).c_str());
        ::flock(lock_fd_, LOCK_UN);
        close_fd(lock_fd_);
    }
    close_fd(folder_fd_);
}

}  // namespace mirv
