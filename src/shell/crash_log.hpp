#pragma once
// The crash log: one small JSON file per fault in the folder "crash" of the per-user folder,
// named crash-YYYYMMDD-HHMMSS-NNN.json (local time, then a process-wide counter), pruned to
// the 20 newest after every write. Two writers: the pages (`log_crash`) and the fault hook
// (`install_panic_hook`), which records uncaught exceptions, `panic` calls and fatal signals.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace mirv {

inline constexpr std::size_t crash_records_kept = 20;

// Decides whether the program may write a file at `path`; the error is the refusal text.
using fs_path_check = std::function<result<void>(const std::string& path)>;

// The folder "crash" in the per-user folder, or "no app data dir".
result<std::filesystem::path> crash_dir();

bool all_ascii_digits(std::string_view s);
// crash-DDDDDDDD-DDDDDD-DDD.json with ASCII digits, compared as bytes; nothing more is checked.
bool is_crash_file_name(std::string_view name);
// The greatest valid name (the newest record), if any.
std::optional<std::string> latest_crash_file(const std::vector<std::string>& names);
// Every entry of the folder (files, folders, links) whose name is valid UTF-8; an unreadable
// folder gives an empty listing.
std::vector<std::string> list_crash_dir(const std::filesystem::path& dir);

// "crash-" + local %Y%m%d-%H%M%S of `at` + "-" + counter % 1000 in three digits + ".json".
std::string crash_file_name(std::chrono::system_clock::time_point at, std::uint32_t counter);

// COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8), else "unknown".
std::string device_name();
// The operating-system family and the processor architecture built for: "linux x86_64".
std::string os_version_text();

// One record as one line: v, app, version, platform, osVersion, device, at, kind, message,
// stack, context, in this order, no blanks, no final line feed; texts as append_json_string
// writes them (invalid UTF-8, such as half of a surrogate pair, as U+FFFD).
std::string write_crash_record(std::string_view version, std::string_view os_version, std::string_view device,
                               std::int64_t at_ms, std::string_view kind, std::string_view message,
                               std::string_view stack, std::string_view context);

// Keeps the 20 greatest valid names; older records are removed (failures ignored), other
// entries are never touched.
void prune_crash_logs(const std::filesystem::path& dir);

// The record counter shared by every writer of the process; starts at 0.
std::atomic<std::uint32_t>& crash_record_counter();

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
// and SIGILL (a signal that already has a handler keeps it). Once per process; call it before
// anything else installs fault handlers (the web engine's script context chains to ours).
void install_panic_hook(app& a);
bool panic_hook_installed();

// The hook's record: kind "panic", message "panicked at {location}" plus ":\n{message}" when
// there is a message, stack = location, empty context; then "[mirv] panic: {description}" on
// standard error. Without an installed hook only a plain report is printed. Never throws.
void write_panic_crash_log(std::string_view location, const std::string* message);

// The local-time rule of the fatal-signal writer, which may not call into the C library: the
// UTC offsets (seconds east) from a day before preparation to two years after it, with the
// instants they change. `install_panic_hook` prepares it.
void prepare_fault_clock();
std::int32_t fault_clock_offset(std::int64_t utc_seconds);

// A fatal error of the native half: reports it as above and ends the process with code 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace mirv
