#pragma once
// The running program's own file: started again by a restart, named by the start-at-login entry
// and the folder of $RESOURCE. Each operating system's backend defines it (linux/executable.cpp).

#include <filesystem>

#include "runtime/result.hpp"

namespace mirv {

// The absolute path of the running executable, or the system's reason why it is unknown.
result<std::filesystem::path> current_executable();

}  // namespace mirv
