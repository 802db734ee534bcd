#pragma once
// Glob patterns for window labels and file-system paths.
//
// In a name: "*" is any run of characters, "?" one character, "[...]" one character of a
// class ("[!...]" negated, "a-z" ranges, a "]" right after the opening bracket is literal);
// every other character stands for itself. A path pattern is split at "/" into such names,
// and a name that is exactly "**" stands for any number of path components, none included.
// Wildcards never match "/" and do match names that begin with a dot. Matching works on the
// bytes of the text; "?" and classes take one UTF-8 character.

#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace mirv {

class name_glob {
public:
    static result<name_glob> compile(std::string_view text);
    // fold_case: ASCII letters compare without regard to case: a character matches a literal
    // or a class where it, or the same letter in the other case, matches as written. Whatever
    // matches with case minded matches with it ignored ("[!A-Z]" takes "p" both ways, and with
    // case ignored "[!x]" takes "x", whose other case "X" is not "x").
    bool matches(std::string_view name, bool fold_case = false) const;
    const std::string& text() const { return text_; }

    struct range {
        char32_t lo, hi;
    };
    struct token {
        enum kind_t { literal, any_one, any_run, klass } kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<range> ranges;
    };

private:
    friend class path_pattern;
    // Errors carry only the cause.
    static result<name_glob> compile_bare(std::string_view text);

    std::string text_;
    std::vector<token> tokens_;
};

class path_pattern {
public:
    static result<path_pattern> compile(std::string_view text);
    bool matches(std::string_view path, bool fold_case = false) const;
    const std::string& text() const { return text_; }

private:
    struct component {
        bool globstar = false;
        name_glob glob;
    };
    std::string text_;
    bool absolute_ = false;
    std::vector<component> components_;
};

// The pattern that matches exactly this text: "*", "?", "[" and "]" are enclosed in brackets.
std::string escape_glob_literal(std::string_view text);

// Splits a path text at "/" and drops empty and "." components (".." is kept).
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace mirv
