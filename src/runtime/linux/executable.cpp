#include "runtime/executable.hpp"

#include <string>
#include <system_error>

namespace mirv {

result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    if (exe.empty()) return fail("unknown executable");
    // Once an update has renamed a new file over the running one, the kernel names the file
    // this process runs from as "<path> (deleted)"; the program itself is at <path> again.
    constexpr std::string_view replaced = " (deleted)";
    const std::string text = exe.string();
    if (text.size() > replaced.size() && text.compare(text.size() - replaced.size(), replaced.size(), replaced) == 0) {
        std::filesystem::path original = text.substr(0, text.size() - replaced.size());
        if (std::filesystem::is_regular_file(original, ec)) return original;
    }
    return exe;
}

}  // namespace mirv
