/*
 * Runs the shell's backup, first-run marker, crash and tray commands through the app and checks
 * both the answers and what is left on disk. Most tests call a command by name, then look into the
 * data, backup or crash folder of the fixture. A streamed backup takes more steps:
 * auto_backup_open answers with an address, and the requests sent there bring the bytes, the last
 * of them putting the file under its name. Tests that stream must first register the stream
 * service and call serve_streams. Where the order of disk writes matters, a probe records the
 * renames and folder flushes.
 */
#include "shell/backup_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "runtime/file_io.hpp"
#include "runtime/services/stream_service.hpp"
#include "shell/crash_log.hpp"
#include "shell/shell_commands.hpp"
#include "shell_test_support.hpp"
#include "support/disk_sync_probe.hpp"  // this program's fsync and rename: defined there, once
#include "support/stream_request.hpp"

namespace mirv::testing {
namespace {

using test_support::send_stream_request;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class backup_store_test : public shell_test {
protected:
    // The base goes first: the commands are registered on the app it provides.
    void SetUp() override {
        shell_test::SetUp();
        register_shell_commands(app_);
    }

    // Sorted by bytes, because a directory iterator gives entries in no fixed order. Dot files are
    // included, so a temporary file left behind makes an exact comparison fail.
    std::vector<std::string> folder_names(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The model for a good name, 32 bytes long: 12 for the prefix, 8 digits, a dash, 6 digits and 5
// for the ending.
const char* const valid_name = "mirv-backup-20240301-073005.json";

TEST(backup_names, only_the_exact_shape_is_valid) {
    struct tc {
        std::string name;
        bool valid;
    };
    // Most rows differ from the good name in one place. A slash or backslash put in place of a
    // digit keeps the length at 32, so the length, prefix and ending alone would let a path
    // through; the digits have to be checked one by one.
    const tc cases[] = {
        {valid_name, true},
        {"mirv-backup-99999999-999999.json", true},    // no calendar check
        {"mirv-backup-2024030-073005.json", false},    // 31 bytes
        {"mirv-backup-202403011-073005.json", false},  // 33 bytes
        {"mirv-backup-20240301-073005.jso", false},
        {"mirv-backup-20240301-073005.json ", false},
        {"Mirv-backup-20240301-073005.json", false},
        {"MIRV-BACKUP-20240301-073005.json", false},
        {"mirv-backup-20240301-073005.JSON", false},
        {"mirv-backup-2024o301-073005.json", false},
        {"mirv-backup-20240301-07300a.json", false},
        {"mirv-backup-20240301_073005.json", false},
        {"mirv-backup-2024/301-073005.json", false},
        {"mirv-backup-2024\\301-073005.json", false},
        {"../mirv-backup-20240301-07300.json", false},
        {"mirv-backup-20240301-073005.json/", false},
        {"", false},
    };
    // The size is printed too, since a trailing blank or a missing digit is hard to see in the
    // name.
    for (const auto& c : cases) EXPECT_EQ(is_backup_file_name(c.name), c.valid) << c.name << " " << c.name.size();
}

TEST_F(backup_store_test, bad_names_are_refused_before_anything_else) {
    for (const char* name : {"mirv-backup-2024030-073005.json", "../../../../etc/passwd",
                             "mirv-backup-2024/301-073005.json", "mirv-backup-2024\\301-073005.json"}) {
        auto r = call("auto_backup_write", {{"name", name}, {"text", "{}"}});
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error_text(), "bad backup name");
    }
    // The name is checked before any folder is made, so a refused write leaves no trace.
    EXPECT_FALSE(fs::exists(data_dir()));
    // Without a data folder both calls fail, and the message tells which check came first: the bad
    // name is reported as such, and a good name gets as far as the missing folder.
    remove_data_dir();
    auto bad = call("auto_backup_write", {{"name", "x"}, {"text", "{}"}});
    EXPECT_EQ(bad.error_text(), "bad backup name");
    auto good = call("auto_backup_write", {{"name", valid_name}, {"text", "{}"}});
    EXPECT_EQ(good.error_text(), "no app data dir");
}

TEST_F(backup_store_test, write_then_list_then_replace) {
    // Before the first backup the list is empty, not an error, and asking for it does not create
    // the folder.
    auto empty = call("auto_backup_list");
    ASSERT_TRUE(empty.ok()) << empty.error_text();
    EXPECT_EQ(*empty, json::array());
    EXPECT_FALSE(fs::exists(data_dir()));

    const std::string doc = R"({"format":"mirv-backup","version":1,"tasks":[{"title":"写周报"}]})";
    auto r = call("auto_backup_write", {{"name", valid_name}, {"text", doc}});
    ASSERT_TRUE(r.ok()) << r.error_text();
    // The answer is the full path of the file, not the bare name that was passed in.
    EXPECT_EQ(*r, json((backup_folder() / valid_name).string()));
    EXPECT_EQ(read_text(backup_folder() / valid_name), doc);
    EXPECT_EQ(*call("auto_backup_list"), json::array({valid_name}));

    // Writing under a name already taken replaces the old text whole; nothing of the longer first
    // document may remain.
    ASSERT_TRUE(call("auto_backup_write", {{"name", valid_name}, {"text", "second"}}).ok());
    EXPECT_EQ(read_text(backup_folder() / valid_name), "second");
    EXPECT_THAT(folder_names(backup_folder()), ElementsAre(valid_name));  // no temporary file left
}

// Backups and the first-run marker hold the user's tasks and habits: only the user may read them.
TEST_F(backup_store_test, backups_and_the_marker_are_the_users_alone) {
    ASSERT_TRUE(call("auto_backup_write", {{"name", valid_name}, {"text", "{}"}}).ok());
    ASSERT_TRUE(call("onboarding_mark").ok());
    // Keeps the nine read, write and execute bits and drops the special ones. The comparisons are
    // exact: 0700 for the folders and 0600 for the files, so a single bit for group or others
    // fails the test.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(data_dir()), fs::perms::owner_all);
    EXPECT_EQ(mode(backup_folder()), fs::perms::owner_all);
    EXPECT_EQ(mode(backup_folder() / valid_name), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(data_dir() / "onboarding.done"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(backup_store_test, write_reports_file_errors) {
    // A plain file at the folder's path makes the system calls fail with ENOTDIR, which is 20 on
    // Linux. The list must tell this from a folder that does not exist yet, for which it answers
    // with an empty array.
    write_text(backup_folder(), "a file where the folder belongs");
    auto r = call("auto_backup_write", {{"name", valid_name}, {"text", "{}"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "Not a directory (os error 20)");
    auto listed = call("auto_backup_list");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error_text(), "Not a directory (os error 20)");
}

TEST_F(backup_store_test, list_takes_any_file_but_no_folders_or_links) {
    write_text(backup_folder() / "mirv-backup-20240302-000000.json", "b");
    write_text(backup_folder() / "mirv-backup-20240301-000000.json", "a");
    write_text(backup_folder() / "Zeta.txt", "z");
    write_text(backup_folder() / "notes.md", "n");
    // The name is a valid backup name, so this entry can be left out for being a folder and for
    // nothing else.
    fs::create_directories(backup_folder() / "mirv-backup-20240303-000000.json");
    // The link points to a regular file: the entry itself has to be judged, because following the
    // link would list it.
    fs::create_symlink(backup_folder() / "notes.md", backup_folder() / "link.json");
    // The byte 0xff occurs nowhere in UTF-8, so this name cannot go into a JSON string as it is.
    // It is left out and the rest of the list still comes.
    std::string bad_utf8 = "bad-\xff.json";
    write_text(backup_folder() / bad_utf8, "x");
    auto r = call("auto_backup_list");
    ASSERT_TRUE(r.ok()) << r.error_text();
    // The order is by bytes, which puts the capital Z before the small letters. Names need not
    // have the backup shape to be listed, unlike those that are written or deleted.
    EXPECT_EQ(*r, json::array({"Zeta.txt", "mirv-backup-20240301-000000.json", "mirv-backup-20240302-000000.json",
                               "notes.md"}));
}

TEST_F(backup_store_test, delete_removes_exactly_the_existing_valid_names) {
    // One digit too many, 33 bytes: the file exists and is asked for, yet must stay.
    const std::string keep_invalid = "mirv-backup-20240301-0730051.json";
    for (const std::string& n : {std::string(valid_name), std::string("mirv-backup-20240302-000000.json"), keep_invalid,
                                 std::string("notes.txt")})
        write_text(backup_folder() / n, "x");
    // Stands for the file that the name with the leading dots below tries to reach.
    write_text(data_dir() / "mirv.db", "database");
    // Names that are missing or not valid are passed over without an error. A valid one stands
    // last, so its removal shows that those before it did not end the work.
    auto r = call("auto_backup_delete", {{"names",
                                          {valid_name, "mirv-backup-20990101-000000.json", keep_invalid, "notes.txt",
                                           "../mirv.db", "mirv-backup-20240302-000000.json"}}});
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, json(nullptr));
    EXPECT_THAT(folder_names(backup_folder()), ElementsAre(keep_invalid, "notes.txt"));
    EXPECT_TRUE(fs::exists(data_dir() / "mirv.db"));

    // A single item that is not a string fails the whole argument. Just the start of the message
    // is compared, which leaves the detail after it free.
    auto bad = call("auto_backup_delete", {{"names", {valid_name, 3}}});
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error_text(), ::testing::StartsWith("invalid args `names` for command `auto_backup_delete`"));
}

TEST_F(backup_store_test, commands_without_an_app_data_dir) {
    // Reading and deleting treat a missing data folder as one with nothing in it; marking has to
    // write, so it alone fails.
    remove_data_dir();
    EXPECT_EQ(*call("auto_backup_list"), json::array());
    EXPECT_EQ(*call("auto_backup_delete", {{"names", {valid_name}}}), json(nullptr));
    EXPECT_EQ(*call("onboarding_status"), json(false));
    auto mark = call("onboarding_mark");
    ASSERT_FALSE(mark.ok());
    EXPECT_EQ(mark.error_text(), "no app data dir");
}

TEST_F(backup_store_test, onboarding_status_reads_the_trimmed_marker) {
    struct tc {
        std::string content;
        bool done;
    };
    const tc cases[] = {
        {"1", true},
        {"1\n", true},
        {"\r\n 1 \t", true},
        {"\u30001\u3000", true},  // ideographic space
        {"\u00a0\u20281\u2029\u0085", true},
        {"", false},
        {"11", false},
        {"0", false},
        {"1 1", false},
        {"\u200b1", false},  // zero-width space is not white space
        {"１", false},       // full-width digit one
        {"1\xff", false},    // not UTF-8
    };
    EXPECT_EQ(*call("onboarding_status"), json(false));  // no marker
    for (const auto& c : cases) {
        write_text(data_dir() / "onboarding.done", c.content);
        auto r = call("onboarding_status");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, json(c.done)) << c.content;
    }
    // A folder in the marker's place cannot be read as text; that counts as not done, not as an
    // error.
    fs::remove(data_dir() / "onboarding.done");
    fs::create_directories(data_dir() / "onboarding.done");
    EXPECT_EQ(*call("onboarding_status"), json(false));
}

TEST_F(backup_store_test, onboarding_mark_on_a_fresh_installation) {
    // Marking must make the data folder itself, as no earlier command has done so here.
    ASSERT_FALSE(fs::exists(data_dir()));
    auto r = call("onboarding_mark");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, json(nullptr));
    EXPECT_EQ(read_text(data_dir() / "onboarding.done"), "1");
    EXPECT_EQ(*call("onboarding_status"), json(true));
    // A marker that says something else is overwritten, not kept because it exists.
    write_text(data_dir() / "onboarding.done", "0\n");
    ASSERT_TRUE(call("onboarding_mark").ok());
    EXPECT_EQ(read_text(data_dir() / "onboarding.done"), "1");
}

// The backups and the tray's next task are the main window's; crash records come from any of
// the program's own windows. A refused call changes nothing.
TEST_F(backup_store_test, each_command_answers_only_the_windows_it_belongs_to) {
    const std::string future = "mirv-backup-20990101-000000.json";
    const json write = {{"name", future}, {"text", "{}"}};
    const json del = {{"names", {future}}};
    const json tray = {{"taskId", 7}, {"label", "下一条：写周报"}, {"tooltip", "下一条：写周报 10:00"}};
    const json crash = {{"kind", "error"}, {"message", "boom"}, {"stack", ""}, {"context", ""}};
    // The local flag is false for a foreign page, which is refused even under the name main. The
    // popup is a local page but not among the windows that may log a crash.
    const struct {
        const char* window;
        bool local;
        const char* cmd;
        json args;
        bool admitted;
    } cases[] = {
        {"widget", true, "auto_backup_write", write, false},
        {"widget-settings", true, "auto_backup_write", write, false},
        {"main", false, "auto_backup_write", write, false},
        {"widget", true, "auto_backup_delete", del, false},
        {"widget-settings", true, "auto_backup_delete", del, false},
        {"widget", true, "tray_next", tray, false},
        {"widget-settings", true, "tray_next", tray, false},
        {"popup", true, "log_crash", crash, false},
        {"main", false, "log_crash", crash, false},
        {"widget", true, "log_crash", crash, true},
        {"widget-settings", true, "log_crash", crash, true},
        {"main", true, "log_crash", crash, true},
        {"main", true, "tray_next", tray, true},
        {"main", true, "auto_backup_write", write, true},
        {"main", true, "auto_backup_delete", del, true},
    };
    // The rows run in order on one folder: main's write has to stand before main's delete, or the
    // file would still be there at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " from " + c.window + (c.local ? "" : " (a foreign page)"));
        // Noted before the call and compared after a refusal, so a write that was refused but
        // still made the file would show.
        const bool existed = fs::exists(backup_folder() / future);
        auto got = call_from(c.window, c.cmd, c.args, c.local);
        EXPECT_EQ(got.ok(), c.admitted) << (got.ok() ? "" : got.error_text());
        if (c.admitted) continue;
        // The wording is checked for the program's own pages; for a foreign page it is enough that
        // the call fails.
        if (c.local) {
            EXPECT_EQ(got.error_text(),
                      std::string(c.cmd) + " refused for window `" + c.window + "`: only the " +
                          (std::string(c.cmd) == "log_crash" ? "program's own windows" : "main window") +
                          " may call it");
        }
        EXPECT_EQ(fs::exists(backup_folder() / future), existed);
    }
    EXPECT_FALSE(fs::exists(backup_folder() / future));  // written by main, then deleted by main
    // Only the admitted calls left crash records: three.
    EXPECT_EQ(std::distance(fs::directory_iterator(crash_folder()), fs::directory_iterator()), 3);
}

// The streamed write: the same name and window checks as auto_backup_write, a one-time address
// of the stream service, and the backup under its name only once its last bytes arrived.
TEST_F(backup_store_test, a_streamed_backup_appears_under_its_name_only_when_complete) {
    // The opened address belongs to this service, so it must be in place before auto_backup_open
    // is called.
    app_.register_service("stream", std::make_shared<stream_service>(nullptr, nullptr));
    serve_streams(app_);
    const json args = {{"name", valid_name}};
    EXPECT_EQ(call_from("widget", "auto_backup_open", args).error_text(),
              "auto_backup_open refused for window `widget`: only the main window may call it");
    EXPECT_EQ(call("auto_backup_open", {{"name", "../mirv-backup-20240301-07300.json"}}).error_text(),
              "bad backup name");
    // Neither refusal, for the window or for the name, may have made the folder.
    EXPECT_FALSE(fs::exists(backup_folder()));

    auto opened = call("auto_backup_open", args);
    ASSERT_TRUE(opened.ok()) << opened.error_text();
    // POST brings a part with more to follow, and its answer holds the address for the next one.
    // PUT brings the last part and finishes the file.
    auto first = send_stream_request(plat_.stream, opened->at("url"), "POST", R"({"format":"mirv-backup","tasks":[)");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_FALSE(fs::exists(backup_folder() / valid_name));
    // An address serves once, so the second part goes to the one from the first answer, not to the
    // opened one.
    auto last = send_stream_request(plat_.stream, json::parse(first.body).at("next"), "PUT", "]}");
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(read_text(backup_folder() / valid_name), R"({"format":"mirv-backup","tasks":[]})");
    EXPECT_THAT(folder_names(backup_folder()), ElementsAre(valid_name));
    // The word struct is needed: the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat((backup_folder() / valid_name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each file of the person's that the shell replaces or makes is on disk with its folder's entry
// once the call answers: the folder is flushed after the rename.
TEST_F(backup_store_test, every_file_written_is_followed_by_a_flush_of_its_folder) {
    app_.register_service("stream", std::make_shared<stream_service>(nullptr, nullptr));
    serve_streams(app_);
    // True when the rename onto the file is followed directly by a flush of its folder: "rename a
    // -> /d/f", then "fsync folder /d". A rename changes the folder's entry, which a flush of the
    // file alone need not bring to disk. The loop stops one short of the end, so a rename with
    // nothing after it gives false and no read goes past the list.
    auto renamed_then_synced = [](const std::vector<std::string>& events, const fs::path& file) {
        for (std::size_t i = 0; i + 1 < events.size(); ++i)
            if (events[i].starts_with("rename ") && events[i].ends_with(" -> " + file.string()))
                return events[i + 1] == "fsync folder " + file.parent_path().string();
        return false;
    };
    {
        // Every block has a probe of its own, so a flush made for one command cannot count for
        // another.
        test_support::disk_sync_probe probe;
        ASSERT_TRUE(call("auto_backup_write", {{"name", valid_name}, {"text", "{}"}}).ok());
        EXPECT_TRUE(renamed_then_synced(probe.events(), backup_folder() / valid_name))
            << ::testing::PrintToString(probe.events());
    }
    {
        auto opened = call("auto_backup_open", {{"name", valid_name}});
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        // Started after the open, so the events are those of the request with the last bytes, when
        // the file gets its name.
        test_support::disk_sync_probe probe;
        ASSERT_EQ(send_stream_request(plat_.stream, opened->at("url"), "PUT", "{}").status, 200);
        EXPECT_TRUE(renamed_then_synced(probe.events(), backup_folder() / valid_name))
            << ::testing::PrintToString(probe.events());
    }
    {
        test_support::disk_sync_probe probe;
        ASSERT_TRUE(call("onboarding_mark").ok());
        EXPECT_EQ(read_text(data_dir() / "onboarding.done"), "1");
        EXPECT_TRUE(renamed_then_synced(probe.events(), data_dir() / "onboarding.done"))
            << ::testing::PrintToString(probe.events());
    }
    {
        test_support::disk_sync_probe probe;
        ASSERT_TRUE(call("log_crash", {{"kind", "error"}, {"message", "m"}, {"stack", ""}, {"context", ""}}).ok());
        auto events = probe.events();
        // The test does not know the crash record's file name, so it takes the first rename and
        // checks that the flush of the crash folder comes right after it.
        auto rename =
            std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("rename "); });
        ASSERT_NE(rename, events.end()) << ::testing::PrintToString(events);
        // Must hold before the next line reads that entry.
        ASSERT_NE(rename + 1, events.end());
        EXPECT_EQ(*(rename + 1), "fsync folder " + crash_folder().string());
    }
    EXPECT_THAT(folder_names(backup_folder()), ElementsAre(valid_name));
}

// A backup cut short by a crash or a kill leaves its temporary file: the next backup removes it,
// and so does the next start, which also finds those of any write under way (an export to a
// folder the person chose) through the notes it keeps of them.
TEST_F(backup_store_test, temporaries_that_a_crash_left_go_with_the_next_backup_and_the_next_start) {
    app_.register_service("stream", std::make_shared<stream_service>(nullptr, nullptr));
    serve_streams(app_);
    // Left by a run whose process ended: nobody holds them.
    const std::string left = ".mirv-backup-20240228-073005.json.tmp-1-0";
    write_text(backup_folder() / left, R"({"format":"mirv-backup","tasks":[)");
    write_text(backup_folder() / "mirv-backup-20240228-073005.json", "{}");
    // The backup under way in this run is held, and stays.
    auto running = call("auto_backup_open", {{"name", "mirv-backup-20240229-073005.json"}});
    ASSERT_TRUE(running.ok()) << running.error_text();
    auto next = call("auto_backup_open", {{"name", valid_name}});
    ASSERT_TRUE(next.ok()) << next.error_text();
    auto names = folder_names(backup_folder());
    // Two temporaries remain, those of the two backups still open. The leftover went when the
    // second was opened, before any of its bytes arrived.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find(".tmp-") != std::string::npos; }),
              2);
    EXPECT_FALSE(fs::exists(backup_folder() / left));
    // Finishing this one turns its temporary into the backup, so of this run's writes just the
    // first remains under way.
    ASSERT_EQ(send_stream_request(plat_.stream, next->at("url"), "PUT", "{}").status, 200);

