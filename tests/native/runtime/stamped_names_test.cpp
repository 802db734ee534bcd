// The names the program gives files it keeps beside its own: one reading of the pattern, and a
// free name for a whole set (a store with its logs) or none.

#include "runtime/stamped_names.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/store/files.hpp"
#include "support/temp.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;
using test_support::write_file;

TEST(stamped_names, the_pattern_is_read_one_way) {
    struct name_case {
        const char* name;
        bool stamped;
    };
    for (const name_case c : {
             name_case{"mirv-damaged-20240301-101500.db", true},
             name_case{"mirv-damaged-20240301-101500-2.db", true},
             name_case{"mirv-damaged-20240301-101500-99.db", true},
             name_case{"mirv-damaged-20240301-101500-1.db", true},
             name_case{"mirv-damaged-20240301-101500-100.db", false},
             name_case{"mirv-damaged-20240301-101500-02.db", false},
             name_case{"mirv-damaged-20240301-101500-.db", false},
             name_case{"mirv-damaged-20240301-101500-x.db", false},
             name_case{"mirv-damaged-2024031-1015000.db", false},
             name_case{"mirv-damaged-20240301_101500.db", false},
             name_case{"mirv-damaged-20240301-101500.db-wal", false},
             name_case{"mirv-damaged-20240301-101500.json", false},
             name_case{"mirv-damaged-.db", false},
             name_case{"../mirv-damaged-20240301-101500.db", false},
             name_case{"mirv-damaged-２0240301-101500.db", false},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_stamped_name(c.name, "mirv-damaged-", ".db"), c.stamped);
    }
}

// A name is free only with every companion's name: a log of someone else's under the store's
// aside name moves the whole set on to the next number.
TEST(stamped_names, a_name_is_free_only_with_all_its_companions) {
    temp_dir dir{"mirv-stamped"};
    const std::time_t at = 1709288100;  // any instant: the names are built from its local time
    auto first = free_stamped_name(dir.path(), "mirv-damaged-", ".db", store_companion_suffixes, at);
    ASSERT_TRUE(first) << first.error_text();
    ASSERT_TRUE(is_stamped_name(*first, "mirv-damaged-", ".db")) << *first;
    const std::string stem = first->substr(0, first->size() - 3);

    write_file(dir.path() / (*first + "-wal"), "someone else's log");
    fs::create_directory(dir.path() / (stem + "-2.db-journal"));
    auto third = free_stamped_name(dir.path(), "mirv-damaged-", ".db", store_companion_suffixes, at);
    ASSERT_TRUE(third) << third.error_text();
    EXPECT_EQ(*third, stem + "-3.db");
    // Without companions only the name itself counts.
    EXPECT_EQ(*free_stamped_name(dir.path(), "mirv-damaged-", ".db", {}, at), *first);

    // What `take` answers: EEXIST goes on to the next name, another errno stops, 0 takes it.
    std::vector<std::string> tried;
    auto taken = take_stamped_name(
        dir.path(), "mirv-damaged-", ".db", store_companion_suffixes,
        [&](const std::string& name) {
            tried.push_back(name);
            return tried.size() < 2 ? EEXIST : 0;
        },
        at);
    ASSERT_TRUE(taken) << taken.error_text();
    EXPECT_EQ(tried, (std::vector<std::string>{stem + "-3.db", stem + "-4.db"}));
    EXPECT_EQ(*taken, stem + "-4.db");
    auto refused = take_stamped_name(
        dir.path(), "mirv-damaged-", ".db", store_companion_suffixes, [](const std::string&) { return EACCES; }, at);
    ASSERT_FALSE(refused);

    // Every name up to "-99" taken: none.
    for (int n = 4; n <= 99; ++n) write_file(dir.path() / (stem + "-" + std::to_string(n) + ".db-shm"), "");
    write_file(dir.path() / (stem + "-3.db"), "");
    EXPECT_FALSE(free_stamped_name(dir.path(), "mirv-damaged-", ".db", store_companion_suffixes, at));
}

}  // namespace
}  // namespace mirv
