/*
 * Keeps two listener tables under one mutex, page subscriptions and native callbacks, and hands
 * each emitted event to the matching entries of both. An emit on the main thread runs deliver
 * before returning, while one from another thread posts the same work to the platform. Delivery
 * copies its targets under the lock and calls them after releasing it, pages first.
 */
#include "runtime/events.hpp"

#include <vector>

#include "runtime/platform.hpp"

namespace mirv {

void event_bus::listen_page(const std::string& window, const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A set holds one entry per pair, so after repeated calls a single unlisten_page still removes
    // the subscription.
    pages_.emplace(window, event);
}

void event_bus::unlisten_page(const std::string& window, const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_.erase({window, event});
}

std::uint64_t event_bus::listen(const std::string& event, native_handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids start at 1 and count up, so unlisten never frees one for reuse, and the map calls
    // handlers in registration order.
    auto id = next_id_++;
    native_.emplace(id, std::make_pair(event, std::move(handler)));
    return id;
}

void event_bus::unlisten(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A delivery that has already copied this handler can still call it after the erase.
    native_.erase(id);
}

bool event_bus::page_listens(const std::string& window, const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pages_.count({window, event}) > 0;
}

std::string event_bus::page_script(const std::string& event, const json& payload) {
    // Both arguments are JSON string literals: the payload travels as JSON text and is parsed
    // by the page, so no value can break out of the call.
    return "window.__MIRV_EVENT__&&window.__MIRV_EVENT__(" + dump_compact(json(event)) + "," +
           dump_compact(json(dump_compact(payload))) + ")";
}

void event_bus::deliver(const std::string* only_window, const std::string& event, const json& payload) {
    std::vector<std::string> windows;
    std::vector<native_handler> handlers;
    {
        // The lock ends with this block because std::mutex is not recursive: a handler that calls
        // listen, unlisten or emit would otherwise deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [w, e] : pages_)
            if (e == event && (!only_window || *only_window == w)) windows.push_back(w);
        // Native listeners match on the event alone, so emit_to reaches them whatever window it
        // names.
        for (const auto& [id, entry] : native_)
            if (entry.first == event) handlers.push_back(entry.second);
    }
    if (!windows.empty()) {
        std::string script = page_script(event, payload);
        for (const auto& w : windows) platform_.eval_in_page(w, script);
    }
    for (auto& h : handlers) {
        try {
            h(payload);
        } catch (...) {
            // A failing native listener must not stop delivery to the others.
        }
    }
}

void event_bus::emit(const std::string& event, const json& payload) {
    if (platform_.on_main_thread()) {
        deliver(nullptr, event, payload);
        return;
    }
    // Captures copies because the caller's references may be gone when the task runs; the bus
    // itself is held by pointer and must outlive it.
    platform_.post([this, event, payload] { deliver(nullptr, event, payload); });
}

void event_bus::emit_to(const std::string& window, const std::string& event, const json& payload) {
    if (platform_.on_main_thread()) {
        deliver(&window, event, payload);
        return;
    }
    // Here &window points at the closure's own copy, which lives through the deliver call.
    platform_.post([this, window, event, payload] { deliver(&window, event, payload); });
}

}  // namespace mirv
