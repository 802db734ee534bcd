// The HTTP service against loopback servers started by the test: what a request carries (method,
// headers, UTF-8 body) and what comes back (status, headers, body); aborts; a body that stalls
// or grows too large; a refused connection; and a certificate from a throwaway CA, untrusted by
// the system store and trusted once that CA is named.

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/http_service.hpp"
#include "runtime/services/stream_service.hpp"
#include "services_test_support.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace mirv {
namespace {

using namespace std::chrono_literals;
using testing::call_async;
using testing::call_sync;

struct received {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (g_ascii_strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return std::nullopt;
    }
};

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// An HTTP/1.1 server on 127.0.0.1 that reads one request per connection, records it and lets
// the test's handler answer on the socket (the connection closes after the handler). A handler
// may wait for `release()`, so that a stalled answer never outlives its test.
class loopback_server {
public:
    using handler = std::function<void(int fd, const received& request, loopback_server& self)>;

    explicit loopback_server(handler h) : handler_(std::move(h)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~loopback_server() {
        release();
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<received> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Waits (bounded) until the test releases the server.
    void wait_for_release() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, 20s, [this] { return released_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Waits (bounded) until `n` requests have arrived.
    bool wait_requests(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return requests_.size() >= n; });
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        received r;
        if (read_request(fd, r)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(r);
            }
            cv_.notify_all();
            handler_(fd, r, *this);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    static bool read_request(int fd, received& r) {
        std::string data;
        char buf[4096];
        std::size_t end;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        std::string head = data.substr(0, end);
        std::string rest = data.substr(end + 4);
        auto line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                r.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = e + 2;
        }
        std::size_t length = 0;
        if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
        while (rest.size() < length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            rest.append(buf, static_cast<std::size_t>(n));
        }
        r.body = rest.substr(0, length);
        return true;
    }

    handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<received> requests_;
    bool released_ = false;
};

std::string response(int status, const std::string& reason, const std::vector<std::string>& headers,
                     const std::string& body, bool with_length = true) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + body;
    return out;
}

json pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    json out = json::array();
    for (const auto& [n, v] : list) out.push_back(json::array({n, v}));
    return out;
}

