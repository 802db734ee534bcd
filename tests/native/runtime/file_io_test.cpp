// Whole-file replacement as every writer of the program's files uses it: the content, the mode
// each kind of file gets, the operating system's error text, nothing left beside the file.

#include "runtime/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "support/temp.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

// The process's umask for the life of the guard.
class umask_guard {
public:
    explicit umask_guard(mode_t mask) : old_(::umask(mask)) {}
    ~umask_guard() { ::umask(old_); }

private:
    mode_t old_;
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(file_io, os_error_text_names_the_error_and_its_number) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(file_io, replacing_writes_the_whole_content_and_leaves_nothing_beside_it) {
    temp_dir dir;
    const fs::path file = dir.path() / "agent.json";
    ASSERT_TRUE(write_file_replacing(file, "first, and longer").ok());
    ASSERT_TRUE(write_file_replacing(file, std::string("second\0", 7)).ok());
    EXPECT_EQ(test_support::read_file(file), std::string("second\0", 7));
    ASSERT_TRUE(write_file_replacing(file, "").ok());
    EXPECT_EQ(test_support::read_file(file), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent.json"});
}

// Per-user files are the user's alone whatever the umask; other files are made as the umask
// allows, and a file that is there keeps its mode.
TEST(file_io, replacing_gives_each_kind_of_file_its_mode) {
    temp_dir dir;
    const fs::path own = dir.path() / "own", shared = dir.path() / "shared", kept = dir.path() / "kept";
    {
        umask_guard mask(0);
        ASSERT_TRUE(write_file_replacing(own, "a").ok());
        EXPECT_EQ(mode_of(own), 0600u);
        ASSERT_TRUE(write_file_replacing(shared, "a", file_access::as_umask).ok());
        EXPECT_EQ(mode_of(shared), 0666u);
    }
    {
        umask_guard mask(0277);  // would leave a new file read-only
        ASSERT_TRUE(write_file_replacing(own, "b").ok());
        EXPECT_EQ(mode_of(own), 0600u);
    }
    umask_guard mask(022);
    ASSERT_TRUE(write_file_replacing(shared, "b", file_access::as_umask).ok());
    EXPECT_EQ(mode_of(shared), 0666u);  // kept
    test_support::write_file(kept, "old");
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    ASSERT_TRUE(write_file_replacing(kept, "new", file_access::as_umask).ok());
    EXPECT_EQ(mode_of(kept), 0640u);
    EXPECT_EQ(test_support::read_file(kept), "new");
    const fs::path fresh = dir.path() / "fresh";
    ASSERT_TRUE(write_file_replacing(fresh, "c", file_access::as_umask).ok());
    EXPECT_EQ(mode_of(fresh), 0644u);
}

TEST(file_io, a_failed_replacement_keeps_the_old_file_and_says_why) {
    temp_dir dir;
    // No folder to write into.
    auto missing = write_file_replacing(dir.path() / "none" / "f", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
    // A folder in the way of the rename: the new content is not left beside it.
    fs::create_directories(dir.path() / "taken" / "inside");
    auto taken = write_file_replacing(dir.path() / "taken", "x");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error_text(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inside"));
}

}  // namespace
}  // namespace mirv
