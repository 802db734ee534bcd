/*
 * Decides whether a call may reach a path and on which resolved path it then works. A check
 * resolves the path, compiles the configured entries of the global and command scopes, then tries
 * deny patterns before allow patterns; the run-time scope takes part in both steps through its
 * guarded sets. Picked files, dropped paths and the allow_fs_path command feed that scope through
 * allow_path. The gates share it by pointer, so a path added later counts from the next check on.
 * Callers must work on the returned path, because the allow patterns are compared with that one
 * alone.
 */
#include "access/fs_scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>

#include "runtime/base_dirs.hpp"

namespace mirv {

namespace fs = std::filesystem;

// A separator goes before the first component only when the path is absolute: "/a//./b/" gives
// "/a/b" and "a/./b" gives "a/b". The root has no components, so its slash is put back at the end;
// an empty path stays empty.
std::string rebuilt_path_text(std::string_view path) {
    std::string out;
    bool absolute = !path.empty() && path.front() == '/';
    for (auto c : path_components(path)) {
        if (!out.empty() || absolute) out += '/';
        out.append(c);
    }
    if (absolute && out.empty()) out = "/";
    return out;
}

std::string literal_entry(std::string_view path) { return escape_glob_literal(rebuilt_path_text(path)); }

namespace {

// Counts every link followed during one resolution, not nesting, so the 41st link fails and a loop
// ends there too.
constexpr int max_link_depth = 40;

std::deque<std::string> split(std::string_view p) {
    std::deque<std::string> out;
    for (auto c : path_components(p)) out.emplace_back(c);
    return out;
}

}  // namespace

result<fs::path> resolve_path(const fs::path& path) {
    if (path.empty()) return fail("empty path");
    std::string start;
    if (path.is_relative()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return fail(ec.message());
        start = cwd.string();
    }
    std::deque<std::string> todo = split(start);
    for (auto& c : split(path.string())) todo.push_back(std::move(c));

    std::vector<std::string> done;  // resolved components
    std::size_t missing = 0;        // trailing components of `done` that do not exist
    int links = 0;
    auto joined = [&](const std::vector<std::string>& parts) {
        std::string s;
        for (const auto& p : parts) s += "/" + p;
        return s.empty() ? std::string("/") : s;
    };
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        // Applied after links are followed, so it leaves the folder really reached. At the root it
        // does nothing. Leaving a missing name lowers `missing`: in "/a/nope/../b" the count
        // returns to 0 and "b" is looked up on disk again.
        if (c == "..") {
            if (!done.empty()) done.pop_back();
            if (missing) --missing;
            continue;
        }
        done.push_back(c);
        // Nothing can exist below a missing name, so the rest is taken as written without asking
        // the system.
        if (missing) {
            ++missing;
            continue;
        }
        std::string here = joined(done);
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0) {
            // ENOTDIR arises when an earlier component is a plain file; the name below it counts
            // as missing. Other errors, such as a folder that may not be searched, fail the whole
            // resolution.
            if (errno == ENOENT || errno == ENOTDIR) {
                missing = 1;
                continue;
            }
            return fail(std::generic_category().message(errno));
        }
        if (!S_ISLNK(st.st_mode)) continue;
        if (++links > max_link_depth) return fail("too many levels of symbolic links");
        // One byte more than the reported length lets a full buffer reveal a target that grew
        // after lstat. Some links report size 0, hence the fallback of 256.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
        if (n < 0) return fail(std::generic_category().message(errno));
        if (static_cast<std::size_t>(n) >= target.size()) return fail("symbolic link changed while read");
        target.resize(static_cast<std::size_t>(n));
        // The link's own name is replaced by its target. With "/a/l" pointing to "../b", the path
        // "/a/l/x" leaves `done` at "a" and queues "..", "b", "x", giving "/b/x"; an absolute
        // target starts again from the root.
        done.pop_back();
        if (!target.empty() && target.front() == '/') done.clear();
        auto parts = split(target);
        todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    return fs::path(joined(done));
}

// ---- run-time scope -------------------------------------------------------------------

result<void> fs_runtime_scope::insert(std::string_view pattern_text) {
    auto p = path_pattern::compile(pattern_text);
    if (!p) return p.err();
    return allow_.with([&](pattern_set& s) { s.insert(std::move(*p)); });
}