std::optional<std::string> response_header(const json& head, const std::string& name) {
    for (const auto& h : head.at("headers"))
        if (g_ascii_strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
    return std::nullopt;
}

class http : public ::testing::Test {
protected:
    void use(http_limits limits, byte_offer offer = {}) {
        a.register_service("http", std::make_shared<http_service>(std::move(limits), std::move(offer)));
    }
    void SetUp() override { use({}); }

    result<json> fetch(std::int64_t id, const std::string& url, const std::string& method = "GET",
                       json headers = json::array(), json body = nullptr) {
        return call_sync(
            a, "main", "plugin:http|fetch",
            {{"id", id}, {"url", url}, {"method", method}, {"headers", std::move(headers)}, {"body", std::move(body)}});
    }
    result<json> read_body(std::int64_t id) { return call_sync(a, "main", "plugin:http|read_body", {{"id", id}}); }

    fake_platform plat;
    app a{plat};
};

TEST_F(http, carries_the_method_headers_and_utf8_body_and_answers_status_headers_and_body) {
    loopback_server server([](int fd, const received& r, loopback_server&) {
        std::string body = r.method == "HEAD" ? "" : "你好 " + r.method + " " + r.body;
        std::string text = response(r.method == "PROPFIND" ? 207 : 200, r.method == "PROPFIND" ? "Multi-Status" : "OK",
                                    {"X-Seen-Method: " + r.method, "Last-Modified: Tue, 03 Jan 2023 09:05:00 GMT",
                                     "Set-Cookie: session=1", "X-Twice: a", "X-Twice: b"},
                                    body);
        if (r.method == "HEAD") text = response(200, "OK", {"X-Seen-Method: HEAD", "Content-Length: 1234"}, "", false);
        send_all(fd, text);
    });

    const std::string xml =
        R"(<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/></D:prop></D:propfind>)";
    struct row {
        std::string method;  // as the page writes it
        std::string sent;    // as it goes out
        json headers;
        json body;
        int status;
        std::string text;
    };
    const row table[] = {
        {"PROPFIND", "PROPFIND",
         pairs({{"Depth", "0"}, {"Content-Type", "application/xml; charset=utf-8"}, {"Authorization", "Basic dTpw"}}),
         xml, 207, "你好 PROPFIND " + xml},
        {"PUT", "PUT", pairs({{"Content-Type", "application/json; charset=utf-8"}}), "{\"title\":\"买牛奶 ✓\"}", 200,
         "你好 PUT {\"title\":\"买牛奶 ✓\"}"},
        {"get", "GET", json::array(), nullptr, 200, "你好 GET "},
        {"HEAD", "HEAD", json::array(), nullptr, 200, ""},
        {"delete", "DELETE", json::array(), nullptr, 200, "你好 DELETE "},
        {"post", "POST", json::array(), "纯文本", 200, "你好 POST 纯文本"},
    };
    std::int64_t id = 1;
    for (const auto& r : table) {
        SCOPED_TRACE(r.method);
        auto head = fetch(id, server.url("/dav/mirv/"), r.method, r.headers, r.body);
        ASSERT_TRUE(head.ok()) << head.error_text();
        EXPECT_EQ(head->at("status"), r.status);
        EXPECT_EQ(head->at("statusText"), r.status == 207 ? "Multi-Status" : "OK");
        EXPECT_EQ(head->at("url"), server.url("/dav/mirv/"));
        EXPECT_EQ(response_header(*head, "x-seen-method"), r.sent);
        auto body = read_body(id);
        ASSERT_TRUE(body.ok()) << body.error_text();
        EXPECT_EQ(body->get<std::string>(), r.text);
        ++id;
    }
    // Repeated response headers come back one pair each; a cookie is neither shown nor kept.
    auto head = fetch(id, server.url("/again"), "GET");
    ASSERT_TRUE(head.ok());
    std::vector<std::string> twice;
    for (const auto& h : head->at("headers"))
        if (h[0] == "X-Twice") twice.push_back(h[1]);
    EXPECT_EQ(twice, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(response_header(*head, "set-cookie"));
    (void)read_body(id);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), std::size(table) + 1);
    const received& propfind = seen[0];
    EXPECT_EQ(propfind.method, "PROPFIND");
    EXPECT_EQ(propfind.target, "/dav/mirv/");
    EXPECT_EQ(propfind.header("Depth"), "0");
    EXPECT_EQ(propfind.header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(propfind.header("Authorization"), "Basic dTpw");
    EXPECT_EQ(propfind.body, xml);
    EXPECT_EQ(seen[1].body, "{\"title\":\"买牛奶 ✓\"}");  // UTF-8 bytes as they are
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[3].method, "HEAD");
    EXPECT_EQ(seen[4].method, "DELETE");
    // A body without a type of its own is sent as UTF-8 text, as fetch does.
    EXPECT_EQ(seen[5].header("Content-Type"), "text/plain;charset=UTF-8");
    for (const auto& r : seen) {
        SCOPED_TRACE(r.method);
        EXPECT_FALSE(r.header("Cookie"));
        EXPECT_FALSE(r.header("Expect"));
        EXPECT_EQ(r.header("Accept"), "*/*");
    }
    // The cookie of an earlier answer is not sent back.
    EXPECT_FALSE(seen.back().header("Cookie"));
}

