#pragma once
// A user's name as the system's user database has it, for what the program says about owners of
// files and folders.

#include <sys/types.h>

#include <string>

namespace mirv {

// The name of `uid`; its number as text when the user database has no entry for it.
std::string user_name(uid_t uid);

}  // namespace mirv
