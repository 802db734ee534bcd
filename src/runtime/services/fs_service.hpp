#pragma once
// The file-system service ("plugin:fs|<command>"). Every command that names a path asks the
// service's path gate (the file-system scopes, access/fs_scope.hpp) and then works on the
// resolved path the gate answers; a refusal is the gate's text ("forbidden path: " + the path).
// File work runs on the service's own worker thread, one call after another in the order
// received; the reply comes from that thread.
//
// Arguments: `path` (text) and optionally `options` {`baseDir`: a base-directory family such
// as "appdata" or "document", or a directory of the path service by number or name (14 or
// "AppData"), which the path is joined to}; `write_text_file` also takes
// `data` (text), `mkdir` also `options.recursive` (boolean). Answers:
//   exists          -> boolean
//   read_text_file  -> text (UTF-8; one leading byte-order mark dropped, malformed bytes U+FFFD),
//                      sent as JSON text written straight from the file's bytes
//   read_file       -> text: the bytes in base64
//   write_text_file -> null (the file is written to a temporary file beside it and renamed)
//   mkdir           -> null
//   read_dir        -> [{name, isDirectory, isFile, isSymlink}], by name
// The other commands of the `fs` group answer "plugin:fs|<command> not supported on this
// platform" (no page may call them). Every command on a file of the program's store (see
// store_owned_path) is refused with store_owned_refusal.

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/app.hpp"
#include "runtime/worker.hpp"

namespace mirv {

// Which path a command of this call may work on (the resolved form of `path`), or the refusal.
// Runs on the service's worker thread.
using fs_path_gate = std::function<result<std::filesystem::path>(const ipc_call& call, const std::string& path)>;

class fs_service : public service {
public:
    explicit fs_service(fs_path_gate gate) : gate_(std::move(gate)) {}
    ~fs_service() override = default;  // finishes the queued calls, then stops the worker

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;
    // Waits until the calls queued so far have run.
    void finish_pending() override;

private:
    fs_path_gate gate_;
    serial_worker worker_;  // last: its queued calls still see the gate
};

// Whether `p` lies inside the per-user folder (or is it), with links resolved on both sides.
// What the page writes there is the user's alone (0600), as the program's own files are.
bool in_private_folder(const std::filesystem::path& p);

// Whether `resolved` (a path a gate answered) is one of the files of the program's store or lies
// below such a name: mirv.db and its -wal, -shm and -journal, a restore's staged store
// (runtime/store/restore.hpp) with its companions, and the restore's marker, in the per-user
// folder; or a store this process has open, wherever and under whatever name
// (database_file_held). The page's file and stream services do nothing there.
bool store_owned_path(const std::filesystem::path& resolved);
// What such a call is refused with (`shown`: the path as the page named it).
std::string store_owned_refusal(const std::string& shown);

// Runs one fs command on the calling thread, asking `gate` for the path.
result<json> run_fs_command(const ipc_call& call, const std::string& command, const fs_path_gate& gate);

}  // namespace mirv
