// The server over real loopback connections: routes, refusals, limits, keep-alive, shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_server/server.hpp"
#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "support.hpp"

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
        testing::internal::CaptureStdout();
        auto s = start_server(&application, config, dir.path() / "mirv.db", "127.0.0.1", 0);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(s.ok()) << s.error_text();
        EXPECT_EQ(out, "[agent] listening on 127.0.0.1:0\n");
        server = std::move(*s);
        port = server->bound_port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        if (server) {
            testing::internal::CaptureStdout();
            server->stop();
            EXPECT_TRUE(server->wait_ended(std::chrono::seconds(10)));
            testing::internal::GetCapturedStdout();
        }
    }

    // POST /mcp with a raw body, optionally chunked.
    std::optional<http_response> post_mcp(http_client& c, const std::string& body, bool with_token = true,
                                          bool chunked = false) {
        std::string req = "POST /mcp HTTP/1.1\r\nHost: x\r\n";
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
        EXPECT_EQ(a->status, r.status) << r.body->size() << (r.chunked ? " chunked" : "") << (r.with_token ? "" : " no token");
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
        c.send_raw("POST /mcp HTTP/1.1\r\nHost: x\r\n" + auth.first + ": " + auth.second +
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

TEST_F(Http, ExpectContinueAndPlainHttp10) {
    http_client c(port);
    std::string body = ping_request;
    c.send_raw("POST /mcp HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + auth.first + ": " + auth.second +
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

TEST_F(Http, KeepAliveAnswersPromptly) {
    http_client c(port);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        auto r = c.request("POST", "/mcp", {auth}, "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"get_stats\"}}");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    // With Nagle's algorithm in the way each answer would cost tens of milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(Http, WritesEmitTheChangeEventToPages) {
    std::atomic<int> native{0};
    application.events().listen(data_changed_event, [&](const mirv::json&) { ++native; });
    application.events().listen_page("main", data_changed_event);
    http_client c(port);
    auto r = c.request("POST", "/mcp", {auth},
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
    const std::string write = "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"create_task\",\"arguments\":{\"title\":\"late\"}}}";
    ASSERT_TRUE(busy.send_raw("POST /mcp HTTP/1.1\r\nHost: x\r\n" + auth.first + ": " + auth.second +
                              "\r\nContent-Length: " + std::to_string(write.size()) + "\r\n\r\n" + write));
    ASSERT_TRUE(eventually([&] { return server->requests_in_flight() == 1; }));  // the write waits for the lock

    testing::internal::CaptureStdout();
    server->stop();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[agent] shutdown\n");
    EXPECT_FALSE(server->listening());
    // The listener is closed at once: nothing answers new connections.
    http_client refused(port);
    EXPECT_FALSE(refused.connected());
    // The idle connection is closed; the busy one gets its whole answer when the lock goes.
    EXPECT_TRUE(idle.closed_by_peer());
    lock.run("COMMIT");
    auto r = busy.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\\\"ok\\\": true"), std::string::npos) << r->body;
    EXPECT_EQ(r->header("connection"), std::optional<std::string>("close"));
    EXPECT_EQ(server->requests_in_flight(), 0);
    EXPECT_TRUE(server->wait_ended(std::chrono::seconds(10)));
    EXPECT_EQ(lock.text("SELECT title FROM tasks"), "late");
    server.reset();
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
    testing::internal::CaptureStdout();
    auto bound = start_server(&application, config, dir.path() / "mirv.db", "127.0.0.1", taken.port);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error_text(),
              "绑定 127.0.0.1:" + std::to_string(taken.port) + " 失败：Address already in use");
}
