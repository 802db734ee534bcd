// The server over real loopback connections: routes, refusals, limits, keep-alive, shutdown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent_server/server.hpp"
#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "support.hpp"
#include "support/store_peer.hpp"

using namespace mirv::agent;
using namespace agent_test;

namespace {

const std::string token = "mirv_00112233445566778899aabbccddeeff";
const std::pair<std::string, std::string> auth{"Authorization", "Bearer " + token};
const std::string liveness = "{\"app\":\"mirv\",\"ok\":true,\"version\":\"0.31.1\"}";
const std::string ping_request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
const std::string ping_reply = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}";

class Http : public ::testing::Test {
protected:
    temp_dir dir;
    mirv::fake_platform platform;
    mirv::app application{platform};
    std::unique_ptr<server_handle> server;
    std::uint16_t port = 0;

    void SetUp() override {
        make_db(dir.path() / "mirv.db");
        mirv::agent_config config;
        config.token = token;
        testing::internal::CaptureStderr();
        auto s = start_server(&application, config, dir.path() / "mirv.db", "127.0.0.1", 0);
        std::string out = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s.ok()) << s.error_text();
        server = std::move(*s);
        port = server->bound_port();
        ASSERT_NE(port, 0);
        // The port the system chose for port 0, as the server reports it.
        EXPECT_EQ(out, "[agent] listening on 127.0.0.1:" + std::to_string(port) + "\n");
    }
    void TearDown() override {
        if (server) {
            testing::internal::CaptureStderr();
            server->stop();
            EXPECT_TRUE(server->wait_ended(std::chrono::seconds(60)));
            testing::internal::GetCapturedStderr();
        }
    }

    // POST /mcp with a raw body, optionally chunked.
    std::optional<http_response> post_mcp(http_client& c, const std::string& body, bool with_token = true,
                                          bool chunked = false) {
        std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (with_token) req += auth.first + ": " + auth.second + "\r\n";
        if (chunked) {
            req += "Transfer-Encoding: chunked\r\n\r\n";
            for (std::size_t at = 0; at < body.size(); at += 65536) {
                std::string piece = body.substr(at, 65536);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                req += size + piece + "\r\n";
            }
            req += "0\r\n\r\n";
        } else {
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        if (!c.send_raw(req)) return std::nullopt;
        return c.read_response();
    }
};

}  // namespace

TEST_F(Http, PingRoute) {
    http_client c(port);
    auto r = c.request("GET", "/api/v1/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, liveness);
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_TRUE(r->header("date").has_value());
    for (const char* absent : {"access-control-allow-origin", "www-authenticate", "cache-control", "mcp-session-id"})
        EXPECT_FALSE(r->header(absent).has_value()) << absent;

    auto wrong = c.request("GET", "/api/v1/ping?x=1", {{"Authorization", "Bearer nope"}});
    EXPECT_EQ(wrong->status, 200);
    EXPECT_EQ(wrong->body, liveness);

    auto head = c.request("HEAD", "/api/v1/ping");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), std::optional<std::string>(std::to_string(liveness.size())));
    // No body bytes followed: the next answer on the same connection starts cleanly.
    EXPECT_EQ(c.request("GET", "/api/v1/ping")->body, liveness);

    auto post = c.request("POST", "/api/v1/ping");
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->header("allow"), std::optional<std::string>("GET,HEAD"));
    EXPECT_EQ(post->body, "");
}

TEST_F(Http, RoutingAnswers) {
    http_client c(port);
    for (const char* method : {"GET", "HEAD", "OPTIONS", "DELETE", "PUT"}) {
        auto r = c.request(method, "/mcp");
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(r->status, 405) << method;
        EXPECT_EQ(r->header("allow"), std::optional<std::string>("POST")) << method;
    }
    for (const char* path : {"/mcp/", "/", "/MCP", "/api/v1/ping/", "/api/v1/pingx"}) {
        auto r = c.request("GET", path);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, "") << path;
    }
    // A body that no route reads: answered, then the connection is closed.
    auto unread = c.request("POST", "/mcp/", {auth}, ping_request);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->status, 404);
    EXPECT_EQ(unread->header("connection"), std::optional<std::string>("close"));
    EXPECT_TRUE(c.closed_by_peer());
    http_client c2(port);
    auto q = c2.request("POST", "/mcp?session=1", {auth}, ping_request);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->body, ping_reply);
}

TEST_F(Http, TokenCheck) {
    http_client c(port);
    struct row {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const row rows[] = {
        {{}, 401},
        {{{"Authorization", "bearer " + token}}, 401},
        {{{"Authorization", "Bearer\t" + token}}, 401},
        {{{"Authorization", "Bearer " + token.substr(0, 36) + "0"}}, 401},
        {{{"Authorization", "Bearer " + token + "\xC3\xA9"}}, 401},
        {{{"authorization", "Bearer " + token}}, 200},
        {{{"AUTHORIZATION", "Bearer    " + token + " \t "}}, 200},
        {{{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + token}}, 401},
        {{{"Authorization", "Bearer " + token}, {"Authorization", "Bearer wrong"}}, 200},
        {{auth, {"Content-Type", "text/plain"}}, 200},
    };
    for (const auto& r : rows) {
        auto a = c.request("POST", "/mcp", r.headers, ping_request);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, r.status) << (r.headers.empty() ? "<none>" : r.headers[0].second);
        if (r.status == 401) {
            EXPECT_EQ(a->body, "{\"error\":\"unauthorized\",\"hint\":\"Authorization: Bearer <token>\"}");
            EXPECT_EQ(a->header("content-type"), std::optional<std::string>("application/json"));
            EXPECT_FALSE(a->header("www-authenticate").has_value());
        } else {
            EXPECT_EQ(a->body, ping_reply);
        }
    }
}

TEST_F(Http, BodyLimits) {
    std::string at_limit = ping_request + std::string(1'048'576 - ping_request.size(), ' ');
    std::string over_handler = at_limit + " ";
    std::string over_server = ping_request + std::string(2'097'153 - ping_request.size(), ' ');
    const std::string framework_413 = "Failed to buffer the request body: length limit exceeded";
    struct row {
        const std::string* body;
        bool with_token;
        bool chunked;
        int status;
        std::string expected;
    };
    const row rows[] = {
        {&at_limit, true, false, 200, ping_reply},
        {&at_limit, true, true, 200, ping_reply},
        {&over_handler, true, false, 413, "{\"error\":\"body too large\"}"},
        {&over_handler, true, true, 413, "{\"error\":\"body too large\"}"},
        {&over_handler, false, false, 401, "{\"error\":\"unauthorized\",\"hint\":\"Authorization: Bearer <token>\"}"},
        {&over_server, true, false, 413, framework_413},
        {&over_server, false, false, 413, framework_413},
        {&over_server, true, true, 413, framework_413},
        {&over_server, false, true, 413, framework_413},
    };
    for (const auto& r : rows) {
        http_client c(port);
        auto a = post_mcp(c, *r.body, r.with_token, r.chunked);
        ASSERT_TRUE(a) << r.body->size();
        EXPECT_EQ(a->status, r.status) << r.body->size() << (r.chunked ? " chunked" : "")
                                       << (r.with_token ? "" : " no token");
        EXPECT_EQ(a->body, r.expected) << r.body->size();
        if (r.expected == framework_413) {
            EXPECT_EQ(a->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8"));
        }
    }
}

TEST_F(Http, BodiesThatCannotBeCollected) {
    {
        http_client c(port);
        std::string bad = "{\"id\":1,\"method\":\"ping\",\"x\":\"\xFF\"}";
        auto a = post_mcp(c, bad, false);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 400);
        EXPECT_EQ(a->body, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 29");
        EXPECT_EQ(a->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8"));
    }
    {
        http_client c(port);
        c.send_raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth.first + ": " + auth.second +
                   "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
        auto a = c.read_response();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 400);
        EXPECT_EQ(a->body.rfind("Failed to buffer the request body: ", 0), 0u) << a->body;
    }
    {
        // A byte-order mark decodes as UTF-8 and then fails the JSON parse.
        http_client c(port);
        auto a = post_mcp(c, "\xEF\xBB\xBF" + ping_request);
        EXPECT_EQ(a->status, 200);
        EXPECT_NE(a->body.find("-32700"), std::string::npos);
        auto empty = post_mcp(c, "");
        EXPECT_EQ(empty->status, 200);
        EXPECT_NE(empty->body.find("\"id\":null"), std::string::npos);
    }
}

// The trailer fields of a chunked body count against the header's limit: a field too long for
// the parser (which used to end the process) is refused before the parser sees it, with or
// without the token, and the server goes on answering.
TEST_F(Http, TrailersCountAgainstTheHeaderLimit) {
    const std::string refused = "Failed to buffer the request body: trailer fields too large";
    for (const std::string& field : {"X: " + std::string(65'534, 'a'), std::string(65'534, 'X') + ": a"}) {
        for (bool with_token : {false, true}) {
            http_client c(port);
            std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
            if (with_token) req += auth.first + ": " + auth.second + "\r\n";
            c.send_raw(req + "\r\n2\r\n{}\r\n0\r\n" + field + "\r\n\r\n");
            auto a = c.read_response();
            ASSERT_TRUE(a) << with_token;
            EXPECT_EQ(a->status, 431) << with_token;
            EXPECT_EQ(a->body, refused);
            EXPECT_EQ(a->header("connection"), std::optional<std::string>("close"));
            http_client next(port);
            auto r = next.request("GET", "/api/v1/ping");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, liveness);
        }
    }
    // Short trailer fields are read and ignored.
    http_client c(port);
    c.send_raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth.first + ": " + auth.second +
               "\r\nTransfer-Encoding: chunked\r\n\r\n" + "28\r\n" + ping_request +
               "\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n");
    auto a = c.read_response();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, ping_reply);
}

