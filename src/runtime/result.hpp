#pragma once
// Results instead of exceptions across module boundaries: a value or an error: its text, and the
// kind of failure where a caller must tell kinds apart (a code the module that fails defines; 0:
// none given). A caller decides by the code, never by the words.

#include <string>
#include <utility>
#include <variant>

namespace mirv {

struct error {
    std::string text;
    int code = 0;
};

inline error fail(std::string text, int code = 0) { return error{std::move(text), code}; }

template <class T>
class [[nodiscard]] result {
public:
    result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    result(error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error_text() const { return std::get<1>(v_).text; }
    int error_code() const { return std::get<1>(v_).code; }
    mirv::error err() const { return std::get<1>(v_); }

private:
    std::variant<T, mirv::error> v_;
};

template <>
class [[nodiscard]] result<void> {
public:
    result() = default;
    result(error e) : failed_(true), error_(std::move(e)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error_text() const { return error_.text; }
    int error_code() const { return error_.code; }
    mirv::error err() const { return error_; }

private:
    bool failed_ = false;
    mirv::error error_;
};

}  // namespace mirv
