// Notifications through the service and its libnotify backend against a stand-in notification server on a private D-Bus
// daemon that the test starts (one that starts nothing installed: a notification daemon on the machine never answers
// in the server's place); and the clear failures when no server or no bus is there.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/linux/libnotify_notifications.hpp"
#include "runtime/services/notification_service.hpp"
#include "runtime/services_test_support.hpp"
#include "support/session_bus.hpp"

namespace mirv {
namespace {

using test_support::private_bus;
using testing::call_sync;

// Parsed at run time by run, which registers the first interface it finds. GDBus checks each
// incoming call against these signatures before handle sees it, so a method not declared here is
// refused by the library. Notify's eight inputs must stay in step with the format string handle
// unpacks them with: a changed argument here needs the same change there.
constexpr const char* server_xml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// org.freedesktop.Notifications on its own connection and thread: records what it is sent and
// can report a click.
class stand_in_server {
public:
    // One accepted Notify call. The protocol sends actions as a flat list in which a key is
    // followed by its label, so one action fills two entries and the key of the first is
    // actions[0].
    struct shown {
        std::uint32_t id;
        std::string summary, body;
        std::vector<std::string> actions;
    };

    // Returns only once the server thread has reported success or failure. That wait is also what
    // lets the thread take the promise by reference although it lives on this stack; the address
    // is copied into the lambda.
    explicit stand_in_server(const std::string& address) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] { run(address, ready); });
        // Waiting on the future also orders memory: ctx_, conn_ and loop_ are written by the
        // server thread before it sets the promise, so the test's thread can read them afterwards
        // without a lock.
        ok_ = started.get();
    }
    // Stops the loop from the thread that runs it, then waits for that thread. On return the
    // connection is closed and the bus has let go of its name, which is how a test makes the
    // server disappear.
    ~stand_in_server() {
        // A null loop_ means run gave up before making one; its thread is already on its way out
        // and needs only the join.
        if (loop_)
            g_main_context_invoke(
                ctx_,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        // Must come before the members are destroyed, because run still uses conn_, loop_ and ctx_
        // after the loop ends. Destroying a thread that is still joinable would also end the
        // process.
        thread_.join();
    }
    bool ok() const { return ok_; }

    // Hands out a copy made under the lock, since handle may append on the server thread while a
    // test reads the list.
    std::vector<shown> notifications() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }
    // Broadcasts the signal from the caller's thread; the null destination addresses no single
    // client. The flush returns when the message has been written out, not when a client has
    // handled it, so callers still have to wait for the effect. Needs a server whose ok() is true,
    // as conn_ may be null otherwise.
    void click(std::uint32_t id, const std::string& action) {
        g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", id, action.c_str()), nullptr);
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    }

