// One instance per user: the lock file and the hand-over socket in the per-user folder.

#include "runtime/linux/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "support/temp.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using outcome = instance_lock::outcome;

// Records the starts that were handed over.
struct second_starts {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::vector<std::string>, std::string>> got;
    std::vector<launch_token> launches;

    instance_lock::second_start callback() {
        return [this](std::vector<std::string> args, std::string cwd, launch_token launch) {
            std::lock_guard<std::mutex> lock(mutex);
            got.emplace_back(std::move(args), std::move(cwd));
            launches.push_back(std::move(launch));
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};

// Short tries, so that a lock nobody answers for gives up quickly.
constexpr single_instance::options quick{3, std::chrono::milliseconds(5)};

// A Unix socket bound at `path` (shortened through a folder descriptor when needed).
int bound_socket(const fs::path& path, int& folder_fd) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) {
        folder_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        p = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + path.filename().string();
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Holds the lock file the way a running instance does.
struct lock_holder {
    int fd;
    explicit lock_holder(const fs::path& folder) {
        fs::create_directories(folder);
        fd = ::open((folder / single_instance::lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(fd, LOCK_EX | LOCK_NB);
    }
    ~lock_holder() { ::close(fd); }
};

TEST(single_instance, a_later_start_hands_over_its_arguments_and_folder) {
    test_support::temp_dir tmp;
    second_starts seen;
    single_instance first(tmp.path(), quick);
    auto got = first.acquire({}, "/home/u", seen.callback());
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(*got, outcome::primary);
    EXPECT_TRUE(fs::exists(tmp.path() / "mirv.sock"));

    single_instance second(tmp.path(), quick);
    auto handed = second.acquire({"--x", "中文"}, "/tmp/elsewhere", nullptr);
    ASSERT_TRUE(handed.ok()) << handed.error_text();
    EXPECT_EQ(*handed, outcome::handed_over);
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.got[0].first, (std::vector<std::string>{"--x", "中文"}));
    EXPECT_EQ(seen.got[0].second, "/tmp/elsewhere");

    // Once released, the next start runs itself, and the socket is gone with the lock.
    first.release();
    EXPECT_FALSE(fs::exists(tmp.path() / "mirv.sock"));
    single_instance third(tmp.path(), quick);
    EXPECT_EQ(third.acquire({}, "", nullptr).value(), outcome::primary);
}

// A connection to the socket in `folder` (a blocking socket), or -1.
int connect_to(const fs::path& folder) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (folder / single_instance::socket_name).string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A local process that connects and sends a byte now and then holds up no second start: each
// connection has a deadline in all and is served beside the others.
TEST(single_instance, a_dawdling_connection_holds_up_no_second_start) {
    test_support::temp_dir tmp;
    second_starts seen;
    single_instance first(tmp.path(), quick);
    ASSERT_EQ(first.acquire({}, "", seen.callback()).value(), outcome::primary);

    std::promise<void> connected, handed;
    std::atomic<bool> cut_off{false};
    std::thread dawdler([&, handed_over = handed.get_future()] {
        int fd = connect_to(tmp.path());
        if (fd >= 0) ::send(fd, "{", 1, MSG_NOSIGNAL);
        connected.set_value();
        if (fd < 0) return;
        handed_over.wait();  // still connected while the second start was served
        // A byte whenever a quarter second passes without the listener closing the connection,
        // for at most 10 s: its deadline counts from the connection, not from the last byte.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 250) > 0) {
                char c;
                if (::recv(fd, &c, 1, 0) <= 0) {
                    cut_off = true;
                    break;
                }
            } else if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) {
                cut_off = true;
                break;
            }
        }
        ::close(fd);
    });
    connected.get_future().wait();
    single_instance second(tmp.path());
    auto handed_over = second.acquire({"second"}, "", nullptr);
    handed.set_value();
    dawdler.join();
    ASSERT_TRUE(handed_over.ok()) << handed_over.error_text();
    EXPECT_EQ(*handed_over, outcome::handed_over);
    EXPECT_TRUE(cut_off) << "the dawdling connection was never closed";
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.got[0].first, (std::vector<std::string>{"second"}));
}

