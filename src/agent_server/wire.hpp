#pragma once
// JSON as the agent server reads and writes it. Objects are written with their keys in
// ascending byte order (std::map of std::string), unlike mirv::json, which keeps insertion
// order for records with a fixed field order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace mirv::agent {

using wire_json = nlohmann::json;

inline constexpr int max_json_depth = 127;

// The longest reply text to one request; a longer one is answered with this error text instead.
inline constexpr std::size_t max_reply_bytes = 16 * 1024 * 1024;
inline constexpr const char* reply_too_large = "reply too large: more than 16777216 bytes; ask for less in one call";

// Empty when the text is valid UTF-8; otherwise the description of the first invalid
// sequence and its byte position ("invalid utf-8 sequence of 1 bytes from index 5").
std::optional<std::string> utf8_error(std::string_view text);

// The same check over a body that arrives in pieces, keeping at most three bytes of a
// sequence cut between two pieces: after finish(), error() is what utf8_error gives for the
// whole text.
class utf8_stream_check {
public:
    void feed(std::string_view piece);
    void finish();
    const std::optional<std::string>& error() const { return error_; }

private:
    void scan(std::string_view piece, std::size_t from);
    std::string carry_;         // the start of a sequence that the last piece cut off
    std::uint64_t offset_ = 0;  // index of the next byte fed (of carry_[0] while one is kept)
    std::optional<std::string> error_;
};

// Parses exactly one JSON value: JSON white space around it and nothing else, arrays and
// objects nested at most 127 deep, no byte-order mark. The error is the reader's description
// with the line and column where reading stopped. When `top_level_keys` is given, it receives
// every key of a top-level object in text order, repeated keys included (the value keeps the
// last of them).
result<wire_json> parse_json_text(std::string_view text, std::vector<std::string>* top_level_keys = nullptr);

// Compact text; text that is not UTF-8 is written with replacement characters.
std::string dump_wire(const wire_json& j);
// Two spaces per level, one member or element per line, "{}" and "[]" when empty.
std::string dump_indented(const wire_json& j);

// Integer argument: a JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> int_arg(const wire_json& args, const char* key);
// Text argument: a JSON string.
const std::string* text_arg(const wire_json& args, const char* key);
// Boolean argument: true or false.
std::optional<bool> bool_arg(const wire_json& args, const char* key);

}  // namespace mirv::agent
