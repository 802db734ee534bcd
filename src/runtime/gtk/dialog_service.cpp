/*
 * Answers the page's dialog commands with GTK dialogs that do not block the main loop. call()
 * builds a dialog, moves the reply into a small heap object, shows the dialog and returns; the
 * response handler later answers through that object and frees it. "open" and "save" share one
 * file chooser path, "message" builds a message box, and another command is answered with a
 * failure at once.
 */
#include "runtime/gtk/dialog_service.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include "runtime/gtk/gtk_platform.hpp"

#ifndef MIRV_AUTOMATION
#define MIRV_AUTOMATION 0
#endif

namespace mirv {

namespace {

// State of one open file chooser, from call() until on_response, which deletes it. `dialog`
// carries the reference its creation gave, and `on_picked` is a copy, so the response does not
// reach back into the service.
struct pending {
    GtkFileChooserNative* dialog;
    ipc_reply reply;
    bool multiple;
    bool directory;
    dialog_service::picked_fn on_picked;
};

// Entries of the wrong type are skipped one by one, so a malformed filter does not stop the dialog
// from opening.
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
                // "png" becomes "*.png", but "*" stays as it is: "*.*" would hide names without a
                // dot.
                gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
            }
        }
        // The chooser takes over the new filter's floating reference, so there is no unref here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// A missing key and a value of another type both read as empty, which the callers treat as not
// given.
std::string str(const json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

bool flag(const json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

// A response other than accept leaves `out` null, so the page receives null for a cancelled
// dialog.
void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* p = static_cast<pending*>(data);
    json out = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The list and its strings belong to the caller: each string is freed once copied, then
        // the list nodes.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        json list = json::array();
        for (GSList* l = files; l; l = l->next) {
            std::string path = static_cast<char*>(l->data);
            if (p->on_picked) p->on_picked(path, p->directory);
            list.push_back(path);
            g_free(l->data);
        }
        g_slist_free(files);
        // With `multiple` the answer is an array even for one file; otherwise it is the bare path.
        if (p->multiple) out = list;
        else if (!list.empty()) out = list[0];
    }
    p->reply(out);
    // A native dialog is not a widget that its parent destroys, so the creation reference is
    // dropped here. The reply lives in `p`, hence the delete comes last.
    g_object_unref(p->dialog);
    delete p;
}

}  // namespace

void dialog_service::call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) {
    // File dialog settings may be nested under "options" or be the arguments themselves.
    const json options = call.args.is_object() && call.args.contains("options") ? call.args["options"] : call.args;
    auto* plat = dynamic_cast<gtk_platform*>(&a.plat());
    GtkWindow* parent = plat ? plat->gtk_window(call.window) : nullptr;

    if (command == "open" || command == "save") {
        bool save = command == "save";
#if MIRV_AUTOMATION
        // Test seam of the automation build only: the end-to-end tests cannot click through a
        // file chooser, so a path named in MIRV_AUTOMATION_DIALOG_ANSWER is "picked" instead,
        // exactly as a user pick: admitted to the file-system scope, then answered.
        if (const char* answer = std::getenv("MIRV_AUTOMATION_DIALOG_ANSWER"); answer && *answer) {
            std::string path = answer;
            bool directory = !save && flag(options, "directory");
            if (on_picked_) on_picked_(path, directory);
            if (!save && flag(options, "multiple")) return reply(json::array({path}));
            return reply(json(path));
        }
#endif
        // Both flags are ignored for "save", which picks a single file name.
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
            // An existing folder is opened as such. For a save, "/tmp/a.txt" opens "/tmp" and
            // fills in the name "a.txt"; a bare "a.txt" has the directory name ".", so only the
            // name is set and the starting folder is left to GTK.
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
        // `reply` is moved from here on; on_response is what answers the page.
        auto* p = new pending{dialog, std::move(reply), multiple, directory, on_picked_};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), p);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return;
    }

    if (command == "message") {
        std::string text = str(call.args, "message");
        std::string title = str(call.args, "title");
        std::string kind = str(call.args, "kind");
        std::string buttons = str(call.args, "buttons");
        std::string ok_label = str(call.args, "okLabel");
        std::string cancel_label = str(call.args, "cancelLabel");
        GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
        // The text goes through "%s" so that percent signs in it are not read as a format. No
        // stock buttons are used, because the labels are set below.
        GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
        bool yes_no = buttons == "YesNo";
        // Another value of `buttons`, or none, gives a single confirming button.
        bool two = yes_no || buttons == "OkCancel";
        if (two) {
            gtk_dialog_add_button(GTK_DIALOG(dlg), !cancel_label.empty() ? cancel_label.c_str() : (yes_no ? "否" : "取消"),
                                  GTK_RESPONSE_CANCEL);
        }
        gtk_dialog_add_button(GTK_DIALOG(dlg), !ok_label.empty() ? ok_label.c_str() : (yes_no ? "是" : "确定"), GTK_RESPONSE_OK);
        struct box {
            ipc_reply reply;
            bool yes_no;
        };
        auto* b = new box{std::move(reply), yes_no};
        // The unary plus turns the captureless lambda into the plain function pointer that
        // G_CALLBACK casts.
        g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                             auto* bx = static_cast<box*>(data);
                             // Closing the window also arrives as a response, and counts as "No"
                             // or "Cancel" like the cancel button.
                             bool ok = response == GTK_RESPONSE_OK;
                             bx->reply(json(ok ? (bx->yes_no ? "Yes" : "Ok") : (bx->yes_no ? "No" : "Cancel")));
                             delete bx;
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         b);
        gtk_widget_show(dlg);
        return;
    }
    reply(fail("plugin:dialog|" + command + ": not supported on this platform"));
}

}  // namespace mirv
