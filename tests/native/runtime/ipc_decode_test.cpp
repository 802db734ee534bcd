// The IPC envelope: what a page's message text becomes before it is dispatched.

#include <gtest/gtest.h>

#include "runtime/app.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "runtime/ipc.hpp"

namespace mirv {
namespace {

// Runs a table of message texts through decode_call and compares every field of the resulting
// call, so a changed rule for one field also shows what it does to the others. The ASSERT_EQ on
// ok() ends the whole test, so rows after the first wrong verdict are not tried.
TEST(ipc_decode, messages_become_calls) {
    struct row {
        const char* why;
        std::string text;
        bool ok;
        // Null in the refused rows: the loop moves on before cmd is compared, so a row with ok set
        // needs a real text here.
        const char* cmd;
        json args;
        bool bytes;
        // A std::string because decoded bytes may include NUL: "AAH+eg==" gives 00 01 FE 7A, and
        // that row passes the length 4 so the leading NUL does not end the text.
        std::string payload;
    };
    // Two payload rows traced: "aG\nk=!" loses the newline and the "!", which leaves "aGk=", and
    // that is "hi". In "aGk=aG" the first four characters give "hi" and the two left over do not
    // fill a group of four, so they add nothing.
    const row rows[] = {
        {"arguments object", R"({"cmd":"tray_next","args":{"taskId":3,"label":"写周报"}})", true, "tray_next",
         json{{"taskId", 3}, {"label", "写周报"}}, false, ""},
        {"no arguments: an empty object", R"({"cmd":"app_version"})", true, "app_version", json::object(), false, ""},
        {"arguments of any JSON type are kept", R"({"cmd":"x","args":[1,2]})", true, "x", json::array({1, 2}), false,
         ""},
        {"null arguments", R"({"cmd":"x","args":null})", true, "x", json(nullptr), false, ""},
        {"a byte payload", R"({"cmd":"plugin:fs|write_file","bytes":"AAH+eg=="})", true, "plugin:fs|write_file",
         json::object(), true, std::string("\x00\x01\xFEz", 4)},
        {"bytes win over arguments", R"({"cmd":"x","args":{"a":1},"bytes":"aGk="})", true, "x", json::object(), true,
         "hi"},
        {"bytes that are not text are not a payload", R"({"cmd":"x","bytes":5,"args":{"a":1}})", true, "x",
         json{{"a", 1}}, false, ""},
        {"an empty payload", R"({"cmd":"x","bytes":""})", true, "x", json::object(), true, ""},
        {"characters outside the alphabet are skipped", R"({"cmd":"x","bytes":"aG\nk=!"})", true, "x", json::object(),
         true, "hi"},
        {"an incomplete last group is dropped", R"({"cmd":"x","bytes":"aGk=aG"})", true, "x", json::object(), true,
         "hi"},
        {"a lone high surrogate is mended", R"({"cmd":"log_crash","args":{"message":"出错了\ud83d"}})", true,
         "log_crash", json{{"message", "出错了\xEF\xBF\xBD"}}, false, ""},
        {"a lone low surrogate is mended", R"({"cmd":"x","args":{"m":"\ude00tail"}})", true, "x",
         json{{"m", "\xEF\xBF\xBDtail"}}, false, ""},
        {"a pair stays", R"({"cmd":"x","args":{"m":"\ud83d\ude00"}})", true, "x", json{{"m", "😀"}}, false, ""},
        {"an escaped backslash is no escape", R"({"cmd":"x","args":{"m":"\\ud83d"}})", true, "x",
         json{{"m", "\\ud83d"}}, false, ""},
        {"the command name may hold any text", R"({"cmd":"","args":{}})", true, "", json::object(), false, ""},
        {"not JSON", "cmd=x", false, nullptr, {}, false, ""},
        {"not an object", R"(["x"])", false, nullptr, {}, false, ""},
        {"no command", R"({"args":{}})", false, nullptr, {}, false, ""},
        {"a command that is not text", R"({"cmd":7})", false, nullptr, {}, false, ""},
        {"text after the object", R"({"cmd":"x"} {"cmd":"y"})", false, nullptr, {}, false, ""},
        {"empty text", "", false, nullptr, {}, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // The window name and the local flag are handed in by the caller and must come out
        // unchanged; the message text has no say in them.
        auto call = decode_call(r.text, "widget", false);
        ASSERT_EQ(call.ok(), r.ok) << (call.ok() ? call->cmd : call.error_text());
        if (!r.ok) {
            EXPECT_EQ(call.error_text(), "malformed IPC message");
            continue;
        }
        EXPECT_EQ(call->window, "widget");
        EXPECT_FALSE(call->local);
        EXPECT_EQ(call->cmd, r.cmd);
        EXPECT_EQ(call->args, r.args);
        EXPECT_EQ(call->bytes, r.bytes);
        EXPECT_EQ(call->payload, r.payload);
    }
}

TEST(ipc_decode, values_nest_at_most_128_deep) {
    // Copying and freeing a value recurse once per level: a message nested a hundred thousand
    // levels deep ended the process on a stack overflow instead of being refused.
    auto nested = [](int levels) {
        // The envelope object is itself one level, so nested(127) is 128 deep and still accepted,
        // while nested(128) is 129 deep and refused.
        return R"({"cmd":"x","args":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    auto deepest = decode_call(nested(127), "main", true);
    ASSERT_TRUE(deepest.ok());
    // 127 opening and 127 closing brackets without white space: no level was lost on the way.
    EXPECT_EQ(dump_compact(deepest->args).size(), 254u);
    EXPECT_EQ(decode_call(nested(128), "main", true).error_text(), "malformed IPC message");
    EXPECT_EQ(decode_call(nested(100000), "main", true).error_text(), "malformed IPC message");
    // Brackets inside texts are not nesting.
    auto text = decode_call(R"({"cmd":"x","args":{"m":")" + std::string(1000, '[') + R"("}})", "main", true);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->args["m"].get<std::string>().size(), 1000u);
}

TEST(ipc_decode, lone_surrogates_are_mended_only_where_they_stand_alone) {
    EXPECT_EQ(mend_lone_surrogates(R"("\ud83d\ud83d\ude00")"), R"("\ufffd\ud83d\ude00")");
    // Hex digits in upper case are recognised too; the replacement is written in lower case.
    EXPECT_EQ(mend_lone_surrogates(R"("\uD83D")"), R"("\ufffd")");
    EXPECT_EQ(mend_lone_surrogates(R"("\ud83")"), R"("\ud83")");  // not an escape: unchanged
    // The text ends right after a backslash, so there is no escape to look at and nothing may be
    // read past the end.
    EXPECT_EQ(mend_lone_surrogates("\\"), "\\");
    const std::string plain = R"({"a":"\n\"\\\u0041 中文","b":[1,2]})";
    EXPECT_EQ(mend_lone_surrogates(plain), plain);
}

TEST(ipc_decode, the_application_answers_a_message_it_cannot_read) {
    fake_platform plat;
    app a(plat);
    a.commands().add("echo", [](app&, const ipc_call& call) -> result<json> {
        return json{{"window", call.window}, {"local", call.local}, {"args", call.args}};
    });
    auto send = [&](std::string_view text, bool local) {
        // Starts as a failure, so a message that gets no answer shows up as "no answer" in the
        // comparisons below.
        result<json> out = fail("no answer");
        // The callback writes to a local of this lambda, so the answer has to arrive before
        // receive returns.
        a.receive(text, "main", local, [&](result<json> r) { out = std::move(r); });
        return out;
    };
    auto echoed = send(R"({"cmd":"echo","args":{"n":1}})", true);
    ASSERT_TRUE(echoed.ok()) << echoed.error_text();
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(*echoed, (json{{"window", "main"}, {"local", true}, {"args", {{"n", 1}}}}));
    // A page that is not ours reaches no own command.
    EXPECT_EQ(send(R"({"cmd":"echo"})", false).error_text(),
              "echo refused: the calling page is not one of the program's own pages");
    EXPECT_EQ(send("{", true).error_text(), "malformed IPC message");
    EXPECT_EQ(send(R"({"cmd":"nope"})", true).error_text(), "Command nope not found");
}

}  // namespace
}  // namespace mirv
