#pragma once
// What the native benchmarks of the SQL bridge share: a call sent as the main window's page sends
// it, and a stop at the bridge's first failure, with its words.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "runtime/app.hpp"

namespace bench {

inline std::future<mirv::result<mirv::json>> send(mirv::app& a, const std::string& cmd, mirv::json args) {
    auto p = std::make_shared<std::promise<mirv::result<mirv::json>>>();
    auto f = p->get_future();
    mirv::ipc_call c;
    c.window = "main";
    c.cmd = cmd;
    c.args = std::move(args);
    a.dispatch(c, [p](mirv::result<mirv::json> r) { p->set_value(std::move(r)); });
    return f;
}

inline void must(const mirv::result<mirv::json>& r) {
    if (!r) {
        std::fprintf(stderr, "bridge: %s\n", r.error_text().c_str());
        std::exit(1);
    }
}

}  // namespace bench
