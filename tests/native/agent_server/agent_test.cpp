// agent.json, the token, and the server's life under the three agent commands.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "agent_server/agent.hpp"
#include "runtime/app.hpp"
#include "runtime/store/database_file.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/file_io.hpp"
#include "support/damaged_store.hpp"
#include "support/store_peer.hpp"
#include "support.hpp"

using namespace agent_test;

namespace {

const std::string port_text = "端口需在 1024–65535 之间（低位端口需要管理员权限）";

class Agent : public ::testing::Test {
protected:
    temp_dir home;
    env_guard xdg{"XDG_DATA_HOME", home.path().string()};
    std::filesystem::path folder = home.path() / "com.volenix.mirv";
    std::filesystem::path file = folder / "agent.json";
    mirv::fake_platform platform;
    mirv::app application{platform};

    void SetUp() override { mirv::register_agent_commands(application); }
    void TearDown() override {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(mirv::stop_agent_server_and_wait(application, std::chrono::seconds(60)));
        testing::internal::GetCapturedStderr();
    }

    // A page's call through the dispatcher: the JSON answer or the error text.
    mirv::result<mirv::json> invoke(const std::string& cmd, mirv::json args = mirv::json::object(),
                                    const std::string& window = "main") {
        mirv::ipc_call call;
        call.window = window;
        call.cmd = cmd;
        call.args = std::move(args);
        // The commands that restart the server answer from the thread of the start.
        auto answer = std::make_shared<std::promise<mirv::result<mirv::json>>>();
        auto answered = answer->get_future();
        application.dispatch(call, [answer](mirv::result<mirv::json> r) { answer->set_value(std::move(r)); });
        if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return mirv::fail("no answer");
        return answered.get();
    }
    // The start at setup, and its end (it runs on a thread of its own).
    void start_on_setup() {
        mirv::start_agent_on_setup(application);
        ASSERT_TRUE(mirv::wait_agent_starts(application, std::chrono::seconds(60)));
    }
    mirv::result<mirv::json> set_config(bool enabled, std::int64_t port, bool lan = false) {
        return invoke("agent_set_config", {{"enabled", enabled}, {"port", port}, {"allowLan", lan}});
    }
    bool answers_ping(std::uint16_t port) {
        http_client c(port);
        if (!c.connected()) return false;
        auto r = c.request("GET", "/api/v1/ping");
        return r && r->status == 200;
    }
    int mcp_status(std::uint16_t port, const std::string& token) {
        http_client c(port);
        auto r = c.request("POST", "/mcp", {{"Authorization", "Bearer " + token}}, "{\"id\":1,\"method\":\"ping\"}");
        return r ? r->status : 0;
    }
};

}  // namespace

