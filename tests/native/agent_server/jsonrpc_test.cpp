// The /mcp handler's checks and the JSON-RPC / MCP dispatch, without a socket.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "agent_server/server.hpp"
#include "agent_server/tools.hpp"
#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/store/restore.hpp"
#include "support.hpp"

using namespace mirv::agent;
using namespace agent_test;

namespace {

const std::string token = "mirv_0123456789abcdef0123456789abcdef";
const std::string bearer = "Bearer " + token;

class JsonRpc : public ::testing::Test {
protected:
    temp_dir dir;
    mirv::fake_platform platform;
    mirv::app application{platform};
    agent_state state;
    std::atomic<int> events{0};

    void SetUp() override {
        make_db(dir.path() / "mirv.db");
        auto pool = db_pool::open(dir.path() / "mirv.db");
        ASSERT_TRUE(pool.ok());
        state.application = &application;
        state.config.token = token;
        state.pool = *pool;
        application.events().listen(data_changed_event, [this](const mirv::json& payload) {
            EXPECT_TRUE(payload.is_null());
            ++events;
        });
    }

    http_answer post(const std::string& body, const std::string* auth = &bearer) {
        return mcp_handler(state, auth, body);
    }
    std::string reply(const std::string& body) {
        auto a = post(body);
        EXPECT_EQ(a.status, 200u) << body;
        return a.text();
    }
    wire_json call(const std::string& tool, const wire_json& args) {
        wire_json req{
            {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
        return wire_json::parse(reply(req.dump()));
    }
};

}  // namespace

TEST(Authorization, BearerRule) {
    struct row {
        std::optional<std::string> header;
        bool admitted;
    };
    const row rows[] = {
        {std::nullopt, false},
        {bearer, true},
        {"Bearer   " + token + " \t ", true},
        {"Bearer \t" + token, true},
        {"bearer " + token, false},
        {"Bearer\t" + token, false},
        {"BEARER " + token, false},
        {"Bearer " + token.substr(0, token.size() - 1) + "0", false},
        {"Bearer " + token + "0", false},
        {"Bearer " + token.substr(1), false},
        {"Bearer " + token + "\xC3\xA9", false},
        {"Bearer " + token + " \xC3\xA9", false},
        {"Bearer " + token + "\x7F", false},
        {"Bearer " + token + "\x01", false},
        {" Bearer " + token, false},
        {"Bearer", false},
        {"Bearer ", false},
        {"", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(authorized(r.header ? &*r.header : nullptr, token), r.admitted) << (r.header ? *r.header : "<none>");
    // An empty configured token admits nobody, not even "Bearer " with nothing after it.
    const std::string empty_bearer = "Bearer ", spaced = "Bearer    ";
    EXPECT_FALSE(authorized(&empty_bearer, ""));
    EXPECT_FALSE(authorized(&spaced, ""));
}

TEST_F(JsonRpc, RefusalsComeFirstAndAreExact) {
    const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
    auto no_auth = post(ping, nullptr);
    EXPECT_EQ(no_auth.status, 401u);
    EXPECT_EQ(no_auth.body, "{\"error\":\"unauthorized\",\"hint\":\"Authorization: Bearer <token>\"}");
    EXPECT_EQ(no_auth.content_type, "application/json");

    std::string at_limit = ping + std::string(1'048'576 - ping.size(), ' ');
    EXPECT_EQ(post(at_limit).body, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}");
    std::string over = at_limit + " ";
    auto big = post(over);
    EXPECT_EQ(big.status, 413u);
    EXPECT_EQ(big.body, "{\"error\":\"body too large\"}");
    EXPECT_EQ(post(over, nullptr).status, 401u);
}

TEST_F(JsonRpc, ParseErrors) {
    std::string nested127 = "[" + std::string(126, '[') + std::string(126, ']') + "]";
    std::string nested128 = std::string(128, '[') + std::string(128, ']');
    for (const std::string& body :
         {std::string(), std::string("\xEF\xBB\xBF{\"method\":\"ping\",\"id\":1}"),
          std::string("{\"id\":1,\"method\":\"ping\"} {}"), nested128, std::string("{\"a\":}")}) {
        auto a = post(body);
        EXPECT_EQ(a.status, 200u);
        auto j = wire_json::parse(a.body);
        EXPECT_EQ(j["error"]["code"], -32700) << body.substr(0, 40);
        EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("parse error: ", 0), 0u);
        EXPECT_NE(j["error"]["message"].get<std::string>().find("line "), std::string::npos) << j.dump();
        EXPECT_TRUE(j["id"].is_null());
        EXPECT_EQ(a.body.rfind("{\"error\":{\"code\":-32700,\"message\":\"parse error: ", 0), 0u) << a.body;
        EXPECT_NE(a.body.find("\"},\"id\":null,\"jsonrpc\":\"2.0\"}"), std::string::npos) << a.body;
    }
    // 127 levels parse: a batch whose one element is not a request, so no reply.
    EXPECT_EQ(reply(nested127), "[]");
}

TEST_F(JsonRpc, Batches) {
    EXPECT_EQ(reply("[]"), "[]");
    EXPECT_EQ(reply("[{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"},{\"method\":\"ping\"}]"), "[]");
    EXPECT_EQ(reply("[{\"method\":\"notifications/initialized\"},{\"id\":\"a\",\"method\":\"ping\"},5,[1]]"),
              "[{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{}}]");
    // Elements run in order: the write is done before the list reads.
    auto out = wire_json::parse(reply(
        "[{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"create_task\",\"arguments\":{\"title\":\"b\"}}},"
        "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_tasks\"}}]"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["result"]["structuredContent"]["items"][0]["title"], "b");
    EXPECT_EQ(events, 1);
}

// An example call of every tool of the catalogue, made on tasks 1 and 2 (a tool added without
// one fails the tests below).
const std::map<std::string, wire_json>& tool_examples() {
    static const std::map<std::string, wire_json> examples = {
        {"list_tasks", wire_json::object()},    {"get_task", {{"id", 1}}},
        {"create_task", {{"title", "during"}}}, {"update_task", {{"id", 1}, {"title", "changed"}}},
        {"complete_task", {{"id", 2}}},         {"defer_task", {{"id", 1}, {"to", "tomorrow"}}},
        {"get_stats", wire_json::object()},     {"list_categories", wire_json::object()},
    };
    return examples;
}

// The tool table says which tools write: exactly those whose call changes mirv.db (as another
// connection sees it).
TEST_F(JsonRpc, TheToolTableSaysWhichToolsWrite) {
    for (const char* title : {"one", "two"}) ASSERT_FALSE(call("create_task", {{"title", title}}).contains("error"));
    db_view view(dir.path() / "mirv.db");
    for (const auto& tool : tool_catalogue()) {
        const std::string name = tool["name"];
        SCOPED_TRACE(name);
        auto example = tool_examples().find(name);
        ASSERT_NE(example, tool_examples().end()) << "no example call";
        const auto before = view.integer("PRAGMA data_version");
        auto r = call(name, example->second);
        EXPECT_FALSE(r.contains("error")) << r.dump();
        EXPECT_EQ(view.integer("PRAGMA data_version") != before, tool_writes(name));
    }
    EXPECT_FALSE(tool_writes("drop_tasks"));
}

// While a restore of the store runs, every tool that writes is answered with the retry and
// nothing is written; reads go on, and writes go through again once it has ended.
TEST_F(JsonRpc, WritesAreAnsweredWithARetryWhileTheStoreIsRestored) {
    for (const char* title : {"before", "second"})
        ASSERT_FALSE(call("create_task", {{"title", title}}).contains("error"));
    temp_dir restoring;
    ASSERT_TRUE(mirv::begin_restore(restoring.path() / "mirv.db"));
    int refused = 0;
    for (const auto& [tool, args] : tool_examples()) {
        SCOPED_TRACE(tool);
        auto r = call(tool, args);
        if (tool_writes(tool)) {
            ++refused;
            EXPECT_EQ(r["error"]["code"], -32000);
            EXPECT_EQ(r["error"]["message"], mirv::restore_running_refusal);
        } else {
            EXPECT_FALSE(r.contains("error")) << r.dump();
        }
    }
    EXPECT_EQ(refused, 4);
    // Nothing was written.
    auto listed = call("list_tasks", {{"status", "all"}});
    std::set<std::string> titles;
    for (const auto& item : listed["result"]["structuredContent"]["items"]) {
        titles.insert(item["title"].get<std::string>());
        EXPECT_EQ(item["done"], false);
        EXPECT_EQ(item["dueAt"], 0);
    }
    EXPECT_EQ(titles, (std::set<std::string>{"before", "second"}));
    mirv::abort_restore(restoring.path() / "mirv.db");
    EXPECT_FALSE(call("create_task", {{"title", "after"}}).contains("error"));
    EXPECT_EQ(events, 3);
}

// One request could once carry thousands of elements, each answered in full: the length of a
// batch and the size of its replies are bounded, and a batch stops when its client has left.
TEST_F(JsonRpc, BatchesAreBounded) {
    auto create = [](int i) {
        return wire_json{{"jsonrpc", "2.0"},
                         {"id", i},
                         {"method", "tools/call"},
                         {"params", {{"name", "create_task"}, {"arguments", {{"title", "t" + std::to_string(i)}}}}}};
    };
    db_view view(dir.path() / "mirv.db");
    const std::string refusal_head =
        "{\"error\":{\"code\":-32600,\"message\":\"batch too large: at most 100 requests in one batch\"}";

    wire_json over = wire_json::array();
    for (int i = 0; i < 2000; ++i)
        over.push_back(
            wire_json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"}, {"params", {{"name", "list_tasks"}}}});
    auto refused = post(over.dump());
    EXPECT_EQ(refused.status, 200u);
    EXPECT_EQ(refused.body, refusal_head + ",\"id\":null,\"jsonrpc\":\"2.0\"}");

    wire_json just_over = wire_json::array();
    for (int i = 0; i < 101; ++i) just_over.push_back(create(i));
    EXPECT_EQ(post(just_over.dump()).body.rfind(refusal_head, 0), 0u);
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks"), 0);  // none of it ran

    wire_json at_limit = wire_json::array();
    for (int i = 0; i < 100; ++i) at_limit.push_back(create(i));
    auto ran = wire_json::parse(reply(at_limit.dump()));
    ASSERT_TRUE(ran.is_array());
    EXPECT_EQ(ran.size(), 100u);
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks"), 100);

    // Replies beyond the size bound: 200 tasks with long titles make each list about 1 MiB.
    view.run("UPDATE tasks SET title = printf('%.2000c', 'x')");
    view.run("INSERT INTO tasks (title) SELECT title FROM tasks");
    wire_json lists = wire_json::array();
    for (int i = 0; i < 40; ++i)
        lists.push_back(wire_json{{"jsonrpc", "2.0"},
                                  {"id", i},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "list_tasks"}, {"arguments", {{"limit", 200}}}}}});
    // The lists that fit are answered; the first that would pass the bound and every one after
    // it are refused in their places, by id, as not run.
    auto big = post(lists.dump());
    EXPECT_EQ(big.status, 200u);
    EXPECT_LE(big.size(), max_batch_reply_bytes);
    auto listed = wire_json::parse(big.text());
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.size(), 40u);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i]["id"], i);
        if (listed[i].contains("result")) {
            EXPECT_EQ(answered, i) << "an answer after a refusal";
            ++answered;
            continue;
        }
        EXPECT_EQ(listed[i]["error"]["code"], not_run_code);
        EXPECT_EQ(listed[i]["error"]["message"],
                  "not run: the batch's replies would pass 16777216 bytes; send it again in another batch");
    }
    EXPECT_GT(answered, 5u);
    EXPECT_LT(answered, 40u);

    // The client leaves after three elements: the rest never runs, and what ran is answered.
    view.run("DELETE FROM tasks");
    wire_json ten = wire_json::array();
    for (int i = 0; i < 10; ++i) ten.push_back(create(i));
    int asked = 0;
    auto gone = mcp_handler(state, &bearer, ten.dump(), [&] { return ++asked > 3; });
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks"), 3);
    auto left = wire_json::parse(gone.text());
    ASSERT_EQ(left.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(left[i].contains("result"), i < 3) << left[i].dump();
    // Gone before anything ran: nothing of it is answered as done.
    auto none = mcp_handler(state, &bearer, ten.dump(), [] { return true; });
    EXPECT_EQ(none.status, 503u);
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks"), 3);
}

