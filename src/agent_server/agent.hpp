#pragma once
// The local agent server: its settings file agent.json and bearer token, its life under the
// three agent commands, and the start at application setup.
//
// Wiring: call register_agent_commands(a) with the other own commands, and
// start_agent_on_setup(a) from the setup hook (on the event-loop thread).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace mirv {

class app;

struct agent_config {
    bool enabled = false;
    std::uint16_t port = 7717;
    std::string token;
    bool allow_lan = false;
};

struct agent_status {
    bool running = false;
    std::string addr;
    agent_config config;
};

// "mirv_" and the 32 lowercase hex digits of a random version-4 UUID (OS random source).
std::string make_agent_token();

// The JSON forms: fixed key order (enabled, port, token, allowLan; running, addr, config).
json agent_config_json(const agent_config& c);
json agent_status_json(const agent_status& s);
// The exact bytes written to agent.json (pretty, two-space indent, no final line feed).
std::string agent_config_file_text(const agent_config& c);
// Reads agent.json text; the reason when it is not a valid settings file (port 0 included).
result<agent_config> read_agent_config_text(std::string_view text);
// The same, without the reason.
std::optional<agent_config> parse_agent_config(std::string_view text);

result<std::filesystem::path> agent_config_path(app& a);
// Never fails and never writes: defaults with a fresh token when the file is missing,
// unreadable or invalid; a file that is there but ignored is told on standard error in one
// line with its path and the reason.
agent_config load_agent_config(app& a);
// Creates the folder and replaces the file atomically (temporary file, mode 0600, rename).
result<void> save_agent_config(app& a, const agent_config& c);

// Called once a start (or restart) has ended: success when the server listens (or none was to
// start), or the failure, which the server has also written to standard error itself.
using agent_done = std::function<void(result<void>)>;
using agent_status_done = std::function<void(result<agent_status>)>;

// Starts a server with this configuration on a thread of its own (checking the database file,
// opening the pool and binding may wait: nothing of that runs on the event loop) and keeps its
// shutdown handle; `done` is called on that thread. Enabled before mirv.db exists, the server
// says that it waits for the file and starts once the main window has made it.
void start_agent_server(app& a, agent_config c, agent_done done = {});
// Stops the running server (its listener is closed before this returns; requests in flight
// still finish) and starts a new one when the settings enable it.
void restart_agent_server(app& a, agent_done done = {});
void start_agent_on_setup(app& a);
// Waits up to `timeout` until every start begun so far has ended; for tests.
bool wait_agent_starts(app& a, std::chrono::milliseconds timeout);

agent_status agent_status_of(app& a);
// Waits up to `timeout` until the running server is handling `n` /mcp requests; false when it
// did not come to that (with no server running, true only for 0). The server slot stays locked
// meanwhile, so this is for tests, never for the event loop.
bool wait_agent_requests_in_flight(app& a, int n, std::chrono::milliseconds timeout);
// Save the settings and restart the server; `done` has the status once the new server listens
// (or the failure), on the thread of the start or at once.
void agent_set_config(app& a, bool enabled, std::uint16_t port, bool allow_lan, agent_status_done done);
void agent_reset_token(app& a, agent_status_done done);

// Adds agent_status, agent_set_config and agent_reset_token to the command registry.
void register_agent_commands(app& a);

// Stops the running server, if any, and waits up to `timeout` until its last connection and its
// database connections have closed, and those of every server replaced by a restart that was
// still answering, and until every start on its way has ended (used when the application handle
// is about to go away: the program's quit, the standalone server's end, tests). When it returns
// true, nothing of the agent server holds mirv.db any more.
bool stop_agent_server_and_wait(app& a, std::chrono::milliseconds timeout);
// How long the program's quit, and its restart, wait for that: a stop closes the connections
// with no request in flight at once, answers every write that has not run yet (one waiting for its
// turn or for a lock another program holds included) as not run, and bounds the answers of the
// rest to a second, so this is reached only when a request already running takes longer.
inline constexpr std::chrono::seconds agent_stop_wait{10};

}  // namespace mirv
