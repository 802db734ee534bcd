#pragma once
// Helpers for the runtime-service tests: a synchronous call through the dispatcher, and the
// shared temporary folders and environment variables (support/temp.hpp).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "runtime/app.hpp"
#include "support/temp.hpp"

namespace mirv::testing {

// An answer as the page reads it: an answer sent as JSON text (raw_json) parsed into its value.
inline result<json> decoded(result<json> r) {
    if (r && is_raw_json(*r)) return parse_raw_json(*r);
    return r;
}

// Sends one call and waits for its answer (services may answer on their own threads).
inline result<json> call_sync(app& a, const std::string& window, const std::string& cmd, json args = json::object(),
                              std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto promise = std::make_shared<std::promise<result<json>>>();
    auto future = promise->get_future();
    ipc_call c;
    c.window = window;
    c.cmd = cmd;
    c.args = std::move(args);
    a.dispatch(c, [promise](result<json> r) { promise->set_value(decoded(std::move(r))); });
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
    a.dispatch(c, [promise](result<json> r) { promise->set_value(decoded(std::move(r))); });
    return future;
}

// A fresh temporary folder, and one environment variable for the length of a test.
using test_support::scoped_env;
using test_support::temp_dir;

}  // namespace mirv::testing