TEST_F(http, refuses_what_a_page_may_not_send_and_leaves_out_the_browsers_own_headers) {
    loopback_server server(
        [](int fd, const received&, loopback_server&) { send_all(fd, response(204, "No Content", {}, "")); });
    struct row {
        std::string url, method;
        json headers, body;
        std::string error_start;
    };
    const row table[] = {
        {"file:///etc/passwd", "GET", json::array(), nullptr, "invalid: only http and https"},
        {"ftp://127.0.0.1/x", "GET", json::array(), nullptr, "invalid: only http and https"},
        {"mirv://localhost/index.html", "GET", json::array(), nullptr, "invalid: only http and https"},
        {"http://user:secret@127.0.0.1/", "GET", json::array(), nullptr, "invalid: an address with credentials"},
        {"http://exa mple.com/", "GET", json::array(), nullptr, "invalid: bad address"},
        {server.url(), "TRACE", json::array(), nullptr, "invalid: method TRACE"},
        {server.url(), "GE T", json::array(), nullptr, "invalid: bad method"},
        {server.url(), "GET", json::array(), "body", "invalid: a GET request has no body"},
        {server.url(), "HEAD", json::array(), "", "invalid: a HEAD request has no body"},
        {server.url(), "GET", pairs({{"X-Evil", "a\r\nInjected: yes"}}), nullptr, "invalid: bad value for header"},
        {server.url(), "GET", pairs({{"Bad Name", "v"}}), nullptr, "invalid: bad header name"},
        {server.url(), "GET", json::array({"X-Not-A-Pair"}), nullptr, "invalid: headers must be"},
    };
    std::int64_t id = 100;
    for (const auto& r : table) {
        SCOPED_TRACE(r.url + " " + r.method);
        auto head = fetch(id++, r.url, r.method, r.headers, r.body);
        ASSERT_FALSE(head.ok());
        EXPECT_EQ(head.error_text().rfind(r.error_start, 0), 0u) << head.error_text();
    }
    EXPECT_TRUE(server.requests().empty());

    // Headers a browser keeps to itself are left out; the others go as given.
    auto head = fetch(id, server.url(), "GET",
                      pairs({{"Cookie", "a=1"},
                             {"Host", "elsewhere.example"},
                             {"Content-Length", "99"},
                             {"X-Kept", " yes "},
                             {"Accept", "text/calendar, */*"},
                             {"X-Empty", ""}}));
    ASSERT_TRUE(head.ok()) << head.error_text();
    EXPECT_EQ(head->at("status"), 204);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header("Cookie"));
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(seen[0].header("Content-Length"));
    EXPECT_EQ(seen[0].header("X-Kept"), "yes");
    EXPECT_EQ(seen[0].header("Accept"), "text/calendar, */*");
    EXPECT_EQ(seen[0].header("X-Empty"), "");

    // One id is one open request; a finished one can be read once.
    EXPECT_EQ(read_body(id).value(), "");
    auto again = read_body(id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error_text().rfind("invalid: no open request", 0), 0u);
}

TEST_F(http, follows_a_redirect_with_the_method_and_body_and_answers_the_final_response) {
    loopback_server server([](int fd, const received& r, loopback_server&) {
        if (r.target == "/dav") {
            send_all(fd, response(301, "Moved Permanently", {"Location: /dav/"}, "<a href=/dav/>moved</a>"));
        } else {
            send_all(fd, response(207, "Multi-Status", {"X-Final: yes"}, "<multistatus/>"));
        }
    });
    auto head = fetch(1, server.url("/dav"), "PROPFIND", pairs({{"Depth", "0"}, {"Authorization", "Basic dTpw"}}),
                      "<propfind/>");
    ASSERT_TRUE(head.ok()) << head.error_text();
    EXPECT_EQ(head->at("status"), 207);
    EXPECT_EQ(head->at("url"), server.url("/dav/"));
    EXPECT_EQ(response_header(*head, "x-final"), "yes");
    EXPECT_FALSE(response_header(*head, "location"));
    EXPECT_EQ(read_body(1).value(), "<multistatus/>");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "PROPFIND");
    EXPECT_EQ(seen[1].body, "<propfind/>");
    // The same host: the credentials go along.
    EXPECT_EQ(seen[1].header("Authorization"), "Basic dTpw");
}