private:
    // Body of the server thread. It connects, exports the object, claims the name, reports through
    // ready and then serves calls until the destructor quits the loop. Each way through sets ready
    // exactly once; a path that did not would leave the constructor waiting forever.
    void run(const std::string& address, std::promise<bool>& ready) {
        ctx_ = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered, so this has to come first. Pushing also makes this thread the context's
        // owner, so the destructor's g_main_context_invoke queues its quit for the loop instead of
        // running it at once in the destructor's own thread.
        g_main_context_push_thread_default(ctx_);
        GError* err = nullptr;
        // A connection of its own instead of the process-wide one from g_bus_get, so that closing
        // it leaves the backend's connection alone. The message-bus flag makes GDBus say Hello to
        // the daemon, without which it would have no unique name and could not request another.
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        GDBusNodeInfo* info = conn_ ? g_dbus_node_info_new_for_xml(server_xml, nullptr) : nullptr;
        if (!conn_ || !info) {
            // err is set only when connecting failed; if the XML was what could not be parsed, it
            // is still null.
            if (err) g_error_free(err);
            ready.set_value(false);
            g_main_context_pop_thread_default(ctx_);
            return;
        }
        // The lambda captures nothing because GDBus wants a plain function pointer; the server
        // comes back through the user data given at registration. The property handlers are null
        // as the interface declares no properties.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* inv,
               gpointer self) { static_cast<stand_in_server*>(self)->handle(method, params, inv); },
            nullptr,
            nullptr,
            {}};
        // Exported before the name is requested, so that a client reacting to the name's
        // appearance already finds an object to call.
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // Stays 0 when the call itself fails. The bus answers 1 when the caller has become the
        // name's primary owner; with queueing refused, a name already taken gives another code, so
        // only 1 counts as success.
        std::uint32_t code = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &code);
            g_variant_unref(reply);
        }
        // Created before the promise is set, so the destructor sees it. The loop runs even when
        // the name was not obtained: ok() is then false, but shutdown takes the same path as for a
        // working server.
        loop_ = g_main_loop_new(ctx_, FALSE);
        ready.set_value(code == 1);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        // Closing makes the daemon release the name and announce that it has no owner. This
        // happens before the thread ends, so the announcement does not depend on when the last
        // reference goes.
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
        g_main_context_pop_thread_default(ctx_);
        g_main_context_unref(ctx_);
    }

    // Runs on the server thread, called from the loop. Each branch answers the invocation exactly
    // once, which also uses it up; a call left unanswered would keep the client waiting until its
    // timeout.
    void handle(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
        if (method == "GetCapabilities") {
            const char* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        } else if (method == "GetServerInformation") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "mirv tests", "1", "1.2"));
        } else if (method == "Notify") {
            const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            std::uint32_t replaces = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            gint32 timeout = 0;
            // The "&s" strings point into params and are copied below before the reply is sent.
            // "as" allocates an iterator and "@a{sv}" gives a new reference, so both must be
            // released here.
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            shown s;
            s.summary = summary;
            s.body = body;
            const char* a = nullptr;
            while (g_variant_iter_next(actions, "&s", &a)) s.actions.emplace_back(a);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Ids count from 1, since the protocol does not allow 0 as an id: with two entries
                // stored, the next gets 3. The replaces argument is ignored, so a replacing
                // notification is appended like a new one.
                s.id = static_cast<std::uint32_t>(shown_.size() + 1);
                shown_.push_back(s);
            }
            // Answered only after the entry is stored, so a client that has its id can rely on
            // notifications() containing it.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", s.id));
        } else {
            // A null value sends an empty reply. Of the declared methods only CloseNotification
            // gets here; it leaves shown_ as it is and emits no NotificationClosed.
            g_dbus_method_invocation_return_value(inv, nullptr);
        }
    }

    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    bool ok_ = false;
    // Guards shown_ alone. The pointers above are handed between threads by the constructor's
    // promise and the destructor's join.
    std::mutex mutex_;
    std::vector<shown> shown_;
};

// Collects the action events (or others of the service) that reach native listeners.
struct action_events {
    explicit action_events(app& a, const char* event = notification_service::action_event) {
        a.events().listen(event, [this](const json& payload) {
            std::lock_guard<std::mutex> lock(mutex);
            got.push_back(payload);
            cv.notify_all();
        });
    }
    // Counts everything heard since construction, not since the call: after one earlier event, a
    // second is awaited with 2, and an event that came before the call counts too. Expecting false
    // always costs the whole limit.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
    }
    // Waits for a payload equal to `want` heard after the first `after`; answers how many were heard then.
    std::optional<std::size_t> wait_for(const json& want, std::size_t after, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        std::size_t at = 0;
        // Each wake-up searches again from `after`, passing over other payloads. The result is a
        // position to go on from: a match at index 1 gives 2, and a later wait with 2 cannot find
        // the same event again.
        bool seen = cv.wait_for(lock, limit, [&] {
            for (std::size_t i = after; i < got.size(); ++i) {
                if (got[i] == want) {
                    at = i + 1;
                    return true;
                }
            }
            return false;
        });
        if (!seen) return std::nullopt;
        return at;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<json> got;
};

// The shared session connection would end the process when its daemon goes away.
void keep_process_when_bus_closes() {
    // GIO shares one session connection across the process, so the flag set here also covers the
    // backend's use of it. It belongs to that object and lasts only while somebody still holds a
    // reference after the unref below. The bus address must already be in the environment.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(c, FALSE);
        g_object_unref(c);
    }
}

