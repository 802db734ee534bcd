#include "agent_server/task_text.hpp"

#include <charconv>

#include "runtime/text.hpp"

namespace mirv::agent {

task_list_writer::task_list_writer(std::string& compact, std::string& indented_escaped, std::size_t expected_rows)
    : compact_(compact), indented_(indented_escaped) {
    // About what a row with short texts takes; longer texts grow the buffers once or twice.
    compact_.reserve(compact_.size() + 2 + expected_rows * 320);
    indented_.reserve(indented_.size() + 4 + expected_rows * 480);
    compact_ += '[';
    indented_ += '[';
}

namespace {

// What precedes each member's value, in written order: compact, and indented as the escaped
// contents of a JSON string.
struct member_lead {
    std::string_view compact, indented;
};
constexpr member_lead task_members[] = {
    {"\"category\":", "\\n    \\\"category\\\": "},
    {",\"categoryId\":", ",\\n    \\\"categoryId\\\": "},
    {",\"createdAt\":", ",\\n    \\\"createdAt\\\": "},
    {",\"done\":", ",\\n    \\\"done\\\": "},
    {",\"doneAt\":", ",\\n    \\\"doneAt\\\": "},
    {",\"dueAt\":", ",\\n    \\\"dueAt\\\": "},
    {",\"id\":", ",\\n    \\\"id\\\": "},
    {",\"isAllDay\":", ",\\n    \\\"isAllDay\\\": "},
    {",\"note\":", ",\\n    \\\"note\\\": "},
    {",\"parentId\":", ",\\n    \\\"parentId\\\": "},
    {",\"priority\":", ",\\n    \\\"priority\\\": "},
    {",\"startAt\":", ",\\n    \\\"startAt\\\": "},
    {",\"title\":", ",\\n    \\\"title\\\": "},
    {",\"updatedAt\":", ",\\n    \\\"updatedAt\\\": "},
};

}  // namespace

void task_list_writer::add(const task_row& row) {
    std::string& c = compact_;
    std::string& t = indented_;
    c += rows_ ? ",{" : "{";
    t += rows_ ? ",\\n  {" : "\\n  {";
    ++rows_;
    const member_lead* lead = task_members;
    auto key = [&] {
        c.append(lead->compact);
        t.append(lead->indented);
        ++lead;
    };
    auto integer = [&](std::int64_t v) {
        key();
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        c.append(buf, static_cast<std::size_t>(r.ptr - buf));
        t.append(buf, static_cast<std::size_t>(r.ptr - buf));
    };
    auto boolean = [&](bool v) {
        key();
        c += v ? "true" : "false";
        t += v ? "true" : "false";
    };
    auto text = [&](std::string_view v) {
        key();
        c += '"';
        t += "\\\"";
        // The compact text escapes once; the indented one is inside a string, so that escaped
        // text is escaped once more.
        const std::size_t from = c.size();
        append_json_string(c, v, json_string_part::contents);
        append_json_string(t, std::string_view(c).substr(from), json_string_part::contents);
        c += '"';
        t += "\\\"";
    };
    text(row.category);
    integer(row.category_id);
    integer(row.created_at);
    boolean(row.done);
    integer(row.done_at);
    integer(row.due_at);
    integer(row.id);
    boolean(row.all_day);
    text(row.note);
    integer(row.parent_id);
    integer(row.priority);
    integer(row.start_at);
    text(row.title);
    integer(row.updated_at);
    c += '}';
    t += "\\n  }";
}

void task_list_writer::finish() {
    compact_ += ']';
    indented_ += rows_ ? "\\n]" : "]";
}

}  // namespace mirv::agent
