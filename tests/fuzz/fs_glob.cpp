// The glob patterns of window labels and file-system scopes on any pattern and any path:
// compiling never fails but with a message, matching never fails, a literal entry matches its
// own text, and a match that minds letter case is also one that does not.
//
// Input: the pattern, a line feed, the path (or name).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/fs_scope.hpp"
#include "access/glob.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\n');
    const std::string pattern = input.substr(0, cut);
    const std::string path = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    if (auto name = mirv::name_glob::compile(pattern)) {
        const bool exact = name->matches(path);
        check(!exact || name->matches(path, true));
    } else {
        check(!name.error_text().empty());
    }
    if (auto whole = mirv::path_pattern::compile(pattern)) {
        const bool exact = whole->matches(path);
        check(!exact || whole->matches(path, true));
    } else {
        check(!whole.error_text().empty());
    }

    // The literal entry of a path matches that path (as rebuilt), and only by its own text.
    const std::string rebuilt = mirv::rebuilt_path_text(path);
    auto literal = mirv::path_pattern::compile(mirv::literal_entry(path));
    check(literal.ok());
    check(literal->matches(rebuilt));
    if (path.find('/') == std::string::npos) {
        auto own = mirv::name_glob::compile(mirv::escape_glob_literal(path));
        check(own.ok());
        check(own->matches(path));
    }
    (void)mirv::path_components(path);
    return 0;
}