TEST_F(http, an_abort_ends_a_request_waiting_for_its_head_or_its_body) {
    loopback_server server([](int fd, const received& r, loopback_server& self) {
        if (r.target == "/body") send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
        self.wait_for_release();
    });
    auto pending = call_async(a, "main", "plugin:http|fetch", {{"id", 7}, {"url", server.url("/silent")}});
    ASSERT_TRUE(server.wait_requests(1));
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);  // nothing came back yet
    EXPECT_EQ(call_sync(a, "main", "plugin:http|abort", {{"id", 7}}).value(), json(nullptr));
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto head = pending.get();
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error_text(), "aborted");

    auto started = fetch(8, server.url("/body"));
    ASSERT_TRUE(started.ok()) << started.error_text();
    EXPECT_EQ(started->at("status"), 200);
    auto body = call_async(a, "main", "plugin:http|read_body", {{"id", 8}});
    EXPECT_EQ(body.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(call_sync(a, "main", "plugin:http|abort", {{"id", 8}}).value(), json(nullptr));
    ASSERT_EQ(body.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(body.get().error_text(), "aborted");
    // Aborting what is gone already is no error.
    EXPECT_EQ(call_sync(a, "main", "plugin:http|abort", {{"id", 8}}).value(), json(nullptr));
}

// What a served read gives when read to its end.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST_F(http, a_body_read_as_a_stream_is_its_bytes_once_for_its_window_and_decodes_as_the_text_does) {
    stream_service::options o;
    o.sweeper = false;
    auto streams = std::make_shared<stream_service>(fs_path_gate{}, fs_path_gate{}, o);
    a.register_service("stream", streams);
    serve_streams(a);
    use({}, [streams](const std::string& window, std::string bytes) {
        return streams->offer_bytes(window, std::move(bytes));
    });
    auto get = [&](const std::string& url, const std::string& window) {
        stream_request r;
        r.window = window;
        r.local = true;
        r.method = "GET";
        r.path = url.substr(std::string("mirv://localhost").size());
        std::promise<stream_response> answer;
        auto got = answer.get_future();
        plat.stream(std::move(r), [&answer](stream_response s) { answer.set_value(std::move(s)); });
        EXPECT_EQ(got.wait_for(10s), std::future_status::ready);
        return got.get();
    };

    // The text form's U+FFFD for each malformed sequence is the page decoder's (one for each
    // maximal part of a sequence); a leading byte-order mark stays.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* what;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"well formed", "BEGIN:VCALENDAR 完成 ✓ 😀", "BEGIN:VCALENDAR 完成 ✓ 😀"},
        {"a byte never valid",
         "a\xFF"
         "b",
         "a" + fffd + "b"},
        {"a sequence cut short by text",
         "\xE5\xAE"
         "z",
         fffd + "z"},
        {"a sequence cut short by the end", "x\xF0\x9F\x98", "x" + fffd},
        {"an encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"an overlong form", "\xC0\xAF", fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a byte-order mark and a NUL",
         std::string("\xEF\xBB\xBF"
                     "a\0b",
                     6),
         std::string("\xEF\xBB\xBF"
                     "a\0b",
                     6)},
        {"nothing", "", ""},
    };
    loopback_server server([&](int fd, const received& r, loopback_server&) {
        send_all(fd, response(200, "OK", {}, cases[std::stoul(r.target.substr(1))].bytes));
    });
    std::int64_t id = 100;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(fetch(++id, server.url("/" + std::to_string(i))).ok());
        auto text = read_body(id);
        ASSERT_TRUE(text.ok()) << text.error_text();
        EXPECT_EQ(text->get<std::string>(), c.text);

        ASSERT_TRUE(fetch(++id, server.url("/" + std::to_string(i))).ok());
        auto streamed = call_sync(a, "main", "plugin:http|read_body", {{"id", id}, {"stream", true}});
        ASSERT_TRUE(streamed.ok()) << streamed.error_text();
        EXPECT_EQ(streamed->at("size"), c.bytes.size());
        EXPECT_EQ(streamed->at("encoding"), "gzip");
        const std::string url = streamed->at("url");
        EXPECT_TRUE(url.starts_with("mirv://localhost/.stream/"));
        auto served = get(url, "main");
        EXPECT_EQ(served.status, 200);
        EXPECT_TRUE(served.gzip);
        ASSERT_TRUE(served.file);
        EXPECT_EQ(read_all(served.file.get()), c.bytes);
        EXPECT_EQ(get(url, "main").status, 404);  // once
        // The request is over once its body is handed out.
        EXPECT_FALSE(read_body(id).ok());
    }

    // The address is the requesting window's: another window's request is refused and spends it.
    ASSERT_TRUE(fetch(++id, server.url("/0")).ok());
    auto streamed = call_sync(a, "main", "plugin:http|read_body", {{"id", id}, {"stream", true}});
    ASSERT_TRUE(streamed.ok()) << streamed.error_text();
    EXPECT_EQ(get(streamed->at("url"), "widget").status, 403);
    EXPECT_EQ(get(streamed->at("url"), "main").status, 404);
    EXPECT_EQ(streams->open_addresses(), 0u);

    // A flag that is no flag is refused; the request stays readable.
    ASSERT_TRUE(fetch(++id, server.url("/0")).ok());
    EXPECT_FALSE(call_sync(a, "main", "plugin:http|read_body", {{"id", id}, {"stream", "yes"}}).ok());
    EXPECT_EQ(read_body(id)->get<std::string>(), cases[0].text);
}

