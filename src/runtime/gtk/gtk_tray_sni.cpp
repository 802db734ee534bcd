#include "runtime/gtk/gtk_tray_sni.hpp"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace mirv {

namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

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

// What the items of the menu name, by their dbusmenu ids. An item is made once for each thing
// it names (our item id: "show", "complete_next:42:…") and keeps its dbusmenu id while it is in
// the menu and after it has left it, in whichever menu it comes back: a host that shows a menu
// it read before newer ones came clicks an id that still names what it showed. Of the items
// that left the menu (retired), the last sni_item::retired_items_kept to leave are kept; an
// older one is let go, and a click on its id is told as gone, as one on an id the menu never had.
// Clicks are seen here, on the bus's own thread, before the dbusmenu server answers them, and
// acted on, on the event-loop thread, as clicks on what the item named.
struct sni_menu_contents {
    std::mutex mutex;
    sni_item::impl* owner = nullptr;              // null once the item is gone
    std::unordered_map<gint, std::string> named;  // every item kept: dbusmenu id -> our item id
    std::unordered_set<gint> in_place;            // the items of the menu in place

    // What the item named (nullopt for an id the menu never had) and whether it is in the
    // menu in place.
    std::optional<std::pair<std::string, bool>> find(gint id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = named.find(id);
        if (it == named.end()) return std::nullopt;
        return std::make_pair(it->second, in_place.count(id) > 0);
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
    guint filter = 0;                    // the clicks on the menu's items
    std::shared_ptr<sni_menu_contents> contents = std::make_shared<sni_menu_contents>();
    DbusmenuMenuitem* root = nullptr;                            // the menu, for the life of the tray
    std::unordered_map<std::string, DbusmenuMenuitem*> by_name;  // every item kept, by what it names
    std::unordered_set<std::string> in_place_names;              // what the items of the menu in place name
    std::deque<std::string> retired;                             // what kept items not in place name, oldest first

    ~impl() {
        {
            std::lock_guard<std::mutex> lock(contents->mutex);
            contents->owner = nullptr;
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
        if (root) g_object_unref(root);
        for (auto& [name, entry] : by_name) g_object_unref(entry);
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

    // The item that names `name` (made the first time), with the caption, state and switch of
    // `it`. Only what changed is set: the host hears of those properties alone.
    DbusmenuMenuitem* item_for(const std::string& name, const menu_item& it) {
        DbusmenuMenuitem*& entry = by_name[name];
        if (!entry) {
            entry = dbusmenu_menuitem_new();
            if (it.separator) {
                dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
                return entry;
            }
            std::lock_guard<std::mutex> lock(contents->mutex);
            contents->named.emplace(dbusmenu_menuitem_get_id(entry), it.id);
        }
        if (it.separator) return entry;
        const std::string label = dbusmenu_label(it.text);
        if (g_strcmp0(dbusmenu_menuitem_property_get(entry, DBUSMENU_MENUITEM_PROP_LABEL), label.c_str()) != 0)
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
        if (!dbusmenu_menuitem_property_exist(entry, DBUSMENU_MENUITEM_PROP_ENABLED) ||
            dbusmenu_menuitem_property_get_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED) != it.enabled)
            dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, it.enabled);
        if (it.check) {
            if (!dbusmenu_menuitem_property_exist(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE))
                dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                               DBUSMENU_MENUITEM_TOGGLE_CHECK);
            const int state =
                it.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED;
            if (!dbusmenu_menuitem_property_exist(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) ||
                dbusmenu_menuitem_property_get_int(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) != state)
                dbusmenu_menuitem_property_set_int(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, state);
        }
        return entry;
    }

    // The menu becomes `items`. The menu itself stays; an item that names the same as before
    // stays too, only its changed properties told; only items that name something else are
    // put in and taken out (a new layout revision). A menu the same as the one in place changes
    // nothing the host sees.
    void set_menu(const std::vector<menu_item>& items) {
        if (!root) {
            root = dbusmenu_menuitem_new();
            dbusmenu_server_set_root(menu, root);
        }
        std::vector<DbusmenuMenuitem*> wanted;
        std::unordered_set<gint> ids;
        std::unordered_set<std::string> names;
        int separators = 0;
        for (const auto& it : items) {
            // Separators name nothing: each is one by its place among them.
            std::string name = it.separator ? "\x01separator " + std::to_string(separators++) : it.id;
            while (!names.insert(name).second) name += "\x01";  // the same id twice in one menu
            DbusmenuMenuitem* entry = item_for(name, it);
            wanted.push_back(entry);
            ids.insert(dbusmenu_menuitem_get_id(entry));
        }
        for (std::size_t pos = 0; pos < wanted.size(); ++pos) {
            GList* now = dbusmenu_menuitem_get_children(root);
            DbusmenuMenuitem* there = static_cast<DbusmenuMenuitem*>(g_list_nth_data(now, static_cast<guint>(pos)));
            if (there == wanted[pos]) continue;
            if (dbusmenu_menuitem_get_parent(wanted[pos]) == root)
                dbusmenu_menuitem_child_reorder(root, wanted[pos], static_cast<guint>(pos));
            else
                dbusmenu_menuitem_child_add_position(root, wanted[pos], static_cast<guint>(pos));
        }
        while (g_list_length(dbusmenu_menuitem_get_children(root)) > wanted.size())
            dbusmenu_menuitem_child_delete(
                root, static_cast<DbusmenuMenuitem*>(g_list_last(dbusmenu_menuitem_get_children(root))->data));
        std::lock_guard<std::mutex> lock(contents->mutex);
        contents->in_place = std::move(ids);
        retire(std::move(names));
    }