// A path that cannot be resolved still joins in its written form. Insertion stops at the first
// error, and entries added before it stay.
result<void> fs_runtime_scope::allow_path(std::string_view path, bool recursive) {
    std::vector<std::string> texts{rebuilt_path_text(path)};
    if (!path.empty()) {
        if (auto r = resolve_path(fs::path(std::string(path))); r && r->string() != texts.front())
            texts.push_back(r->string());
    }
    for (const auto& text : texts) {
        const std::string literal = escape_glob_literal(text);
        if (auto r = insert(literal); !r) return r;
        if (recursive) {
            std::string below = literal;
            if (below.empty() || below.back() != '/') below += '/';
            below += "**";
            if (auto r = insert(below); !r) return r;
        }
    }
    return {};
}

result<void> fs_runtime_scope::deny_pattern(std::string_view pattern) {
    auto p = path_pattern::compile(pattern);
    if (!p) return p.err();
    return deny_.with([&](pattern_set& s) { s.insert(std::move(*p)); });
}

result<bool> fs_runtime_scope::allows(std::string_view resolved) const {
    return allow_.with([&](pattern_set& s) {
        for (const auto& p : s)
            if (p.matches(resolved)) return true;
        return false;
    });
}

// Unlike allows(), this ignores ASCII letter case, so a deny entry for "/a/Key" also stops
// "/a/key".
result<bool> fs_runtime_scope::denies(std::string_view path) const {
    return deny_.with([&](pattern_set& s) {
        for (const auto& p : s)
            if (p.matches(path, true)) return true;
        return false;
    });
}

std::vector<std::string> fs_runtime_scope::allow_entries() const {
    std::vector<std::string> out;
    (void)allow_.with([&](pattern_set& s) {
        for (const auto& p : s) out.push_back(p.text());
    });
    return out;
}

// The allow set is emptied first: a check running between the two steps finds less allowed, never
// a path whose deny pattern has already gone.
void fs_runtime_scope::clear() {
    (void)allow_.with([](pattern_set& s) { s.clear(); });
    (void)deny_.with([](pattern_set& s) { s.clear(); });
}

std::shared_ptr<fs_runtime_scope> runtime_fs_scope(app& a) {
    if (!a.try_state<fs_runtime_scope>()) a.manage(std::make_shared<fs_runtime_scope>());
    return a.shared_state<fs_runtime_scope>();
}

// ---- the check ------------------------------------------------------------------------

namespace {

// The folder texts a variable stands for: the folder as the path service gives it and, when
// different, its resolved form (checked paths are resolved). Empty when it cannot be resolved.
using folder_forms = std::map<std::string, std::vector<std::string>>;

// The cache lives for one check, so each variable is looked up once even when many entries use it;
// an unresolvable one is remembered as an empty list. References stay valid because adding to a
// std::map does not move its elements.
const std::vector<std::string>& forms_of(const std::string& var, folder_forms& cache) {
    auto it = cache.find(var);
    if (it != cache.end()) return it->second;
    std::vector<std::string> forms;
    if (auto folder = base_directory(var)) {
        forms.push_back(rebuilt_path_text(folder->string()));
        if (auto r = resolve_path(*folder); r && r->string() != forms.front()) forms.push_back(r->string());
    }
    return cache.emplace(var, std::move(forms)).first->second;
}

// A configured entry with its variable replaced by each form of its folder. The folder's
// text is escaped, so that its own characters never act as wildcards. Entries whose variable
// cannot be resolved are left out.
void compile_entry(const scope_entry& e, folder_forms& cache, std::vector<path_pattern>& out) {
    const std::string& text = e.path;
    if (!text.empty() && text.front() == '$') {
        auto slash = text.find('/');
        const std::string rest = slash == std::string::npos ? "" : text.substr(slash);
        for (const auto& f : forms_of(text.substr(0, slash), cache)) {
            auto p = path_pattern::compile(escape_glob_literal(f) + rest);
            if (p) out.push_back(std::move(*p));
        }
        return;
    }
    if (auto p = path_pattern::compile(text)) out.push_back(std::move(*p));
}

std::string forbidden(const std::string& path) { return "forbidden path: " + path; }

}  // namespace

