#pragma once
// The desktop keyring through libsecret (the Secret Service over D-Bus): one item per key in the
// default collection, found by the schema `<identifier>.Secret` and its attribute "key". The
// calls block until the service answers (D-Bus call time limit); run them off the event loop.

#include <optional>
#include <string>

#include "runtime/platform.hpp"

namespace mirv {

class libsecret_store : public secret_backend {
public:
    // `schema_name` names the program's items in the keyring ("com.volenix.mirv.Secret").
    explicit libsecret_store(std::string schema_name);

    result<void> store(const std::string& key, const std::string& label, const std::string& secret) override;
    result<std::optional<std::string>> lookup(const std::string& key) override;
    result<void> clear(const std::string& key) override;

private:
    std::string schema_name_;
};

}  // namespace mirv