// The batch of the report: three writes, then lists whose replies together pass the batch's
// bound. The writes ran, and the answer says so, each by its id; the lists that do not fit are
// refused in their places as not run, and sending those again writes nothing twice. The same
// lists before the writes: the writes that no longer fit are not run, and their tasks are not
// made.
TEST_F(JsonRpc, ABatchThatPassesItsBoundSaysWhatRan) {
    db_view view(dir.path() / "mirv.db");
    view.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO tasks (title, note, created_at, updated_at) "
        "SELECT 'task ' || i, printf('%.6000c', 'n'), 1, 1 FROM n");
    auto create = [](const std::string& id, const std::string& title) {
        return wire_json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "tools/call"},
                         {"params", {{"name", "create_task"}, {"arguments", {{"title", title}}}}}};
    };
    auto list = [](const std::string& id) {
        return wire_json{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "tools/call"},
                         {"params", {{"name", "list_tasks"}, {"arguments", {{"limit", 200}}}}}};
    };
    wire_json writes_first = wire_json::array();
    for (int i = 0; i < 3; ++i) writes_first.push_back(create("w" + std::to_string(i), "first " + std::to_string(i)));
    for (int i = 0; i < 8; ++i) writes_first.push_back(list("l" + std::to_string(i)));
    auto answer = post(writes_first.dump());
    EXPECT_EQ(answer.status, 200u);
    auto replies = wire_json::parse(answer.text());
    ASSERT_EQ(replies.size(), 11u);
    std::vector<wire_json> refused;
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(replies[i]["id"], writes_first[i]["id"]);
        if (i < 3) {
            EXPECT_EQ(replies[i]["result"]["isError"], false) << replies[i].dump();
        }
        if (replies[i].contains("error")) {
            EXPECT_EQ(replies[i]["error"]["code"], not_run_code);
            refused.push_back(writes_first[i]);
        }
    }
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title LIKE 'first %'"), 3);
    // What was refused, sent again: nothing is written twice.
    auto again = wire_json::parse(reply(wire_json(refused).dump()));
    for (const auto& r : again) EXPECT_TRUE(r.contains("result")) << r.dump().substr(0, 200);
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title LIKE 'first %'"), 3);

    wire_json lists_first = wire_json::array();
    for (int i = 0; i < 8; ++i) lists_first.push_back(list("l" + std::to_string(i)));
    for (int i = 0; i < 3; ++i) lists_first.push_back(create("w" + std::to_string(i), "last " + std::to_string(i)));
    auto late = wire_json::parse(reply(lists_first.dump()));
    ASSERT_EQ(late.size(), 11u);
    for (std::size_t i = 8; i < 11; ++i) {
        EXPECT_EQ(late[i]["id"], lists_first[i]["id"]);
        EXPECT_EQ(late[i]["error"]["code"], not_run_code) << late[i].dump();
    }
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title LIKE 'last %'"), 0);
}

