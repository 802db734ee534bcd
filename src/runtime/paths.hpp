#pragma once
// The per-user folder: application data and application configuration are one folder,
// ${XDG_DATA_HOME:-$HOME/.local/share}/com.volenix.mirv. Resolving it creates nothing.

#include <filesystem>

#include "runtime/result.hpp"

namespace mirv {

inline constexpr const char* app_identifier = "com.volenix.mirv";

// Fails with "no app data dir" when neither XDG_DATA_HOME nor HOME gives an absolute folder.
result<std::filesystem::path> app_data_dir();
inline result<std::filesystem::path> app_config_dir() { return app_data_dir(); }

// Makes `dir` with every missing parent; each folder made is the user's alone (0700).
// Answers 0, or the errno of the step that failed (ENOTDIR when `dir` is no folder).
int make_private_dirs(const std::filesystem::path& dir);

// The per-user folder holds every task: it is made when missing (0700), and when it is there
// as a folder of this user that others may enter, it is tightened to 0700. A link in its
// place is left as the user set it. Answers the folder.
result<std::filesystem::path> ensure_private_app_data_dir();

}  // namespace mirv
