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

// The same written a piece at a time: the pieces go to a new file beside `path`, which takes
// the place of `path` only on commit (flushed to disk, then renamed). Until then `path` is as
// it was; an abort, a failed piece or the end of the object without a commit removes the new
// file.
class replacing_file {
public:
    static result<replacing_file> create(const std::filesystem::path& path,
                                         file_access access = file_access::owner_only);
    replacing_file(replacing_file&& other) noexcept;
    replacing_file& operator=(replacing_file&&) = delete;
    replacing_file(const replacing_file&) = delete;
    replacing_file& operator=(const replacing_file&) = delete;
    ~replacing_file() { abort(); }

    // A failure removes the new file; every later call then fails.
    result<void> append(std::string_view data);
    result<void> commit();
    void abort();

    const std::filesystem::path& target() const { return path_; }
    const std::filesystem::path& temporary() const { return tmp_; }

private:
    replacing_file(std::filesystem::path path, std::filesystem::path tmp, int fd)
        : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
    std::filesystem::path path_;
    std::filesystem::path tmp_;
    int fd_ = -1;  // -1 once committed or aborted
};

// The whole file as bytes.
result<std::string> read_file(const std::filesystem::path& path);

}  // namespace mirv
