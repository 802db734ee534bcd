#include "runtime/services/process_service.hpp"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <string>

#include "runtime/executable.hpp"

namespace mirv {

namespace {

void mark_descriptors_close_on_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd <= 2 || fd == own) continue;
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

process_service::process_service(std::function<void()> release_single_instance, exec_fn exec,
                                 std::function<void()> stop_serving, std::function<void()> serve_again)
    : release_single_instance_(std::move(release_single_instance)),
      exec_(exec ? std::move(exec) : exec_fn(exec_self)),
      stop_serving_(std::move(stop_serving)),
      serve_again_(std::move(serve_again)) {}

std::string process_service::exec_self() {
    auto exe = current_executable();
    if (!exe) return "restart failed: " + exe.error_text();
    return replace_process(exe->string(), {exe->string()});
}

std::string process_service::replace_process(const std::string& program, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    mark_descriptors_close_on_exec();
    // The new image starts with no signal blocked (a blocked signal stays blocked across exec:
    // the main thread keeps the end signals from the page engine's processes).
    sigset_t none, kept;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, &kept);
    ::execv(program.c_str(), args.data());
    const int failure = errno;
    ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    return std::string("restart failed: ") + std::strerror(failure);
}

std::vector<std::string> process_service::commands() const { return {"restart", "exit"}; }

void process_service::call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) {
    if (command == "restart") {
        // As the quit does: the agent server stops taking requests, and those in flight finish
        // and are answered, before anything else ends; no connection of it is left for the new
        // image (where nobody would serve it).
        if (stop_serving_) stop_serving_();
        // What the pages already sent (statements, file writes) runs before the image goes.
        a.finish_pending_work(this);
        if (release_single_instance_) release_single_instance_();
        std::string error = exec_();
        if (serve_again_) serve_again_();
        return reply(fail(error.empty() ? "restart failed" : error));
    }
    if (command == "exit") {
        auto code = args_reader(call).i32("code");
        if (!code) return reply(code.err());
        a.plat().exit(*code);
        return reply(json(nullptr));
    }
    reply(fail("Command plugin:process|" + command + " not found"));
}

}  // namespace mirv
