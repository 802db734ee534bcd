#pragma once
// The tray icon `main`, its menu and the next-task state.
//
// The main page picks its next task and sends it with `tray_next`; the shell keeps only the
// task's id (in `TrayNextState`), shows the page's label as the menu's first line and turns
// the menu's task items into events for the pages, which do the work. A task item names the
// task (and the store file the page read it from) of the menu it belongs to: a menu that stays
// open while the next task changes still acts on the task it shows.

#include <cstdint>
#include <optional>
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
// A menu item was clicked whose meaning the tray no longer knows: nothing was done, and the
// main page says so.
inline constexpr const char* tray_item_gone_event = "mirv://tray-item-gone";
// What the main page tells the tray: its reminders are paused (true) or not (false).
inline constexpr const char* reminders_paused_event = "mirv://reminders-paused";

// What the menu's two switches show: start at login is on; reminders are paused for today.
struct tray_switches {
    bool autostart = false;
    bool paused = false;
};

// Registers `TrayNextState` with the id 0 (start-up). Does nothing when it is already managed.
void manage_tray_next_state(app& a);

// The eleven rows of the tray menu. The two task items are enabled when `next_task` is not 0;
// the first line shows `label` unchanged (also when empty) and is never enabled. "暂停提醒（今天）"
// and "开机自启" are switches whose check marks show `switches`. The task items' ids carry
// `next_task` and `file` (see tray_task_item_id).
std::vector<menu_item> build_tray_menu(std::int64_t next_task, const std::string& label, tray_switches switches = {},
                                       const std::string& file = "");

// The id of a task item ("complete_next" or "postpone_next") of a menu built for `task` read
// from the store file `file` (empty when the page did not say): "complete_next:42:7". Without a
// task (0) it is the item's name alone.
std::string tray_task_item_id(const std::string& item, std::int64_t task, const std::string& file);

// What a task item's id names; nullopt for any other id (a bare item name included).
struct tray_task_item {
    std::string item;
    std::int64_t task = 0;
    std::string file;
};
std::optional<tray_task_item> read_tray_task_item(const std::string& id);

// Creates the tray icon `main` with the menu for no task and the tooltip "今天没安排了", and
// installs the menu and left-click handlers. Called once by the setup hook. The start-at-login
// switch shows what the desktop says at that moment; the pause switch follows the main page's
// "mirv://reminders-paused" from here on.
result<void> create_tray(app& a);

// Start at login was found on or off (read, switched from the tray or from the settings): the
// menu's switch shows it. Safe from any thread; the menu is made again on the event-loop thread
// when the mark changes. Nothing happens before the tray exists.
void set_tray_autostart(app& a, bool on);

// Stores the next task (ids below 1 become 0), rebuilds the menu and sets the tooltip. `file`
// is the store file the page read the task from, as its statements name it ("" when unknown).
// The id is stored only once the new menu is in place, so a failed rebuild never leaves one
// task's label over another task's id. A missing tray icon is not an error.
result<void> tray_next(app& a, std::int64_t task_id, const std::string& label, const std::string& tooltip,
                       const std::string& file = "");

// A menu item was picked. A task item emits the task its menu was built for, with the store
// file when the page named one ({"taskId", "file"}; the id alone otherwise), whatever task was
// sent since: the page acts on that task only where the file is still the one it reads. A click
// the tray could not tell the meaning of (`tray_item_gone`) emits "mirv://tray-item-gone".
void on_tray_menu_event(app& a, const std::string& item_id);

// An event of the icon: a click of the left button, released, shows the main window; every
// other event (other buttons, a press, a double click, the pointer moving) is ignored.
void on_tray_icon_event(app& a, const tray_icon_event& event);

// Hides the widget (its release from the desktop is part of hiding on this platform) and
// repaints the desktop. Used by the quit item.
void hide_widget_window(app& a);

// Every way to end (the quit item, closing the main window without a tray, a signal to end):
// the main page is asked to send the writes it has taken and not yet sent ("mirv://quit-flush");
// once it answers ("mirv://quit-flushed", with what it could not finish, said on standard
// error), or after `quit_flush_wait` without an answer, hide_widget_window, then the event loop
// is asked to end with code 0. After the loop, start-up stops the agent server and runs the
// work the pages already sent before the process ends. Without a main page that listens, it
// ends at once; a second request while the page is asked changes nothing.
void quit_program(app& a);

inline constexpr const char* quit_flush_event = "mirv://quit-flush";
inline constexpr const char* quit_flushed_event = "mirv://quit-flushed";
inline constexpr unsigned quit_flush_wait_ms = 4000;

}  // namespace mirv
