#pragma once
// Helpers for the runtime-service tests: a synchronous call through the dispatcher, and a
// temporary folder that an environment variable points at for the length of a test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "runtime/app.hpp"

namespace mirv::testing {

// Sends one call and waits for its answer (services may answer on their own threads).
inline result<json> call_sync(app& a, const std::string& window, const std::string& cmd, json args = json::object(),
                              std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<result<json>>>();
    auto future = promise->get_future();
    ipc_call c;
    c.window = window;
    c.cmd = cmd;
    c.args = std::move(args);
    a.dispatch(c, [promise](result<json> r) { promise->set_value(std::move(r)); });
    if (future.wait_for(limit) != std::future_status::ready) return fail("test: no answer to " + cmd);
    return future.get();
}

// Sends one call without waiting; the answer arrives in the returned future.
inline std::future<result<json>> call_async(app& a, const std::string& window, const std::string& cmd,
                                            json args = json::object()) {
    auto promise = std::make_shared<std::promise<result<json>>>();
    auto future = promise->get_future();
    ipc_call c;
    c.window = window;
    c.cmd = cmd;
    c.args = std::move(args);
    a.dispatch(c, [promise](result<json> r) { promise->set_value(std::move(r)); });
    return future;
}

// A fresh temporary folder, removed at the end.
class temp_dir {
public:
    temp_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mirv-services-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (made) path_ = std::filesystem::canonical(made);
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for its lifetime, restoring the old value afterwards.
class scoped_env {
public:
    scoped_env(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~scoped_env() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace mirv::testing
