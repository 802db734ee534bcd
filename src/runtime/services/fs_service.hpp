#pragma once
// The file-system service ("plugin:fs|<command>"). Every command that names a path checks it
// against the file-system scopes (config/scopes.hpp) and then works on the resolved path;
// a refusal is "forbidden path: " + the path. File work runs on the service's own worker
// thread, one call after another in the order received; the reply comes from that thread.
//
// Arguments: `path` (text) and optionally `options` {`baseDir`: a base-directory family such
// as "appdata" or "document", or a directory of the path service by number or name (14 or
// "AppData"), which the path is joined to}; `write_text_file` also takes
// `data` (text), `mkdir` also `options.recursive` (boolean). Answers:
//   exists          -> boolean
//   read_text_file  -> text (UTF-8; one leading byte-order mark dropped, malformed bytes U+FFFD)
//   read_file       -> text: the bytes in base64
//   write_text_file -> null (the file is written to a temporary file beside it and renamed)
//   mkdir           -> null
//   read_dir        -> [{name, isDirectory, isFile, isSymlink}], by name
// The other commands of the `fs` group answer "plugin:fs|<command> not supported on this
// platform" (no page may call them).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/access.hpp"
#include "runtime/app.hpp"

namespace mirv {

class fs_service : public service {
public:
    fs_service();
    ~fs_service() override;  // finishes the queued calls, then stops the worker

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    // Waits until the calls queued so far have run.
    void finish_pending() override;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

// Runs one fs command on the calling thread with the command scopes that admitted the call.
result<json> run_fs_command(const ipc_call& call, const std::string& command,
                            const std::vector<const command_scope*>& command_scopes);

// Registers the own command `allow_fs_path` (argument `path`: text). Only the `main` window's
// own page may widen the scope; from other windows the call is refused and nothing changes.
void register_fs_commands(app& a);

}  // namespace mirv
