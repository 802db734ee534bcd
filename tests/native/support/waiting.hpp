#pragma once
// Waiting in a test for what it checks: a condition looked at again every few milliseconds until
// it holds, for as long as a loaded machine needs (the limit only ends a test that would hang).

#include <chrono>
#include <thread>

namespace mirv::test_support {

inline constexpr auto eventually_limit = std::chrono::seconds(120);

// True once `holds()` is true; false when it never was within `limit`.
template <class Holds>
bool eventually(Holds&& holds, std::chrono::milliseconds limit = eventually_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace mirv::test_support
