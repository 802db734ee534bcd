/*
 * Turns the text a page posts into a call and hands its arguments out as typed values. decode_call
 * checks nesting on the raw text, mends surrogate escapes, parses, and fills the call with either
 * decoded bytes or a JSON value. args_reader then looks each key up in that call and checks its
 * kind and range. Failures travel as results with an error text, and an argument's error names the
 * key and the command. The reader keeps only a reference, so the call must outlive it.
 */
#include "runtime/ipc.hpp"

#include <array>
#include <limits>

namespace mirv {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
long unit_at(std::string_view s, std::size_t i) {
    // mend_lone_surrogates probes at i + 6, which can lie past the end, so the length test has to
    // come before any character is read.
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = hex_value(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// The -1 of a failed unit_at lies in neither range, so callers need no separate check for it.
bool is_high(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The value of a base64 character; "=" counts as 0 (it only marks the end of its group's
// bytes), 0xFF for characters outside the alphabet.
constexpr std::array<unsigned char, 256> base64_ranks = [] {
    std::array<unsigned char, 256> r{};
    r.fill(0xFF);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A character's position in the alphabet is its value: 'A' is 0, 'a' is 26, '/' is 63.
    for (unsigned char v = 0; v < 64; ++v) r[static_cast<unsigned char>(alphabet[v])] = v;
    r['='] = 0;
    return r;
}();

}  // namespace

std::string mend_lone_surrogates(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i++];
            continue;
        }
        long unit = unit_at(s, i);
        // A high-low pair is twelve characters and stays whole. A high followed by anything else
        // is replaced alone and the scan resumes right behind it, so in high, high, low only the
        // first is lost.
        if (is_high(unit) && is_low(unit_at(s, i + 6))) {
            out.append(s.substr(i, 12));
            i += 12;
        } else if (is_high(unit) || is_low(unit)) {
            out += "\\ufffd";
            i += 6;
        } else {
            // Any other escape: copy it whole, so that "\\" never starts a new escape.
            out.append(s.substr(i, 2));
            i += 2;
        }
    }
    return out;
}

std::string base64_decode_lenient(std::string_view text) {
    // The text ends at its first NUL byte, as a C string does.
    text = text.substr(0, text.find('\0'));
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    // Never cleared between groups: four shifts of six bits push older bits above bit 23, where
    // the masks below drop them.
    std::uint32_t v = 0;
    int n = 0;
    char last[2] = {0, 0};
    for (char ch : text) {
        unsigned char rank = base64_ranks[static_cast<unsigned char>(ch)];
        // Skipped characters don't count towards the group, so a line break inside one does no
        // harm.
        if (rank == 0xFF) continue;
        last[1] = last[0];
        last[0] = ch;
        v = (v << 6) | rank;
        // "TWE=" gives 0x4D6100: 'M' and 'a' are written, and the closing "=" holds back the third
        // byte. "TQ==" gives only 'M'.
        if (++n == 4) {
            out += static_cast<char>((v >> 16) & 0xFF);
            if (last[1] != '=') out += static_cast<char>((v >> 8) & 0xFF);
            if (last[0] != '=') out += static_cast<char>(v & 0xFF);
            n = 0;
        }
    }
    return out;
}

result<ipc_call> decode_call(std::string_view text, const std::string& window, bool local) {
    // A value nested deeper would exhaust the stack when it is copied or freed.
    if (json_nesting_exceeded_at(text, max_call_depth) != std::string_view::npos) return fail(malformed_call_text);
    // With exceptions off, a syntax error yields a discarded value, which is_object() refuses like
    // any other non-object.
    json msg = json::parse(mend_lone_surrogates(text), nullptr, false);
    if (!msg.is_object()) return fail(malformed_call_text);
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return fail(malformed_call_text);
    ipc_call call;
    call.window = window;
    call.local = local;
    call.cmd = cmd->get<std::string>();
    // A string under "bytes" wins over "args"; a "bytes" of another kind is ignored. With neither,
    // the arguments stay an empty object.
    if (auto bytes = msg.find("bytes"); bytes != msg.end() && bytes->is_string()) {
        call.bytes = true;
        call.payload = base64_decode_lenient(bytes->get_ref<const std::string&>());
        call.args = json::object();
    } else if (auto args = msg.find("args"); args != msg.end()) {
        call.args = std::move(*args);
    }
    return call;
}

// Arrays and objects are named by kind only, while strings are quoted in full.
std::string describe_json_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + dump_compact(v) + "`";
        case json::value_t::string: return "string " + dump_compact(v);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

mirv::error args_reader::invalid(const char* key, const std::string& cause) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + call_.cmd + "`: " + cause);
}

