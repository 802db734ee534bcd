// list_tasks written straight as text: byte for byte what the JSON library writes for the same
// rows, as compact items and as the indented text embedded in the tool result.

#include <gtest/gtest.h>

#include <climits>

#include "agent_server/server.hpp"
#include "agent_server/task_text.hpp"
#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "support.hpp"

using namespace mirv::agent;
using namespace agent_test;

namespace {

// Texts that a writer of JSON gets wrong: escapes, control characters, characters outside the
// BMP, Chinese, and bytes that are not UTF-8 (each takes the replacement character).
const std::vector<std::string> tricky_texts = {
    "",
    "plain",
    "say \"hi\"",
    "back\\slash \\\" \\\\n",
    std::string("nul\0in", 6),
    "\x01\x02\x07\x0b\x0e\x1b\x1f",
    "\b\f\n\r\t",
    "del\x7f/slash</script>",
    "买菜 🥬 and 😀😀 𝄞",
    "中文标题：周报（第 3 版）",
    "\xE2\x80\xA8 line and paragraph \xE2\x80\xA9 separators, \xEF\xBB\xBF bom, \xEF\xBF\xBF",
    "lone \x80 continuation",
    "cut \xE4\xB8",
    "overlong \xC0\xAF and \xE0\x80\xAF",
    "surrogate \xED\xA0\x80 half",
    "past U+10FFFF \xF4\x90\x80\x80 and \xF5\x80",
    "\xFF\xFE",
    "end cut \xF0\x9F\x98",
};

// What the tools answered before the text writer: the object task_row_to_json builds.
wire_json reference_object(const task_row& r) {
    return wire_json{{"id", r.id},
                     {"title", std::string(r.title)},
                     {"note", std::string(r.note)},
                     {"dueAt", r.due_at},
                     {"startAt", r.start_at},
                     {"isAllDay", r.all_day},
                     {"priority", r.priority},
                     {"category", std::string(r.category)},
                     {"categoryId", r.category_id},
                     {"done", r.done},
                     {"doneAt", r.done_at},
                     {"parentId", r.parent_id},
                     {"createdAt", r.created_at},
                     {"updatedAt", r.updated_at}};
}

// The indented text as it appears inside the quotes of a compact JSON string.
std::string escaped_indented(const wire_json& value) {
    std::string quoted = dump_wire(wire_json(dump_indented(value)));
    return quoted.substr(1, quoted.size() - 2);
}

std::vector<task_row> tricky_rows() {
    std::vector<task_row> rows;
    const std::int64_t numbers[] = {
        0, -1, 1, INT64_MAX, INT64_MIN, -86'400'000, 1'781'751'845'106, 9'007'199'254'740'993};
    std::size_t n = 0;
    for (std::size_t i = 0; i < tricky_texts.size(); ++i) {
        for (std::size_t shift = 0; shift < 3; ++shift) {
            task_row r;
            auto text = [&](std::size_t k) -> std::string_view {
                return tricky_texts[(i + k * 5 + shift) % tricky_texts.size()];
            };
            auto number = [&](std::size_t k) { return numbers[(n + k) % std::size(numbers)]; };
            r.id = number(0);
            r.title = text(0);
            r.note = text(1);
            r.category = text(2);
            r.due_at = number(1);
            r.start_at = number(2);
            r.all_day = (n % 2) == 0;
            r.priority = number(3);
            r.category_id = number(4);
            r.done = (n % 3) == 0;
            r.done_at = number(5);
            r.parent_id = number(6);
            r.created_at = number(7);
            r.updated_at = -number(1) - 1;
            rows.push_back(r);
            ++n;
        }
    }
    return rows;
}

}  // namespace

// The whole list, with none, one and many rows, against the JSON library's two dumps.
TEST(TaskText, RowsAsTheJsonLibraryWritesThem) {
    const std::vector<task_row> all = tricky_rows();
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, all.size()}) {
        wire_json reference = wire_json::array();
        std::string compact, indented = "prefix ";
        task_list_writer writer(compact, indented, 4);
        for (std::size_t i = 0; i < count; ++i) {
            writer.add(all[i]);
            reference.push_back(reference_object(all[i]));
        }
        writer.finish();
        EXPECT_EQ(writer.rows(), count);
        EXPECT_EQ(compact, dump_wire(reference)) << count;
        EXPECT_EQ(indented, "prefix " + escaped_indented(reference)) << count;
    }
    // Each row alone too, so that a difference names its row.
    for (const task_row& r : all) {
        std::string compact, indented;
        task_list_writer writer(compact, indented, 1);
        writer.add(r);
        writer.finish();
        wire_json reference = wire_json::array({reference_object(r)});
        ASSERT_EQ(compact, dump_wire(reference));
        ASSERT_EQ(indented, escaped_indented(reference));
    }
}