// A local process that keeps many connections open, and opens a new one for each one closed,
// crowds out no second start: a new connection takes the place of the oldest idle one, and a
// real second start is served as soon as it is accepted.
TEST(single_instance, idle_connections_held_open_crowd_out_no_second_start) {
    test_support::temp_dir tmp;
    second_starts seen;
    single_instance first(tmp.path(), quick);
    ASSERT_EQ(first.acquire({}, "", seen.callback()).value(), outcome::primary);

    constexpr std::size_t crowd = 40;
    std::promise<void> all_open;
    std::atomic<bool> stop{false};
    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    std::thread holder([&] {
        std::vector<int> fds;
        for (std::size_t i = 0; i < crowd; ++i) fds.push_back(connect_to(tmp.path()));
        all_open.set_value();
        while (!stop) {
            std::vector<pollfd> p = {{wake[0], POLLIN, 0}};
            for (int fd : fds) p.push_back({fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), -1) <= 0 || p[0].revents) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!p[i + 1].revents) continue;
                ::close(fds[i]);  // closed by the listener: open another at once
                fds[i] = connect_to(tmp.path());
            }
        }
        for (int fd : fds) ::close(fd);
    });
    all_open.get_future().wait();
    single_instance second(tmp.path(), quick);
    auto handed = second.acquire({"through the crowd"}, "", nullptr);
    stop = true;
    (void)!::write(wake[1], "x", 1);
    holder.join();
    ::close(wake[0]);
    ::close(wake[1]);
    ASSERT_TRUE(handed.ok()) << handed.error_text();
    EXPECT_EQ(*handed, outcome::handed_over);
    // The crowd's connections, closed without a line, started nothing.
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.got.size(), 1u);
    EXPECT_EQ(seen.got[0].first, (std::vector<std::string>{"through the crowd"}));
}

TEST(single_instance, a_socket_left_by_an_instance_that_died_is_replaced) {
    test_support::temp_dir tmp;
    int unused = -1;
    // Bound once and closed: a socket file that nobody listens on, and no lock holder.
    int stale = bound_socket(tmp.path() / "mirv.sock", unused);
    ASSERT_GE(stale, 0);
    ::close(stale);
    ASSERT_TRUE(fs::exists(tmp.path() / "mirv.sock"));

    second_starts seen;
    single_instance first(tmp.path(), quick);
    ASSERT_EQ(first.acquire({}, "", seen.callback()).value(), outcome::primary);
    single_instance second(tmp.path(), quick);
    EXPECT_EQ(second.acquire({"again"}, "", nullptr).value(), outcome::handed_over);
    ASSERT_TRUE(seen.wait_for(1));
}

TEST(single_instance, a_holder_that_answers_late_is_tried_again) {
    test_support::temp_dir tmp;
    lock_holder holder(tmp.path());
    int folder_fd = -1;
    int listener = bound_socket(tmp.path() / "mirv.sock", folder_fd);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The holder is still starting: the first connection is dropped without an answer, the
    // second is answered.
    std::string received;
    std::thread holder_side([&] {
        int c = ::accept(listener, nullptr, nullptr);
        ::close(c);
        c = ::accept(listener, nullptr, nullptr);
        char buf[512];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) received.assign(buf, static_cast<std::size_t>(n));
        (void)!::write(c, "ok\n", 3);
        ::close(c);
    });
    single_instance later(tmp.path(), quick);
    auto got = later.acquire({"a"}, "/w", nullptr);
    holder_side.join();
    ::close(listener);
    if (folder_fd >= 0) ::close(folder_fd);
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(*got, outcome::handed_over);
    EXPECT_EQ(received, "{\"args\":[\"a\"],\"cwd\":\"/w\"}\n");
}

TEST(single_instance, a_holder_that_never_answers_is_a_clear_failure) {
    test_support::temp_dir tmp;
    lock_holder holder(tmp.path());
    single_instance later(tmp.path(), quick);
    auto got = later.acquire({}, "", nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error_text(), "another instance holds the lock but does not answer");
}

TEST(single_instance, a_folder_too_deep_for_a_socket_name_still_works) {
    test_support::temp_dir tmp;
    fs::path deep = tmp.path();
    while (deep.string().size() < 200) deep /= "a-rather-long-folder-name";
    ASSERT_GE((deep / "mirv.sock").string().size(), sizeof(sockaddr_un{}.sun_path));
    second_starts seen;
    single_instance first(deep, quick);
    auto got = first.acquire({}, "", seen.callback());
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(*got, outcome::primary);
    EXPECT_TRUE(fs::exists(deep / "mirv.sock"));
    single_instance second(deep, quick);
    EXPECT_EQ(second.acquire({"deep"}, "", nullptr).value(), outcome::handed_over);
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.got[0].first, std::vector<std::string>{"deep"});
}

