/*
 * Turns request text into JSON values and back, and reports bad input as error values or empty
 * results. The UTF-8 check carries state between pieces: feed first completes a sequence left over
 * from the last piece, scan walks the rest, and finish turns a leftover into an error. Parsing
 * refuses a byte-order mark and deep nesting before the library reads the text. The argument
 * readers answer alike for a missing key and a value of the wrong type, so a caller cannot tell
 * the two apart.
 */
#include "agent_server/wire.hpp"

#include <limits>

#include "runtime/json.hpp"
#include "runtime/text.hpp"

namespace mirv::agent {

namespace {

std::string line_column(std::string_view s, std::size_t pos) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i <= pos && i < s.size(); ++i) {
        if (s[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." becomes
// "syntax error ... at line 1, column 2".
std::string describe_parse_exception(const std::string& what) {
    std::string text = what;
    if (auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
        text = text.substr(close + 2);
    const std::string lead = "parse error at ";
    // Errors without a position, such as a number overflow, skip this step and lose only their
    // bracketed prefix.
    if (text.rfind(lead, 0) == 0) {
        auto colon = text.find(": ");
        if (colon != std::string::npos)
            return text.substr(colon + 2) + " at " + text.substr(lead.size(), colon - lead.size());
    }
    return text;
}

}  // namespace

namespace {

std::string incomplete_text(std::uint64_t at) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
}

std::string invalid_text(std::size_t len, std::uint64_t at) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
    utf8_stream_check check;
    check.feed(text);
    check.finish();
    return check.error();
}

void utf8_stream_check::feed(std::string_view piece) {
    // The first error stays; later pieces are ignored.
    if (error_ || piece.empty()) return;
    std::size_t from = 0;
    if (!carry_.empty()) {
        // Complete the sequence cut off last time with the first bytes of this piece.
        const std::size_t kept = carry_.size();
        std::string joined = carry_;
        // Four bytes are the longest UTF-8 sequence, so no more is borrowed from the piece.
        joined.append(piece.substr(0, 4 - kept));
        if (std::size_t n = utf8_sequence_length(joined, 0)) {
            carry_.clear();
            offset_ += n;
            // With two bytes kept of a three-byte sequence, n is 3 and scanning starts at
            // piece[1].
            from = n - kept;
        } else {
            bool incomplete = false;
            std::size_t len = utf8_invalid_length(joined, 0, incomplete);
            if (incomplete) {
                // The piece was too short to finish the sequence and is now wholly in carry_;
                // offset_ still points at the sequence's first byte.
                carry_ = std::move(joined);
                return;
            }
            error_ = invalid_text(len, offset_);
            return;
        }
    }
    scan(piece, from);
}

void utf8_stream_check::scan(std::string_view piece, std::size_t from) {
    // offset_ is the index of piece[from].
    const std::uint64_t base = offset_ - from;
    for (std::size_t i = from; i < piece.size();) {
        auto c = static_cast<unsigned char>(piece[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (std::size_t n = utf8_sequence_length(piece, i)) {
            i += n;
            continue;
        }
        bool incomplete = false;
        std::size_t len = utf8_invalid_length(piece, i, incomplete);
        if (incomplete) {
            // Only a sequence cut off by the end of the piece is kept; offset_ moves to its start
            // so that a later error names the right index.
            carry_.assign(piece.substr(i));
            offset_ = base + i;
            return;
        }
        error_ = invalid_text(len, base + i);
        return;
    }
    offset_ = base + piece.size();
}

void utf8_stream_check::finish() {
    if (!error_ && !carry_.empty()) error_ = incomplete_text(offset_);
    carry_.clear();
}

result<wire_json> parse_json_text(std::string_view text, std::vector<std::string>* top_level_keys) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        return fail("expected value (byte-order mark) at line 1, column 1");
    // The library sets no depth limit of its own, so this has to come before parsing.
    if (auto at = json_nesting_exceeded_at(text, max_json_depth); at != std::string_view::npos)
        return fail("recursion limit exceeded at " + line_column(text, at));
    try {
        if (!top_level_keys) return wire_json::parse(text.begin(), text.end());
        bool top_is_object = false;
        auto cb = [&](int depth, wire_json::parse_event_t event, wire_json& parsed) {
            if (event == wire_json::parse_event_t::object_start && depth == 0) top_is_object = true;
            // Members of the top object arrive at depth 1: {"a":{"b":1},"a":2} records a, a and
            // not b. Keys read before a syntax error stay in the vector.
            if (event == wire_json::parse_event_t::key && depth == 1 && top_is_object)
                top_level_keys->push_back(parsed.get<std::string>());
            return true;
        };
        return wire_json::parse(text.begin(), text.end(), cb);
    } catch (const wire_json::exception& e) {
        return fail(describe_parse_exception(e.what()));
    }
}

// The replace handler matters because the default one throws on invalid UTF-8.
std::string dump_wire(const wire_json& j) { return j.dump(-1, ' ', false, wire_json::error_handler_t::replace); }

std::string dump_indented(const wire_json& j) { return j.dump(2, ' ', false, wire_json::error_handler_t::replace); }

std::optional<std::int64_t> int_arg(const wire_json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    // Unsigned comes first because is_number_integer is also true for unsigned values, and
    // 9223372036854775808 would wrap to a negative number. A float such as 1.0 gives nothing.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// The pointer refers into args, so it is valid only while args lives unchanged.
const std::string* text_arg(const wire_json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::optional<bool> bool_arg(const wire_json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace mirv::agent
