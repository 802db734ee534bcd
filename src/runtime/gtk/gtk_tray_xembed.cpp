#include "runtime/gtk/gtk_tray_xembed.hpp"

// GtkStatusIcon is deprecated in GTK 3, and still the toolkit's way into an XEmbed tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace mirv {

xembed_icon::xembed_icon(const std::string& title, const std::string& icon_name, const std::vector<GdkPixbuf*>& pixbufs,
                         callbacks cb)
    : cb_(std::move(cb)) {
    // Shown from the start and never named: hiding the new icon, or naming it (which takes its
    // window down and up again), while the tray is still docking it leaves GDK thawing updates
    // it never froze (a Gdk-CRITICAL on most starts). Its window class is the program's own.
    icon_ = gtk_status_icon_new();
    gtk_status_icon_set_title(icon_, title.c_str());
    if (!icon_name.empty()) {
        gtk_status_icon_set_from_icon_name(icon_, icon_name.c_str());
    } else {
        for (GdkPixbuf* p : pixbufs) pixbufs_.push_back(GDK_PIXBUF(g_object_ref(p)));
        if (!pixbufs_.empty()) gtk_status_icon_set_from_pixbuf(icon_, pixbufs_.front());
        g_signal_connect(icon_, "size-changed", G_CALLBACK(&xembed_icon::on_size_changed), this);
    }
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&xembed_icon::on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(&xembed_icon::on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&xembed_icon::on_popup_menu), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(&xembed_icon::on_embedded), this);
}

xembed_icon::~xembed_icon() {
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
    for (GdkPixbuf* p : pixbufs_) g_object_unref(p);
}

void xembed_icon::set_tooltip(const std::string& text) { gtk_status_icon_set_tooltip_text(icon_, text.c_str()); }

void xembed_icon::set_visible(bool visible) { gtk_status_icon_set_visible(icon_, visible); }

bool xembed_icon::embedded() const { return gtk_status_icon_get_visible(icon_) && gtk_status_icon_is_embedded(icon_); }

void xembed_icon::on_embedded(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<xembed_icon*>(data);
    if (self->cb_.embedding) self->cb_.embedding();
}

gboolean xembed_icon::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<xembed_icon*>(data);
    using ev = tray_icon_event;
    ev e;
    switch (event->type) {
        case GDK_BUTTON_PRESS: e.state = ev::button_state::down; break;
        case GDK_BUTTON_RELEASE: e.state = ev::button_state::up; break;
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
            e.what = ev::kind::double_click;
            e.state = ev::button_state::down;
            break;
        default: return FALSE;
    }
    switch (event->button) {
        case GDK_BUTTON_PRIMARY: e.button = ev::mouse_button::left; break;
        case GDK_BUTTON_MIDDLE: e.button = ev::mouse_button::middle; break;
        case GDK_BUTTON_SECONDARY: e.button = ev::mouse_button::right; break;
        default: return FALSE;
    }
    e.x = static_cast<int>(event->x_root);
    e.y = static_cast<int>(event->y_root);
    if (self->cb_.icon) self->cb_.icon(e);
    return FALSE;  // the icon's own handling goes on (a press of the menu button opens the menu)
}

void xembed_icon::on_popup_menu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
    auto* self = static_cast<xembed_icon*>(data);
    if (self->cb_.open_menu) self->cb_.open_menu(icon, button, time);
}

gboolean xembed_icon::on_size_changed(GtkStatusIcon* icon, gint size, gpointer data) {
    auto* self = static_cast<xembed_icon*>(data);
    if (self->pixbufs_.empty() || size <= 0) return FALSE;
    GdkPixbuf* best = self->pixbufs_.back();
    for (GdkPixbuf* p : self->pixbufs_) {
        if (gdk_pixbuf_get_width(p) >= size) {
            best = p;
            break;
        }
    }
    if (gdk_pixbuf_get_width(best) == size) {
        gtk_status_icon_set_from_pixbuf(icon, best);
    } else {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(best, size, size, GDK_INTERP_BILINEAR);
        gtk_status_icon_set_from_pixbuf(icon, scaled ? scaled : best);
        if (scaled) g_object_unref(scaled);
    }
    return TRUE;
}

}  // namespace mirv

G_GNUC_END_IGNORE_DEPRECATIONS