    // At start: the program's own folders, and the temporaries its notes name anywhere else.
    const fs::path elsewhere = root() / "Desktop";
    const std::string exported = ".mirv-tasks-20240301-073005.csv.tmp-1-7";
    write_text(elsewhere / exported, "标题,");
    // The note's text is the full path of the temporary. That is how a file outside the program's
    // own folders can be found.
    write_text(data_dir() / "pending-writes" / "1-7", (elsewhere / exported).string());
    // These three have no note: they must be found by looking through the data, crash and backup
    // folders.
    write_text(data_dir() / ".agent.json.tmp-1-3", "{");
    write_text(crash_folder() / ".crash-20240301-073005-001.json.tmp-1-4", "{");
    write_text(backup_folder() / ".mirv-backup-20240227-073005.json.tmp-1-5", "{");
    // The call below also turns on the notes for later writes. The guard turns them off again
    // however the test ends, a failed ASSERT included, so that later tests do not write notes into
    // this one's folder.
    struct ledger_guard {
        ~ledger_guard() { (void)set_temporary_ledger({}); }
    } guard;
    remove_leftover_temporaries();
    EXPECT_FALSE(fs::exists(elsewhere / exported));
    EXPECT_FALSE(fs::exists(data_dir() / ".agent.json.tmp-1-3"));
    EXPECT_FALSE(fs::exists(crash_folder() / ".crash-20240301-073005-001.json.tmp-1-4"));
    EXPECT_FALSE(fs::exists(backup_folder() / ".mirv-backup-20240227-073005.json.tmp-1-5"));
    // The note goes along with the file it names, but its folder stays: is_empty throws on a path
    // that does not exist.
    EXPECT_TRUE(fs::is_empty(data_dir() / "pending-writes"));
    // The one still under way in this run (a writer holds it) is not touched.
    names = folder_names(backup_folder());
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find(".tmp-") != std::string::npos; }),
              1);
    // From now on each write is noted while it runs.
    auto noted = call("auto_backup_open", {{"name", "mirv-backup-20240302-073005.json"}});
    ASSERT_TRUE(noted.ok());
    // The note lasts from the open to the last byte. The backup still under way was opened before
    // notes were kept, so it has none and the folder can become empty again below.
    EXPECT_FALSE(fs::is_empty(data_dir() / "pending-writes"));
    ASSERT_EQ(send_stream_request(plat_.stream, noted->at("url"), "PUT", "{}").status, 200);
    EXPECT_TRUE(fs::is_empty(data_dir() / "pending-writes"));
}

TEST_F(backup_store_test, registers_the_ten_shell_commands) {
    // A fresh app, because SetUp has already registered the commands on the fixture's own.
    // ElementsAre compares the order too, so a new command must be added here in its alphabetical
    // place.
    fake_platform plat;
    app a(plat);
    register_shell_commands(a);
    EXPECT_THAT(a.commands().names(), ElementsAre("auto_backup_delete", "auto_backup_list", "auto_backup_open",
                                                  "auto_backup_write", "crash_export", "crash_status", "log_crash",
                                                  "onboarding_mark", "onboarding_status", "tray_next"));
}

}  // namespace
}  // namespace mirv::testing