// A batch whose reply finds no room in the reply budget once some of it ran: what ran is answered
// (a write among it included), and the rest is refused by id as not run. When nothing of it ran,
// it is answered 503, as a request is.
TEST_F(JsonRpc, ABatchThatFindsNoRoomSaysWhatRan) {
    db_view view(dir.path() / "mirv.db");
    view.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO tasks (title, note, created_at, updated_at) "
        "SELECT 'task ' || i, printf('%.6000c', 'n'), 1, 1 FROM n");
    // Room for less than one list, and no wait for more.
    state.replies = std::make_shared<reply_budget>(1024 * 1024);
    state.wait_ends = std::chrono::steady_clock::now();
    const wire_json write{{"jsonrpc", "2.0"},
                          {"id", "w"},
                          {"method", "tools/call"},
                          {"params", {{"name", "create_task"}, {"arguments", {{"title", "written"}}}}}};
    const wire_json list{{"jsonrpc", "2.0"},
                         {"id", "l"},
                         {"method", "tools/call"},
                         {"params", {{"name", "list_tasks"}, {"arguments", {{"limit", 200}}}}}};
    auto answer = post(wire_json::array({write, list, write}).dump());
    EXPECT_EQ(answer.status, 200u);
    auto replies = wire_json::parse(answer.text());
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0]["result"]["isError"], false);
    for (int i : {1, 2}) {
        EXPECT_EQ(replies[i]["error"]["code"], not_run_code);
        EXPECT_EQ(replies[i]["error"]["message"],
                  "not run: other replies are waiting to be read; send it again shortly");
    }
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title = 'written'"), 1);

    auto first = post(wire_json::array({list, write}).dump());
    EXPECT_EQ(first.status, 503u);
    EXPECT_EQ(first.retry_after, 1u);
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title = 'written'"), 1);
}

