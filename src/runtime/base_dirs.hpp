#pragma once
// The folders that the base-directory variables of the file-system scopes name ("$APPDATA",
// "$DOCUMENT", ...), on Linux:
//
//   $APPCONFIG, $APPDATA, $APPLOCALDATA  the per-user folder (app_data_dir(), one folder)
//   $APPCACHE     ${XDG_CACHE_HOME:-~/.cache}/com.volenix.mirv
//   $APPLOG       ${XDG_STATE_HOME:-~/.local/state}/com.volenix.mirv
//   $CACHE        ${XDG_CACHE_HOME:-~/.cache}
//   $CONFIG       ${XDG_CONFIG_HOME:-~/.config}
//   $DATA, $LOCALDATA  ${XDG_DATA_HOME:-~/.local/share}
//   $LOG          ${XDG_STATE_HOME:-~/.local/state}
//   $HOME         $HOME
//   $DESKTOP $DOCUMENT $DOWNLOAD $AUDIO $PICTURE $PUBLIC $TEMPLATE $VIDEO
//                 the XDG user folders (user-dirs.dirs, then the XDG_*_DIR variable, then
//                 ~/Desktop, ~/Documents, ~/Downloads, ~/Music, ~/Pictures, ~/Public,
//                 ~/Templates, ~/Videos)
//   $EXE          ${XDG_BIN_HOME:-~/.local/bin}
//   $FONT         ${XDG_DATA_HOME:-~/.local/share}/fonts
//   $RESOURCE     the folder of the running executable
//   $RUNTIME      $XDG_RUNTIME_DIR
//   $TEMP         $TMPDIR, else /tmp
//
// Only absolute values of the environment variables count. Resolving creates nothing.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace mirv {

// The 24 family names in byte order ("appcache" ... "video").
const std::vector<std::string>& base_directory_families();

// The folder of a family ("appdata") or variable ("$APPDATA"). Fails with "no app data dir"
// for the application folders when the per-user folder cannot be resolved, and with
// "unknown path: $VAR" when another folder cannot be, or the name is not a family.
result<std::filesystem::path> base_directory(std::string_view family_or_variable);

// The per-user folder (app_data_dir()) with every link resolved, the folders above it included:
// where its files really are. Fixed by the first call that finds the folder there (start-up
// makes it and asks at once), so that a link changed while the program runs does not move the
// store under it; asked again only when the per-user folder itself is named anew (another
// XDG_DATA_HOME). Fails when the folder is not there or cannot be resolved.
result<std::filesystem::path> real_app_data_dir();

}  // namespace mirv