TEST(AgentToken, Shape) {
    std::regex shape("mirv_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string t = mirv::make_agent_token();
        EXPECT_EQ(t.size(), 37u);
        EXPECT_TRUE(std::regex_match(t, shape)) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(AgentConfigFile, WriterIsByteExact) {
    mirv::agent_config c{true, 7717, "mirv_abc\"\\x", false};
    EXPECT_EQ(
        mirv::agent_config_file_text(c),
        "{\n  \"enabled\": true,\n  \"port\": 7717,\n  \"token\": \"mirv_abc\\\"\\\\x\",\n  \"allowLan\": false\n}");
    mirv::agent_status s{false, "0.0.0.0:9000", {false, 9000, "t", true}};
    EXPECT_EQ(
        mirv::dump_compact(mirv::agent_status_json(s)),
        "{\"running\":false,\"addr\":\"0.0.0.0:9000\",\"config\":{\"enabled\":false,\"port\":9000,\"token\":\"t\","
        "\"allowLan\":true}}");
}

TEST(AgentConfigFile, Reader) {
    struct row {
        std::string text;
        std::optional<mirv::agent_config> expected;
        const char* why;
    };
    const std::string good = "{\"enabled\":true,\"port\":8123,\"token\":\"mirv_x\",\"allowLan\":true}";
    const row rows[] = {
        {good, mirv::agent_config{true, 8123, "mirv_x", true}, "compact"},
        {" \r\n\t{\"allowLan\":false, \"token\":\"\\u006dirv\", \"port\":80, \"enabled\":false}\n\n",
         mirv::agent_config{false, 80, "mirv", false}, "any order, escapes, a port below 1024 as written"},
        {"{\"enabled\":true,\"port\":1,\"token\":\"\",\"allowLan\":false,\"extra\":{\"a\":[1,{}]},\"enabled2\":1}",
         mirv::agent_config{true, 1, "", false}, "extra keys skipped, empty token kept"},
        {"{\"enabled\":true,\"port\":0,\"token\":\"t\",\"allowLan\":false}", std::nullopt,
         "port 0 (the system would pick a port nobody is told)"},
        {"{\"enabled\":true,\"port\":65535,\"token\":\"t\",\"allowLan\":false,\"x\":1,\"x\":2}",
         mirv::agent_config{true, 65535, "t", false}, "a repeated extra key does not matter"},
        {"{\"enabled\":true,\"port\":8123,\"allowLan\":true}", std::nullopt, "missing token"},
        {"{\"port\":8123,\"token\":\"t\",\"allowLan\":true}", std::nullopt, "missing enabled"},
        {"{\"enabled\":true,\"port\":8123,\"token\":\"t\",\"allowLan\":true,\"port\":8124}", std::nullopt, "key twice"},
        {"{\"enabled\":true,\"port\":80.0,\"token\":\"t\",\"allowLan\":true}", std::nullopt, "80.0"},
        {"{\"enabled\":true,\"port\":8e3,\"token\":\"t\",\"allowLan\":true}", std::nullopt, "exponent"},
        {"{\"enabled\":true,\"port\":-1,\"token\":\"t\",\"allowLan\":true}", std::nullopt, "negative port"},
        {"{\"enabled\":true,\"port\":65536,\"token\":\"t\",\"allowLan\":true}", std::nullopt, "port too large"},
        {"{\"enabled\":true,\"port\":18446744073709551616,\"token\":\"t\",\"allowLan\":true}", std::nullopt,
         "huge port"},
        {"{\"enabled\":true,\"port\":\"8123\",\"token\":\"t\",\"allowLan\":true}", std::nullopt, "port as text"},
        {"{\"enabled\":1,\"port\":8123,\"token\":\"t\",\"allowLan\":true}", std::nullopt, "enabled as number"},
        {"{\"enabled\":true,\"port\":8123,\"token\":5,\"allowLan\":true}", std::nullopt, "token as number"},
        {"{\"enabled\":true,\"port\":8123,\"token\":\"t\",\"allowLan\":true,}", std::nullopt, "trailing comma"},
        {good + "x", std::nullopt, "text after the object"},
        {good + good, std::nullopt, "two objects"},
        {"\xEF\xBB\xBF" + good, std::nullopt, "byte-order mark"},
        {"{\"enabled\":true,\"port\":8123,\"token\":\"t\xFF\",\"allowLan\":true}", std::nullopt, "not UTF-8"},
        {"[" + good + "]", std::nullopt, "not an object"},
        {"", std::nullopt, "empty"},
    };
    for (const auto& r : rows) {
        auto got = mirv::parse_agent_config(r.text);
        ASSERT_EQ(got.has_value(), r.expected.has_value()) << r.why;
        if (!got) continue;
        EXPECT_EQ(got->enabled, r.expected->enabled) << r.why;
        EXPECT_EQ(got->port, r.expected->port) << r.why;
        EXPECT_EQ(got->token, r.expected->token) << r.why;
        EXPECT_EQ(got->allow_lan, r.expected->allow_lan) << r.why;
    }
}

TEST_F(Agent, StatusWithoutAFile) {
    auto a = invoke("agent_status");
    ASSERT_TRUE(a.ok());
    auto b = invoke("agent_status");
    EXPECT_EQ((*a)["running"], false);
    EXPECT_EQ((*a)["addr"], "127.0.0.1:7717");
    EXPECT_EQ(mirv::dump_compact((*a)["config"]).rfind("{\"enabled\":false,\"port\":7717,\"token\":\"mirv_", 0), 0u);
    EXPECT_EQ((*a)["config"]["token"].get<std::string>().size(), 37u);
    EXPECT_NE((*a)["config"]["token"], (*b)["config"]["token"]);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(Agent, InvalidFilesReadAsDefaults) {
    std::filesystem::create_directories(folder);
    write_file(file, "{\"enabled\":true,\"port\":80.0,\"token\":\"mirv_hand\",\"allowLan\":false}");
    auto s = invoke("agent_status");
    EXPECT_EQ((*s)["config"]["enabled"], false);
    EXPECT_NE((*s)["config"]["token"], "mirv_hand");
    start_on_setup();  // disabled by the defaults: nothing starts
    EXPECT_EQ((*invoke("agent_status"))["running"], false);
    // The next save replaces the hand-written token.
    auto saved = set_config(false, 9000);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(read_file(file).find("mirv_hand"), std::string::npos);

    std::filesystem::remove(file);
    std::filesystem::create_directory(file);  // a folder where the file should be
    EXPECT_EQ((*invoke("agent_status"))["config"]["port"], 7717);
}

// The reasons a file is ignored, told once per reading in one line with the file's path.
TEST_F(Agent, AnIgnoredFileIsToldWithItsReason) {
    std::filesystem::create_directories(folder);
    struct row {
        std::string text;
        std::string reason;
    };
    const row rows[] = {
        {"{\"enabled\":true,\"port\":0,\"token\":\"mirv_hand\",\"allowLan\":false}",
         "`port` is not a whole number from 1 to 65535"},
        {"{\"enabled\":true,\"port\":8000,\"allowLan\":false}", "key `token` missing"},
        {"{\"enabled\":true,\"port\":8000,\"port\":8001,\"token\":\"t\",\"allowLan\":false}",
         "key `port` given 2 times"},
        {"{\"enabled\":\"yes\",\"port\":8000,\"token\":\"t\",\"allowLan\":false}", "`enabled` is not true or false"},
        {"[]", "not a JSON object"},
    };
    for (const auto& r : rows) {
        write_file(file, r.text);
        testing::internal::CaptureStderr();
        auto s = invoke("agent_status");
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s.ok());
        EXPECT_EQ((*s)["config"]["port"], 7717) << r.text;
        EXPECT_EQ((*s)["addr"], "127.0.0.1:7717") << r.text;
        EXPECT_EQ(err, "[agent] " + file.string() + " ignored, using the defaults: " + r.reason + "\n");
    }
    // Port 0 is not started at setup either.
    write_file(file, rows[0].text);
    make_db(folder / "mirv.db");
    testing::internal::CaptureStderr();
    start_on_setup();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ((*invoke("agent_status"))["running"], false);
    // No file is no fault: nothing is told.
    std::filesystem::remove(file);
    testing::internal::CaptureStderr();
    (void)invoke("agent_status");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The settings hold the token and decide whether the server listens beyond this machine:
// the widget and the card-settings popup can neither read nor change them.
TEST_F(Agent, OnlyTheMainWindowReachesTheAgentCommands) {
    for (const char* window : {"widget", "widget-settings"}) {
        for (const auto& [cmd, args] : std::vector<std::pair<std::string, mirv::json>>{
                 {"agent_status", mirv::json::object()},
                 {"agent_set_config", {{"enabled", true}, {"port", 8000}, {"allowLan", true}}},
                 {"agent_reset_token", mirv::json::object()}}) {
            auto r = invoke(cmd, args, window);
            ASSERT_FALSE(r.ok()) << window << " " << cmd;
            EXPECT_EQ(r.error_text(), cmd + " refused for window `" + window +
                                          "`: only the main window may see or change the agent server's settings");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(invoke("agent_status").ok());
}

TEST_F(Agent, SetConfigArgumentsAndPortRange) {
    struct row {
        mirv::json args;
        const char* error;
    };
    const row rows[] = {
        {{{"enabled", true}, {"port", 8000}},
         "invalid args `allowLan` for command `agent_set_config`: command agent_set_config missing required key "
         "allowLan"},
        {{{"enabled", "true"}, {"port", 8000}, {"allowLan", false}},
         "invalid args `enabled` for command `agent_set_config`: invalid type: string \"true\", expected a boolean"},
        {{{"enabled", true}, {"port", 70000}, {"allowLan", false}},
         "invalid args `port` for command `agent_set_config`: invalid value: integer `70000`, expected u16"},
        {{{"enabled", true}, {"port", -1}, {"allowLan", false}},
         "invalid args `port` for command `agent_set_config`: invalid value: integer `-1`, expected u16"},
        {{{"enabled", true}, {"port", 8000.5}, {"allowLan", false}},
         "invalid args `port` for command `agent_set_config`: invalid type: floating point `8000.5`, expected u16"},
    };
    for (const auto& r : rows) {
        auto a = invoke("agent_set_config", r.args);
        ASSERT_FALSE(a.ok()) << r.args.dump();
        EXPECT_EQ(a.error_text(), r.error);
    }
    auto low = set_config(true, 1023);
    ASSERT_FALSE(low.ok());
    EXPECT_EQ(low.error_text(), port_text);
    EXPECT_EQ(port_text.size(), 71u);
    EXPECT_FALSE(std::filesystem::exists(file));
    for (int port : {1024, 65535}) {
        auto ok = set_config(false, port);
        ASSERT_TRUE(ok.ok()) << ok.error_text();
        EXPECT_EQ((*ok)["config"]["port"], port);
    }
}

TEST_F(Agent, EnablingStartsAListeningServerAndTheFileKeepsTheToken) {
    make_db(folder / "mirv.db");
    const reserved_port reserved;
    const std::uint16_t port = reserved.port;
    testing::internal::CaptureStderr();
    auto st = set_config(true, port);
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error_text();
    EXPECT_EQ(out, "[agent] listening on 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ((*st)["running"], true);
    EXPECT_EQ((*st)["addr"], "127.0.0.1:" + std::to_string(port));
    std::string token = (*st)["config"]["token"];
    EXPECT_EQ(read_file(file), "{\n  \"enabled\": true,\n  \"port\": " + std::to_string(port) + ",\n  \"token\": \"" +
                                   token + "\",\n  \"allowLan\": false\n}");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ((*invoke("agent_status"))["config"]["token"], token);
    EXPECT_TRUE(answers_ping(port));
    EXPECT_EQ(mcp_status(port, token), 200);
    // Leftover temporary files: none.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(folder))
        entries += mirv::is_replacing_temporary_name(e.path().filename().string());
    EXPECT_EQ(entries, 0);

    // The same settings again: the old listener closes before the new one binds on the same port.
    testing::internal::CaptureStderr();
    auto again = set_config(true, port);
    out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.ok()) << again.error_text();
    EXPECT_EQ(out, "[agent] shutdown\n[agent] listening on 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ((*again)["running"], true);
    EXPECT_TRUE(answers_ping(port));

    // A new token: the restarted server takes only the new one.
    testing::internal::CaptureStderr();
    auto reset = invoke("agent_reset_token");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reset.ok());
    std::string fresh = (*reset)["config"]["token"];
    EXPECT_NE(fresh, token);
    EXPECT_EQ(mcp_status(port, token), 401);
    EXPECT_EQ(mcp_status(port, fresh), 200);

    // Disabling stops it.
    testing::internal::CaptureStderr();
    auto off = set_config(false, port);
    out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(out, "[agent] shutdown\n");
    EXPECT_EQ((*off)["running"], false);
    EXPECT_NE(read_file(file).find("\"enabled\": false"), std::string::npos);
    EXPECT_FALSE(answers_ping(port));
}

TEST_F(Agent, TheFinalStopWaitsForAServerReplacedByARestart) {
    // A server replaced by a restart finishes the request it is answering, and that request
    // uses the application handle (the change event). The final stop must wait for it too,
    // or the handle could go away under it.
    make_db(folder / "mirv.db");
    const reserved_port reserved;
    const std::uint16_t port = reserved.port;
    testing::internal::CaptureStderr();
    auto st = set_config(true, port);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error_text();
    const std::string token = (*st)["config"]["token"];
    // The write's change event is held until the test lets it go: its request is in flight.
    std::mutex m;
    std::condition_variable cv;
    int events = 0;
    bool let_go = false;
    application.events().listen("mirv://agent-data-changed", [&](const mirv::json&) {
        std::unique_lock<std::mutex> lock(m);
        ++events;
        cv.notify_all();
        cv.wait(lock, [&] { return let_go; });
    });

    http_client busy(port);
    const std::string write =
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"create_task\",\"arguments\":{\"title\":\"late\"}}}";
    ASSERT_TRUE(busy.send_raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Length: " + std::to_string(write.size()) + "\r\n\r\n" + write));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return events == 1; }));
    }

    testing::internal::CaptureStderr();
    auto again = set_config(true, port);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again.ok()) << again.error_text();

    // The stop does not end while the replaced server's write tells of its change; once it has,
    // the stop ends after the write's answer.
    testing::internal::CaptureStderr();
    auto stopping = std::async(std::launch::async, [&] {
        bool ended = mirv::stop_agent_server_and_wait(application, std::chrono::seconds(60));
        std::lock_guard<std::mutex> lock(m);
        return std::pair<bool, int>(ended, events);
    });
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> lock(m);
        let_go = true;
    }
    cv.notify_all();
    const auto [ended, seen] = stopping.get();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen, 1);  // the old server's write and its event came before the wait ended
    auto r = busy.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    db_view view(folder / "mirv.db");
    EXPECT_EQ(view.text("SELECT title FROM tasks"), "late");
}

// Every close of a file, as the kernel reports it (inotify): a test waits on these for the
// moment the last descriptor on the file is gone.
class close_watch {
public:
    explicit close_watch(const std::filesystem::path& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, file.c_str(), IN_CLOSE);
    }
    ~close_watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    close_watch(const close_watch&) = delete;
    close_watch& operator=(const close_watch&) = delete;

    // Waits until `done` holds, asking again after every close (for at most 60 s: only a hang ends
    // there).
    template <class F>
    bool until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (fd_ < 0 || left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return done();
            // The events only wake the loop: what they say is read from `done`.
            alignas(inotify_event) char events[4096];
            if (::read(fd_, events, sizeof events) < 0) continue;
        }
        return true;
    }

private:
    int fd_;
};

