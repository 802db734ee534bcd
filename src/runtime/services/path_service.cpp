#include "runtime/services/path_service.hpp"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "runtime/base_dirs.hpp"

namespace mirv {

namespace posix_path {

namespace {

// Resolves "." and ".." and repeated separators; the text has no leading separator.
std::string normalize_string(const std::string& path, bool allow_above_root) {
    std::string res;
    std::size_t last_segment_length = 0;
    long last_slash = -1;
    int dots = 0;
    char code = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size())
            code = path[i];
        else if (code == '/')
            break;
        else
            code = '/';
        if (code == '/') {
            if (last_slash == static_cast<long>(i) - 1 || dots == 1) {
                // nothing: an empty segment or "."
            } else if (dots == 2) {
                if (res.size() < 2 || last_segment_length != 2 || res[res.size() - 1] != '.' ||
                    res[res.size() - 2] != '.') {
                    if (res.size() > 2) {
                        auto last = res.rfind('/');
                        if (last == std::string::npos) {
                            res.clear();
                            last_segment_length = 0;
                        } else {
                            res.resize(last);
                            auto prev = res.rfind('/');
                            last_segment_length = prev == std::string::npos ? res.size() : res.size() - 1 - prev;
                        }
                        last_slash = static_cast<long>(i);
                        dots = 0;
                        continue;
                    } else if (!res.empty()) {
                        res.clear();
                        last_segment_length = 0;
                        last_slash = static_cast<long>(i);
                        dots = 0;
                        continue;
                    }
                }
                if (allow_above_root) {
                    res += res.empty() ? ".." : "/..";
                    last_segment_length = 2;
                }
            } else {
                std::string segment =
                    path.substr(static_cast<std::size_t>(last_slash + 1), i - static_cast<std::size_t>(last_slash + 1));
                if (!res.empty())
                    res += "/" + segment;
                else
                    res = segment;
                last_segment_length = i - static_cast<std::size_t>(last_slash) - 1;
            }
            last_slash = static_cast<long>(i);
            dots = 0;
        } else if (code == '.' && dots != -1) {
            ++dots;
        } else {
            dots = -1;
        }
    }
    return res;
}

}  // namespace

bool is_absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

std::string normalize(const std::string& p) {
    if (p.empty()) return ".";
    bool absolute = p[0] == '/';
    bool trailing = p.back() == '/';
    std::string out = normalize_string(p, !absolute);
    if (out.empty()) {
        if (absolute) return "/";
        return trailing ? "./" : ".";
    }
    if (trailing) out += '/';
    return absolute ? "/" + out : out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    bool any = false;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (any) joined += '/';
        joined += part;
        any = true;
    }
    if (!any) return ".";
    return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, const std::string& cwd) {
    std::string resolved;
    bool absolute = false;
    for (long i = static_cast<long>(parts.size()) - 1; i >= -1 && !absolute; --i) {
        const std::string& p = i >= 0 ? parts[static_cast<std::size_t>(i)] : cwd;
        if (p.empty()) continue;
        resolved = p + "/" + resolved;
        absolute = p[0] == '/';
    }
    resolved = normalize_string(resolved, !absolute);
    if (absolute) return "/" + resolved;
    return resolved.empty() ? "." : resolved;
}

std::string dirname(const std::string& p) {
    if (p.empty()) return ".";
    bool has_root = p[0] == '/';
    long end = -1;
    bool matched_slash = true;
    for (long i = static_cast<long>(p.size()) - 1; i >= 1; --i) {
        if (p[static_cast<std::size_t>(i)] == '/') {
            if (!matched_slash) {
                end = i;
                break;
            }
        } else {
            matched_slash = false;
        }
    }
    if (end == -1) return has_root ? "/" : ".";
    if (has_root && end == 1) return "//";
    return p.substr(0, static_cast<std::size_t>(end));
}