// The launch token of a later start goes along; each side reads the keys it knows, so a line
// without them (an older build's start) hands over as before, and the line of a start without a
// token is the older builds' line.
TEST(single_instance, a_later_start_hands_over_its_launch_token) {
    test_support::temp_dir tmp;
    second_starts seen;
    single_instance first(tmp.path(), quick);
    ASSERT_EQ(first.acquire({}, "", seen.callback()).value(), outcome::primary);

    single_instance second(tmp.path(), quick);
    second.set_launch({"launcher-42-host-mirv-0_TIME1234567", "wl-token-中"});
    ASSERT_EQ(second.acquire({}, "/a", nullptr).value(), outcome::handed_over);
    single_instance third(tmp.path(), quick);
    third.set_launch({"", "only-a-wayland-token"});
    ASSERT_EQ(third.acquire({}, "/b", nullptr).value(), outcome::handed_over);
    ASSERT_TRUE(seen.wait_for(2));
    EXPECT_EQ(seen.launches[0].startup_id, "launcher-42-host-mirv-0_TIME1234567");
    EXPECT_EQ(seen.launches[0].activation, "wl-token-中");
    EXPECT_EQ(seen.launches[1].startup_id, "");
    EXPECT_EQ(seen.launches[1].activation, "only-a-wayland-token");

    // Lines as other builds and other local processes may send them: each is answered "ok" and
    // shows the window; a token that is not a short printable text is dropped.
    const std::string long_id(single_instance::max_token_bytes + 1, 'x');
    const std::string longest(single_instance::max_token_bytes, 'y');
    const std::vector<std::pair<std::string, launch_token>> lines = {
        {R"({"args":[],"cwd":"/old"})", {}},
        {R"({"args":[],"cwd":"/n","startup_id":"id_TIME5","activation_token":"t","later_key":1})", {"id_TIME5", "t"}},
        {R"({"startup_id":5,"activation_token":["t"]})", {}},
        {R"({"startup_id":"a\nremove: ID=other","activation_token":"b\u0007"})", {}},
        {R"({"startup_id":")" + long_id + R"("})", {}},
        {R"({"activation_token":")" + longest + R"("})", {"", longest}},
    };
    for (const auto& entry : lines) {
        const std::string& line = entry.first;
        int fd = connect_to(tmp.path());
        ASSERT_GE(fd, 0);
        const std::string sent = line + "\n";
        ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
        char ack[8] = {};
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        EXPECT_EQ(::recv(fd, ack, sizeof ack - 1, 0), 3) << line;
        EXPECT_STREQ(ack, "ok\n") << line;
        ::close(fd);
    }
    ASSERT_TRUE(seen.wait_for(2 + lines.size()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(seen.launches[2 + i].startup_id, lines[i].second.startup_id) << lines[i].first;
        EXPECT_EQ(seen.launches[2 + i].activation, lines[i].second.activation) << lines[i].first;
    }
    EXPECT_EQ(seen.got[2].second, "/old");
}

// The time of the user's action, as the desktop writes it at the end of a startup id.
TEST(launch_token, time_is_the_whole_number_after_the_last_TIME) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"panel-1-host-mirv-0_TIME123456", 123456},
        {"_TIME42", 42},
        {"a_TIME1_TIME2", 2},
        {"x_TIME4294967295", 4294967295u},
        {"x_TIME4294967296", std::nullopt},  // beyond 32 bits
        {"x_TIME99999999999", std::nullopt},
        {"x_TIME", std::nullopt},
        {"x_TIME12a", std::nullopt},
        {"x_TIME-1", std::nullopt},
        {"x_TIME+1", std::nullopt},
        {"x_TIME 1", std::nullopt},
        {"no time at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ((launch_token{id, ""}.time()), want) << id;
    EXPECT_EQ((launch_token{"", "wl_TIME5"}.time()), std::nullopt) << "a Wayland token carries no time";
    EXPECT_TRUE(launch_token{}.empty());
    EXPECT_FALSE((launch_token{"", "t"}.empty()));
}

TEST(single_instance, without_a_per_user_folder_every_start_runs) {
    single_instance none(std::nullopt, quick);
    EXPECT_EQ(none.acquire({}, "", nullptr).value(), outcome::primary);
    none.release();
}

}  // namespace
}  // namespace mirv