// A batch that runs when its server stops runs nothing more: what ran is answered, the rest is
// refused by id as not run.
TEST_F(JsonRpc, ABatchStopsWithItsServer) {
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    state.stopping = stopping;
    db_view view(dir.path() / "mirv.db");
    wire_json batch = wire_json::array();
    for (int i = 0; i < 4; ++i)
        batch.push_back(wire_json{{"jsonrpc", "2.0"},
                                  {"id", i},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "create_task"}, {"arguments", {{"title", "t"}}}}}});
    int asked = 0;
    auto answer = mcp_handler(state, &bearer, batch.dump(), [&] {
        if (++asked == 2) stopping->store(true);
        return false;
    });
    EXPECT_EQ(answer.status, 200u);
    auto replies = wire_json::parse(answer.text());
    ASSERT_EQ(replies.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(replies[i]["id"], i);
        if (i < 2) {
            EXPECT_EQ(replies[i]["result"]["isError"], false);
        } else {
            EXPECT_EQ(replies[i]["error"]["code"], not_run_code);
            EXPECT_EQ(replies[i]["error"]["message"],
                      "not run: the agent server is stopping; send it again once it is back");
        }
    }
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks"), 2);
}

// One reply is bounded as a batch is: a list or a task whose texts would make a reply of more
// than 16 MiB is answered with an error in its place (texts this long come only from outside
// the tools, which bound what they store), and a list stops reading once it is over.
TEST_F(JsonRpc, OneReplyIsBounded) {
    db_view view(dir.path() / "mirv.db");
    view.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO tasks (title, note, due_at) SELECT 't' || i, printf('%.45000c', 'n'), i FROM n");
    const std::string too_large =
        "{\"code\":-32000,\"message\":\"reply too large: more than 16777216 bytes; ask for less in one call\"}";
    auto list = [&](int limit) {
        return wire_json{{"jsonrpc", "2.0"},
                         {"id", "L"},
                         {"method", "tools/call"},
                         {"params", {{"name", "list_tasks"}, {"arguments", {{"limit", limit}}}}}}
            .dump();
    };
    auto big = post(list(200));
    EXPECT_EQ(big.status, 200u);
    EXPECT_EQ(big.text(), "{\"error\":" + too_large + ",\"id\":\"L\",\"jsonrpc\":\"2.0\"}");
    // Built as a value (as for a notification, whose reply is dropped), the same bound holds.
    EXPECT_EQ(dump_wire(*handle_jsonrpc_request(state, wire_json::parse(list(200)))), big.text());
    // Half as many rows fit: the reply is whole, in its two parts.
    auto half = post(list(100));
    auto items = wire_json::parse(half.text())["result"]["structuredContent"]["items"];
    EXPECT_EQ(items.size(), 100u);
    EXPECT_GT(half.size(), 8'000'000u);
    EXPECT_FALSE(half.more.empty());
    // The same bound for a task and its subtasks.
    view.run("UPDATE tasks SET parent_id = 1 WHERE id > 1");
    auto task = post(wire_json{{"jsonrpc", "2.0"},
                               {"id", 4},
                               {"method", "tools/call"},
                               {"params", {{"name", "get_task"}, {"arguments", {{"id", 1}}}}}}
                         .dump());
    EXPECT_EQ(task.text(), "{\"error\":" + too_large + ",\"id\":4,\"jsonrpc\":\"2.0\"}");
}