TEST_F(http, a_body_asked_as_a_stream_without_a_stream_service_is_refused) {
    loopback_server server(
        [](int fd, const received&, loopback_server&) { send_all(fd, response(200, "OK", {}, "x")); });
    ASSERT_TRUE(fetch(1, server.url("/")).ok());
    auto streamed = call_sync(a, "main", "plugin:http|read_body", {{"id", 1}, {"stream", true}});
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error_text(), "the body cannot be handed over: no stream service");
}

TEST_F(http, a_body_that_stalls_ends_in_a_timeout) {
    use(http_limits{.stall = 300ms});
    loopback_server server([](int fd, const received& r, loopback_server& self) {
        if (r.target == "/some") send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
        if (r.target == "/head-only") send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        self.wait_for_release();
    });
    for (const char* path : {"/some", "/head-only"}) {
        SCOPED_TRACE(path);
        static std::int64_t id = 20;
        ++id;
        // The head comes as soon as the headers are complete, before any of the body.
        auto head = fetch(id, server.url(path));
        ASSERT_TRUE(head.ok()) << head.error_text();
        EXPECT_EQ(head->at("status"), 200);
        auto body = read_body(id);
        ASSERT_FALSE(body.ok());
        EXPECT_EQ(body.error_text(), "timeout: no data from the server for 0.3 s");
    }
}

TEST_F(http, a_body_beyond_the_limit_is_refused) {
    use(http_limits{.max_body = 1024});
    loopback_server server([](int fd, const received& r, loopback_server&) {
        std::string big(4096, 'x');
        if (r.target == "/chunked") {
            send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            for (int i = 0; i < 4; ++i) send_all(fd, "400\r\n" + std::string(1024, 'y') + "\r\n");
            send_all(fd, "0\r\n\r\n");
        } else if (r.target == "/exact") {
            send_all(fd, response(200, "OK", {}, std::string(1024, 'z')));
        } else {
            send_all(fd, response(200, "OK", {}, big));
        }
    });
    std::int64_t id = 40;
    for (const char* path : {"/length", "/chunked"}) {
        SCOPED_TRACE(path);
        auto head = fetch(++id, server.url(path));
        ASSERT_TRUE(head.ok()) << head.error_text();
        auto body = read_body(id);
        ASSERT_FALSE(body.ok());
        EXPECT_EQ(body.error_text().rfind("too-large: ", 0), 0u) << body.error_text();
    }
    auto head = fetch(++id, server.url("/exact"));
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(read_body(id).value().get<std::string>().size(), 1024u);  // exactly the limit is fine
}

