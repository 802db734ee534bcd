// Glob names with letter case minded and ignored: whatever matches with case minded matches
// with it ignored, classes and negated classes included.

#include "access/glob.hpp"

#include <gtest/gtest.h>

using namespace mirv;

TEST(NameGlob, CaseFoldingOfLiteralsAndClasses) {
    struct row {
        const char* pattern;
        const char* name;
        bool exact;
        bool folded;
    };
    const row table[] = {
        {"[!A-Z]", "p", true, true},   // the fuzz target's finding
        {"[!A-Z]", "P", false, true},  // "p" is not in A-Z
        {"[!A-Z]", "5", true, true},
        {"[!a-z]", "Q", true, true},
        {"[!a-z]", "q", false, true},
        {"[!a-zA-Z]", "q", false, false},  // both cases in the class
        {"[!a-zA-Z]", "Q", false, false},
        {"[!x]", "X", true, true},
        {"[!x]", "x", false, true},
        {"[!0-9]", "a", true, true},
        {"[!0-9]", "7", false, false},
        {"[a-c]", "B", false, true},
        {"[A-C]", "b", false, true},
        {"[A-C]", "d", false, false},
        {"[!_]", "_", false, false},  // no other case to fall back on
        {"[Z-a]", "z", false, true},  // 'Z' to 'a' holds "Z" and "a", not "z" nor "A"
        {"[Z-a]", "A", false, true},
        {"[!Z-a]", "z", true, true},
        {"EBWebView", "ebwebview", false, true},
        {"eb*", "EBWebView", false, true},
        {"?b", "AB", false, true},
        {"é", "É", false, false},  // ASCII letters only
    };
    for (const auto& r : table) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.name);
        auto g = name_glob::compile(r.pattern);
        ASSERT_TRUE(g.ok()) << g.error_text();
        EXPECT_EQ(g->matches(r.name), r.exact);
        EXPECT_EQ(g->matches(r.name, true), r.folded);
        auto p = path_pattern::compile(std::string("/x/") + r.pattern);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->matches(std::string("/x/") + r.name, true), r.folded);
    }
}

// Every pattern of a small alphabet against every name of one character: a match with case
// minded is one with case ignored.
TEST(NameGlob, IgnoringCaseNeverLosesAMatch) {
    const char* patterns[] = {"[!A-Z]", "[!a-z]", "[!M]", "[!m-q]", "[A-Z]", "[!Z-a]", "[Z-a]",
                              "[!!]",   "[^a]",   "?",    "a",      "A",     "*"};
    for (const char* text : patterns) {
        auto g = name_glob::compile(text);
        ASSERT_TRUE(g.ok()) << text;
        for (int c = 0x20; c < 0x7f; ++c) {
            const std::string name(1, static_cast<char>(c));
            if (g->matches(name)) {
                EXPECT_TRUE(g->matches(name, true)) << text << " ~ " << name;
            }
        }
    }
}
