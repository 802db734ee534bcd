#include "runtime/threads.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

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

// Every place in the program's source that starts a thread does it through start_thread (or,
// for a thread made with pthread_create, with an alt_signal_stack at the start of its body).
TEST(threads, every_thread_the_program_starts_goes_through_start_thread) {
    const std::regex starts(
        R"(std::thread\s*\(|std::jthread|std::async\s*\(|g_thread_(try_)?new\s*\(|pthread_create\s*\()");
    const std::filesystem::path src = std::filesystem::path(MIRV_SOURCE_DIR) / "src";
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        const std::string name = entry.path().lexically_relative(src).string();
        for (auto it = std::sregex_iterator(body.begin(), body.end(), starts); it != std::sregex_iterator(); ++it)
            found.push_back(name + ": " + it->str());
    }
    // The one start of its own: the configuration thread (an 8 MiB stack), whose body begins
    // with an alt_signal_stack; and the helper itself.
    const std::vector<std::string> allowed = {"runtime/threads.hpp: std::thread(",
                                              "shell/startup.cpp: pthread_create("};
    for (const auto& f : found) EXPECT_NE(std::find(allowed.begin(), allowed.end(), f), allowed.end()) << f;
}

}  // namespace
}  // namespace mirv
