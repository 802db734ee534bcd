#pragma once
// File-system scopes. A path reaches the file-system service's commands only when it passes
// three layers: the global scope (configured), the command scopes of the access entries that
// admitted the call (configured), and the run-time scope, which starts empty and grows one
// path at a time (allow_fs_path, the dialogs' picked files, paths dropped onto a window).
//
// Checking a path P: its resolved form R follows symbolic links (at most 40) and applies
// ".." to the folders it reaches. Deny patterns of every layer are compared with P and R,
// without regard to the case of ASCII letters; deny always wins. Then an allow pattern of
// the run-time or the configured scope must match R, letter case included (on Linux other
// letter case names another file).

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "access/access_list.hpp"
#include "access/glob.hpp"
#include "config/scopes.hpp"
#include "runtime/app.hpp"
#include "runtime/result.hpp"
#include "runtime/services/fs_service.hpp"
#include "runtime/state.hpp"

namespace mirv {

// Resolved form of a path: absolute (relative paths start at the working folder), every
// symbolic link followed (at most 40), "." dropped and ".." applied to the folder reached so
// far; names that do not exist are kept as written. For an existing path this is its
// canonical form. Fails when a link loop, an unreadable folder or an over-long chain stops it.
result<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// The path text rebuilt from its components ("//" and "/./" collapse, ".." stays).
std::string rebuilt_path_text(std::string_view path);

// The literal entry of a path: its rebuilt text with "*", "?", "[" and "]" bracketed.
std::string literal_entry(std::string_view path);

class fs_runtime_scope {
public:
    // Adds the literal entry of `path`, and the literal entry of its resolved form when that
    // differs (so that a file picked below a linked folder is reachable by the path the
    // check resolves). `recursive` (a dropped folder) adds for each form the entry that
    // reaches everything below it too. Identical entries are held once.
    result<void> allow_path(std::string_view path, bool recursive = false);
    // Adds a deny pattern (the program adds none; the list exists for completeness).
    result<void> deny_pattern(std::string_view pattern);

    result<bool> allows(std::string_view resolved) const;
    result<bool> denies(std::string_view path) const;

    std::vector<std::string> allow_entries() const;
    void clear();

private:
    struct by_text {
        bool operator()(const path_pattern& a, const path_pattern& b) const { return a.text() < b.text(); }
    };
    using pattern_set = std::set<path_pattern, by_text>;
    result<void> insert(std::string_view pattern_text);

    // Never held together: a check takes the deny lock, releases it, then the allow lock.
    mutable guarded<pattern_set> allow_;
    mutable guarded<pattern_set> deny_;
};

// The application's run-time scope (managed state, made empty on first use; lost at exit).
std::shared_ptr<fs_runtime_scope> runtime_fs_scope(app& a);

// Checks path P for one call with the command scopes that admitted it and the run-time scope.
// Answers the resolved path on which the command must work, or "forbidden path: " + P.
result<std::filesystem::path> check_fs_path(const std::string& path,
                                            const std::vector<const command_scope*>& command_scopes,
                                            const fs_runtime_scope& runtime);

// The fs service's gate: the global scope, the command scopes of the entries that admitted the
// call (command_scopes_for) and this run-time scope.
fs_path_gate fs_scope_gate(std::shared_ptr<const fs_runtime_scope> runtime);

// The paths another service may read or write for a call: those the file-system command `cmd`
// ("plugin:fs|read_text_file") would reach for the same window and page, after the same access
// gate and scopes (the stream service's reads and writes).
fs_path_gate fs_gate_as_command(std::shared_ptr<const fs_runtime_scope> runtime, std::string cmd);

// The check that `write_text_file` from `main` gets (global, its command scope, run-time);
// `crash_export` writes only where this admits, to the answered (resolved) path.
result<std::filesystem::path> fs_scope_allows_write(const std::string& path, const fs_runtime_scope& runtime);

// A file picked in an open or save dialog joins the run-time scope.
result<void> fs_scope_allow_picked(fs_runtime_scope& runtime, const std::string& path);

// A path dropped onto one of the program's windows (any of the three takes drops): a file joins
// as itself, a folder with everything below it.
result<void> fs_scope_allow_dropped(fs_runtime_scope& runtime, const std::string& path);

// Hands every path dropped onto one of the application's windows to fs_scope_allow_dropped
// (installs the platform's drop handler). A path that cannot join is skipped.
void allow_dropped_paths(app& a);

// Registers the own command `allow_fs_path` (argument `path`: text) on the application's
// run-time scope. Only the `main` window's own page may widen the scope; from other windows the
// call is refused and nothing changes.
void register_fs_scope_commands(app& a);

}  // namespace mirv
