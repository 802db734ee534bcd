#pragma once
// The context menu of a window's web view: of WebKit's own menu only the editing items stay
// (cut, copy, paste, select all, the input methods, spelling and emoji). Every other item is a
// browser's (back, forward, reload, stop, opening, copying or downloading what a link or an
// element points to, a link to the selected text, media controls, the inspector, items WebKit
// adds later): the pages are the program's own, a reload would drop what a page holds unsaved,
// and there is nowhere to go back to. A menu with nothing left is not shown at all.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace mirv {

// Whether WebKit's item of this action is one of the editing items that stay.
bool editing_context_action(WebKitContextMenuAction action);

// Takes every item but the editing ones out of `menu` (its submenus' too), and the separators
// that no longer separate anything.
void drop_browser_items(WebKitContextMenu* menu);

// What a shown menu holds: the captions of its items (mnemonic marks removed; a separator as
// "-"), empty when no menu is shown.
using context_menu_report = std::function<void(const std::vector<std::string>& captions)>;

// Every context menu of `view` goes without the browser's items; `report` (may be empty) hears
// of each.
void keep_browser_items_out(WebKitWebView* view, context_menu_report report);

}  // namespace mirv
