#pragma once
// One crash record: a small JSON file in the folder "crash" of the per-user folder, named
// crash-YYYYMMDD-HHMMSS-NNN.json (local time, then a process-wide counter). Its name, its text
// and what it tells of the machine; writing, listing and pruning the files is the crash log's
// (crash_log.hpp), and the fatal-signal writer's (crash_signal.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirv {

inline constexpr std::size_t crash_records_kept = 20;

// crash-DDDDDDDD-DDDDDD-DDD.json with ASCII digits, compared as bytes; nothing more is checked.
bool is_crash_file_name(std::string_view name);
// The greatest valid name (the newest record), if any.
std::optional<std::string> latest_crash_file(const std::vector<std::string>& names);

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

// The record counter shared by every writer of the process; starts at 0.
std::atomic<std::uint32_t>& crash_record_counter();

// Where a fault happened when nothing tells.
inline constexpr const char* unknown_fault_location = "<unknown>";
// The message of a fault's record: "panicked at {location}", plus ":\n{message}" when there is one.
std::string fault_description(std::string_view location, const std::string* message);

}  // namespace mirv