// The pointer leads into the call's own arguments and holds only while they are unchanged.
// Arguments that are not an object, such as null or an array, read as a missing key.
result<const json*> args_reader::find(const char* key) const {
    if (call_.bytes) {
        return invalid(key, "command " + call_.cmd + " expected a value for key " + key +
                                " but the IPC call used a bytes payload");
    }
    if (call_.args.is_object()) {
        auto it = call_.args.find(key);
        if (it != call_.args.end()) return &*it;
    }
    return invalid(key, "command " + call_.cmd + " missing required key " + key);
}

// The parser stores non-negative integers as unsigned and negative ones as signed.
// is_number_integer() is true for both, so the unsigned test must come first, or values above the
// int64 maximum would turn negative. As u16, 70000 exceeds 65535 and is an invalid value; 1.0 is a
// float and thus an invalid type.
template <class T>
result<T> args_reader::integer(const char* key, const char* type_name) const {
    auto v = find(key);
    if (!v) return v.err();
    const json& j = **v;
    auto mismatch = [&] { return invalid(key, "invalid type: " + describe_json_value(j) + ", expected " + type_name); };
    auto out_of_range = [&] {
        return invalid(key, "invalid value: " + describe_json_value(j) + ", expected " + type_name);
    };
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range();
        return static_cast<T>(u);
    }
    if (j.is_number_integer()) {
        auto s = j.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (s < 0) return out_of_range();
            if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return out_of_range();
        } else {
            if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return out_of_range();
        }
        return static_cast<T>(s);
    }
    return mismatch();
}

// These four calls are the template's only uses, which is why its body can stay in this source
// file.
result<std::int64_t> args_reader::i64(const char* key) const { return integer<std::int64_t>(key, "i64"); }
result<std::int32_t> args_reader::i32(const char* key) const { return integer<std::int32_t>(key, "i32"); }
result<std::uint32_t> args_reader::u32(const char* key) const { return integer<std::uint32_t>(key, "u32"); }
result<std::uint16_t> args_reader::u16(const char* key) const { return integer<std::uint16_t>(key, "u16"); }

result<bool> args_reader::boolean(const char* key) const {
    auto v = find(key);
    if (!v) return v.err();
    if (!(*v)->is_boolean()) return invalid(key, "invalid type: " + describe_json_value(**v) + ", expected a boolean");
    return (*v)->get<bool>();
}

result<std::string> args_reader::text(const char* key) const {
    auto v = find(key);
    if (!v) return v.err();
    if (!(*v)->is_string()) return invalid(key, "invalid type: " + describe_json_value(**v) + ", expected a string");
    return (*v)->get<std::string>();
}

result<std::vector<std::string>> args_reader::text_list(const char* key) const {
    auto v = find(key);
    if (!v) return v.err();
    const json& j = **v;
    if (!j.is_array()) return invalid(key, "invalid type: " + describe_json_value(j) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(j.size());
    // One element that is not a string fails the whole list, and the error names the key but not
    // the position. An empty array gives an empty list.
    for (const auto& e : j) {
        if (!e.is_string()) return invalid(key, "invalid type: " + describe_json_value(e) + ", expected a string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace mirv
