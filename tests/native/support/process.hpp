#pragma once
// Runs a command-line tool for a test (minisign, openssl): found on PATH, started in `dir`,
// with no input and its output thrown away. True when it ran and exited with status 0.

#include <glib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mirv::test_support {

inline bool run_tool(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    std::vector<char*> argv;
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    gint status = -1;
    GError* err = nullptr;
    gboolean ok = g_spawn_sync(dir.c_str(), argv.data(), nullptr,
                               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                        G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
                               nullptr, nullptr, nullptr, nullptr, &status, &err);
    if (err) g_error_free(err);
    return ok && g_spawn_check_wait_status(status, nullptr);
}

}  // namespace mirv::test_support
