// The agent server's admission rules without a socket: where a request may come from, which
// codings and lengths are taken, and how much of a request's header and trailer is read.

#include <gtest/gtest.h>

#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agent_server/http_admission.hpp"

using namespace mirv::agent;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Repeated names are kept as separate fields in the order given, because insert adds where set
// would replace. The rows with two Host, Origin or Transfer-Encoding lines depend on this.
http::fields fields_of(const std::vector<std::pair<std::string, std::string>>& lines) {
    http::fields f;
    for (const auto& [name, value] : lines) f.insert(name, value);
    return f;
}

// The outcome of reading a whole request: "done", or the refusal's status (0: nobody to answer).
struct read_outcome {
    // Besides "done" and a status it can be "need more", when the input ran out before the request
    // ended, or "threw " with the exception's text. No row expects the latter, so an escaping
    // exception shows up as a mismatch.
    std::string what;
    // Copied from the budget for "done" and for refusals; it stays 0 after "need more" or an
    // exception.
    std::size_t header_bytes = 0;
    std::string body;
    std::string trailer;  // the value of the X-T trailer field, when there is one
};

// Feeds `raw` to a fresh parser in slices of `slice` bytes, as a connection would deliver it,
// first up to the end of the header, then (with the route's body limit) to the end.
read_outcome read_all(const std::string& raw, std::size_t slice) {
    // Parser, budget and buffer are made anew in each call, so no count or leftover byte passes
    // from one slice size to the next.
    http::request_parser<http::string_body> parser;
    limit_header(parser);
    request_budget budget;
    beast::flat_buffer buffer;
    std::size_t at = 0;
    read_outcome out;
    // Marks the phase: true until the header is complete, false while the body and trailer are
    // read.
    bool until_header = true;
    // Each pass parses what is buffered before it adds more. A slice that already holds the whole
    // request is therefore read to its end without another copy.
    for (;;) {
        beast::error_code ec;
        try {
            ec = parse_buffered(parser, buffer, budget, until_header);
        } catch (const std::exception& e) {
            out.what = std::string("threw ") + e.what();
            return out;
        }
        if (!ec && until_header) {
            // The body settings wait until the header is in, as on a connection where the route
            // decides them. The continue then parses again at once, since body bytes may already
            // be in the buffer.
            until_header = false;
            parser.body_limit(collect_body_limit);
            // Without eager a Beast parser stops after each structured element, such as a chunk
            // header, even with more input at hand.
            parser.eager(true);
            continue;
        }
        if (!ec) break;
        // need_more is the one error that means "feed another slice"; any other ends the request,
        // and whether the header was complete helps to choose the refusal.
        if (ec != http::error::need_more) {
            auto refusal = refuse_unreadable(ec, parser.is_header_done());
            out.what = std::to_string(refusal ? refusal->status : 0);
            out.header_bytes = budget.header_bytes;
            return out;
        }
        // Tested only after the parser asked for more, so a request that completes on its last
        // byte still ends as "done".
        if (at == raw.size()) {
            out.what = "need more";
            return out;
        }
        // The last slice is whatever remains: 100 bytes in slices of 65,536 arrive as a single
        // piece of 100.
        std::size_t n = std::min(slice, raw.size() - at);
        // A flat_buffer hands out one contiguous region, so a single memcpy fills it; the bytes
        // become readable only with the commit.
        auto b = buffer.prepare(n);
        std::memcpy(b.data(), raw.data() + at, n);
        buffer.commit(n);
        at += n;
    }
    out.what = "done";
    out.header_bytes = budget.header_bytes;
    out.body = parser.get().body();
    // Beast stores trailer fields among the message's own fields, so a header field named X-T
    // would be found here too. The value is copied because it is a view into the parser, which
    // ends with this call.
    if (auto it = parser.get().find("X-T"); it != parser.get().end()) out.trailer = std::string(it->value());
    return out;
}

const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";     // 37 bytes
const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";  // 67 bytes of header

}  // namespace

