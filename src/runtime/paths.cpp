#include "runtime/paths.hpp"

#include <cstdlib>

namespace mirv {

result<std::filesystem::path> app_data_dir() {
    namespace fs = std::filesystem;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / app_identifier;
    const char* home = std::getenv("HOME");
    if (home && *home && fs::path(home).is_absolute())
        return fs::path(home) / ".local" / "share" / app_identifier;
    return fail("no app data dir");
}

}  // namespace mirv
