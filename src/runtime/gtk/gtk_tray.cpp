#include "runtime/gtk/gtk_tray.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "runtime/gtk/gtk_icon.hpp"
#include "runtime/gtk/gtk_tray_sni.hpp"
#include "runtime/gtk/gtk_tray_xembed.hpp"

namespace mirv {

namespace {

bool on_x11() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d);
#else
    return false;
#endif
}

// Whether an X11 system tray runs (a client owns the screen's tray selection): it docks the
// XEmbed icon as soon as it sees it.
bool x11_tray_runs() {
#ifdef GDK_WINDOWING_X11
    if (!on_x11()) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
#else
    return false;
#endif
}

// How long the first word on the tray waits for a running X11 system tray to dock the icon.
constexpr guint dock_wait_seconds = 5;

}  // namespace

struct gtk_tray::impl {
    identity who;
    menu_handler on_menu;
    icon_handler on_icon;
    bool created = false;
    std::string tooltip;
    std::vector<menu_item> items;
    std::string theme_icon;           // who.icon_name when the icon theme has it
    std::vector<GdkPixbuf*> pixbufs;  // the compiled sizes
    GtkWidget* popup = nullptr;       // the menu as we open it ourselves (XEmbed icon, ContextMenu)
    bool popup_stale = false;         // a new menu came while the old one was open
    guint rebuild_source = 0;
    std::unique_ptr<sni_item> sni;
    std::unique_ptr<xembed_icon> xembed;
    bool sni_hosted = false;  // a StatusNotifier host holds the item
    bool said = false;        // the first word on the tray was said (see say_shown)
    bool shown = false;       // as last said
    guint dock_wait = 0;      // the first word waits for an X11 system tray to dock the icon

    ~impl() {
        if (rebuild_source) g_source_remove(rebuild_source);
        if (dock_wait) g_source_remove(dock_wait);
        xembed.reset();
        sni.reset();
        if (popup) {
            g_signal_handlers_disconnect_by_data(popup, this);
            gtk_widget_destroy(popup);
        }
        for (GdkPixbuf* p : pixbufs) g_object_unref(p);
    }

    void pick(const std::string& id) {
        if (on_menu) on_menu(id);
    }
    void icon_event(const tray_icon_event& e) {
        if (on_icon) on_icon(e);
    }

    static void on_popup_item(GtkMenuItem* entry, gpointer data) {
        auto* item = static_cast<std::pair<impl*, std::string>*>(data);
        // A switch flips its own mark when clicked; what it shows comes from the menu we are
        // given, so the menu is made again from it once it closes.
        if (GTK_IS_CHECK_MENU_ITEM(entry)) item->first->popup_stale = true;
        item->first->pick(item->second);
    }

    // An open menu stays as it is (the page sends its next task every minute); the new one
    // takes its place once it closes.
    static void on_popup_hidden(GtkWidget*, gpointer data) {
        auto* self = static_cast<impl*>(data);
        if (!self->popup_stale || self->rebuild_source) return;
        self->rebuild_source = g_idle_add(
            [](gpointer d) -> gboolean {
                auto* t = static_cast<impl*>(d);
                t->rebuild_source = 0;
                t->build_popup();
                return G_SOURCE_REMOVE;
            },
            self);
    }

