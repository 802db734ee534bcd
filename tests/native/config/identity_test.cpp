// Identity, window table and updater settings as compiled in.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "config/identity.hpp"
#include "config/updater.hpp"
#include "config/windows.hpp"

using namespace mirv;

TEST(Identity, VersionAgreesEverywhere) {
    EXPECT_STREQ(identity::version, "0.31.1");
    EXPECT_STREQ(identity::version, MIRV_VERSION);
    EXPECT_STREQ(identity::identifier, "com.volenix.mirv");
    EXPECT_STREQ(identity::product_name, "岚 Mirv");
}

TEST(WindowTable, ThreeWindowsInOrderWithTheirFlags) {
    ASSERT_EQ(window_table.size(), 3u);
    const auto& m = window_table[0];
    const auto& w = window_table[1];
    const auto& s = window_table[2];
    EXPECT_STREQ(m.label, "main");
    EXPECT_STREQ(w.label, "widget");
    EXPECT_STREQ(s.label, "widget-settings");
    EXPECT_TRUE(m.visible && m.center && m.decorations && m.resizable && !m.transparent);
    EXPECT_EQ(m.width, 1080);
    EXPECT_EQ(*m.min_width, 880);
    EXPECT_TRUE(!w.visible && w.transparent && !w.decorations && w.skip_taskbar && !w.focus);
    EXPECT_EQ(*w.min_height, 120);
    EXPECT_TRUE(!s.visible && s.transparent && !s.resizable && s.always_on_top && s.skip_taskbar);
    EXPECT_FALSE(s.min_width.has_value());
    EXPECT_STREQ(s.title, "卡片设置");
    // The popup is made when first needed; the card once the main page has drawn, and its own
    // page then decides whether it shows.
    EXPECT_TRUE(s.made_on_first_use);
    EXPECT_FALSE(m.made_on_first_use || w.made_on_first_use);
    EXPECT_TRUE(w.made_after_start && !m.made_after_start && !s.made_after_start);
}

TEST(Updater, SettingsObjectAndKey) {
    auto j = updater_config::as_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    ASSERT_EQ(j["endpoints"].size(), 1u);
    EXPECT_EQ(j["endpoints"][0].get<std::string>().rfind("https://", 0), 0u);
    EXPECT_EQ(j["windows"]["installMode"], "passive");
    // A 152-character Base64 text of a two-line minisign public-key file.
    std::string b64 = updater_config::pubkey;
    EXPECT_EQ(b64.size(), 152u);
    ASSERT_GE(sodium_init(), 0);
    std::string raw(b64.size(), '\0');
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(), b64.size(),
                                nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    raw.resize(len);
    auto nl = raw.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(raw.rfind("untrusted comment: ", 0), 0u);
    std::string key_line = raw.substr(nl + 1);
    EXPECT_EQ(key_line.back(), '\n');
    EXPECT_EQ(key_line.size(), 57u);  // 56 Base64 characters of "Ed" + key id + key, and the line feed
}