TEST(notification, without_any_bus_the_answers_are_clear_failures) {
    // Set before the backend exists, so that any lookup of the session bus finds an address where
    // nothing listens. The two permission questions then still succeed with a negative answer;
    // only notify fails.
    testing::scoped_env bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/mirv-test-bus"));
    fake_platform plat;
    libnotify_notifications backend{"岚 Mirv"};
    app a(plat);
    a.register_service("notification", std::make_shared<notification_service>(backend));
    EXPECT_EQ(call_sync(a, "main", "plugin:notification|is_permission_granted").value(), json(false));
    EXPECT_EQ(call_sync(a, "main", "plugin:notification|request_permission").value(), json("denied"));
    auto sent =
        call_sync(a, "main", "plugin:notification|notify", {{"options", {{"id", 1}, {"title", "t"}, {"body", "b"}}}});
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error_text(), "no notification server is running");
}

TEST(notification, the_tests_bus_can_start_nothing_installed_on_the_machine) {
    // A notification daemon (or a keyring) installed here must never answer in a stand-in's place.
    private_bus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_NE(conn, nullptr) << (err ? err->message : "");
    // Lists the names the daemon could start on demand. The bus always includes its own, so a list
    // holding exactly that one shows that no installed service file is visible to it.
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ASSERT_NE(reply, nullptr) << (err ? err->message : "");
    std::vector<std::string> names;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    // "&s" borrows from the reply, so the names are copied into strings before the reply is
    // released.
    const char* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    g_object_unref(conn);
    EXPECT_EQ(names, std::vector<std::string>{"org.freedesktop.DBus"});
}

TEST(notification, a_bus_without_a_notification_server_is_a_clear_failure) {
    // Declared before everything that uses it, so the daemon outlives the app, the backend and the
    // environment setting that points to it.
    private_bus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    testing::scoped_env env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    fake_platform plat;
    {
        libnotify_notifications backend{"岚 Mirv"};
        app a(plat);
        a.register_service("notification", std::make_shared<notification_service>(backend));
        EXPECT_EQ(call_sync(a, "main", "plugin:notification|is_permission_granted").value(), json(false));
        keep_process_when_bus_closes();
        auto sent = call_sync(a, "main", "plugin:notification|notify", {{"options", {{"title", "t"}}}});
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error_text(), "no notification server is running");
    }
}

TEST(notification, delivered_to_the_server_and_a_click_reaches_the_listening_window) {
    private_bus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    testing::scoped_env env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // Running before the backend asks anything, so the first permission question already finds it.
    stand_in_server server(bus.address());
    ASSERT_TRUE(server.ok());

    fake_platform plat;
    {
        libnotify_notifications backend{"岚 Mirv"};
        app a(plat);
        a.register_service("notification", std::make_shared<notification_service>(backend));
        action_events events(a);
        // Both windows listen for the event, but only "main" registers through the command below.
        // The check on the scripts therefore shows that registering, not listening alone, decides
        // who hears a click.
        a.events().listen_page("main", notification_service::action_event);
        a.events().listen_page("widget", notification_service::action_event);

        EXPECT_EQ(call_sync(a, "main", "plugin:notification|is_permission_granted").value(), json(true));
        keep_process_when_bus_closes();
        EXPECT_EQ(call_sync(a, "main", "plugin:notification|request_permission").value(), json("granted"));
        auto listener = call_sync(a, "main", "plugin:notification|register_listener", {{"event", "actionPerformed"}});
        ASSERT_TRUE(listener.ok()) << listener.error_text();

        auto sent =
            call_sync(a, "main", "plugin:notification|notify",
                      {{"options", {{"id", 42}, {"title", "交周报"}, {"body", "10:00 · 工作"}, {"sound", "x"}}}});
        ASSERT_TRUE(sent.ok()) << sent.error_text();
        auto shown = server.notifications();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].summary, "交周报");
        EXPECT_EQ(shown[0].body, "10:00 · 工作");
        ASSERT_GE(shown[0].actions.size(), 2u);
        EXPECT_EQ(shown[0].actions[0], "default");

        // The click carries the server's id, which is 1 for the first notification, while the
        // payload expected back has the page's own 42. The two are matched on the way, and "sound"
        // is not among the fields returned.
        server.click(shown[0].id, "default");
        ASSERT_TRUE(events.wait_for(1, std::chrono::seconds(5)));
        EXPECT_EQ(dump_compact(events.got[0]),
                  R"({"actionId":"default","notification":{"id":42,"title":"交周报","body":"10:00 · 工作"}})");
        // Only the window that registered hears it.
        std::vector<std::string> targets;
        for (const auto& [window, script] : plat.scripts)
            if (script.find("notification://action-performed") != std::string::npos) targets.push_back(window);
        EXPECT_EQ(targets, std::vector<std::string>{"main"});

        // After remove_listener a click reaches nobody.
        ASSERT_TRUE(call_sync(a, "main", "plugin:notification|remove_listener",
                              {{"event", "actionPerformed"}, {"channelId", listener->get<std::int64_t>()}})
                        .ok());
        server.click(shown[0].id, "default");
        // The native listener's count must stay at 1, so after the removal the event is not even
        // raised inside the program. Absence can only be shown by waiting, hence the short limit.
        EXPECT_FALSE(events.wait_for(2, std::chrono::milliseconds(300)));
    }
}

