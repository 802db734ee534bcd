#pragma once
// One call from a page: which window sent it, whether the page is our own, the command name
// and its JSON arguments (or a raw byte payload). The answer is a JSON value or an error text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace mirv {

struct ipc_call {
    std::string window;  // label of the calling window, known to the native side
    bool local = true;   // the page was served by our own page protocol
    std::string cmd;
    json args = json::object();
    bool bytes = false;   // the call carried a raw byte payload instead of an object
    std::string payload;  // the bytes, when `bytes` is set
};

// May be called from any thread, exactly once.
using ipc_reply = std::function<void(result<json>)>;

// The answer to a message that is not a call.
inline constexpr const char* malformed_call_text = "malformed IPC message";
// Arrays and objects in a call nest at most this deep.
inline constexpr int max_call_depth = 128;

// Reads one message of a page: the JSON text {"cmd": name, "args": value} or, for a raw byte
// payload, {"cmd": name, "bytes": base64 text}. `window` and `local` are what the native side
// knows of the sender; the page never says who it is. Lone UTF-16 surrogate escapes are mended
// first (mend_lone_surrogates). Fails with `malformed_call_text` when the text is not such an
// object, or nests deeper than `max_call_depth`.
result<ipc_call> decode_call(std::string_view text, const std::string& window, bool local);

// Pages send their calls as JSON text. A page text cut to a maximum length can end in half of
// a UTF-16 surrogate pair, which JSON.stringify writes as a lone "\udXXX" escape; a strict JSON
// reader then refuses the whole call and, for example, a crash report would be lost. This gives
// `json_text` with every "\uD800".."\uDFFF" escape that is not part of a high-low pair
// replaced by "\ufffd" (as a lossy UTF-16 decoder does); everything else is unchanged.
std::string mend_lone_surrogates(std::string_view json_text);

// Base64 as the web view's decoder reads it: characters outside the alphabet are skipped, "="
// ends the bytes of its group, and a final incomplete group is dropped.
std::string base64_decode_lenient(std::string_view text);

// Reads a command's arguments by key with the runtime's exact type and range rules: JSON
// numbers without fraction within the type's range, no silent conversion. Errors are
// "invalid args `{key}` for command `{command}`: {cause}".
class args_reader {
public:
    explicit args_reader(const ipc_call& call) : call_(call) {}

    result<std::int64_t> i64(const char* key) const;
    result<std::int32_t> i32(const char* key) const;
    result<std::uint32_t> u32(const char* key) const;
    result<std::uint16_t> u16(const char* key) const;
    result<bool> boolean(const char* key) const;
    result<std::string> text(const char* key) const;
    result<std::vector<std::string>> text_list(const char* key) const;

private:
    result<const json*> find(const char* key) const;
    mirv::error invalid(const char* key, const std::string& cause) const;
    template <class T>
    result<T> integer(const char* key, const char* type_name) const;

    const ipc_call& call_;
};

// A short description of a JSON value for the cause of a type mismatch: its kind and, for
// scalars, its text ("string \"12\"", "integer `70000`", "null", "sequence", "map").
std::string describe_json_value(const json& v);

}  // namespace mirv
