#pragma once
// Small file operations for the program's own files. Errors are the operating system's text for
// the failing operation, e.g. "No such file or directory (os error 2)".

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace mirv {

// "{strerror text} (os error {n})".
std::string os_error_text(int errnum);

// Creates `dir` with any missing parents, each the user's alone (0700).
result<void> create_dir_all(const std::filesystem::path& dir);

// Creates or replaces `path` with `data` (a new file is the user's alone, 0600).
result<void> write_file(const std::filesystem::path& path, std::string_view data);

// Who may read a file that write_file_replacing writes.
enum class file_access {
    owner_only,  // 0600 whatever the umask: the per-user folder's files
    as_umask,    // a new file as the umask allows (0666 less it); a file there keeps its mode
};

// Writes `data` to a new file beside `path` (created here, no link followed), flushes it to
// disk and renames it over `path`, so a crash leaves either the old file or the new one, never
// half of one. On failure nothing is left beside `path`.
result<void> write_file_replacing(const std::filesystem::path& path, std::string_view data,
                                  file_access access = file_access::owner_only);

// The whole file as bytes.
result<std::string> read_file(const std::filesystem::path& path);

}  // namespace mirv