TEST_F(Http, ExpectContinueAndPlainHttp10) {
    http_client c(port);
    std::string body = ping_request;
    c.send_raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n" + auth.first + ": " + auth.second +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto a = c.read_response();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, ping_reply);
    http_client old(port);
    old.send_raw("GET /api/v1/ping HTTP/1.0\r\n\r\n");
    auto r = old.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, liveness);
    EXPECT_TRUE(old.closed_by_peer());
}

namespace {

// The server's end of each open connection to `port` in this process (the listener left out).
std::vector<int> server_ends(std::uint16_t port) {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) fds.push_back(fd);
    }
    return fds;
}

}  // namespace

// Answers on a kept connection go out at once: the server turns Nagle's algorithm off on every
// connection it takes (with it, each answer would wait for the client's delayed acknowledgement,
// tens of milliseconds; `make bench` measures the keep-alive round trip against the ping).
TEST_F(Http, KeepAliveConnectionsSendWithoutDelay) {
    http_client c(port);
    for (int i = 0; i < 3; ++i) {
        auto r = c.request("POST", "/mcp", {auth},
                           "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"get_stats\"}}");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    const auto ends = server_ends(port);
    ASSERT_EQ(ends.size(), 1u) << "one kept connection served every request";
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(::getsockopt(ends[0], IPPROTO_TCP, TCP_NODELAY, &on, &size), 0) << std::strerror(errno);
    EXPECT_NE(on, 0);
}

TEST_F(Http, WritesEmitTheChangeEventToPages) {
    std::atomic<int> native{0};
    application.events().listen(data_changed_event, [&](const mirv::json&) { ++native; });
    application.events().listen_page("main", data_changed_event);
    http_client c(port);
    auto r = c.request(
        "POST", "/mcp", {auth},
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"create_task\",\"arguments\":{\"title\":\"t\"}}}");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("\"ok\":true"), std::string::npos);
    EXPECT_EQ(native, 1);
    ASSERT_EQ(platform.scripts.size(), 1u);
    EXPECT_EQ(platform.scripts[0].first, "main");
    EXPECT_NE(platform.scripts[0].second.find("mirv://agent-data-changed"), std::string::npos);
    db_view v(dir.path() / "mirv.db");
    EXPECT_EQ(v.text("SELECT title FROM tasks"), "t");
}

TEST_F(Http, ShutdownFinishesRequestsInFlightAndClosesTheRest) {
    db_view lock(dir.path() / "mirv.db");
    lock.run("BEGIN EXCLUSIVE");
    http_client idle(port);
    ASSERT_TRUE(idle.request("GET", "/api/v1/ping"));
    http_client busy(port);
    const std::string write =
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"create_task\",\"arguments\":{\"title\":\"late\"}}}";
    ASSERT_TRUE(busy.send_raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth.first + ": " + auth.second +
                              "\r\nContent-Length: " + std::to_string(write.size()) + "\r\n\r\n" + write));
    ASSERT_TRUE(server->wait_requests_in_flight(1, std::chrono::seconds(60)));  // the write waits for the lock

    testing::internal::CaptureStderr();
    server->stop();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[agent] shutdown\n");
    EXPECT_FALSE(server->listening());
    // The listener is closed at once: nothing answers new connections.
    http_client refused(port);
    EXPECT_FALSE(refused.connected());
    // The idle connection is closed; the busy one is answered at once, while the lock is still
    // held: its write waited for it and is not run (nothing of it is written).
    EXPECT_TRUE(idle.closed_by_peer());
    auto r = busy.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("retry-after"), std::optional<std::string>("1"));
    EXPECT_EQ(r->header("connection"), std::optional<std::string>("close"));
    EXPECT_EQ(r->body, "{\"error\":{\"code\":-32001,\"message\":\"" + std::string(stopped_refusal) +
                           "\"},\"id\":1,\"jsonrpc\":\"2.0\"}");
    EXPECT_TRUE(server->wait_ended(std::chrono::seconds(60)));
    EXPECT_EQ(server->requests_in_flight(), 0);
    lock.run("COMMIT");
    EXPECT_EQ(lock.integer("SELECT COUNT(*) FROM tasks"), 0);
    server.reset();
}

// What a stop leaves, read the moment the wait for it returns: every connection of the pool has
// closed, the last one's checkpoint has copied the log into the file, and the note of the logs
// beside the store no longer says that the program writes them.
TEST_F(Http, AStopEndsOnceTheDatabaseConnectionsHaveClosed) {
    const auto folder = std::filesystem::canonical(dir.path());
    const auto note = folder / ".mirv.db.logs";
    const auto wal = folder / "mirv.db-wal";
    // Two writes at once, on two connections of the pool, and a read.
    {
        http_client a(port), b(port);
        const std::string create =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_task","arguments":{"title":"t"}}})";
        const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth.first + ": " + auth.second +
                                    "\r\nContent-Length: " + std::to_string(create.size()) + "\r\n\r\n" + create;
        ASSERT_TRUE(a.send_raw(request));
        ASSERT_TRUE(b.send_raw(request));
        for (auto* c : {&a, &b}) {
            auto r = c->read_response();
            ASSERT_TRUE(r);
            EXPECT_NE(r->body.find("\"isError\":false"), std::string::npos) << r->body;
        }
        auto listed = a.request(
            "POST", "/mcp", {auth},
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_tasks","arguments":{}}})");
        ASSERT_TRUE(listed);
    }
    // While it runs, what it committed is in the log, and the note says the program writes it.
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
    EXPECT_NE(read_file(note).find("\nwriting 1\n"), std::string::npos);

    testing::internal::CaptureStderr();
    server->stop();
    const bool ended = server->wait_ended(std::chrono::seconds(60));
    // Read at once, before anything else runs.
    std::error_code ec;
    const auto wal_size = std::filesystem::exists(wal, ec) ? std::filesystem::file_size(wal, ec) : 0;
    const std::string note_text = std::filesystem::exists(note, ec) ? read_file(note) : "";
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(wal_size, 0u) << "the log was not copied into the file";
    // No note at all (no log with something in it left), or one that says nothing writes.
    EXPECT_EQ(note_text.find("\nwriting 1\n"), std::string::npos) << note_text;
    server.reset();
    EXPECT_EQ(db_view(folder / "mirv.db").integer("SELECT COUNT(*) FROM tasks WHERE title = 't'"), 2);
}