TEST(HttpAdmission, LoopbackAuthoritiesAndOrigins) {
    struct row {
        const char* text;
        bool authority, origin;  // as a Host value, and with "http://" in front as an Origin
    };
    const row rows[] = {
        {"127.0.0.1", true, true},
        {"127.0.0.1:7717", true, true},
        {"127.255.0.9:1", true, true},
        {"localhost", true, true},
        {"LOCALHOST:80", true, true},
        {"[::1]", true, true},
        {"[::1]:8080", true, true},
        {"[::2]:80", false, false},
        {"[::1]x", false, false},
        {"[::1", false, false},
        {"10.0.0.1", false, false},
        {"127.0.0.1:x", false, false},
        {"127.0.0.1.evil.example", false, false},
        {"localhost.evil.example", false, false},
        {"evil.example:7717", false, false},
        {"", false, false},
        {"127.0.0.1/x", false, false},
        {"user@127.0.0.1", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(loopback_authority(r.text), r.authority) << r.text;
        EXPECT_EQ(loopback_origin(std::string("http://") + r.text), r.origin) << r.text;
    }
    for (const char* origin : {"https://localhost:3000", "HTTP://127.0.0.1"})
        EXPECT_TRUE(loopback_origin(origin)) << origin;
    for (const char* origin : {"null", "http://", "ftp://127.0.0.1", "127.0.0.1", "file:///etc"})
        EXPECT_FALSE(loopback_origin(origin)) << origin;
}

// Transfer coding is judged first, then Origin, then Host: with both of the latter foreign, the
// body names the origin. A missing field is no reason to refuse, while a bad second Origin or Host
// is. allow_lan lifts the Host rule but leaves the Origin rule in force.
TEST(HttpAdmission, HeaderChecksInOrder) {
    const std::string forbidden_origin = "{\"error\":\"forbidden origin\"}";
    const std::string forbidden_host = "{\"error\":\"forbidden host\"}";
    struct row {
        std::vector<std::pair<std::string, std::string>> fields;
        bool allow_lan;
        unsigned status;  // 0: admitted
        std::string body;
    };
    const row rows[] = {
        {{{"Host", "127.0.0.1"}}, false, 0, ""},
        {{}, false, 0, ""},
        {{{"Transfer-Encoding", "chunked"}}, false, 0, ""},
        {{{"Transfer-Encoding", " Chunked "}}, false, 0, ""},
        {{{"Transfer-Encoding", "gzip"}}, false, 400, "Unsupported transfer coding: gzip"},
        {{{"Transfer-Encoding", "gzip, chunked"}}, false, 400, "Unsupported transfer coding: gzip, chunked"},
        {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         false,
         400,
         "Unsupported transfer coding: chunked more than once"},
        // The coding is judged before where the request comes from.
        {{{"Transfer-Encoding", "identity"}, {"Origin", "http://evil.example"}},
         false,
         400,
         "Unsupported transfer coding: identity"},
        {{{"Origin", "http://evil.example"}, {"Host", "evil.example"}}, false, 403, forbidden_origin},
        {{{"Origin", "http://localhost:5173"}, {"Host", "evil.example"}}, false, 403, forbidden_host},
        {{{"Origin", "http://localhost:5173"}, {"Origin", "null"}}, false, 403, forbidden_origin},
        {{{"Host", "192.168.1.20:7717"}}, true, 0, ""},
        {{{"Host", "192.168.1.20:7717"}, {"Origin", "http://192.168.1.20:7717"}}, true, 403, forbidden_origin},
        {{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, false, 403, forbidden_host},
    };
    for (const auto& r : rows) {
        auto refusal = refuse_header(fields_of(r.fields), r.allow_lan);
        // Only the first field is shown, so rows that begin alike share a label.
        std::string label = r.fields.empty() ? "<none>" : r.fields[0].first + ": " + r.fields[0].second;
        if (r.status == 0) {
            EXPECT_FALSE(refusal) << label;
            continue;
        }
        // An ASSERT, since the lines below dereference the refusal.
        ASSERT_TRUE(refusal) << label;
        EXPECT_EQ(refusal->status, r.status) << label;
        EXPECT_EQ(refusal->body, r.body) << label;
    }
}

TEST(HttpAdmission, DeclaredLengthAndUnreadableRequests) {
    // A request that declares no length passes here, and the limit itself is still allowed; one
    // byte more is refused.
    EXPECT_FALSE(refuse_declared_length(std::nullopt));
    EXPECT_FALSE(refuse_declared_length(collect_body_limit));
    auto over = refuse_declared_length(collect_body_limit + 1);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413u);
    EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(over->content_type, "text/plain; charset=utf-8");

    struct row {
        beast::error_code ec;
        // Tells a header that is too large from a trailer that is: both give 431, but only the
        // trailer's refusal has a body text.
        bool header_done;
        unsigned status;  // 0: nobody to answer
        std::string body;
    };
    const row rows[] = {
        {http::error::header_limit, false, 431, ""},
        {http::error::header_limit, true, 431, "Failed to buffer the request body: trailer fields too large"},
        {http::error::body_limit, true, 413, "Failed to buffer the request body: length limit exceeded"},
        {http::error::bad_chunk, true, 400, "Failed to buffer the request body: bad chunk"},
        {http::error::bad_method, false, 400, ""},
        {http::error::partial_message, true, 0, ""},
        {http::error::end_of_stream, false, 0, ""},
        {beast::error::timeout, true, 0, ""},
        {boost::asio::error::connection_reset, true, 0, ""},
    };
    for (const auto& r : rows) {
        auto refusal = refuse_unreadable(r.ec, r.header_done);
        // For a timeout, a reset or a message cut short there must be no refusal at all, not an
        // empty one.
        if (r.status == 0) {
            EXPECT_FALSE(refusal) << r.ec.message();
            continue;
        }
        ASSERT_TRUE(refusal) << r.ec.message();
        EXPECT_EQ(refusal->status, r.status) << r.ec.message();
        EXPECT_EQ(refusal->body, r.body) << r.ec.message();
    }
    auto not_utf8 = refuse_not_utf8("invalid utf-8 sequence of 1 bytes from index 3");
    EXPECT_EQ(not_utf8.status, 400u);
    EXPECT_EQ(not_utf8.body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
}

// The header and the trailer of a chunked body share one limit of 64 KiB; however the bytes
// arrive, a request reads the same, and a field too long for the parser is refused before the
// parser could throw on it.
TEST(HttpAdmission, HeaderAndTrailerShareOneLimit) {
    const std::size_t limit = header_limit;
    const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
    // The body is one chunk of two bytes, "{}". The caller's field comes without its line end,
    // which is added here together with the blank line that closes the trailer.
    auto with_trailer = [&](const std::string& field) { return chunked + "2\r\n{}\r\n0\r\n" + field + "\r\n\r\n"; };
    // The trailer part as the parser holds it: "\r\n0\r\n" after the data, the field, "\r\n\r\n".
    const std::size_t room = limit - chunked.size() - 5 - 4;
    struct row {
        std::string name;
        std::string raw;
        std::string what;
        // The defaults let refused rows leave out body and trailer, which are compared only for
        // "done".
        std::string body = "";
        std::string trailer = "";
    };
    // With a limit of 65,536, room is 65,536 - 67 - 5 - 4 = 65,460. "X-T: " takes 5 of that, so a
    // value of 65,455 bytes just fits and one of 65,456 is refused.
    const row rows[] = {
        {"plain length", head + "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping, "done", ping},
        {"chunked", chunked + "28\r\n" + ping + "\r\n0\r\n\r\n", "done", ping},
        {"no body", "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "done"},
        {"a trailer that fits", with_trailer("X-T: " + std::string(1000, 'b')), "done", "{}", std::string(1000, 'b')},
        {"a trailer filling the rest", with_trailer("X-T: " + std::string(room - 5, 'b')), "done", "{}",
         std::string(room - 5, 'b')},
        {"one byte more", with_trailer("X-T: " + std::string(room - 4, 'b')), "431"},
        {"a value of 65,534 bytes", with_trailer("X: " + std::string(65'534, 'a')), "431"},
        {"a name of 65,534 bytes", with_trailer(std::string(65'534, 'X') + ": a"), "431"},
        {"many short fields", with_trailer([] {
             std::string f;
             // The 8,000 fields come to 86,888 bytes with their separators: none is long, but
             // their sum passes the limit.
             for (int i = 0; i < 8000; ++i) f += (i ? "\r\n" : "") + std::string("X-") + std::to_string(i) + ": v";
             return f;
         }()),
         "431"},
        {"a chunk-size line that never ends", chunked + "2;" + std::string(70'000, 'e'), "431"},
        {"a header of 64 KiB", head + "X: " + std::string(limit, 'h') + "\r\n\r\n", "431"},
        {"a malformed chunk", chunked + "zz\r\nabc\r\n0\r\n\r\n", "400"},
        {"a body over the limit", chunked + "200001\r\n" + std::string(0x200001, 'x') + "\r\n0\r\n\r\n", "413"},
        {"cut off", chunked + "2\r\n{}\r\n", "need more"},
    };
    for (const auto& r : rows) {
        // The first size delivers every row in one piece; 4,093 puts the cuts at uneven places,
        // and 1 cuts between every two bytes, inside each "\r\n" as well.
        for (std::size_t slice : {std::size_t{1} << 30, std::size_t{65'536}, std::size_t{4'093}, std::size_t{1}}) {
            // Only the row over the body limit, about 2 MiB, is this long; byte by byte it would
            // need over two million passes.
            if (slice == 1 && r.raw.size() > 300'000) continue;
            auto got = read_all(r.raw, slice);
            EXPECT_EQ(got.what, r.what) << r.name << ", in slices of " << slice;
            if (r.what != "done") continue;
            EXPECT_EQ(got.body, r.body) << r.name;
            EXPECT_EQ(got.trailer, r.trailer) << r.name;
            // Only the header counts here, up to and including its blank line: 67 bytes for the
            // chunked rows, however long their trailer is.
            EXPECT_EQ(got.header_bytes, r.raw.find("\r\n\r\n") + 4) << r.name;
        }
    }
}
