#include "runtime/executable.hpp"

#include <system_error>

namespace mirv {

result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    if (exe.empty()) return fail("unknown executable");
    return exe;
}

}  // namespace mirv
