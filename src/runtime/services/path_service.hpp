#pragma once
// The "path" service: where the per-user folders are, and text operations on POSIX paths.
// The text operations follow the POSIX path rules of Node's `path.posix`, so the pages get
// the same answers in the program and in their Node tests.
//
//   resolve_directory {directory, path?} -> the folder (joined with `path` when given);
//                     `directory` is a number or a name of `directory_kind`
//   join {paths} / resolve {paths}       -> text
//   normalize / dirname / extname {path} -> text
//   basename {path, ext?}                -> text
//   is_absolute {path}                   -> boolean

#include <optional>
#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace mirv {

// The directory kinds, numbered as the pages' binding (web/runtime/path.ts) numbers them. They
// resolve to the same folders as the file-system scopes' base-directory variables
// (runtime/base_dirs.hpp): AppConfig, AppData and AppLocalData are the per-user folder.
enum class directory_kind : int {
    audio = 1,
    cache = 2,
    config = 3,
    data = 4,
    local_data = 5,
    document = 6,
    download = 7,
    picture = 8,
    public_dir = 9,
    video = 10,
    resource = 11,
    temp = 12,
    app_config = 13,
    app_data = 14,
    app_local_data = 15,
    app_cache = 16,
    app_log = 17,
    desktop = 18,
    executable = 19,
    font = 20,
    home = 21,
    runtime = 22,
    template_dir = 23,
};

std::optional<directory_kind> directory_kind_from_name(const std::string& name);
result<std::string> resolve_directory_kind(directory_kind d);

namespace posix_path {
std::string normalize(const std::string& p);
std::string join(const std::vector<std::string>& parts);
std::string resolve(const std::vector<std::string>& parts, const std::string& cwd);
std::string dirname(const std::string& p);
std::string basename(const std::string& p, const std::string& suffix = "");
std::string extname(const std::string& p);
bool is_absolute(const std::string& p);
}  // namespace posix_path

class path_service : public service {
public:
    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;
};

}  // namespace mirv
