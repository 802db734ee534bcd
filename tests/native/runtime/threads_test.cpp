#include "runtime/threads.hpp"

#include <gtest/gtest.h>

namespace mirv {
namespace {

TEST(threads, a_thread_the_program_starts_has_an_alternate_signal_stack_of_its_own) {
    bool plain = true, started = false, after = true;
    std::thread([&] { plain = alt_signal_stack::present(); }).join();
    start_thread([&] { started = alt_signal_stack::present(); }).join();
    std::thread([&] {
        { alt_signal_stack stack; }
        after = alt_signal_stack::present();
    }).join();
    EXPECT_FALSE(plain);
    EXPECT_TRUE(started);
    EXPECT_FALSE(after) << "the stack is given back when its guard ends";
}

}  // namespace
}  // namespace mirv