std::string basename(const std::string& p, const std::string& suffix) {
    long start = 0, end = -1;
    bool matched_slash = true;
    const long n = static_cast<long>(p.size());
    if (!suffix.empty() && suffix.size() <= p.size()) {
        if (suffix == p) return "";
        long ext_idx = static_cast<long>(suffix.size()) - 1;
        long first_non_slash_end = -1;
        for (long i = n - 1; i >= 0; --i) {
            char c = p[static_cast<std::size_t>(i)];
            if (c == '/') {
                if (!matched_slash) {
                    start = i + 1;
                    break;
                }
            } else {
                if (first_non_slash_end == -1) {
                    matched_slash = false;
                    first_non_slash_end = i + 1;
                }
                if (ext_idx >= 0) {
                    if (c == suffix[static_cast<std::size_t>(ext_idx)]) {
                        if (--ext_idx == -1) end = i;
                    } else {
                        ext_idx = -1;
                        end = first_non_slash_end;
                    }
                }
            }
        }
        if (start == end)
            end = first_non_slash_end;
        else if (end == -1)
            end = n;
        return p.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    }
    for (long i = n - 1; i >= 0; --i) {
        if (p[static_cast<std::size_t>(i)] == '/') {
            if (!matched_slash) {
                start = i + 1;
                break;
            }
        } else if (end == -1) {
            matched_slash = false;
            end = i + 1;
        }
    }
    if (end == -1) return "";
    return p.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string extname(const std::string& p) {
    long start_dot = -1, start_part = 0, end = -1;
    bool matched_slash = true;
    int pre_dot_state = 0;
    for (long i = static_cast<long>(p.size()) - 1; i >= 0; --i) {
        char c = p[static_cast<std::size_t>(i)];
        if (c == '/') {
            if (!matched_slash) {
                start_part = i + 1;
                break;
            }
            continue;
        }
        if (end == -1) {
            matched_slash = false;
            end = i + 1;
        }
        if (c == '.') {
            if (start_dot == -1)
                start_dot = i;
            else if (pre_dot_state != 1)
                pre_dot_state = 1;
        } else if (start_dot != -1) {
            pre_dot_state = -1;
        }
    }
    if (start_dot == -1 || end == -1 || pre_dot_state == 0 ||
        (pre_dot_state == 1 && start_dot == end - 1 && start_dot == start_part + 1))
        return "";
    return p.substr(static_cast<std::size_t>(start_dot), static_cast<std::size_t>(end - start_dot));
}

}  // namespace posix_path

namespace {

namespace fs = std::filesystem;

constexpr std::pair<const char*, directory_kind> directory_names[] = {
    {"Audio", directory_kind::audio},
    {"Cache", directory_kind::cache},
    {"Config", directory_kind::config},
    {"Data", directory_kind::data},
    {"LocalData", directory_kind::local_data},
    {"Document", directory_kind::document},
    {"Download", directory_kind::download},
    {"Picture", directory_kind::picture},
    {"Public", directory_kind::public_dir},
    {"Video", directory_kind::video},
    {"Resource", directory_kind::resource},
    {"Temp", directory_kind::temp},
    {"AppConfig", directory_kind::app_config},
    {"AppData", directory_kind::app_data},
    {"AppLocalData", directory_kind::app_local_data},
    {"AppCache", directory_kind::app_cache},
    {"AppLog", directory_kind::app_log},
    {"Desktop", directory_kind::desktop},
    {"Executable", directory_kind::executable},
    {"Font", directory_kind::font},
    {"Home", directory_kind::home},
    {"Runtime", directory_kind::runtime},
    {"Template", directory_kind::template_dir},
};

// The family of the file-system scopes' base-directory variables that a kind names.
const char* family_of(directory_kind d) {
    switch (d) {
        case directory_kind::audio: return "audio";
        case directory_kind::cache: return "cache";
        case directory_kind::config: return "config";
        case directory_kind::data: return "data";
        case directory_kind::local_data: return "localdata";
        case directory_kind::document: return "document";
        case directory_kind::download: return "download";
        case directory_kind::picture: return "picture";
        case directory_kind::public_dir: return "public";
        case directory_kind::video: return "video";
        case directory_kind::resource: return "resource";
        case directory_kind::temp: return "temp";
        case directory_kind::app_config: return "appconfig";
        case directory_kind::app_data: return "appdata";
        case directory_kind::app_local_data: return "applocaldata";
        case directory_kind::app_cache: return "appcache";
        case directory_kind::app_log: return "applog";
        case directory_kind::desktop: return "desktop";
        case directory_kind::executable: return "exe";
        case directory_kind::font: return "font";
        case directory_kind::home: return "home";
        case directory_kind::runtime: return "runtime";
        case directory_kind::template_dir: return "template";
    }
    return "";
}

}  // namespace

