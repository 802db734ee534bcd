#pragma once
// The eight task tools of the agent server and their catalogue. Every tool reads its own
// arguments (the catalogue enforces nothing), works on one pooled connection with bound
// parameters only, and answers a JSON value or an error text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent_server/db_pool.hpp"
#include "agent_server/wire.hpp"
#include "runtime/result.hpp"

namespace mirv::agent {

inline constexpr const char* task_columns =
    "id, title, note, due_at, start_at, is_all_day, priority, category, category_id, done, done_at, parent_id, "
    "created_at, updated_at";

// The longest texts the write tools store, counted in UTF-16 code units as the pages count a
// field's length: a title as long as the task card's title field takes, a note as long as the
// editor's note field takes, and a category text key (the pages write only four short keys).
// A longer text is refused with "<key> too long（最多 <n> 字）".
inline constexpr std::size_t max_title_length = 2000;
inline constexpr std::size_t max_note_length = 2000;
inline constexpr std::size_t max_category_length = 64;

struct tool_env {
    db_pool* pool = nullptr;
    db_lease* held = nullptr;             // when set, used instead of a connection from the pool
    std::string client;                   // the address the request came from (agent_server/id_guard.hpp)
    std::function<void()> data_changed;   // after each successful write
    std::function<std::int64_t()> clock;  // the current instant in ms
};

// The catalogue array for tools/list, in catalogue order.
wire_json tool_catalogue();

// Whether the tool of that exact name writes to mirv.db (false for an unknown name).
bool tool_writes(const std::string& name);

// Runs the tool of that exact name; "unknown tool: <name>" when there is none, and the text of
// unknown_argument when the arguments hold a key the tool does not take.
result<wire_json> run_tool(const std::string& name, tool_env& env, const wire_json& args);

// The keys of an arguments object that the tool does not take (those its catalogue entry does
// not list): "unknown argument: <key>（<tool> 可用参数：<its keys>）", every such key named
// ("unknown arguments: <key>, <key>" for several). Nothing for an unknown tool and for
// arguments that are not an object (they hold no argument at all).
std::optional<std::string> unknown_argument(const std::string& tool, const wire_json& args);

// list_tasks written as text (see task_list_writer): the compact array is appended to `compact`,
// the indented text, escaped as a JSON string's contents, to `indented_escaped`. Exactly the
// dump_wire / dump_indented texts of what run_tool("list_tasks") answers. Stops, answering
// false, as soon as the two texts have grown by more than `max_bytes` together, or when
// `go_on` (asked after each row, when given) says no (what was appended then is unfinished).
result<bool> list_tasks_text(tool_env& env, const wire_json& args, std::string& compact, std::string& indented_escaped,
                             std::size_t max_bytes, const std::function<bool()>& go_on = {});

// A date/time argument pair: nothing when the date is not given, else the instant, or one of
// "invalid <key>: <text>（应为 YYYY-MM-DD）", "invalid <key>: <text>（2027年2月没有30日）" (a day
// its month does not have) / "invalid <key>: <text>（应为 HH:MM）".
result<std::optional<std::int64_t>> parse_date_time_args(const wire_json& args, const char* date_key,
                                                         const char* time_key, const char* default_time);

// Whether a date or time argument is given: a JSON string that is not empty once trimmed.
bool date_time_given(const wire_json& args, const char* key);

// The start of a time block for a due instant (see create_task).
std::int64_t start_rule(std::int64_t due, bool due_has_time, std::int64_t candidate);

}  // namespace mirv::agent
