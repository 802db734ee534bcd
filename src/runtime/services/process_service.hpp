#pragma once
// The "process" service.
//
//   restart {}     -> does not answer on success: what serves other programs stops first (the
//                     agent server: requests in flight finish and are answered, no connection
//                     is left open), the other services finish the work already queued to them,
//                     the single-instance lock is released, then the running executable
//                     replaces this process (same program, no arguments). When the new image
//                     cannot start, what was stopped starts again and the error is answered.
//   exit {code}    -> ends the event loop with that exit code
//
// Before the new image starts, every descriptor above stderr is marked close-on-exec, so the
// new process does not inherit the old one's sockets (the agent server's port, the web
// processes' channels) or files.

#include <functional>
#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace mirv {

class process_service : public service {
public:
    // Replaces the process; returns only on failure, with the error text.
    using exec_fn = std::function<std::string()>;

    // `stop_serving` stops what serves other programs before the image goes (it returns once
    // nothing of it is left), `serve_again` starts it again after a restart that failed.
    explicit process_service(std::function<void()> release_single_instance, exec_fn exec = {},
                             std::function<void()> stop_serving = {}, std::function<void()> serve_again = {});

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;

    // The default exec: the running executable, started again with no arguments.
    static std::string exec_self();
    // Replaces the process with `program` after marking every descriptor above stderr
    // close-on-exec; returns only on failure, with the error text.
    static std::string replace_process(const std::string& program, const std::vector<std::string>& argv);

private:
    std::function<void()> release_single_instance_;
    exec_fn exec_;
    std::function<void()> stop_serving_;
    std::function<void()> serve_again_;
};

}  // namespace mirv
