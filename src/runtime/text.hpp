#pragma once
// Small text helpers shared by the native half.

#include <string>
#include <string_view>

namespace mirv {

// Valid UTF-8 copy of the input: every invalid sequence becomes U+FFFD (as a lossy decoder does).
std::string utf8_lossy(std::string_view in);

bool utf8_valid(std::string_view in);

}  // namespace mirv
