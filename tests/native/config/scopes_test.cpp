/*
 * Builds the file-system scope for a named platform and compares its allowed paths with an exact
 * ordered list, repeats included. The scope of the running platform must then share that allow
 * list and differ only in a longer deny list.
 */
#include "config/scopes.hpp"

#include <gtest/gtest.h>

using namespace mirv;

TEST(GlobalFsScope, AsConfiguredPerPlatform) {
    auto win = build_global_fs_scope("windows");
    std::vector<std::string> allow;
    for (const auto& e : win.allow) allow.push_back(e.path);
    EXPECT_EQ(allow, (std::vector<std::string>{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",
                                               "$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**",
                                               "$APPLOCALDATA", "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**",
                                               "$APPLOG", "$APPLOG/**", "$APPDATA", "$APPDATA/**/*"}));
    EXPECT_EQ(win.deny, std::vector<scope_entry>{{"$APPLOCALDATA/EBWebView/**"}});

    const auto& here = global_fs_scope();
    EXPECT_EQ(here.allow, win.allow);
    // One configured entry plus nine folders gives ten. The assertion also guards front() and
    // back(), which need a non-empty list.
    ASSERT_EQ(here.deny.size(), 10u);  // the configured entry, then the WebKit data folders
    EXPECT_EQ(here.deny.front().path, "$APPLOCALDATA/EBWebView/**");
    EXPECT_EQ(here.deny.back().path, "$APPLOCALDATA/storage/**");
}
