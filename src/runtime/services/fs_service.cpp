#include "runtime/services/fs_service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "runtime/base_dirs.hpp"
#include "runtime/store/check.hpp"
#include "runtime/store/database_file.hpp"
#include "runtime/file_io.hpp"
#include "runtime/paths.hpp"
#include "runtime/services/path_service.hpp"
#include "runtime/store/files.hpp"
#include "runtime/store/logs.hpp"
#include "runtime/store/restore.hpp"
#include "runtime/text.hpp"

namespace mirv {

namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, const std::string& path, int err) {
    return "failed to " + what + " `" + path + "`: " + os_error_text(err);
}

struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

result<std::string> read_all(const fs::path& target, const std::string& shown) {
    fd_guard f{::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (f.fd < 0) return fail(os_error("open file", shown, errno));
    std::string out;
    // Room for the whole file at once (a file that grows meanwhile is still read to its end).
    struct stat st;
    if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("read file", shown, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

bool in_private_folder(const fs::path& p) {
    auto base = app_data_dir();
    if (!base) return false;
    std::error_code ec;
    const fs::path real_base = fs::weakly_canonical(*base, ec);
    if (ec) return false;
    const fs::path real = fs::weakly_canonical(p, ec);
    if (ec) return false;
    auto b = real_base.begin(), be = real_base.end();
    if (b != be && std::prev(be)->empty()) --be;  // a trailing separator
    for (auto i = real.begin(); b != be; ++b, ++i)
        if (i == real.end() || *i != *b) return false;
    return true;
}

bool store_owned_path(const fs::path& resolved) {
    if (database_file_held(resolved)) return true;
    auto dir = real_app_data_dir();
    if (!dir) return false;
    std::error_code ec;
    const fs::path rel = fs::weakly_canonical(resolved, ec).lexically_relative(*dir);
    if (ec || rel.empty() || *rel.begin() == "." || *rel.begin() == "..") return false;
    const std::string first = rel.begin()->string();
    for (const char* store : {store_file_name, restore_staged_name})
        for (const char* suffix : store_file_suffixes)
            if (first == std::string(store) + suffix) return true;
    // The note of which file the store's logs belong to, and the folders its checks copy it into.
    if (first == store_logs_note_name(store_file_name)) return true;
    if (first.rfind(check_copy_folder_prefix, 0) == 0) return true;
    return first == restore_marker_name;
}

std::string store_owned_refusal(const std::string& shown) {
    return "refused `" + shown +
           "`: it is one of the files of the program's store (the store, its logs, a restore's store or "
           "marker); they are read and written only through SQLite and the program's own steps";
}

namespace {

// Writes `data` as the whole file, so that a crash leaves either the old or the new content.
// Inside the per-user folder the file is the user's alone (0600); elsewhere an existing file
// keeps its mode.
result<void> write_replace(const fs::path& target, std::string_view data, const std::string& shown) {
    const auto access = in_private_folder(target) ? file_access::owner_only : file_access::as_umask;
    if (auto written = write_file_replacing(target, data, access); !written)
        return fail("failed to write file `" + shown + "`: " + written.error_text());
    return {};
}

// A text file's content as the page reads it: one leading byte-order mark dropped, every
// malformed sequence U+FFFD. Answered as JSON text, which goes to the page as it stands (no tree
// of values, no second dump): the JSON string is written in one pass over the bytes, a block at
// a time, each block straight into the answer's bytes (no second copy of the whole JSON text).
json text_file_answer(std::string_view text) {
    constexpr std::size_t block_size = 1 << 20;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    json::binary_t::container_type out;
    out.reserve(text.size() + text.size() / 16 + 2);
    out.push_back('"');
    std::string block;
    while (!text.empty()) {
        // A block ends before an ASCII byte, which no sequence before it takes in: the blocks
        // come out as the whole text would. None in reach: the rest is one block.
        std::size_t n = std::min(block_size, text.size());
        while (n > 0 && n < text.size() && static_cast<unsigned char>(text[n]) >= 0x80) --n;
        if (n == 0) n = text.size();
        block.clear();
        append_json_string(block, text.substr(0, n), json_string_part::contents);
        out.insert(out.end(), block.begin(), block.end());
        text.remove_prefix(n);
    }
    out.push_back('"');
    return json::binary(std::move(out), raw_json_subtype);
}

std::string base64(std::string_view bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

mirv::error invalid_options(const ipc_call& call, const std::string& cause) {
    return fail("invalid args `options` for command `" + call.cmd + "`: " + cause);
}

// The `options` object, or null when absent.
result<const json*> options_of(const ipc_call& call) {
    if (call.bytes || !call.args.is_object()) return static_cast<const json*>(nullptr);
    auto it = call.args.find("options");
    if (it == call.args.end() || it->is_null()) return static_cast<const json*>(nullptr);
    if (!it->is_object())
        return invalid_options(call, "invalid type: " + describe_json_value(*it) + ", expected a map");
    return &*it;
}

// P: the page's path, joined with its base folder when the call names one.
result<std::string> target_path(const ipc_call& call, const json* options) {
    auto path = args_reader(call).text("path");
    if (!path) return path.err();
    if (!options) return *path;
    auto it = options->find("baseDir");
    if (it == options->end() || it->is_null()) return *path;
    // A base-directory family ("appdata"), or a directory of the path service by number or
    // name (the pages' BaseDirectory of the path binding).
    std::optional<directory_kind> kind;
    std::string family;
    if (it->is_string()) {
        const std::string name = it->get<std::string>();
        const auto& families = base_directory_families();
        if (std::find(families.begin(), families.end(), name) != families.end())
            family = name;
        else
            kind = directory_kind_from_name(name);
    } else if (it->is_number_integer() || it->is_number_unsigned()) {
        if (it->is_number_integer() && it->get<std::int64_t>() >= static_cast<int>(directory_kind::audio) &&
            it->get<std::int64_t>() <= static_cast<int>(directory_kind::template_dir))
            kind = static_cast<directory_kind>(it->get<std::int64_t>());
    } else {
        return invalid_options(call, "invalid type: " + describe_json_value(*it) + ", expected a base directory");
    }
    if (family.empty() && !kind) return invalid_options(call, "unknown base directory " + dump_compact(*it));
    result<fs::path> folder = fail("");
    if (kind) {
        auto text = resolve_directory_kind(*kind);
        if (!text) return text.err();
        folder = fs::path(*text);
    } else {
        folder = base_directory(family);
    }
    if (!folder) return folder.err();
    return (*folder / *path).string();
}

result<bool> option_flag(const ipc_call& call, const json* options, const char* key) {
    if (!options) return false;
    auto it = options->find(key);
    if (it == options->end() || it->is_null()) return false;
    if (!it->is_boolean())
        return invalid_options(call, std::string("invalid type: ") + describe_json_value(*it) + ", expected a boolean");
    return it->get<bool>();
}

result<json> read_dir(const fs::path& dir, const std::string& shown) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(os_error("read directory", shown, errno));
    std::vector<std::pair<std::string, json>> rows;
    for (;;) {
        // Only readdir's own errno tells the end of the listing from a failure.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        bool dir_ = false, file = false, link = false;
        if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            dir_ = S_ISDIR(st.st_mode);
            file = S_ISREG(st.st_mode);
            link = S_ISLNK(st.st_mode);
        } else {
            // Not examinable (no search right, or gone meanwhile): the kind the folder records.
            dir_ = e->d_type == DT_DIR;
            file = e->d_type == DT_REG;
            link = e->d_type == DT_LNK;
        }
        json row = json::object();
        row["name"] = utf8_lossy(name);
        row["isDirectory"] = dir_;
        row["isFile"] = file;
        row["isSymlink"] = link;
        rows.emplace_back(std::move(name), std::move(row));
    }
    int err = errno;
    ::closedir(d);
    if (err) return fail(os_error("read directory", shown, err));
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json out = json::array();
    for (auto& r : rows) out.push_back(std::move(r.second));
    return out;
}

}  // namespace

namespace {

const std::vector<std::string>& supported_commands() {
    static const std::vector<std::string> supported = {"exists",    "read_text_file", "write_text_file",
                                                       "read_file", "mkdir",          "read_dir"};
    return supported;
}

}  // namespace

result<json> run_fs_command(const ipc_call& call, const std::string& command, const fs_path_gate& gate) {
    const auto& supported = supported_commands();
    if (std::find(supported.begin(), supported.end(), command) == supported.end())
        return fail("plugin:fs|" + command + " not supported on this platform");

    auto options = options_of(call);
    if (!options) return options.err();
    auto p = target_path(call, *options);
    if (!p) return p.err();
    // Arguments are read before the scope check, in the order the command takes them.
    std::string data;
    bool recursive = false;
    if (command == "write_text_file") {
        auto d = args_reader(call).text("data");
        if (!d) return d.err();
        data = std::move(*d);
    } else if (command == "mkdir") {
        auto r = option_flag(call, *options, "recursive");
        if (!r) return r.err();
        recursive = *r;
    }

    if (!gate) return fail("forbidden path: " + *p);
    auto resolved = gate(call, *p);
    if (!resolved) return resolved.err();
    const fs::path& r = *resolved;
    const std::string& shown = *p;

    // The store's files are SQLite's and the restore's alone: a descriptor of one opened and
    // closed here would drop every lock of the process's connections on it, a file written over
    // it would replace it, and a folder made under a companion's name would stop the next open.
    // Every command is refused there, the look at whether one exists included.
    if (store_owned_path(r)) return fail(store_owned_refusal(shown));
    if (command == "exists") {
        struct stat st;
        if (::stat(r.c_str(), &st) == 0) return json(true);
        if (errno == ENOENT || errno == ENOTDIR) return json(false);
        return fail(os_error("check", shown, errno));
    }
    if (command == "read_text_file" || command == "read_file") {
        auto bytes = read_all(r, shown);
        if (!bytes) return bytes.err();
        if (command == "read_file") return json(base64(*bytes));
        return text_file_answer(*bytes);
    }
    if (command == "write_text_file") {
        auto w = write_replace(r, data, shown);
        if (!w) return w.err();
        return json(nullptr);
    }
    if (command == "mkdir") {
        std::error_code ec;
        if (in_private_folder(r)) {
            // The per-user folder's folders are the user's alone (0700), as the program makes them.
            int err = recursive ? make_private_dirs(r) : (::mkdir(r.c_str(), 0700) == 0 ? 0 : errno);
            if (err) return fail(os_error("create directory", shown, err));
            return json(nullptr);
        }
        if (recursive) {
            fs::create_directories(r, ec);
        } else if (!fs::create_directory(r, ec) && !ec) {
            ec = std::make_error_code(std::errc::file_exists);
        }
        if (ec) return fail(os_error("create directory", shown, ec.value()));
        return json(nullptr);
    }
    return read_dir(r, shown);  // read_dir
}

std::vector<std::string> fs_service::commands() const { return supported_commands(); }

void fs_service::call(app&, const ipc_call& call, const std::string& command, ipc_reply reply) {
    worker_.post([this, call, command, reply = std::move(reply)] {
        result<json> answer = fail("");
        try {
            answer = run_fs_command(call, command, gate_);
        } catch (const std::exception& e) {
            answer = fail(e.what());
        }
        reply(std::move(answer));
    });
}

void fs_service::finish_pending() { worker_.reached().wait(); }

}  // namespace mirv
