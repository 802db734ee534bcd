// Every `mirv://` app event the pages send or listen to. The native half sends the tray,
// window and agent events; the pages send the rest to each other.

/** Main page → widget: data changed (payload `{}`). */
export const DATA_CHANGED_EVENT = 'mirv://data-changed';
/** Main page → widget: the database is migrated and readable (payload `{}`). */
export const DB_READY_EVENT = 'mirv://db-ready';
/** Main page's settings → widget: show or hide (payload `{visible}`). */
export const WIDGET_VISIBLE_EVENT = 'mirv://widget-visible';
/** Widget → main page: the check mark of a task row (payload `{taskId, file}`: `file` names the file the row was read from). */
export const WIDGET_TOGGLE_EVENT = 'mirv://widget-toggle';
/** Widget → main page: a click on a task row (payload `{taskId, file}`). */
export const WIDGET_OPEN_EVENT = 'mirv://widget-open';
/** Agent server → main page: one of its tools wrote data (no payload). */
export const AGENT_DATA_CHANGED_EVENT = 'mirv://agent-data-changed';
/** Tray → main page: "暂停今日提醒" / resume. */
export const TRAY_PAUSE_EVENT = 'mirv://tray-pause';
/** Tray → main page: flip start at login. */
export const TRAY_AUTOSTART_EVENT = 'mirv://tray-autostart';
/** Tray → main page: "新建任务". */
export const TRAY_NEW_TASK_EVENT = 'mirv://tray-new-task';
/** Tray → main page: "完成这条" (payload: the task id). */
export const TRAY_COMPLETE_NEXT_EVENT = 'mirv://tray-complete-next';
/** Tray → main page: "推迟到明天" (payload: the task id). */
export const TRAY_POSTPONE_NEXT_EVENT = 'mirv://tray-postpone-next';
/** Tray → main page: an item was clicked whose meaning the tray no longer knows; nothing was done (no payload). */
export const TRAY_ITEM_GONE_EVENT = 'mirv://tray-item-gone';
/** Main page → tray: whether reminders are paused (payload: a boolean). */
export const REMINDERS_PAUSED_EVENT = 'mirv://reminders-paused';
/** Native → every page: a window was closed to the tray (sent only while a tray shows the icon). */
export const WINDOW_HIDDEN_EVENT = 'mirv://window-hidden';
/** Native → every page: mirv.db was found damaged, or set aside for a new one (payload `{}`). */
export const STORE_STATE_EVENT = 'mirv://store-state';
/** Native → every page: the file at mirv.db's place may be another one now, or none (payload `{}`). */
export const STORE_FILE_EVENT = 'mirv://store-file';

/** Native → the main page: the program is ending; send what was taken (payload null). */
export const QUIT_FLUSH_EVENT = 'mirv://quit-flush';
/** The main page → native: its statements are answered ({unfinished: texts of those that were not}). */
export const QUIT_FLUSHED_EVENT = 'mirv://quit-flushed';

/** All of them, for checks against the native half's list. */
export const APP_EVENT_NAMES: readonly string[] = [
  DATA_CHANGED_EVENT,
  DB_READY_EVENT,
  WIDGET_VISIBLE_EVENT,
  WIDGET_TOGGLE_EVENT,
  WIDGET_OPEN_EVENT,
  AGENT_DATA_CHANGED_EVENT,
  TRAY_PAUSE_EVENT,
  TRAY_AUTOSTART_EVENT,
  TRAY_NEW_TASK_EVENT,
  TRAY_COMPLETE_NEXT_EVENT,
  TRAY_POSTPONE_NEXT_EVENT,
  TRAY_ITEM_GONE_EVENT,
  REMINDERS_PAUSED_EVENT,
  WINDOW_HIDDEN_EVENT,
  STORE_STATE_EVENT,
  STORE_FILE_EVENT,
  QUIT_FLUSH_EVENT,
  QUIT_FLUSHED_EVENT,
];
