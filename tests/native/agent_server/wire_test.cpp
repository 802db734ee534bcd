// The agent server's JSON reading and writing rules, checked against the JSON library's own
// defaults where they differ (BOM, nesting, 2^63, invalid UTF-8, key order).

#include <gtest/gtest.h>

#include "agent_server/wire.hpp"

using namespace mirv::agent;

TEST(Wire, Utf8Validation) {
    struct row {
        std::string text;
        const char* error;  // nullptr: valid
    };
    // The literal is split before A because a hex escape swallows the hex digits that follow it:
    // \x82A would be one escape, not the byte 82 and a letter. The count after each literal is its
    // length in bytes.
    const row rows[] = {
        {"plain ascii", nullptr},
        {"中文 ✓ 😀", nullptr},
        {"", nullptr},
        {std::string("ab\xFF", 3), "invalid utf-8 sequence of 1 bytes from index 2"},
        {std::string("\xC0\x80", 2), "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong NUL
        {std::string("\xED\xA0\x80", 3), "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {std::string("x\xE2\x82"
                     "A",
                     4),
         "invalid utf-8 sequence of 2 bytes from index 1"},
        {std::string("\xF4\x90\x80\x80", 4), "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {std::string("ok\xE4\xB8", 4), "incomplete utf-8 byte sequence from index 2"},
    };
    // The message holds the index where the bad sequence starts and how many of its bytes fitted
    // before it broke, at least 1. In x E2 82 A, E2 at index 1 opens a three-byte sequence and 82
    // fits, but A does not: 2 bytes from index 1. A text that ends inside a sequence is called
    // incomplete instead, with no count.
    for (const auto& r : rows) {
        auto e = utf8_error(r.text);
        if (!r.error)
            EXPECT_FALSE(e.has_value()) << *e;
        else {
            // Fatal, since the next line dereferences the optional.
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(*e, r.error);
        }
    }
}

// A body that arrives in pieces is judged as the whole: every cut, in two and in three
// pieces and byte by byte, gives the same answer, with the same position.
TEST(Wire, Utf8CheckInPiecesMatchesTheWholeText) {
    const std::string texts[] = {
        "plain ascii",
        "中文 ✓ 😀 end",
        std::string("ab\xFF"
                    "cd",
                    5),
        std::string("x\xE2\x82"
                    "A",
                    4),
        std::string("ok\xE4\xB8", 4),
        std::string("ok\xF0\x9F\x98", 5),
        std::string("\xF0\x9F\x98\x80\xF0\x9F", 6),
        std::string("\xED\xA0\x80 after", 9),
        std::string("\xC0\x80", 2),
        std::string("😀\xF4\x90\x80\x80", 8),
        std::string("a\xE4\xB8\xAD\xE4\xB8", 6),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto whole = utf8_error(text);
        // The cuts are absolute offsets in rising order; a smaller one after a larger would make
        // cut - from wrap round. The rest after the last cut is fed separately, and finish comes
        // before error because only the end of input shows that a sequence left open is
        // incomplete.
        auto pieces = [&](const std::vector<std::size_t>& cuts) {
            utf8_stream_check check;
            std::size_t from = 0;
            for (std::size_t cut : cuts) {
                check.feed(std::string_view(text).substr(from, cut - from));
                from = cut;
            }
            check.feed(std::string_view(text).substr(from));
            check.finish();
            return check.error();
        };
        for (std::size_t a = 0; a <= text.size(); ++a) {
            EXPECT_EQ(pieces({a}), whole) << "cut at " << a;
            // Starting b at a puts an empty piece in the middle, and cuts at 0 or at the size put
            // one at an end, so empty feeds are covered too.
            for (std::size_t b = a; b <= text.size(); ++b)
                EXPECT_EQ(pieces({a, b}), whole) << "cuts at " << a << ", " << b;
        }
        std::vector<std::size_t> every;
        // Starts at 1 so that no piece is empty: a 4-byte text gets the cuts 1, 2, 3, and its last
        // byte goes in with the final feed.
        for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
        EXPECT_EQ(pieces(every), whole) << "byte by byte";
    }
}

TEST(Wire, NestingLimitIs127Levels) {
    auto nested = [](int n, char open, char close) { return std::string(n, open) + std::string(n, close); };
    EXPECT_TRUE(parse_json_text(nested(127, '[', ']')).ok());
    auto deep = parse_json_text(nested(128, '[', ']'));
    ASSERT_FALSE(deep.ok());
    // The text is a single line, so the column is the count of opening brackets: the 128th is the
    // one refused.
    EXPECT_NE(deep.error_text().find("line 1, column 128"), std::string::npos) << deep.error_text();
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    EXPECT_FALSE(parse_json_text(objects).ok());
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(parse_json_text("\"" + std::string(500, '[') + "\"").ok());
    EXPECT_TRUE(parse_json_text("[\"\\\"[[[\"]").ok());
}

TEST(Wire, OneValueWithWhiteSpaceOnly) {
    struct row {
        std::string text;
        bool ok;
    };
    // The two large numbers differ in range: 2^64 still fits a double and parses, while 1e400 is
    // beyond the largest double and is refused.
    const row rows[] = {
        {" \t\r\n{\"a\":1}\n ", true},
        {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not white space
        {"", false},
        {"{} {}", false},
        {"{}x", false},
        {"[1,]", false},
        {"// c\n{}", false},
        {"\"\\ud800\"", false},  // a lone surrogate escape
        {"1e400", false},
        {"18446744073709551616", true},  // beyond 64 bits: a float, never an integer argument
    };
    for (const auto& r : rows) EXPECT_EQ(parse_json_text(r.text).ok(), r.ok) << r.text;
    auto e = parse_json_text("{\n  \"a\": nul\n}");
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error_text().find("at line 3, column 0"), std::string::npos) << e.error_text();
}

TEST(Wire, IntegerArgumentsFitSigned64Bits) {
    struct row {
        const char* json;
        std::optional<std::int64_t> value;
    };
    // The type as written decides, not the value: 10.0 and 1e2 are whole numbers but parse as
    // floats, so they give no integer. 9223372036854775808 is one more than INT64_MAX and is
    // dropped rather than wrapped.
    const row rows[] = {
        {"{\"n\":5}", 5},
        {"{\"n\":-5}", -5},
        {"{\"n\":9223372036854775807}", INT64_MAX},
        {"{\"n\":-9223372036854775808}", INT64_MIN},
        {"{\"n\":9223372036854775808}", std::nullopt},
        {"{\"n\":10.0}", std::nullopt},
        {"{\"n\":1e2}", std::nullopt},
        {"{\"n\":\"5\"}", std::nullopt},
        {"{\"n\":true}", std::nullopt},
        {"{\"n\":null}", std::nullopt},
        {"{}", std::nullopt},
        {"[5]", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(int_arg(*parse_json_text(r.json), "n"), r.value) << r.json;
    EXPECT_EQ(bool_arg(*parse_json_text("{\"b\":\"false\"}"), "b"), std::nullopt);
    // The expected value is wrapped in an optional to keep a false that was found apart from an
    // argument that is absent or of another type.
    EXPECT_EQ(bool_arg(*parse_json_text("{\"b\":false}"), "b"), std::optional<bool>(false));
    EXPECT_EQ(text_arg(*parse_json_text("{\"t\":5}"), "t"), nullptr);
}

TEST(Wire, KeysInByteOrderAndTheIndentedForm) {
    // Keys are set out of order on purpose. Z (5A) sorts before c (63), category before the longer
    // categoryId, and the key starting with E4 comes last, so bytes compare as unsigned.
    wire_json j;
    j["title"] = "x";
    j["Zeta"] = 1;
    j["categoryId"] = 2;
    j["category"] = "work";
    j["\xE4\xB8\xAD"] = true;
    EXPECT_EQ(dump_wire(j),
              "{\"Zeta\":1,\"category\":\"work\",\"categoryId\":2,\"title\":\"x\",\"\xE4\xB8\xAD\":true}");
    // The outer list becomes an object because each element is a pair led by a string; the list
    // under c starts with a number and so stays an array.
    wire_json v = {{"b", wire_json::array()}, {"a", wire_json::object()}, {"c", {1, "q\"\\\n\x01/中"}}};
    EXPECT_EQ(dump_indented(v),
              "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    \"q\\\"\\\\\\n\\u0001/中\"\n  ]\n}");
    EXPECT_EQ(dump_indented(wire_json::array()), "[]");
    // Text from the database that is not UTF-8 is written, not thrown on.
    EXPECT_EQ(dump_wire(wire_json(std::string("a\xFF", 2))), "\"a\xEF\xBF\xBD\"");
}