result<fs::path> check_fs_path(const std::string& path, const std::vector<const command_scope*>& command_scopes,
                               const fs_runtime_scope& runtime) {
    // The system calls end a path at its first NUL byte: what they would reach is not the
    // text the patterns see.
    if (path.empty() || path.find('\0') != std::string::npos) return fail(forbidden(path));
    auto resolved = resolve_path(fs::path(path));
    if (!resolved) return fail(forbidden(path));
    // The text as asked, with its links and ".." still in place, so that a deny pattern written
    // for a link's own name is found as well as one for its target.
    const std::string p_text = rebuilt_path_text(path);
    const std::string r_text = resolved->string();

    std::vector<path_pattern> allow, deny;
    folder_forms folders;
    auto add_scope = [&](const command_scope& s) {
        for (const auto& e : s.allow) compile_entry(e, folders, allow);
        for (const auto& e : s.deny) compile_entry(e, folders, deny);
    };
    add_scope(global_fs_scope());
    for (const auto* s : command_scopes)
        if (s) add_scope(*s);

    // Every deny layer is tried on both texts before any allow pattern is looked at. An error from
    // the guarded set ends the check instead of counting as "not denied".
    for (const auto* candidate : {&p_text, &r_text}) {
        auto d = runtime.denies(*candidate);
        if (!d) return d.err();
        if (*d) return fail(forbidden(path));
        for (const auto& p : deny)
            if (p.matches(*candidate, true)) return fail(forbidden(path));
    }
    // Only the resolved text may be allowed: if "/a/l" links to "/b/f", an entry for "/a/l" alone
    // does not open it.
    auto a = runtime.allows(r_text);
    if (!a) return a.err();
    if (*a) return *resolved;
    for (const auto& p : allow)
        if (p.matches(r_text)) return *resolved;
    return fail(forbidden(path));
}

fs_path_gate fs_scope_gate(std::shared_ptr<const fs_runtime_scope> runtime) {
    return [runtime = std::move(runtime)](const ipc_call& call, const std::string& path) {
        // The access list is immutable, so the entries that admitted the call hold on any thread.
        return check_fs_path(path, command_scopes_for(call), *runtime);
    };
}

fs_path_gate fs_gate_as_command(std::shared_ptr<const fs_runtime_scope> runtime, std::string cmd) {
    return [runtime = std::move(runtime), cmd = std::move(cmd)](const ipc_call& call,
                                                                const std::string& path) -> result<fs::path> {
        // The copy keeps the window and page of the real call and changes only the command and its
        // arguments, so the access list answers for the same caller.
        ipc_call same = call;
        same.cmd = cmd;
        same.args = json{{"path", path}};
        // Needed before the path check: a refused command merely yields no command scopes, and the
        // global or run-time scope could then still admit the path.
        if (auto admitted = check_access(same); !admitted) return admitted.err();
        return check_fs_path(path, command_scopes_for(same), *runtime);
    };
}

result<fs::path> fs_scope_allows_write(const std::string& path, const fs_runtime_scope& runtime) {
    ipc_call call;
    call.window = "main";
    call.local = true;
    call.cmd = "plugin:fs|write_text_file";
    return check_fs_path(path, command_scopes_for(call), runtime);
}

result<void> fs_scope_allow_picked(fs_runtime_scope& runtime, const std::string& path) {
    return runtime.allow_path(path, false);
}

result<void> fs_scope_allow_dropped(fs_runtime_scope& runtime, const std::string& path) {
    // The test follows links, so a dropped link to a folder opens what lies below it. If the type
    // cannot be read, the path joins as a single entry without its contents.
    std::error_code ec;
    bool folder = fs::is_directory(fs::path(path), ec);
    return runtime.allow_path(path, folder && !ec);
}

void allow_dropped_paths(app& a) {
    a.plat().on_file_drop([scope = runtime_fs_scope(a)](const std::string&, const std::vector<std::string>& paths) {
        for (const auto& path : paths) (void)fs_scope_allow_dropped(*scope, path);
    });
}

void register_fs_scope_commands(app& a) {
    a.commands().add("allow_fs_path", [](app& a, const ipc_call& call) -> result<json> {
        auto path = args_reader(call).text("path");
        if (!path) return path.err();
        // Both conditions must hold: a foreign page shown in the main window is refused, as is an
        // own page in another window.
        if (call.window != "main" || !call.local)
            return fail("allow_fs_path refused for window `" + call.window +
                        "`: only the main window may widen the file-system scope");
        // Recursion is left off, so naming a folder here admits the folder itself and not the
        // files in it.
        auto added = runtime_fs_scope(a)->allow_path(*path);
        if (!added) return added.err();
        return json(nullptr);
    });
}

}  // namespace mirv
