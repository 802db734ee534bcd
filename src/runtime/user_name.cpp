/*
 * Looks a name up reentrantly, using a stack buffer.
 */
#include "runtime/user_name.hpp"

#include <pwd.h>

namespace mirv {

std::string user_name(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[1024];
    // A missing entry can also return 0, with `found` null.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
    return std::to_string(uid);
}

}  // namespace mirv