std::optional<directory_kind> directory_kind_from_name(const std::string& name) {
    for (const auto& [n, d] : directory_names)
        if (name == n) return d;
    return std::nullopt;
}

result<std::string> resolve_directory_kind(directory_kind d) {
    auto dir = base_directory(family_of(d));
    if (!dir) return dir.err();
    return dir->string();
}

std::vector<std::string> path_service::commands() const {
    return {"resolve_directory", "join", "resolve", "normalize", "dirname", "extname", "is_absolute", "basename"};
}

void path_service::call(app&, const ipc_call& call, const std::string& command, ipc_reply reply) {
    args_reader r(call);
    auto optional_text = [&](const char* key) -> result<std::string> {
        if (!call.args.is_object() || !call.args.contains(key) || call.args[key].is_null()) return std::string();
        return r.text(key);
    };

    if (command == "resolve_directory") {
        if (!call.args.is_object() || !call.args.contains("directory"))
            return reply(fail("invalid args `directory` for command `" + call.cmd + "`: command " + call.cmd +
                              " missing required key directory"));
        const json& d = call.args["directory"];
        std::optional<directory_kind> kind;
        if (d.is_string()) {
            kind = directory_kind_from_name(d.get<std::string>());
        } else if (d.is_number_integer() || d.is_number_unsigned()) {
            auto n = r.i32("directory");
            if (n && *n >= 1 && *n <= static_cast<int>(directory_kind::template_dir))
                kind = static_cast<directory_kind>(*n);
        } else {
            return reply(fail("invalid args `directory` for command `" + call.cmd +
                              "`: invalid type: " + describe_json_value(d) + ", expected a directory number or name"));
        }
        if (!kind) return reply(fail("unknown directory: " + dump_compact(d)));
        auto dir = resolve_directory_kind(*kind);
        if (!dir) return reply(dir.err());
        auto sub = optional_text("path");
        if (!sub) return reply(sub.err());
        if (sub->empty()) return reply(json(*dir));
        return reply(json(posix_path::join({*dir, *sub})));
    }
    if (command == "join" || command == "resolve") {
        auto parts = r.text_list("paths");
        if (!parts) return reply(parts.err());
        if (command == "join") return reply(json(posix_path::join(*parts)));
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        return reply(json(posix_path::resolve(*parts, ec ? std::string("/") : cwd.string())));
    }
    if (command == "normalize" || command == "dirname" || command == "extname" || command == "is_absolute" ||
        command == "basename") {
        auto p = r.text("path");
        if (!p) return reply(p.err());
        if (command == "normalize") return reply(json(posix_path::normalize(*p)));
        if (command == "dirname") return reply(json(posix_path::dirname(*p)));
        if (command == "extname") return reply(json(posix_path::extname(*p)));
        if (command == "is_absolute") return reply(json(posix_path::is_absolute(*p)));
        auto ext = optional_text("ext");
        if (!ext) return reply(ext.err());
        return reply(json(posix_path::basename(*p, *ext)));
    }
    reply(fail("Command plugin:path|" + command + " not found"));
}

}  // namespace mirv
