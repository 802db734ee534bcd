/*
 * Turns public requests into closures that post queues on a private GLib context, whose loop runs
 * on a worker thread. The first post starts that thread, which sets up libnotify and the bus watch
 * before it enters the loop. Shown notifications are held in live, which the worker alone touches,
 * until a closed signal or the size bound drops them. Handlers are copied out under the mutex and
 * called after it is released.
 */
#include "runtime/linux/libnotify_notifications.hpp"
#include "runtime/threads.hpp"

#include <libnotify/notify.h>

#include <deque>
#include <mutex>
#include <thread>

namespace mirv {

namespace {

constexpr const char* no_server = "no notification server is running";
constexpr const char* server_name = "org.freedesktop.Notifications";
constexpr const char* default_action_label = "打开";
// Notifications kept for their click callbacks; servers report closing, this only bounds
// the memory when a server never does.
constexpr std::size_t max_tracked = 64;

// The success of the round trip is the answer; the strings are not used. They start as null, so
// freeing them is also valid when the call fails.
bool server_answers() {
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    gboolean ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return ok;
}

// A null list, as after a failed call, reads as a missing capability. The caller owns both the
// list and its strings, hence the full free.
bool server_has(const char* capability) {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* c = caps; c; c = c->next)
        if (c->data && std::string(static_cast<const char*>(c->data)) == capability) found = true;
    g_list_free_full(caps, g_free);
    return found;
}

// Task titles and notes are plain text: a server that reads the body as markup must not turn
// "A & B" or "<b>" into markup (or drop the body as malformed).
std::string body_text_for_server(const std::string& body) {
    // Without body-markup the server shows the text literally, so escaping would make the entities
    // visible.
    if (!server_has("body-markup")) return body;
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

}  // namespace

struct libnotify_notifications::impl {
    // An entry owns one reference to n, which forget or the end of run gives back; req is the copy
    // a click reports.
    struct tracked {
        NotifyNotification* n;
        notification_request req;
    };

    std::string app_name;
    std::mutex mutex;  // guards the thread start-up and the handlers
    bool started = false;
    GMainContext* ctx = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    action_handler on_action_handler;
    std::function<void(bool)> on_server_handler;

    // Only on the backend's thread:
    std::deque<tracked> live;
    guint server_watch = 0;

    // If nothing was ever posted, there is no thread to end. Otherwise the loop and context are
    // released only after the join, because run uses both until it returns.
    ~impl() {
        if (!started) return;
        // Quit from inside the loop: a quit sent before the loop runs would be lost.
        post([this] { g_main_loop_quit(loop); });
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);
    }

    // Call with mutex held. The context and loop are created here and not in the thread, so post
    // can attach to ctx even before run has begun.
    void start_locked() {
        if (started) return;
        ctx = g_main_context_new();
        loop = g_main_loop_new(ctx, FALSE);
        thread = start_thread([this] { run(); });
        started = true;
    }

    void run() {
        // Must come before the bus watch, because GLib ties those callbacks to the context that is
        // the thread's default at registration.
        g_main_context_push_thread_default(ctx);
        notify_init(app_name.c_str());
        // Its callbacks run in this thread's context (the default one when it is watched).
        server_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, server_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                        on_vanished, this, nullptr);
        g_main_loop_run(loop);
        g_bus_unwatch_name(server_watch);
        // Run what is still queued (pending D-Bus callbacks included) before the context goes.
        while (g_main_context_iteration(ctx, FALSE)) {}
        // Disconnect first: a notification that someone else still references must not call back
        // into an impl that is going away.
        for (auto& t : live) {
            g_signal_handlers_disconnect_by_data(t.n, this);
            g_object_unref(t.n);
        }
        live.clear();
        notify_uninit();
        g_main_context_pop_thread_default(ctx);
    }

    // Runs fn on the backend's thread.
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            start_locked();
        }
        // The source owns the heap copy of fn and deletes it through the destroy callback, whether
        // or not it ran. Once attached, the context keeps the source alive, so our reference can
        // go.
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

    // Finding nothing is normal: show may evict a notification whose closed signal has already
    // queued a forget, and it must not be released twice.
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
        // Points into live, so it is valid only during the handler call, and it is null when n is
        // no longer tracked.
        const notification_request* clicked = nullptr;
        for (const auto& t : self->live)
            if (t.n == n) clicked = &t.req;
        // Calling a copy outside the lock lets the handler itself set a new handler without
        // deadlock.
        action_handler handler;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            handler = self->on_action_handler;
        }
        if (handler) handler(clicked, action ? action : "");
    }

    // Also called soon after the watch starts, since GLib first reports the current state: without
    // a server the handler hears false.
    void server_changed(bool running) {
        std::function<void(bool)> handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            handler = on_server_handler;
        }
        if (handler) handler(running);
    }
    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<impl*>(data)->server_changed(true);
    }
    static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<impl*>(data)->server_changed(false);
    }

    static void on_closed(NotifyNotification* n, gpointer data) {
        auto* self = static_cast<impl*>(data);
        // Not inside the object's own signal emission: drop it on the next turn.
        g_object_ref(n);
        // The extra reference keeps n's address from being reused before forget compares it with
        // the entries.
        self->post([self, n] {
            self->forget(n);
            g_object_unref(n);
        });
    }

    result<void> show(const notification_request& req) {
        bool actions = server_has("actions");
        std::string body = body_text_for_server(req.body);
        NotifyNotification* n = notify_notification_new(req.title.c_str(), body.c_str(), nullptr);
        if (actions) notify_notification_add_action(n, default_action, default_action_label, on_action, this, nullptr);
        g_signal_connect(n, "closed", G_CALLBACK(on_closed), this);
        GError* err = nullptr;
        // On failure n is not in live yet, so it is released here. The second query only chooses
        // the message: no server at all, or the server's refusal.
        if (!notify_notification_show(n, &err)) {
            std::string text = err && err->message ? err->message : "";
            if (err) g_error_free(err);
            g_signal_handlers_disconnect_by_data(n, this);
            g_object_unref(n);
            if (!server_answers()) return fail(no_server);
            return fail("notification not shown: " + text);
        }
        // With a limit of 64, the 65th entry makes the loop release the front one, which is the
        // oldest.
        live.push_back({n, req});
        while (live.size() > max_tracked) forget(live.front().n);
        return {};
    }
};

libnotify_notifications::libnotify_notifications(std::string app_name) : impl_(std::make_unique<impl>()) {
    impl_->app_name = std::move(app_name);
}

// Defined here because unique_ptr needs the complete impl to delete it.
libnotify_notifications::~libnotify_notifications() = default;

void libnotify_notifications::query_server(std::function<void(bool)> done) {
    // done runs on the worker thread, as it does for show; a slow callback holds up every request
    // behind it.
    impl_->post([done = std::move(done)] { done(server_answers()); });
}

void libnotify_notifications::show(notification_request request, std::function<void(result<void>)> done) {
    impl* self = impl_.get();
    // The raw pointer stays valid because the impl destructor joins the worker before any field is
    // destroyed.
    self->post([self, r = std::move(request), done = std::move(done)] { done(self->show(r)); });
}

void libnotify_notifications::set_action_handler(action_handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->on_action_handler = std::move(handler);
}

// Setting a handler does not start the thread, so changes are reported only once a query or a show
// has started it.
void libnotify_notifications::set_server_handler(std::function<void(bool)> handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->on_server_handler = std::move(handler);
}

}  // namespace mirv
