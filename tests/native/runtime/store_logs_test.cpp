// The note of which file the logs beside a store belong to: what is acted on, and what is said.

#include "runtime/store/logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#define MIRV_DISK_SYNC_PROBE_ONLY  // fsync is defined in file_io_test.cpp
#include "support/disk_sync_probe.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using mirv::test_support::read_file;
using mirv::test_support::temp_dir;
using mirv::test_support::write_file;

constexpr const char* aside_name_text = "mirv-damaged-20250310-100000.db";

mirv::result<std::string> aside_name(const fs::path&) { return std::string(aside_name_text); }

// A store whose log holds something, noted as the store's; then another file renamed into the
// store's place, the log left behind: the log is another file's.
struct replaced_store {
    temp_dir dir;
    fs::path store = dir.path() / "mirv.db";
    fs::path wal = dir.path() / "mirv.db-wal";
    fs::path note = dir.path() / ".mirv.db.logs";
    fs::path aside = dir.path() / (std::string(aside_name_text) + "-wal");

    replaced_store() {
        write_file(store, std::string(4096, 'a'));
        write_file(wal, std::string(1000, 'w'));
        {
            const auto hold = mirv::hold_store_logs();
            mirv::note_store_logs(store, mirv::file_state::of(store), false);
        }
        write_file(dir.path() / "hers.db", std::string(4096, 'h'));
        fs::rename(dir.path() / "hers.db", store);
    }

    mirv::result<std::vector<mirv::set_aside_log>> settle() {
        const auto hold = mirv::hold_store_logs();
        return mirv::settle_store_logs(store, store, &aside_name);
    }
};

}  // namespace

TEST(store_logs, another_files_log_goes_aside_with_its_note) {
    replaced_store s;
    ASSERT_TRUE(fs::exists(s.note));
    EXPECT_EQ(mirv::read_store_logs(s.store).owner, mirv::store_logs_owner::other_file);
    auto settled = s.settle();
    ASSERT_TRUE(settled.ok()) << settled.error_text();
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ(settled->front().path, s.aside);
    EXPECT_FALSE(settled->front().journal);
    EXPECT_FALSE(fs::exists(s.wal));
    EXPECT_EQ(read_file(s.aside), std::string(1000, 'w'));
    EXPECT_FALSE(fs::exists(s.note));
    // Listed beside the store until the person has seen it, whichever run asks.
    auto unseen = mirv::unseen_set_aside_logs(s.store);
    ASSERT_EQ(unseen.size(), 1u);
    EXPECT_EQ(unseen.front().path, s.aside);
    EXPECT_GT(unseen.front().at_ms, 0);
    mirv::set_aside_logs_seen(s.store, {s.aside});
    EXPECT_TRUE(mirv::unseen_set_aside_logs(s.store).empty());
    EXPECT_FALSE(fs::exists(s.dir.path() / ".mirv.db.aside"));
}

// A listed log that is no longer where it went (the person moved or deleted it) is not told of;
// a list that others may write is nobody's word.
TEST(store_logs, the_list_of_logs_set_aside_tells_only_of_what_is_there) {
    replaced_store s;
    ASSERT_TRUE(s.settle().ok());
    fs::remove(s.aside);
    EXPECT_TRUE(mirv::unseen_set_aside_logs(s.store).empty());
    replaced_store t;
    ASSERT_TRUE(t.settle().ok());
    ASSERT_EQ(mirv::unseen_set_aside_logs(t.store).size(), 1u);
    ASSERT_EQ(::chmod((t.dir.path() / ".mirv.db.aside").c_str(), 0666), 0);
    EXPECT_TRUE(mirv::unseen_set_aside_logs(t.store).empty());
}

// A note others may write is nobody's word: a forged one would move the logs of the person's
// own store away (and what was committed in them with them). Nothing it names is acted on.
TEST(store_logs, a_note_others_may_write_is_not_acted_on) {
    for (const mode_t mode : {0666, 0620, 0602}) {
        SCOPED_TRACE(mode);
        replaced_store s;
        ASSERT_EQ(::chmod(s.note.c_str(), mode), 0);
        EXPECT_EQ(mirv::read_store_logs(s.store).owner, mirv::store_logs_owner::unknown);
        auto settled = s.settle();
        ASSERT_TRUE(settled.ok()) << settled.error_text();
        EXPECT_EQ(read_file(s.wal), std::string(1000, 'w'));
        EXPECT_FALSE(fs::exists(s.aside));
        EXPECT_FALSE(fs::exists(s.note));
    }
}

TEST(store_logs, a_note_of_another_user_is_not_acted_on) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the note another owner needs root";
    replaced_store s;
    ASSERT_EQ(::chown(s.note.c_str(), 65534, 65534), 0);
    EXPECT_EQ(mirv::read_store_logs(s.store).owner, mirv::store_logs_owner::unknown);
    ASSERT_TRUE(s.settle().ok());
    EXPECT_EQ(read_file(s.wal), std::string(1000, 'w'));
    EXPECT_FALSE(fs::exists(s.aside));
}

// The move of the logs not known to be on the disk: said as a failure, and the note that names
// them stays (after a crash they may stand at the store's name again).
TEST(store_logs, a_move_whose_folder_could_not_be_synced_is_said_and_keeps_the_note) {
    replaced_store s;
    const std::string note_before = read_file(s.note);
    mirv::result<std::vector<mirv::set_aside_log>> settled = std::vector<mirv::set_aside_log>{};
    {
        mirv::test_support::disk_sync_probe probe;
        probe.fail_folder_syncs(EIO);
        settled = s.settle();
    }
    ASSERT_FALSE(settled.ok());
    EXPECT_NE(settled.error_text().find("could not be synced"), std::string::npos) << settled.error_text();
    EXPECT_NE(settled.error_text().find(s.aside.filename().string().substr(0, 20)), std::string::npos);
    EXPECT_TRUE(fs::exists(s.aside));
    EXPECT_EQ(read_file(s.note), note_before);
}
