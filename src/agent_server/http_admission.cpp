/*
 * Decides whether a request is turned away, from its header fields, its declared body length or
 * the error that ended its reading. The refuse functions that return an optional give a finished
 * answer, or nothing to let the request go on. An origin loses its scheme and then goes through
 * the same authority check as a Host value, so both admit the same hosts. Nothing is kept between
 * calls.
 */
#include "agent_server/http_admission.hpp"

#include <cctype>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

namespace mirv::agent {

namespace http = boost::beast::http;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char above 0x7F can have,
        // so the bytes are taken as unsigned first.
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// The values of every header field named `name`, without surrounding white space.
std::vector<std::string_view> field_values(const http::fields& fields, http::field name) {
    // The views point into the storage of fields, so they must not outlive it. A repeated field
    // gives one entry per occurrence, and a missing one gives an empty list.
    std::vector<std::string_view> out;
    auto [it, end] = fields.equal_range(name);
    for (; it != end; ++it) out.push_back(trim_ows(std::string_view(it->value().data(), it->value().size())));
    return out;
}

http_answer plain_text(unsigned status, std::string text) {
    return http_answer{status, std::move(text), "text/plain; charset=utf-8"};
}

http_answer json_refusal(unsigned status, const char* error) {
    return http_answer{status, dump_wire(wire_json{{"error", error}})};
}

// A fault of the request's HTTP syntax (as opposed to the transport).
bool is_http_error(const boost::beast::error_code& ec) {
    // bad_method is just a sample: every http::error code shares its category.
    return ec && ec.category() == http::make_error_code(http::error::bad_method).category();
}

}  // namespace

bool loopback_authority(std::string_view authority) {
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        // For "[::1]:8080" close is 4 and the three characters between the brackets are compared;
        // another spelling of the same address does not match.
        return host.substr(1, close - 1) == "::1";
    }
    // An unbracketed "::1" splits here into host ":" and port "1", and then fails as an IPv4
    // address.
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        for (char ch : port)
            if (ch < '0' || ch > '9') return false;
        host = host.substr(0, colon);
    }
    if (ascii_iequals(host, "localhost")) return true;
    boost::system::error_code ec;
    // The error_code overload reports a name or an empty host through ec instead of throwing.
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec && v4.is_loopback();
}

// An Origin header names the web page a browser sends the request for; only pages on this
// machine's loopback address may (guards against DNS rebinding).
bool loopback_origin(std::string_view origin) {
    for (std::string_view scheme : {"http://", "https://"}) {
        // The strict size test leaves at least one character of authority; "null" matches neither
        // scheme and is refused.
        if (origin.size() > scheme.size() && ascii_iequals(origin.substr(0, scheme.size()), scheme)) {
            std::string_view authority = origin.substr(scheme.size());
            if (authority.find('/') != std::string_view::npos || authority.find('@') != std::string_view::npos)
                return false;
            return loopback_authority(authority);
        }
    }
    return false;
}

std::optional<http_answer> refuse_header(const http::fields& fields, bool allow_lan) {
    // Only "chunked" is understood; with another coding the body's length is unknown, and
    // reading on would take the body for the next request.
    auto codings = field_values(fields, http::field::transfer_encoding);
    // The whole field value is compared, so "gzip, chunked" in one field is refused too.
    for (auto v : codings)
        if (!ascii_iequals(v, "chunked")) return plain_text(400, "Unsupported transfer coding: " + std::string(v));
    if (codings.size() > 1) return plain_text(400, "Unsupported transfer coding: chunked more than once");
    // A request without an Origin passes, as the loop has nothing to test; the Host check below
    // works the same way.
    for (auto v : field_values(fields, http::field::origin))
        if (!loopback_origin(v)) return json_refusal(403, "forbidden origin");
    if (!allow_lan) {
        for (auto v : field_values(fields, http::field::host))
            if (!loopback_authority(v)) return json_refusal(403, "forbidden host");
    }
    return std::nullopt;
}

std::optional<http_answer> refuse_declared_length(std::optional<std::uint64_t> content_length) {
    if (content_length && *content_length > collect_body_limit)
        return plain_text(413, "Failed to buffer the request body: length limit exceeded");
    return std::nullopt;
}

std::optional<http_answer> refuse_unreadable(const boost::beast::error_code& ec, bool header_done) {
    if (ec == http::error::body_limit)
        return plain_text(413, "Failed to buffer the request body: length limit exceeded");
    if (ec == http::error::header_limit) {
        if (!header_done) return http_answer{431, "", ""};
        return plain_text(431, "Failed to buffer the request body: trailer fields too large");
    }
    // The two errors named here belong to the HTTP category although the peer merely stopped
    // sending, so is_http_error alone would not sort them out.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || !is_http_error(ec))
        return std::nullopt;
    if (!header_done) return http_answer{400, "", ""};
    return plain_text(400, "Failed to buffer the request body: " + ec.message());
}

http_answer refuse_not_utf8(const std::string& description) {
    return plain_text(400, "Request body didn't contain valid UTF-8: " + description);
}

}  // namespace mirv::agent
