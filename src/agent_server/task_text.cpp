#include "agent_server/task_text.hpp"

#include <charconv>

#include "agent_server/wire.hpp"

namespace mirv::agent {

namespace {

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        auto tail = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return p + i < end && p[i] >= lo && p[i] <= hi;
        };
        if (c >= 0xC2 && c <= 0xDF) {
            if (!tail(1)) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            if (!tail(1, lo, hi) || !tail(2)) return false;
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!tail(1, lo, hi) || !tail(2) || !tail(3)) return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

constexpr char hex_digits[] = "0123456789abcdef";

// The escape of one byte that needs it in a JSON string ("\\n", "\\u001f"), or 0 length.
std::size_t escape_of(unsigned char c, char (&buf)[6]) {
    switch (c) {
        case '"': buf[0] = '\\', buf[1] = '"'; return 2;
        case '\\': buf[0] = '\\', buf[1] = '\\'; return 2;
        case '\b': buf[0] = '\\', buf[1] = 'b'; return 2;
        case '\f': buf[0] = '\\', buf[1] = 'f'; return 2;
        case '\n': buf[0] = '\\', buf[1] = 'n'; return 2;
        case '\r': buf[0] = '\\', buf[1] = 'r'; return 2;
        case '\t': buf[0] = '\\', buf[1] = 't'; return 2;
        default:
            if (c >= 0x20) return 0;
            buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0';
            buf[4] = hex_digits[c >> 4], buf[5] = hex_digits[c & 0xF];
            return 6;
    }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Appends valid UTF-8 text escaped once to `once` and twice to `twice`.
void append_escaped_both(std::string& once, std::string& twice, std::string_view s) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!needs_escape(c)) continue;
        once.append(s.data() + run, i - run);
        twice.append(s.data() + run, i - run);
        run = i + 1;
        char e[6];
        std::size_t n = escape_of(c, e);
        once.append(e, n);
        // The escape itself is ASCII: only its backslash (and a quote after one) escapes again.
        for (std::size_t k = 0; k < n; ++k) {
            if (e[k] == '\\' || e[k] == '"') twice += '\\';
            twice += e[k];
        }
    }
    once.append(s.data() + run, s.size() - run);
    twice.append(s.data() + run, s.size() - run);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    if (!valid_utf8(text)) {
        // Rare: the replacement rules of the JSON writer itself.
        std::string quoted = dump_wire(wire_json(std::string(text)));
        out.append(quoted, 1, quoted.size() - 2);
        return;
    }
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        char e[6];
        out.append(e, escape_of(c, e));
    }
    out.append(text.data() + run, text.size() - run);
}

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
        if (valid_utf8(v)) {
            append_escaped_both(c, t, v);
        } else {
            // Replacement characters first; the escaped text is then escaped once more.
            std::string once;
            append_escaped(once, v);
            c += once;
            std::string again;
            append_escaped_both(again, t, once);
        }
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