TEST(notification, a_server_that_comes_after_the_program_is_told_and_shows_what_is_sent) {
    // A login where the program starts before the desktop's notification daemon: the first
    // question finds no server; the server that comes later is told to the pages, answers the
    // next question and shows the next notification; one that goes is told too.
    private_bus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    testing::scoped_env env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    fake_platform plat;
    {
        libnotify_notifications backend{"岚 Mirv"};
        app a(plat);
        a.register_service("notification", std::make_shared<notification_service>(backend));
        // Collects from before the first question, so no change of the server is missed; the waits
        // below pick out the payload they need.
        action_events told(a, notification_service::server_event);
        a.events().listen_page("main", notification_service::server_event);

        EXPECT_EQ(call_sync(a, "main", "plugin:notification|is_permission_granted").value(), json(false));
        keep_process_when_bus_closes();
        auto refused = call_sync(a, "main", "plugin:notification|notify", {{"options", {{"title", "早"}}}});
        EXPECT_EQ(refused.error_text(), "no notification server is running");

        // Optional so that the server can start and stop in the middle of the test while the app
        // keeps running.
        std::optional<stand_in_server> server;
        server.emplace(bus.address());
        ASSERT_TRUE(server->ok());
        auto came = told.wait_for(json{{"running", true}}, 0, std::chrono::seconds(10));
        ASSERT_TRUE(came) << "the server's coming was not told";
        EXPECT_EQ(call_sync(a, "main", "plugin:notification|is_permission_granted").value(), json(true));
        auto sent = call_sync(a, "main", "plugin:notification|notify", {{"options", {{"id", 5}, {"title", "晚"}}}});
        ASSERT_TRUE(sent.ok()) << sent.error_text();
        auto shown = server->notifications();
        // Exactly one: the notification refused earlier was dropped, not kept and sent when the
        // server came.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].summary, "晚");
        // The pages that listen hear it.
        bool to_page = false;
        for (const auto& [window, script] : plat.scripts)
            if (window == "main" && script.find(notification_service::server_event) != std::string::npos)
                to_page = true;
        EXPECT_TRUE(to_page);

        // Returns after the server thread has closed its connection, so the daemon already knows
        // that the name is free.
        server.reset();
        // Starts after the events counted in `came`, so a false told before the server arrived
        // cannot pass for its departure.
        ASSERT_TRUE(told.wait_for(json{{"running", false}}, *came, std::chrono::seconds(10)))
            << "the server's going was not told";
        EXPECT_EQ(call_sync(a, "main", "plugin:notification|is_permission_granted").value(), json(false));
    }
}

