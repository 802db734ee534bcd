#pragma once
// How mirv.db stands, for the pages (runtime/database_file.hpp keeps it):
//
//   store_status     {path}  -> {state, checked, cause, owner, user}
//                               state: "ok", "read_only", "damaged" or "unusable"; cause:
//                               "", "read_only_file", "read_only_disk", "other_owner",
//                               "no_permission", "link" or "damaged"; owner: the file owner's user name
//                               (other_owner); user: the user the program runs as
//   store_set_aside  {path}  -> the new path of a damaged file, moved aside with its WAL so that
//                               a new store can be made in its place (main window only)
//   store_restore_begin  {path} -> the path of the file the restored store is built in (the
//                               file at path must be damaged; main window only)
//   store_restore_commit {path} -> checks that file and puts it in the damaged file's place;
//                               answers the damaged file's new path (main window only)
//   store_restore_abort  {path} -> null; an attempt that will not be committed ends (main window only)
// (runtime/store_restore.hpp tells how a crash at any step is made good at the next start.)
//
// The event "mirv://store-state" (payload {}) tells every page when a file's integrity check has
// answered, a file was found damaged, or one was set aside; a page asks `store_status` again then.

#include "runtime/app.hpp"

namespace mirv {

inline constexpr const char* store_state_event = "mirv://store-state";

// Registers the commands, and makes `a` the application that tells its pages (one at a time:
// a later call takes over).
void register_store_commands(app& a);
// No application tells the pages any more (call before it goes).
void stop_store_events();

}  // namespace mirv
