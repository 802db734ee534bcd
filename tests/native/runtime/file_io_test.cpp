// Whole-file replacement as every writer of the program's files uses it: the content, the mode
// each kind of file gets, the operating system's error text, nothing left beside the file.

#include "runtime/file_io.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>
#include <sys/file.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "support/disk_sync_probe.hpp"  // this program's fsync and rename: defined there, once
#include "support/temp.hpp"

// This program's flock: passed on to the C library, after running what a test put in
// `mirv::before_next_flock` (once), so that a test can act in the instant between a writer's
// making of its file and its lock on it.
namespace mirv {
std::function<void()> before_next_flock;
}

extern "C" int flock(int fd, int operation) noexcept {
    using real_fn = int (*)(int, int);
    static const real_fn real = reinterpret_cast<real_fn>(::dlsym(RTLD_NEXT, "flock"));
    if (auto before = std::exchange(mirv::before_next_flock, nullptr)) before();
    return real(fd, operation);
}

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

// ---- what reaches the disk ------------------------------------------------------------------

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A replaced file survives a power loss only when its bytes and then its new name (the folder's
// entry) are on disk: the file is flushed before the rename, the folder after it.
TEST(file_io, a_replacing_write_flushes_the_file_then_renames_it_then_flushes_its_folder) {
    temp_dir dir;
    const fs::path file = dir.path() / "agent.json";
    const std::string tmp_prefix = (dir.path() / ".agent.json.tmp-").string();
    {
        test_support::disk_sync_probe probe;
        ASSERT_TRUE(write_file_replacing(file, "{}").ok());
        auto events = probe.events();
        ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
        EXPECT_THAT(events[0], StartsWith("fsync file " + tmp_prefix));
        EXPECT_THAT(events[1], StartsWith("rename " + tmp_prefix));
        EXPECT_THAT(events[1], ::testing::EndsWith(" -> " + file.string()));
        EXPECT_EQ(events[2], "fsync folder " + dir.path().string());
    }
    // Written a piece at a time (the stream writes): the same on commit, and nothing on disk
    // is touched by an abort.
    {
        auto out = replacing_file::create(dir.path() / "export.csv", file_access::as_umask);
        ASSERT_TRUE(out.ok());
        ASSERT_TRUE(out->append("a,").ok());
        ASSERT_TRUE(out->append("b").ok());
        test_support::disk_sync_probe probe;
        ASSERT_TRUE(out->commit().ok());
        auto events = probe.events();
        ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
        EXPECT_THAT(events[1], ::testing::EndsWith(" -> " + (dir.path() / "export.csv").string()));
        EXPECT_EQ(events[2], "fsync folder " + dir.path().string());
    }
    {
        auto out = replacing_file::create(dir.path() / "dropped.csv");
        ASSERT_TRUE(out.ok());
        test_support::disk_sync_probe probe;
        out->abort();
        EXPECT_THAT(probe.events(), ::testing::IsEmpty());
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"agent.json", "export.csv"}));
}

// ---- temporaries a crash left ---------------------------------------------------------------

