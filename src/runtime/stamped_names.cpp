/*
 * Builds file names from a stem, a local time stamp and an extension, and recognizes such names
 * again. When a name or one of its companion files exists, a number from 2 up to `last_number` is
 * added until a free one is found. Claiming the name is left to the `take` callback, which can
 * settle a race with another process.
 */
#include "runtime/stamped_names.hpp"

#include <cerrno>
#include <system_error>

#include "runtime/file_io.hpp"
#include "runtime/text.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

constexpr int last_number = 99;

bool taken_with_companions(const fs::path& folder, const std::string& name, std::span<const char* const> companions) {
    if (path_taken(folder / name)) return true;
    for (const char* suffix : companions)
        if (path_taken(folder / (name + suffix))) return true;
    return false;
}

}  // namespace

std::string local_stamp(std::time_t at) {
    std::tm tm{};
    localtime_r(&at, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return stamp;
}

bool is_stamped_name(std::string_view name, std::string_view stem, std::string_view ext) {
    constexpr std::size_t stamp_size = 15;  // YYYYMMDD-HHMMSS
    // The length test comes first: it keeps stem and extension from overlapping and the fixed
    // positions read below in range.
    if (name.size() < stem.size() + stamp_size + ext.size() || name.substr(0, stem.size()) != stem ||
        name.substr(name.size() - ext.size()) != ext)
        return false;
    std::string_view rest = name.substr(stem.size(), name.size() - stem.size() - ext.size());
    if (!all_digits(rest.substr(0, 8)) || rest[8] != '-' || !all_digits(rest.substr(9, 6))) return false;
    rest = rest.substr(stamp_size);
    if (rest.empty()) return true;
    // "-2" to "-99".
    return rest.size() >= 2 && rest.size() <= 3 && rest[0] == '-' && rest[1] != '0' && all_digits(rest.substr(1));
}

result<std::string> take_stamped_name(const fs::path& folder, std::string_view stem, std::string_view ext,
                                      std::span<const char* const> companions,
                                      const std::function<int(const std::string& name)>& take, std::time_t now) {
    const std::string base = std::string(stem) + local_stamp(now);
    for (int n = 1; n <= last_number; ++n) {
        const std::string name = base + (n > 1 ? "-" + std::to_string(n) : "") + std::string(ext);
        if (taken_with_companions(folder, name, companions)) continue;
        // `take` returns 0 or an errno value. EEXIST means the name was claimed after the check
        // above, so the next number is tried; any other error ends the search.
        const int err = take(name);
        if (err == 0) return name;
        if (err != EEXIST) return fail(std::generic_category().message(err));
    }
    return fail("no free name beside " + (folder / (base + std::string(ext))).string());
}

result<std::string> free_stamped_name(const fs::path& folder, std::string_view stem, std::string_view ext,
                                      std::span<const char* const> companions, std::time_t now) {
    // Nothing is created here, so the name is only known to have been free when it was checked.
    return take_stamped_name(
        folder, stem, ext, companions, [](const std::string&) { return 0; }, now);
}

}  // namespace mirv