TEST(HttpStart, FailuresBeforeListening) {
    temp_dir dir;
    mirv::fake_platform platform;
    mirv::app application{platform};
    mirv::agent_config config;
    config.token = token;
    auto missing = start_server(&application, config, dir.path() / "mirv.db", "127.0.0.1", 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "数据库不存在：" + (dir.path() / "mirv.db").string());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "mirv.db"));

    write_file(dir.path() / "mirv.db", "not a database, just text that is long enough to have a header..........");
    auto junk = start_server(&application, config, dir.path() / "mirv.db", "127.0.0.1", 0);
    ASSERT_FALSE(junk.ok());
    EXPECT_NE(junk.error_text().find("not a database"), std::string::npos) << junk.error_text();

    std::filesystem::remove(dir.path() / "mirv.db");
    make_db(dir.path() / "mirv.db");
    port_holder taken;
    testing::internal::CaptureStderr();
    auto bound = start_server(&application, config, dir.path() / "mirv.db", "127.0.0.1", taken.port);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error_text(), "绑定 127.0.0.1:" + std::to_string(taken.port) + " 失败：Address already in use");
}

namespace {

// The process's resident size: now, and the highest since the last reset_peak().
std::size_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key)));
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A non-blocking upload of `body` to POST /mcp without a token; done once its answer is in.
struct upload {
    int fd = -1;
    std::string head;
    std::size_t sent = 0;
    std::string answer;
    bool finished = false;
};

int connect_nonblocking(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

}  // namespace