// A writer in another process that ends (killed, crashed) before its commit or abort: its
// temporary file stays behind, no longer held. Answers its name.
std::string left_by_a_process_that_ended(const fs::path& target) {
    int ready[2];
    if (::pipe(ready) != 0) return "";
    pid_t child = ::fork();
    if (child == 0) {
        auto out = replacing_file::create(target);
        if (out.ok() && out->append("half of it").ok()) {
            const std::string name = out->temporary().filename().string();
            (void)!::write(ready[1], name.data(), name.size());
        }
        ::_exit(0);  // no destructor runs: as a kill would leave it
    }
    ::close(ready[1]);
    char buf[512];
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(file_io, temporary_names_are_recognised_exactly) {
    EXPECT_TRUE(is_replacing_temporary_name(".mirv-backup-20240301-073005.json.tmp-4242-0"));
    EXPECT_TRUE(is_replacing_temporary_name(".a.tmp-1-12"));
    for (const char* other : {"mirv.db", ".a.tmp-", ".a.tmp-1-", ".a.tmp--1", ".a.tmp-x-1", "a.tmp-1-1", "..tmp-1-1",
                              ".a.tmp-1-1x", ".a.tmp-1"})
        EXPECT_FALSE(is_replacing_temporary_name(other)) << other;
}

TEST(file_io, temporaries_that_no_writer_holds_are_removed_and_the_rest_stays) {
    temp_dir dir;
    const fs::path d = dir.path();
    const std::string crashed = left_by_a_process_that_ended(d / "a.json");
    ASSERT_FALSE(crashed.empty());
    ASSERT_TRUE(fs::exists(d / crashed));
    // One of this run's writers, written now and held; one named after this process but held by
    // nobody and not this run's (an earlier run that had the same process id).
    auto live = replacing_file::create(d / "b.json");
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(live->append("in progress").ok());
    const std::string own_leftover = ".c.json.tmp-" + std::to_string(::getpid()) + "-999999";
    test_support::write_file(d / own_leftover, "old");
    // Not of the program's making, or not a plain file: never touched.
    test_support::write_file(d / "e.json", "a person's file");
    test_support::write_file(d / ".notes.tmp-x-1", "someone else's");
    fs::create_symlink(d / "e.json", d / ".f.json.tmp-7-7");
    fs::create_directory(d / ".g.json.tmp-8-8");

    // Whatever nobody holds goes, whoever named it, and this run's writer's file stays.
    EXPECT_EQ(remove_stale_temporaries(d), 2u);
    EXPECT_FALSE(fs::exists(d / crashed));
    EXPECT_FALSE(fs::exists(d / own_leftover));
    EXPECT_TRUE(fs::exists(live->temporary()));

    ASSERT_TRUE(live->commit().ok());
    EXPECT_EQ(test_support::read_file(d / "b.json"), "in progress");
    EXPECT_EQ(names_in(d),
              (std::vector<std::string>{".f.json.tmp-7-7", ".g.json.tmp-8-8", ".notes.tmp-x-1", "b.json", "e.json"}));
}

// A writer to a folder the person chose (an export) is noted in the ledger while it lives; at
// the next start the ledger finds what such a writer left, wherever it lies.
TEST(file_io, the_ledger_finds_temporaries_left_in_any_folder_at_the_next_start) {
    temp_dir dir;
    const fs::path ledger = dir.path() / "app" / "pending-writes";
    const fs::path exports = dir.path() / "Desktop";
    fs::create_directories(exports);
    struct ledger_guard {
        ~ledger_guard() { (void)set_temporary_ledger({}); }
    } guard;
    ASSERT_TRUE(set_temporary_ledger(ledger).ok());

    const std::string crashed = left_by_a_process_that_ended(exports / "mirv-tasks.csv");
    ASSERT_FALSE(crashed.empty());
    auto live = replacing_file::create(exports / "mirv-calendar.ics", file_access::as_umask);
    ASSERT_TRUE(live.ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(ledger), fs::directory_iterator()), 2);
    // A note that names a file of another making: the note goes, the file stays.
    test_support::write_file(exports / "precious.txt", "keep");
    test_support::write_file(ledger / "1-1", (exports / "precious.txt").string());
    test_support::write_file(ledger / "1-2", "not a path");

    EXPECT_EQ(sweep_temporary_ledger(), 1u);
    EXPECT_FALSE(fs::exists(exports / crashed));
    EXPECT_TRUE(fs::exists(live->temporary()));
    EXPECT_EQ(test_support::read_file(exports / "precious.txt"), "keep");
    // Only the live writer's note is left, and its commit takes it.
    EXPECT_EQ(std::distance(fs::directory_iterator(ledger), fs::directory_iterator()), 1);
    ASSERT_TRUE(live->append("BEGIN:VCALENDAR").ok());
    ASSERT_TRUE(live->commit().ok());
    EXPECT_TRUE(fs::is_empty(ledger));
    auto dropped = replacing_file::create(exports / "again.ics");
    ASSERT_TRUE(dropped.ok());
    EXPECT_FALSE(fs::is_empty(ledger));
    dropped->abort();
    EXPECT_TRUE(fs::is_empty(ledger));
    EXPECT_EQ(names_in(exports), (std::vector<std::string>{"mirv-calendar.ics", "precious.txt"}));
}

