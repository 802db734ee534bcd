/*
 * Trims WebKit's context menu in place before it is shown and tells the caller what is left. The
 * handler connected to the view strips the menu first and only then counts and reads its items, so
 * the report and the decision to show it both rest on the trimmed menu.
 */
#include "runtime/gtk/gtk_context_menu.hpp"

namespace mirv {

namespace {

// An item without an action or label gives an empty caption. A doubled underscore stands for a
// literal one and a single one is dropped: "_Save__as" becomes "Save_as".
std::string caption_of(WebKitContextMenuItem* item) {
    if (webkit_context_menu_item_is_separator(item)) return "-";
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    const char* label = action ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::string out;
    for (const char* c = label ? label : ""; *c; ++c) {
        if (*c == '_' && c[1] == '_') {
            out += '_';
            ++c;
        } else if (*c != '_') {
            out += *c;
        }
    }
    return out;
}

struct menu_hook {
    context_menu_report report;
};

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    drop_browser_items(menu);
    const bool empty = webkit_context_menu_get_n_items(menu) == 0;
    if (auto* hook = static_cast<menu_hook*>(data); hook->report) {
        std::vector<std::string> captions;
        for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next)
            captions.push_back(caption_of(WEBKIT_CONTEXT_MENU_ITEM(it->data)));
        hook->report(captions);
    }
    return empty ? TRUE : FALSE;  // TRUE: no menu at all
}

}  // namespace

// An allow list: whatever is not named here, custom items included, falls to the default and is
// removed.
bool editing_context_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
        case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
        case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
        case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
        case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE: return true;
        default: return false;
    }
}

void drop_browser_items(WebKitContextMenu* menu) {
    // Removal waits until the walk is over, since taking an item out changes the list being
    // walked.
    std::vector<WebKitContextMenuItem*> gone;
    bool after_item = false;  // an item that stays came since the last separator kept
    WebKitContextMenuItem* pending_separator = nullptr;
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        // With Copy, separator, Reload, separator, Paste, the first separator becomes pending,
        // Reload goes, the second separator goes because one is already pending, and Paste
        // confirms the first: Copy, separator, Paste remain.
        if (webkit_context_menu_item_is_separator(item)) {
            // A separator stays only between two items that stay.
            if (!after_item || pending_separator)
                gone.push_back(item);
            else
                pending_separator = item;
            continue;
        }
        if (WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item)) drop_browser_items(sub);
        if (!editing_context_action(webkit_context_menu_item_get_stock_action(item))) {
            gone.push_back(item);
            continue;
        }
        after_item = true;
        pending_separator = nullptr;
    }
    // Still pending here means that no kept item followed it, so it would end the menu.
    if (pending_separator) gone.push_back(pending_separator);
    for (WebKitContextMenuItem* item : gone) webkit_context_menu_remove(menu, item);
}

void keep_browser_items_out(WebKitWebView* view, context_menu_report report) {
    // The connection owns the hook: GLib runs the destroy callback when the handler is
    // disconnected or the view goes away, so the hook outlives every emission.
    g_signal_connect_data(
        view, "context-menu", G_CALLBACK(&on_context_menu), new menu_hook{std::move(report)},
        [](gpointer data, GClosure*) { delete static_cast<menu_hook*>(data); }, GConnectFlags(0));
}

}  // namespace mirv
