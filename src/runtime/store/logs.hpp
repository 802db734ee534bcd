#pragma once
// Which file the logs beside a store belong to.
//
// SQLite's write-ahead log (-wal, with its index -shm) and its rollback journal (-journal) name
// no database file (a log's header holds only its own salts and checksums): a log left beside a
// store is read, or rolled back, into whatever file next stands at the store's name. So the
// program keeps a note of its own beside the store, "." + the store's name + ".logs", written
// whole (a new file renamed into place), that names the file the logs at the store's name belong
// to (its device, inode and birth time, and when nothing of the program writes it, what its
// bytes hold: its size, a digest of its page 1 and one of its log's header) and those logs, for
// as long as a log with something in it may be there:
//   - from the first open of a file that may write it (`writing`: its logs change as it runs),
//     so that a run killed in the middle leaves it;
//   - whenever a log with something in it stays when the program's last connection on the file
//     closes (a damaged file, one whose check could not run, read-only connections last,
//     another program still on it), or when an open of such a file is refused;
// and it goes once no log with something in it is left.
//
// The note names the store too (the identity its header names, runtime/store/database_file.hpp).
//
// Before a store is opened with nothing of the program open on it, `read_store_logs` says whose
// the logs at its name are. They are another file's when the file at the store's name is
// provably not the one the note names (another inode, or the same inode born at another time:
// the store was moved away, replaced or deleted, its logs left behind), when the file's header
// names another store than the note's (another store written over it in place), or when, with
// nothing of the program writing, the write-ahead log is still the one left (the same header)
// while the file's page 1 holds bytes that are neither what the program left there nor in that
// log (another database written over it in place, an earlier copy of the store put back). Logs of
// another file that another program holds SQLite's locks on (the kernel's answer about the file
// itself, as runtime/store/vfs.hpp asks it) are never moved under it, and the file is not opened
// through them meanwhile: the open is refused as one of a file another program holds.
// The times of the files never count: a file touched, or given the same bytes again, is the same
// file; another program's checkpoint, finished or cut short, only copies pages of the log into the
// file, and SQLite redoes it from the log. Logs the note does not name (put there by someone else
// since) are left to SQLite, and so is a file that cannot be told apart from the noted one (the
// same inode where the file system keeps no birth time), and a rollback journal beside a file of
// the same inode. A note that is not this user's private file
// (another user's, or one that others may write) is no note of the program's: nothing it names is
// acted on, and it goes. Logs moved aside whose move could not be synced to the disk keep their
// note, and the open is refused in words. Logs are looked at by path; the only descriptor opened
// beside SQLite's is the one that asks the kernel about locks, and only while no connection of
// this process has that file open.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/file_identity.hpp"
#include "runtime/result.hpp"

namespace mirv {

// The note's name beside the store named `store_name`.
std::string store_logs_note_name(const std::string& store_name);

// Held (in this process) by whoever looks at or changes the logs beside a store and their note:
// every function below is called with it held.
std::unique_lock<std::mutex> hold_store_logs();

// Notes that the logs now at `real`'s name belong to `file`: those with something in them, and
// while `writing` the write-ahead log even when empty. With no log to name, the note goes
// instead. A failure to write it is said on standard error (the store's own use goes on).
void note_store_logs(const std::filesystem::path& real, const file_state& file, bool writing, std::uint32_t store = 0);

// Removes the note.
void forget_store_logs(const std::filesystem::path& real);

enum class store_logs_owner {
    unknown,     // no note, or none that names a log with something in it now there
    this_file,   // the logs there belong to the file now at the store's name
    other_file,  // they belong to a file no longer there
};

struct store_logs_reading {
    store_logs_owner owner = store_logs_owner::unknown;
    bool stale = false;    // a note that names nothing there any more (or cannot be read)
    bool wal = false;      // other_file: the write-ahead log is one of them (its index goes with it)
    bool journal = false;  // other_file: the rollback journal is one of them
    std::string why;       // other_file: what became of the file they belong to
    // Another program is writing the file now (two readings a moment apart did not agree): no
    // judgement yet.
    bool unsettled = false;
    // other_file: another program has them open (they stay, and nothing reads the file through
    // them meanwhile).
    bool held = false;
};

store_logs_reading read_store_logs(const std::filesystem::path& real);

// A log of committed work set aside (see the end of this file).
struct set_aside_log {
    std::filesystem::path path;  // the log as it lies now, "-wal" or "-journal" at the end
    bool journal = false;        // a rollback journal (else a write-ahead log)
    // What it holds: a write-ahead log's transactions, a rollback journal's pages.
    std::uint32_t changes = 0;
    std::int64_t at_ms = 0;  // when it was set aside (milliseconds since the epoch)
};

// With nothing of this process open on the store at `real` (`shown`: its path as the caller named
// it): logs beside it that belong to another file go beside the name `aside_name` gives (a
// damaged store's name beside it), and are never read into it; the note goes with them, or when
// it names nothing there any more. Answers what was set aside (listed for the person to see;
// empty when nothing moved). Refused, in words, when they cannot be moved (what was moved is
// moved back), while another program writes the file (`rewriting_refusal`: nothing is judged
// from a file being written), and while another program holds them (`busy_refusal`).
result<std::vector<set_aside_log>> settle_store_logs(const std::filesystem::path& real,
                                                     const std::filesystem::path& shown,
                                                     result<std::string> (*aside_name)(const std::filesystem::path&));

// ---- logs set aside, until the person has seen where they went ----
//
// Logs of committed work moved beside the store under a name of their own (their file written
// over, or gone) are listed beside it, "." + the store's name + ".aside" (this user's private
// file, written whole): the main window tells of each at every start until the person says they
// have seen it. A log no longer at its place is dropped from the list (the person moved it).

// The list's name beside the store named `store_name`.
std::string set_aside_list_name(const std::string& store_name);

// The logs of the store at `real` moved to `aside` + "-wal" and/or "-journal" (`aside` as the
// caller names its folder): counted and listed. Answers the entries (also when the list could
// not be written: it is said on standard error).
std::vector<set_aside_log> list_set_aside_logs(const std::filesystem::path& real, const std::filesystem::path& aside,
                                               bool wal, bool journal);

// The logs set aside beside the store at `real` that the person has not seen yet.
std::vector<set_aside_log> unseen_set_aside_logs(const std::filesystem::path& real);

// The person has seen these (by their paths as listed): they leave the list.
void set_aside_logs_seen(const std::filesystem::path& real, const std::vector<std::filesystem::path>& seen);

}  // namespace mirv
