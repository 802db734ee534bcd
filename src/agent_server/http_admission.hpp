#pragma once
// What the agent server admits of a request before any route sees it: the size of its header
// (the trailer fields of a chunked body count against the same limit), the length of its body,
// its transfer codings, and where it may come from (Origin and Host). A refusal is the whole
// answer; the connection is closed after it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/error.hpp>

#include "agent_server/server.hpp"

namespace mirv::agent {

// The request line and the header fields together, and with them the trailer fields of a
// chunked body (and any chunk-size line, which is held the same way until its line ends).
inline constexpr std::size_t header_limit = 64 * 1024;

// "localhost", "127.x.y.z" or "::1" (written "[::1]"), with or without a port.
bool loopback_authority(std::string_view authority);
// An Origin of a page served from this machine's loopback address (http or https).
bool loopback_origin(std::string_view origin);

// The checks made on every request once its header is in, before any route, in this order:
// transfer codings (only "chunked", once), Origin (loopback only), Host (loopback only, unless
// the LAN is allowed). The refusal, or nothing.
std::optional<http_answer> refuse_header(const boost::beast::http::fields& fields, bool allow_lan);

// A route that reads the body refuses a declared length over collect_body_limit at once.
std::optional<http_answer> refuse_declared_length(std::optional<std::uint64_t> content_length);

// The answer for a request whose header (`header_done` false) or body could not be read to its
// end, or nothing when the connection itself failed or closed (nobody to answer): 431 for a
// header, or a trailer, over header_limit; 413 for a body over its limit; 400 for bad syntax.
std::optional<http_answer> refuse_unreadable(const boost::beast::error_code& ec, bool header_done);

// The answer for a body that is not UTF-8; `description` names the first invalid sequence.
http_answer refuse_not_utf8(const std::string& description);

// Bytes of one request as the parser has taken them in.
struct request_budget {
    std::size_t header_bytes = 0;  // the request line and header fields
};

// A new request parser's limits: header_limit for the header; none yet for the body (an empty
// limit would count as 0 against a Content-Length), which the route sets before reading it.
template <class Parser>
void limit_header(Parser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// Hands what `buffer` holds to the parser and consumes what it took. Answers success once the
// parser reached `until_header ? is_header_done() : is_done()`, need_more when it wants more
// input, or the parser's error. While the body is read, the parser is never handed more than
// header_limit less the header at once: it holds a chunk-size line or the trailer whole before
// it parses them, so one that does not fit fails with header_limit instead (the trailer fields
// are counted with the header). Throws whatever the parser throws.
template <class Parser>
boost::beast::error_code parse_buffered(Parser& parser, boost::beast::flat_buffer& buffer, request_budget& budget,
                                        bool until_header) {
    namespace http = boost::beast::http;
    auto reached = [&] { return until_header ? parser.is_header_done() : parser.is_done(); };
    for (;;) {
        if (reached()) return {};
        if (buffer.size() == 0) return http::error::need_more;
        const bool in_header = !parser.is_header_done();
        const bool eager = parser.eager();
        std::size_t offered = buffer.size();
        if (in_header) {
            // The header alone first, so that its size is known exactly (the parser's own header
            // limit bounds it).
            parser.eager(false);
        } else {
            const std::size_t room = header_limit > budget.header_bytes ? header_limit - budget.header_bytes : 0;
            offered = std::min(offered, room);
        }
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::const_buffer(buffer.data().data(), offered), ec);
        parser.eager(eager);
        buffer.consume(used);
        if (in_header) budget.header_bytes += used;
        if (ec && ec != http::error::need_more) return ec;
        if (reached()) return {};
        if (ec || used == 0) {
            if (used == 0 && !in_header && offered < buffer.size() + used) return http::error::header_limit;
            if (used == 0) return http::error::need_more;
        }
    }
}

}  // namespace mirv::agent
