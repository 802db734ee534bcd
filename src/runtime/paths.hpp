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

}  // namespace mirv
