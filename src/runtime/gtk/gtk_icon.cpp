/*
 * Decodes in-memory PNG images into pixbufs and makes them GTK's default window icons, skipping
 * any that fail to decode.
 */
#include "runtime/gtk/gtk_icon.hpp"

#include <gtk/gtk.h>

namespace mirv {

std::vector<GdkPixbuf*> icon_pixbufs(std::span<const icon_image> images) {
    std::vector<GdkPixbuf*> out;
    for (const auto& image : images) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) continue;
        bool written = gdk_pixbuf_loader_write(loader, image.png, image.png_size, nullptr);
        // Closing ends the decoding, so a truncated image may fail only here.
        bool closed = gdk_pixbuf_loader_close(loader, nullptr);
        GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        // The loader owns its pixbuf; this extra reference outlives the unref below.
        if (pixbuf) out.push_back(GDK_PIXBUF(g_object_ref(pixbuf)));
        g_object_unref(loader);
    }
    return out;
}

void set_default_window_icon(std::span<const icon_image> images) {
    GList* list = nullptr;
    for (GdkPixbuf* pixbuf : icon_pixbufs(images)) list = g_list_append(list, pixbuf);
    if (list) gtk_window_set_default_icon_list(list);
    // GTK keeps its own references, so ours are dropped here.
    g_list_free_full(list, g_object_unref);
}

}  // namespace mirv