TEST(notification, the_service_over_the_fake_desktop) {
    // The service's own part, without a bus: what reaches the backend, and which windows hear
    // a click (with the page's notification, or null when the server no longer knows it).
    fake_platform plat;
    app a(plat);
    a.register_service("notification", std::make_shared<notification_service>(plat.notifications()));
    a.events().listen_page("main", notification_service::action_event);
    a.events().listen_page("widget", notification_service::action_event);
    action_events events(a);
    // "widget" registers while "main" sends, so the click must go to the registered window and not
    // to the sender.
    ASSERT_TRUE(call_sync(a, "widget", "plugin:notification|register_listener", {{"event", "actionPerformed"}}).ok());
    ASSERT_TRUE(call_sync(a, "main", "plugin:notification|notify", {{"options", {{"id", 7}, {"title", "t"}}}}).ok());
    ASSERT_EQ(plat.notifier.shown.size(), 1u);
    EXPECT_EQ(plat.notifier.shown[0].id, 7);
    EXPECT_EQ(plat.notifier.shown[0].body, "");

    // The argument is a position in the fake's shown list, not the page's id: 0 is the
    // notification with id 7.
    plat.notifier.click(0);
    plat.notifier.click(5);  // not among the shown ones
    ASSERT_TRUE(events.wait_for(2, std::chrono::seconds(5)));
    EXPECT_EQ(dump_compact(events.got[0]), R"({"actionId":"default","notification":{"id":7,"title":"t","body":""}})");
    EXPECT_EQ(dump_compact(events.got[1]), R"({"actionId":"default","notification":null})");
    for (const auto& [window, script] : plat.scripts) {
        if (script.find(notification_service::action_event) != std::string::npos) {
            EXPECT_EQ(window, "widget");
        }
    }

    // What the page hands with a notification (the store file a reminder was read from) comes
    // back with its click as it was given.
    ASSERT_TRUE(call_sync(a, "main", "plugin:notification|notify",
                          {{"options", {{"id", 8}, {"title", "t"}, {"extra", {{"file", "3"}}}}}})
                    .ok());
    ASSERT_EQ(plat.notifier.shown.size(), 2u);
    plat.notifier.click(1);
    ASSERT_TRUE(events.wait_for(3, std::chrono::seconds(5)));
    EXPECT_EQ(dump_compact(events.got[2]),
              R"({"actionId":"default","notification":{"id":8,"title":"t","body":"","extra":{"file":"3"}}})");

    // A server going (and coming) is told to every listening page.
    action_events told(a, notification_service::server_event);
    a.events().listen_page("main", notification_service::server_event);
    plat.notifier.set_server(false);
    ASSERT_TRUE(told.wait_for(1, std::chrono::seconds(5)));
    EXPECT_EQ(dump_compact(told.got[0]), R"({"running":false})");
    plat.notifier.server_running = false;
    EXPECT_EQ(call_sync(a, "main", "plugin:notification|request_permission").value(), json("denied"));
    EXPECT_EQ(call_sync(a, "main", "plugin:notification|notify", {{"options", {{"title", "t"}}}}).error_text(),
              "no notification server is running");
}

TEST(notification, requests_are_checked_and_other_commands_are_not_supported) {
    // No bus can be reached here, yet the cases expect argument errors and not the one about the
    // server: the arguments must be checked before a server is looked for.
    testing::scoped_env bus("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/mirv-test-bus"));
    fake_platform plat;
    libnotify_notifications backend{"岚 Mirv"};
    app a(plat);
    a.register_service("notification", std::make_shared<notification_service>(backend));
    struct bad {
        json args;
        const char* text;
    };
    // The texts are compared whole, so rewording a message in the service means changing it here
    // as well. The cases go from no options at all, through options of the wrong type, to single
    // fields that are absent or mistyped.
    const bad cases[] = {
        {json::object(),
         "invalid args `options` for command `plugin:notification|notify`: command "
         "plugin:notification|notify missing required key options"},
        {{{"options", "hi"}},
         "invalid args `options` for command `plugin:notification|notify`: invalid type: string "
         "\"hi\", expected a map"},
        {{{"options", {{"body", "b"}}}},
         "invalid args `options` for command `plugin:notification|notify`: a text "
         "`title` is required"},
        {{{"options", {{"title", "t"}, {"id", "7"}}}},
         "invalid args `options` for command `plugin:notification|notify`: invalid type for `id`: string \"7\", "
         "expected an integer"},
        {{{"options", {{"title", "t"}, {"extra", "3"}}}},
         "invalid args `options` for command `plugin:notification|notify`: invalid type for `extra`: string \"3\", "
         "expected a map"},
    };
    for (const auto& c : cases) {
        auto got = call_sync(a, "main", "plugin:notification|notify", c.args);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error_text(), c.text);
    }
    // Two different refusals: a command that is known but not offered here, and a name that is not
    // known at all.
    EXPECT_EQ(call_sync(a, "main", "plugin:notification|get_active").error_text(), "not supported on this platform");
    EXPECT_EQ(call_sync(a, "main", "plugin:notification|nope").error_text(),
              "Command plugin:notification|nope not found");
}

}  // namespace
}  // namespace mirv