namespace {

class TaskTextReplies : public ::testing::Test {
protected:
    temp_dir dir;
    mirv::fake_platform platform;
    mirv::app application{platform};
    agent_state state;

    void SetUp() override {
        make_db(dir.path() / "mirv.db");
        auto pool = db_pool::open(dir.path() / "mirv.db");
        ASSERT_TRUE(pool.ok());
        state.application = &application;
        state.config.token = "mirv_0123456789abcdef0123456789abcdef";
        state.pool = *pool;
        state.clock = [] { return std::int64_t{1'781'751'845'106}; };
    }

    // Stores the tricky texts as tasks, bound as text (bytes that are not UTF-8 included).
    void store_tricky_tasks() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir.path() / "mirv.db").c_str(), &db), SQLITE_OK);
        // As the page's connection does: the pool's check of the file may be reading it now.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db,
                               "INSERT INTO tasks (id, title, note, category, due_at, start_at, is_all_day, priority, "
                               "category_id, done, done_at, parent_id, created_at, updated_at) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                               -1, &st, nullptr),
            SQLITE_OK);
        std::int64_t id = 1;
        for (const task_row& r : tricky_rows()) {
            sqlite3_bind_int64(st, 1, id == 3 ? INT64_MAX : id);
            sqlite3_bind_text(st, 2, r.title.data(), static_cast<int>(r.title.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, r.note.data(), static_cast<int>(r.note.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, r.category.data(), static_cast<int>(r.category.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 5, r.due_at == INT64_MIN ? 0 : r.due_at);
            sqlite3_bind_int64(st, 6, r.start_at);
            sqlite3_bind_int64(st, 7, r.all_day);
            sqlite3_bind_int64(st, 8, r.priority);
            sqlite3_bind_int64(st, 9, r.category_id);
            sqlite3_bind_int64(st, 10, r.done);
            sqlite3_bind_int64(st, 11, r.done_at);
            sqlite3_bind_int64(st, 12, r.created_at);
            sqlite3_bind_int64(st, 13, r.updated_at);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
            ++id;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    // The reply text and the reply built as a value and dumped (what was sent before) agree.
    void expect_same_reply(const wire_json& request) {
        auto text = jsonrpc_reply_text(state, request);
        auto value = handle_jsonrpc_request(state, request);
        ASSERT_EQ(text.has_value(), value.has_value()) << request.dump();
        if (value) {
            EXPECT_EQ(joined(*text), dump_wire(*value)) << request.dump();
        }
    }
};

wire_json list_call(const wire_json& id, const wire_json& arguments, bool with_arguments = true) {
    wire_json params{{"name", "list_tasks"}};
    if (with_arguments) params["arguments"] = arguments;
    return wire_json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
}

}  // namespace

TEST_F(TaskTextReplies, ListRepliesAreByteIdentical) {
    // An empty store first, then the tricky one.
    expect_same_reply(list_call(1, wire_json::object()));
    store_tricky_tasks();
    const wire_json argument_sets[] = {
        wire_json::object(),
        nullptr,
        wire_json::array({1, 2}),
        {{"limit", 1}},
        {{"limit", 200}},
        {{"limit", 0}},
        {{"limit", "7"}},
        {{"status", "all"}, {"limit", 200}},
        {{"status", "done"}},
        {{"view", "overdue"}},
        {{"view", "today"}},
        {{"view", "scheduled"}},
        {{"category", "中文标题：周报（第 3 版）"}},
        {{"category", "nobody"}},
    };
    for (const wire_json& args : argument_sets) expect_same_reply(list_call(1, args));
    expect_same_reply(list_call(7, nullptr, false));
    // Any id is echoed as the library writes it.
    for (const wire_json& id :
         {wire_json("a\"b\\c 中 😀"), wire_json(nullptr), wire_json(INT64_MIN), wire_json(UINT64_MAX), wire_json(1.5),
          wire_json::array({1, "x"}), wire_json{{"k", true}}})
        expect_same_reply(list_call(id, {{"limit", 3}}));
    // Not for the text writer: notifications, other tools and other methods.
    wire_json notification = list_call(1, wire_json::object());
    notification.erase("id");
    expect_same_reply(notification);
    expect_same_reply(wire_json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", "get_stats"}}}});
    expect_same_reply(wire_json{{"id", 1}, {"method", "tools/list"}});
}

// A stored value of the wrong type is the same error either way.
TEST_F(TaskTextReplies, ReadErrorsAreTheSame) {
    db_view view(dir.path() / "mirv.db");
    view.run("INSERT INTO tasks (title, due_at, priority) VALUES ('a', 5, 'high')");
    view.run("INSERT INTO tasks (title, due_at) VALUES (x'6869', 6)");
    expect_same_reply(list_call(1, wire_json::object()));
    auto text = jsonrpc_reply_text(state, list_call(1, wire_json::object()));
    ASSERT_TRUE(text);
    EXPECT_EQ(
        joined(*text),
        "{\"error\":{\"code\":-32000,\"message\":\"error occurred while decoding column priority: expected INTEGER, "
        "found TEXT\"},\"id\":1,\"jsonrpc\":\"2.0\"}");
}

// Through the /mcp handler, alone and in a batch, the bodies are those of the value path.
TEST_F(TaskTextReplies, HandlerBodiesAreByteIdentical) {
    store_tricky_tasks();
    const std::string bearer = "Bearer " + state.config.token;
    wire_json one = list_call(4, {{"limit", 200}, {"status", "all"}});
    auto single = mcp_handler(state, &bearer, one.dump());
    EXPECT_EQ(single.status, 200u);
    EXPECT_EQ(single.text(), dump_wire(*handle_jsonrpc_request(state, one)));

    wire_json batch = wire_json::array({one, list_call("x", {{"limit", 2}}), wire_json{{"id", 9}, {"method", "ping"}}});
    auto many = mcp_handler(state, &bearer, batch.dump());
    std::string expected = "[";
    for (const auto& r : batch)
        expected += (expected.size() > 1 ? "," : "") + dump_wire(*handle_jsonrpc_request(state, r));
    EXPECT_EQ(many.text(), expected + "]");
}

// Answered at once only for one list_tasks call while a connection is idle, and then with the
// handler's own body; everything else is left to the workers untouched.
TEST_F(TaskTextReplies, AnsweredAtOnceOnlyWhenShortAndFree) {
    store_tricky_tasks();
    const std::string bearer = "Bearer " + state.config.token;
    const std::string list = list_call(5, {{"limit", 200}, {"status", "all"}}).dump();
    auto now = mcp_answer_at_once(state, &bearer, list);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, 200u);
    EXPECT_EQ(now->text(), mcp_handler(state, &bearer, list).text());

    db_view view(dir.path() / "mirv.db");
    const std::string create =
        wire_json{
            {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "create_task"}, {"arguments", {{"title", "n"}}}}}}
            .dump();
    const std::string wrong = "Bearer nope";
    for (const std::string& body :
         {create, "[" + list + "]", std::string("{\"id\":1,\"method\":\"ping\"}"), std::string("{"),
          list.substr(0, list.size() - 1), list_call(1, {{"category", std::string(5000, 'x')}}).dump()})
        EXPECT_FALSE(mcp_answer_at_once(state, &bearer, body)) << body;
    EXPECT_FALSE(mcp_answer_at_once(state, &wrong, list));
    EXPECT_FALSE(mcp_answer_at_once(state, nullptr, list));
    EXPECT_EQ(view.integer("SELECT COUNT(*) FROM tasks WHERE title = 'n'"), 0);  // the write did not run

    // Every pooled connection lent: nothing is waited for.
    std::vector<db_lease> lent;
    for (int i = 0; i < 4; ++i) {
        auto lease = state.pool->acquire();
        ASSERT_TRUE(lease.ok());
        lent.push_back(std::move(*lease));
    }
    EXPECT_FALSE(mcp_answer_at_once(state, &bearer, list));
    lent.pop_back();
    EXPECT_TRUE(mcp_answer_at_once(state, &bearer, list));
}
