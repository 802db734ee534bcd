// A bare WebKitGTK window, the floor of the start and memory benchmarks: one small page in one
// web view, nothing else. It draws its page the way the program would on this display (on the
// CPU where the GL renderer is a software rasterizer, unless WebKit's drawing switches are set;
// the same code as the program's) and says so on its first line: "drawing cpu|gpu <GL renderer>".
// Once the page has painted (two animation frames) it prints "painted <wall-clock ms>" (the
// page's clock, as the program's pages report their marks) and keeps running until it is ended.
// Given the path of an HTML file, it shows that page instead, which posts its own text to the
// message handler "bare" (printed as "painted <text>"). The window has the size and place of the
// program's main window (1080 x 720, centred).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/gtk/gl_renderer.hpp"
#include "runtime/page_drawing.hpp"

namespace {

const char* page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><h1>bare</h1><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "webkit.messageHandlers.bare.postMessage(String((performance.timeOrigin + performance.now()).toFixed(1)))));"
    "</script></body></html>";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    std::printf("painted %s\n", text ? text : "");
    std::fflush(stdout);
    g_free(text);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
}

// The steps the program marks too, in its words ("mirv-mark <step> <wall-clock ms>" on stderr),
// so that the bench sets the two starts side by side.
void mark(const char* step) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::fprintf(stderr, "mirv-mark %s %.1f\n", step, std::chrono::duration<double, std::milli>(since_epoch).count());
    std::fflush(stderr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) mark("main-page-committed");
    if (event == WEBKIT_LOAD_FINISHED) mark("main-page-loaded");
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    mark("main-window-mapped");
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    mark("process-start");
    gtk_init(&argc, &argv);
    const bool users_choice =
        mirv::drawing_chosen_by_user([](const char* name) -> const char* { return std::getenv(name); });
    const std::string renderer = users_choice ? "" : mirv::display_gl_renderer(gdk_display_get_default());
    if (!users_choice && mirv::drawing_for_renderer(renderer) == mirv::page_drawing::cpu)
        setenv(mirv::cpu_drawing_variable, "1", 1);
    const char* chosen = std::getenv(mirv::cpu_drawing_variable);
    std::printf("drawing %s %s\n", chosen && std::string(chosen) != "0" ? "cpu" : "gpu",
                users_choice ? "(set by the environment)" : renderer.c_str());
    std::fflush(stdout);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1080, 720);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(win, "map-event", G_CALLBACK(on_mapped), nullptr);
    if (argc > 1) {
        char* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
        if (!uri) {
            std::fprintf(stderr, "not a file: %s\n", argv[1]);
            return 1;
        }
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
        g_free(uri);
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);
    }
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
