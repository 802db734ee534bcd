#pragma once
// The application handle: the platform, the event bus, managed state, the runtime's services
// and the program's own commands, and the dispatcher that routes every page call.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "runtime/events.hpp"
#include "runtime/ipc.hpp"
#include "runtime/platform.hpp"

namespace mirv {

class app;

// One runtime service: answers "plugin:<key>|<command>" calls. It may answer on any thread.
class service {
public:
    virtual ~service() = default;
    virtual void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) = 0;
    // The commands it serves ("select", "execute"): every other command of its name is answered
    // with a failure. The windows' grants name only these (a test holds them to it).
    virtual std::vector<std::string> commands() const = 0;
    // Runs the work already queued to its end and returns then (before the process image is
    // replaced, which ends every thread at once). Called on the event-loop thread.
    virtual void finish_pending() {}
};

// Decides whether a window may call a service command ("plugin:sql|execute").
using access_gate = std::function<result<void>(const ipc_call& call)>;

// One of the program's own commands: reads its arguments from the call, runs its body.
using command_fn = std::function<result<json>(app& a, const ipc_call& call)>;
// One whose body starts work that must not run on the event loop (it may wait) and answers
// through `reply` when that is done, from any thread.
using deferred_command_fn = std::function<void(app& a, const ipc_call& call, ipc_reply reply)>;

class command_registry {
public:
    void add(std::string name, command_fn fn);
    void add_deferred(std::string name, deferred_command_fn fn);
    bool contains(const std::string& name) const { return commands_.count(name) > 0 || deferred_.count(name) > 0; }
    // Exact, case-sensitive match. False when the name is not one of ours (the call is then
    // not answered here); otherwise the body runs and the call is answered.
    bool invoke_handler(app& a, const ipc_call& call, const ipc_reply& reply) const;
    std::vector<std::string> names() const;

private:
    std::unordered_map<std::string, command_fn> commands_;
    std::unordered_map<std::string, deferred_command_fn> deferred_;
};

class app {
public:
    explicit app(platform& p) : platform_(p), events_(p) {}
    app(const app&) = delete;
    app& operator=(const app&) = delete;

    platform& plat() { return platform_; }
    event_bus& events() { return events_; }
    command_registry& commands() { return commands_; }

    // Managed state, one value per type.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        state_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    T* try_state() {
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second).get();
    }
    template <class T>
    T& state() {
        return *try_state<T>();
    }
    template <class T>
    std::shared_ptr<T> shared_state() {
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second);
    }

    void register_service(const std::string& key, std::shared_ptr<service> s);
    const std::vector<std::string>& service_order() const { return service_order_; }
    service* find_service(const std::string& key);

    void set_gate(access_gate gate) { gate_ = std::move(gate); }
    // Whether the gate would admit this call (true without a gate).
    bool admits(const ipc_call& call) const { return !gate_ || gate_(call).ok(); }

    // Routes one call: "plugin:" calls pass the access gate and go to their service; other
    // names go to the own-command registry; anything else is "Command {name} not found".
    void dispatch(const ipc_call& call, ipc_reply reply);

    // One message of a page as the platform receives it: decoded (decode_call), then dispatched.
    void receive(std::string_view text, const std::string& window, bool local, ipc_reply reply);

    // Runs the work already queued to every service (except `skip`) to its end, in the order
    // the services were registered.
    void finish_pending_work(const service* skip = nullptr);

private:
    platform& platform_;
    event_bus events_;
    command_registry commands_;
    std::map<std::type_index, std::any> state_;
    std::unordered_map<std::string, std::shared_ptr<service>> services_;
    std::vector<std::string> service_order_;
    access_gate gate_;
};

// Splits "plugin:sql|execute" into ("sql", "execute"); false when the name is not of that form.
bool split_plugin_command(const std::string& cmd, std::string& service, std::string& command);

}  // namespace mirv