// The ledger is the program's own: a link in its place is refused (and nothing of the folder it
// leads to is read or removed), and in the ledger itself only notes named as the program names
// them are read, and only the very file each was written for is removed.
TEST(file_io, the_ledger_reads_and_removes_only_its_own_notes) {
    temp_dir dir;
    struct ledger_guard {
        ~ledger_guard() { (void)set_temporary_ledger({}); }
    } guard;
    const fs::path documents = dir.path() / "Documents";
    const fs::path left = documents / ".thesis.txt.tmp-1-5";  // as a crash of this program would leave it
    const std::vector<std::pair<std::string, std::string>> person = {
        {"thesis.txt", "chapter one"}, {"1-1", (documents / "thesis.txt").string()}, {"1-2", left.string()}};
    for (const auto& [name, text] : person) test_support::write_file(documents / name, text);
    test_support::write_file(left, "half");

    // A link to a folder of the person's in the ledger's place.
    const fs::path linked = dir.path() / "linked" / "pending-writes";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(documents, linked);
    EXPECT_FALSE(set_temporary_ledger(linked).ok());
    EXPECT_EQ(sweep_temporary_ledger(), 0u);
    auto unnoted = replacing_file::create(dir.path() / "export.csv");
    ASSERT_TRUE(unnoted.ok());
    unnoted->abort();
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(names_in(documents), (std::vector<std::string>{".thesis.txt.tmp-1-5", "1-1", "1-2", "thesis.txt"}));
    for (const auto& [name, text] : person) EXPECT_EQ(test_support::read_file(documents / name), text);

    // A real ledger with what the program never writes there.
    const fs::path ledger = dir.path() / "app" / "pending-writes";
    ASSERT_TRUE(set_temporary_ledger(ledger).ok());
    struct planted {
        const char* name;
        std::string text;
        bool note_goes;
    };
    const fs::path other = documents / ".photo.jpg.tmp-1-9";
    test_support::write_file(other, "a file of that shape written for another note");
    const planted notes[] = {
        {"thesis.txt", (documents / "thesis.txt").string(), false},  // not a note's name
        {"1-5", left.string(), true},                                // the note of a crash: its file goes
        {"1-6", other.string(), true},                               // names a file of another note's
        {"1-7", (documents / "thesis.txt").string(), true},          // names a person's file
        {"1-8", "not a path", true},
        {"x-1", left.string(), false},
    };
    for (const auto& n : notes) test_support::write_file(ledger / n.name, n.text);
    ASSERT_EQ(::mkfifo((ledger / "2-2").c_str(), 0600), 0);
    fs::create_symlink(documents / "1-1", ledger / "3-3");
    EXPECT_EQ(sweep_temporary_ledger(), 1u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(test_support::read_file(other), "a file of that shape written for another note");
    for (const auto& [name, text] : person) EXPECT_EQ(test_support::read_file(documents / name), text);
    for (const auto& n : notes) EXPECT_EQ(fs::exists(ledger / n.name), !n.note_goes) << n.name;
    EXPECT_TRUE(fs::is_fifo(ledger / "2-2"));
    EXPECT_TRUE(fs::is_symlink(ledger / "3-3"));
}

// The sweeps at start run beside this run's writers: one that comes in the instant a writer has
// made its file and not yet locked it takes neither the file nor its note for a leftover, while
// what a process that ended left goes.
TEST(file_io, a_sweep_beside_this_runs_writers_spares_their_files) {
    temp_dir dir;
    const fs::path d = dir.path();
    struct ledger_guard {
        ~ledger_guard() { (void)set_temporary_ledger({}); }
    } guard;
    ASSERT_TRUE(set_temporary_ledger(d / "pending-writes").ok());
    const std::string crashed = left_by_a_process_that_ended(d / "a.json");
    ASSERT_FALSE(crashed.empty());

    std::size_t swept_folder = 99, swept_ledger = 99;
    before_next_flock = [&] {
        swept_ledger = sweep_temporary_ledger();
        swept_folder = remove_stale_temporaries(d);
    };
    auto live = replacing_file::create(d / "b.json");
    ASSERT_TRUE(live.ok()) << live.error_text();
    EXPECT_FALSE(before_next_flock) << "the writer took no lock";
    EXPECT_EQ(swept_ledger, 1u);  // the note of the process that ended, with its file
    EXPECT_EQ(swept_folder, 0u);
    EXPECT_FALSE(fs::exists(d / crashed));
    // The writer's first name is still its own, and its note still there.
    EXPECT_EQ(names_in(d), (std::vector<std::string>{live->temporary().filename().string(), "pending-writes"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(d / "pending-writes"), fs::directory_iterator()), 1);
    ASSERT_TRUE(live->append("whole").ok());
    ASSERT_TRUE(live->commit().ok());
    EXPECT_EQ(test_support::read_file(d / "b.json"), "whole");
    EXPECT_TRUE(fs::is_empty(d / "pending-writes"));
}

TEST(file_io, a_rename_that_keeps_what_is_there) {
    temp_dir dir;
    test_support::write_file(dir.path() / "a", "a");
    test_support::write_file(dir.path() / "b", "b");
    EXPECT_EQ(rename_no_replace(dir.path() / "a", dir.path() / "b"), EEXIST);
    EXPECT_EQ(rename_no_replace(dir.path() / "missing", dir.path() / "c"), ENOENT);
    EXPECT_EQ(rename_no_replace(dir.path() / "a", dir.path() / "c"), 0);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(test_support::read_file(dir.path() / "b"), "b");
    EXPECT_TRUE(path_taken(dir.path() / "c"));
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_TRUE(path_taken(dir.path() / "dangling"));
    EXPECT_FALSE(path_taken(dir.path() / "a"));
}

// Where the system has no rename that keeps what is there, the rename by a second link (a folder
// onto an empty folder of its own) never replaces anything either, for every kind of file.
TEST(file_io, the_rename_by_link_keeps_what_is_there) {
    temp_dir dir;
    const fs::path d = dir.path();
    struct kind {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const kind kinds[] = {
        {"a file", [](const fs::path& p) { test_support::write_file(p, "contents"); }},
        {"a link", [](const fs::path& p) { fs::create_symlink("somewhere", p); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             test_support::write_file(p / "inside", "kept");
         }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const fs::path from = d / (std::string(k.name) + " from"), to = d / (std::string(k.name) + " to");
        k.make(from);
        const auto before = fs::symlink_status(from).type();
        // Something at the target: refused, both as they were.
        test_support::write_file(to, "taken");
        EXPECT_EQ(rename_by_link(from, to), EEXIST);
        EXPECT_EQ(test_support::read_file(to), "taken");
        EXPECT_EQ(fs::symlink_status(from).type(), before);
        fs::remove(to);
        // Nothing there: renamed, with nothing left under the old name.
        EXPECT_EQ(rename_by_link(from, to), 0);
        EXPECT_FALSE(path_taken(from));
        EXPECT_EQ(fs::symlink_status(to).type(), before);
    }
    EXPECT_EQ(test_support::read_file(d / "a file to"), "contents");
    EXPECT_EQ(fs::read_symlink(d / "a link to"), "somewhere");
    EXPECT_EQ(test_support::read_file(d / "a folder to" / "inside"), "kept");
    EXPECT_EQ(rename_by_link(d / "missing", d / "c"), ENOENT);
    EXPECT_FALSE(path_taken(d / "c"));
}

}  // namespace
}  // namespace mirv