    void build_popup() {
        if (popup && gtk_widget_get_visible(popup)) {
            popup_stale = true;
            return;
        }
        popup_stale = false;
        if (popup) gtk_widget_destroy(popup);
        popup = gtk_menu_new();  // held by its own toplevel until destroyed
        g_signal_connect(popup, "hide", G_CALLBACK(&impl::on_popup_hidden), this);
        for (const auto& it : items) {
            GtkWidget* entry = nullptr;
            if (it.separator) {
                entry = gtk_separator_menu_item_new();
            } else {
                if (it.check) {
                    entry = gtk_check_menu_item_new_with_label(it.text.c_str());
                    // Set before the handler is connected: a change of the mark activates the item.
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), it.checked);
                } else {
                    entry = gtk_menu_item_new_with_label(it.text.c_str());
                }
                gtk_widget_set_sensitive(entry, it.enabled);
                using item_ctx = std::pair<impl*, std::string>;
                g_signal_connect_data(
                    entry, "activate", G_CALLBACK(&impl::on_popup_item), new item_ctx(this, it.id),
                    [](gpointer data, GClosure*) { delete static_cast<item_ctx*>(data); }, GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(popup), entry);
        }
        gtk_widget_show_all(popup);
    }

    // A host that asks the item to show its menu at a point of the screen (ContextMenu).
    void open_menu_at(int x, int y) {
        if (!popup || !on_x11()) return;
        GdkWindow* root = gdk_get_default_root_window();
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
        trigger->button.window = GDK_WINDOW(g_object_ref(root));
        trigger->button.time = GDK_CURRENT_TIME;
        trigger->button.button = GDK_BUTTON_SECONDARY;
        trigger->button.x = trigger->button.x_root = x;
        trigger->button.y = trigger->button.y_root = y;
        if (seat) gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
        GdkRectangle at{x, y, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(popup), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
        gdk_event_free(trigger);
    }

    // The XEmbed icon's menu, below (or above) the icon.
    void open_menu_below(GtkStatusIcon* icon, guint button, guint32 time) {
        if (!popup) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(popup), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    bool now_shown() const { return sni_hosted || (xembed && xembed->embedded()); }

    // A line on standard error once it is known whether a tray host shows the icon, and again
    // whenever one takes it or lets it go: without one, closing the main window ends the
    // program, which a person looking at the log should know. Where an X11 system tray runs, the
    // first line waits (a few seconds at most) for it to dock the icon.
    void say_shown() {
        const bool now = now_shown();
        if (said && now == shown) return;
        if (!said && !now && xembed && x11_tray_runs()) {
            if (!dock_wait)
                dock_wait = g_timeout_add_seconds(
                    dock_wait_seconds,
                    [](gpointer d) -> gboolean {
                        auto* t = static_cast<impl*>(d);
                        t->dock_wait = 0;
                        t->say(t->now_shown());
                        return G_SOURCE_REMOVE;
                    },
                    this);
            return;
        }
        say(now);
    }

    void say(bool now) {
        if (dock_wait) {
            g_source_remove(dock_wait);
            dock_wait = 0;
        }
        said = true;
        shown = now;
        if (!now)
            std::fprintf(stderr, "[tray] no tray host shows the icon: closing the main window quits\n");
        else
            std::fprintf(stderr, "[tray] the icon is shown %s\n",
                         sni_hosted ? "by a StatusNotifier host" : "in an X11 system tray");
    }

    // The StatusNotifier item is held by a watcher with a host (the XEmbed icon steps back) or
    // is not (the XEmbed icon stands in, where there is X11).
    void sni_shown(bool hosted) {
        sni_hosted = hosted;
        if (hosted) {
            if (xembed) xembed->set_visible(false);
        } else if (on_x11()) {  // no XEmbed tray without X11
            if (!xembed) {
                xembed = std::make_unique<xembed_icon>(
                    who.title, theme_icon, pixbufs,
                    xembed_icon::callbacks{[this](const tray_icon_event& e) { icon_event(e); },
                                           [this](GtkStatusIcon* icon, guint button, guint32 time) {
                                               open_menu_below(icon, button, time);
                                           },
                                           [this] { say_shown(); }});
                xembed->set_tooltip(tooltip);
            }
            xembed->set_visible(true);
        }
        say_shown();
    }
};

gtk_tray::gtk_tray(identity who) : impl_(std::make_unique<impl>()) { impl_->who = std::move(who); }

gtk_tray::~gtk_tray() = default;

bool gtk_tray::exists() const { return impl_->created; }

result<void> gtk_tray::create(const std::string& tooltip, const std::vector<menu_item>& menu) {
    impl& t = *impl_;
    if (t.created) {
        if (auto r = set_menu(menu); !r) return r;
        return set_tooltip(tooltip);
    }
    t.created = true;
    t.tooltip = tooltip;
    t.items = menu;
    t.pixbufs = icon_pixbufs(t.who.images);
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme && !t.who.icon_name.empty() && gtk_icon_theme_has_icon(theme, t.who.icon_name.c_str()))
        t.theme_icon = t.who.icon_name;
    t.build_popup();
    impl* self = impl_.get();
    t.sni = sni_item::start(sni_item::identity{t.who.id, t.who.title}, t.theme_icon, t.pixbufs, tooltip, menu,
                            sni_item::callbacks{[self](const tray_icon_event& e) { self->icon_event(e); },
                                                [self](const std::string& id) { self->pick(id); },
                                                [self](int x, int y) { self->open_menu_at(x, y); },
                                                [self](bool shown) { self->sni_shown(shown); }});
    if (!t.sni) t.sni_shown(false);  // no session bus: only an XEmbed tray can show the icon
    return {};
}

result<void> gtk_tray::set_menu(const std::vector<menu_item>& menu) {
    impl& t = *impl_;
    if (!t.created) return fail("no tray icon");
    t.items = menu;
    t.build_popup();
    if (t.sni) t.sni->set_menu(menu);
    return {};
}

result<void> gtk_tray::set_tooltip(const std::string& tooltip) {
    impl& t = *impl_;
    if (!t.created) return fail("no tray icon");
    t.tooltip = tooltip;
    if (t.sni) t.sni->set_tooltip(tooltip);
    if (t.xembed) t.xembed->set_tooltip(tooltip);
    return {};
}

void gtk_tray::set_handlers(menu_handler on_menu, icon_handler on_icon) {
    impl_->on_menu = std::move(on_menu);
    impl_->on_icon = std::move(on_icon);
}

bool gtk_tray::shown() const { return impl_->now_shown(); }

}  // namespace mirv
