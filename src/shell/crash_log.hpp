#pragma once
// The crash log: one record per fault (crash_record.hpp) in the folder "crash" of the per-user
// folder, pruned to the 20 newest after every write. Two writers: the pages (`log_crash`) and
// the fault hook (`install_panic_hook`), which records uncaught exceptions, `panic` calls and
// fatal signals (the last through crash_signal.hpp). And the export of the newest record.

#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace mirv {

// Decides whether the program may write a file at `path`; the error is the refusal text.
using fs_path_check = std::function<result<void>(const std::string& path)>;

// The folder "crash" in the per-user folder, or "no app data dir".
result<std::filesystem::path> crash_dir();

// Every entry of the folder (files, folders, links) whose name is valid UTF-8; an unreadable
// folder gives an empty listing.
std::vector<std::string> list_crash_dir(const std::filesystem::path& dir);

// Keeps the 20 greatest valid names; older records are removed (failures ignored), other
// entries are never touched.
void prune_crash_logs(const std::filesystem::path& dir);

// The bodies of the IPC commands `log_crash`, `crash_status` and `crash_export`.
result<void> log_crash(std::string_view kind, std::string_view message, std::string_view stack,
                       std::string_view context);
// {"count": valid records, "latest": newest name or null}. Creates nothing.
result<json> crash_status();
// Copies the newest record to `dest` and answers its file name. `dest` is written only when
// `allowed` accepts it (the file-system scope: the path the user picked in the save dialog).
result<std::string> crash_export(const std::string& dest, const fs_path_check& allowed);

// Where the IPC command `crash_export` may write: the application's managed state, set at
// start-up before the event loop runs. Without one, every destination is refused with
// "forbidden path: " + path.
struct crash_export_policy {
    fs_path_check check;
};
void set_crash_export_check(app& a, fs_path_check check);
result<void> crash_export_allowed(app& a, const std::string& path);

// Installs the fault hook for the whole process when the crash folder can be resolved:
// a terminate handler (uncaught exceptions) and handlers for SIGSEGV, SIGABRT, SIGBUS, SIGFPE
// and SIGILL (a signal that already has a handler keeps it, but for the program's stack
// overflows). Then it starts the pages' script engine (platform::start_page_engine), whose
// handlers chain to these, and puts these on top of the engine's again (crash_signal.hpp).
// Once per process; call it before anything else installs fault handlers.
void install_panic_hook(app& a);
bool panic_hook_installed();

// The hook's record: kind "panic", message "panicked at {location}" plus ":\n{message}" when
// there is a message, stack = location, empty context; then "[mirv] panic: {description}" on
// standard error. Without an installed hook only a plain report is printed. Never throws.
void write_panic_crash_log(std::string_view location, const std::string* message);

// A fatal error of the native half: reports it as above and ends the process with code 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace mirv
