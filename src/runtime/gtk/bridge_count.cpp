/*
 * Keeps one running tally per label in a process-wide map, which the three counting functions add
 * to and read() turns into JSON text. Everything is compiled only when MIRV_AUTOMATION is nonzero.
 */
#include "runtime/gtk/bridge_count.hpp"

#if MIRV_AUTOMATION
#include <cstdint>
#include <map>
#include <sstream>

namespace mirv::bridge_count {

namespace {

struct tally {
    std::uint64_t calls = 0, call_bytes = 0, answers = 0, answer_bytes = 0, events = 0, event_bytes = 0;
};

// Built at first use and unlocked, so callers must stay on one thread.
std::map<std::string, tally>& counts() {
    static std::map<std::string, tally> all;
    return all;
}

}  // namespace

void call(const std::string& label, std::size_t bytes) {
    // A label seen for the first time gets a tally of zeros here.
    auto& t = counts()[label];
    t.calls++;
    t.call_bytes += bytes;
}

void answer(const std::string& label, std::size_t bytes) {
    auto& t = counts()[label];
    t.answers++;
    t.answer_bytes += bytes;
}

void event(const std::string& label, std::size_t bytes) {
    auto& t = counts()[label];
    t.events++;
    t.event_bytes += bytes;
}

std::string read(bool reset) {
    std::ostringstream o;
    o << '{';
    bool first = true;
    for (const auto& [label, t] : counts()) {
        o << (first ? "" : ",") << '"' << label << "\":{\"calls\":" << t.calls << ",\"callBytes\":" << t.call_bytes
          << ",\"answers\":" << t.answers << ",\"answerBytes\":" << t.answer_bytes << ",\"events\":" << t.events
          << ",\"eventBytes\":" << t.event_bytes << '}';
        first = false;
    }
    o << '}';
    // Runs after the text is built; labels go too and reappear at their next count.
    if (reset) counts().clear();
    return o.str();
}

}  // namespace mirv::bridge_count
#endif
