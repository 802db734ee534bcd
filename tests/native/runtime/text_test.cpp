// JSON strings written by hand (database rows, crash records, the agent's task lists): byte for
// byte what the JSON library's replacing writer gives for the same text.

#include "runtime/text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "runtime/json.hpp"

namespace mirv {
namespace {

std::string library_dump(const std::string& text) { return dump_compact(json(text)); }

std::string written(std::string_view text, json_string_part part = json_string_part::whole) {
    std::string out = "lead:";
    append_json_string(out, text, part);
    return out.substr(5);
}

std::string shown(const std::string& s) { return json(s).dump(-1, ' ', true, json::error_handler_t::replace); }

TEST(json_string, fixed_cases) {
    struct tc {
        std::string in;
        std::string out;
    };
    const tc cases[] = {
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line1\nline2", R"("line1\nline2")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {std::string("\x1f\x01\x0b", 3), R"("\u001f\u0001\u000b")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"任务失败：写周报", "\"任务失败：写周报\""},
        {"/ \x7f </script> 😀", "\"/ \x7f </script> 😀\""},
        // Half of a surrogate pair (as a lenient UTF-16 to UTF-8 conversion writes it): the valid
        // rest of the text is kept, each byte that cannot continue a sequence one U+FFFD.
        {"abc\xED\xA0\xBD", "\"abc\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        // A sequence cut short at the end: one U+FFFD for the whole start.
        {"x\xF0\x9F\x98", "\"x\xEF\xBF\xBD\""},
        // ... and in the middle, with the byte that ended it read afresh.
        {"\xE4\xB8\"", "\"\xEF\xBF\xBD\\\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.in), c.out) << shown(c.in);
        EXPECT_EQ(written(c.in, json_string_part::contents), c.out.substr(1, c.out.size() - 2)) << shown(c.in);
    }
}

// Every text of one or two bytes, every three-byte text made of the bytes where the rules of
// UTF-8 change, and random texts of those bytes: as the library writes them.
TEST(json_string, as_the_json_library_writes_it) {
    const unsigned char edges[] = {0x00, 0x08, 0x0a, 0x1f, 0x20, 0x22, 0x5c, 0x7f, 0x80, 0x8f,
                                   0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1,
                                   0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    std::size_t checked = 0;
    auto check = [&](const std::string& text) {
        ++checked;
        ASSERT_EQ(written(text), library_dump(text)) << shown(text);
    };
    for (int a = 0; a < 256; ++a) {
        check(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
    }
    for (unsigned char a : edges)
        for (unsigned char b : edges)
            for (unsigned char c : edges) check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    for (const char* text :
         {"买菜 🥬 and 😀😀 𝄞", "\xE2\x80\xA8 line, \xEF\xBB\xBF bom, \xEF\xBF\xBF", "cut \xE4\xB8",
          "overlong \xC0\xAF and \xE0\x80\xAF", "past U+10FFFF \xF4\x90\x80\x80 and \xF5\x80", "\xFF\xFE",
          "end cut \xF0\x9F\x98", "lone \x80 continuation"})
        check(text);
    std::mt19937 random(35);
    for (int n = 0; n < 20000; ++n) {
        std::string text(1 + random() % 12, '\0');
        for (char& ch : text) ch = static_cast<char>(edges[random() % std::size(edges)]);
        check(text);
        check("ok " + text + " 中");
    }
    EXPECT_GT(checked, 100000u);
}

TEST(json_string, valid_text_passes_the_lossy_copy_unchanged) {
    for (std::string text : {"中文", "😀 and 𝄞", "\xEF\xBF\xBF end", "plain"}) {
        EXPECT_TRUE(utf8_valid(text));
        EXPECT_EQ(utf8_lossy(text), text);
        EXPECT_EQ(written(text), "\"" + text + "\"");
    }
    // The lossy copy and the writer replace alike.
    const std::string bad = "a\xC0\xAF b\xE0\x80\xAF c\xF4\x90\x80\x80 d\xF0\x9F\x98";
    EXPECT_FALSE(utf8_valid(bad));
    EXPECT_EQ(written(bad), "\"" + utf8_lossy(bad) + "\"");
}

}  // namespace
}  // namespace mirv
