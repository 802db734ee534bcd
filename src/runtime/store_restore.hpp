#pragma once
// Restoring mirv.db from a backup so that a crash at any moment leaves either the damaged file
// in its place (and the page offers the restore again) or the whole restored store.
//
// The page builds the restored store aside, in `restore_staged_name` beside mirv.db:
// `begin_restore` names that file (and removes what an earlier attempt left there), the page
// migrates it, imports the backup into it, checks that the backup's tasks are in it and closes it.
// `commit_restore` then checks the file itself (integrity check; its journal folded in, so that
// it is one self-contained file, and written to disk), writes the marker `restore_marker_name`
// naming the staged file and the name the damaged file is to get, sets the damaged file and its
// -wal, -shm and -journal aside under that name, renames the staged file into mirv.db's place,
// syncs the folder and removes the marker. Records of the replaced file are dropped: the
// connections on it turn stale and open again on the restored file.
//
// `settle_restore` runs at start, before anything opens mirv.db: with a marker it finishes the
// renames (the restored store comes up); without one it removes a staged file (the damaged file
// is still in place, and its notice offers the restore again).
//
// From `begin_restore` to `commit_restore` or `abort_restore`, `restore_running` is true: the
// agent server answers its writes with `restore_running_refusal` and writes nothing.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace mirv {

inline constexpr const char* restore_staged_name = "mirv-restoring.db";
inline constexpr const char* restore_marker_name = "mirv-restoring.json";

// What a write of the agent server answers while a restore runs: not saved, try again.
inline constexpr const char* restore_running_refusal = "数据库正在从备份恢复，改动没有保存，请稍后重试";

// How the failures of begin_restore and commit_restore that leave a marker begin: the swap has
// started and the next start finishes it.
inline constexpr const char* restore_unfinished = "unfinished: ";

// Starts a restore of the store at `db` (a real path, see database_real_path): removes a staged
// file an earlier attempt left, and answers the staged file's path (not made yet: the page's
// SQL bridge makes it). Refused while a marker of an unfinished restore is there.
result<std::filesystem::path> begin_restore(const std::filesystem::path& db);

// Checks the staged file of the running restore and swaps it into `db`'s place (see above);
// answers the damaged file's new path. A failure before the marker was written leaves the
// damaged file where it is (the restore may be tried again); one after it leaves the marker, and
// the next start finishes the renames.
result<std::filesystem::path> commit_restore(const std::filesystem::path& db);

// Ends a restore that will not be committed: its staged file goes (unless a marker says the swap
// has begun), and the agent's writes are let through again.
void abort_restore(const std::filesystem::path& db);

// A restore is under way (begun, neither committed nor aborted).
bool restore_running();

enum class restore_settled {
    nothing,         // no marker, no staged file
    removed_staged,  // no marker: the staged file of an interrupted restore was removed
    finished,        // a marker: the renames were finished, the restored store is in place
    failed,          // a marker whose renames could not be finished (left as they are)
};

// At start, before anything opens `db` (a real path): finishes or clears an interrupted restore
// (see above). `detail` takes what failed, for the log.
restore_settled settle_restore(const std::filesystem::path& db, std::string* detail = nullptr);

// Called at each named step of commit_restore: "checked" (the staged file checked, no marker
// yet), "marked" (the marker written, nothing moved), "set-aside-log" (the damaged file's
// -wal, -shm and -journal moved, the file itself not), "set-aside" (the damaged file moved, the
// staged one not renamed), "renamed" (the restored store in place, the marker still there).
// For tests: the end-to-end build stops the program at one of them, unit tests throw there.
void set_restore_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace mirv
