// The folder watch: names coming and going, writes where asked, and the folder itself replaced.

#include "runtime/name_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using mirv::test_support::temp_dir;
using mirv::test_support::write_file;

// How many times the watch told of a change; waits for the next one.
class told {
public:
    void tell() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // True once the watch told more than `seen` times (false after a long while: it never did).
    bool after(int seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace

TEST(name_watch, tells_of_a_watched_name_made_renamed_and_deleted) {
    temp_dir dir;
    told t;
    mirv::name_watch watch([&] { t.tell(); });
    const fs::path file = dir.path() / "mirv.db";
    ASSERT_TRUE(watch.add(file));
    EXPECT_FALSE(watch.add(dir.path() / "missing" / "mirv.db"));

    int seen = t.count();
    write_file(file, "a");
    ASSERT_TRUE(t.after(seen));
    seen = t.count();
    write_file(dir.path() / "other.db", "b");
    fs::rename(dir.path() / "other.db", file);
    ASSERT_TRUE(t.after(seen));
    seen = t.count();
    fs::remove(file);
    ASSERT_TRUE(t.after(seen));
}

// Writes count only for a file added with them: the last step of a migration may change only
// the log, which keeps its name.
TEST(name_watch, tells_of_writes_to_a_file_added_with_them) {
    temp_dir dir;
    const fs::path file = dir.path() / "mirv.db-wal";
    write_file(file, "");
    told t;
    mirv::name_watch watch([&] { t.tell(); });
    ASSERT_TRUE(watch.add(file, true));
    const int seen = t.count();
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << "page";
    }
    ASSERT_TRUE(t.after(seen));
}

// The data folder renamed away or deleted, and another put in its place (as a sync tool or a
// restore by hand does): the watch hears the folder go and come, and then the names in the new
// folder.
TEST(name_watch, follows_the_folder_when_it_is_replaced) {
    temp_dir dir;
    const fs::path data = dir.path() / "data";
    const fs::path file = data / "mirv.db";
    write_file(file, "old");
    told t;
    mirv::name_watch watch([&] { t.tell(); });
    ASSERT_TRUE(watch.add(file));

    enum class gone { renamed, deleted };
    struct replacement {
        const char* how;
        gone away;
        bool in_one_step;  // the new folder renamed in; else made in place after the old went
    };
    const replacement cases[] = {
        {"renamed away, then made anew", gone::renamed, false},
        {"renamed away, another renamed in", gone::renamed, true},
        {"deleted, then made anew", gone::deleted, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const fs::path aside = dir.path() / ("aside" + std::to_string(round));
        const fs::path ready = dir.path() / ("ready" + std::to_string(round++));
        if (c.in_one_step) fs::create_directories(ready);
        int seen = t.count();
        if (c.away == gone::renamed)
            fs::rename(data, aside);
        else
            fs::remove_all(data);
        ASSERT_TRUE(t.after(seen));
        seen = t.count();
        if (c.in_one_step)
            fs::rename(ready, data);
        else
            fs::create_directories(data);
        ASSERT_TRUE(t.after(seen));
        // A name in the folder now at the path is heard.
        seen = t.count();
        write_file(file, "new");
        ASSERT_TRUE(t.after(seen)) << "no word of a file made in the new folder";
        seen = t.count();
        fs::rename(file, data / "moved.db");
        ASSERT_TRUE(t.after(seen));
        write_file(file, "back");
    }
    // Adding the file again watches the folder now there (nothing new to hear, and no failure).
    EXPECT_TRUE(watch.add(file));
}