TEST_F(Agent, AStoppedServerLetsGoOfTheDatabase) {
    // A server stopped while it still answers a request ends when the answer is out, and its
    // database connections close with it, although its handle is kept for the final stop. (The
    // write waits for a lock when the stop comes: it is answered at once as not run.)
    make_db(folder / "mirv.db");
    auto open_db_files = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(e.path(), ec);
            n += !ec && target == folder / "mirv.db";
        }
        return n;
    };
    ASSERT_EQ(open_db_files(), 0);
    close_watch closes(folder / "mirv.db");
    const reserved_port reserved;
    const std::uint16_t port = reserved.port;
    testing::internal::CaptureStderr();
    auto on = set_config(true, port);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(on.ok()) << on.error_text();
    const std::string token = (*on)["config"]["token"];
    {
        db_view lock(folder / "mirv.db");
        lock.run("BEGIN EXCLUSIVE");
        http_client busy(port);
        const std::string write =
            "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"create_task\","
            "\"arguments\":{\"title\":\"late\"}}}";
        ASSERT_TRUE(busy.send_raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                  "\r\nContent-Length: " + std::to_string(write.size()) + "\r\n\r\n" + write));
        ASSERT_TRUE(
            mirv::wait_agent_requests_in_flight(application, 1, std::chrono::seconds(60)));  // waits for the lock
        testing::internal::CaptureStderr();
        auto off = set_config(false, port);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(off.ok()) << off.error_text();
        auto r = busy.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_NE(r->body.find("not run: the agent server is stopping"), std::string::npos) << r->body;
        lock.run("COMMIT");
        EXPECT_EQ(lock.integer("SELECT COUNT(*) FROM tasks"), 0);
    }
    EXPECT_TRUE(closes.until([&] { return open_db_files() == 0; }));
}

