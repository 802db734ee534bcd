#pragma once
// The names the program gives files it keeps beside its own: a stem, the local time as
// YYYYMMDD-HHMMSS, "-2", "-3", … up to "-99" when that name is taken, and an extension
// ("mirv-damaged-20240301-101500-2.db", "mirv-restoring-refused-20240301-101500.json"). A name
// counts as free only when it and each of its companions' names (the name followed by "-wal",
// "-shm", "-journal", for a store) are free: a file set aside never meets a log that is not its own.

#include <ctime>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace mirv {

// The local time of `at` as YYYYMMDD-HHMMSS.
std::string local_stamp(std::time_t at);

// True for "<stem>YYYYMMDD-HHMMSS<ext>" and the same with "-n" (2 to 99, no leading zero) before
// <ext>: every name take_stamped_name tries.
bool is_stamped_name(std::string_view name, std::string_view stem, std::string_view ext);

// Tries the names for the time `now` in their order and asks `take` to take each one that is
// free (with its companions) in `folder`: `take` answers 0 (taken: that name is the answer),
// EEXIST (something got there first: the next name) or another errno (the answer's failure).
// Fails when no name up to "-99" could be taken.
result<std::string> take_stamped_name(const std::filesystem::path& folder, std::string_view stem, std::string_view ext,
                                      std::span<const char* const> companions,
                                      const std::function<int(const std::string& name)>& take,
                                      std::time_t now = std::time(nullptr));

// The first name for the time `now` that is free with its companions in `folder` (nothing is made).
result<std::string> free_stamped_name(const std::filesystem::path& folder, std::string_view stem, std::string_view ext,
                                      std::span<const char* const> companions, std::time_t now = std::time(nullptr));

}  // namespace mirv
