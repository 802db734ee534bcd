// Runs the agent server alone, as the program's setup would, for end-to-end tests with real
// MCP clients: mirv-agent-serve [data-home [port]]
//
// data-home (optional) is used as XDG_DATA_HOME, so agent.json and mirv.db are read from
// <data-home>/com.volenix.mirv. port (optional) replaces agent.json's port: 0 lets the system
// choose one, and the line "[agent] listening on 127.0.0.1:<port>" on standard error says
// which. Every change event the server emits is printed on standard output as one line
// "[event] <name> <payload>". SIGTERM or SIGINT
// stops the server (requests in flight finish) and ends the program once the server's database
// connections have closed (what it wrote is in mirv.db, not left in its write-ahead log).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "agent_server/agent.hpp"
#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"

int main(int argc, char** argv) {
    if (argc > 1) setenv("XDG_DATA_HOME", argv[1], 1);

    // Signals are taken by sigwait below, never by the server's threads.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    mirv::fake_platform platform;
    mirv::app application(platform);
    mirv::register_agent_commands(application);
    application.events().listen("mirv://agent-data-changed", [](const mirv::json& payload) {
        std::string line = "[event] mirv://agent-data-changed " + mirv::dump_compact(payload) + "\n";
        (void)!::write(1, line.data(), line.size());
    });

    if (argc > 2) {
        // As the setup starts it, but on the port given here (agent.json cannot name port 0).
        char* end = nullptr;
        const unsigned long port = std::strtoul(argv[2], &end, 10);
        if (*argv[2] == '\0' || *end != '\0' || port > 65535) {
            std::fprintf(stderr, "mirv-agent-serve: not a port: %s\n", argv[2]);
            return 2;
        }
        mirv::agent_config config = mirv::load_agent_config(application);
        config.port = static_cast<std::uint16_t>(port);
        if (config.enabled) {
            std::promise<mirv::result<void>> outcome;
            mirv::start_agent_server(application, std::move(config),
                                     [&outcome](mirv::result<void> r) { outcome.set_value(std::move(r)); });
            if (auto started = outcome.get_future().get(); !started) {
                std::fprintf(stderr, "mirv-agent-serve: %s\n", started.error_text().c_str());
                return 1;
            }
        }
    } else {
        mirv::start_agent_on_setup(application);
    }

    int received = 0;
    sigwait(&stop_signals, &received);
    bool drained = mirv::stop_agent_server_and_wait(application, std::chrono::seconds(30));
    return drained ? 0 : 1;
}
