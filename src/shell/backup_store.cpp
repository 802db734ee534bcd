/*
 * Keeps the automatic backups and the first-run marker under the per-user folder. Each path is
 * built anew from app_data_dir(), so a folder that cannot be resolved shows up in the call that
 * needs it. Writes make their folder first and then go through write_file_replacing. Leftovers of
 * broken-off writes are cleared at start, once the ledger is set, and in the backup folder again
 * before each backup.
 */
#include "shell/backup_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "runtime/file_io.hpp"
#include "runtime/paths.hpp"
#include "runtime/stamped_names.hpp"
#include "runtime/text.hpp"
#include "shell/crash_log.hpp"

namespace mirv {

namespace fs = std::filesystem;

// The offsets add up to 32: prefix 0 to 11, digits 12 to 19, dash 20, digits 21 to 26, suffix from
// 27. The length test comes first, so no index runs past the end.
bool is_backup_file_name(std::string_view name) {
    return name.size() == 32 && name.substr(0, 12) == "mirv-backup-" && all_digits(name.substr(12, 8)) &&
           name[20] == '-' && all_digits(name.substr(21, 6)) && name.substr(27) == ".json";
}

result<fs::path> auto_backup_dir() {
    auto base = app_data_dir();
    if (!base) return base.err();
    return *base / "auto-backups";
}

result<fs::path> onboarding_flag_path() {
    auto base = app_data_dir();
    if (!base) return base.err();
    return *base / "onboarding.done";
}

result<fs::path> auto_backup_target(const std::string& name) {
    // Tested before the join below: an absolute name would replace the folder in *dir / name.
    if (!is_backup_file_name(name)) return fail("bad backup name");
    auto dir = auto_backup_dir();
    if (!dir) return dir.err();
    if (auto made = create_dir_all(*dir); !made) return made.err();
    // What an earlier backup that a crash cut short left in the folder goes now.
    (void)remove_stale_temporaries(*dir);
    return *dir / name;
}

result<std::string> auto_backup_write(const std::string& name, std::string_view text) {
    auto target = auto_backup_target(name);
    if (!target) return target.err();
    const fs::path& file = *target;
    if (auto written = write_file_replacing(file, text); !written) return written.err();
    return utf8_lossy(file.native());
}

result<std::vector<std::string>> auto_backup_list() {
    std::vector<std::string> names;
    auto dir = auto_backup_dir();
    if (!dir) return names;
    struct stat meta {};
    // A folder not made yet is no error; one that is there but cannot be opened is, below.
    if (::stat(dir->c_str(), &meta) != 0) return names;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec), end;
    if (ec) return fail(os_error_text(ec.value()));
    for (; it != end; it.increment(ec)) {
        if (ec) return fail(os_error_text(ec.value()));
        // Looks at the link itself, not its target, so a link to a plain file is skipped too.
        auto type = it->symlink_status(ec).type();
        if (ec) return fail(os_error_text(ec.value()));
        if (type == fs::file_type::directory || type == fs::file_type::symlink) continue;
        std::string name = it->path().filename().native();
        if (!utf8_valid(name)) continue;
        names.push_back(std::move(name));
    }
    // A failed increment makes the iterator equal to end, so the loop stops before its own test;
    // without this one a partial list would pass for a whole one.
    if (ec) return fail(os_error_text(ec.value()));
    std::sort(names.begin(), names.end());
    return names;
}

void auto_backup_delete(const std::vector<std::string>& names) {
    auto dir = auto_backup_dir();
    if (!dir) return;
    for (const auto& name : names)
        if (is_backup_file_name(name)) ::unlink((*dir / name).c_str());
}

bool onboarding_status() {
    auto path = onboarding_flag_path();
    if (!path) return false;
    auto text = read_file(*path);
    if (!text || !utf8_valid(*text)) return false;
    // A marker of "1" and a line feed counts as done; "11" does not.
    return trim_unicode_space(*text) == "1";
}

result<void> onboarding_mark() {
    auto path = onboarding_flag_path();
    if (!path) return path.err();
    if (auto made = create_dir_all(path->parent_path()); !made) return made;
    return write_file_replacing(*path, "1");
}

result<void> keep_temporary_ledger() {
    auto base = app_data_dir();
    if (!base) return base.err();
    // From now on each temporary file is noted until it is renamed or removed, so that those
    // noted by a run that ended without either are found at the next start.
    return set_temporary_ledger(*base / "pending-writes");
}

std::size_t sweep_leftover_temporaries() {
    auto base = app_data_dir();
    if (!base) return 0;
    // Those wherever they lie (a stream write to a folder the person chose), and those in the
    // program's own folders.
    std::size_t removed = sweep_temporary_ledger();
    removed += remove_stale_temporaries(*base);
    if (auto backups = auto_backup_dir()) removed += remove_stale_temporaries(*backups);
    if (auto crashes = crash_dir()) removed += remove_stale_temporaries(*crashes);
    return removed;
}

// The ledger is set first because the sweep reads its notes. If it is refused, the sweep still
// clears the program's own folders.
void remove_leftover_temporaries() {
    (void)keep_temporary_ledger();
    (void)sweep_leftover_temporaries();
}

}  // namespace mirv
