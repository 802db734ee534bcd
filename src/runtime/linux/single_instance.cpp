#include "runtime/linux/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/paths.hpp"
#include "runtime/posix_io.hpp"
#include "runtime/threads.hpp"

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

// A second start sends one line and waits for "ok". Every connection gets this long in all,
// however slowly its bytes come, and is served beside the others. At most `max_handovers` wait
// at once: a new connection takes the place of the oldest waiting one, so connections that a
// local process opens and leaves idle can crowd out no real second start, which sends its line
// as soon as it is connected and is served as soon as it is accepted.
constexpr auto handover_deadline = std::chrono::seconds(2);
constexpr std::size_t max_handovers = 16;     // connections waiting at once
constexpr std::size_t accepts_per_round = 8;  // a queue of connections cannot push out a new one at once
constexpr std::size_t max_handover_line = 1u << 20;

struct handover {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string line;
};

enum class line_state { waiting, complete, broken };

// Reads what has arrived: the line is complete, still to come, or will never be (the peer
// closed or failed first, or sent more than a line may hold).
line_state read_available(handover& h) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(h.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? line_state::waiting : line_state::broken;
        if (n == 0) return line_state::broken;
        h.line.append(buf, static_cast<std::size_t>(n));
        if (h.line.find('\n') != std::string::npos) return line_state::complete;
        if (h.line.size() >= max_handover_line) return line_state::broken;
    }
}

// A launch token of a hand-over: a text of printable characters, not too long; otherwise none.
std::string token_of(const json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_string()) return {};
    std::string t = j[key].get<std::string>();
    if (t.size() > single_instance::max_token_bytes) return {};
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f) return {};
    return t;
}

// Answers a complete hand-over and passes it on.
void serve(handover& h, const instance_lock::second_start& on_second) {
    std::string line = h.line.substr(0, h.line.find('\n'));
    (void)send_all(h.fd, "ok\n");
    ::close(h.fd);
    std::vector<std::string> args;
    std::string cwd;
    launch_token launch;
    auto j = json::parse(line, nullptr, false);
    if (j.is_object()) {
        if (j.contains("args") && j["args"].is_array())
            for (auto& s : j["args"])
                if (s.is_string()) args.push_back(s.get<std::string>());
        if (j.contains("cwd") && j["cwd"].is_string()) cwd = j["cwd"].get<std::string>();
        launch.startup_id = token_of(j, "startup_id");
        launch.activation = token_of(j, "activation_token");
    }
    if (on_second) on_second(std::move(args), std::move(cwd), std::move(launch));
}

// The listener thread (its socket non-blocking): accepts second starts and answers each once
// its line is in.
void serve_second_starts(int lfd, int wfd, const instance_lock::second_start& on_second) {
    std::deque<handover> open;  // oldest first
    for (;;) {
        std::vector<pollfd> fds = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
        for (const auto& h : open) fds.push_back({h.fd, POLLIN, 0});
        int timeout = -1;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& h : open) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(h.deadline - now).count();
            int ms = static_cast<int>(std::max<long long>(0, left));
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        // Serve the connections first (their positions in `open` still match `fds`).
        const auto after_poll = std::chrono::steady_clock::now();
        std::deque<handover> waiting;
        for (std::size_t i = 0; i < open.size(); ++i) {
            handover& h = open[i];
            const line_state got =
                fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR) ? read_available(h) : line_state::waiting;
            if (got == line_state::complete) {
                serve(h, on_second);
            } else if (got == line_state::broken || after_poll >= h.deadline) {
                ::close(h.fd);  // no line, or too slow: no answer, and no second start
            } else {
                waiting.push_back(std::move(h));
            }
        }
        open.swap(waiting);
        if (!(fds[0].revents & POLLIN)) continue;
        for (std::size_t n = 0; n < accepts_per_round; ++n) {
            int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            handover h{c, std::chrono::steady_clock::now() + handover_deadline, {}};
            // A real second start has written its line by now: served at once.
            const line_state got = read_available(h);
            if (got != line_state::waiting) {
                if (got == line_state::complete)
                    serve(h, on_second);
                else
                    ::close(h.fd);
                continue;
            }
            if (open.size() >= max_handovers) {
                ::close(open.front().fd);
                open.pop_front();
            }
            open.push_back(std::move(h));
        }
    }
    for (auto& h : open) ::close(h.fd);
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
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return fail(errno_text("cannot create instance socket"));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0)
        return fail(errno_text("cannot listen on instance socket"));
    ::chmod(sock_path.c_str(), 0600);
    if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return fail(errno_text("cannot create pipe"));
    int lfd = listen_fd_, wfd = wake_fd_[0];
    listener_ =
        start_thread([lfd, wfd, on_second = std::move(on_second)] { serve_second_starts(lfd, wfd, on_second); });
    return {};
}

result<instance_lock::outcome> single_instance::acquire(const std::vector<std::string>& args, const std::string& cwd,
                                                        second_start on_second) {
    if (!folder_) return outcome::primary;
    (void)make_private_dirs(*folder_);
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
            if (!launch_.startup_id.empty()) msg["startup_id"] = launch_.startup_id;
            if (!launch_.activation.empty()) msg["activation_token"] = launch_.activation;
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
    return fail(no_answer_text);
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
