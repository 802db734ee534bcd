// Path patterns, literal entries, resolved paths and the run-time scope.

#include "access/fs_scope.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"

using namespace mirv;
namespace fs = std::filesystem;

// Each row compiles its pattern afresh and matches one path, with `fold` passed as the flag that
// ignores letter case. The two EBWebView rows differ only in that flag, so they show that case
// counts unless it is set.
TEST(PathPattern, MatchingRules) {
    struct row {
        const char* pattern;
        const char* path;
        bool fold;
        bool match;
    };
    const row table[] = {
        {"/a/b", "/a/b", false, true},
        {"/a/b", "/a/b/c", false, false},
        {"/a/*", "/a/b", false, true},
        {"/a/*", "/a", false, false},
        {"/a/*", "/a/b/c", false, false},     // "*" never crosses "/"
        {"/a/*", "/a/.hidden", false, true},  // wildcards match leading dots
        {"/a/**", "/a", false, true},         // "**" spans none, too
        {"/a/**", "/a/b/c/d", false, true},
        {"/a/**/*", "/a", false, false},  // everything below, not the folder itself
        {"/a/**/*", "/a/b", false, true},
        {"/a/**/*", "/a/b/c", false, true},
        {"/a/?", "/a/é", false, true},  // "?" is one character, not one byte
        {"/a/?", "/a/bc", false, false},
        {"/a/[*]", "/a/*", false, true},  // escaped literals
        {"/a/[*]", "/a/x", false, false},
        {"/a/[[]x[]]", "/a/[x]", false, true},
        {"/a/[[]x[]]", "/a/x", false, false},
        {"/a/[a-c]", "/a/b", false, true},
        {"/a/[!a-c]", "/a/b", false, false},
        {"/A/EBWebView/**", "/a/ebwebview/x", true, true},
        {"/A/EBWebView/**", "/a/ebwebview/x", false, false},
        {"/a/b", "a/b", false, false},         // relative never matches absolute
        {"/a//b/./c", "/a/b/c", false, true},  // redundant separators and "." collapse
    };
    for (const auto& r : table) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.path);
        auto p = path_pattern::compile(r.pattern);
        // An assertion rather than an expectation, because the next line reads the compiled
        // pattern, which a failed compile does not hold.
        ASSERT_TRUE(p.ok()) << p.error_text();
        EXPECT_EQ(p->matches(r.path, r.fold), r.match);
    }
    // An unclosed "[" makes the whole pattern an error instead of counting as a literal bracket,
    // and the message quotes the pattern as it was given.
    auto bad = path_pattern::compile("/a/[bc");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error_text(), "invalid pattern `/a/[bc`: unclosed character class");
}

// Names full of wildcard characters go through `literal_entry` and then `compile`, and must come
// out matching themselves alone.
TEST(PathPattern, LiteralEntriesMatchOnlyTheirPath) {
    const char* names[] = {"/d/w[1]*.json", "/d/a?b", "/d/]x[", "/d/[!x]", "/d/plain.json", "/d/**"};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        auto p = path_pattern::compile(literal_entry(n));
        ASSERT_TRUE(p.ok());
        EXPECT_TRUE(p->matches(n));
        for (const char* other : {"/d/w1x.json", "/d/w1.json", "/d/axb", "/d/x", "/d/!", "/d/plain.json/x", "/d/e/f"})
            if (std::string(other) != n) {
                EXPECT_FALSE(p->matches(other)) << other;
            }
    }
    // Each special character becomes a class of one: "[" turns into "[[]", "]" into "[]]" and "*"
    // into "[*]", while the doubled slash collapses.
    EXPECT_EQ(literal_entry("/d//w[1]*.json"), "/d/w[[]1[]][*].json");
    // "." is dropped but ".." stays, since "x" may be a link and its parent then is not "/d".
    EXPECT_EQ(literal_entry("/d/./x/../y"), "/d/x/../y");
}

TEST(ResolvePath, LinksDotsAndMissingNames) {
    test_support::temp_env env;
    const fs::path r = env.root;
    fs::create_directories(r / "a/b");
    fs::create_directory_symlink(r / "a/b", r / "link");
    // The target "b" counts from the folder that holds the link, so "a/rel" leads to "a/b".
    fs::create_directory_symlink("b", r / "a/rel");  // relative target
    fs::create_symlink(r / "loop2", r / "loop1");
    fs::create_symlink(r / "loop1", r / "loop2");
    fs::create_symlink(r / "elsewhere/new.txt", r / "a/dangling");

    struct row {
        fs::path in;
        fs::path out;
    };
    // In the second row "a/rel" reaches "a/b", ".." goes up to "a", then "b" and "y" follow, which
    // gives "a/b/y".
    const row table[] = {
        {r / "link/x.txt", r / "a/b/x.txt"},
        {r / "a/rel/../b/./y", r / "a/b/y"},
        {r / "link/../c", r / "a/c"},  // ".." applies to the folder the link reached
        {r / "missing/../a/b", r / "a/b"},
        {r / "missing/deeper/../../link", r / "a/b"},  // back on real folders, links count again
        {r / "a/dangling", r / "elsewhere/new.txt"},   // a dangling link names its target
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.in.string());
        auto got = resolve_path(row.in);
        ASSERT_TRUE(got.ok()) << got.error_text();
        EXPECT_EQ(*got, row.out);
    }
    // Links that point at each other must end in an error, not an endless walk; an empty path is
    // an error too, not the current folder.
    EXPECT_FALSE(resolve_path(r / "loop1/x").ok());
    EXPECT_FALSE(resolve_path("").ok());

    // Forty links in a chain resolve; forty-one do not.
    fs::path prev = r / "a/b";
    // chain1 points at "a/b" and each later link at the one before it, so resolving chainN follows
    // exactly N links, and the two checks below sit on either side of the limit.
    for (int i = 1; i <= 41; ++i) {
        fs::path l = r / ("chain" + std::to_string(i));
        fs::create_directory_symlink(prev, l);
        prev = l;
    }
    EXPECT_TRUE(resolve_path(r / "chain40").ok());
    EXPECT_FALSE(resolve_path(r / "chain41").ok());
}

TEST(RuntimeScope, EntriesAreLiteralAndHeldOnce) {
    test_support::temp_env env;
    fs_runtime_scope s;
    const std::string f = (env.home() / "Documents/x[1].json").string();
    ASSERT_TRUE(s.allow_path(f).ok());
    ASSERT_TRUE(s.allow_path(f).ok());
    // Comparing the whole list shows that the second call, though it succeeds, added nothing, and
    // that the brackets in the name were escaped.
    EXPECT_EQ(s.allow_entries(), std::vector<std::string>{literal_entry(f)});

    // A folder by a drop: itself and everything below.
    s.clear();
    fs::create_directories(env.home() / "Pics");
    ASSERT_TRUE(fs_scope_allow_dropped(s, (env.home() / "Pics").string()).ok());
    EXPECT_EQ(s.allow_entries(), (std::vector<std::string>{literal_entry((env.home() / "Pics").string()),
                                                           literal_entry((env.home() / "Pics").string()) + "/**"}));

    // A path below a linked folder joins twice: as given and resolved.
    s.clear();
    fs::create_directories(env.root / "real");
    fs::create_directory_symlink(env.root / "real", env.home() / "linked");
    ASSERT_TRUE(fs_scope_allow_picked(s, (env.home() / "linked/p.json").string()).ok());
    // The two entries stand for "linked/p.json" under the home folder and "real/p.json" under the
    // root; p.json itself is never created here.
    EXPECT_EQ(s.allow_entries().size(), 2u);
}