TEST_F(JsonRpc, NotificationsAndIds) {
    auto silent =
        post("{\"method\":\"tools/call\",\"params\":{\"name\":\"create_task\",\"arguments\":{\"title\":\"n\"}}}");
    EXPECT_EQ(silent.status, 202u);
    EXPECT_EQ(silent.body, "{}");
    EXPECT_EQ(events, 1);  // carried out all the same
    struct row {
        const char* request;
        const char* reply;  // nullptr: none (202)
    };
    const row rows[] = {
        {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}", "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}"},
        {"{\"id\":null,\"method\":\"ping\"}", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}"},
        {"{\"id\":\"x\",\"method\":\"ping\",\"jsonrpc\":\"1.0\"}", "{\"id\":\"x\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
        {"{\"id\":{\"b\":1,\"a\":[2]},\"method\":\"ping\"}",
         "{\"id\":{\"a\":[2],\"b\":1},\"jsonrpc\":\"2.0\",\"result\":{}}"},
        {"{\"id\":3,\"method\":\"notifications/cancelled\"}", nullptr},
        {"{\"id\":3,\"method\":\"notifications/\"}", nullptr},
        {"{\"method\":\"ping\"}", nullptr},
        {"{\"method\":\"nope\"}", nullptr},
        {"5", nullptr},
        {"{\"id\":3,\"method\":\"notifications\"}",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: notifications\"},\"id\":3,\"jsonrpc\":\"2.0\"}"},
        {"{\"id\":4}", "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":4,\"jsonrpc\":\"2.0\"}"},
        {"{\"id\":4,\"method\":5}",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: \"},\"id\":4,\"jsonrpc\":\"2.0\"}"},
        {"{\"id\":5,\"method\":\"PING\"}",
         "{\"error\":{\"code\":-32601,\"message\":\"method not found: PING\"},\"id\":5,\"jsonrpc\":\"2.0\"}"},
    };
    for (const auto& r : rows) {
        auto a = post(r.request);
        if (r.reply) {
            EXPECT_EQ(a.status, 200u) << r.request;
            EXPECT_EQ(a.body, r.reply) << r.request;
        } else {
            EXPECT_EQ(a.status, 202u) << r.request;
            EXPECT_EQ(a.body, "{}") << r.request;
        }
    }
}

