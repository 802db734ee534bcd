#pragma once
// How mirv.db stands, for the pages (runtime/database_file.hpp keeps it):
//
//   store_status     {path}  -> {state, checked, cause, owner, user, part, restore}
//                               state: "ok", "read_only", "damaged" or "unusable"; cause:
//                               "", "read_only_file", "read_only_disk", "other_owner",
//                               "no_permission", "link", "damaged", "unchecked" or "busy" (another
//                               program holds the file: the pages and the agent wait for it);
//                               owner: the file owner's user name
//                               (other_owner); user: the user the program runs as;
//                               restore: {unfinished, settled, marker}: unfinished is true while the
//                               marker of a swap that has begun stands (only a restart finishes
//                               it); settled is what the start did with an interrupted restore:
//                               "" (nothing to say), "finished", "failed" (the marker stays),
//                               "marker_unreadable", "marker_refused" or "staged_refused" (the
//                               marker set aside under the name `marker`, nothing moved)
//   store_set_aside  {path}  -> the new path of a damaged file, moved aside with its WAL so that
//                               a new store can be made in its place (main window only); refused
//                               with `restore_unfinished` while the marker of a swap stands
//   store_restore_begin  {path} -> the path of the file the restored store is built in (the
//                               file at path must be damaged; main window only)
//   store_restore_commit {path} -> checks that file and puts it in the damaged file's place;
//                               answers the damaged file's new path (main window only), or
//                               exactly `restore_unfinished` once the swap has begun and not
//                               ended (the next start finishes it)
//   store_restore_abort  {path} -> null; an attempt that will not be committed ends (main window only)
// (runtime/store_restore.hpp tells how a crash at any step is made good at the next start.) The
// set-aside and the three restore commands remove, rename and sync files: they run on a worker of
// their own, one at a time in the order asked, and answer when done; the windows go on meanwhile.
//
// The event "mirv://store-state" (payload {}) tells every page when a file's integrity check has
// answered, a file was found damaged, or one was set aside, held by another program or let go;
// a page asks `store_status` again then.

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
