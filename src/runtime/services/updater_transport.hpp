#pragma once
// How the updater reaches its server: HTTPS only, the server's certificate checked against the
// system's certificate store (or one named certificate file), redirects followed within HTTPS.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace mirv {

class update_transport {
public:
    struct download_events {
        // Once, when the server's answer starts: its length when the server gave one.
        std::function<void(std::optional<std::uint64_t> content_length)> started;
        // For each piece written (and with 0 from time to time while the transfer waits).
        std::function<void(std::size_t bytes)> chunk;
        // Set from another thread to end the transfer early.
        const std::atomic<bool>* cancel = nullptr;
        // A body longer than this (announced or received) ends the transfer with
        // `package_too_large`; 0: no bound.
        std::uint64_t max_bytes = 0;
    };

    virtual ~update_transport() = default;
    // The body of a GET of `url` as text; a body longer than `limit` bytes is refused.
    virtual result<std::string> fetch_text(const std::string& url, std::size_t limit) = 0;
    // A GET of `url` whose body is written to `fd` from its current position.
    virtual result<void> download(const std::string& url, int fd, const download_events& events) = 0;
};

// The failure of a download beyond its bound.
std::string package_too_large(std::uint64_t max_bytes);

// The transport over libcurl. `ca_file` empty: the system's certificate store.
std::shared_ptr<update_transport> make_curl_update_transport(std::string user_agent, std::string ca_file = {});

}  // namespace mirv
