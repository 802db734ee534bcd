#pragma once
// The "http" service: HTTP and HTTPS requests of the main page (the WebDAV copy, calendar
// subscriptions), made natively with libcurl. A page served from our own scheme that used the
// web view's own fetch would meet cross-origin blocking (most WebDAV servers send no CORS
// headers) and mixed-content blocking for http:// addresses.
//
//   fetch     {id, url, method, headers: [[name, value], ...], body: text or null}
//             -> {status, statusText, url, headers: [[name, value], ...]} as soon as the head
//                of the final response has arrived; the body keeps arriving behind it
//   read_body {id} -> the whole body as text (UTF-8; malformed bytes become U+FFFD), once complete
//   read_body {id, stream: true} -> {url, size, encoding: "gzip"}, once complete: the body's bytes
//             as they came (`size` of them) behind a one-time read address of the stream service,
//             so that a large body never crosses as one script message; the page decodes them
//             (as UTF-8 with U+FFFD for malformed bytes, a leading byte-order mark kept, to read
//             the same text as above)
//   abort     {id} -> null; a fetch or read_body of that id still waiting fails with "aborted"
//
// `id` is the page's own number for the request, unique among its open requests. The request
// carries exactly the page's headers (names and values checked; the headers a browser keeps to
// itself, such as Host, Cookie or Content-Length, are left out) plus what the transfer needs
// (Host, Accept "*/*" unless given, Accept-Encoding, Content-Length, and "text/plain;charset=UTF-8"
// as Content-Type of a body without one). Set-Cookie is not passed back. No cookies, no cache,
// no stored credentials; the system's CA store; redirects followed (http and https only);
// proxies from the environment, never for loopback addresses.
//
// Bounds: the page's own timer aborts the request; here the connection must be made within
// `connect`, the body may not stall longer than `stall` nor grow beyond `max_body`, and the whole
// exchange ends after `total`. A finished body that nobody reads is dropped after `unclaimed`.
//
// A failure is a text "<class>: <detail>" with the class `invalid` (a request that cannot be
// made: scheme, address, method, header), `network` (no connection, a broken one, too many
// redirects), `tls` (no trusted certificate, no secure connection), `timeout` (a stalled body,
// the whole exchange too long) or `too-large` (the body beyond the limit); or the text "aborted".

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/app.hpp"

namespace mirv {

struct http_limits {
    std::size_t max_body = std::size_t{64} << 20;
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds stall{12'000};
    std::chrono::milliseconds total{600'000};
    std::chrono::milliseconds unclaimed{60'000};
    long max_redirects = 20;
    std::string ca_file;     // a PEM bundle in place of the system store (tests)
    std::string user_agent;  // empty: none sent
};

// Gives finished bytes a one-time read address for a window (the stream service's offer_bytes).
using byte_offer = std::function<result<std::string>(const std::string& window, std::string bytes)>;

class http_service : public service {
public:
    // Without `offer`, a read_body asking for an address is refused.
    explicit http_service(http_limits limits = {}, byte_offer offer = {});
    ~http_service() override;  // aborts what is still open

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;

    class engine;

private:
    // Made at the first request: until then no transfer library is set up and no thread runs.
    engine& started();

    http_limits limits_;
    byte_offer offer_;
    std::mutex engine_mutex_;
    std::unique_ptr<engine> engine_;
};

}  // namespace mirv
