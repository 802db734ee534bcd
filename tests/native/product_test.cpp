// The program users run carries no test hook: the pages compiled into it never mention the
// end-to-end tests' interface, and neither does the executable; only the automation build
// carries the user script that offers it.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "config/assets.hpp"

namespace mirv {
namespace {

constexpr const char* test_hook = "__MIRV_TEST__";

// A file that can't be opened gives an empty string rather than an error, and a search in an empty
// string finds nothing. That is why the first executable test asserts that both files have content
// before it searches them.
std::string file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(product, no_page_mentions_the_test_interface) {
    const asset_table& pages = embedded_assets();
    // An empty table would make the loop below pass without looking at anything, so one known page
    // has to be there first.
    ASSERT_TRUE(asset_lookup(pages, "/index.html").has_value());
    std::size_t read = 0;
    for (const auto& entry : pages.entries) {
        SCOPED_TRACE(entry.key);
        // The table holds compressed bytes. The lookup returns the unpacked text, the only form in
        // which the hook's name can be found; searching the executable alone would not see it
        // inside a page.
        auto content = asset_lookup(pages, entry.key);
        ASSERT_TRUE(content.has_value());
        ++read;
        EXPECT_EQ(content->find(test_hook), std::string::npos);
    }
    EXPECT_GE(read, 3u);
}

TEST(product, only_the_automation_build_carries_the_test_interface) {
    const std::string product = file_bytes(MIRV_PRODUCT);
    const std::string automation = file_bytes(MIRV_AUTOMATION_BUILD);
    ASSERT_FALSE(product.empty());
    ASSERT_FALSE(automation.empty());
    EXPECT_EQ(product.find(test_hook), std::string::npos);
    // The automation build is the control: finding the name there shows that it survives
    // compilation as plain searchable text, which gives its absence from the product a meaning.
    EXPECT_NE(automation.find(test_hook), std::string::npos);
}

TEST(product, only_the_automation_build_lets_the_update_endpoint_key_and_authority_be_replaced) {
    const std::string product = file_bytes(MIRV_PRODUCT);
    const std::string automation = file_bytes(MIRV_AUTOMATION_BUILD);
    // The names are looked for as literal bytes, so renaming a variable in the program means
    // renaming it here too; the automation half of the check fails until that is done.
    for (const char* name : {"MIRV_AUTOMATION_UPDATE_ENDPOINT", "MIRV_AUTOMATION_UPDATE_PUBKEY",
                             "MIRV_AUTOMATION_UPDATE_CA", "MIRV_AUTOMATION_UPDATE_MAX_BYTES"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(product.find(name), std::string::npos);
        EXPECT_NE(automation.find(name), std::string::npos);
    }
}

TEST(product, only_the_automation_build_stops_a_restore_midway) {
    const std::string product = file_bytes(MIRV_PRODUCT);
    const std::string automation = file_bytes(MIRV_AUTOMATION_BUILD);
    // The second text is only a prefix, so it matches whatever follows it in the executable.
    for (const char* text : {"MIRV_AUTOMATION_RESTORE_STOP", "restore-stopped-"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(product.find(text), std::string::npos);
        EXPECT_NE(automation.find(text), std::string::npos);
    }
}

TEST(product, only_the_automation_build_asks_its_threads_and_overflows_one) {
    const std::string product = file_bytes(MIRV_PRODUCT);
    const std::string automation = file_bytes(MIRV_AUTOMATION_BUILD);
    for (const char* text : {"mirvThreads", "mirvOverflow"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(product.find(text), std::string::npos);
        EXPECT_NE(automation.find(text), std::string::npos);
    }
}

}  // namespace
}  // namespace mirv
