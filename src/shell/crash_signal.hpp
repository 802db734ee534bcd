#pragma once
// The crash log's writer for fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL). A signal
// handler may not allocate, take a lock or call into the C library: the records' texts, the
// folder's path and the local-time rule are prepared when the handlers are installed, and the
// handler names, writes and prunes the records with plain system calls into fixed buffers.

#include <cstdint>
#include <filesystem>

namespace mirv {

// Prepares the records for the folder `dir` and installs a handler for each of the signals,
// with an alternate stack so that a stack overflow can still be recorded. A signal that already
// has a handler (someone else's) keeps it, and an ignored signal stays ignored. Nothing is
// installed when the path is too long for the handler's buffers. Once per process.
void install_fatal_signal_writer(const std::filesystem::path& dir);

// Marks the process as going down through one of the fault paths, so that the abort that
// follows a recorded fault is not recorded a second time; true when it was marked already.
bool mark_fatal_in_progress();

// The local-time rule of the writer: the UTC offsets (seconds east) from a day before
// preparation to two years after it, with the instants they change. The installation prepares it.
void prepare_fault_clock();
std::int32_t fault_clock_offset(std::int64_t utc_seconds);

}  // namespace mirv
