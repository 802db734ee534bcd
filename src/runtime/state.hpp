#pragma once
// Shared native state behind a mutex that remembers a failure inside it: a lock whose
// holder threw is "poisoned" and every later lock answers with the poisoned-lock text.

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "runtime/result.hpp"

namespace mirv {

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

template <class T>
class guarded {
public:
    explicit guarded(T value = T{}) : value_(std::move(value)) {}

    // Runs fn(value) under the lock. An exception escaping fn poisons the lock and is rethrown.
    template <class F>
    auto with(F&& fn)
        -> result<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, void, std::invoke_result_t<F, T&>>> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (poisoned_) return fail(poisoned_lock_text);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
                fn(value_);
                return {};
            } else {
                return fn(value_);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    bool poisoned() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace mirv
