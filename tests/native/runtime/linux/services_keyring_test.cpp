// The keyring service over the recording keyring: store, look up and clear by key, the key
// rule, and a keyring failure passed on as the answer's text. And the libsecret backend against
// the tests' stand-in Secret Service on a private bus, and on a bus where none runs.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/linux/libsecret_store.hpp"
#include "runtime/services/keyring_service.hpp"
#include "runtime/services_test_support.hpp"
#include "support/session_bus.hpp"

namespace mirv {
namespace {

using test_support::child_process;
using test_support::private_bus;
using testing::call_sync;

class keyring : public ::testing::Test {
protected:
    void SetUp() override {
        a.register_service("keyring", std::make_shared<keyring_service>(plat.keyring, "岚 Mirv · "));
    }
    fake_platform plat;
    app a{plat};
};

TEST_F(keyring, stores_looks_up_replaces_and_clears_a_secret) {
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|lookup", {{"key", "webdav"}}).value(), json(nullptr));
    ASSERT_TRUE(call_sync(a, "main", "plugin:keyring|store", {{"key", "webdav"}, {"secret", "应用 密码 "}}).ok());
    EXPECT_EQ(plat.keyring.items.at("webdav"), (std::pair<std::string, std::string>{"岚 Mirv · webdav", "应用 密码 "}));
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|lookup", {{"key", "webdav"}}).value(), json("应用 密码 "));

    ASSERT_TRUE(call_sync(a, "main", "plugin:keyring|store", {{"key", "webdav"}, {"secret", ""}}).ok());
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|lookup", {{"key", "webdav"}}).value(), json(""));

    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|clear", {{"key", "webdav"}}).value(), json(nullptr));
    EXPECT_TRUE(plat.keyring.items.empty());
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|lookup", {{"key", "webdav"}}).value(), json(nullptr));
    // Clearing what is not there is no error.
    EXPECT_TRUE(call_sync(a, "main", "plugin:keyring|clear", {{"key", "webdav"}}).ok());
}

TEST_F(keyring, refuses_bad_keys_and_arguments_and_passes_keyring_failures_on) {
    for (const json& key :
         {json(""), json("a/b"), json("white space"), json(std::string(65, 'k')), json("ключ"), json(7)}) {
        SCOPED_TRACE(key.dump());
        auto r = call_sync(a, "main", "plugin:keyring|lookup", {{"key", key}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error_text().rfind("invalid args `key` for command `plugin:keyring|lookup`", 0), 0u)
            << r.error_text();
    }
    EXPECT_TRUE(call_sync(a, "main", "plugin:keyring|lookup", {{"key", std::string(64, 'k')}}).ok());
    auto missing = call_sync(a, "main", "plugin:keyring|store", {{"key", "webdav"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error_text().find("missing required key secret"), std::string::npos);
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|unlock", {{"key", "webdav"}}).error_text(),
              "Command plugin:keyring|unlock not found");

    plat.keyring.failure = "keyring store failed: no keyring service";
    auto failed = call_sync(a, "main", "plugin:keyring|store", {{"key", "webdav"}, {"secret", "p"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_text(), "keyring store failed: no keyring service");
}

TEST(libsecret_keyring, stores_finds_and_clears_through_the_secret_service_and_fails_plainly_without_one) {
    // The tests' own bus: a keyring daemon installed on the machine is never started in the
    // stand-in's place (nor asks anyone for a password).
    private_bus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    testing::scoped_env env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    libsecret_store store("com.volenix.mirv.Secret");

    // No Secret Service on this bus: a failure with a text, nothing thrown, nothing hangs.
    auto none = store.store("webdav", "岚 Mirv · webdav", "p");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error_text().rfind("keyring store failed: ", 0), 0u) << none.error_text();

    child_process service({"/usr/bin/python3", MIRV_SOURCE_DIR "/tests/e2e/support/secret_service.py"});
    ASSERT_TRUE(service.ok()) << service.error();
    const std::string ready = service.line();
    ASSERT_NE(ready.find("\"ready\": true"), std::string::npos)
        << "the stand-in Secret Service: " << ready << service.error();

    EXPECT_EQ(store.lookup("webdav").value(), std::nullopt);
    ASSERT_TRUE(store.store("webdav", "岚 Mirv · webdav", "应用 密码 ").ok());
    EXPECT_EQ(store.lookup("webdav").value(), std::optional<std::string>("应用 密码 "));
    ASSERT_TRUE(store.store("webdav", "岚 Mirv · webdav", "second").ok());  // replaces
    EXPECT_EQ(store.lookup("webdav").value(), std::optional<std::string>("second"));
    EXPECT_EQ(store.lookup("other").value(), std::nullopt);
    // Another program's item with the same attribute is not ours.
    libsecret_store stranger("org.example.Other");
    EXPECT_EQ(stranger.lookup("webdav").value(), std::nullopt);

    ASSERT_TRUE(store.clear("webdav").ok());
    EXPECT_EQ(store.lookup("webdav").value(), std::nullopt);
    EXPECT_TRUE(store.clear("webdav").ok());
}

}  // namespace
}  // namespace mirv
