/*
 * Shows GTK file choosers and message boxes and turns their responses into plain results. The file
 * chooser and the ordinary message box return as soon as they are on screen; the caller's callback
 * moves to the heap, is run by the response handler from the main loop, and is freed there
 * together with the dialog. The waiting variant instead blocks in a nested main loop and reports
 * nothing back. Both message boxes share one builder and differ in the kind they fall back to.
 */
#include "runtime/gtk/gtk_dialogs.hpp"

#include <cstdlib>

#ifndef MIRV_AUTOMATION
#define MIRV_AUTOMATION 0
#endif

namespace mirv {

namespace {

using picked_fn = std::function<void(std::optional<std::vector<std::string>>)>;

// Carries one open chooser from the call that shows it to its response. It holds the reference to
// the dialog that the creating call returned, which nothing else releases.
struct pending {
    GtkFileChooserNative* dialog;
    picked_fn done;
};

// Entries of the wrong type are skipped, and a missing name becomes an empty one. Extensions come
// without a dot: "png" turns into the pattern "*.png", while "*" is passed on as it is and matches
// every file. The chooser takes ownership of each filter added.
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

// Only an accepted dialog yields a list; cancelling or closing it yields an empty optional, so the
// caller can tell the two apart.
void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* p = static_cast<pending*>(data);
    std::optional<std::vector<std::string>> out;
    if (response == GTK_RESPONSE_ACCEPT) {
        out.emplace();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        // Each name is copied into a string and then freed; the list's own nodes are freed
        // separately afterwards.
        for (GSList* l = files; l; l = l->next) {
            out->push_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(files);
    }
    // The callback runs before the cleanup, and the record goes last because the line before still
    // reads the dialog from it.
    p->done(std::move(out));
    g_object_unref(p->dialog);
    delete p;
}

}  // namespace

void gtk_dialogs::pick(const std::string& window, const file_dialog_request& request, picked_fn done) {
#if MIRV_AUTOMATION
    // Test seam of the automation build only: the end-to-end tests cannot click through a
    // file chooser, so a path named in MIRV_AUTOMATION_DIALOG_ANSWER is "picked" instead,
    // exactly as a user pick.
    if (const char* answer = std::getenv("MIRV_AUTOMATION_DIALOG_ANSWER"); answer && *answer)
        return done(std::vector<std::string>{answer});
#endif
    GtkWindow* parent = parent_of_ ? parent_of_(window) : nullptr;
    // Saving wins over choosing a folder when a request sets both.
    GtkFileChooserAction action =
        request.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                     : (request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                               parent, action, request.save ? "保存" : "打开", "取消");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.ask_replace ? TRUE : FALSE);
    add_filters(chooser, request.filters);
    const std::string& def = request.default_path;
    if (!def.empty()) {
        // An existing folder is simply opened. For a save, "/home/me/a.txt" opens "/home/me" and
        // proposes "a.txt", whether or not that file exists; a bare "a.txt" has "." as its
        // directory, so only the name is proposed and the chooser keeps its own folder. For
        // opening, the path itself is preselected.
        if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, def.c_str());
        } else if (request.save) {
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
    // From here the record owns both the dialog and the callback, until the response handler
    // releases them.
    auto* p = new pending{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), p);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

// A modal message dialog without buttons: its kind ("error", "warning", "info"; else `otherwise`),
// title, message and detail.
GtkWidget* new_message_dialog(GtkWindow* parent, const message_dialog_request& request, GtkMessageType otherwise) {
    const std::string& kind = request.kind;
    GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                          : kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "info"    ? GTK_MESSAGE_INFO
                                              : otherwise;
    // The text goes through "%s" so that a percent sign in a message or path is not read as a
    // format directive.
    GtkWidget* dlg =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", request.message.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dlg), request.title.c_str());
    if (!request.detail.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", request.detail.c_str());
    return dlg;
}

}  // namespace

// Returns at once, with the answer arriving later through the callback. Any button set other than
// "YesNo" and "OkCancel" gets the single confirming button, and custom labels replace the default
// captions without changing the responses.
void gtk_dialogs::message(const std::string& window, const message_dialog_request& request,
                          std::function<void(bool)> done) {
    GtkWindow* parent = parent_of_ ? parent_of_(window) : nullptr;
    GtkWidget* dlg = new_message_dialog(parent, request, GTK_MESSAGE_INFO);
    bool yes_no = request.buttons == "YesNo";
    bool two = yes_no || request.buttons == "OkCancel";
    if (two) {
        gtk_dialog_add_button(GTK_DIALOG(dlg),
                              !request.cancel_label.empty() ? request.cancel_label.c_str() : (yes_no ? "否" : "取消"),
                              GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dlg),
                          !request.ok_label.empty() ? request.ok_label.c_str() : (yes_no ? "是" : "确定"),
                          GTK_RESPONSE_OK);
    // The callback must outlive this call, so it moves to the heap and the response handler
    // deletes it.
    auto* box = new std::function<void(bool)>(std::move(done));
    // Only the confirming button counts as true. Cancel and closing the window, which sends a
    // different response, both give false, even when there is just one button.
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* answer = static_cast<std::function<void(bool)>*>(data);
                         (*answer)(response == GTK_RESPONSE_OK);
                         delete answer;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     box);
    gtk_widget_show(dlg);
}

// Blocks the caller until the user dismisses the box. An unknown kind is shown as an error here,
// not as information.
void gtk_dialogs::message_and_wait(const message_dialog_request& request) {
    GtkWidget* dlg = new_message_dialog(nullptr, request, GTK_MESSAGE_ERROR);
    // The paths and commands in it can be copied.
    GList* labels =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dlg))));
    for (GList* l = labels; l; l = l->next)
        if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
    // Frees only the list; the labels still belong to the message area.
    g_list_free(labels);
    gtk_dialog_add_button(GTK_DIALOG(dlg), !request.ok_label.empty() ? request.ok_label.c_str() : "确定",
                          GTK_RESPONSE_OK);
    // Without a parent window to sit over, the box is centred on the screen and kept above other
    // windows so that it is noticed.
    gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    (void)gtk_dialog_run(GTK_DIALOG(dlg));
    // Destroying the box only queues work for the display. Draining the pending events lets it
    // disappear even if the caller does not go back to a main loop.
    gtk_widget_destroy(dlg);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace mirv
