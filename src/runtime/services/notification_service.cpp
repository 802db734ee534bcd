#include "runtime/services/notification_service.hpp"

#include <libnotify/notify.h>

#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/identity.hpp"

namespace mirv {

namespace {

constexpr const char* not_supported = "not supported on this platform";
constexpr const char* no_server = "no notification server is running";
constexpr const char* default_action = "default";
constexpr const char* default_action_label = "打开";
// Notifications kept for their click callbacks; servers report closing, this only bounds
// the memory when a server never does.
constexpr std::size_t max_tracked = 64;

bool is_catalogued(const std::string& command) {
    static const std::set<std::string> names = {
        "batch",        "cancel",        "check_permissions",     "create_channel",    "delete_channel",
        "get_active",   "get_pending",   "is_permission_granted", "list_channels",     "notify",
        "permission_state", "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"};
    return names.count(command) > 0;
}

struct request {
    std::int64_t id = 0;
    std::string title;
    std::string body;
};

result<request> read_request(const ipc_call& call) {
    auto invalid = [&](const std::string& cause) {
        return fail("invalid args `options` for command `" + call.cmd + "`: " + cause);
    };
    if (!call.args.is_object() || !call.args.contains("options"))
        return invalid("command " + call.cmd + " missing required key options");
    const json& o = call.args["options"];
    if (!o.is_object()) return invalid("invalid type: " + describe_json_value(o) + ", expected a map");
    request r;
    auto title = o.find("title");
    if (title == o.end() || !title->is_string()) return invalid("a text `title` is required");
    r.title = title->get<std::string>();
    if (auto body = o.find("body"); body != o.end() && !body->is_null()) {
        if (!body->is_string()) return invalid("invalid type for `body`: " + describe_json_value(*body) + ", expected a string");
        r.body = body->get<std::string>();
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

bool server_answers() {
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    gboolean ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return ok;
}

bool server_has(const char* capability) {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* c = caps; c; c = c->next)
        if (c->data && std::string(static_cast<const char*>(c->data)) == capability) found = true;
    g_list_free_full(caps, g_free);
    return found;
}

bool server_has_actions() { return server_has("actions"); }

// Task titles and notes are plain text: a server that reads the body as markup must not turn
// "A & B" or "<b>" into markup (or drop the body as malformed).
std::string body_text_for_server(const std::string& body) {
    if (!server_has("body-markup")) return body;
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

}  // namespace

struct notification_service::impl {
    struct tracked {
        NotifyNotification* n;
        request req;
    };
    struct listener {
        std::uint64_t id;
        std::string window;
        std::string event;
    };

    std::mutex mutex;  // guards the thread start-up, `a` and the listeners
    bool started = false;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::atomic<app*> a{nullptr};
    std::vector<listener> listeners;
    std::uint64_t next_listener = 1;

    // Only on the service thread:
    std::deque<tracked> live;

    ~impl() {
        if (!started) return;
        // Quit from inside the loop: a quit sent before the loop runs would be lost.
        post([this] { g_main_loop_quit(loop); });
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);
    }

    void start_locked() {
        if (started) return;
        ctx = g_main_context_new();
        loop = g_main_loop_new(ctx, FALSE);
        thread = std::thread([this] { run(); });
        started = true;
    }

    void run() {
        g_main_context_push_thread_default(ctx);
        notify_init(identity::product_name);
        g_main_loop_run(loop);
        // Run what is still queued (pending D-Bus callbacks included) before the context goes.
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        for (auto& t : live) {
            g_signal_handlers_disconnect_by_data(t.n, this);
            g_object_unref(t.n);
        }
        live.clear();
        notify_uninit();
        g_main_context_pop_thread_default(ctx);
    }

    // Runs fn on the service thread.
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            start_locked();
        }
        GSource* src = g_idle_source_new();
        g_source_set_callback(
            src,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(src, ctx);
        g_source_unref(src);
    }

    void forget(NotifyNotification* n) {
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (it->n == n) {
                g_signal_handlers_disconnect_by_data(n, this);
                g_object_unref(n);
                live.erase(it);
                return;
            }
        }
    }

    static void on_action(NotifyNotification* n, char* action, gpointer data) {
        auto* self = static_cast<impl*>(data);
        const request* req = nullptr;
        for (const auto& t : self->live)
            if (t.n == n) req = &t.req;
        json notification = nullptr;
        if (req) notification = json{{"id", req->id}, {"title", req->title}, {"body", req->body}};
        json payload = {{"actionId", action ? action : ""}, {"notification", notification}};
        std::set<std::string> windows;
        app* a = nullptr;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            for (const auto& l : self->listeners)
                if (l.event == "actionPerformed") windows.insert(l.window);
            a = self->a.load();
        }
        if (!a) return;
        for (const auto& w : windows) a->events().emit_to(w, action_event, payload);
    }

    static void on_closed(NotifyNotification* n, gpointer data) {
        auto* self = static_cast<impl*>(data);
        // Not inside the object's own signal emission: drop it on the next turn.
        g_object_ref(n);
        self->post([self, n] {
            self->forget(n);
            g_object_unref(n);
        });
    }

    result<void> show(const request& req) {
        bool actions = server_has_actions();
        std::string body = body_text_for_server(req.body);
        NotifyNotification* n = notify_notification_new(req.title.c_str(), body.c_str(), nullptr);
        if (actions) notify_notification_add_action(n, default_action, default_action_label, on_action, this, nullptr);
        g_signal_connect(n, "closed", G_CALLBACK(on_closed), this);
        GError* err = nullptr;
        if (!notify_notification_show(n, &err)) {
            std::string text = err && err->message ? err->message : "";
            if (err) g_error_free(err);
            g_signal_handlers_disconnect_by_data(n, this);
            g_object_unref(n);
            if (!server_answers()) return fail(no_server);
            return fail("notification not shown: " + text);
        }
        live.push_back({n, req});
        while (live.size() > max_tracked) forget(live.front().n);
        return {};
    }
};

notification_service::notification_service() : impl_(std::make_unique<impl>()) {}

notification_service::~notification_service() = default;

void notification_service::call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) {
    impl* self = impl_.get();
    self->a.store(&a);

    if (command == "is_permission_granted") {
        self->post([reply] { reply(json(server_answers())); });
        return;
    }
    if (command == "request_permission") {
        self->post([reply] { reply(json(server_answers() ? "granted" : "denied")); });
        return;
    }
    if (command == "notify") {
        auto req = read_request(call);
        if (!req) return reply(req.err());
        self->post([self, r = std::move(*req), reply] {
            auto shown = self->show(r);
            if (!shown) return reply(shown.err());
            reply(json(nullptr));
        });
        return;
    }
    if (command == "register_listener") {
        args_reader r(call);
        auto event = r.text("event");
        if (!event) return reply(event.err());
        std::lock_guard<std::mutex> lock(self->mutex);
        auto id = self->next_listener++;
        self->listeners.push_back({id, call.window, *event});
        return reply(json(id));
    }
    if (command == "remove_listener") {
        args_reader r(call);
        auto event = r.text("event");
        if (!event) return reply(event.err());
        auto id = r.i64("channelId");
        if (!id) return reply(id.err());
        std::lock_guard<std::mutex> lock(self->mutex);
        auto& ls = self->listeners;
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
