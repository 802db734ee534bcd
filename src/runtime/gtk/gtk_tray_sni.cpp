#include "runtime/gtk/gtk_tray_sni.hpp"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <mutex>

namespace mirv {

namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_id_key = "mirv-item-id";

constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// How many items of menus already replaced are still answered.
constexpr std::size_t retired_items_kept = 64;

}  // namespace

std::string dbusmenu_label(const std::string& caption) {
    std::string out;
    out.reserve(caption.size());
    for (char c : caption) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

GVariant* sni_icon_pixmaps(const std::vector<GdkPixbuf*>& pixbufs) {
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a(iiay)"));
    for (GdkPixbuf* pixbuf : pixbufs) {
        if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
            continue;
        const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
        const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        // Four bytes a pixel, alpha first, each in network (big-endian) order; not premultiplied.
        auto* argb = static_cast<guchar*>(g_malloc(static_cast<gsize>(w) * h * 4));
        guchar* out = argb;
        for (int y = 0; y < h; ++y) {
            const guchar* p = pixels + static_cast<gsize>(y) * stride;
            for (int x = 0; x < w; ++x, p += channels) {
                *out++ = alpha ? p[3] : 0xff;
                *out++ = p[0];
                *out++ = p[1];
                *out++ = p[2];
            }
        }
        GVariant* bytes =
            g_variant_new_from_data(G_VARIANT_TYPE("ay"), argb, static_cast<gsize>(w) * h * 4, TRUE, g_free, argb);
        g_variant_builder_add(&all, "(ii@ay)", w, h, bytes);
    }
    return g_variant_builder_end(&all);
}

// The items of menus that were replaced. Every menu gets items of its own (dbusmenu numbers
// each new item anew), and the dbusmenu server knows only the items of the menu in place: a
// host that shows a menu it read before a newer one came clicks an item the server no longer
// has. Such a click is seen here, on the bus's own thread, and acts on what that item named.
struct sni_retired_items {
    std::mutex mutex;
    sni_item::impl* owner = nullptr;                 // null once the item is gone
    std::deque<std::pair<gint, std::string>> items;  // (dbusmenu id, our item id), oldest first

    std::optional<std::string> find(gint id) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [number, item] : items)
            if (number == id) return item;
        return std::nullopt;
    }
};

struct sni_item::impl {
    identity who;
    std::string icon_name;  // empty when the icon theme lacks the application icon
    std::string tooltip;
    callbacks cb;

    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint object_id = 0;
    guint own_id = 0;
    guint watch_id = 0;
    GCancellable* cancel = nullptr;
    GVariant* pixmaps = nullptr;  // sunk
    DbusmenuServer* menu = nullptr;

    std::string name;  // the bus name the item registers under
    bool name_ready = false;
    bool watcher_present = false;
    bool registered = false;
    bool host_registered = false;  // the watcher reports a host that shows its items
    bool reported = false;         // what `shown` was last told
    bool told = false;
    bool registration_answered = false;  // the watcher answered a registration of the item
    bool host_answered = false;          // and said whether it has a host
    unsigned attempt = 0;                // a reply to an older registration attempt is stale
    unsigned host_attempt = 0;           // likewise for a reading of IsStatusNotifierHostRegistered
    guint host_signal = 0;               // the watcher's own signals
    guint host_changes = 0;              // its PropertiesChanged
    guint filter = 0;                    // the clicks on retired items
    std::shared_ptr<sni_retired_items> retired = std::make_shared<sni_retired_items>();
    std::vector<std::pair<gint, std::string>> in_place;  // the enabled items of the menu in place

    ~impl() {
        {
            std::lock_guard<std::mutex> lock(retired->mutex);
            retired->owner = nullptr;
        }
        if (filter) g_dbus_connection_remove_filter(bus, filter);
        if (cancel) {
            g_cancellable_cancel(cancel);
            g_object_unref(cancel);
        }
        if (host_signal) g_dbus_connection_signal_unsubscribe(bus, host_signal);
        if (host_changes) g_dbus_connection_signal_unsubscribe(bus, host_changes);
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (own_id) g_bus_unown_name(own_id);
        if (object_id) g_dbus_connection_unregister_object(bus, object_id);
        if (menu) g_object_unref(menu);
        if (pixmaps) g_variant_unref(pixmaps);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
    }

