// The /mcp endpoint's own checks and the JSON-RPC 2.0 / Model Context Protocol dispatch.

#include <algorithm>

#include "agent_server/local_time.hpp"
#include "agent_server/server.hpp"
#include "agent_server/tools.hpp"
#include "config/identity.hpp"
#include "runtime/app.hpp"
#include "runtime/store/restore.hpp"

namespace mirv::agent {

namespace {

constexpr const char* default_protocol_version = "2025-03-26";
// JSON-RPC error codes: a tool that fails, and arguments a tool does not take.
constexpr int tool_error = -32000;
constexpr int invalid_params = -32602;
// A list answered at once is written on a thread that serves every connection: a longer one is
// left to the workers (then the short read is done again there).
constexpr std::size_t at_once_reply_bytes = 256 * 1024;
constexpr const char* server_instructions =
    "本地日程应用「岚 Mirv」的数据接口。任务的时间字段是 Unix 毫秒时间戳（本地时区换算）；due_at=0 表示无日期。"
    "写操作直接落库，用户打开应用即可看到。";

http_answer json_answer(unsigned status, const wire_json& body) { return http_answer{status, dump_wire(body)}; }

wire_json initialize_result(const wire_json& request) {
    std::string version = default_protocol_version;
    if (request.is_object()) {
        auto params = request.find("params");
        if (params != request.end() && params->is_object()) {
            auto pv = params->find("protocolVersion");
            if (pv != params->end() && pv->is_string()) version = pv->get<std::string>();
        }
    }
    return wire_json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
                     {"instructions", server_instructions},
                     {"protocolVersion", version},
                     {"serverInfo", {{"name", "mirv"}, {"title", "岚 Mirv"}, {"version", identity::version}}}};
}

// A batch that is not run (or not answered) as a whole.
wire_json batch_refusal(const std::string& message) {
    return wire_json{{"error", {{"code", -32600}, {"message", message}}}, {"id", nullptr}, {"jsonrpc", "2.0"}};
}

tool_env env_for(const agent_state& state) {
    tool_env env;
    env.pool = state.pool.get();
    env.client = state.client;
    app* application = state.application;
    env.data_changed = [application] {
        if (application) application->events().emit(data_changed_event, json(nullptr));
    };
    env.clock = state.clock ? state.clock : std::function<std::int64_t()>(now_ms);
    return env;
}

wire_json error_reply(wire_json id, int code, const std::string& message) {
    return wire_json{{"error", {{"code", code}, {"message", message}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

// A refusal for want of room in the reply budget (see mcp_handler).
http_answer busy_answer() {
    http_answer answer = json_answer(
        503, wire_json{{"error", "server busy"}, {"hint", "other replies are waiting to be read; try again shortly"}});
    answer.retry_after = 1;
    answer.close = true;
    return answer;
}

// A tools/call of list_tasks that expects an answer.
bool is_list_tasks_call(const wire_json& request) {
    if (!request.is_object()) return false;
    auto method = request.find("method");
    auto id = request.find("id");
    auto params = request.find("params");
    if (method == request.end() || !method->is_string() || *method != "tools/call" || id == request.end() ||
        params == request.end() || !params->is_object())
        return false;
    auto name = params->find("name");
    return name != params->end() && name->is_string() && *name == "list_tasks";
}

// A reply text in the parts it was written in.
using reply_parts = std::vector<std::string>;

std::size_t total_size(const reply_parts& parts) {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
}

std::size_t total_held(const reply_parts& parts) {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.capacity();
    return n;
}

// The reply to a list_tasks call written as text without building it, in two parts: its id and
// the indented text escaped into the content, then the compact items. Nothing for any other
// request, and nothing when the texts pass `max_bytes` or find no room (then nothing has been
// changed).
std::optional<reply_parts> list_tasks_reply(const agent_state& state, const wire_json& request, std::size_t max_bytes,
                                            reply_room& room, db_lease* held = nullptr) {
    if (!is_list_tasks_call(request)) return std::nullopt;
    auto id = request.find("id");
    auto params = request.find("params");
    static const wire_json no_arguments = wire_json::object();
    auto args = params->find("arguments");
    const wire_json& arguments = args == params->end() ? no_arguments : *args;
    if (auto unknown = unknown_argument("list_tasks", arguments))
        return reply_parts{dump_wire(error_reply(*id, invalid_params, *unknown))};
    tool_env env = env_for(state);
    env.held = held;
    std::string reply = "{\"id\":";
    reply += dump_wire(*id);
    reply += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"";
    std::string items;
    // The texts count against the budget as they grow, so that a reply that cannot be held is
    // stopped before it takes the memory.
    auto written = list_tasks_text(env, arguments, items, reply, max_bytes,
                                   [&] { return room.fits(reply.capacity() + items.capacity()); });
    if (!written) return reply_parts{dump_wire(error_reply(*id, tool_error, written.error_text()))};
    if (!*written) return std::nullopt;
    reply += "\",\"type\":\"text\"}],\"isError\":false,\"structuredContent\":{\"items\":";
    items += "}}}";
    // Moved in (a braced list would copy both texts).
    reply_parts parts;
    parts.reserve(2);
    parts.push_back(std::move(reply));
    parts.push_back(std::move(items));
    return parts;
}

}  // namespace

bool authorized(const std::string* header_value, const std::string& token) {
    if (!header_value) return false;
    const std::string& v = *header_value;
    for (unsigned char c : v)
        if (!((c >= 0x20 && c <= 0x7E) || c == 0x09)) return false;
    if (v.size() < 7 || v.compare(0, 7, "Bearer ") != 0) return false;
    std::size_t begin = 7, end = v.size();
    while (begin < end && (v[begin] == ' ' || v[begin] == '\t')) ++begin;
    while (end > begin && (v[end - 1] == ' ' || v[end - 1] == '\t')) --end;
    // An empty configured token would otherwise admit "Bearer " alone.
    if (token.empty()) return false;
    if (end - begin != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(v[begin + i]) ^ static_cast<unsigned char>(token[i]);
    return diff == 0;
}

result<wire_json> call_tool(const agent_state& state, const wire_json& params, int& error_code) {
    error_code = tool_error;
    if (!params.is_object()) return fail("missing tool name");
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) return fail("missing tool name");
    auto args_it = params.find("arguments");
    const wire_json args = args_it == params.end() ? wire_json::object() : *args_it;

    // A key the tool does not take (a misspelt one, say) is refused before the tool runs, as
    // the caller's mistake: left out, it would be a change asked for and silently not made.
    if (auto unknown = unknown_argument(name->get<std::string>(), args)) {
        error_code = invalid_params;
        return fail(*unknown);
    }
    // While mirv.db is restored from a backup a write is answered at once, unwritten: the
    // client tries again once the restored store is in place.
    if (tool_writes(name->get<std::string>()) && restore_running()) return fail(restore_running_refusal);
    tool_env env = env_for(state);
    auto value = run_tool(name->get<std::string>(), env, args);
    if (!value) {
        // Kept from running by the server's stop: said as a request of a batch that was not run.
        if (value.error_code() == stopped_code) error_code = not_run_code;
        return value.err();
    }

    wire_json structured = value->is_array() ? wire_json{{"items", *value}} : *value;
    wire_json content = wire_json::array();
    content.push_back(wire_json{{"text", dump_indented(*value)}, {"type", "text"}});
    return wire_json{{"content", std::move(content)}, {"isError", false}, {"structuredContent", std::move(structured)}};
}

std::optional<wire_json> handle_jsonrpc_request(const agent_state& state, const wire_json& request) {
    std::string method;
    bool has_id = false;
    wire_json id;
    if (request.is_object()) {
        auto m = request.find("method");
        if (m != request.end() && m->is_string()) method = m->get<std::string>();
        auto i = request.find("id");
        if (i != request.end()) {
            has_id = true;
            id = *i;
        }
    }
    if (method.rfind("notifications/", 0) == 0) return std::nullopt;

    std::optional<wire_json> result_value;
    std::optional<std::pair<int, std::string>> error;
    if (method == "ping") {
        result_value = wire_json::object();
    } else if (method == "initialize") {
        result_value = initialize_result(request);
    } else if (method == "tools/list") {
        result_value = wire_json{{"tools", tool_catalogue()}};
    } else if (method == "tools/call") {
        auto p = request.find("params");
        int code = tool_error;
        auto r = call_tool(state, p == request.end() ? wire_json(nullptr) : *p, code);
        if (r)
            result_value = std::move(*r);
        else
            error = std::make_pair(code, r.error_text());
    } else {
        error = std::make_pair(-32601, "method not found: " + method);
    }
    if (!has_id) return std::nullopt;
    if (error) return error_reply(std::move(id), error->first, error->second);
    return wire_json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(*result_value)}};
}

namespace {

// Whether a reply refuses its request as not run (not_run_code): nothing of it was done.
bool not_run(const wire_json& reply) {
    auto error = reply.find("error");
    if (error == reply.end() || !error->is_object()) return false;
    auto code = error->find("code");
    return code != error->end() && *code == not_run_code;
}

// One request's reply within `max_bytes` (see jsonrpc_reply_text). `too_large` says that it
// passed them (then nothing is returned): a reply of more than max_reply_bytes alone is
// answered with its own error instead, as jsonrpc_reply_text does, unless the caller asks for
// less (`max_bytes` below max_reply_bytes).
std::optional<reply_parts> reply_within(const agent_state& state, const wire_json& request, reply_room& room,
                                        std::size_t max_bytes, bool& too_large) {
    too_large = false;
    room.not_run = false;
    const bool own_bound = max_bytes >= max_reply_bytes;
    max_bytes = std::min(max_bytes, max_reply_bytes);
    // What a list's reply holds beside the two texts that list_tasks_text bounds: its id and the
    // envelope around them.
    constexpr std::size_t envelope = 256;
    const bool list = is_list_tasks_call(request);
    std::optional<reply_parts> parts;
    if (list) {
        const std::size_t id_bytes = dump_wire(*request.find("id")).size();
        const std::size_t room_for_texts = max_bytes > envelope + id_bytes ? max_bytes - envelope - id_bytes : 0;
        parts = list_tasks_reply(state, request, room_for_texts, room);
        if (room.refused) return std::nullopt;
        if (!parts) {
            if (!own_bound) {
                too_large = true;
                return std::nullopt;
            }
            parts = reply_parts{dump_wire(error_reply(*request.find("id"), tool_error, reply_too_large))};
        }
    } else {
        auto reply = handle_jsonrpc_request(state, request);
        if (!reply) return std::nullopt;
        room.not_run = not_run(*reply);
        parts.emplace();
        parts->push_back(dump_wire(*reply));  // moved in (a braced list would copy it)
    }
    if (total_size(*parts) > max_bytes) {
        if (!own_bound) {
            too_large = true;
            return std::nullopt;
        }
        auto id = request.find("id");
        return reply_parts{dump_wire(error_reply(*id, tool_error, reply_too_large))};
    }
    if (!room.fits(total_held(*parts))) return std::nullopt;
    return parts;
}

// Whether running the request may write to mirv.db: a tools/call of a tool that writes.
bool may_write(const wire_json& request) {
    if (!request.is_object()) return false;
    auto method = request.find("method");
    auto params = request.find("params");
    if (method == request.end() || !method->is_string() || *method != "tools/call" || params == request.end() ||
        !params->is_object())
        return false;
    auto name = params->find("name");
    return name != params->end() && name->is_string() && tool_writes(name->get<std::string>());
}

// The id of a request that expects a reply, or nothing (a notification, or no request object).
const wire_json* reply_id(const wire_json& request) {
    if (!request.is_object()) return nullptr;
    auto method = request.find("method");
    if (method != request.end() && method->is_string() &&
        method->get_ref<const std::string&>().rfind("notifications/", 0) == 0)
        return nullptr;
    auto id = request.find("id");
    return id == request.end() ? nullptr : &*id;
}

// Why the rest of a batch is not run (see mcp_handler).
enum class batch_stop { none, too_large, no_room, stopping, gone };

std::string not_run_text(batch_stop why) {
    switch (why) {
        case batch_stop::too_large:
            return std::string(not_run_prefix) + "the batch's replies would pass " +
                   std::to_string(max_batch_reply_bytes) + " bytes; send it again in another batch";
        case batch_stop::no_room:
            return std::string(not_run_prefix) + "other replies are waiting to be read; send it again shortly";
        case batch_stop::stopping: return stopped_refusal;
        default: return std::string(not_run_prefix) + "its client has left";
    }
}

// The refusal of one request that was not run, in its reply's place: "not run: ..." with its id.
std::string not_run_reply(const wire_json& id, batch_stop why) {
    return dump_wire(error_reply(id, not_run_code, not_run_text(why)));
}

// The most the refusals of the requests of a batch can take, each in its reply's place, with the
// commas between them.
std::size_t refusals_bound(const wire_json& batch) {
    std::size_t longest = 0;
    for (auto why : {batch_stop::too_large, batch_stop::no_room, batch_stop::stopping, batch_stop::gone})
        longest = std::max(longest, not_run_reply(nullptr, why).size());
    std::size_t n = 0;
    for (const auto& element : batch)
        if (const wire_json* id = reply_id(element)) n += longest + dump_wire(*id).size() + 1;
    return n;
}

}  // namespace

std::optional<std::vector<std::string>> jsonrpc_reply_text(const agent_state& state, const wire_json& request,
                                                           reply_room* room) {
    reply_room unbounded;
    bool too_large = false;
    return reply_within(state, request, room ? *room : unbounded, max_reply_bytes, too_large);
}

// Replies are held until the client has read them, and all of a server's connections share one
// budget for them (reply_budget), each client within its part. A reply that finds no room there
// makes some by cutting off replies whose clients have stalled (and, on a connection that reads,
// by taking the room of replies still being written for connections that do not read), and
// waits a moment for their buffers to go (a reply on a connection that reads, also for replies
// to stall); when nothing makes room in that time it is answered 503 with Retry-After: a longer
// wait would hold one of the few workers that answer every client. Short answers always fit
// (each answer may hold reply_allowance_bytes without counting).
//
// A batch runs its requests one after another. An answer always says what ran: before a request
// that may write runs, room for its reply is made sure of (within the batch's bound and in the
// budget), so that a write that ran is always answered. When a request cannot be run or its
// reply not held (the batch's replies would pass their bound, no room in the budget, the server
// stops, the client has left), it and every request after it are not run; the answer carries the
// replies of those that ran and, in the place of each request not run, a refusal with its id
// ("not run: ..."). Only when nothing of the batch ran is it answered 503 instead (no room, or
// the server stopping, or its client gone).
http_answer mcp_handler(const agent_state& state, const std::string* authorization, const std::string& body,
                        const std::function<bool()>& client_gone) {
    if (!authorized(authorization, state.config.token))
        return json_answer(401, wire_json{{"error", "unauthorized"}, {"hint", "Authorization: Bearer <token>"}});
    if (body.size() > mcp_body_limit) return json_answer(413, wire_json{{"error", "body too large"}});
    auto parsed = parse_json_text(body);
    if (!parsed) {
        return json_answer(200,
                           wire_json{{"error", {{"code", -32700}, {"message", "parse error: " + parsed.error_text()}}},
                                     {"id", nullptr},
                                     {"jsonrpc", "2.0"}});
    }
    // Declared before the answer, so that the answer's texts are freed before the share goes.
    reply_share share(state.replies, state.client, reply_terms{state.reads, true, state.sent_behind, state.wait_ends});
    reply_room room{&share};
    if (parsed->is_array()) {
        if (parsed->size() > max_batch_requests)
            return json_answer(200, batch_refusal("batch too large: at most " + std::to_string(max_batch_requests) +
                                                  " requests in one batch"));
        // The replies are kept as the texts they were written in: the compact array is their
        // texts with commas between, sent as they are. Room is kept for the refusals of the
        // requests that may not run, so that they always fit.
        const std::size_t refusals = refusals_bound(*parsed);
        http_answer answer{200, "["};
        std::size_t size = 1;
        bool first = true;
        bool ran = false;
        auto add = [&](reply_parts parts) {
            if (!first) answer.more.emplace_back(",");
            first = false;
            for (auto& part : parts) {
                size += part.size();
                answer.more.push_back(std::move(part));
            }
            size += 1;
        };
        batch_stop why = batch_stop::none;
        std::size_t next = 0;
        for (; next < parsed->size(); ++next) {
            const wire_json& element = (*parsed)[next];
            if (state.stopping && state.stopping->load()) {
                why = batch_stop::stopping;
                break;
            }
            // Its client has gone (the connection failed or was reset): the rest is not run.
            if (client_gone && client_gone()) {
                why = batch_stop::gone;
                break;
            }
            // What the rest of the batch's bound leaves for this reply ("]" and the refusals kept).
            const std::size_t used = size + 1 + refusals;
            const std::size_t left = max_batch_reply_bytes > used ? max_batch_reply_bytes - used : 0;
            room.beside = answer.held() + refusals;
            if (may_write(element)) {
                // A write is answered once it has run: its reply's room is made sure of first.
                if (left < write_reply_room) {
                    why = batch_stop::too_large;
                    break;
                }
                if (!room.fits(write_reply_room)) {
                    why = batch_stop::no_room;
                    break;
                }
            }
            bool too_large = false;
            auto reply = reply_within(state, element, room, left, too_large);
            // A read whose reply could not be held had no effect: it is refused with the rest.
            if (room.refused) {
                why = batch_stop::no_room;
                break;
            }
            if (too_large) {
                why = batch_stop::too_large;
                break;
            }
            // Kept from running by the server's stop: so is the rest (its refusal takes its place).
            if (room.not_run) {
                why = batch_stop::stopping;
                break;
            }
            ran = true;
            if (reply) add(std::move(*reply));
        }
        if (why != batch_stop::none) {
            if (!ran) {
                // Nothing of it ran: the whole batch is refused as a request is.
                if (why == batch_stop::no_room) return busy_answer();
                if (why == batch_stop::gone) return not_run_answer();
            }
            for (; next < parsed->size(); ++next)
                if (const wire_json* id = reply_id((*parsed)[next])) add(reply_parts{not_run_reply(*id, why)});
        }
        answer.more.emplace_back("]");
        if (!ran && why == batch_stop::stopping) {
            // Nothing of it ran, as the refusals in it say each by its id.
            http_answer refused = not_run_answer();
            refused.body = answer.text();
            refused.content_type = "application/json";
            return refused;
        }
        // What a reply that was not kept had counted goes back: the answer holds its texts only.
        share.holds(answer.held());
        answer.share = std::move(share);
        return answer;
    }
    auto reply = jsonrpc_reply_text(state, *parsed, &room);
    if (room.refused) return busy_answer();
    if (!reply) return json_answer(202, wire_json::object());
    if (room.not_run) {
        // Not run, as its refusal says: answered as every request that was not run is.
        http_answer refused = not_run_answer();
        for (auto& part : *reply) refused.body += part;
        refused.content_type = "application/json";
        return refused;
    }
    http_answer answer{200, std::move(reply->front())};
    answer.more.assign(std::make_move_iterator(reply->begin() + 1), std::make_move_iterator(reply->end()));
    answer.share = std::move(share);
    return answer;
}

std::optional<http_answer> mcp_answer_at_once(const agent_state& state, const std::string* authorization,
                                              const std::string& body) {
    // A list_tasks call is a few hundred bytes: anything larger, or not naming the tool, is not
    // even parsed here.
    constexpr std::size_t short_body = 4096;
    if (body.size() > short_body || body.find("list_tasks") == std::string::npos) return std::nullopt;
    if (!authorized(authorization, state.config.token)) return std::nullopt;
    auto parsed = parse_json_text(body);
    if (!parsed || !is_list_tasks_call(*parsed)) return std::nullopt;
    auto lease = state.pool->try_acquire();
    if (!lease) return std::nullopt;
    // On a thread that serves every connection: free room only, no waiting.
    reply_share share(state.replies, state.client, reply_terms{state.reads, false, state.sent_behind});
    reply_room room{&share};
    auto reply = list_tasks_reply(state, *parsed, at_once_reply_bytes, room, &*lease);
    if (!reply) return std::nullopt;
    http_answer answer{200, std::move(reply->front())};
    answer.more.assign(std::make_move_iterator(reply->begin() + 1), std::make_move_iterator(reply->end()));
    answer.share = std::move(share);
    return answer;
}

http_answer::~http_answer() {
    std::string().swap(body);
    std::vector<std::string>().swap(more);
}

std::size_t http_answer::held() const {
    std::size_t n = body.capacity();
    for (const auto& p : more) n += p.capacity();
    return n;
}

bool reply_room::fits(std::size_t bytes) {
    if (!share || share->cover(beside + bytes)) return true;
    refused = true;
    return false;
}

std::size_t http_answer::size() const {
    std::size_t n = body.size();
    for (const auto& p : more) n += p.size();
    return n;
}

std::string http_answer::text() const {
    std::string out;
    out.reserve(size());
    out += body;
    for (const auto& p : more) out += p;
    return out;
}

http_answer not_run_answer() {
    http_answer answer{503, "", ""};
    answer.retry_after = 1;
    answer.close = true;
    return answer;
}

http_answer ping_answer() {
    return json_answer(200, wire_json{{"app", "mirv"}, {"ok", true}, {"version", identity::version}});
}

}  // namespace mirv::agent