// Without the token a body is refused as soon as the header is in: it is read to its end only
// so that the answer is the one a collected body would get (413 over the limit, 400 for bytes
// that are not UTF-8), and never kept. 500 such uploads of almost 2 MiB each, up to 200 at
// once, leave the resident size less than 64 MiB above where it was.
TEST_F(Http, UnauthenticatedUploadsStayInBoundedMemory) {
    const std::string body(2'000'000, 'x');
    const std::string head =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::size_t base_kib = status_kib("VmRSS:");
    reset_peak();
    int unauthorized = 0, busy = 0, started = 0;
    std::vector<upload> open;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (unauthorized < 500 && std::chrono::steady_clock::now() < deadline) {
        while (open.size() < 200 && started < 2000) {
            open.push_back(upload{connect_nonblocking(port), head});
            ++started;
        }
        std::vector<pollfd> fds;
        for (const auto& u : open)
            fds.push_back({u.fd, static_cast<short>(POLLIN | (u.sent < head.size() + body.size() ? POLLOUT : 0)), 0});
        ASSERT_GE(::poll(fds.data(), fds.size(), 10'000), 0);
        for (std::size_t i = 0; i < open.size(); ++i) {
            upload& u = open[i];
            if ((fds[i].revents & POLLOUT) && u.sent < head.size() + body.size()) {
                const std::string& part = u.sent < head.size() ? u.head : body;
                std::size_t at = u.sent < head.size() ? u.sent : u.sent - head.size();
                ssize_t n = ::send(u.fd, part.data() + at, part.size() - at, MSG_NOSIGNAL);
                if (n > 0)
                    u.sent += static_cast<std::size_t>(n);
                else if (errno != EAGAIN)
                    u.finished = true;
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                ssize_t n = ::recv(u.fd, buf, sizeof buf, 0);
                if (n > 0)
                    u.answer.append(buf, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EAGAIN)
                    u.finished = true;
                if (u.answer.find("\r\n\r\n") != std::string::npos &&
                    (u.answer.find("}") != std::string::npos || u.answer.rfind("HTTP/1.1 503", 0) == 0))
                    u.finished = true;
            }
        }
        for (std::size_t i = open.size(); i-- > 0;) {
            if (!open[i].finished) continue;
            if (open[i].answer.rfind("HTTP/1.1 401", 0) == 0) {
                ++unauthorized;
                EXPECT_EQ(open[i].sent, head.size() + body.size());
            } else {
                ++busy;
            }
            ::close(open[i].fd);
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (auto& u : open) ::close(u.fd);
    EXPECT_GE(unauthorized, 500) << "refused as busy: " << busy;
    const std::size_t peak_kib = status_kib("VmHWM:");
    RecordProperty("peak_growth_kib", std::to_string(peak_kib > base_kib ? peak_kib - base_kib : 0));
    EXPECT_LT(peak_kib, base_kib + 64 * 1024) << "resident before " << base_kib << " KiB, peak " << peak_kib << " KiB";
}

// Idle connections no longer take every descriptor: with the soft limit at 1,024 and 1,100
// connections that never send a byte, the process can still open files, and the server
// still answers once the idle ones are gone.
TEST_F(Http, IdleConnectionsLeaveDescriptorsForTheRestOfTheProgram) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The idle clients, in a process of their own with descriptors enough.
        rlimit mine = saved;
        mine.rlim_cur = mine.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &mine);
        int opened = 0;
        for (int i = 0; i < 1100; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++opened;
        }
        char c = opened == 1100 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    {
        // Connections are taken from the queue in order: once this one is answered, the server
        // has taken (or closed) every idle one before it. Without the token, among so many
        // others, it may be turned away.
        http_client probe(port);
        auto r = probe.request("GET", "/api/v1/ping");
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->status == 200 || r->status == 503) << r->status;
    }
    std::vector<int> files;
    for (int i = 0; i < 200; ++i) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        files.push_back(fd);
    }
    EXPECT_EQ(files.size(), 200u) << "descriptors left with 1,100 idle connections open";
    for (int fd : files) ::close(fd);
    db_view still(dir.path() / "mirv.db");
    EXPECT_EQ(still.integer("SELECT COUNT(*) FROM tasks"), 0);
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    http_client after(port);
    auto r = after.request("GET", "/api/v1/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// Requests that a web page could make through a browser (a foreign Origin, or a DNS name
// rebound to this machine in Host) are refused, and so is a transfer coding other than chunked.
TEST_F(Http, ForeignOriginHostAndTransferCodings) {
    struct row {
        std::string extra_headers;
        int status;
        std::string body;
    };
    const std::string forbidden_origin = "{\"error\":\"forbidden origin\"}";
    const std::string forbidden_host = "{\"error\":\"forbidden host\"}";
    const row rows[] = {
        {"Origin: http://evil.example\r\n", 403, forbidden_origin},
        {"Origin: http://evil.example:7717\r\n", 403, forbidden_origin},
        {"Origin: null\r\n", 403, forbidden_origin},
        {"Origin: http://127.0.0.1.evil.example\r\n", 403, forbidden_origin},
        {"Origin: http://localhost:3000\r\n", 200, ping_reply},
        {"Origin: http://127.0.0.1\r\n", 200, ping_reply},
        {"Origin: http://[::1]:8080\r\n", 200, ping_reply},
    };
    for (const auto& r : rows) {
        http_client c(port);
        c.send_raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + r.extra_headers +
                   auth.first + ": " + auth.second + "\r\nContent-Length: " + std::to_string(ping_request.size()) +
                   "\r\n\r\n" + ping_request);
        auto a = c.read_response();
        ASSERT_TRUE(a) << r.extra_headers;
        EXPECT_EQ(a->status, r.status) << r.extra_headers;
        EXPECT_EQ(a->body, r.body) << r.extra_headers;
    }
    for (const std::string& host :
         std::vector<std::string>{"evil.example", "evil.example:" + std::to_string(port), "10.0.0.1", "[::2]:80",
                                  "127.0.0.1:x", "localhost.evil.example"}) {
        http_client c(port);
        c.send_raw("GET /api/v1/ping HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        auto a = c.read_response();
        ASSERT_TRUE(a) << host;
        EXPECT_EQ(a->status, 403) << host;
        EXPECT_EQ(a->body, forbidden_host) << host;
    }
    for (const std::string& host : std::vector<std::string>{"127.0.0.1", "localhost:" + std::to_string(port),
                                                            "LOCALHOST", "127.1.2.3:9", "[::1]:1"}) {
        http_client c(port);
        c.send_raw("GET /api/v1/ping HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        auto a = c.read_response();
        ASSERT_TRUE(a) << host;
        EXPECT_EQ(a->status, 200) << host;
    }
    for (const char* coding : {"gzip", "gzip, chunked", "identity"}) {
        http_client c(port);
        c.send_raw(std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n") + auth.first + ": " + auth.second +
                   "\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + ping_request);
        auto a = c.read_response();
        ASSERT_TRUE(a) << coding;
        EXPECT_EQ(a->status, 400) << coding;
        EXPECT_EQ(a->header("connection"), std::optional<std::string>("close")) << coding;
    }
}

// With LAN access on, other machines name this one by its own address.
TEST(HttpLan, AnyHostWhenTheLanIsAllowed) {
    temp_dir dir;
    make_db(dir.path() / "mirv.db");
    mirv::fake_platform platform;
    mirv::app application{platform};
    mirv::agent_config config;
    config.token = token;
    config.allow_lan = true;
    testing::internal::CaptureStderr();
    auto s = start_server(&application, config, dir.path() / "mirv.db", "127.0.0.1", 0);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << s.error_text();
    http_client c((*s)->bound_port());
    c.send_raw("GET /api/v1/ping HTTP/1.1\r\nHost: 192.168.1.20:7717\r\n\r\n");
    auto a = c.read_response();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    c.send_raw("GET /api/v1/ping HTTP/1.1\r\nHost: 192.168.1.20:7717\r\nOrigin: http://192.168.1.20:7717\r\n\r\n");
    auto o = c.read_response();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 403);
    testing::internal::CaptureStderr();
    (*s)->stop();
    EXPECT_TRUE((*s)->wait_ended(std::chrono::seconds(60)));
    testing::internal::GetCapturedStderr();
}

// A database written by a newer version is refused before anything could change it.
TEST(HttpStart, ANewerDatabaseIsLeftAsItIs) {
    temp_dir dir;
    const auto file = dir.path() / "mirv.db";
    {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        exec(db, "CREATE TABLE tasks (id INTEGER PRIMARY KEY, title TEXT); PRAGMA user_version = 9;");
        sqlite3_close(db);
    }
    const std::string before = read_file(file);
    mirv::fake_platform platform;
    mirv::app application{platform};
    mirv::agent_config config;
    config.token = token;
    auto s = start_server(&application, config, file, "127.0.0.1", 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error_text(), "数据库由更新版本的岚 Mirv 创建（数据版本 9），本版本不会打开它：" + file.string());
    EXPECT_EQ(read_file(file), before);
    EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
}

// The version is read without writing: a write-ahead log that a newer version left beside the
// file, holding pages not yet copied into it, stays as it is, and so does the file.
TEST(HttpStart, ANewerDatabaseInWalModeIsLeftAsItIs) {
    temp_dir dir;
    const auto file = dir.path() / "mirv.db";
    const auto wal = std::filesystem::path(file.string() + "-wal");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        exec(db,
             "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
             "CREATE TABLE tasks (id INTEGER PRIMARY KEY, title TEXT); INSERT INTO tasks (title) VALUES ('来自新版本');"
             "PRAGMA user_version = 9;");
        // Closed as a process that ends would leave it: the log not copied back.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close(db);
    }
    ASSERT_TRUE(std::filesystem::exists(wal));
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    const std::string db_before = read_file(file), wal_before = read_file(wal);
    mirv::fake_platform platform;
    mirv::app application{platform};
    mirv::agent_config config;
    config.token = token;
    auto s = start_server(&application, config, file, "127.0.0.1", 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error_text(), "数据库由更新版本的岚 Mirv 创建（数据版本 9），本版本不会打开它：" + file.string());
    EXPECT_TRUE(read_file(file) == db_before) << "mirv.db changed";
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_TRUE(read_file(wal) == wal_before) << "mirv.db-wal changed";
}

// mirv.db moved away while the server runs, and a new one made in its place: the pooled
// connections of the old file are not used again, and an acknowledged write is in the new file,
// never in the moved one. With no file in its place (the file deleted, or its folder renamed
// away), a write is refused in the pages' words, not acknowledged.
TEST_F(Http, ThePoolFollowsTheFileAtTheStoresPath) {
    const auto db = dir.path() / "mirv.db";
    auto create = [&](const std::string& title) {
        http_client c(port);
        const std::string body =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_task","arguments":{"title":")" +
            title + R"("}}})";
        auto r = c.request("POST", "/mcp", {auth}, body);
        return r ? r->body : std::string();
    };
    ASSERT_NE(create("before").find("\"isError\":false"), std::string::npos);
    std::filesystem::rename(db, dir.path() / "moved.db");
    for (const char* suffix : {"-wal", "-shm"}) {
        std::error_code ec;
        std::filesystem::rename(db.string() + suffix, dir.path() / (std::string("moved.db") + suffix), ec);
    }
    make_db(db);
    for (int i = 0; i < 3; ++i) {
        const std::string answer = create("after " + std::to_string(i));
        EXPECT_NE(answer.find("\"isError\":false"), std::string::npos) << answer;
    }
    EXPECT_EQ(db_view(db).integer("SELECT COUNT(*) FROM tasks WHERE title LIKE 'after %'"), 3);
    EXPECT_EQ(db_view(dir.path() / "moved.db").integer("SELECT COUNT(*) FROM tasks WHERE title LIKE 'after %'"), 0);

    const std::string gone =
        std::string(mirv::replaced_refusal) + "（数据库文件已被移走或删除，这个位置现在没有数据库文件：";
    std::filesystem::remove(db);
    const std::string refused = create("nowhere");
    EXPECT_EQ(refused.find("\"isError\":false"), std::string::npos) << refused;
    EXPECT_NE(refused.find(gone + db.string() + "）"), std::string::npos) << refused;
    EXPECT_EQ(db_view(dir.path() / "moved.db").integer("SELECT COUNT(*) FROM tasks WHERE title = 'nowhere'"), 0);

    make_db(db);
    ASSERT_NE(create("back").find("\"isError\":false"), std::string::npos);
    const auto away = std::filesystem::path(dir.path().string() + "-away");
    std::filesystem::rename(dir.path(), away);
    const std::string folder_gone = create("no folder");
    std::filesystem::rename(away, dir.path());
    EXPECT_NE(folder_gone.find(gone + db.string() + "）"), std::string::npos) << folder_gone;
    EXPECT_EQ(db_view(db).integer("SELECT COUNT(*) FROM tasks WHERE title = 'no folder'"), 0);
}

namespace {

// 200 tasks with notes of 6,000 bytes: a batch of six full lists is a reply of about 15 MB, far
// more than the system's buffers of a connection whose client does not read take in.
const std::string six_full_lists = [] {
    std::string batch = "[";
    for (int i = 1; i <= 6; ++i)
        batch += (i > 1 ? "," : "") + std::string("{\"jsonrpc\":\"2.0\",\"id\":") + std::to_string(i) +
                 ",\"method\":\"tools/call\",\"params\":{\"name\":\"list_tasks\",\"arguments\":{\"limit\":200}}}";
    return batch + "]";
}();

void fill_long_notes(const std::filesystem::path& db) {
    db_view(db).run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO tasks (title, note, created_at, updated_at) "
        "SELECT 'task ' || i, replace(hex(zeroblob(3000)), '0', 'x'), 1, 1 FROM n");
}

std::string post_text(const std::string& body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A create_task call of that id and title.
std::string create_request(const std::string& id, const std::string& title) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id +
           "\",\"method\":\"tools/call\",\"params\":{\"name\":\"create_task\",\"arguments\":{\"title\":\"" + title +
           "\"}}}";
}

