// The main window shown for a later start of the program: the start's launch token travels
// through the real one-instance channel and reaches the window before its show and focus.
#include "shell/windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/linux/single_instance.hpp"
#include "support/temp.hpp"

namespace mirv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class second_start_test : public ::testing::Test {
protected:
    // The running instance: a later start is handed to on_second_instance on the loop (the
    // fake platform runs posted work at once).
    void SetUp() override {
        auto got = first_.acquire({}, "", [this](std::vector<std::string> args, std::string cwd, launch_token launch) {
            plat_.post([this, args, cwd, launch] {
                std::lock_guard<std::mutex> lock(mutex_);
                on_second_instance(app_, args, cwd, launch);
                ++served_;
                cv_.notify_all();
            });
        });
        ASSERT_TRUE(got.ok()) << got.error_text();
        ASSERT_EQ(*got, instance_lock::outcome::primary);
    }

    // Starts the program again with this launch token and answers the window operations it caused.
    std::vector<std::string> start_again(const launch_token& launch) {
        int before = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            plat_.ops.clear();
            before = served_;
        }
        single_instance later(dir_.path(), {3, std::chrono::milliseconds(5)});
        later.set_launch(launch);
        auto got = later.acquire({}, "/elsewhere", nullptr);
        EXPECT_TRUE(got.ok() && *got == instance_lock::outcome::handed_over);
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return served_ > before; }));
        return plat_.ops;
    }

    test_support::temp_dir dir_{"mirv-second-start"};
    fake_platform plat_;
    app app_{plat_};
    std::mutex mutex_;
    std::condition_variable cv_;
    int served_ = 0;
    single_instance first_{dir_.path()};  // stops listening before the rest goes
};

TEST_F(second_start_test, the_launch_token_reaches_the_main_window_before_it_is_shown_and_focused) {
    EXPECT_THAT(
        start_again({"menu-1-host-mirv-0_TIME987654", "wl-1"}),
        ElementsAre("launch main menu-1-host-mirv-0_TIME987654|wl-1", "show main", "unminimize main", "focus main"));
    EXPECT_THAT(start_again({"", "wl-only"}),
                ElementsAre("launch main |wl-only", "show main", "unminimize main", "focus main"));
    // A start from a terminal has no token: the window is shown as before.
    EXPECT_THAT(start_again({}), ElementsAre("show main", "unminimize main", "focus main"));
}

TEST_F(second_start_test, without_a_main_window_nothing_is_touched) {
    plat_.windows.erase("main");
    EXPECT_THAT(start_again({"id_TIME1", ""}), ElementsAreArray(std::vector<std::string>{}));
}

}  // namespace
}  // namespace mirv
