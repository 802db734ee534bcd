#pragma once

namespace mirv {

// The process: registers the runtime's services, builds the compiled configuration on its own
// thread, builds the application, creates the windows, runs the setup hook and the event loop.
// Does not return while the application lives; the process exits with the loop's exit code.
[[noreturn]] void run();

}  // namespace mirv
