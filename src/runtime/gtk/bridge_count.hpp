#pragma once
// What crosses the script-message bridge, per window, counted in the automation build only (the
// benchmarks read it through the "mirvBridge" message handler): calls from the page and the
// bytes of their messages, answers and their bytes, events delivered into the page and the bytes
// of their scripts. In the program users run every function here is empty.
//
// Everything is counted on the main thread (the calls arrive there, answers and events go out
// from there).

#include <cstddef>
#include <string>

#ifndef MIRV_AUTOMATION
#define MIRV_AUTOMATION 0
#endif

namespace mirv::bridge_count {

#if MIRV_AUTOMATION
void call(const std::string& label, std::size_t bytes);
void answer(const std::string& label, std::size_t bytes);
void event(const std::string& label, std::size_t bytes);
// The counts as JSON text, {"<label>": {"calls", "callBytes", "answers", "answerBytes",
// "events", "eventBytes"}, ...}; "reset" zeroes them after reading.
std::string read(bool reset);
#else
inline void call(const std::string&, std::size_t) {}
inline void answer(const std::string&, std::size_t) {}
inline void event(const std::string&, std::size_t) {}
#endif

}  // namespace mirv::bridge_count
