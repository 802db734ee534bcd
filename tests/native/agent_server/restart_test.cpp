// The program's restart (plugin:process|restart, after an update) with agent clients connected
// and writing: the agent server stops first, as the quit stops it, and every request it read is
// answered before the image goes; the new image is handed no connection of the old one.
//
// The program under test runs in a process of its own: this test program started again, running
// AgentRestart.Program alone. Its restart replaces it with this test program once more, without
// arguments, which lists the descriptors it was handed and ends (support/test_main.cpp).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent_server/agent.hpp"
#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "shell/runtime_services.hpp"
#include "support.hpp"

extern char** environ;

using namespace agent_test;

namespace {

const std::string token = "mirv_00112233445566778899aabbccddeeff";

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Waits for `p` to exist, at most 60 s (only a hang ends there).
bool wait_for(const fs::path& p) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!present(p)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string create_body(const std::string& title) {
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"create_task\","
           "\"arguments\":{\"title\":\"" +
           title + "\"}}}";
}

}  // namespace

// The program: its services as the program registers them, the agent server started as at
// setup. It says when it listens (the file "ready"), and restarts when told (the file "go").
TEST(AgentRestart, Program) {
    const char* data = std::getenv("MIRV_RESTART_DATA");
    if (!data) GTEST_SKIP() << "started by AgentRestart.EveryWriteIsAnsweredOrNotRun";
    env_guard xdg{"XDG_DATA_HOME", data};
    mirv::fake_platform platform;
    mirv::app application{platform};
    for (auto& [name, svc] : mirv::runtime_services(platform, application, mirv::compiled_updater_setup()))
        application.register_service(name, svc);
    mirv::register_agent_commands(application);
    mirv::start_agent_on_setup(application);
    ASSERT_TRUE(mirv::wait_agent_starts(application, std::chrono::seconds(60)));
    std::ofstream(fs::path(data) / "ready") << "ready";
    ASSERT_TRUE(wait_for(fs::path(data) / "go"));
    mirv::ipc_call call;
    call.window = "main";
    call.cmd = "plugin:process|restart";
    std::optional<mirv::result<mirv::json>> answer;
    application.dispatch(call, [&](mirv::result<mirv::json> r) { answer = std::move(r); });
    // Only a restart that failed comes back.
    ASSERT_TRUE(answer.has_value());
    FAIL() << "the restart failed: " << answer->error_text();
}

// Four agents write on kept connections (each write a task of its own title) while the program
// restarts. Every write answered as done is in the store; every other one (refused, or its
// connection closed without an answer) is not: a client that sends it again makes no second
// task. The new image is handed no socket.
TEST(AgentRestart, EveryWriteIsAnsweredOrNotRun) {
    temp_dir data;
    const fs::path folder = data.path() / "com.volenix.mirv";
    make_db(folder / "mirv.db");
    const reserved_port reserved;
    const std::uint16_t port = reserved.port;
    write_file(folder / "agent.json", "{\n  \"enabled\": true,\n  \"port\": " + std::to_string(port) +
                                          ",\n  \"token\": \"" + token + "\",\n  \"allowLan\": false\n}");
    const fs::path listed = data.path() / "fds";
    const fs::path out = data.path() / "program.out";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("MIRV_RESTART_DATA=" + data.path().string());
    env.push_back("MIRV_TEST_NEW_IMAGE_FDS=" + listed.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=AgentRestart.Program";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    struct reaped {
        pid_t pid;
        bool done = false;
        ~reaped() {
            if (done) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } child{pid};
    ASSERT_TRUE(wait_for(data.path() / "ready")) << read_file(out);

    // What each write came to.
    std::mutex m;
    std::vector<std::string> done, not_done;
    std::atomic<int> answered{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            int n = 0;
            // Bounded: the server goes away at the restart, and then nothing connects.
            while (n < 20'000) {
                http_client c(port);
                if (!c.connected()) return;
                for (int j = 0; j < 50; ++j) {
                    const std::string title = "w" + std::to_string(w) + "-" + std::to_string(n++);
                    auto r = c.request("POST", "/mcp", {{"Authorization", "Bearer " + token}}, create_body(title));
                    const bool ok = r && r->status == 200 && r->body.find("\"isError\":false") != std::string::npos;
                    {
                        std::lock_guard<std::mutex> lock(m);
                        (ok ? done : not_done).push_back(title);
                    }
                    if (ok) ++answered;
                    if (!r || r->header("connection") == std::optional<std::string>("close")) break;
                }
            }
        });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered < 40 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ofstream(data.path() / "go") << "go";
    for (auto& t : writers) t.join();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    child.done = true;
    ASSERT_TRUE(WIFEXITED(status)) << read_file(out);
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(out);

    // The new image was handed the standard three (and what it opened to list them) only.
    const std::string fds = read_file(listed);
    EXPECT_NE(fds.find("0 "), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;

    db_view view(folder / "mirv.db");
    ASSERT_GE(done.size(), 40u);
    for (const auto& title : done)
        EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title = '" + title + "'"), 1) << title;
    for (const auto& title : not_done)
        EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title = '" + title + "'"), 0) << title;
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks"), static_cast<std::int64_t>(done.size()));
}
