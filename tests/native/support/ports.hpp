#pragma once
// Loopback ports for tests that start servers. A server the test makes itself binds port 0 and
// says which port it got; these are for the port a test must name before the server binds it
// (the agent server takes its port from its settings) and for a port where nothing listens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace mirv::test_support {

namespace detail {

// A TCP socket bound to 127.0.0.1:0 (with SO_REUSEADDR when `reuse`), and the port it got.
inline int bound_loopback_socket(bool reuse, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() to 127.0.0.1:0 failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace detail

// A loopback port held for the life of the object: a socket bound to it with SO_REUSEADDR that
// never listens. While it is held the system gives the port to nothing else (neither a bind to
// port 0 nor an outgoing connection takes it), a connection to it is refused, and a server
// that binds it with SO_REUSEADDR, as the agent server does, can listen on it. So a test can
// name the port before its server starts, with no moment at which another program could take it.
class reserved_port {
public:
    reserved_port() : fd_(detail::bound_loopback_socket(true, port)) {}
    ~reserved_port() { ::close(fd_); }
    reserved_port(const reserved_port&) = delete;
    reserved_port& operator=(const reserved_port&) = delete;

    std::uint16_t port = 0;

private:
    int fd_;
};

// A port that another program listens on, as far as a server that wants it can tell.
struct port_holder {
    port_holder() : fd(detail::bound_loopback_socket(false, port)) { ::listen(fd, 4); }
    ~port_holder() { ::close(fd); }
    port_holder(const port_holder&) = delete;
    port_holder& operator=(const port_holder&) = delete;

    std::uint16_t port = 0;
    int fd;
};

}  // namespace mirv::test_support
