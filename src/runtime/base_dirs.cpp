/*
 * Maps directory names such as "appdata" or "$DOCUMENT" to paths, using XDG environment variables,
 * the user-dirs.dirs file and defaults below the home directory. base_directory() picks the rule
 * for a name and the helpers above it apply that rule; a name that cannot be resolved gives a
 * failure. Nothing here creates a directory, and apart from real_app_data_dir() no resolved path
 * is remembered, so a changed environment shows at the next call.
 */
#include "runtime/base_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "runtime/executable.hpp"
#include "runtime/paths.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// An environment variable holding an absolute path.
const char* abs_env(const char* name) {
    // An empty or relative value counts as unset, which sends the callers to their fallback.
    const char* v = std::getenv(name);
    return v && *v == '/' ? v : nullptr;
}

result<fs::path> home() {
    if (const char* h = abs_env("HOME")) return fs::path(h);
    return fail("unknown path: $HOME");
}

// The variable replaces the whole default path, and HOME is needed only when it is unset. `family`
// serves just to name the requested directory in the error.
result<fs::path> xdg(const char* var, const char* fallback_below_home, const char* family) {
    if (const char* v = abs_env(var)) return fs::path(v);
    auto h = home();
    if (!h) return fail(std::string("unknown path: $") + family);
    return *h / fallback_below_home;
}

// One entry of ~/.config/user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents".
std::string user_dirs_entry(const fs::path& file, const std::string& key, const fs::path& home_dir) {
    std::ifstream in(file);
    std::string line, found;
    // A file that cannot be opened yields no lines, and the empty result tells user_dir() to look
    // elsewhere.
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        // Comparing the "=" as well keeps a longer key that merely starts with `key` from
        // matching.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        // The length test comes first because a lone quote character would pass as both the
        // opening and the closing one.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        if (value.compare(0, 6, "$HOME/") == 0) {
            // With home "/home/u", "$HOME/Documents" gives "/home/u/Documents". The slash is cut
            // off with the prefix, because joining a path that starts with "/" would discard
            // home_dir.
            found = (home_dir / value.substr(6)).string();
        } else if (value == "$HOME") {
            found = home_dir.string();
        } else if (!value.empty() && value.front() == '/') {
            found = value;
        }
    }
    return found;  // the last valid line wins, as when the file is sourced
}

// The entry in user-dirs.dirs wins over the environment variable, and the fixed folder below home
// comes last. HOME must be set even when the variable alone would give the answer.
result<fs::path> user_dir(const char* key, const char* fallback, const char* family) {
    auto h = home();
    if (!h) return fail(std::string("unknown path: $") + family);
    auto config = xdg("XDG_CONFIG_HOME", ".config", "CONFIG");
    if (config) {
        auto v = user_dirs_entry(*config / "user-dirs.dirs", key, *h);
        if (!v.empty()) return fs::path(v);
    }
    if (const char* v = abs_env(key)) return fs::path(v);
    return *h / fallback;
}

}  // namespace

// These are the names base_directory() accepts, in alphabetical order; a name added to one belongs
// in the other.
const std::vector<std::string>& base_directory_families() {
    static const std::vector<std::string> names = {
        "appcache", "appconfig", "appdata",  "applocaldata", "applog",  "audio", "cache",    "config",
        "data",     "desktop",   "document", "download",     "exe",     "font",  "home",     "localdata",
        "log",      "picture",   "public",   "resource",     "runtime", "temp",  "template", "video"};
    return names;
}

result<fs::path> base_directory(std::string_view name) {
    // One leading "$" is optional and case is ignored, so "$AppData" and "appdata" mean the same
    // directory.
    if (!name.empty() && name.front() == '$') name.remove_prefix(1);
    const std::string f = lower(name);
    const std::string var = upper(name);
    const std::string unknown = "unknown path: $" + var;

    if (f == "appconfig" || f == "appdata" || f == "applocaldata") return app_data_dir();
    if (f == "appcache") {
        auto c = xdg("XDG_CACHE_HOME", ".cache", "APPCACHE");
        if (!c) return c;
        return *c / app_identifier;
    }
    if (f == "applog") {
        auto s = xdg("XDG_STATE_HOME", ".local/state", "APPLOG");
        if (!s) return s;
        return *s / app_identifier;
    }
    if (f == "cache") return xdg("XDG_CACHE_HOME", ".cache", "CACHE");
    if (f == "config") return xdg("XDG_CONFIG_HOME", ".config", "CONFIG");
    // Two names share this rule, so `var` is passed to make the error name the one that was asked
    // for.
    if (f == "data" || f == "localdata") return xdg("XDG_DATA_HOME", ".local/share", var.c_str());
    if (f == "log") return xdg("XDG_STATE_HOME", ".local/state", "LOG");
    if (f == "home") return home();
    if (f == "desktop") return user_dir("XDG_DESKTOP_DIR", "Desktop", "DESKTOP");
    if (f == "document") return user_dir("XDG_DOCUMENTS_DIR", "Documents", "DOCUMENT");
    if (f == "download") return user_dir("XDG_DOWNLOAD_DIR", "Downloads", "DOWNLOAD");
    if (f == "audio") return user_dir("XDG_MUSIC_DIR", "Music", "AUDIO");
    if (f == "picture") return user_dir("XDG_PICTURES_DIR", "Pictures", "PICTURE");
    if (f == "public") return user_dir("XDG_PUBLICSHARE_DIR", "Public", "PUBLIC");
    if (f == "template") return user_dir("XDG_TEMPLATES_DIR", "Templates", "TEMPLATE");
    if (f == "video") return user_dir("XDG_VIDEOS_DIR", "Videos", "VIDEO");
    if (f == "exe") return xdg("XDG_BIN_HOME", ".local/bin", "EXE");
    if (f == "font") {
        auto d = xdg("XDG_DATA_HOME", ".local/share", "FONT");
        if (!d) return d;
        return *d / "fonts";
    }
    if (f == "resource") {
        auto exe = current_executable();
        if (!exe) return fail(unknown);
        return exe->parent_path();
    }
    // Unlike "temp", which falls back to /tmp, this name has no default and fails without the
    // variable.
    if (f == "runtime") {
        if (const char* r = abs_env("XDG_RUNTIME_DIR")) return fs::path(r);
        return fail(unknown);
    }
    if (f == "temp") {
        if (const char* t = abs_env("TMPDIR")) return fs::path(t);
        return fs::path("/tmp");
    }
    return fail(unknown);
}

// Resolves symbolic links in the application's data directory and remembers the result for later
// calls. The mutex guards the two static paths, so threads may call it at the same time.
result<fs::path> real_app_data_dir() {
    auto named = app_data_dir();
    if (!named) return named;
    static std::mutex mutex;
    static fs::path resolved_for, resolved;
    std::lock_guard<std::mutex> lock(mutex);
    // The remembered path counts only while app_data_dir() still gives the same name.
    if (!resolved.empty() && resolved_for == *named) return resolved;
    std::error_code ec;
    fs::path real = fs::canonical(*named, ec);
    // canonical() fails when the directory does not exist. Nothing is stored then, so a call made
    // after its creation can succeed.
    if (ec) return fail("unable to resolve " + named->string() + ": " + ec.message());
    resolved_for = *named;
    resolved = real;
    return resolved;
}

}  // namespace mirv
