#pragma once
// Two small per-user stores: the automatic backups that the main page makes (folder
// "auto-backups") and the first-run marker ("onboarding.done"). The store never reads the
// backups; it writes, lists and removes files and guards their names.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace mirv {

// Exactly "mirv-backup-" + 8 ASCII digits + "-" + 6 ASCII digits + ".json" (32 bytes): such a
// name holds no separator and no "..", so it only ever reaches files directly in the folder.
bool is_backup_file_name(std::string_view name);

result<std::filesystem::path> auto_backup_dir();
result<std::filesystem::path> onboarding_flag_path();

// Where backup `name` goes, its folder made and cleared of temporary files that an earlier
// backup cut short left there: "bad backup name" comes before anything else.
result<std::filesystem::path> auto_backup_target(const std::string& name);
// Writes `text` as backup `name` (replacing one of that name) through a temporary file that is
// renamed into place; answers the file's full path. "bad backup name" comes before anything else.
result<std::string> auto_backup_write(const std::string& name, std::string_view text);
// Every regular file of the folder (no name test), ascending by bytes; folders and links are
// skipped. A missing folder or per-user folder gives an empty list.
result<std::vector<std::string>> auto_backup_list();
// Removes the files with valid names; invalid names and every failure are skipped.
void auto_backup_delete(const std::vector<std::string>& names);

// True exactly when the marker holds "1" once leading and trailing Unicode white space is
// removed; false on any failure.
bool onboarding_status();
// Writes the single byte "1" to the marker (replacing it whole), creating the per-user folder
// when needed.
result<void> onboarding_mark();

// Once at start, before anything is written: notes the program's temporary files from now on,
// in the ledger "pending-writes" of the per-user folder (a folder of this user: a link or
// anything else in its place is refused and left as it is, and no notes are kept then).
result<void> keep_temporary_ledger();
// Then removes what an earlier run left behind (a crash or a kill during a backup, an export or
// any other replacing write): what the ledger's notes name, wherever it lies, and what is in the
// program's own folders; answers how many files went. It may wait on the folders the notes name
// (a network share): run it off the event loop.
std::size_t sweep_leftover_temporaries();
// The two, one after the other.
void remove_leftover_temporaries();

}  // namespace mirv