    void set_shown(bool now) {
        registered = now;
        registration_answered = true;
        report();
    }

    // Tells `shown` whether the item is held by a watcher with a host: first once that is known
    // (no watcher, or a watcher that answered both the registration and the question of its
    // host), then on every change.
    void report() {
        const bool now = registered && host_registered;
        if (!told && watcher_present && !(registration_answered && host_answered)) return;
        if (told && now == reported) return;
        told = true;
        reported = now;
        if (cb.shown) cb.shown(now);
    }

    void set_host(bool now) {
        host_registered = now;
        host_answered = true;
        report();
    }

    // Reads IsStatusNotifierHostRegistered of the watcher. A watcher that cannot answer it is
    // taken to have a host (it is the host's own part then, as in most panels).
    void read_host() {
        if (!watcher_present) return;
        const unsigned this_attempt = ++host_attempt;
        struct pending {
            impl* self;
            unsigned attempt;
        };
        g_dbus_connection_call(
            bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, cancel,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* p = static_cast<pending*>(data);
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                if (!cancelled && p->attempt == p->self->host_attempt && p->self->watcher_present) {
                    bool host = true;
                    if (reply) {
                        GVariant* value = nullptr;
                        g_variant_get(reply, "(v)", &value);
                        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
                            host = g_variant_get_boolean(value);
                        if (value) g_variant_unref(value);
                    }
                    p->self->set_host(host);
                }
                if (reply) g_variant_unref(reply);
                if (error) g_error_free(error);
                delete p;
            },
            new pending{this, this_attempt});
    }

    // StatusNotifierHostRegistered says a host came; StatusNotifierHostUnregistered that one
    // went (others may remain: asked again).
    static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                  GVariant*, gpointer data) {
        auto* self = static_cast<impl*>(data);
        if (!self->watcher_present) return;
        if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) {
            ++self->host_attempt;  // a reading still on its way is older than this
            self->set_host(true);
        } else if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) {
            self->read_host();
        }
    }

    static void on_watcher_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                      GVariant* params, gpointer data) {
        auto* self = static_cast<impl*>(data);
        if (!self->watcher_present || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const gchar* iface = nullptr;
        GVariant* changed = nullptr;
        const gchar** invalidated = nullptr;
        g_variant_get(params, "(&s@a{sv}^a&s)", &iface, &changed, &invalidated);
        if (g_strcmp0(iface, watcher_name) == 0) {
            bool host = false;
            if (g_variant_lookup(changed, "IsStatusNotifierHostRegistered", "b", &host)) {
                ++self->host_attempt;
                self->set_host(host);
            } else if (invalidated && g_strv_contains(invalidated, "IsStatusNotifierHostRegistered")) {
                self->read_host();
            }
        }
        g_variant_unref(changed);
        g_free(invalidated);
    }

    void try_register() {
        if (!name_ready || !watcher_present) return;
        const unsigned this_attempt = ++attempt;
        struct pending {
            impl* self;
            unsigned attempt;
        };
        g_dbus_connection_call(
            bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
            g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* p = static_cast<pending*>(data);
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                if (!cancelled && p->attempt == p->self->attempt) p->self->set_shown(reply != nullptr);
                if (reply) g_variant_unref(reply);
                if (error) g_error_free(error);
                delete p;
            },
            new pending{this, this_attempt});
    }

    // ---- the menu --------------------------------------------------------------------------

    void set_menu(const std::vector<menu_item>& items) {
        retire_menu();
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        for (const auto& it : items) {
            DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
            if (it.separator) {
                dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
            } else {
                dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(it.text).c_str());
                dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, it.enabled);
                if (it.check) {
                    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
                    dbusmenu_menuitem_property_set_int(
                        entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                        it.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
                }
                g_object_set_data_full(G_OBJECT(entry), item_id_key, g_strdup(it.id.c_str()), g_free);
                if (it.enabled) in_place.emplace_back(dbusmenu_menuitem_get_id(entry), it.id);
                g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&impl::on_item_activated),
                                 this);
            }
            dbusmenu_menuitem_child_append(root, entry);
            g_object_unref(entry);
        }
        dbusmenu_server_set_root(menu, root);
        g_object_unref(root);
    }

    // The enabled items of the menu in place, kept as retired before a new menu replaces it.
    void retire_menu() {
        std::lock_guard<std::mutex> lock(retired->mutex);
        for (auto& item : in_place) retired->items.push_back(std::move(item));
        in_place.clear();
        while (retired->items.size() > retired_items_kept) retired->items.pop_front();
    }

    // A click ("clicked" through Event or EventGroup) on a retired item: acted on, on the
    // event-loop thread, as a click on that item. Runs on the bus's own thread.
    static GDBusMessage* on_bus_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        if (g_strcmp0(g_dbus_message_get_path(message), menu_path) != 0 ||
            g_strcmp0(g_dbus_message_get_interface(message), "com.canonical.dbusmenu") != 0)
            return message;
        auto* retired = static_cast<std::shared_ptr<sni_retired_items>*>(data);
        const char* member = g_dbus_message_get_member(message);
        GVariant* body = g_dbus_message_get_body(message);
        auto clicked = [&](gint id, const gchar* event) {
            if (g_strcmp0(event, "clicked") != 0) return;
            auto item = (*retired)->find(id);
            if (!item) return;
            struct pick {
                std::weak_ptr<sni_retired_items> retired;
                std::string item;
            };
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer d) -> gboolean {
                    auto* p = static_cast<pick*>(d);
                    if (auto r = p->retired.lock()) {
                        impl* owner = nullptr;
                        {
                            std::lock_guard<std::mutex> lock(r->mutex);
                            owner = r->owner;
                        }
                        if (owner && owner->cb.pick) owner->cb.pick(p->item);
                    }
                    return G_SOURCE_REMOVE;
                },
                new pick{*retired, *item}, [](gpointer d) { delete static_cast<pick*>(d); });
        };
        if (g_strcmp0(member, "Event") == 0 && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
            gint id = 0;
            const gchar* event = nullptr;
            g_variant_get(body, "(i&svu)", &id, &event, nullptr, nullptr);
            clicked(id, event);
        } else if (g_strcmp0(member, "EventGroup") == 0 && body &&
                   g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
            GVariantIter* events = nullptr;
            g_variant_get(body, "(a(isvu))", &events);
            gint id = 0;
            const gchar* event = nullptr;
            GVariant* value = nullptr;
            guint32 stamp = 0;
            while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &value, &stamp)) clicked(id, event);
            g_variant_iter_free(events);
        }
        return message;
    }

    static void on_item_activated(DbusmenuMenuitem* entry, guint, gpointer data) {
        auto* self = static_cast<impl*>(data);
        // A host may send a click to an entry it shows disabled; a disabled entry does nothing.
        if (!dbusmenu_menuitem_property_get_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), item_id_key));
        if (id && self->cb.pick) self->cb.pick(id);
    }

    // ---- the item's interface --------------------------------------------------------------

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<impl*>(data);
        using ev = tray_icon_event;
        if (g_strcmp0(method, "Scroll") == 0) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        gint32 x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        ev event{ev::kind::click, ev::mouse_button::left, ev::button_state::up, x, y};
        if (g_strcmp0(method, "SecondaryActivate") == 0) event.button = ev::mouse_button::middle;
        if (g_strcmp0(method, "ContextMenu") == 0) {
            event.button = ev::mouse_button::right;
            if (self->cb.open_menu) self->cb.open_menu(x, y);
        }
        if (self->cb.icon) self->cb.icon(event);
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer data) {
        auto* self = static_cast<impl*>(data);
        const std::string p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(self->who.id.c_str());
        if (p == "Title") return g_variant_new_string(self->who.title.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconName") return g_variant_new_string(self->icon_name.c_str());
        if (p == "IconPixmap") return g_variant_ref(self->pixmaps);
        if (p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
            return g_variant_new_string("");
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", self->icon_name.c_str(), no_pixmaps(), self->tooltip.c_str(), "");
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(menu_path);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }
};

std::unique_ptr<sni_item> sni_item::start(identity who, std::string icon_name, const std::vector<GdkPixbuf*>& pixbufs,
                                          std::string tooltip, const std::vector<menu_item>& menu, callbacks cb) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    auto p = std::make_unique<impl>();
    p->bus = bus;
    p->who = std::move(who);
    p->icon_name = std::move(icon_name);
    p->tooltip = std::move(tooltip);
    p->cb = std::move(cb);
    p->cancel = g_cancellable_new();
    p->pixmaps = g_variant_ref_sink(sni_icon_pixmaps(pixbufs));
    p->node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    if (!p->node) return nullptr;

    static const GDBusInterfaceVTable vtable = {&impl::on_method, &impl::on_get_property, nullptr, {}};
    p->object_id =
        g_dbus_connection_register_object(bus, item_path, p->node->interfaces[0], &vtable, p.get(), nullptr, nullptr);
    if (!p->object_id) return nullptr;
    p->menu = dbusmenu_server_new(menu_path);
    p->set_menu(menu);
    p->retired->owner = p.get();
    p->filter =
        g_dbus_connection_add_filter(bus, &impl::on_bus_message, new std::shared_ptr<sni_retired_items>(p->retired),
                                     [](gpointer d) { delete static_cast<std::shared_ptr<sni_retired_items>*>(d); });

    impl* self = p.get();
    p->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    p->own_id = g_bus_own_name_on_connection(
        bus, p->name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* s = static_cast<impl*>(data);
            s->name_ready = true;
            s->try_register();
        },
        [](GDBusConnection* conn, const gchar*, gpointer data) {
            // Taken by someone else: the item registers under the connection's own name.
            auto* s = static_cast<impl*>(data);
            if (s->name_ready || !conn) return;
            s->name = g_dbus_connection_get_unique_name(conn);
            s->name_ready = true;
            s->try_register();
        },
        self, nullptr);
    // The watcher's word on its hosts, from whoever sends it on the watcher's path (a sender
    // given by its well-known name is not matched by every GLib).
    p->host_signal =
        g_dbus_connection_signal_subscribe(bus, nullptr, watcher_name, nullptr, watcher_path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &impl::on_watcher_signal, self, nullptr);
    p->host_changes = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", watcher_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &impl::on_watcher_properties, self, nullptr);
    p->watch_id = g_bus_watch_name_on_connection(
        bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            // A new watcher (a restarted tray host) knows nothing of the item: register again.
            auto* s = static_cast<impl*>(data);
            s->watcher_present = true;
            s->read_host();
            s->try_register();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* s = static_cast<impl*>(data);
            s->watcher_present = false;
            ++s->attempt;
            ++s->host_attempt;
            s->host_registered = false;
            s->set_shown(false);
        },
        self, nullptr);
    return std::unique_ptr<sni_item>(new sni_item(std::move(p)));
}

sni_item::sni_item(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
sni_item::~sni_item() = default;

void sni_item::set_menu(const std::vector<menu_item>& menu) { impl_->set_menu(menu); }

void sni_item::set_tooltip(const std::string& text) {
    if (impl_->tooltip == text) return;
    impl_->tooltip = text;
    g_dbus_connection_emit_signal(impl_->bus, nullptr, item_path, item_interface, "NewToolTip", nullptr, nullptr);
}

bool sni_item::shown() const { return impl_->registered && impl_->host_registered; }

}  // namespace mirv