TEST_F(http, a_refused_connection_is_a_network_failure) {
    const test_support::reserved_port nothing_listens;
    auto head = fetch(1, "http://127.0.0.1:" + std::to_string(nothing_listens.port) + "/dav/");
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error_text().rfind("network: ", 0), 0u) << head.error_text();
}

// ---- TLS: a throwaway CA made with openssl, a server certificate for 127.0.0.1 ----------------

class tls_server {
public:
    explicit tls_server(const std::filesystem::path& dir) {
        namespace fs = std::filesystem;
        test_support::write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        ok_ =
            test_support::run_tool({"openssl",
                                    "req",
                                    "-x509",
                                    "-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-keyout",
                                    "ca.key",
                                    "-out",
                                    "ca.pem",
                                    "-days",
                                    "1",
                                    "-subj",
                                    "/CN=Mirv throwaway test CA",
                                    "-addext",
                                    "basicConstraints=critical,CA:TRUE",
                                    "-addext",
                                    "keyUsage=critical,keyCertSign"},
                                   dir) &&
            test_support::run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                                   dir) &&
            test_support::run_tool({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                    "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "server.ext"},
                                   dir);
        if (!ok_) return;
        ca_ = (dir / "ca.pem").string();
        // Port 0: the server binds a port of the system's choosing and names it.
        const char* argv[] = {"openssl",    "s_server", "-accept",    "127.0.0.1:0", "-cert",
                              "server.pem", "-key",     "server.key", "-www",        nullptr};
        GError* err = nullptr;
        ok_ = g_spawn_async_with_pipes(
            dir.c_str(), const_cast<char**>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid_, nullptr, &out_, nullptr, &err);
        if (err) g_error_free(err);
        ok_ = ok_ && read_accept_line();
    }
    ~tls_server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // Kept open until the server has gone: it would end on a write to a closed pipe.
        if (out_ >= 0) ::close(out_);
    }
    bool ok() const { return ok_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    const std::string& ca_file() const { return ca_; }

private:
    // The server writes "ACCEPT 127.0.0.1:<port>" once its port takes connections (bounded: 20 s,
    // or its end); the port is the one it got.
    bool read_accept_line() {
        static const std::string accept = "ACCEPT 127.0.0.1:";
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::size_t at = std::string::npos;
        while ((at = said.find(accept)) == std::string::npos || said.find('\n', at) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[256];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            said.append(buf, static_cast<std::size_t>(n));
        }
        port_ = std::atoi(said.c_str() + at + accept.size());
        return port_ > 0;
    }

    bool ok_ = false;
    int port_ = 0;
    GPid pid_ = 0;
    int out_ = -1;
    std::string ca_;
};

TEST(http_tls, a_certificate_the_system_store_does_not_trust_is_refused_and_its_ca_makes_it_trusted) {
    testing::temp_dir dir;
    tls_server server(dir.path());
    ASSERT_TRUE(server.ok()) << "openssl could not make the throwaway CA or start its server";

    fake_platform plat;
    app untrusting{plat};
    untrusting.register_service("http", std::make_shared<http_service>());
    auto refused = call_sync(untrusting, "main", "plugin:http|fetch", {{"id", 1}, {"url", server.url()}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text().rfind("tls: ", 0), 0u) << refused.error_text();

    app trusting{plat};
    trusting.register_service("http", std::make_shared<http_service>(http_limits{.ca_file = server.ca_file()}));
    auto head = call_sync(trusting, "main", "plugin:http|fetch", {{"id", 1}, {"url", server.url()}});
    ASSERT_TRUE(head.ok()) << head.error_text();
    EXPECT_EQ(head->at("status"), 200);
    auto body = call_sync(trusting, "main", "plugin:http|read_body", {{"id", 1}});
    ASSERT_TRUE(body.ok()) << body.error_text();
    EXPECT_NE(body->get<std::string>().find("s_server"), std::string::npos);
}

}  // namespace
}  // namespace mirv
