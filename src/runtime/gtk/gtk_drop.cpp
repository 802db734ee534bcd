#include "runtime/gtk/gtk_drop.hpp"

#include <cstring>

namespace mirv {

namespace {

// Kept on the drag's context, which lives as long as the drag: the paths its data named, and
// where the drop stands (the web view asks for the data when the drag enters, so the data and
// the drop come in either order).
constexpr const char* paths_key = "mirv-dropped-paths";
constexpr const char* stage_key = "mirv-drop-stage";
enum drop_stage { dragging = 0, dropped = 1, delivered = 2 };

struct drop_watch {
    dropped_paths_handler on_drop;
};

bool local_host(const char* host) {
    return !host || !*host || std::strcmp(host, "localhost") == 0 || std::strcmp(host, g_get_host_name()) == 0;
}

void deliver(GdkDragContext* context, drop_watch* watch) {
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(context), stage_key)) != dropped) return;
    auto* paths = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(context), paths_key));
    if (!paths) return;
    g_object_set_data(G_OBJECT(context), stage_key, GINT_TO_POINTER(delivered));
    if (!paths->empty() && watch->on_drop) watch->on_drop(*paths);
}

void on_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                      gpointer watch) {
    if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
    auto* paths = new std::vector<std::string>();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri; ++uri) {
            gchar* host = nullptr;
            gchar* path = g_filename_from_uri(*uri, &host, nullptr);
            if (path && local_host(host)) paths->emplace_back(path);
            g_free(path);
            g_free(host);
        }
        g_strfreev(uris);
    }
    g_object_set_data_full(G_OBJECT(context), paths_key, paths,
                           [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
    deliver(context, static_cast<drop_watch*>(watch));
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer watch) {
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(context), stage_key)) == dragging)
        g_object_set_data(G_OBJECT(context), stage_key, GINT_TO_POINTER(dropped));
    deliver(context, static_cast<drop_watch*>(watch));
    return FALSE;  // the web view handles the drop itself
}

}  // namespace

void watch_file_drops(WebKitWebView* view, dropped_paths_handler on_drop) {
    auto* watch = new drop_watch{std::move(on_drop)};
    // Connected before the view's own handlers run, so both see every drag.
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&on_data_received), watch);
    g_signal_connect_data(
        view, "drag-drop", G_CALLBACK(&on_drag_drop), watch,
        [](gpointer w, GClosure*) { delete static_cast<drop_watch*>(w); }, GConnectFlags(0));
}

}  // namespace mirv
