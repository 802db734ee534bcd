#pragma once
// Restoring mirv.db from a backup so that a crash at any moment leaves either the damaged file
// in its place (and the page offers the restore again) or the whole restored store.
//
// The page builds the restored store aside, in `restore_staged_name` beside mirv.db:
// `begin_restore` names that file (and removes what an earlier attempt left there), the page
// migrates it, imports the backup into it, checks that the backup's tasks are in it and closes it.
// `commit_restore` then checks the file itself (integrity check; its journal folded in, so that
// it is one self-contained file, and written to disk), writes the marker `restore_marker_name`
// (through the one atomic write of file_io) naming the staged file, the name the damaged file is
// to get (`mirv-damaged-YYYYMMDD-HHMMSS[-n].db`, free together with its companions' names), the
// damaged file as it is (device, inode, size) with its -wal, -shm and -journal (device, inode),
// and the staged file as it was checked (size, task count); sets the damaged file and its logs
// aside under that name, renames the staged file into mirv.db's place, syncs the folder and
// removes the marker. Records of the replaced file are dropped: the connections on it turn stale
// and open again on the restored file. A rename into mirv.db's place that fails puts the damaged
// file back where it was. Something not the program's that takes a name of the aside set
// meanwhile sends what was moved back, and the whole set gets another free name, which the marker
// records before anything moves there.
//
// `settle_restore` runs at start, before anything opens mirv.db: with a marker it finishes the
// renames (the restored store comes up) when the marker is one of ours (a regular file of this
// user that no one else may write) and everything it names is as it recorded: the staged store
// (this user's) checked again (integrity, size, task count), and a mirv.db there only when it is
// the recorded damaged file. A marker that cannot be read, or is not the user's own, is set aside
// under a name of its own and nothing is moved; so is one that names anything else, or whose
// staged store fails its new check, after what an earlier run had moved of the damaged store
// (the file, its logs: those the marker recorded) went back to mirv.db's names. Without a marker
// it removes a staged file (the damaged file is still in place, and its notice offers the
// restore again). What it did is kept for the pages (`current_restore_standing`).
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

// What begin_restore, commit_restore and a set-aside for an empty store answer while the marker
// of a swap that has begun stands (the next start finishes it): the page offers only a restart.
inline constexpr const char* restore_unfinished = "替换还没有全部完成，重启应用后会接着完成恢复";

// Starts a restore of the store at `db` (a real path, see database_real_path): removes a staged
// file an earlier attempt left, and answers the staged file's path (not made yet: the page's
// SQL bridge makes it). Refused while a marker of an unfinished restore is there.
result<std::filesystem::path> begin_restore(const std::filesystem::path& db);

// Checks the staged file of the running restore and swaps it into `db`'s place (see above);
// answers the damaged file's new path. A failure before the marker was written leaves the
// damaged file where it is (the restore may be tried again); one after it answers
// `restore_unfinished` (what failed goes to `detail`) and leaves the marker: the next start
// finishes the renames. It waits on the disk (an integrity check, fsyncs): run it off the
// event loop. One commit at a time: a second one meanwhile is refused.
result<std::filesystem::path> commit_restore(const std::filesystem::path& db, std::string* detail = nullptr);

// Ends a restore that will not be committed: its staged file goes (unless a marker says the swap
// has begun, or the commit runs), and the agent's writes are let through again.
void abort_restore(const std::filesystem::path& db);

// A restore is under way (begun, neither committed nor aborted; or committed only in part).
bool restore_running();

// A commit runs (nothing else may move the store meanwhile).
bool restore_committing();

// The marker of a swap that has begun stands beside `db`: nothing may take mirv.db's place
// before the next start has finished it.
bool restore_marker_stands(const std::filesystem::path& db);

enum class restore_settled {
    nothing,            // no marker, no staged file
    removed_staged,     // no marker: the staged file of an interrupted restore was removed
    finished,           // a marker: the renames were finished, the restored store is in place
    failed,             // a marker whose renames could not be finished (it stays)
    marker_unreadable,  // a marker that could not be read: set aside, nothing moved
    marker_refused,     // a marker not the user's own, one that names other files (nothing
                        // moved), or a mirv.db that is not the recorded damaged file (nothing
                        // moved: what was set aside of the damaged store stays aside): set aside
    staged_refused,     // the restored store is missing or failed its new check: the damaged
                        // store back in its place (what an earlier run moved of it moved back),
                        // the marker set aside
};

// At start, before anything opens `db` (a real path): finishes or clears an interrupted restore
// (see above). `detail` takes what failed, for the log.
restore_settled settle_restore(const std::filesystem::path& db, std::string* detail = nullptr);

// How the restore stands in this run, for the pages: what settling did at the start, and what
// failed (for the log).
struct restore_standing {
    restore_settled settled = restore_settled::nothing;
    // The name the marker was set aside under: "mirv-restoring-unreadable-YYYYMMDD-HHMMSS[-n].json"
    // for one that could not be read, "mirv-restoring-refused-…" for one refused or whose staged
    // store failed.
    std::string marker;
    std::string detail;
    // The marker of an unfinished swap stands: only a restart helps.
    bool unfinished = false;
    // The name the damaged store has beside mirv.db: where it went (finished), or where a part of
    // it stays (refused: the file or a log an earlier run moved and that could not go back).
    std::string aside;
    // A refusal first moved back to mirv.db's names what an earlier run had set aside.
    bool moved_back = false;
    // What kept the renames from ending (failed): the name of a file in the folder, not the
    // program's, that stands where one of its files must go.
    std::string blocker;
    // The marker was refused because it is not a private file of this user.
    bool foreign_marker = false;
};
restore_standing current_restore_standing();

// The name of `settled` as the pages read it: "", "finished", "failed", "marker_unreadable",
// "marker_refused", "staged_refused" (nothing for a page to say: "").
const char* restore_settled_name(restore_settled settled);

// Called at each named step of commit_restore (and of settle_restore's renames): "checked" (the
// staged file checked, no marker yet), "marked" (the marker written, nothing moved),
// "set-aside-log" (the damaged file's -wal, -shm and -journal moved, the file itself not),
// "set-aside" (the damaged file moved, the staged one not renamed), "renamed" (the restored store
// in place, the marker still there); "moved-back" (what was set aside of the damaged store is
// back at mirv.db's names, the marker unchanged) and "re-marked" (the marker names another free
// aside name, nothing moved there yet) when a name of the aside set was taken.
// For tests: the end-to-end build stops the program at one of them, unit tests throw there.
void set_restore_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace mirv
