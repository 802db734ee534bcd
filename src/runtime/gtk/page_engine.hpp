#pragma once
// The web views' script engine runs partly in this process too (what the pages post is read
// here). It starts at its first use and puts its own handlers for SIGSEGV and SIGBUS in place
// then (its signal-based traps), over any that are there, without alternate stacks; the crash
// log puts its own on top again once it knows the engine's are there (crash_signal.hpp).

namespace mirv {

// Starts the script engine in this process, if it has not started yet: once this returns,
// its fault handlers are in place. Main thread.
void start_page_engine();

}  // namespace mirv
