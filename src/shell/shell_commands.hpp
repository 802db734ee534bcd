#pragma once
// The shell's own IPC commands for the tray, the crash log, the automatic-backup store and the
// first-run marker: tray_next, log_crash, crash_status, crash_export, onboarding_status,
// onboarding_mark, auto_backup_list, auto_backup_write, auto_backup_open, auto_backup_delete.

#include "runtime/app.hpp"

namespace mirv {

// Adds the ten commands to the registry. Each reads its arguments in the registry table's
// order; `crash_export` writes only where `set_crash_export_check` allows (crash_log.hpp).
void register_shell_commands(app& a);

// Refuses a call that is not from the main window's own page (the commands that belong to it:
// the tray's next task, the automatic backups, moving or replacing the store).
result<void> main_window_only(const ipc_call& call);

}  // namespace mirv