// A connection whose client takes in little (a small receive buffer) and reads nothing until
// asked to.
struct non_reader {
    int fd = -1;
    explicit non_reader(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // Only a hang ends a read here.
        timeval tv{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    ~non_reader() { ::close(fd); }
    // Sends all of `bytes` in one call: requests sent together arrive together.
    bool send(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads `n` bytes (fewer when the connection ends first).
    std::string take(std::size_t n) {
        std::string got;
        char chunk[4096];
        while (got.size() < n) {
            ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, n - got.size()), 0);
            if (r <= 0) break;
            got.append(chunk, static_cast<std::size_t>(r));
        }
        return got;
    }
    // Waits until something has arrived, or the connection has ended.
    bool readable() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 60'000) == 1;
    }
    // Everything the server sent, up to its end of the connection.
    std::string read_to_end() {
        std::string all;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            all.append(chunk, static_cast<std::size_t>(n));
        }
        return all;
    }
};

// Waits for the server to hold `n` open connections to `port` (for at most 60 s: only a hang ends
// there).
bool server_holds(std::uint16_t port, std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (server_ends(port).size() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

namespace {

// The answers in `text` (as received, one after another): status and body of each; the last one
// cut short when the connection ended inside it (`whole` false).
struct received_answer {
    int status = 0;
    std::string body;
    bool whole = false;
};
std::vector<received_answer> answers_in(const std::string& text) {
    std::vector<received_answer> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        const std::string head = text.substr(at, end - at);
        received_answer a;
        a.status = std::atoi(head.substr(9, 3).c_str());
        std::size_t length = 0;
        for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
            if (auto p = head.find(name); p != std::string::npos)
                length = std::stoul(head.substr(p + std::strlen(name)));
        a.body = text.substr(end + 4, length);
        a.whole = a.body.size() == length;
        out.push_back(std::move(a));
        at = end + 4 + length;
    }
    return out;
}

// The deadline of a whole reply, as the server asks this program for it.
std::atomic<long> whole_reply_ms{reply_deadline.count()};

}  // namespace

std::chrono::milliseconds mirv::agent::agent_test_hooks::whole_reply_deadline() {
    return std::chrono::milliseconds(whole_reply_ms.load());
}

// A reply paused for longer than the stall limit, on a server whose places and reply room nobody
// needs, is not cut off: it arrives whole once its client reads again (a garbage-collection
// pause, a debugger, a swapping machine), on a connection with nothing outstanding (stall limit
// 2 s) and on one with a request sent behind it (250 ms), which is answered after it.
TEST_F(Http, AReplyPausedPastTheStallLimitArrivesWholeWhileNobodyNeedsItsPlace) {
    fill_long_notes(dir.path() / "mirv.db");
    http_client whole_one(port);
    auto expected = post_mcp(whole_one, six_full_lists);
    ASSERT_TRUE(expected);
    ASSERT_GT(expected->body.size(), 12u * 1024 * 1024);
    const std::string last_ping =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + token +
        "\r\nContent-Length: " + std::to_string(ping_request.size()) + "\r\n\r\n" + ping_request;
    const std::string last_lists =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " + token +
        "\r\nContent-Length: " + std::to_string(six_full_lists.size()) + "\r\n\r\n" + six_full_lists;
    for (const bool behind : {false, true}) {
        SCOPED_TRACE(behind ? "a request behind it" : "nothing outstanding");
        non_reader paused(port);
        ASSERT_TRUE(paused.send(behind ? post_text(six_full_lists) + last_ping : last_lists));
        std::string got = paused.take(64 * 1024);
        ASSERT_EQ(got.size(), 64u * 1024);
        // The server itself finds it stalled: its client has taken nothing for the stall limit.
        ASSERT_TRUE(server->wait_replies_stalled(1, std::chrono::seconds(60)));
        got += paused.read_to_end();
        const auto answers = answers_in(got);
        ASSERT_EQ(answers.size(), behind ? 2u : 1u) << got.substr(0, 200);
        EXPECT_EQ(answers[0].status, 200);
        EXPECT_TRUE(answers[0].body == expected->body) << answers[0].body.size() << " of " << expected->body.size();
        if (behind) {
            EXPECT_EQ(answers[1].status, 200);
            EXPECT_EQ(answers[1].body, ping_reply);
        }
    }
}

// A whole reply is written within its deadline: one that its client never takes, and one that its
// client takes in a byte at a time, are cut off then (their connections close), and the request
// sent behind the one never taken is never read.
TEST_F(Http, AWholeReplyHasADeadlineThatATricklingReaderMeetsToo) {
    fill_long_notes(dir.path() / "mirv.db");
    whole_reply_ms = 3000;
    struct restore {
        ~restore() { whole_reply_ms = reply_deadline.count(); }
    } restored;
    non_reader never(port), trickle(port);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(never.send(post_text(six_full_lists) + post_text(ping_request)));
    ASSERT_TRUE(trickle.send(post_text(six_full_lists)));
    ASSERT_TRUE(server_holds(port, 2));
    // A byte every 50 ms, for as long as the server keeps either connection.
    std::string trickled;
    while (!server_ends(port).empty()) {
        const std::string byte = trickle.take(1);
        ASSERT_EQ(byte.size(), 1u);
        trickled += byte;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client's own pace
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(3000));
    trickled += trickle.read_to_end();
    EXPECT_EQ(trickled.rfind("HTTP/1.1 200 ", 0), 0u) << trickled.substr(0, 200);
    EXPECT_LT(trickled.size(), 12u * 1024 * 1024) << "the reply was cut off, not sent whole";
    const std::string got = never.read_to_end();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << "only the first request was answered";
    EXPECT_EQ(got.find(ping_reply), std::string::npos);
    EXPECT_LT(got.size(), 12u * 1024 * 1024) << "the reply was cut off, not sent whole";
    // The server goes on: the same request, read, is answered whole.
    http_client reader(port);
    auto r = post_mcp(reader, six_full_lists);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_GT(r->body.size(), 12u * 1024 * 1024);
}

// With every place taken, a newcomer gets the place of a connection whose client has stalled (taken
// nothing of its reply for the stall limit). With every other place held by a kept connection
// between requests (with the token), each of which has asked nothing since its answer for the stall
// limit (its client may never have read that answer: the system took it in whole), the newcomer
// gets the place of the one that has asked nothing for longest; the others are still served.
TEST_F(Http, APlaceHeldByAStalledReplyOrAKeptConnectionThatAsksNothingGoesToANewcomer) {
    fill_long_notes(dir.path() / "mirv.db");
    std::vector<std::unique_ptr<http_client>> kept;
    for (int i = 0; i < 127; ++i) {
        kept.push_back(std::make_unique<http_client>(port));
        auto r = kept.back()->request("GET", "/api/v1/ping", {auth});
        ASSERT_TRUE(r) << "kept connection " << i;
        ASSERT_EQ(r->status, 200);
    }
    non_reader staller(port);
    ASSERT_TRUE(staller.send(post_text(six_full_lists)));
    ASSERT_TRUE(server->wait_replies_stalled(1, std::chrono::seconds(60)));
    ASSERT_TRUE(server->wait_connections_idle(127, std::chrono::seconds(60)));
    ASSERT_EQ(server_ends(port).size(), 128u);

    // The stalled reply goes first.
    http_client newcomer(port);
    auto r = post_mcp(newcomer, ping_request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, ping_reply);
    EXPECT_LT(staller.read_to_end().size(), 12u * 1024 * 1024) << "the stalled reply was cut off";

    // Then one kept connection that has asked nothing (the one whose answer the server saw go out
    // first): it is closed, and the others are still served.
    http_client late(port);
    auto in = late.request("GET", "/api/v1/ping", {auth});
    ASSERT_TRUE(in);
    EXPECT_EQ(in->status, 200);
    std::vector<pollfd> ends;
    for (const auto& c : kept) ends.push_back(pollfd{c->fd(), POLLIN, 0});
    ASSERT_GE(::poll(ends.data(), ends.size(), 60'000), 1);
    std::vector<std::size_t> closed;
    for (std::size_t i = 0; i < ends.size(); ++i)
        if (ends[i].revents != 0) closed.push_back(i);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(kept[closed[0]]->closed_by_peer());
    auto again = kept[closed[0] == 0 ? 1 : 0]->request("GET", "/api/v1/ping", {auth});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

namespace {

// The moments of one race, as the server's test hooks see them: the workers held as they take
// their first requests, the place of a queued request given to a newcomer, and that request taken
// by a worker after all.
struct race_hooks {
    std::mutex m;
    std::condition_variable cv;
    bool active = false;
    int holding = 0;              // workers held
    bool let_workers_go = false;  // the test lets them go
    bool place_taken = false;     // the accept loop chose a connection to close for a newcomer
    bool dropped_taken = false;   // a worker took the request of that connection
    int dropped = 0;              // requests taken back that workers took (and did not run)
    bool close_it = false;        // the test lets the accept loop close it

    template <class P>
    bool wait(P reached) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), reached);
    }
    void set(bool race_hooks::*flag) {
        std::lock_guard<std::mutex> lock(m);
        this->*flag = true;
        cv.notify_all();
    }
};
race_hooks race;

// The race hooks at work for one test: from the start, with nothing seen yet, to the end, when
// every worker and the accept loop go on.
struct race_watched {
    race_watched() {
        std::lock_guard<std::mutex> lock(race.m);
        race.holding = race.dropped = 0;
        race.let_workers_go = race.place_taken = race.dropped_taken = race.close_it = false;
        race.active = true;
    }
    ~race_watched() {
        std::lock_guard<std::mutex> lock(race.m);
        race.active = false;
        race.let_workers_go = race.close_it = true;
        race.cv.notify_all();
    }
};

}  // namespace

void mirv::agent::agent_test_hooks::request_taken() {
    std::unique_lock<std::mutex> lock(race.m);
    if (!race.active || race.holding == 4) return;
    ++race.holding;
    race.cv.notify_all();
    race.cv.wait(lock, [] { return race.let_workers_go; });
}

void mirv::agent::agent_test_hooks::dropped_request_taken() {
    if (!race.active) return;
    std::lock_guard<std::mutex> lock(race.m);
    race.dropped_taken = true;
    ++race.dropped;
    race.cv.notify_all();
}

void mirv::agent::agent_test_hooks::place_taken() {
    std::unique_lock<std::mutex> lock(race.m);
    if (!race.active) return;
    race.place_taken = true;
    race.cv.notify_all();
    race.cv.wait(lock, [] { return race.close_it; });
}

// A request whose header is in and whose body is on its way keeps its place: with every place so
// held, the server is full, and a newcomer is answered 503 with Retry-After at once (its connection
// closes). Once one of them is answered and then asks nothing for the stall limit, its place goes
// to the next newcomer; a request its client sends on it in that very moment is not run (its
// connection closes before any answer).
TEST_F(Http, AFullServerSaysWhenToComeBackAndARequestSentAsItsPlaceGoesIsNotRun) {
    std::vector<std::unique_ptr<non_reader>> reading;
    for (int i = 0; i < 128; ++i) {
        reading.push_back(std::make_unique<non_reader>(port));
        ASSERT_TRUE(reading.back()->send(
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(ping_request.size()) + "\r\n\r\n"));
        // Its header has been read: the server waits for its body.
        ASSERT_EQ(reading.back()->take(25), "HTTP/1.1 100 Continue\r\n\r\n") << "connection " << i;
    }
    http_client full(port);
    auto busy = full.request("GET", "/api/v1/ping", {auth});
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->header("retry-after"), "1");
    EXPECT_TRUE(full.closed_by_peer());

    // One of them is answered, and is kept.
    non_reader& answered = *reading.front();
    ASSERT_TRUE(answered.send(ping_request));
    std::string got;
    while (got.find(ping_reply) == std::string::npos) {
        std::string more = answered.take(1);
        if (more.empty()) break;
        got += more;
    }
    ASSERT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    ASSERT_NE(got.find(ping_reply), std::string::npos) << got;
    ASSERT_TRUE(server->wait_connections_idle(1, std::chrono::seconds(60)));

    // Its place is given to a newcomer; held there, the accept loop has chosen it but not closed
    // it yet, while its client sends a write on it. (The workers are not held.)
    race_watched at_the_end;
    {
        std::lock_guard<std::mutex> lock(race.m);
        race.holding = 4;
    }
    http_client newcomer(port);
    ASSERT_TRUE(newcomer.send_raw("GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(race.wait([] { return race.place_taken; }));
    ASSERT_TRUE(answered.send(post_text(create_request("late", "sent as its place went"))));
    // The server closes it without an answer, the write not run.
    EXPECT_EQ(answered.read_to_end(), "");
    race.set(&race_hooks::close_it);
    auto r = newcomer.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    db_view view(dir.path() / "mirv.db");
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks"), 0);
}

// A request that waits for a worker behind others on its connection is dropped when its place
// goes to a newcomer. A worker that takes it anyway (before its connection's close has run) never
// answers it as done: its client sees a 503 with Retry-After, or the connection closing, never a
// 200. The race is forced: every worker is held while the place is taken, and the close waits
// until the worker's answer has reached the client.
TEST_F(Http, ARequestDroppedForANewcomerIsNeverAnsweredAsDone) {
    race_watched at_the_end;
    const std::string ping_post = post_text(ping_request);
    std::vector<std::unique_ptr<http_client>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<http_client>(port));
        ASSERT_TRUE(held.back()->send_raw(ping_post));
    }
    ASSERT_TRUE(race.wait([] { return race.holding == 4; }));
    std::vector<std::unique_ptr<http_client>> kept;
    for (int i = 0; i < 123; ++i) {
        kept.push_back(std::make_unique<http_client>(port));
        auto r = kept.back()->request("GET", "/api/v1/ping", {auth});
        ASSERT_TRUE(r) << "kept connection " << i;
        ASSERT_EQ(r->status, 200);
    }
    // Two requests sent together: the first waits for a worker with the second behind it (for
    // less than the request wait: the newcomer comes at once).
    non_reader victim(port);
    ASSERT_TRUE(victim.send(ping_post + ping_post));
    ASSERT_TRUE(server->wait_requests_in_flight(5, std::chrono::seconds(60)));
    ASSERT_TRUE(server_holds(port, 128));

    http_client newcomer(port);
    ASSERT_TRUE(newcomer.send_raw(ping_post));
    ASSERT_TRUE(race.wait([] { return race.place_taken; }));
    race.set(&race_hooks::let_workers_go);
    ASSERT_TRUE(race.wait([] { return race.dropped_taken; }));
    // Whatever the worker answered has reached the client before its connection closes.
    ASSERT_TRUE(victim.readable());
    race.set(&race_hooks::close_it);

    const std::string got = victim.read_to_end();
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 300);
    if (!got.empty()) {
        EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got.substr(0, 300);
        EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << got.substr(0, 300);
    }
    // The held requests and the newcomer's are answered.
    for (auto& c : held) {
        auto r = c->read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, ping_reply);
    }
    auto r = newcomer.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, ping_reply);
}