TEST_F(JsonRpc, Initialize) {
    auto init = [&](const std::string& params) {
        return wire_json::parse(reply("{\"id\":1,\"method\":\"initialize\"" + params + "}"))["result"];
    };
    auto r = init("");
    EXPECT_EQ(r["protocolVersion"], "2025-03-26");
    EXPECT_EQ(r.dump(),
              "{\"capabilities\":{\"tools\":{\"listChanged\":false}},\"instructions\":\"本地日程应用「岚 "
              "Mirv」的数据接口。任务的时间字段是 "
              "Unix 毫秒时间戳（本地时区换算）；due_at=0 "
              "表示无日期。写操作直接落库，用户打开应用即可看到。\",\"protocolVersion\":\"2025-03-26\",\"serverInfo\":{"
              "\"name\":"
              "\"mirv\",\"title\":\"岚 Mirv\",\"version\":\"0.31.1\"}}");
    EXPECT_EQ(r["instructions"].get<std::string>().size(), 206u);
    EXPECT_EQ(init(",\"params\":{\"protocolVersion\":5}")["protocolVersion"], "2025-03-26");
    EXPECT_EQ(init(",\"params\":{\"protocolVersion\":\"\"}")["protocolVersion"], "");
    EXPECT_EQ(init(",\"params\":{\"protocolVersion\":\"2024-11-05\"}")["protocolVersion"], "2024-11-05");
    EXPECT_EQ(init(",\"params\":[\"2024-11-05\"]")["protocolVersion"], "2025-03-26");
}

TEST_F(JsonRpc, ToolsListAndCallEnvelope) {
    auto list = wire_json::parse(reply("{\"id\":1,\"method\":\"tools/list\",\"params\":{\"cursor\":\"abc\"}}"));
    EXPECT_EQ(list["result"].size(), 1u);
    EXPECT_EQ(list["result"]["tools"].size(), 8u);

    auto error_of = [&](const std::string& request) {
        auto j = wire_json::parse(reply(request));
        EXPECT_EQ(j["error"]["code"], -32000) << request;
        return j["error"]["message"].get<std::string>();
    };
    EXPECT_EQ(error_of("{\"id\":1,\"method\":\"tools/call\"}"), "missing tool name");
    EXPECT_EQ(error_of("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":5}}"), "missing tool name");
    EXPECT_EQ(error_of("{\"id\":1,\"method\":\"tools/call\",\"params\":[\"list_tasks\"]}"), "missing tool name");
    EXPECT_EQ(error_of("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"List_Tasks\"}}"),
              "unknown tool: List_Tasks");
    EXPECT_EQ(
        error_of(
            "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"get_task\",\"arguments\":{\"id\":\"1\"}}}"),
        "missing id");

    // An empty array: bare "[]" as text, wrapped under items as structured content.
    EXPECT_EQ(
        reply("{\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"list_tasks\"}}"),
        "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"[]\",\"type\":\"text\"}],\"isError\":false,"
        "\"structuredContent\":{\"items\":[]}}}");
    // An object value: itself as structured content, indented with sorted keys as text.
    auto created = call("create_task", {{"title", "x"}});
    EXPECT_EQ(created["result"]["content"][0]["text"], "{\n  \"id\": 1,\n  \"ok\": true\n}");
    EXPECT_EQ(created["result"]["structuredContent"], (wire_json{{"id", 1}, {"ok", true}}));
    auto listed = call("list_tasks", nullptr);  // null arguments: every argument absent
    EXPECT_EQ(listed["result"]["structuredContent"]["items"].size(), 1u);
    EXPECT_EQ(listed["result"]["content"][0]["text"].get<std::string>().rfind("[\n  {\n    \"category\": \"work\",", 0),
              0u);
}

