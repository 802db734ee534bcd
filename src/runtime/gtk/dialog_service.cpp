#include "runtime/gtk/dialog_service.hpp"

#include <gtk/gtk.h>

#include "runtime/gtk/gtk_platform.hpp"

namespace mirv {

namespace {

struct pending {
    GtkFileChooserNative* dialog;
    ipc_reply reply;
    bool multiple;
    bool directory;
    dialog_service::picked_fn on_picked;
};

void add_filters(GtkFileChooser* chooser, const json& filters) {
    if (!filters.is_array()) return;
    for (const auto& f : filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
        gtk_file_filter_set_name(filter, name.c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
            for (const auto& e : f["extensions"]) {
                if (!e.is_string()) continue;
                std::string ext = e.get<std::string>();
                gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

std::string str(const json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

bool flag(const json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* p = static_cast<pending*>(data);
    json out = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        json list = json::array();
        for (GSList* l = files; l; l = l->next) {
            std::string path = static_cast<char*>(l->data);
            if (p->on_picked) p->on_picked(path, p->directory);
            list.push_back(path);
            g_free(l->data);
        }
        g_slist_free(files);
        if (p->multiple) out = list;
        else if (!list.empty()) out = list[0];
    }
    p->reply(out);
    g_object_unref(p->dialog);
    delete p;
}

}  // namespace

void dialog_service::call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) {
    const json options = call.args.is_object() && call.args.contains("options") ? call.args["options"] : call.args;
    auto* plat = dynamic_cast<gtk_platform*>(&a.plat());
    GtkWindow* parent = plat ? plat->gtk_window(call.window) : nullptr;

    if (command == "open" || command == "save") {
        bool save = command == "save";
        bool directory = !save && flag(options, "directory");
        bool multiple = !save && flag(options, "multiple");
        std::string title = str(options, "title");
        GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                                                   save ? "保存" : "打开", "取消");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, options.is_object() && options.contains("filters") ? options["filters"] : json());
        std::string def = str(options, "defaultPath");
        if (!def.empty()) {
            if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(chooser, def.c_str());
            } else if (save) {
                gchar* dir = g_path_get_dirname(def.c_str());
                gchar* base = g_path_get_basename(def.c_str());
                if (g_path_is_absolute(def.c_str())) gtk_file_chooser_set_current_folder(chooser, dir);
                gtk_file_chooser_set_current_name(chooser, base);
                g_free(dir);
                g_free(base);
            } else {
                gtk_file_chooser_set_filename(chooser, def.c_str());
            }
        }
        auto* p = new pending{dialog, std::move(reply), multiple, directory, on_picked_};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), p);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return;
    }

    if (command == "message" || command == "ask" || command == "confirm") {
        std::string text = str(call.args, "message");
        std::string title = str(options, "title");
        std::string kind = str(options, "kind");
        GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
        bool question = command != "message";
        GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, question ? GTK_MESSAGE_QUESTION : type,
                                                question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
        auto* r = new ipc_reply(std::move(reply));
        g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                             auto* rep = static_cast<ipc_reply*>(data);
                             (*rep)(json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
                             delete rep;
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         r);
        gtk_widget_show(dlg);
        return;
    }
    reply(fail("plugin:dialog|" + command + ": not supported on this platform"));
}

}  // namespace mirv
