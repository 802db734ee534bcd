#include "runtime/services/keyring_service.hpp"

namespace mirv {

namespace {

bool valid_key(const std::string& key) {
    if (key.empty() || key.size() > 64) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

result<std::string> read_key(const ipc_call& call) {
    auto key = args_reader(call).text("key");
    if (!key) return key.err();
    if (!valid_key(*key))
        return fail("invalid args `key` for command `" + call.cmd +
                    "`: 1 to 64 letters, digits, \".\", \"_\" or \"-\"");
    return key;
}

}  // namespace

std::vector<std::string> keyring_service::commands() const { return {"store", "lookup", "clear"}; }

void keyring_service::call(app&, const ipc_call& call, const std::string& command, ipc_reply reply) {
    if (command != "store" && command != "lookup" && command != "clear")
        return reply(fail("Command plugin:keyring|" + command + " not found"));
    auto key = read_key(call);
    if (!key) return reply(key.err());
    std::string secret;
    if (command == "store") {
        auto s = args_reader(call).text("secret");
        if (!s) return reply(s.err());
        secret = std::move(*s);
    }
    worker_.post([this, command, key = std::move(*key), secret = std::move(secret), reply = std::move(reply)] {
        if (command == "store") {
            auto done = backend_.store(key, label_prefix_ + key, secret);
            return reply(done ? result<json>(json(nullptr)) : result<json>(done.err()));
        }
        if (command == "lookup") {
            auto found = backend_.lookup(key);
            if (!found) return reply(found.err());
            return reply(*found ? json(**found) : json(nullptr));
        }
        auto done = backend_.clear(key);
        reply(done ? result<json>(json(nullptr)) : result<json>(done.err()));
    });
}

void keyring_service::finish_pending() { worker_.reached().wait(); }

}  // namespace mirv
