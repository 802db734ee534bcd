#pragma once
// Results instead of exceptions across module boundaries: a value or an error text.

#include <string>
#include <utility>
#include <variant>

namespace mirv {

struct error {
    std::string text;
};

inline error fail(std::string text) { return error{std::move(text)}; }

template <class T>
class [[nodiscard]] result {
public:
    result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    result(error e) : v_(std::in_place_index<1>, std::move(e.text)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error_text() const { return std::get<1>(v_); }
    mirv::error err() const { return mirv::error{error_text()}; }

private:
    std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] result<void> {
public:
    result() = default;
    result(error e) : failed_(true), text_(std::move(e.text)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error_text() const { return text_; }
    mirv::error err() const { return mirv::error{text_}; }

private:
    bool failed_ = false;
    std::string text_;
};

}  // namespace mirv
