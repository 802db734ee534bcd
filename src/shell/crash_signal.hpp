#pragma once
// The crash log's writer for fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL). A signal
// handler may not allocate, take a lock or call into the C library: the records' texts, the
// folder's path and the local-time rule are prepared when the handlers are installed, and the
// handler names, writes and prunes the records with plain system calls into fixed buffers.
//
// What the handler cannot do without a lock is name the functions: it writes each frame as its
// module and the offset in it ("mirv(+0x1d2f0) [0x55d0c0a1d2f0]"), the message with the module
// and offset where the fault happened, and the context with the modules the frames lie in
// (load address, build id and path, learnt from the loader's lock-free lookup,
// _dl_find_object). crash_symbols.hpp names them from the modules' files afterwards. A call to
// an address where no code is (a null function pointer; one to data, of the heap, a stack, or a
// module's own, outside the segments its program headers let run) is told as such, from its
// caller: "a call to 0x0 from mirv+0x1d2f0", with the address called as the first frame, "[0x0]".
//
// The record is written in steps, each version whole on disk before the handler reads what may
// fault again (fault_handler_step): first what needs nothing of the process's memory (the time,
// the signal, the address), then where the address lies, then the frames. A second fault ends
// the process with the version before it.
//
// The first thread that takes a fatal signal writes the record; any other thread that faults
// meanwhile (or ends through an uncaught exception or a panic) waits for it, at most
// fatal_record_patience, and the process ends once the record is whole. The writer itself has
// as long: a writer that is stuck past it (a lock of the unwinder that the faulting thread
// held) ends the process as the signal would have, with the record it has written so far.
//
// A web engine may start in the process after the handlers are installed and put its own on
// top of them, without an alternate stack (the script engine does: its signal-based traps, a
// fault in its compiled code, are its own). reclaim_fatal_signals puts the writer's handler on
// top again: what is the engine's goes to its handler as the kernel would have called it, and a
// stack overflow of one of the program's threads, which the engine's handler could not even
// have been called for, is recorded.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace mirv {

// Prepares the records for the folder `dir` and installs a handler for each of the signals,
// with an alternate stack for the calling thread so that a stack overflow can still be
// recorded (every other thread gets its own through start_thread, runtime/threads.hpp). A
// signal that already has a handler (someone else's) keeps it for everything but a stack
// overflow of the program's threads, as reclaim_fatal_signals does; an ignored signal stays
// ignored. Nothing is installed when the path is too long for the handler's buffers. Once per
// process.
void install_fatal_signal_writer(const std::filesystem::path& dir);

// After another part of the process put its handler on top of the writer's for one of the
// signals: the writer's handler goes on top again (with the alternate stacks), passes on to
// that handler every fault but a stack overflow of the program's threads (a fault on a guard
// page below the stack of a thread that runs under an alt_signal_stack), with that handler's
// own flags (SA_SIGINFO or not, its mask, SA_NODEFER, SA_RESETHAND, and on the stack the kernel
// would have used: the interrupted one without SA_ONSTACK), and records the overflow itself.
// What that handler does not take for its own it hands to the action before it (the writer's).
// Nothing changes for a signal whose handler is still the writer's. Call it once the other
// part's handlers are in place.
void reclaim_fatal_signals();

// How long the record may take: the wait of the threads that fault meanwhile, and the writer's own.
inline constexpr std::chrono::seconds fatal_record_patience{10};

// Who ends the process through one of the fault paths. The first to ask writes its record
// (`first`); the same thread asking again (a fault while it writes) ends with what is written
// (`again`); any other thread must wait for the first one's record (wait_for_fatal_record).
enum class fatal_claim { first, again, other };
fatal_claim claim_fatal();

// Marks the process as going down (claim_fatal, whatever the answer), so that the abort that
// follows a recorded fault is not recorded a second time; true when it was marked already.
bool mark_fatal_in_progress();

// Waits while the first fault's record is written: the thread that writes ends the process
// once its record is whole, so this returns only after fatal_record_patience, when it did not;
// then the caller ends the process. Safe in a signal handler.
void wait_for_fatal_record();

// The local-time rule of the writer: the UTC offsets (seconds east) from a day before
// preparation to two years after it, with the instants they change. The installation prepares it.
void prepare_fault_clock();
std::int32_t fault_clock_offset(std::int64_t utc_seconds);

// The stack of a fatal-signal record written before the frames were read: the record stays so
// when the writer ends before it has read them (a fault in its own reading, its time up).
inline constexpr const char* frames_not_read = "<frames not read: the writer was ended before>";

// The fatal-signal writer's steps that read memory it does not own, each of which may fault
// again where the fault came from damage: what it writes before each is whole on disk.
enum class fault_handler_step {
    module,    // the loader's record of the module an address lies in, and its path
    build_id,  // the headers and notes of a module, for its build id and where its code lies
    caller,    // the word a call left at the stack pointer, the code before it
    frames,    // the thread's stack, by the unwinder
};

// Test programs may provide this (nothing does in the program itself): called by the writer, in
// the signal handler, right before each step that reads memory it does not own.
namespace crash_test_hooks {
[[gnu::weak, gnu::visibility("hidden")]] void handler_step(fault_handler_step step);
}  // namespace crash_test_hooks

// The first line of a fatal-signal record's context while its frames are not named yet; the
// lines after it are the modules, one each: "0x{load address} {build id or -} {path}".
inline constexpr const char* unnamed_modules_header = "modules, frames not yet named:";
// The same once they are named.
inline constexpr const char* named_modules_header = "modules:";

}  // namespace mirv