    // The menu in place now names `now`: items back in it are in place again, those that left it
    // are retired, and retired items past the bound go, the first to have left first (a menu a
    // host still shows is one of the last read; its items left last). With contents->mutex held.
    void retire(std::unordered_set<std::string> now) {
        std::erase_if(retired, [&](const std::string& name) { return now.count(name) > 0; });
        for (const auto& name : in_place_names)
            if (!now.count(name)) retired.push_back(name);
        in_place_names = std::move(now);
        while (retired.size() > sni_item::retired_items_kept) {
            auto it = by_name.find(retired.front());
            retired.pop_front();
            if (it == by_name.end()) continue;
            contents->named.erase(dbusmenu_menuitem_get_id(it->second));
            g_object_unref(it->second);
            by_name.erase(it);
        }
    }

    // Every click ("clicked" through Event or EventGroup) on an item of the menu, in place or
    // retired and kept: acted on, on the event-loop thread, as a click on what the item named; a
    // click on an id the menu never had, or on an item let go, is told as `tray_item_gone`. The
    // server is left to answer the call; a click on an item no longer in place is handed to it as
    // a click on the menu itself, so that it answers without an error. Runs on the bus's own
    // thread.
    static GDBusMessage* on_bus_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        if (g_strcmp0(g_dbus_message_get_path(message), menu_path) != 0 ||
            g_strcmp0(g_dbus_message_get_interface(message), "com.canonical.dbusmenu") != 0)
            return message;
        auto& contents = *static_cast<std::shared_ptr<sni_menu_contents>*>(data);
        const char* member = g_dbus_message_get_member(message);
        GVariant* body = g_dbus_message_get_body(message);
        bool retired = false;
        // The id the server is handed for the click.
        auto clicked = [&](gint id, const gchar* event) -> gint {
            if (g_strcmp0(event, "clicked") != 0 || id == 0) return id;
            auto found = contents->find(id);
            std::string item = found ? found->first : std::string(tray_item_gone);
            struct pick {
                std::weak_ptr<sni_menu_contents> contents;
                std::string item;
            };
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer d) -> gboolean {
                    auto* p = static_cast<pick*>(d);
                    if (auto c = p->contents.lock()) {
                        impl* owner = nullptr;
                        {
                            std::lock_guard<std::mutex> lock(c->mutex);
                            owner = c->owner;
                        }
                        if (owner && owner->cb.pick) owner->cb.pick(p->item);
                    }
                    return G_SOURCE_REMOVE;
                },
                new pick{contents, std::move(item)}, [](gpointer d) { delete static_cast<pick*>(d); });
            if (!found || found->second) return id;
            retired = true;
            return 0;
        };
        GVariant* answer = nullptr;
        if (g_strcmp0(member, "Event") == 0 && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) {
            gint id = 0;
            const gchar* event = nullptr;
            GVariant* value = nullptr;
            guint32 stamp = 0;
            g_variant_get(body, "(i&svu)", &id, &event, &value, &stamp);
            const gint handed = clicked(id, event);
            if (retired) answer = g_variant_new("(isvu)", handed, event, value, stamp);
            g_variant_unref(value);
        } else if (g_strcmp0(member, "EventGroup") == 0 && body &&
                   g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
            GVariantBuilder events;
            g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
            GVariantIter* all = nullptr;
            g_variant_get(body, "(a(isvu))", &all);
            gint id = 0;
            const gchar* event = nullptr;
            GVariant* value = nullptr;
            guint32 stamp = 0;
            while (g_variant_iter_loop(all, "(i&svu)", &id, &event, &value, &stamp))
                g_variant_builder_add(&events, "(isvu)", clicked(id, event), event, value, stamp);
            g_variant_iter_free(all);
            GVariant* group = g_variant_builder_end(&events);
            if (retired)
                answer = g_variant_new_tuple(&group, 1);
            else
                g_variant_unref(g_variant_ref_sink(group));
        }
        if (!answer) return message;
        GDBusMessage* copy = g_dbus_message_copy(message, nullptr);
        if (!copy) {
            g_variant_unref(g_variant_ref_sink(answer));
            return message;
        }
        g_dbus_message_set_body(copy, answer);
        g_object_unref(message);
        return copy;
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
    p->contents->owner = p.get();
    p->filter =
        g_dbus_connection_add_filter(bus, &impl::on_bus_message, new std::shared_ptr<sni_menu_contents>(p->contents),
                                     [](gpointer d) { delete static_cast<std::shared_ptr<sni_menu_contents>*>(d); });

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
