#pragma once
// One request of a page to a stream address (mirv://localhost/.stream/…), handed to the stream
// handler the program set on its platform as the page protocol hands it over.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "runtime/platform.hpp"

namespace mirv::test_support {

// Sends the request and waits for its answer.
inline stream_response send_stream_request(const platform::stream_handler& handler, const std::string& url,
                                           const std::string& method, std::string body = "",
                                           const std::string& window = "main", bool local = true) {
    stream_request r;
    r.window = window;
    r.local = local;
    r.method = method;
    r.path = url.substr(std::string("mirv://localhost").size());
    r.body = std::move(body);
    auto answer = std::make_shared<std::promise<stream_response>>();
    auto got = answer->get_future();
    handler(std::move(r), [answer](stream_response s) { answer->set_value(std::move(s)); });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready) << method << " " << url;
    return got.get();
}

}  // namespace mirv::test_support
