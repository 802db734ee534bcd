#pragma once
// Events: pages listen through the event service; native code listens with callbacks. An
// emit from any thread is delivered on the event-loop thread to every listening page (once
// per page, the page fans out to its own handlers) and to every native listener.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "runtime/json.hpp"

namespace mirv {

class platform;

class event_bus {
public:
    using native_handler = std::function<void(const json& payload)>;

    explicit event_bus(platform& p) : platform_(p) {}

    void listen_page(const std::string& window, const std::string& event);
    void unlisten_page(const std::string& window, const std::string& event);
    std::uint64_t listen(const std::string& event, native_handler handler);
    void unlisten(std::uint64_t id);

    // Delivered to every page and native listener. Safe from any thread.
    void emit(const std::string& event, const json& payload);
    // Delivered to the listening pages of one window and to native listeners.
    void emit_to(const std::string& window, const std::string& event, const json& payload);

    bool page_listens(const std::string& window, const std::string& event) const;

    // The script that hands an event to a page.
    static std::string page_script(const std::string& event, const json& payload);

private:
    void deliver(const std::string* only_window, const std::string& event, const json& payload);

    platform& platform_;
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> pages_;  // (window, event)
    std::map<std::uint64_t, std::pair<std::string, native_handler>> native_;
    std::uint64_t next_id_ = 1;
};

}  // namespace mirv