// Generous room for a busy machine beside a bound of the server's own: only a wait that the bound
// does not end (a request left for a worker that never comes) passes it.
constexpr auto busy_machine_slack = std::chrono::seconds(16);

// Every place of the server held by a connection whose client keeps it open and reads nothing (a
// request, and another sent behind it), and every worker busy (held here): a newcomer still gets
// a place, one of theirs, and its request, which no worker can take, is answered 503 with
// Retry-After within the request wait (never left waiting for a worker) and never run: the write
// it asked for is not made once the workers come free. Neither is any request of the connections
// that held the places answered as done. The held requests are answered once their workers go
// on, and the server answers the next reader whole.
TEST_F(Http, ANewcomerOnAServerHeldByStalledConnectionsIsAnsweredWithinTheWait) {
    fill_long_notes(dir.path() / "mirv.db");
    race_watched at_the_end;
    race.set(&race_hooks::close_it);  // the place is given without waiting
    std::vector<std::unique_ptr<http_client>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<http_client>(port));
        ASSERT_TRUE(held.back()->send_raw(post_text(ping_request)));
    }
    ASSERT_TRUE(race.wait([] { return race.holding == 4; }));
    const std::string one_list = post_text(
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_tasks\","
        "\"arguments\":{\"limit\":200}}}");
    std::vector<std::unique_ptr<non_reader>> stalled;
    for (int i = 0; i < 124; ++i) {
        stalled.push_back(std::make_unique<non_reader>(port));
        ASSERT_TRUE(stalled.back()->send(one_list + one_list));
    }
    ASSERT_TRUE(server->wait_requests_in_flight(128, std::chrono::seconds(60)));

    http_client newcomer(port);
    const std::string write =
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":"
        "\"create_task\",\"arguments\":{\"title\":\"never run\"}}}";
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(newcomer.send_raw(post_text(write)));
    auto r = newcomer.read_response();
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(r) << "no answer";
    EXPECT_LE(took, request_wait + busy_machine_slack);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("retry-after"), "1");
    EXPECT_TRUE(race.wait([] { return race.place_taken; })) << "the newcomer had the place of a stalled connection";
    for (auto& c : stalled) {
        const std::string got = c->read_to_end();
        EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got.substr(0, 200);
    }

    race.set(&race_hooks::let_workers_go);
    for (auto& c : held) {
        auto answer = c->read_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, ping_reply);
    }
    // Every request taken back (the newcomer's and the stalled connections' first ones) reaches a
    // worker, which runs none of them.
    ASSERT_TRUE(race.wait([] { return race.dropped == 125; })) << race.dropped;
    EXPECT_EQ(db_view(dir.path() / "mirv.db").text("SELECT count(*) FROM tasks WHERE title = 'never run'"), "0");
    http_client reader(port);
    auto whole = reader.request("POST", "/mcp", {auth},
                                "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":"
                                "\"list_tasks\",\"arguments\":{\"limit\":200}}}");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(count_of(whole->body, "\"title\":\"task "), 200u);
}

