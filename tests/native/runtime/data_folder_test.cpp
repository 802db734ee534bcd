// The per-user folder's diagnosis (runtime/data_folder.hpp): made when missing, fine when
// writable, and what keeps it from being written otherwise, with the folder and the cause.

#include "runtime/data_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using test_support::temp_env;

// The per-user folder itself: made when missing, fine when writable, and what keeps it from
// being written otherwise (this user's own folder without write permission, a file in its place).
TEST(data_folder, its_problems_name_the_folder_and_the_cause) {
    temp_env env;
    const fs::path app = env.app();
    EXPECT_FALSE(data_folder_problem().has_value());
    EXPECT_TRUE(fs::is_directory(app));

    // What the system answers counts, not the mode: the superuser may write a folder of mode
    // 0500, anyone else may not.
    ::chmod(app.c_str(), 0500);
    auto locked = data_folder_problem();
    const bool may_write = ::access(app.c_str(), W_OK | X_OK) == 0;
    const bool wrote = may_write && ::close(::open((app / "probe").c_str(), O_CREAT | O_WRONLY, 0600)) == 0;
    ::chmod(app.c_str(), 0700);
    if (::geteuid() == 0) {
        EXPECT_FALSE(locked.has_value());
        EXPECT_TRUE(wrote);
    } else {
        ASSERT_TRUE(locked.has_value());
        EXPECT_EQ(locked->path, app);
        EXPECT_EQ(locked->cause, "no_permission");
        EXPECT_FALSE(locked->user.empty());
    }

    fs::remove_all(env.root / "data");
    test_support::write_file(env.root / "data", "not a folder");
    auto blocked = data_folder_problem();
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(blocked->path, env.root / "data");
    EXPECT_EQ(blocked->cause, "not_a_folder");
}

}  // namespace
}  // namespace mirv