TEST_F(Agent, ATakenPortIsReportedNotHidden) {
    make_db(folder / "mirv.db");
    port_holder other;
    testing::internal::CaptureStderr();
    auto st = set_config(true, other.port);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string text = "绑定 127.0.0.1:" + std::to_string(other.port) + " 失败：Address already in use";
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error_text(), text);
    EXPECT_EQ(err, "[agent] serve error: " + text + "\n");
    EXPECT_EQ((*invoke("agent_status"))["running"], false);
    EXPECT_NE(read_file(file).find("\"enabled\": true"), std::string::npos);  // the settings were saved

    // At setup the same failure is the server's own line only.
    testing::internal::CaptureStderr();
    start_on_setup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[agent] serve error: " + text + "\n");
}

TEST_F(Agent, MissingDatabaseIsReported) {
    const reserved_port reserved;
    const std::uint16_t port = reserved.port;
    testing::internal::CaptureStderr();
    auto st = set_config(true, port);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    const std::string text = "数据库不存在：" + (folder / "mirv.db").string();
    EXPECT_EQ(st.error_text(), text);
    // The server waits for the file (the main window makes it at its first start), and says so.
    EXPECT_EQ(err, "[agent] waiting for " + (folder / "mirv.db").string() + " to be made by the main window\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "mirv.db"));
    EXPECT_EQ((*invoke("agent_status"))["running"], false);
}

TEST_F(Agent, ResetTokenWhileDisabled) {
    auto st = invoke("agent_reset_token");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ((*st)["running"], false);
    EXPECT_NE(read_file(file).find((*st)["config"]["token"].get<std::string>()), std::string::npos);
}

TEST_F(Agent, SetupStartsTheServerWhenEnabled) {
    make_db(folder / "mirv.db");
    const reserved_port reserved;
    const std::uint16_t port = reserved.port;
    std::filesystem::create_directories(folder);
    write_file(file,
               "{\"enabled\":true,\"port\":" + std::to_string(port) + ",\"token\":\"mirv_setup\",\"allowLan\":false}");
    testing::internal::CaptureStderr();
    start_on_setup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[agent] listening on 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ((*invoke("agent_status"))["running"], true);
    EXPECT_EQ(mcp_status(port, "mirv_setup"), 200);
    // Editing the file changes what the status shows, not the running server.
    write_file(file, "{\"enabled\":true,\"port\":9999,\"token\":\"mirv_setup\",\"allowLan\":true}");
    auto st = invoke("agent_status");
    EXPECT_EQ((*st)["addr"], "0.0.0.0:9999");
    EXPECT_TRUE(answers_ping(port));
}

TEST_F(Agent, SetupWithoutAFolderDoesNothing) {
    unsetenv("XDG_DATA_HOME");
    env_guard no_home("HOME", "relative");
    testing::internal::CaptureStderr();
    start_on_setup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto set = set_config(true, 9000);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error_text(), "no app data dir");
}

