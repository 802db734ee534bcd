/*
 * Turns a page's message into an answer: receive() decodes the text, then dispatch() sends a
 * "plugin:" call past the access gate to its service and looks other names up in the command
 * registry. Refusals, unknown names and exceptions derived from std::exception become failed
 * results passed to `reply`. Registering a name again replaces its earlier handler or service.
 */
#include "runtime/app.hpp"

#include <algorithm>

namespace mirv {

// A name lives in one of the two maps. Without the erase, a deferred handler of the same name
// would still win, because invoke_handler() searches that map first.
void command_registry::add(std::string name, command_fn fn) {
    deferred_.erase(name);
    commands_[std::move(name)] = std::move(fn);
}

void command_registry::add_deferred(std::string name, deferred_command_fn fn) {
    commands_.erase(name);
    deferred_[std::move(name)] = std::move(fn);
}

bool command_registry::invoke_handler(app& a, const ipc_call& call, const ipc_reply& reply) const {
    if (auto d = deferred_.find(call.cmd); d != deferred_.end()) {
        try {
            d->second(a, call, reply);
        } catch (const std::exception& e) {
            // The body was given its own copy of `reply`, so this one can still answer after a
            // throw.
            reply(fail(e.what()));
        }
        return true;
    }
    auto it = commands_.find(call.cmd);
    if (it == commands_.end()) return false;
    result<json> answer = fail("");
    try {
        answer = it->second(a, call);
    } catch (const std::exception& e) {
        answer = fail(e.what());
    }
    // Kept outside the try, so that an exception from `reply` itself does not lead to a second
    // answer.
    reply(std::move(answer));
    return true;
}

std::vector<std::string> command_registry::names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : commands_) out.push_back(k);
    for (const auto& [k, v] : deferred_) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

void app::register_service(const std::string& key, std::shared_ptr<service> s) {
    // A replaced service keeps its first place in the order, and finish_pending_work() visits it
    // once.
    if (!services_.count(key)) service_order_.push_back(key);
    services_[key] = std::move(s);
}

service* app::find_service(const std::string& key) {
    auto it = services_.find(key);
    return it == services_.end() ? nullptr : it->second.get();
}

bool split_plugin_command(const std::string& cmd, std::string& service, std::string& command) {
    static const std::string prefix = "plugin:";
    if (cmd.compare(0, prefix.size(), prefix) != 0) return false;
    auto bar = cmd.find('|', prefix.size());
    // Both halves must be non-empty: "plugin:|x" and "plugin:sql|" return false with the outputs
    // untouched. The first bar splits, so "plugin:a|b|c" gives "a" and "b|c".
    if (bar == std::string::npos || bar == prefix.size() || bar + 1 >= cmd.size()) return false;
    service = cmd.substr(prefix.size(), bar - prefix.size());
    command = cmd.substr(bar + 1);
    return true;
}

void app::dispatch(const ipc_call& call, ipc_reply reply) {
    std::string svc, command;
    if (split_plugin_command(call.cmd, svc, command)) {
        if (gate_) {
            // Asked before the lookup, so a refused call gets the gate's error whether or not the
            // service exists.
            auto admitted = gate_(call);
            if (!admitted) {
                reply(admitted.err());
                return;
            }
        }
        service* s = find_service(svc);
        if (!s) {
            reply(fail("plugin " + svc + " not found"));
            return;
        }
        try {
            s->call(*this, call, command, reply);
        } catch (const std::exception& e) {
            reply(fail(e.what()));
        }
        return;
    }
    // The own commands answer only the program's own pages: a window that was led to another
    // page reaches none of them.
    if (!call.local && commands_.contains(call.cmd)) {
        reply(fail(call.cmd + " refused: the calling page is not one of the program's own pages"));
        return;
    }
    if (commands_.invoke_handler(*this, call, reply)) return;
    reply(fail("Command " + call.cmd + " not found"));
}

void app::receive(std::string_view text, const std::string& window, bool local, ipc_reply reply) {
    auto call = decode_call(text, window, local);
    if (!call) return reply(call.err());
    dispatch(*call, std::move(reply));
}

void app::finish_pending_work(const service* skip) {
    for (const auto& key : service_order_)
        if (service* s = find_service(key); s && s != skip) s->finish_pending();
}

}  // namespace mirv