namespace {

const std::string full_list_request =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_tasks\","
    "\"arguments\":{\"limit\":200}}}";

// A connection of the system's usual buffers that sends what it is given and never reads.
struct silent_client {
    int fd = -1;
    explicit silent_client(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    silent_client(const silent_client&) = delete;
    silent_client& operator=(const silent_client&) = delete;
    ~silent_client() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string& bytes) {
        return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
};

}  // namespace

// Over a connection, the batch of the report: three writes, then lists whose replies together
// pass the batch's bound. The answer holds the replies of the writes (they ran: their tasks are
// in the store), and refuses by id, as not run, the lists that do not fit.
TEST_F(Http, AnOversizedBatchSaysWhatRan) {
    fill_long_notes(dir.path() / "mirv.db");
    std::string batch = "[";
    for (int i = 0; i < 3; ++i) batch += create_request("w" + std::to_string(i), "batch " + std::to_string(i)) + ",";
    for (int i = 0; i < 8; ++i) {
        std::string list = full_list_request;
        list.replace(list.find("\"id\":1"), 6, "\"id\":\"l" + std::to_string(i) + "\"");
        batch += list + (i < 7 ? "," : "]");
    }
    http_client c(port);
    auto r = post_mcp(c, batch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto replies = wire_json::parse(r->body);
    ASSERT_EQ(replies.size(), 11u);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i]["id"], "w" + std::to_string(i));
        EXPECT_EQ(replies[i]["result"]["isError"], false) << replies[i].dump();
    }
    for (std::size_t i = 3; i < 11; ++i) {
        EXPECT_EQ(replies[i]["id"], "l" + std::to_string(i - 3));
        if (!replies[i].contains("error")) {
            EXPECT_EQ(refused, 0u) << "an answer after a refusal";
            continue;
        }
        ++refused;
        EXPECT_EQ(replies[i]["error"]["code"], not_run_code);
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(db_view(dir.path() / "mirv.db").integer("SELECT COUNT(*) FROM tasks WHERE title LIKE 'batch %'"), 3);
}

// A client that shuts down its sending side once its request is sent still reads: it gets its
// whole answer, and the writes of its batch are answered as done.
TEST_F(Http, AHalfClosedConnectionGetsItsAnswer) {
    fill_long_notes(dir.path() / "mirv.db");
    const std::string batch = "[" + create_request("w", "half closed") + "," + full_list_request + "]";
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "after an answer on the same connection" : "its first request");
        http_client c(port);
        if (kept) {
            auto first = post_mcp(c, ping_request);
            ASSERT_TRUE(first);
            ASSERT_EQ(first->body, ping_reply);
        }
        ASSERT_TRUE(c.send_raw(post_text(batch)));
        ASSERT_TRUE(c.shut_sending());
        auto r = c.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        auto replies = wire_json::parse(r->body);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0]["result"]["isError"], false);
        EXPECT_EQ(replies[1]["result"]["structuredContent"]["items"].size(), 200u);
        EXPECT_TRUE(c.closed_by_peer());
    }
    EXPECT_EQ(db_view(dir.path() / "mirv.db").integer("SELECT COUNT(*) FROM tasks WHERE title = 'half closed'"), 2);
}