namespace {

// Asks `done` every 10 ms for at most 60 s (only a hang ends there): for a server that starts on a
// thread of its own.
template <class F>
bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

// The settings enable the server before the main window has made mirv.db (a first start with
// agent.json already in place): it starts once the file holds a schema, not when the file is
// merely made.
TEST_F(Agent, EnabledBeforeTheDatabaseStartsOnceThePageHasMadeIt) {
    const auto db = folder / "mirv.db";
    const reserved_port reserved;
    const std::uint16_t port = reserved.port;
    std::filesystem::create_directories(folder);
    write_file(file,
               "{\"enabled\":true,\"port\":" + std::to_string(port) + ",\"token\":\"mirv_early\",\"allowLan\":false}");
    testing::internal::CaptureStderr();
    start_on_setup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[agent] waiting for " + db.string() + " to be made by the main window\n");
    EXPECT_EQ((*invoke("agent_status"))["running"], false);

    // The page opens the file and begins its migration, as it does: the log holds what it
    // writes, and the version comes last.
    sqlite3* page = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &page), SQLITE_OK);
    sqlite3_busy_timeout(page, 5000);  // as the page's own connection waits for a reader
    exec(page, "PRAGMA journal_mode = WAL");
    exec(page, "CREATE TABLE probe (x INTEGER)");
    EXPECT_FALSE(answers_ping(port));  // a file without a schema version is not enough
    testing::internal::CaptureStderr();
    exec(page, schema_sql());
    EXPECT_TRUE(eventually([&] { return answers_ping(port); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[agent] listening on 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ((*invoke("agent_status"))["running"], true);
    EXPECT_EQ(mcp_status(port, "mirv_early"), 200);
    sqlite3_close(page);
}

// Changed settings while the server waits for the database: switching off ends the wait, and
// the server starts with the settings in force when the file is ready.
TEST_F(Agent, AWaitForTheDatabaseFollowsTheSettings) {
    const reserved_port reserved_first, reserved_second;
    const std::uint16_t first = reserved_first.port, second = reserved_second.port;
    ASSERT_NE(first, second);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(set_config(true, first).ok());
    EXPECT_TRUE(set_config(false, first).ok());
    EXPECT_FALSE(set_config(true, second).ok());
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    make_db(folder / "mirv.db");
    EXPECT_TRUE(eventually([&] { return answers_ping(second); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[agent] listening on 127.0.0.1:" + std::to_string(second) + "\n");
    EXPECT_FALSE(answers_ping(first));
}

// The data folder replaced while the server waits for the database (renamed away, another put
// in its place, as a sync tool or a restore by hand does): the wait follows the folder now at
// the path, and the server is up once the store is made there.
TEST_F(Agent, AWaitForTheDatabaseFollowsTheFolderReplaced) {
    const reserved_port reserved;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(set_config(true, reserved.port).ok());
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    const auto aside = home.path() / "folder-aside";
    std::filesystem::rename(folder, aside);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(aside / "agent.json", file);
    make_db(folder / "mirv.db");
    EXPECT_TRUE(eventually([&] { return answers_ping(reserved.port); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[agent] listening on 127.0.0.1:" + std::to_string(reserved.port) + "\n");
}

// A FIFO in mirv.db's place with the server enabled: the start never opens it (it would wait for
// a writer forever), and says why.
TEST_F(Agent, AFifoAsTheDatabaseIsNamedNotOpened) {
    const auto db = folder / "mirv.db";
    const reserved_port reserved;
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    write_file(file, "{\"enabled\":true,\"port\":" + std::to_string(reserved.port) +
                         ",\"token\":\"mirv_fifo\",\"allowLan\":false}");
    testing::internal::CaptureStderr();
    start_on_setup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[agent] serve error: " + std::string(mirv::unopened_refusal) +
                                                          " (unable to open database file: " + db.string() +
                                                          " is not a regular file)\n");
    EXPECT_FALSE(answers_ping(reserved.port));
}

// A folder or a FIFO in the place of the store's log when the server starts: the start waits
// and says why, and the server is up once it has gone, without a restart.
TEST_F(Agent, SomethingInTheLogsPlaceIsWaitedForUntilItGoes) {
    const auto db = folder / "mirv.db";
    const auto wal = folder / "mirv.db-wal";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
        make_db(db);
        if (fifo)
            ASSERT_EQ(::mkfifo(wal.c_str(), 0600), 0);
        else
            std::filesystem::create_directories(wal / "inside");
        const reserved_port reserved;
        write_file(file, "{\"enabled\":true,\"port\":" + std::to_string(reserved.port) +
                             ",\"token\":\"mirv_wal\",\"allowLan\":false}");
        testing::internal::CaptureStderr();
        start_on_setup();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[agent] waiting for " + db.string() +
                                                              ": something that is not a regular file stands at " +
                                                              wal.string() + "; the server starts once it is gone\n");
        EXPECT_FALSE(answers_ping(reserved.port));

        testing::internal::CaptureStderr();
        std::filesystem::remove_all(wal);
        EXPECT_TRUE(eventually([&] { return answers_ping(reserved.port); }));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[agent] listening on 127.0.0.1:" + std::to_string(reserved.port) + "\n");
        EXPECT_EQ(mcp_status(reserved.port, "mirv_wal"), 200);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(mirv::stop_agent_server_and_wait(application, std::chrono::seconds(60)));
        testing::internal::GetCapturedStderr();
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path() != file) std::filesystem::remove_all(entry.path());
    }
}

// The start runs beside the event loop: a database another program holds locked keeps the start
// waiting, not the caller, and the server is up once the lock goes.
TEST_F(Agent, TheStartDoesNotHoldItsCaller) {
    const auto db = folder / "mirv.db";
    make_db(db);
    const reserved_port reserved;
    write_file(file, "{\"enabled\":true,\"port\":" + std::to_string(reserved.port) +
                         ",\"token\":\"mirv_wait\",\"allowLan\":false}");
    testing::internal::CaptureStderr();
    {
        db_view lock(db);
        lock.run("BEGIN EXCLUSIVE");
        mirv::start_agent_on_setup(application);  // returns while the file is locked
        EXPECT_FALSE(answers_ping(reserved.port));
        lock.run("COMMIT");
    }
    ASSERT_TRUE(mirv::wait_agent_starts(application, std::chrono::seconds(60)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[agent] listening on 127.0.0.1:" + std::to_string(reserved.port) + "\n");
    EXPECT_EQ(mcp_status(reserved.port, "mirv_wait"), 200);
}

// A store in rollback-journal mode that another program reads (a backup tool, a viewer) when the
// server starts: the switch to WAL cannot have the file, so the start waits for it as for a
// missing one and says so once, tries again while it is held, and the server is up soon after
// the other program lets go, without a restart. Nothing is written meanwhile.
TEST_F(Agent, AStoreAnotherProgramHoldsIsWaitedForUntilItLetsGo) {
    const auto db = folder / "mirv.db";
    mirv::test_support::make_task_store(db, 10, schema_sql());
    {
        db_view v(db);
        v.run("PRAGMA journal_mode = DELETE");
    }
    const std::string bytes = read_file(db);
    const reserved_port reserved;
    write_file(file, "{\"enabled\":true,\"port\":" + std::to_string(reserved.port) +
                         ",\"token\":\"mirv_held\",\"allowLan\":false}");
    // Each start that finds the file held says so to the store's listeners.
    std::mutex m;
    std::condition_variable cv;
    int held_seen = 0;
    struct listening {
        std::uint64_t id;
        ~listening() { mirv::remove_database_status_listener(id); }
    } listener{mirv::on_database_status_change([&] {
        const mirv::database_status st = mirv::database_status_of(db);
        std::lock_guard<std::mutex> lock(m);
        if (st.cause == "busy") ++held_seen;
        cv.notify_all();
    })};
    testing::internal::CaptureStderr();
    {
        mirv::test_support::peer_holding reader(db, "read");
        ASSERT_TRUE(reader.holding());
        mirv::start_agent_on_setup(application);
        {
            std::unique_lock<std::mutex> lock(m);
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held_seen >= 2; }));
        }
        EXPECT_FALSE(answers_ping(reserved.port));
        EXPECT_EQ((*invoke("agent_status"))["running"], false);
        EXPECT_EQ(read_file(db), bytes);
        ASSERT_TRUE(reader.let_go());
    }
    EXPECT_TRUE(eventually([&] { return answers_ping(reserved.port); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[agent] waiting for " + db.string() +
                  ": another program is using it; the server starts once it lets go\n"
                  "[agent] listening on 127.0.0.1:" +
                  std::to_string(reserved.port) + "\n");
    EXPECT_EQ(mcp_status(reserved.port, "mirv_held"), 200);
    EXPECT_EQ(mirv::database_status_of(db).condition, mirv::database_condition::ok);
}

namespace {

// Armed by a test: the next integrity check that is about to run is stopped (as quitting stops
// it, or as a restore's open retires the record it ran for).
std::atomic<bool> stop_next_check{false};

}  // namespace

void mirv::database_test_hooks::before_check(sqlite3*, bool) {
    if (stop_next_check.exchange(false)) mirv::interrupt_database_checks();
}

// A start whose open met an integrity check stopped before it answered (a restore's open retired
// the record it ran for, or the program was quitting) does not end the server for good: it says
// that it waits, and the server is up once the check has run again, on the record a restore
// makes anew, without a restart.
TEST_F(Agent, AStartWhoseIntegrityCheckWasStoppedComesBackOnceTheCheckRunsAgain) {
    const auto db = folder / "mirv.db";
    mirv::test_support::make_task_store(db, 10, schema_sql());
    {
        db_view v(db);
        v.run("PRAGMA journal_mode = DELETE");  // an open that may write waits for its check
    }
    const reserved_port reserved;
    write_file(file, "{\"enabled\":true,\"port\":" + std::to_string(reserved.port) +
                         ",\"token\":\"mirv_check\",\"allowLan\":false}");
    testing::internal::CaptureStderr();
    stop_next_check = true;
    start_on_setup();
    EXPECT_FALSE(stop_next_check);
    EXPECT_FALSE(answers_ping(reserved.port));
    // What a restore does once its file is in place: the record of the file before it goes.
    mirv::forget_replaced_database(db);
    EXPECT_TRUE(eventually([&] { return answers_ping(reserved.port); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[agent] waiting for " + db.string() +
                  ": its integrity check was stopped before it answered; the server starts once it has run again\n"
                  "[agent] listening on 127.0.0.1:" +
                  std::to_string(reserved.port) + "\n");
    EXPECT_EQ(mcp_status(reserved.port, "mirv_check"), 200);
}

// A damaged store in rollback-journal mode: the start waits for it as for a missing one (no
// "serve error", nothing opened for writing), and the server is up as soon as the person's way
// out has put a usable store in its place: the damaged file set aside and a new store made by
// the page, or a restored store renamed in (which tells the file's listeners).
TEST_F(Agent, ADamagedStoreIsWaitedForUntilAUsableOneTakesItsPlace) {
    const auto db = folder / "mirv.db";
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "a restored store renamed in" : "set aside for a new store");
        mirv::test_support::make_task_store(db, 3000, schema_sql());
        {
            db_view v(db);
            v.run("PRAGMA journal_mode = DELETE");
        }
        mirv::test_support::damage_middle(db);
        const reserved_port reserved;
        write_file(file, "{\"enabled\":true,\"port\":" + std::to_string(reserved.port) +
                             ",\"token\":\"mirv_damaged\",\"allowLan\":false}");
        testing::internal::CaptureStderr();
        start_on_setup();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[agent] waiting for " + db.string() +
                      ": the database is damaged; the server starts once it is restored or a new one is made\n");
        EXPECT_FALSE(answers_ping(reserved.port));

        testing::internal::CaptureStderr();
        if (restore) {
            const auto staged = folder / "mirv-restoring.db";
            make_db(staged);
            std::filesystem::rename(db, folder / "damaged-by-hand.db");
            std::filesystem::rename(staged, db);
            mirv::forget_replaced_database(db);
        } else {
            auto aside = mirv::set_aside_damaged_database(db);
            ASSERT_TRUE(aside.ok()) << aside.error_text();
            EXPECT_FALSE(answers_ping(reserved.port));
            make_db(db);
        }
        EXPECT_TRUE(eventually([&] { return answers_ping(reserved.port); }));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[agent] listening on 127.0.0.1:" + std::to_string(reserved.port) + "\n");
        EXPECT_EQ(mcp_status(reserved.port, "mirv_damaged"), 200);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(mirv::stop_agent_server_and_wait(application, std::chrono::seconds(60)));
        testing::internal::GetCapturedStderr();
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path() != file) std::filesystem::remove(entry.path());
    }
}
