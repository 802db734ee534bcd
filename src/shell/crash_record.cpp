/*
 * Makes the file name and JSON text of a crash record, and recognizes such names again. The
 * fatal-signal writer has the text made at install time and cuts it into pieces, so the layout
 * here is its layout too. Its handler calls the name test and the counter directly, so neither may
 * come to allocate or take a lock there.
 */
#include "shell/crash_record.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/stamped_names.hpp"
#include "runtime/text.hpp"

namespace mirv {

namespace {

constexpr std::string_view crash_prefix = "crash-";
constexpr std::string_view crash_suffix = ".json";

}  // namespace

// An accepted name is 30 bytes long (6 + 19 + 5) with fixed-width fields, so byte order is order
// of time stamp, then counter. The signal handler's prune copies and compares exactly 30 bytes.
bool is_crash_file_name(std::string_view name) {
    if (name.size() < crash_prefix.size() + crash_suffix.size()) return false;
    if (name.substr(0, crash_prefix.size()) != crash_prefix) return false;
    if (name.substr(name.size() - crash_suffix.size()) != crash_suffix) return false;
    std::string_view mid = name.substr(crash_prefix.size(), name.size() - crash_prefix.size() - crash_suffix.size());
    constexpr std::size_t widths[] = {8, 6, 3};
    std::size_t piece = 0;
    for (;;) {
        std::size_t dash = mid.find('-');
        std::string_view part = mid.substr(0, dash);
        // The piece test comes first, or a fourth part would read past widths. In
        // 20250102-030405-007 the parts have 8, 6 and 3 digits; without -007 the loop ends with
        // piece at 2 and the name is refused.
        if (piece >= 3 || part.size() != widths[piece] || !all_digits(part)) return false;
        ++piece;
        if (dash == std::string_view::npos) break;
        mid.remove_prefix(dash + 1);
    }
    return piece == 3;
}

std::optional<std::string> latest_crash_file(const std::vector<std::string>& names) {
    std::optional<std::string> best;
    for (const auto& n : names)
        if (is_crash_file_name(n) && (!best || n > *best)) best = n;
    return best;
}

std::string crash_file_name(std::chrono::system_clock::time_point at, std::uint32_t counter) {
    char seq[8];
    // The remainder keeps the field at three digits: counter 1007 gives 007.
    std::snprintf(seq, sizeof seq, "%03u", static_cast<unsigned>(counter % 1000));
    return std::string(crash_prefix) +
           local_stamp(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at))) + "-" + seq +
           std::string(crash_suffix);
}

std::string device_name() {
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* v = std::getenv(var);
        if (v && utf8_valid(v)) return v;
    }
    return "unknown";
}

std::string os_version_text() {
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#elif defined(__i386__)
    const char* arch = "x86";
#elif defined(__arm__)
    const char* arch = "arm";
#elif defined(__riscv)
    const char* arch = "riscv64";
#else
    const char* arch = "unknown";
#endif
    return std::string("linux ") + arch;
}

std::string write_crash_record(std::string_view version, std::string_view os_version, std::string_view device,
                               std::int64_t at_ms, std::string_view kind, std::string_view message,
                               std::string_view stack, std::string_view context) {
    // The order matters: install_fatal_signal_writer searches this text for the time, then for its
    // marks in message, stack and context, each from where the last one ended.
    std::string r = "{\"v\":1,\"app\":\"mirv\"";
    auto text = [&r](std::string_view key, std::string_view value) {
        r += ",\"";
        r += key;
        r += "\":";
        append_json_string(r, value);
    };
    text("version", version);
    r += ",\"platform\":\"desktop\"";
    text("osVersion", os_version);
    text("device", device);
    r += ",\"at\":";
    r += std::to_string(at_ms);
    text("kind", kind);
    text("message", message);
    text("stack", stack);
    text("context", context);
    r += '}';
    return r;
}

std::atomic<std::uint32_t>& crash_record_counter() {
    // Set up by the first call, which install_fatal_signal_writer makes before its handlers are in
    // place.
    static std::atomic<std::uint32_t> counter{0};
    return counter;
}

std::string fault_description(std::string_view location, const std::string* message) {
    std::string d = "panicked at ";
    d += location;
    // Null means no message; an empty one still adds the colon and line feed.
    if (message) {
        d += ":\n";
        d += *message;
    }
    return d;
}

}  // namespace mirv
