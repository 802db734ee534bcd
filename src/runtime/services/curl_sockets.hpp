#pragma once
// The sockets of the program's transfers are close-on-exec from the moment they are made, as
// every socket of the program is: a restart that replaces the program's image in the middle of a
// transfer hands none of them on (runtime/services/process_service.hpp).

#include <curl/curl.h>
#include <sys/socket.h>

namespace mirv {

// CURLOPT_OPENSOCKETFUNCTION: the socket curl asks for, with SOCK_CLOEXEC.
inline curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Every socket of the transfer `easy` is made close-on-exec.
inline void make_sockets_close_on_exec(CURL* easy) {
    ::curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec_socket);
}

}  // namespace mirv
