#pragma once
// The tray icon `main`, its menu and the next-task state.
//
// The main page picks its next task and sends it with `tray_next`; the shell keeps only the
// task's id (in `TrayNextState`), shows the page's label as the menu's first line and turns
// the menu's task items into events for the pages, which do the work.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/state.hpp"

namespace mirv {

// The next task's id; 0 means none, never negative. Written by `tray_next`, read by the menu.
struct TrayNextState {
    guarded<std::int64_t> id{0};
};

inline constexpr const char* tray_icon_id = "main";
inline constexpr const char* tray_no_task_text = "今天没安排了";

// What the menu's items tell the pages.
inline constexpr const char* tray_new_task_event = "mirv://tray-new-task";
inline constexpr const char* tray_pause_event = "mirv://tray-pause";
inline constexpr const char* tray_autostart_event = "mirv://tray-autostart";
inline constexpr const char* tray_complete_next_event = "mirv://tray-complete-next";
inline constexpr const char* tray_postpone_next_event = "mirv://tray-postpone-next";

// Registers `TrayNextState` with the id 0 (start-up). Does nothing when it is already managed.
void manage_tray_next_state(app& a);

// The eleven rows of the tray menu. The two task items are enabled when `next_task` is not 0;
// the first line shows `label` unchanged (also when empty) and is never enabled.
std::vector<menu_item> build_tray_menu(std::int64_t next_task, const std::string& label);

// Creates the tray icon `main` with the menu for no task and the tooltip "今天没安排了", and
// installs the menu and left-click handlers. Called once by the setup hook.
result<void> create_tray(app& a);

// Stores the next task (ids below 1 become 0), rebuilds the menu and sets the tooltip.
// The id is stored only once the new menu is in place, so a failed rebuild never leaves one
// task's label over another task's id. A missing tray icon is not an error.
result<void> tray_next(app& a, std::int64_t task_id, const std::string& label, const std::string& tooltip);

// A menu item was picked.
void on_tray_menu_event(app& a, const std::string& item_id);

// An event of the icon: a click of the left button, released, shows the main window; every
// other event (other buttons, a press, a double click, the pointer moving) is ignored.
void on_tray_icon_event(app& a, const tray_icon_event& event);

// Hides the widget (its release from the desktop is part of hiding on this platform) and
// repaints the desktop. Used by the quit item.
void hide_widget_window(app& a);

}  // namespace mirv
