#pragma once
// Small file operations for the program's own files. Errors are the operating system's text for
// the failing operation, e.g. "No such file or directory (os error 2)".

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace mirv {

// "{strerror text} (os error {n})".
std::string os_error_text(int errnum);

// Creates `dir` with any missing parents, each the user's alone (0700).
result<void> create_dir_all(const std::filesystem::path& dir);

// Something is at `p` (looked at with lstat, no link followed). What cannot be looked at counts
// as there: it is not ours to take.
bool path_taken(const std::filesystem::path& p);

// Renames `from` to `to` without ever replacing what is at `to`; 0 or the errno (EEXIST when
// something is there). Where the kernel or the file system has no such rename (ENOSYS, EINVAL,
// or EPERM from a system-call filter), rename_by_link.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same without that rename, each step of which fails rather than replace anything: a file
// (or a link, a FIFO, anything but a folder) gets its new name as a second link, and then loses
// its old one; a folder renamed onto an empty folder made for it. A kill between the two steps
// leaves a file under both names (a folder under its old one, and the empty folder). A file
// system without hard links answers the link's error, and nothing is renamed.
int rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates or replaces `path` with `data` (a new file is the user's alone, 0600).
result<void> write_file(const std::filesystem::path& path, std::string_view data);

// Who may read a file that write_file_replacing writes.
enum class file_access {
    owner_only,  // 0600 whatever the umask: the per-user folder's files
    as_umask,    // a new file as the umask allows (0666 less it); a file there keeps its mode
};

// Writes `data` to a new file beside `path` (created here, no link followed), flushes it to
// disk, renames it over `path` and flushes the folder, so a crash leaves either the old file or
// the new one, never half of one, and a power loss after the answer keeps the new one. On
// failure nothing is left beside `path`.
result<void> write_file_replacing(const std::filesystem::path& path, std::string_view data,
                                  file_access access = file_access::owner_only);

// The same written a piece at a time: the pieces go to a new file beside `path`, which takes
// the place of `path` only on commit (flushed to disk, renamed, the folder flushed). Until then
// `path` is as it was; an abort, a failed piece or the end of the object without a commit
// removes the new file.
//
// The new file is named "." + the target's name + ".tmp-" + process id + "-" + a number, and
// its writer holds a lock on it (flock) while it lives; this run also knows the names of its own
// writers' files, from before each file is made until it is renamed or removed. A file of that
// name that is not one of this run's writers' and that nobody holds is one a process that ended
// (a crash, a kill) left behind, which remove_stale_temporaries removes. When a ledger is set
// (set_temporary_ledger), each new file is noted there until its commit or abort (a note named
// process id + "-" + the number, holding the file's path), so that those left in any folder are
// found again at the next start.
struct temporary_ledger;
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
    replacing_file(std::filesystem::path path, std::filesystem::path tmp,
                   std::shared_ptr<const temporary_ledger> ledger, std::string note, std::string live, int fd)
        : path_(std::move(path)),
          tmp_(std::move(tmp)),
          ledger_(std::move(ledger)),
          note_(std::move(note)),
          live_(std::move(live)),
          fd_(fd) {}
    void forget_note();
    std::filesystem::path path_;
    std::filesystem::path tmp_;
    std::shared_ptr<const temporary_ledger> ledger_;  // where its note is
    std::string note_;                                // its note's name in the ledger; empty when none was written
    std::string live_;                                // its name among this run's writers' (until committed or aborted)
    int fd_ = -1;                                     // -1 once committed or aborted
};

// The whole file as bytes.
result<std::string> read_file(const std::filesystem::path& path);

// A small file of the program's own (a note, a marker) as one descriptor read it: opened without
// following a link and without waiting (a FIFO in its place is not read), with what fstat said of
// that descriptor (its owner and mode, for a caller that trusts only the user's own files).
// `dirfd` is the folder `name` lies in (AT_FDCWD: `name` is a path). Nothing when it is not a
// regular file of at most `limit` bytes or cannot be read whole.
struct small_file {
    std::string text;
    struct stat st {};
};
std::optional<small_file> read_small_file(int dirfd, const std::string& name, std::size_t limit);

// Flushes the entries of folder `dir` to disk, after a file in it was created or renamed. A
// file system that cannot flush a folder (EINVAL, ENOTSUP, EROFS) or a folder this process may
// not open for reading (EACCES) is no failure: there is nothing more to do there.
result<void> sync_directory(const std::filesystem::path& dir);

// Writes what is cached of the file at `path` (no link followed) to disk. Never for a file
// SQLite may hold: closing the descriptor would drop the process's locks on it.
result<void> sync_file(const std::filesystem::path& path);

// True for the name of a temporary file of replacing_file ("." + name + ".tmp-" + digits +
// "-" + digits).
bool is_replacing_temporary_name(std::string_view name);

// Removes the temporary files of replacing_file in `dir` that no writer holds, and answers how
// many went. This run's writers' files always stay, also the instant before their lock is taken;
// one that an earlier process with the same id left goes.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

// Where replacing_file notes its temporary files from now on: the folder `dir` (made when
// missing, 0700), opened without following a link, which must be a folder of this user (a
// link or anything else in its place is refused and left as it is: no notes are kept then).
// An empty path stops the notes.
result<void> set_temporary_ledger(const std::filesystem::path& dir);

// True for the name of a note of the ledger (process id + "-" + a number).
bool is_ledger_note_name(std::string_view name);

// Once at start, with the ledger set: for each note that is not one of this run's writers' (named
// as the notes are, a regular file), removes the temporary file it names (in whichever folder it
// lies) when that is a file of replacing_file's naming for this very note that no writer holds,
// and then the note; answers how many files went. Nothing else in the ledger's folder is read or
// removed. It may run beside this run's writers, and may wait on the folders the notes name (a
// network share): call it off the event loop.
std::size_t sweep_temporary_ledger();

}  // namespace mirv
