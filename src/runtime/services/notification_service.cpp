#include "runtime/services/notification_service.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

namespace mirv {

namespace {

constexpr const char* not_supported = "not supported on this platform";

bool is_catalogued(const std::string& command) {
    static const std::set<std::string> names = {"batch",
                                                "cancel",
                                                "check_permissions",
                                                "create_channel",
                                                "delete_channel",
                                                "get_active",
                                                "get_pending",
                                                "is_permission_granted",
                                                "list_channels",
                                                "notify",
                                                "permission_state",
                                                "register_action_types",
                                                "register_listener",
                                                "remove_active",
                                                "remove_listener",
                                                "request_permission",
                                                "show"};
    return names.count(command) > 0;
}

result<notification_request> read_request(const ipc_call& call) {
    auto invalid = [&](const std::string& cause) {
        return fail("invalid args `options` for command `" + call.cmd + "`: " + cause);
    };
    if (!call.args.is_object() || !call.args.contains("options"))
        return invalid("command " + call.cmd + " missing required key options");
    const json& o = call.args["options"];
    if (!o.is_object()) return invalid("invalid type: " + describe_json_value(o) + ", expected a map");
    notification_request r;
    auto title = o.find("title");
    if (title == o.end() || !title->is_string()) return invalid("a text `title` is required");
    r.title = title->get<std::string>();
    if (auto body = o.find("body"); body != o.end() && !body->is_null()) {
        if (!body->is_string())
            return invalid("invalid type for `body`: " + describe_json_value(*body) + ", expected a string");
        r.body = body->get<std::string>();
    }
    if (auto extra = o.find("extra"); extra != o.end() && !extra->is_null()) {
        if (!extra->is_object())
            return invalid("invalid type for `extra`: " + describe_json_value(*extra) + ", expected a map");
        r.extra = dump_compact(*extra);
    }
    if (auto id = o.find("id"); id != o.end() && !id->is_null()) {
        if (id->is_number_integer()) {
            r.id = id->get<std::int64_t>();
        } else if (id->is_number_unsigned() &&
                   id->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            r.id = static_cast<std::int64_t>(id->get<std::uint64_t>());
        } else {
            return invalid("invalid type for `id`: " + describe_json_value(*id) + ", expected an integer");
        }
    }
    return r;
}

}  // namespace

// The pages' click listeners; shared with the backend's click handler, which may outlive the service.
struct notification_service::listeners {
    struct entry {
        std::uint64_t id;
        std::string window;
        std::string event;
    };
    std::mutex mutex;
    std::atomic<app*> a{nullptr};
    std::vector<entry> entries;
    std::uint64_t next = 1;

    void clicked(const notification_request* n, const std::string& action) {
        json notification = nullptr;
        if (n) notification = json{{"id", n->id}, {"title", n->title}, {"body", n->body}};
        if (n && !n->extra.empty()) notification["extra"] = json::parse(n->extra, nullptr, false);
        json payload = {{"actionId", action}, {"notification", notification}};
        std::set<std::string> windows;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& l : entries)
                if (l.event == "actionPerformed") windows.insert(l.window);
        }
        app* target = a.load();
        if (!target) return;
        for (const auto& w : windows) target->events().emit_to(w, action_event, payload);
    }

    // Before the first call no page has asked anything, so there is no one to tell.
    void server_changed(bool running) {
        if (app* target = a.load()) target->events().emit(server_event, json{{"running", running}});
    }
};

notification_service::notification_service(notification_backend& backend)
    : backend_(backend), listeners_(std::make_shared<listeners>()) {
    std::weak_ptr<listeners> weak = listeners_;
    backend_.set_action_handler([weak](const notification_request* n, const std::string& action) {
        if (auto l = weak.lock()) l->clicked(n, action);
    });
    backend_.set_server_handler([weak](bool running) {
        if (auto l = weak.lock()) l->server_changed(running);
    });
}

notification_service::~notification_service() = default;

std::vector<std::string> notification_service::commands() const {
    return {"is_permission_granted", "request_permission", "notify", "register_listener", "remove_listener"};
}

void notification_service::call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) {
    listeners_->a.store(&a);

    if (command == "is_permission_granted") {
        backend_.query_server([reply](bool answers) { reply(json(answers)); });
        return;
    }
    if (command == "request_permission") {
        backend_.query_server([reply](bool answers) { reply(json(answers ? "granted" : "denied")); });
        return;
    }
    if (command == "notify") {
        auto req = read_request(call);
        if (!req) return reply(req.err());
        backend_.show(std::move(*req), [reply](result<void> shown) {
            if (!shown) return reply(shown.err());
            reply(json(nullptr));
        });
        return;
    }
    if (command == "register_listener") {
        args_reader r(call);
        auto event = r.text("event");
        if (!event) return reply(event.err());
        std::lock_guard<std::mutex> lock(listeners_->mutex);
        auto id = listeners_->next++;
        listeners_->entries.push_back({id, call.window, *event});
        return reply(json(id));
    }
    if (command == "remove_listener") {
        args_reader r(call);
        auto event = r.text("event");
        if (!event) return reply(event.err());
        auto id = r.i64("channelId");
        if (!id) return reply(id.err());
        std::lock_guard<std::mutex> lock(listeners_->mutex);
        auto& ls = listeners_->entries;
        for (auto it = ls.begin(); it != ls.end(); ++it) {
            if (static_cast<std::int64_t>(it->id) == *id && it->window == call.window && it->event == *event) {
                ls.erase(it);
                break;
            }
        }
        return reply(json(nullptr));
    }
    if (is_catalogued(command)) return reply(fail(not_supported));
    reply(fail("Command plugin:notification|" + command + " not found"));
}

}  // namespace mirv