TEST_F(JsonRpc, TextThatIsNotUtf8InTheDatabaseIsStillAnswered) {
    db_view v(dir.path() / "mirv.db");
    v.run("INSERT INTO tasks (title) VALUES (CAST(X'41FF42' AS TEXT))");
    auto body = reply("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_tasks\"}}");
    EXPECT_NE(body.find("A\xEF\xBF\xBD"
                        "B"),
              std::string::npos);
}

// Every tool takes only the arguments its catalogue entry lists: any other key is refused as
// invalid params, naming the key, before the tool runs (a misspelt due date would otherwise
// make a task without one and report success).
TEST_F(JsonRpc, UnknownArgumentsAreRefusedByName) {
    db_view view(dir.path() / "mirv.db");
    auto id = view.insert_task("(title, due_at) VALUES ('t', 0)");
    struct row {
        const char* tool;
        wire_json args;
        std::string message;
    };
    const std::string create_keys =
        "category, category_id, due_date, due_time, note, priority, start_date, start_time, title";
    const row rows[] = {
        {"create_task",
         {{"title", "x"}, {"dueAt", 1741536000000}},
         "unknown argument: dueAt（create_task 可用参数：" + create_keys + "）"},
        // Every unknown key named, in byte order; a missing title is not reached.
        {"create_task",
         {{"due", "2025-03-07"}, {"Title", "x"}},
         "unknown arguments: Title, due（create_task 可用参数：" + create_keys + "）"},
        {"update_task",
         {{"id", id}, {"done", true}},
         "unknown argument: done（update_task 可用参数：category, category_id, clear_due, clear_start, due_date, "
         "due_time, id, note, priority, start_date, start_time, title）"},
        {"complete_task",
         {{"id", id}, {"completed", false}},
         "unknown argument: completed（complete_task 可用参数：done, id）"},
        {"defer_task",
         {{"id", id}, {"to", "tomorrow"}, {"time", "10:00"}},
         "unknown argument: time（defer_task 可用参数：id, to）"},
        {"get_task", {{"id", id}, {"with_tags", true}}, "unknown argument: with_tags（get_task 可用参数：id）"},
        {"list_tasks",
         {{"limit", 5}, {"offset", 5}},
         "unknown argument: offset（list_tasks 可用参数：category, limit, status, view）"},
        {"get_stats", {{"view", "today"}}, "unknown argument: view（get_stats 不接受参数）"},
        {"list_categories", {{"all", true}}, "unknown argument: all（list_categories 不接受参数）"},
    };
    for (const auto& r : rows) {
        auto j = call(r.tool, r.args);
        EXPECT_EQ(j["error"], (wire_json{{"code", -32602}, {"message", r.message}})) << r.tool << " " << r.args.dump();
        EXPECT_FALSE(j.contains("result"));
    }
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks"), 1);
    EXPECT_EQ(view.integer("SELECT done * 10 + (due_at <> 0) FROM tasks"), 0);
    EXPECT_EQ(events, 0);

    // A list call answered at once, off the workers, is held to the same rule.
    auto at_once = mcp_answer_at_once(
        state, &bearer,
        R"({"id":2,"method":"tools/call","params":{"name":"list_tasks","arguments":{"view":"today","sort":"due"}}})");
    ASSERT_TRUE(at_once);
    EXPECT_EQ(wire_json::parse(at_once->text())["error"]["code"], -32602);
    // Arguments that hold no keys (null, an array) and known keys of a wrong type are the
    // tools' own business, as before.
    EXPECT_EQ(call("list_tasks", nullptr)["result"]["structuredContent"]["items"].size(), 1u);
    EXPECT_EQ(call("list_tasks", wire_json::array({"offset"}))["result"]["structuredContent"]["items"].size(), 1u);
    EXPECT_EQ(call("create_task", {{"title", "y"}, {"due_date", 5}})["result"]["structuredContent"]["ok"], true);
    EXPECT_EQ(call("get_task", {{"id", "1"}})["error"], (wire_json{{"code", -32000}, {"message", "missing id"}}));
    // An unknown tool is named as such, whatever its arguments.
    EXPECT_EQ(call("drop_tasks", {{"all", true}})["error"]["message"], "unknown tool: drop_tasks");
    // A notification with an unknown argument changes nothing either.
    auto silent =
        post(R"({"method":"tools/call","params":{"name":"create_task","arguments":{"title":"n","dueAt":1}}})");
    EXPECT_EQ(silent.status, 202u);
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title = 'n'"), 0);
}

