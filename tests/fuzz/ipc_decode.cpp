// The IPC envelope decoder on any text a page could post: it answers a call or the malformed
// text and never fails otherwise; mending surrogates keeps the text's length and is done once
// for all; the byte payload decodes exactly as the web view's own base64 decoder does.

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/ipc.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    auto call = mirv::decode_call(text, "main", true);
    if (call.ok()) {
        check(call->window == "main" && call->local);
        if (call->bytes) check(call->args.is_object() && call->args.empty());
    } else {
        check(call.error_text() == mirv::malformed_call_text);
    }

    const std::string mended = mirv::mend_lone_surrogates(text);
    check(mended.size() == text.size());
    check(mirv::mend_lone_surrogates(mended) == mended);

    gsize length = 0;
    guchar* expected = g_base64_decode(text.c_str(), &length);
    const std::string decoded = mirv::base64_decode_lenient(text);
    check(decoded == std::string(reinterpret_cast<const char*>(expected), length));
    g_free(expected);
    return 0;
}
