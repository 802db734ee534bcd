#pragma once
// One running agent server: the database pool, the listener on 127.0.0.1 or 0.0.0.0, the
// two routes (GET /api/v1/ping, POST /mcp) and the JSON-RPC / MCP dispatch behind /mcp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/agent.hpp"
#include "agent_server/db_pool.hpp"
#include "agent_server/reply_budget.hpp"
#include "agent_server/wire.hpp"
#include "runtime/result.hpp"

namespace mirv {
class app;
}

namespace mirv::agent {

inline constexpr std::size_t mcp_body_limit = 1'048'576;      // checked by the /mcp handler
inline constexpr std::size_t collect_body_limit = 2'097'152;  // bodies the server reads at all
// One batch runs at most this many requests (a longer one is answered with one JSON-RPC error
// instead, and none of it runs), and its replies together stay under this many bytes (the
// requests whose replies would pass them are not run: each is refused by its id; see
// mcp_handler). One reply alone stays under the same bound, or is answered with a JSON-RPC error
// in its place.
inline constexpr std::size_t max_batch_requests = 100;
inline constexpr std::size_t max_batch_reply_bytes = max_reply_bytes;
// A request of a batch that was not run (see mcp_handler) is answered in its reply's place with
// this JSON-RPC error code and a message that begins with not_run_prefix: nothing of it was
// done, and it may be sent again as it is.
inline constexpr int not_run_code = -32001;
inline constexpr const char* not_run_prefix = "not run: ";
// Before a request of a batch that may write runs, room for a reply this long is made sure of,
// within the batch's bound and in the reply budget: a write that ran is always answered. (A
// write's reply is a few dozen bytes; a refusal that names an argument may be longer, and then
// nothing was written.)
inline constexpr std::size_t write_reply_room = 64 * 1024;
inline constexpr const char* data_changed_event = "mirv://agent-data-changed";
// A whole reply is written within this long, or its connection closes (a client that takes it
// in a byte at a time included). Before that, a reply is cut off only when its client has taken
// nothing of it for the stall limit (reply_stall_timeout; an eighth of it on a connection with
// something outstanding) and its room or its connection's place is needed by another. Requests
// sent behind a reply on its connection are read only once it has gone out: those behind one cut
// off are never read.
inline constexpr std::chrono::milliseconds reply_deadline{30'000};
// How long a request may wait, from the moment it is in, for a worker to take it and for room
// for its reply, all together (the room wait of reply_budget): past it, a request no worker has
// taken is answered 503 with Retry-After without being run, and one that finds no room is
// answered so too. Whatever other clients send, keep open or leave unread, a request is thus
// answered within this wait and the time it takes to make its reply, or refused.
inline constexpr std::chrono::milliseconds request_wait = reply_room_wait;

// What every request handler works with; each request gets its own copy.
struct agent_state {
    app* application = nullptr;  // event emission
    agent_config config;         // only the token is read
    std::shared_ptr<db_pool> pool;
    std::function<std::int64_t()> clock;  // the current instant; now_ms when empty
    // Replies held across the server's connections; nothing counts them when empty.
    std::shared_ptr<reply_budget> replies;
    // The client the request came from (its address; every request the budget counts showed the
    // one token): the replies of one client share its part of the budget, whatever connections
    // they come on.
    std::string client;
    // Nothing is outstanding on the request's connection: the last answer on it was written to
    // its end before this request began to arrive, or this is its first request and all that its
    // client sent (see reply_budget).
    bool reads = false;
    // Set once its client sends anything behind the request before the answer has gone out: from
    // then on nothing counts it as a request of a connection that reads (reply_terms::sent_behind).
    std::shared_ptr<const std::atomic<bool>> sent_behind;
    // When the request's wait for room ends (reply_terms::wait_ends; see request_wait).
    std::optional<std::chrono::steady_clock::time_point> wait_ends;
    // Set once the server stops: a batch runs none of its requests after that (see mcp_handler).
    std::shared_ptr<const std::atomic<bool>> stopping;
};

struct http_answer {
    http_answer(unsigned status_code = 200, std::string text = {}, std::string type = "application/json")
        : status(status_code), body(std::move(text)), content_type(std::move(type)) {}
    http_answer(http_answer&&) = default;
    http_answer& operator=(http_answer&&) = default;
    // The texts are freed before the share of the reply budget is given back.
    ~http_answer();

    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    // The rest of the body, sent after `body` as it stands: an answer made in parts goes out
    // without being joined into one copy.
    std::vector<std::string> more;
    // Sent with a refusal that is worth trying again shortly (the header Retry-After, seconds).
    unsigned retry_after = 0;
    // The connection closes after this answer (requests sent behind it are not read).
    bool close = false;
    // What the texts count against the server's reply budget.
    reply_share share;

    std::size_t size() const;
    // The memory the texts take (their capacities).
    std::size_t held() const;
    // The whole body as one text.
    std::string text() const;
};

// The authorisation rule of /mcp for the first `authorization` header value (nullptr when
// absent). An empty configured token admits nobody; the token is compared in constant time.
bool authorized(const std::string* header_value, const std::string& token);

// Where a reply is being written: the share of the reply budget that its answer counts against,
// and what the answer holds already beside it.
struct reply_room {
    reply_share* share = nullptr;  // nothing counts the reply when null
    std::size_t beside = 0;
    bool refused = false;  // the budget had no room for the reply
    bool not_run = false;  // the request was not run: the server's stop kept it from the store
    // Whether the reply may hold `bytes` (counted when so); false, and refused, when not.
    bool fits(std::size_t bytes);
};

// One JSON-RPC request value: the reply object, or nothing for a notification.
std::optional<wire_json> handle_jsonrpc_request(const agent_state& state, const wire_json& request);
// The same reply as compact text (dump_wire of the above) in one or more parts, or nothing for
// a notification. The answer of list_tasks is written straight as text, byte for byte the
// same. A reply of more than max_reply_bytes is replaced by a JSON-RPC error (-32000). With a
// room, the reply counts against it as it is written; nothing, and room->refused, when it finds
// no room there.
std::optional<std::vector<std::string>> jsonrpc_reply_text(const agent_state& state, const wire_json& request,
                                                           reply_room* room = nullptr);
// tools/call: the tool-result envelope, or the error text. Arguments the tool does not take
// are refused before it runs ("unknown argument: ..."), as invalid params (`error_code` -32602;
// -32000 for every other failure).
result<wire_json> call_tool(const agent_state& state, const wire_json& params, int& error_code);
// POST /mcp after the body has been collected and found to be UTF-8. `client_gone`, when
// given, is asked before each element of a batch: a batch whose client has left stops there (as
// one stops when the server does, or when the rest finds no room). The answer says what ran:
// the replies of the requests that ran and, in the place of each one after them, a refusal with
// its id (not_run_code, "not run: ..."); 503 with Retry-After only when none of it ran.
// The answer's texts count against the state's reply budget, in its client's part (the share
// goes with the answer); a request whose reply finds no room there is answered 503 with
// Retry-After at once, and its connection closes.
http_answer mcp_handler(const agent_state& state, const std::string* authorization, const std::string& body,
                        const std::function<bool()>& client_gone = {});
// The answer of mcp_handler when it is short to make and needs no waiting: one tools/call of
// list_tasks (a read) while a pooled connection is idle, whose reply stays short. Nothing
// otherwise, and then nothing has been done.
std::optional<http_answer> mcp_answer_at_once(const agent_state& state, const std::string* authorization,
                                              const std::string& body);
http_answer ping_answer();
// The answer for a request that was not run, or a batch not run whole: 503 with Retry-After, and
// the connection closes (never 200, which would say it was done).
http_answer not_run_answer();

// The shutdown handle of a running server. Stopping (or releasing the handle) closes the
// listener before it returns, closes at once the connections with no request in flight (a
// request still on its way is not run), takes back the requests waiting for a worker on
// connections with something outstanding (answered 503, not run), lets requests being run
// finish (a batch runs nothing more) without waiting for the store (a write waiting for its turn
// or for another's lock is not run: answered 503 with its refusal, stopped_refusal), and gives
// every answer then under way a second to go out; once the last connection has ended, the
// database pool closes.
class server_handle {
public:
    struct core;
    explicit server_handle(std::shared_ptr<core> c) : core_(std::move(c)) {}
    server_handle(const server_handle&) = delete;
    server_handle& operator=(const server_handle&) = delete;
    ~server_handle();

    void stop();
    bool listening() const;
    std::uint16_t bound_port() const;
    // POST /mcp requests whose body has been read and whose answer is not written yet.
    int requests_in_flight() const;
    // Waits until exactly `n` such requests are in flight; false when the time ran out first.
    bool wait_requests_in_flight(int n, std::chrono::milliseconds timeout) const;
    // Waits until the server has stopped, its last connection has closed and so have its
    // database connections (the last writer's checkpoint run, the note of the logs beside the
    // store saying that nothing of it writes).
    bool wait_ended(std::chrono::milliseconds timeout) const;
    // Replies being written whose client has taken nothing of them for their stall limit (see
    // reply_deadline): those that may be cut off when their place is needed.
    int replies_stalled() const;
    // Waits until exactly `n` replies have stalled; false when the time ran out first.
    bool wait_replies_stalled(int n, std::chrono::milliseconds timeout) const;
    // Kept connections that have shown the token and sent nothing of a next request for the stall
    // limit since their last answer went out: those that may give their places up last.
    int connections_idle() const;
    // Waits until exactly `n` connections are so; false when the time ran out first.
    bool wait_connections_idle(int n, std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<core> core_;
};

// Checks the database file, opens the pool, binds and starts serving. On success the server
// listens and the "[agent] listening on" line has been written. On failure nothing listens
// and the failure text is returned (not logged here).
result<std::unique_ptr<server_handle>> start_server(app* application, agent_config config,
                                                    const std::filesystem::path& db_path, const std::string& host,
                                                    std::uint16_t port);

// PRAGMA user_version of a database file, read without changing anything; nothing when it
// cannot be read.
std::optional<int> schema_version_of(const std::filesystem::path& file);

// One line on standard error, written in one piece (every line of the program goes there).
void log_stderr(const std::string& line);

// Test programs may provide these (nothing does in the program itself).
namespace agent_test_hooks {
// Called on a worker as it takes a POST /mcp request to answer, before anything of it runs (once
// the request is the worker's: its wait for a worker is over).
[[gnu::weak, gnu::visibility("hidden")]] void request_taken();
// Called on a worker that took a request taken back while it waited (its connection closed for a
// newcomer, or its wait for a worker over): it is answered 503, never run.
[[gnu::weak, gnu::visibility("hidden")]] void dropped_request_taken();
// Called on the accept loop once a connection was chosen to close for a newcomer, before its
// close is handed to it.
[[gnu::weak, gnu::visibility("hidden")]] void place_taken();
// How long a whole reply may take to write (reply_deadline without it).
[[gnu::weak, gnu::visibility("hidden")]] std::chrono::milliseconds whole_reply_deadline();
// How long the server's statements wait for another's lock (db_pool_settings' without it).
[[gnu::weak, gnu::visibility("hidden")]] std::chrono::milliseconds store_busy_timeout();
}  // namespace agent_test_hooks

}  // namespace mirv::agent
