#pragma once
// How mirv.db stands, for the pages (runtime/store/database_file.hpp keeps it):
//
//   store_status     {path}  -> {state, checked, cause, owner, user, part, restore}
//                               state: "ok", "read_only", "damaged" or "unusable"; checked: the
//                               integrity check has answered; cause: as database_status has it
//                               ("" when ok; "busy": another program holds the file, and the
//                               pages and the agent wait for it); part: the companion the cause
//                               concerns ("-wal", "-shm", "-journal"; "" for mirv.db itself);
//                               owner: the file owner's user name (other_owner); user: the user
//                               the program runs as; restore: {unfinished, settled, marker, aside, movedBack,
//                               blocker, foreignMarker} as restore_standing has them
//                               (runtime/store/restore.hpp), settled by restore_settled_name
//   store_set_aside  {path}  -> the new path of a damaged file, moved aside with its WAL so that
//                               a new store can be made in its place; refused with
//                               `restore_unfinished` while the marker of a swap stands
//   store_restore_begin  {path} -> the path of the file the restored store is built in (the
//                               file at path must be damaged)
//   store_restore_commit {path} -> checks that file and puts it in the damaged file's place;
//                               answers the damaged file's new path, or exactly
//                               `restore_unfinished` once the swap has begun and not ended (the
//                               next start finishes it)
//   store_restore_abort  {path} -> null; an attempt that will not be committed ends
// The set-aside and the three restore commands are the main window's alone. They
// remove, rename and sync files: they run on a worker of their own, one at a time in the order
// asked, and answer when done; the windows go on meanwhile.
//
// The event "mirv://store-state" (payload {}) tells every page whenever how a store stands may
// have changed (on_database_status_change); a page asks `store_status` again then.

#include <chrono>

#include "runtime/app.hpp"

namespace mirv {

inline constexpr const char* store_state_event = "mirv://store-state";

// Registers the commands, and makes `a` the application that tells its pages (one at a time:
// a later call takes over).
void register_store_commands(app& a);
// No application tells the pages any more (call before it goes).
void stop_store_events();
// Waits, at most `timeout`, for the commands' work that runs off the event loop (a restore's
// commit, a set-aside) to end; false when some still runs. Called when the program ends.
bool wait_store_work(std::chrono::milliseconds timeout);

}  // namespace mirv
