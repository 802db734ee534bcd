#pragma once
// The end-to-end build's stop in the middle of a restore: MIRV_AUTOMATION_RESTORE_STOP names a
// step, the program stops there for good (its tests then end it with SIGKILL, as a crash would),
// and says so with the file "restore-stopped-<step>" in the per-user folder. The steps are those
// of set_restore_step_hook (runtime/store/restore.hpp) and "import": the page's import into the
// staged store, stopped inside its transaction at its 50th task. The program users run has none
// of this (its unit is built empty there).

namespace mirv {

// Reads MIRV_AUTOMATION_RESTORE_STOP and installs the stop it names (nothing when unset).
void install_restore_stop();

}  // namespace mirv
