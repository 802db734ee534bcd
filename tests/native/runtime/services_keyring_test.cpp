// The keyring service over the recording keyring: store, look up and clear by key, the key
// rule, and a keyring failure passed on as the answer's text.

#include <gtest/gtest.h>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/keyring_service.hpp"
#include "services_test_support.hpp"

namespace mirv {
namespace {

using testing::call_sync;

// Drives the keyring service through the app: commands go in by `call_sync`, and the tests compare
// the answers with what the fake platform's keyring holds. GoogleTest builds a new fixture for
// each test, so stored items and an injected failure do not carry over.
class keyring : public ::testing::Test {
protected:
    // The prefix ends in its own separator and space, so key `webdav` gets the label `岚 Mirv ·
    // webdav`.
    void SetUp() override { a.register_service("keyring", std::make_shared<keyring_service>(plat.keyring, "岚 Mirv · ")); }
    // Must stay declared before `a`, whose initializer takes it; members are built in declaration
    // order and destroyed in reverse.
    fake_platform plat;
    app a{plat};
};

TEST_F(keyring, stores_looks_up_replaces_and_clears_a_secret) {
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|lookup", {{"key", "webdav"}}).value(), json(nullptr));
    ASSERT_TRUE(call_sync(a, "main", "plugin:keyring|store", {{"key", "webdav"}, {"secret", "应用 密码 "}}).ok());
    // Items are filed under the bare key; only the label carries the prefix. The secret's trailing
    // space must survive untrimmed.
    EXPECT_EQ(plat.keyring.items.at("webdav"), (std::pair<std::string, std::string>{"岚 Mirv · webdav", "应用 密码 "}));
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|lookup", {{"key", "webdav"}}).value(), json("应用 密码 "));

    // An empty secret is still a stored one: lookup then answers `""`, while null means no entry.
    ASSERT_TRUE(call_sync(a, "main", "plugin:keyring|store", {{"key", "webdav"}, {"secret", ""}}).ok());
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|lookup", {{"key", "webdav"}}).value(), json(""));

    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|clear", {{"key", "webdav"}}).value(), json(nullptr));
    EXPECT_TRUE(plat.keyring.items.empty());
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|lookup", {{"key", "webdav"}}).value(), json(nullptr));
    // Clearing what is not there is no error.
    EXPECT_TRUE(call_sync(a, "main", "plugin:keyring|clear", {{"key", "webdav"}}).ok());
}

TEST_F(keyring, refuses_bad_keys_and_arguments_and_passes_keyring_failures_on) {
    // 65 characters is one past the limit, as the 64 accepted below shows; the number 7 covers a
    // key of the wrong type.
    for (const json& key : {json(""), json("a/b"), json("white space"), json(std::string(65, 'k')), json("ключ"), json(7)}) {
        SCOPED_TRACE(key.dump());
        auto r = call_sync(a, "main", "plugin:keyring|lookup", {{"key", key}});
        ASSERT_FALSE(r.ok());
        // `rfind(..., 0) == 0` is a prefix test, leaving the rest of the message free.
        EXPECT_EQ(r.error_text().rfind("invalid args `key` for command `plugin:keyring|lookup`", 0), 0u) << r.error_text();
    }
    EXPECT_TRUE(call_sync(a, "main", "plugin:keyring|lookup", {{"key", std::string(64, 'k')}}).ok());
    auto missing = call_sync(a, "main", "plugin:keyring|store", {{"key", "webdav"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error_text().find("missing required key secret"), std::string::npos);
    EXPECT_EQ(call_sync(a, "main", "plugin:keyring|unlock", {{"key", "webdav"}}).error_text(), "Command plugin:keyring|unlock not found");

    // The text must come back whole, with nothing added around it.
    plat.keyring.failure = "keyring store failed: no keyring service";
    auto failed = call_sync(a, "main", "plugin:keyring|store", {{"key", "webdav"}, {"secret", "p"}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_text(), "keyring store failed: no keyring service");
}

}  // namespace
}  // namespace mirv