// Three clients each open five connections a second, send one list of 200 long tasks on each and
// never read or close them: each reply fits whole into the system's buffers, where it sits unread.
// Beside them a reader asks for the same list on a fresh connection after each answer. Such a
// reply counts as being written until its client takes it in: its connection, once its client
// has taken nothing of it for the stall limit, gives its place (and its room) to the reader,
// which is answered whole every time, while the flood goes on and after it.
TEST_F(Http, UnreadRepliesInTheSystemsBuffersGiveTheirPlacesToAReader) {
    fill_long_notes(dir.path() / "mirv.db");
    const std::string one_list = post_text(full_list_request);
    std::atomic<bool> flooding{true};
    std::mutex held_mutex;
    std::vector<std::unique_ptr<silent_client>> held;
    std::vector<std::thread> flood;
    for (int client = 0; client < 3; ++client)
        flood.emplace_back([&] {
            // 80 connections each, five a second: every place of the server is taken twice over.
            for (int i = 0; i < 80; ++i) {
                auto c = std::make_unique<silent_client>(port);
                c->send(one_list);
                {
                    std::lock_guard<std::mutex> lock(held_mutex);
                    held.push_back(std::move(c));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    int tries = 0, whole = 0;
    std::vector<int> statuses;
    auto read_once = [&] {
        http_client reader(port);
        auto r = reader.request("POST", "/mcp", {auth}, full_list_request);
        ++tries;
        statuses.push_back(r ? r->status : 0);
        if (r && r->status == 200 && count_of(r->body, "\"title\":\"task ") == 200u) ++whole;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    std::thread stopper([&] {
        for (auto& t : flood) t.join();
        flooding = false;
    });
    while (flooding) read_once();
    // And after the flood, while its connections are still held open.
    for (int i = 0; i < 5; ++i) read_once();
    stopper.join();
    EXPECT_EQ(whole, tries) << testing::PrintToString(statuses);
    EXPECT_GE(tries, 10);
}

// A stop with slow clients about: 20 connections with half-written headers, 20 that pipelined
// batches of long lists and never read a byte, and writers that write and read their answers.
// The stop ends without any of those clients going away (however long their replies would have
// been given), and every write that was answered 200 is in the store.
TEST_F(Http, AStopEndsBesideHalfHeadersAndUnreadPipelinesAndLosesNoWrite) {
    fill_long_notes(dir.path() / "mirv.db");
    whole_reply_ms = 600'000;  // a reply's own deadline cannot end the stop
    struct restore {
        ~restore() { whole_reply_ms = reply_deadline.count(); }
    } restored;
    std::vector<std::unique_ptr<silent_client>> half, unread;
    for (int i = 0; i < 20; ++i) {
        half.push_back(std::make_unique<silent_client>(port));
        ASSERT_TRUE(half.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bea"));
    }
    for (int i = 0; i < 20; ++i) {
        unread.push_back(std::make_unique<silent_client>(port));
        ASSERT_TRUE(unread.back()->send(post_text(six_full_lists) + post_text(six_full_lists) +
                                        post_text(create_request("u", "unread " + std::to_string(i)))));
    }
    std::mutex m;
    std::vector<std::string> answered_done;
    std::atomic<int> written{0};
    std::atomic<bool> go_on{true};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 2000 && go_on; ++i) {
                http_client c(port);
                if (!c.connected()) return;  // the listener has closed
                for (int j = 0; j < 20 && go_on; ++j, ++i) {
                    const std::string title = "w" + std::to_string(w) + "-" + std::to_string(i);
                    auto r = c.request("POST", "/mcp", {auth}, create_request(title, title));
                    if (!r) break;
                    if (r->status == 200 && r->body.find("\"isError\":false") != std::string::npos) {
                        std::lock_guard<std::mutex> lock(m);
                        answered_done.push_back(title);
                        ++written;
                    }
                    if (r->header("connection") == std::optional<std::string>("close")) break;
                }
            }
        });
    // The writers are under way, every slow client is in.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (written < 30 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    testing::internal::CaptureStderr();
    server->stop();
    const bool ended = server->wait_ended(std::chrono::seconds(60));
    testing::internal::GetCapturedStderr();
    go_on = false;
    for (auto& t : writers) t.join();
    EXPECT_TRUE(ended) << "the stop waited for its slow clients";
    // They are all still there, and the server has closed its ends of them: the stop did not
    // wait for them to go.
    for (auto& c : half) {
        pollfd p{c->fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60'000), 1);
        char byte;
        EXPECT_LE(::recv(c->fd, &byte, 1, 0), 0);
    }
    db_view view(dir.path() / "mirv.db");
    std::lock_guard<std::mutex> lock(m);
    EXPECT_GT(answered_done.size(), 0u);
    for (const auto& title : answered_done)
        EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title = '" + title + "'"), 1) << title;
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title LIKE 'unread %'"), 0);
    server.reset();
}

namespace {

// How long the server's statements wait for another's lock, as the server asks this program for
// it (the pool's own unless a test says otherwise).
std::atomic<int> busy_timeout_ms{db_pool_settings{}.busy_timeout_ms};
// How many statements of the server's have begun to wait for another's lock.
std::mutex lock_waits_m;
std::condition_variable lock_waits_cv;
int lock_waits = 0;

}  // namespace

std::chrono::milliseconds mirv::agent::agent_test_hooks::store_busy_timeout() {
    return std::chrono::milliseconds(busy_timeout_ms.load());
}

void mirv::agent::agent_test_hooks::lock_wait_began() {
    std::lock_guard<std::mutex> lock(lock_waits_m);
    ++lock_waits;
    lock_waits_cv.notify_all();
}

// A stop while another program holds the store's write lock for as long as it likes, with writes
// queued behind it: one waits for the lock (only the stop ends that wait here), the others for
// their turn or for a worker, one of them in a batch behind a request that ran. The stop waits for
// none of them: it ends, and every client has its answer, while the other program still holds the
// lock. Every write is answered as not run (503 with Retry-After and the words, by its id; a
// batch says what of it ran), and nothing of any of them is in the store once the lock is let go.
TEST(HttpStop, AStopBesideAnotherProgramsLockAnswersEveryQueuedWriteAsNotRun) {
    busy_timeout_ms = 600'000;
    struct restore {
        ~restore() { busy_timeout_ms = db_pool_settings{}.busy_timeout_ms; }
    } restored;
    temp_dir dir;
    const auto db = dir.path() / "mirv.db";
    make_db(db);
    mirv::fake_platform platform;
    mirv::app application{platform};
    mirv::agent_config config;
    config.token = token;
    testing::internal::CaptureStderr();
    auto started = start_server(&application, config, db, "127.0.0.1", 0);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << started.error_text();
    std::unique_ptr<server_handle> server = std::move(*started);
    const std::uint16_t port = server->bound_port();
    {
        http_client first(port);
        auto r = first.request("POST", "/mcp", {auth}, create_request("0", "before"));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        ASSERT_NE(r->body.find("\"isError\":false"), std::string::npos) << r->body;
    }

    mirv::test_support::peer_holding other(db, "write");
    ASSERT_TRUE(other.holding());
    {
        std::lock_guard<std::mutex> lock(lock_waits_m);
        lock_waits = 0;
    }
    // A batch whose ping runs, and whose first write then waits for the lock.
    http_client mixed(port);
    ASSERT_TRUE(mixed.send_raw(post_text("[{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}," +
                                         create_request("b0", "queued") + "," + create_request("b1", "queued") + "]")));
    {
        std::unique_lock<std::mutex> lock(lock_waits_m);
        ASSERT_TRUE(lock_waits_cv.wait_for(lock, std::chrono::seconds(60), [] { return lock_waits > 0; }))
            << "the write does not wait for the lock";
    }
    // Writes behind it, more than there are workers, and a batch that begins with a write.
    constexpr int singles = 6;
    std::vector<std::unique_ptr<http_client>> writers;
    for (int i = 0; i < singles; ++i) {
        writers.push_back(std::make_unique<http_client>(port));
        ASSERT_TRUE(writers.back()->send_raw(post_text(create_request("w" + std::to_string(i), "queued"))));
    }
    http_client write_first(port);
    ASSERT_TRUE(write_first.send_raw(
        post_text("[" + create_request("c0", "queued") + ",{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":\"ping\"}]")));
    ASSERT_TRUE(server->wait_requests_in_flight(singles + 2, std::chrono::seconds(60)));

    testing::internal::CaptureStderr();
    server->stop();
    const bool ended = server->wait_ended(std::chrono::seconds(60));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << "the stop waited for the lock";

    // Every answer is in while the lock is held (the other program lets go only below).
    const auto not_run = [](const wire_json& reply, const std::string& id) {
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["error"]["code"], not_run_code) << reply.dump();
        EXPECT_EQ(reply["error"]["message"], stopped_refusal) << reply.dump();
    };
    for (int i = 0; i < singles; ++i) {
        auto r = writers[i]->read_response();
        ASSERT_TRUE(r) << "w" << i << " had no answer";
        EXPECT_EQ(r->status, 503) << r->body;
        EXPECT_EQ(r->header("retry-after"), std::optional<std::string>("1"));
        not_run(wire_json::parse(r->body), "w" + std::to_string(i));
    }
    auto m = mixed.read_response();
    ASSERT_TRUE(m) << "the batch had no answer";
    EXPECT_EQ(m->status, 200) << m->body;
    auto replies = wire_json::parse(m->body);
    ASSERT_EQ(replies.size(), 3u) << m->body;
    EXPECT_EQ(replies[0], wire_json::parse("{\"id\":\"p\",\"jsonrpc\":\"2.0\",\"result\":{}}"));
    not_run(replies[1], "b0");
    not_run(replies[2], "b1");
    auto w = write_first.read_response();
    ASSERT_TRUE(w) << "the batch had no answer";
    EXPECT_EQ(w->status, 503) << w->body;
    EXPECT_EQ(w->header("retry-after"), std::optional<std::string>("1"));
    auto refused = wire_json::parse(w->body);
    ASSERT_EQ(refused.size(), 2u) << w->body;
    not_run(refused[0], "c0");
    not_run(refused[1], "q");

    ASSERT_TRUE(other.let_go());
    db_view view(db);
    EXPECT_EQ(view.text("SELECT group_concat(title, ',') FROM tasks"), "before");
}
