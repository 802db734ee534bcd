/*
 * Implements the task tools an agent can call: the catalogue that describes them, the functions
 * that run them against the SQLite database, and the lookup that joins the two. run_tool finds the
 * tool in a table, refuses arguments the catalogue does not list, then calls the tool with the
 * environment and the JSON arguments. Read tools borrow a connection and report the ids they
 * return to the id guard; write tools first wait for the write turn, ask that guard about the ids
 * they were given, write, pass the turn on and then announce the change. The JSON and the direct
 * text form of the task list share one reader.
 */
#include "agent_server/tools.hpp"

#include <variant>
#include <vector>

#include "agent_server/local_time.hpp"
#include "agent_server/repeat.hpp"
#include "agent_server/task_text.hpp"
#include "runtime/text.hpp"

namespace mirv::agent {

namespace {

using param = std::variant<std::int64_t, std::string>;

wire_json prop(const char* type) { return wire_json{{"type", type}}; }
wire_json prop(const char* type, const char* description) {
    return wire_json{{"type", type}, {"description", description}};
}

// A null `required` leaves the member out of the schema, which is how list_tasks, get_stats and
// list_categories declare that no argument is mandatory.
wire_json tool(const char* name, const char* description, wire_json properties, wire_json required = nullptr) {
    wire_json schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.is_null()) schema["required"] = std::move(required);
    return wire_json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// The property names listed here are also what unknown_argument accepts, so an argument that a
// tool starts to read must be added here too, or run_tool refuses the call before the tool sees
// it.
wire_json build_catalogue() {
    wire_json tools = wire_json::array();

    wire_json status = prop("string");
    status["enum"] = {"open", "done", "all"};
    wire_json view = prop("string");
    view["enum"] = {"all", "today", "week", "overdue", "scheduled"};
    // These bounds inform the client; list_limit applies the same 1 and 200 again to the value
    // that arrives, so the two must change together.
    wire_json limit = prop("integer");
    limit["minimum"] = 1;
    limit["maximum"] = 200;
    tools.push_back(tool(
        "list_tasks",
        "列出任务。view: all(默认)/today(截止在今天)/week(本周)/overdue(已逾期)/scheduled(今天有开始时刻的排期块)；"
        "status: open(默认)/done/all；limit 默认 50、上限 200。时间字段为 Unix 毫秒（本地时区），dueAt=0 表示无日期。",
        wire_json{{"category", prop("string", "按分类文本过滤（work/life/study/health 或自定义分类的文本键）")},
                  {"limit", limit},
                  {"status", status},
                  {"view", view}}));

    tools.push_back(tool("get_task", "取单条任务详情（含子任务与标签）。", wire_json{{"id", prop("integer")}},
                         wire_json::array({"id"})));

    wire_json priority = prop("integer");
    priority["minimum"] = 0;
    priority["maximum"] = 3;
    tools.push_back(tool(
        "create_task",
        "新建任务。必填 title；可给 due_date(YYYY-MM-DD)/due_time(HH:MM，缺省为全天 23:59)/note/priority(0..3，默认 2)/"
        "category/category_id/start_date/start_time(排期块用，如会议)。",
        wire_json{{"category", prop("string")},
                  {"category_id", prop("integer")},
                  {"due_date", prop("string", "YYYY-MM-DD（本地时区）")},
                  {"due_time", prop("string", "HH:MM；不给=全天任务")},
                  {"note", prop("string")},
                  {"priority", priority},
                  {"start_date", prop("string", "YYYY-MM-DD；给开始时刻可在时间线占格")},
                  {"start_time", prop("string", "HH:MM")},
                  {"title", prop("string")}},
        wire_json::array({"title"})));

    tools.push_back(tool("update_task", "更新任务字段（只改给出的项）。clear_due/clear_start 置真可清空日期/开始时刻。",
                         wire_json{{"category", prop("string")},
                                   {"category_id", prop("integer")},
                                   {"clear_due", prop("boolean")},
                                   {"clear_start", prop("boolean")},
                                   {"due_date", prop("string")},
                                   {"due_time", prop("string")},
                                   {"id", prop("integer")},
                                   {"note", prop("string")},
                                   {"priority", priority},
                                   {"start_date", prop("string")},
                                   {"start_time", prop("string")},
                                   {"title", prop("string")}},
                         wire_json::array({"id"})));

    tools.push_back(tool("complete_task", "标记完成 / 取消完成。",
                         wire_json{{"done", prop("boolean", "默认 true")}, {"id", prop("integer")}},
                         wire_json::array({"id"})));

    tools.push_back(tool("defer_task",
                         "推迟任务截止日。to: tomorrow / day_after_tomorrow / next_week / "
                         "YYYY-MM-DD。有具体时间的任务保留时分；全天任务落目标日 23:59。",
                         wire_json{{"id", prop("integer")}, {"to", prop("string")}}, wire_json::array({"id", "to"})));

    tools.push_back(
        tool("get_stats", "汇总：未完成/已逾期/今日到期/今日完成/本周完成/按分类的未完成分布。", wire_json::object()));
    tools.push_back(tool("list_categories", "分类列表（含各自未完成数）。", wire_json::object()));
    return tools;
}

std::string not_found(std::int64_t id) { return "task " + std::to_string(id) + " not found"; }

// SQLite numbers parameters from 1, so the vector must hold the values in the order of the
// question marks in the SQL. A caller may bind further parameters itself, starting at
// params.size() + 1, as read_task_list does for its LIMIT.
void bind_all(statement& st, const std::vector<param>& params) {
    int i = 1;
    for (const auto& p : params) {
        if (std::holds_alternative<std::int64_t>(p))
            st.bind(i++, std::get<std::int64_t>(p));
        else
            st.bind(i++, std::get<std::string>(p));
    }
}

// The indexes are positions in task_columns, so a change to that list must be made here and in
// list_tasks_text as well. A braced list is evaluated from left to right, so the columns are read
// in ascending order.
wire_json task_row_to_json(statement& st) {
    return wire_json{{"id", st.integer(0)},         {"title", st.text(1)},        {"note", st.text(2)},
                     {"dueAt", st.integer(3)},      {"startAt", st.integer(4)},   {"isAllDay", st.integer(5) != 0},
                     {"priority", st.integer(6)},   {"category", st.text(7)},     {"categoryId", st.integer(8)},
                     {"done", st.integer(9) != 0},  {"doneAt", st.integer(10)},   {"parentId", st.integer(11)},
                     {"createdAt", st.integer(12)}, {"updatedAt", st.integer(13)}};
}

// Adds a task object to a list of them; false once their texts pass half the reply bound. A
// reply holds each text at least twice (compact and in the indented copy), so past that it
// cannot be sent, and reading on would only take memory.
bool add_task(wire_json& tasks, statement& st, std::size_t& text_bytes) {
    // The row is appended before it is measured, so a false answer leaves the list holding the row
    // that went over. The callers drop the list then.
    tasks.push_back(task_row_to_json(st));
    const wire_json& task = tasks.back();
    // `text_bytes` is the caller's running total across rows, and get_ref reads the stored strings
    // without copying them. Numbers, keys and escapes are not counted, so the total is a lower
    // bound on the size of the reply.
    for (const char* key : {"title", "note", "category"}) text_bytes += task[key].get_ref<const std::string&>().size();
    return text_bytes <= max_reply_bytes / 2;
}

// The task objects of every row.
result<wire_json> collect_task_rows(statement& st) {
    wire_json out = wire_json::array();
    std::size_t text_bytes = 0;
    while (st.step())
        if (!add_task(out, st, text_bytes)) return fail(reply_too_large);
    // step() answers false at the end of the rows and also on a failure, so the state is checked
    // after the loop; otherwise a broken read would pass for a shorter list.
    if (!st.ok()) return fail(st.error());
    return out;
}

// For a query that selects one integer, such as COUNT(*), which gives one row even when nothing
// matches. The start value 0 stands if no row comes, and a failed step becomes an error rather
// than a count of 0.
result<std::int64_t> count(sqlite3* db, const char* sql, const std::vector<param>& params) {
    statement st(db, sql);
    bind_all(st, params);
    std::int64_t n = 0;
    if (st.step()) n = st.integer(0);
    if (!st.ok()) return fail(st.error());
    return n;
}

// ---- read tools ----

// The limit argument of list_tasks: 50 when absent, held to 1..200.
std::int64_t list_limit(const wire_json& args) {
    auto l = int_arg(args, "limit");
    if (!l) return 50;
    return *l < 1 ? 1 : (*l > 200 ? 200 : *l);
}

// The list is read in parts that an index hands over already in order: per done group (open
// before done), the dated tasks by due time, then the undated ones by id; each part reads only
// what the limit leaves. Together they give exactly
//   ORDER BY (done = 1), (due_at = 0), due_at, id LIMIT n
// over the same rows, without sorting every top-level task. The dated tasks are two ranges of
// the index, before and after the undated entries between them: due instants are never
// negative as the program writes them, but a date before 1970 given to an agent would be, and
// such a row keeps its place first. `+` keeps SQLite off the indexes whose leading terms look
// selective but match most rows (parent_id = 0, the category). The statements are kept
// prepared by the connection.
// Reads the rows list_tasks answers, in order, handing each to `row` (the statement on it),
// which answers whether to go on.
template <class Row>
result<void> read_task_list(tool_env& env, const wire_json& args, Row&& row) {
    const std::int64_t limit = list_limit(args);
    std::int64_t now = env.clock();
    std::string filter;
    std::vector<param> filter_params;
    const std::string* view = text_arg(args, "view");
    // The scheduled view is a short range on the start time: that index serves it, and the
    // done and due terms must not draw the planner away from it.
    bool scheduled = view && *view == "scheduled";
    if (view && (*view == "today" || *view == "week" || scheduled)) {
        // The ranges are half open: a task due at the very instant the range ends belongs to the
        // next day or week. The scheduled view uses today's range too, but on the start time.
        range r = *view == "week" ? local_week_range(now) : local_today_range(now);
        filter += scheduled ? " AND start_at >= ? AND start_at < ?" : " AND due_at >= ? AND due_at < ?";
        filter_params.emplace_back(r.start);
        filter_params.emplace_back(r.end);
    } else if (view && *view == "overdue") {
        // `due_at > 0` keeps undated tasks, stored as 0, from counting as overdue. The view
        // carries its own `done = 0`, so together with status "done" it matches no row, and with
        // "all" it gives the open tasks.
        filter += " AND due_at > 0 AND due_at < ? AND done = 0";
        filter_params.emplace_back(now);
    }
    if (const std::string* category = text_arg(args, "category")) {
        // Filter text and filter_params grow together, so the question marks and the values stay
        // in the same order whichever filters apply.
        filter += " AND +category = ?";
        filter_params.emplace_back(*category);
    }
    // A unary plus leaves a term's value unchanged but makes it an expression SQLite does not
    // match to an index. In the scheduled view this holds for the done and due terms, which leaves
    // the start time range free to choose the index.
    const std::string pin = scheduled ? "+" : "";
    std::vector<std::string> done_groups;
    // A status other than "open" or "done" reads both groups, so "all" needs no case of its own.
    // `done <> 1` takes 0 and any other number but 1 into the first group, which matches the sort
    // key (done = 1).
    const std::string* status = text_arg(args, "status");
    if (!status || *status == "open")
        done_groups = {pin + "done = 0"};
    else if (*status == "done")
        done_groups = {pin + "done = 1"};
    else
        done_groups = {"done <> 1", pin + "done = 1"};

    // A lease the caller already holds is used as it is and stays the caller's. Otherwise one is
    // borrowed into `own`, which keeps it until the function returns, after the last statement on
    // it is gone.
    std::optional<db_lease> own;
    db_lease* lease = env.held;
    if (!lease) {
        auto acquired = env.pool->acquire(true);
        if (!acquired) return acquired.err();
        own.emplace(std::move(*acquired));
        lease = &*own;
    }
    std::int64_t read = 0;
    std::string sql;
    for (const std::string& done_term : done_groups) {
        for (const char* due_term : {"due_at < 0", "due_at > 0", "due_at = 0"}) {
            // `read` counts across the parts. With a limit of 50 and 30 rows from the earlier
            // parts, the next one asks for LIMIT 20; once nothing is left, the remaining parts are
            // not queried.
            auto left = limit - read;
            if (left <= 0) return {};
            sql.assign("SELECT ").append(task_columns).append(" FROM tasks WHERE ").append(done_term).append(" AND ");
            // The due term sits beside the view's own due filter, so some parts are empty by
            // construction: with "overdue", the parts for due_at < 0 and due_at = 0 find nothing.
            sql.append(pin).append(due_term).append(" AND +parent_id = 0").append(filter);
            sql.append(" ORDER BY due_at ASC, id ASC LIMIT ?");
            statement st(*lease, sql);
            bind_all(st, filter_params);
            // LIMIT is the last question mark, one past the filter values: with a today view and a
            // category there are three of those, and the limit is parameter 4.
            st.bind(static_cast<int>(filter_params.size()) + 1, left);
            while (st.step()) {
                ++read;
                // Ids are reported to the id guard before the callback sees the row, so a row that
                // makes the caller stop has been reported as well. Category 0 means no category
                // and is left out.
                env.pool->ids().handed(env.client, lease->file(), st.integer(0));
                if (const std::int64_t category = st.integer(8); category != 0)
                    env.pool->ids().handed(env.client, lease->file(), category, id_kind::category);
                // A callback that stops the reading is not an error in itself, so the result is
                // success and the caller must remember why it stopped. If the statement failed
                // while the callback read its columns, that failure is returned instead.
                if (!row(st)) return st.ok() ? result<void>{} : fail(st.error());
            }
            if (!st.ok()) return fail(st.error());
        }
    }
    return {};
}

result<wire_json> list_tasks(tool_env& env, const wire_json& args) {
    wire_json out = wire_json::array();
    std::size_t text_bytes = 0;
    bool within = true;
    // `within` carries the reason for a stop out of the callback, because read_task_list reports
    // success when it is told to stop. The read error is looked at first, as the more exact
    // answer.
    auto read = read_task_list(env, args, [&](statement& st) { return within = add_task(out, st, text_bytes); });
    if (!read) return read.err();
    if (!within) return fail(reply_too_large);
    return out;
}

result<wire_json> get_task(tool_env& env, const wire_json& args) {
    auto id = int_arg(args, "id");
    if (!id) return fail("missing id");
    auto lease = env.pool->acquire(true);
    if (!lease) return lease.err();
    sqlite3* db = lease->get();
    wire_json task;
    {
        statement st(db, (std::string("SELECT ") + task_columns + " FROM tasks WHERE id = ?").c_str());
        st.bind(1, *id);
        bool found = st.step();
        // The row is converted before ok() is asked, so a column that cannot be read as expected
        // is caught by the same check as a failed step. Testing `found` first would report a
        // database failure as a task that does not exist.
        if (found) task = task_row_to_json(st);
        if (!st.ok()) return fail(st.error());
        if (!found) return fail(not_found(*id));
    }
    // Both lists start with the task's own values and gain those of the subtasks below, so that
    // the id guard is told once, after both reads have succeeded.
    std::vector<std::int64_t> handed{*id};
    std::vector<std::int64_t> categories{task["categoryId"].get<std::int64_t>()};
    {
        statement st(
            db, (std::string("SELECT ") + task_columns + " FROM tasks WHERE parent_id = ? ORDER BY id ASC").c_str());
        st.bind(1, *id);
        // The text bound covers the subtasks taken together; one that passes it ends the call with
        // reply_too_large. A task without subtasks gets an empty array.
        auto subtasks = collect_task_rows(st);
        if (!subtasks) return subtasks.err();
        for (const auto& sub : *subtasks) {
            handed.push_back(sub["id"].get<std::int64_t>());
            categories.push_back(sub["categoryId"].get<std::int64_t>());
        }
        task["subtasks"] = std::move(*subtasks);
    }
    env.pool->ids().handed(env.client, lease->file(), handed);
    env.pool->ids().handed(env.client, lease->file(), categories, id_kind::category);
    {
        statement st(
            db, "SELECT t.id, t.name, t.color FROM tags t JOIN task_tags tt ON tt.tag_id = t.id WHERE tt.task_id = ?");
        st.bind(1, *id);
        wire_json tags = wire_json::array();
        while (st.step()) tags.push_back(wire_json{{"id", st.integer(0)}, {"name", st.text(1)}, {"color", st.text(2)}});
        if (!st.ok()) return fail(st.error());
        task["tags"] = std::move(tags);
    }
    return task;
}

result<wire_json> get_stats(tool_env& env, const wire_json&) {
    // One clock reading serves every figure and is returned as `now`, so the counts refer to the
    // same instant even though each is a query of its own.
    std::int64_t now = env.clock();
    range today = local_today_range(now);
    range week = local_week_range(now);
    auto lease = env.pool->acquire(true);
    if (!lease) return lease.err();
    sqlite3* db = lease->get();
    // Shared by the day and week counts, which differ only in the bounds they bind. Like the other
    // counts here it takes top-level tasks only, so subtasks do not add to the totals.
    static constexpr const char* done_in =
        "SELECT COUNT(*) FROM tasks WHERE parent_id = 0 AND done = 1 AND done_at >= ? AND done_at < ?";
    auto open = count(db, "SELECT COUNT(*) FROM tasks WHERE parent_id = 0 AND done = 0", {});
    if (!open) return open.err();
    auto overdue =
        count(db, "SELECT COUNT(*) FROM tasks WHERE parent_id = 0 AND done = 0 AND due_at > 0 AND due_at < ?", {now});
    if (!overdue) return overdue.err();
    // Open tasks due today may be overdue as well: one due at 10:00 counts in both figures when
    // the clock says 15:00. The figures overlap and are not meant to be added up.
    auto due_today =
        count(db, "SELECT COUNT(*) FROM tasks WHERE parent_id = 0 AND done = 0 AND due_at >= ? AND due_at < ?",
              {today.start, today.end});
    if (!due_today) return due_today.err();
    auto done_today = count(db, done_in, {today.start, today.end});
    if (!done_today) return done_today.err();
    auto done_week = count(db, done_in, {week.start, week.end});
    if (!done_week) return done_week.err();
    wire_json by_category = wire_json::object();
    {
        statement st(db,
                     "SELECT category, COUNT(*) AS n FROM tasks WHERE parent_id = 0 AND done = 0 GROUP BY category");
        // Grouping is by the category text, not by category_id, and only categories with an open
        // top-level task produce a row, so a category with none is absent rather than 0.
        while (st.step()) {
            std::string key = st.text(0);
            by_category[key] = st.integer(1);
        }
        if (!st.ok()) return fail(st.error());
    }
    return wire_json{{"open", *open},
                     {"overdue", *overdue},
                     {"dueToday", *due_today},
                     {"doneToday", *done_today},
                     {"doneThisWeek", *done_week},
                     {"openByCategory", std::move(by_category)},
                     {"now", now}};
}

result<wire_json> list_categories(tool_env& env, const wire_json&) {
    auto lease = env.pool->acquire(true);
    if (!lease) return lease.err();
    // The count is a subquery per category, so a category without open tasks still gives a row,
    // with openCount 0; a plain join would drop it.
    statement st(lease->get(),
                 "SELECT c.id, c.name, c.color, c.sort, (SELECT COUNT(*) FROM tasks t WHERE t.category_id = c.id AND "
                 "t.done = 0 AND t.parent_id = 0) AS open_count FROM categories c ORDER BY c.sort ASC, c.id ASC");
    wire_json out = wire_json::array();
    std::vector<std::int64_t> ids;
    while (st.step()) {
        ids.push_back(st.integer(0));
        out.push_back(wire_json{{"id", ids.back()},
                                {"name", st.text(1)},
                                {"color", st.text(2)},
                                {"sort", st.integer(3)},
                                {"openCount", st.integer(4)}});
    }
    if (!st.ok()) return fail(st.error());
    env.pool->ids().handed(env.client, lease->file(), ids, id_kind::category);
    return out;
}

// ---- write tools ----

std::string trimmed(const std::string& s) { return std::string(trim_unicode_space(s)); }

// The length of a text as the pages count it: UTF-16 code units.
std::size_t utf16_length(std::string_view s) {
    // A code point above U+FFFF takes a surrogate pair. For "a😀" the loop adds 1 and then 2,
    // giving 3 units for 5 bytes; `len` is set by the decoder and moves the index to the next
    // character.
    std::size_t units = 0;
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) units += mirv::utf8_decode_at(s, i, len) > 0xFFFF ? 2 : 1;
    return units;
}

// The refusal of a text argument longer than `max`, or nothing.
std::optional<std::string> too_long(const char* key, const std::string* text, std::size_t max) {
    // The byte length is tried first because well-formed UTF-8 never has fewer bytes than UTF-16
    // units, so a text within `max` bytes needs no decoding. Four Chinese characters against a
    // limit of 10 are 12 bytes, fail that test, and then pass with 4 units.
    if (!text || text->size() <= max || utf16_length(*text) <= max) return std::nullopt;
    return std::string(key) + " too long（最多 " + std::to_string(max) + " 字）";
}

// The first of the title, note and category arguments that is too long to store.
std::optional<std::string> text_too_long(const std::string* title, const wire_json& args) {
    if (auto e = too_long("title", title, max_title_length)) return e;
    if (auto e = too_long("note", text_arg(args, "note"), max_note_length)) return e;
    return too_long("category", text_arg(args, "category"), max_category_length);
}

// Whether a task may be filed under the category `id` on the lease's file: 0 (no category)
// always; another id as the id guard rules for the client.
result<void> category_may_be_written(tool_env& env, const db_lease& lease, std::int64_t id) {
    if (id == 0) return {};
    return env.pool->ids().may_write(env.client, lease.file(), id, id_kind::category);
}

// A write tool's connection, borrowed once its turn to write has come (db_pool.hpp: one writer of
// the pool's at a time); the tool hands the turn on as soon as its write has committed.
struct writing {
    // Members are destroyed in reverse order, so on an early return the lease goes first and the
    // turn after it. Swapping the two would let the next writer start while this connection is
    // still borrowed.
    write_turn turn;
    db_lease lease;
    // A failure of the write: as not run when its statement stopped waiting for another's lock
    // because the server stops (db_pool::stop_waits; nothing of it was written then).
    error failed(std::string text) const {
        if (lease.wait_ended_by_stop()) return fail(stopped_refusal, stopped_code);
        return fail(std::move(text));
    }
};

result<writing> lease_to_write(tool_env& env) {
    // The turn comes before the connection, so a call waiting for its turn does not keep a pooled
    // connection from others.
    auto turn = env.pool->wait_write_turn();
    if (!turn) return turn.err();
    auto lease = env.pool->acquire();
    if (!lease) return lease.err();
    return writing{std::move(*turn), std::move(*lease)};
}

result<wire_json> create_task(tool_env& env, const wire_json& args) {
    const std::string* title_arg = text_arg(args, "title");
    // The arguments are trimmed, measured and parsed before the write turn is requested, so a call
    // refused for its form does not wait or hold up other writers.
    std::string title = title_arg ? trimmed(*title_arg) : std::string();
    if (title.empty()) return fail("missing title");
    if (auto e = text_too_long(&title, args)) return fail(*e);
    const std::string* note = text_arg(args, "note");
    std::int64_t priority = int_arg(args, "priority").value_or(2);
    const std::string* category = text_arg(args, "category");
    std::int64_t category_id = int_arg(args, "category_id").value_or(0);
    // Whether a time was given must be asked separately: after parsing, a missing time and an
    // explicit "23:59" give the same instant, yet only the missing one makes the task all-day.
    bool due_has_time = date_time_given(args, "due_time");
    auto due = parse_date_time_args(args, "due_date", "due_time", "23:59");
    if (!due) return due.err();
    auto start = parse_date_time_args(args, "start_date", "start_time", "09:00");
    if (!start) return start.err();
    std::int64_t due_at = due->value_or(0);
    // start_rule has the last word on the start: it is kept only with a timed due after it, and
    // when none was given the rule may supply one. A due at 15:00 with no start gives 14:00.
    std::int64_t start_at = start_rule(due_at, due_has_time, start->value_or(0));
    std::int64_t all_day = due_at > 0 && !due_has_time ? 1 : 0;
    std::int64_t now = env.clock();

    auto w = lease_to_write(env);
    if (!w) return w.err();
    db_lease* lease = &w->lease;
    // The guard rules per database file, so the check has to wait for the lease, which tells the
    // file.
    if (auto may = category_may_be_written(env, *lease, category_id); !may) return may.err();
    sqlite3* db = lease->get();
    statement st(db,
                 "INSERT INTO tasks (title, note, due_at, start_at, is_all_day, priority, category, category_id, done, "
                 "done_at, created_at, updated_at, parent_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, 0)");
    st.bind(1, title)
        .bind(2, note ? *note : std::string())
        .bind(3, due_at)
        .bind(4, start_at)
        .bind(5, all_day)
        .bind(6, priority)
        .bind(7, category ? *category : std::string("work"))
        .bind(8, category_id)
        .bind(9, now)
        .bind(10, now);
    if (!st.run()) return w->failed(st.error());
    // The insert has committed here, so the next writer may go on. The rowid read next belongs to
    // this connection, which is still leased, so another writer's insert does not alter it.
    w->turn.hand_on();
    std::int64_t id = sqlite3_last_insert_rowid(db);
    // The new id is reported like one that was read, as the write tools ask the guard about the id
    // before they change a task.
    env.pool->ids().handed(env.client, lease->file(), id);
    env.data_changed();
    return wire_json{{"id", id}, {"ok", true}};
}

result<wire_json> update_task(tool_env& env, const wire_json& args) {
    auto id = int_arg(args, "id");
    if (!id) return fail("missing id");
    if (auto e = text_too_long(text_arg(args, "title"), args)) return fail(*e);
    auto w = lease_to_write(env);
    if (!w) return w.err();
    db_lease* lease = &w->lease;
    if (auto may = env.pool->ids().may_write(env.client, lease->file(), *id); !may) return may.err();
    if (auto c = int_arg(args, "category_id"))
        if (auto may = category_may_be_written(env, *lease, *c); !may) return may.err();
    sqlite3* db = lease->get();
    // The stored start is needed when the due moves and no new start is given; start_rule then
    // decides whether it still fits.
    std::int64_t stored_start = 0;
    {
        statement st(db, "SELECT start_at FROM tasks WHERE id = ?");
        st.bind(1, *id);
        bool found = st.step();
        if (found) stored_start = st.integer(0);
        if (!st.ok()) return w->failed(st.error());
        if (!found) return fail(not_found(*id));
    }
    std::vector<std::string> sets;
    std::vector<param> params;
    // Builds the SET list and its values side by side, which keeps them in step for bind_all.
    // Column names come from the literals below and go into the SQL text; values from the
    // arguments are bound.
    auto set = [&](const char* column, param value) {
        sets.push_back(std::string(column) + " = ?");
        params.push_back(std::move(value));
    };
    if (auto* t = text_arg(args, "title")) set("title", *t);
    if (auto* n = text_arg(args, "note")) set("note", *n);
    if (auto p = int_arg(args, "priority")) set("priority", *p);
    if (auto* c = text_arg(args, "category")) set("category", *c);
    if (auto c = int_arg(args, "category_id")) set("category_id", *c);
    bool clear_start = bool_arg(args, "clear_start").value_or(false);
    // clear_due wins over due_date: the date arguments for the due are not even parsed then. The
    // start stays as stored unless it is cleared or given too.
    if (bool_arg(args, "clear_due").value_or(false)) {
        set("due_at", std::int64_t{0});
        set("is_all_day", std::int64_t{0});
    } else {
        bool due_has_time = date_time_given(args, "due_time");
        auto due = parse_date_time_args(args, "due_date", "due_time", "23:59");
        if (!due) return due.err();
        if (*due) {
            set("due_at", **due);
            set("is_all_day", std::int64_t{due_has_time ? 0 : 1});
            // Adjusts the stored start to the new due. A stored start of 13:00 stays for a due at
            // 15:00 the same day and becomes 0 for a due at 12:00; an all-day due clears it. This
            // applies only when no start date is given, so start_at enters the SET list once at
            // most.
            if (!clear_start) {
                auto start = parse_date_time_args(args, "start_date", "start_time", "09:00");
                if (!start) return start.err();
                if (!*start) set("start_at", start_rule(**due, due_has_time, stored_start));
            }
        }
    }
    if (clear_start) {
        set("start_at", std::int64_t{0});
    } else {
        // An explicit start is written as given, without start_rule, and may come without a due. A
        // start_time without a start_date yields no value and leaves the column alone.
        auto start = parse_date_time_args(args, "start_date", "start_time", "09:00");
        if (!start) return start.err();
        if (*start) set("start_at", **start);
    }
    // Must come before updated_at is added, since after that the list would never be empty and a
    // call without fields would still touch the row.
    if (sets.empty()) return fail("nothing to update（请至少给出一个字段）");
    set("updated_at", env.clock());
    std::string sql = "UPDATE tasks SET ";
    for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
    sql += " WHERE id = ?";
    // The id is appended last because its question mark follows those of the SET list.
    params.emplace_back(*id);
    statement st(db, sql.c_str());
    bind_all(st, params);
    if (!st.run()) return w->failed(st.error());
    // The row may have been removed since it was read: nothing was written then.
    if (sqlite3_changes(db) == 0) return fail(not_found(*id));
    w->turn.hand_on();
    env.data_changed();
    return wire_json{{"id", *id}, {"ok", true}};
}

// Inserts the next instance of a repeating task that has just been completed, as the main
// window does: same content, rule and tags, due at the rule's next occurrence, no time block.
result<void> insert_next_instance(sqlite3* db, std::int64_t id, std::int64_t now) {
    // Runs on the connection of complete_task, inside its transaction, so an error returned here
    // also undoes the completion. Finding nothing to continue is a success without an insert.
    statement st(
        db,
        "SELECT title, note, due_at, is_all_day, remind_minutes, priority, category_id, parent_id, repeat_rule, "
        "nag_minutes FROM tasks WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) {
        if (!st.ok()) return fail(st.error());
        return {};
    }
    std::string title = st.text(0), note = st.text(1);
    std::int64_t due_at = st.integer(2), all_day = st.integer(3), remind = st.integer(4), priority = st.integer(5),
                 category_id = st.integer(6), parent_id = st.integer(7);
    std::string rule = st.text(8);
    std::int64_t nag = st.integer(9);
    if (!st.ok()) return fail(st.error());
    // Subtasks and tasks without a rule end here, as does a rule whose next occurrence is not a
    // positive instant.
    if (parent_id != 0 || rule.empty()) return {};
    std::int64_t next = next_occurrence(rule, due_at, now);
    if (next <= 0) return {};
    // Completed, reopened and completed again: the next instance made the first time is still
    // there (a later top-level row of the series, made at an instant from which the series'
    // next due is its due), and no second one is made, as the pages do.
    {
        statement later(db,
                        "SELECT CAST(due_at AS INTEGER), CAST(created_at AS INTEGER) FROM tasks WHERE id > ? AND "
                        "parent_id = 0 AND repeat_rule = ? AND title = ? ORDER BY id ASC LIMIT 100");
        later.bind(1, id).bind(2, rule).bind(3, title);
        while (later.step()) {
            std::int64_t c_due = later.integer(0), c_created = later.integer(1);
            // The later row's creation time takes the place of `now`. Completing the task again
            // days later may lead to another next due, whereas the instant at which the first
            // successor was made leads to that successor's due again and so recognises it.
            if (c_created > 0 && c_due > 0 && next_occurrence(rule, due_at, c_created) == c_due) return {};
        }
        if (!later.ok()) return fail(later.error());
    }
    statement ins(
        db,
        "INSERT INTO tasks (title, note, due_at, is_all_day, remind_minutes, priority, category_id, done, done_at, "
        "created_at, updated_at, reminder_id, parent_id, repeat_rule, nag_minutes, nag_id2, nag_id3, start_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, -1, 0, ?, ?, -1, -1, 0)");
    // The stored flag is reduced to 0 or 1, so another non-zero number is not carried into the new
    // row.
    ins.bind(1, title).bind(2, note).bind(3, next).bind(4, all_day != 0 ? std::int64_t{1} : std::int64_t{0});
    ins.bind(5, remind).bind(6, priority).bind(7, category_id).bind(8, now).bind(9, now).bind(10, rule).bind(11, nag);
    if (!ins.run()) return fail(ins.error());
    // Has to be read before the tags are copied, as that insert can change the connection's last
    // rowid.
    std::int64_t new_id = sqlite3_last_insert_rowid(db);
    statement tags(
        db,
        "INSERT OR IGNORE INTO task_tags (task_id, tag_id, created_at) SELECT ?, tag_id, ? FROM task_tags WHERE "
        "task_id = ?");
    tags.bind(1, new_id).bind(2, now).bind(3, id);
    if (!tags.run()) return fail(tags.error());
    return {};
}

// Guards a span of statements: once begin() has succeeded, leaving the scope without a successful
// commit() rolls back, so the early returns of the caller need no cleanup.
class transaction {
public:
    explicit transaction(sqlite3* db) : db_(db) {}
    ~transaction() {
        if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    result<void> begin() {
        // IMMEDIATE takes SQLite's write lock at the start, so what the transaction reads cannot
        // be changed by another connection before it writes, and a wait for the lock happens here
        // rather than midway.
        statement st(db_, "BEGIN IMMEDIATE");
        if (!st.run()) return fail(st.error());
        open_ = true;
        return {};
    }
    result<void> commit() {
        statement st(db_, "COMMIT");
        // A failed commit leaves `open_` set, so the destructor still rolls back.
        if (!st.run()) return fail(st.error());
        open_ = false;
        return {};
    }

private:
    sqlite3* db_;
    bool open_ = false;
};

result<wire_json> complete_task(tool_env& env, const wire_json& args) {
    auto id = int_arg(args, "id");
    if (!id) return fail("missing id");
    // Compares against an explicit false, so an absent `done` counts as true: an empty optional
    // differs from one that holds false.
    bool done = bool_arg(args, "done") != std::optional<bool>(false);
    std::int64_t now = env.clock();
    auto w = lease_to_write(env);
    if (!w) return w.err();
    db_lease* lease = &w->lease;
    if (auto may = env.pool->ids().may_write(env.client, lease->file(), *id); !may) return may.err();
    sqlite3* db = lease->get();
    // Declared after `w`, hence destroyed before it: a rollback is finished while the connection
    // is still leased and the write turn still held.
    transaction tx(db);
    if (auto b = tx.begin(); !b) return w->failed(b.error_text());
    // The earlier state must be read before the update overwrites it, since it decides whether the
    // series goes on.
    std::int64_t was_done = 0;
    {
        statement st(db, "SELECT done FROM tasks WHERE id = ?");
        st.bind(1, *id);
        bool found = st.step();
        if (found) was_done = st.integer(0);
        if (!st.ok()) return w->failed(st.error());
        if (!found) return fail(not_found(*id));
    }
    statement st(db, "UPDATE tasks SET done = ?, done_at = ?, updated_at = ? WHERE id = ?");
    // Reopening sets done_at back to 0, so the task no longer falls in the ranges that get_stats
    // counts as done.
    st.bind(1, std::int64_t{done ? 1 : 0}).bind(2, done ? now : std::int64_t{0}).bind(3, now).bind(4, *id);
    if (!st.run()) return w->failed(st.error());
    // Asked straight after the update, because the inserts for a next instance would replace the
    // connection's change count.
    if (sqlite3_changes(db) == 0) return fail(not_found(*id));
    // Completing an open repeating task continues its series; re-marking a done task does not.
    if (done && was_done == 0) {
        if (auto next = insert_next_instance(db, *id, now); !next) return w->failed(next.error_text());
    }
    // The completion and the next instance become visible together. The turn is handed on and the
    // change announced only after this.
    if (auto c = tx.commit(); !c) return w->failed(c.error_text());
    w->turn.hand_on();
    env.data_changed();
    return wire_json{{"done", done}, {"id", *id}, {"ok", true}};
}

result<wire_json> defer_task(tool_env& env, const wire_json& args) {
    auto id = int_arg(args, "id");
    if (!id) return fail("missing id");
    const std::string* to = text_arg(args, "to");
    if (!to) return fail("missing to");
    auto w = lease_to_write(env);
    if (!w) return w.err();
    db_lease* lease = &w->lease;
    if (auto may = env.pool->ids().may_write(env.client, lease->file(), *id); !may) return may.err();
    sqlite3* db = lease->get();
    std::int64_t due_at = 0, all_day = 0;
    {
        statement st(db, "SELECT due_at, is_all_day FROM tasks WHERE id = ?");
        st.bind(1, *id);
        bool found = st.step();
        if (found) {
            due_at = st.integer(0);
            all_day = st.integer(1);
        }
        if (!st.ok()) return w->failed(st.error());
        if (!found) return fail(not_found(*id));
    }
    std::int64_t now = env.clock();
    // Works on day numbers, so month and year ends need no care: January 31 plus 1 is February 1.
    // The words count from today, not from the old due date.
    std::int64_t today = days_from_civil(local_date_of(now));
    civil_date target;
    if (*to == "tomorrow")
        target = civil_from_days(today + 1);
    else if (*to == "day_after_tomorrow")
        target = civil_from_days(today + 2);
    else if (*to == "next_week")
        target = civil_from_days(today + 7);
    else if (auto d = parse_ymd(*to))
        target = *d;
    else if (const std::string missing = missing_day(*to); !missing.empty())
        return fail("invalid to: " + *to + "（" + missing + "）");
    else
        return fail("invalid to: " + *to + "（tomorrow/day_after_tomorrow/next_week/YYYY-MM-DD）");
    // 23:59 stands for all-day tasks and for undated ones, whose due_at is 0. A task due May 3 at
    // 15:30 and deferred to tomorrow on May 10 becomes due May 11 at 15:30.
    unsigned hour = 23, minute = 59;
    if (due_at > 0 && all_day == 0) {
        auto hm = local_hour_minute(due_at);
        if (!hm) return hm.err();
        hour = hm->first;
        minute = hm->second;
    }
    // Built from the calendar day and the local clock time. Adding multiples of 24 hours to the
    // old due would move the hour across a daylight saving change.
    std::int64_t new_due = local_datetime_ms(target, hour, minute);
    statement st(db, "UPDATE tasks SET due_at = ?, updated_at = ? WHERE id = ?");
    st.bind(1, new_due).bind(2, now).bind(3, *id);
    if (!st.run()) return w->failed(st.error());
    if (sqlite3_changes(db) == 0) return fail(not_found(*id));
    w->turn.hand_on();
    env.data_changed();
    return wire_json{{"id", *id}, {"newDueAt", new_due}, {"ok", true}};
}

}  // namespace

// Built on the first call and kept for the life of the process; initialisation of a local static
// is thread-safe in C++. unknown_argument relies on the lifetime, as it holds a pointer into the
// value.
static const wire_json& catalogue() {
    static const wire_json tools = build_catalogue();
    return tools;
}

wire_json tool_catalogue() { return catalogue(); }

// Gives the refusal text, or nothing when the arguments are acceptable. For get_task with `id` and
// `foo` it is "unknown argument: foo（get_task 可用参数：id）". Arguments that are not an object, and
// tools not in the catalogue, give nothing here; run_tool refuses unknown tools itself.
std::optional<std::string> unknown_argument(const std::string& tool, const wire_json& args) {
    if (!args.is_object() || args.empty()) return std::nullopt;
    const wire_json* properties = nullptr;
    for (const auto& entry : catalogue())
        if (entry["name"] == tool) properties = &entry["inputSchema"]["properties"];
    if (!properties) return std::nullopt;
    std::string unknown;
    std::size_t count = 0;
    for (const auto& [key, value] : args.items()) {
        (void)value;
        if (properties->contains(key)) continue;
        unknown += (count++ ? ", " : "") + key;
    }
    if (count == 0) return std::nullopt;
    std::string text = (count == 1 ? "unknown argument: " : "unknown arguments: ") + unknown + "（" + tool;
    // get_stats and list_categories have an empty property list, so the text says that no
    // arguments are taken instead of ending in an empty list.
    if (properties->empty()) return text + " 不接受参数）";
    text += " 可用参数：";
    bool first = true;
    for (const auto& [key, value] : properties->items()) {
        (void)value;
        text += (first ? "" : ", ") + key;
        first = false;
    }
    return text + "）";
}

// A string of nothing but white space counts as not given, so an empty field sent by a client
// behaves like an absent one.
bool date_time_given(const wire_json& args, const char* key) {
    const std::string* v = text_arg(args, key);
    return v && !trim_unicode_space(*v).empty();
}

result<std::optional<std::int64_t>> parse_date_time_args(const wire_json& args, const char* date_key,
                                                         const char* time_key, const char* default_time) {
    // Three outcomes: an empty optional when no date was given, an error for a malformed date or
    // time, otherwise the local instant in milliseconds. The date decides: a time without a date
    // is ignored and not checked.
    if (!date_time_given(args, date_key)) return std::optional<std::int64_t>{};
    std::string date_text = trimmed(*text_arg(args, date_key));
    auto date = parse_ymd(date_text);
    if (!date) {
        // A day its month does not have is said as such: the form was right.
        const std::string missing = missing_day(date_text);
        return fail("invalid " + std::string(date_key) + ": " + date_text + "（" +
                    (missing.empty() ? "应为 YYYY-MM-DD" : missing) + "）");
    }
    // With due_date 2024-05-03 and no due_time the default "23:59" applies, giving the last minute
    // of that local day. The default passes through parse_hm too, so it must be in the HH:MM form.
    std::string time_text = date_time_given(args, time_key) ? trimmed(*text_arg(args, time_key)) : default_time;
    auto hm = parse_hm(time_text);
    if (!hm) return fail("invalid " + std::string(time_key) + ": " + time_text + "（应为 HH:MM）");
    return std::optional<std::int64_t>{local_datetime_ms(*date, hm->first, hm->second)};
}

// Decides the start that goes with a due: 0, meaning none, unless the due has a time of day. A
// given candidate is kept if it lies before the due; with a due at 15:00, a start at 16:00 gives 0
// and does not fall back to the hour before.
std::int64_t start_rule(std::int64_t due, bool due_has_time, std::int64_t candidate) {
    if (due <= 0 || !due_has_time) return 0;
    if (candidate > 0) return candidate < due ? candidate : 0;
    std::int64_t day_start = local_today_range(due).start;
    // A due at exactly midnight leaves no room for a start on its own day, so there is none.
    if (day_start >= due) return 0;
    // The default start is one hour, 3,600,000 ms, before the due, but not before that day begins:
    // a due at 15:00 gives 14:00, a due at 00:30 gives 00:00.
    return due - 3'600'000 > day_start ? due - 3'600'000 : day_start;
}

result<bool> list_tasks_text(tool_env& env, const wire_json& args, std::string& compact, std::string& indented_escaped,
                             std::size_t max_bytes, const std::function<bool()>& go_on) {
    const std::int64_t limit = list_limit(args);
    // Taken before the writer is built, so the bound covers what this call adds, opening brackets
    // included, and not text the buffers already held.
    const std::size_t before = compact.size() + indented_escaped.size();
    task_list_writer writer(compact, indented_escaped, static_cast<std::size_t>(limit));
    // False is answered when the output passes max_bytes or go_on says to stop. The buffers then
    // hold arrays that were not closed, so the caller has to discard what was added.
    bool within = true;
    auto read = read_task_list(env, args, [&](statement& st) {
        // Read in column order, as task_row_to_json does: the first mismatched column is the one
        // the error names.
        task_row row;
        row.id = st.integer(0);
        // The text members are views into the statement's current row and do not outlive the next
        // step. writer.add copies them into both buffers within this callback.
        row.title = st.text_view(1);
        row.note = st.text_view(2);
        row.due_at = st.integer(3);
        row.start_at = st.integer(4);
        row.all_day = st.integer(5) != 0;
        row.priority = st.integer(6);
        row.category = st.text_view(7);
        row.category_id = st.integer(8);
        row.done = st.integer(9) != 0;
        row.done_at = st.integer(10);
        row.parent_id = st.integer(11);
        row.created_at = st.integer(12);
        row.updated_at = st.integer(13);
        writer.add(row);
        // Measured after the row is written, so the output can pass the bound by part of one row
        // before the reading stops. go_on is asked once per row, not at all when the bound is
        // already passed, and an empty function means no such check.
        within = compact.size() + indented_escaped.size() - before <= max_bytes && (!go_on || go_on());
        return within;
    });
    if (!read) return read.err();
    if (!within) return false;
    writer.finish();
    return true;
}

namespace {

// Every tool by name, and whether it writes to mirv.db.
struct tool_entry {
    const char* name;
    // The common signature is why get_stats and list_categories take an arguments parameter they
    // do not use.
    result<wire_json> (*run)(tool_env&, const wire_json&);
    bool writes;
};

// Names must match the catalogue: for one that is absent there, unknown_argument finds no
// properties and the arguments would go unchecked. `writes` has to be true for a tool that changes
// the database, as tool_writes answers from it alone.
constexpr tool_entry tool_table[] = {
    {"list_tasks", list_tasks, false},      {"get_task", get_task, false},
    {"create_task", create_task, true},     {"update_task", update_task, true},
    {"complete_task", complete_task, true}, {"defer_task", defer_task, true},
    {"get_stats", get_stats, false},        {"list_categories", list_categories, false},
};

const tool_entry* tool_named(const std::string& name) {
    for (const auto& entry : tool_table)
        if (name == entry.name) return &entry;
    return nullptr;
}

}  // namespace

// An unknown name answers false; run_tool is where such a name becomes an error.
bool tool_writes(const std::string& name) {
    const tool_entry* entry = tool_named(name);
    return entry && entry->writes;
}

result<wire_json> run_tool(const std::string& name, tool_env& env, const wire_json& args) {
    const tool_entry* entry = tool_named(name);
    if (!entry) return fail("unknown tool: " + name);
    // Checked before the tool runs, so a misspelt argument is refused before a connection is
    // borrowed or a write turn awaited, instead of being silently ignored.
    if (auto unknown = unknown_argument(name, args)) return fail(*unknown);
    return entry->run(env, args);
}

}  // namespace mirv::agent