// Replies held at once are bounded across requests: a reply that finds no room in the server's
// budget is answered 503 with Retry-After, short answers always find room, and the room comes
// back when an answer goes.
TEST_F(JsonRpc, RepliesShareOneBudget) {
    db_view view(dir.path() / "mirv.db");
    // 200 tasks with notes of 10,000 bytes: a list of them is a reply of about 4 MB.
    view.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO tasks (title, note, due_at) SELECT 't' || i, printf('%.10000c', 'n'), i FROM n");
    state.replies = std::make_shared<reply_budget>(16 * 1024 * 1024);
    const std::string list =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_tasks","arguments":{"limit":200}}})";

    auto first = post(list);
    ASSERT_EQ(first.status, 200u);
    EXPECT_GT(first.size(), 4'000'000u);
    // It counts the memory its texts take, beyond what every answer may hold freely.
    EXPECT_EQ(first.share.counted(), first.held() - reply_allowance_bytes);
    EXPECT_EQ(state.replies->in_use(), first.share.counted());
    first = http_answer{};
    EXPECT_EQ(state.replies->in_use(), 0u);

    // Other replies hold all but 3 MB: the list does not fit, alone or in a batch behind a
    // write (the write is made and answered; the list is refused by its id as not run).
    reply_share others(state.replies, "another client");
    ASSERT_TRUE(others.cover(state.replies->limit() - 3'000'000));
    auto refused = post(list);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.retry_after, 1u);
    EXPECT_EQ(refused.text(),
              R"({"error":"server busy","hint":"other replies are waiting to be read; try again shortly"})");
    auto batch = post(R"([{"id":1,"method":"tools/call","params":{"name":"create_task","arguments":{"title":"b"}}},)" +
                      list + "]");
    EXPECT_EQ(batch.status, 200u);
    auto replies = wire_json::parse(batch.text());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["result"]["isError"], false);
    EXPECT_EQ(replies[1]["error"]["code"], not_run_code);
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title = 'b'"), 1);
    batch = http_answer{};
    EXPECT_EQ(state.replies->in_use(), others.counted());  // the refused ones gave theirs back

    // Short answers need no room: ping, the catalogue, one task, a short list.
    // No room at all (the last of it, kept for connections that read, taken by one).
    ASSERT_TRUE(others.cover(state.replies->limit() - state.replies->reserve() + reply_allowance_bytes));
    reply_share rest(state.replies, "a third client", reply_terms{.reads = true});
    ASSERT_TRUE(rest.cover(state.replies->reserve() + reply_allowance_bytes));
    EXPECT_EQ(post(R"({"id":2,"method":"ping"})").status, 200u);
    EXPECT_EQ(post(R"({"id":3,"method":"tools/list"})").status, 200u);
    EXPECT_EQ(call("get_task", {{"id", 1}})["result"]["structuredContent"]["id"], 1);
    EXPECT_EQ(call("list_tasks", {{"limit", 2}})["result"]["structuredContent"]["items"].size(), 2u);
    EXPECT_EQ(state.replies->in_use(), state.replies->limit());

    // Once the others have gone, the list is answered again.
    others.release();
    rest.release();
    auto again = post(list);
    ASSERT_EQ(again.status, 200u);
    EXPECT_EQ(wire_json::parse(again.text())["result"]["structuredContent"]["items"].size(), 200u);
}
