/*
 * Tests crash records from two sides: the commands and functions that write, count, prune and
 * export them, and the hook that leaves a record when a process dies. The command tests run in
 * this process and read back the crash folder. The hook tests let a child process install the hook
 * and end inside EXPECT_EXIT; the parent then judges it by its exit status, its stderr and the
 * files it left on disk. A signal record goes through two stages, which are checked apart: the
 * handler writes modules and offsets, and a later tidy step replaces these with function names and
 * folds in part-written copies.
 */
#include "shell/crash_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "crash_test_support.hpp"
#include "runtime/ipc.hpp"
#include "runtime/threads.hpp"

namespace mirv::testing {

// Stays a frame of its own because it may not be inlined, and the volatile store cannot be
// optimised away even though the pointer is null. Its demangled name and parameter type are
// compared as text further down, so renaming it, changing the parameter or moving it into the
// unnamed namespace breaks those expectations.
__attribute__((noinline)) void crash_test_faults_here(volatile int* where) {
    *where = 1;
    asm volatile("" ::: "memory");
}

namespace {
// Volatile so the compiler has to read it at each level of overflow_stack and cannot conclude that
// the recursion has no end.
volatile bool keep_recursing = true;
// The pointer itself is volatile, not what it points to. Its null value is therefore loaded at run
// time, and the call through it cannot be folded away as undefined.
void (*volatile nowhere)() = nullptr;
}  // namespace

__attribute__((noinline)) void crash_test_calls_nowhere() {
    nowhere();
    // Something has to remain after the call: without this barrier the call could become a tail
    // jump, and the frame of this function would be missing from the stack that gets recorded.
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void crash_test_calls_into(const void* target) {
    // Two casts are needed because reinterpret_cast may not drop const. The volatile local forces
    // a real indirect call to the address it is given, whatever that address holds.
    void (*volatile to)() = reinterpret_cast<void (*)()>(const_cast<void*>(target));
    to();
    asm volatile("" ::: "memory");
}

// Uses up the stack by at least 4096 bytes a level, so a stack of 8 MiB is gone in fewer than 2048
// calls. The addition after the recursive call keeps it out of tail position; as a tail call it
// could turn into a loop that never overflows.
__attribute__((noinline)) int overflow_stack(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (keep_recursing) return overflow_stack(depth + 1) + pad[0];
    return pad[0];
}

// Set by the constructor of the test module (support/dlopen_hold.cpp) while it holds dlopen.
std::atomic<bool> crash_test_dlopen_held{false};

}  // namespace mirv::testing

// Called by that constructor, inside dlopen: it never returns.
extern "C" [[noreturn]] void mirv_test_dlopen_hold() {
    // Must be set before the endless wait: the test that faults during dlopen spins on this flag
    // and goes on only once this thread is known to be inside the loader.
    mirv::testing::crash_test_dlopen_held = true;
    // pause returns after a signal handler has run, so the loop is what keeps the constructor from
    // ever finishing.
    for (;;) ::pause();
}

namespace mirv::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(crash_names, valid_and_invalid_names) {
    struct tc {
        const char* name;
        bool valid;
    };
    // The accepted shape is eight digits, six digits and exactly three counter digits, in lower
    // case, with nothing before or after. Most of the refused names differ from it in a single
    // place, which shows which part of the check failed.
    const tc cases[] = {
        {"crash-20240131-235959-000.json", true},
        {"crash-20241399-996099-999.json", true},  // digits only, no calendar check
        {"crash-20240131-235959-0000.json", false},
        {"crash-20240131-235959-00.json", false},
        {"crash-2024013-235959-000.json", false},
        {"crash-20240131-23595-000.json", false},
        {"Crash-20240131-235959-000.json", false},
        {"crash-20240131-235959-000.JSON", false},
        {"crash-20240131-235959-000.txt", false},
        {"crash-20240131-235959-000.json.tmp", false},
        {"crash-2024013a-235959-000.json", false},
        {"crash-20240131-235959-00x.json", false},
        {"crash-20240131-235959-000-1.json", false},
        {"crash-20240131_235959-000.json", false},
        {"crash-20240131--235959000.json", false},
        {"crash-.json", false},
        {"crash.json", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_crash_file_name(c.name), c.valid) << c.name;
    // A plain maximum over the strings would give the wrong answer: "zzz" sorts last, and
    // "-0010.json" sorts after "-001.json" because '0' comes after '.'. Both have to be dropped by
    // the name check first. Of the two valid names the later date wins, even against a counter of
    // 999.
    EXPECT_EQ(latest_crash_file({"crash-20240101-000000-001.json", "zzz", "crash-20240101-000000-0010.json",
                                 "crash-20231231-235959-999.json"}),
              "crash-20240101-000000-001.json");
    EXPECT_EQ(latest_crash_file({"notes.txt"}), std::nullopt);
}

TEST_F(crash_log_test, file_name_uses_local_time_and_three_counter_digits) {
    // POSIX zone strings count westwards, so "CST-8" means eight hours ahead of UTC.
    env_.set("TZ", "CST-8");
    // 2024-02-29 23:30:05.250 UTC is 2024-03-01 07:30:05 at UTC+8.
    auto at = clock_type::time_point(std::chrono::milliseconds(1709249405250));
    struct tc {
        std::uint32_t counter;
        const char* name;
    };
    // The counter is reduced modulo 1000 and padded with zeros: 7 gives 007, 1000 gives 000 and
    // 4294967295 gives 295. Without the reduction a large counter would produce a name that
    // is_crash_file_name refuses, and the record would be invisible to status, export and pruning.
    for (tc c : {tc{0, "crash-20240301-073005-000.json"}, tc{7, "crash-20240301-073005-007.json"},
                 tc{999, "crash-20240301-073005-999.json"}, tc{1000, "crash-20240301-073005-000.json"},
                 tc{4294967295u, "crash-20240301-073005-295.json"}}) {
        EXPECT_EQ(crash_file_name(at, c.counter), c.name);
    }
}

// A message that is not UTF-8 (half of a surrogate pair from a lenient conversion) still gives
// a record that reads as JSON, with the valid rest of the text kept.
TEST(crash_record, invalid_utf8_becomes_replacement_characters) {
    // The byte FF can begin no UTF-8 sequence and becomes one replacement character. After ED only
    // 80 to 9F may follow, so ED A0 BD is not a sequence either, and its three bytes turn into
    // three replacement characters, not one.
    std::string r = write_crash_record("0.31.1", "linux x86_64", "desk\xFF", 1, "js", "abc\xED\xA0\xBD", "s", "c");
    json parsed = json::parse(r);
    EXPECT_EQ(parsed["message"], "abc\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(parsed["device"], "desk\uFFFD");
}

TEST(crash_record, keys_in_fixed_order_on_one_line) {
    std::string r = write_crash_record("0.31.1", "linux x86_64", "desk", -5, "js", "m\"1\"\n中文", "s", "c");
    EXPECT_EQ(r, R"({"v":1,"app":"mirv","version":"0.31.1","platform":"desktop","osVersion":"linux x86_64",)"
                 R"("device":"desk","at":-5,"kind":"js","message":"m\"1\"\n中文","stack":"s","context":"c"})");
    // Comparing the keys in this order works because json keeps the order of insertion; with a
    // type that sorts its keys the list would come back alphabetical.
    json parsed = json::parse(r);
    std::vector<std::string> keys;
    for (auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("v", "app", "version", "platform", "osVersion", "device", "at", "kind", "message",
                                  "stack", "context"));
}

TEST_F(crash_log_test, log_crash_writes_one_record) {
    env_.set("HOSTNAME", "studio-pc");
    auto before = clock_type::now();
    // The key "extra" is no argument of the command and must be ignored, not refused. The clock is
    // read on both sides of the call, so the time in the record can be held between two bounds.
    auto r = call("log_crash", {{"kind", "js"},
                                {"message", "引用错误：\"x\" 未定义\n"},
                                {"stack", "at f (main.js:1:2)"},
                                {"context", "mirv://localhost/index.html#/today"},
                                {"extra", 1}});
    auto after = clock_type::now();
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, json(nullptr));
    auto names = record_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], ::testing::EndsWith("-000.json"));
    std::string text = read_text(crash_folder() / names[0]);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    json rec = json::parse(text);
    EXPECT_EQ(rec["v"], 1);
    EXPECT_EQ(rec["app"], "mirv");
    EXPECT_EQ(rec["version"], "0.31.1");
    EXPECT_EQ(rec["platform"], "desktop");
    EXPECT_EQ(rec["osVersion"], os_version_text());
    EXPECT_EQ(rec["device"], "studio-pc");
    EXPECT_EQ(rec["kind"], "js");
    EXPECT_EQ(rec["message"], "引用错误：\"x\" 未定义\n");
    EXPECT_EQ(rec["stack"], "at f (main.js:1:2)");
    EXPECT_EQ(rec["context"], "mirv://localhost/index.html#/today");
    auto at = rec["at"].get<std::int64_t>();
    EXPECT_GE(at, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_LE(at, std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()).count());
    // Name and `at` come from one clock reading.
    EXPECT_EQ(names[0].substr(6, 15), stamp_of(at));
}

// Crash records may carry task titles and paths: the folder and the files are the user's alone,
// whether the page writes a record or the process dies on a signal.
TEST_F(crash_log_test, records_are_the_users_alone) {
    ASSERT_TRUE(call("log_crash", {{"kind", "js"}, {"message", "m"}, {"stack", ""}, {"context", ""}}).ok());
    // The mask keeps the read, write and execute bits of owner, group and others, and drops
    // set-user-id, set-group-id and sticky, so an inherited set-group-id bit on a folder does not
    // fail the comparison.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(data_dir()), fs::perms::owner_all);
    EXPECT_EQ(mode(crash_folder()), fs::perms::owner_all);
    auto names = record_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(mode(crash_folder() / names[0]), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(crash_log_test, device_name_sources) {
    struct tc {
        std::optional<std::string> computer, host;
        const char* device;
    };
    // COMPUTERNAME is taken before HOSTNAME, and "unknown" is the last resort. A value that is not
    // valid UTF-8 counts as not set: with FF FE in COMPUTERNAME the answer comes from HOSTNAME.
    const tc cases[] = {
        {"WORK-PC", "linuxbox", "WORK-PC"},
        {std::nullopt, "linuxbox", "linuxbox"},
        {std::string("\xff\xfe"), "linuxbox", "linuxbox"},
        {std::nullopt, std::nullopt, "unknown"},
    };
    for (const auto& c : cases) {
        env_.set("COMPUTERNAME", c.computer);
        env_.set("HOSTNAME", c.host);
        EXPECT_EQ(device_name(), c.device);
    }
}

TEST_F(crash_log_test, keeps_the_newest_twenty_and_never_touches_other_files) {
    // Each of these fails the name check in some way: four counter digits, a capital letter,
    // another extension, no pattern at all, a date one digit short. Those that carry the year 2000
    // look older than the new records, so pruning that went by sort order alone would delete them
    // first.
    const std::vector<std::string> foreign = {"crash-20000101-000000-0000.json", "Crash-20000101-000000-000.json",
                                              "crash-20000101-000000-000.txt", "notes.txt",
                                              "crash-2000010-000000-000.json"};
    for (const auto& f : foreign) write_text(crash_folder() / f, "keep");
    std::vector<std::string> written;
    // One record more than the limit of 20, so exactly one has to be pruned.
    for (int i = 0; i < 21; ++i) {
        ASSERT_TRUE(
            call("log_crash", {{"kind", "js"}, {"message", std::to_string(i)}, {"stack", ""}, {"context", ""}}).ok());
        written = record_names();
    }
    auto names = record_names();
    ASSERT_EQ(names.size(), 20u);
    // The first record (oldest by name) is gone; records 1 to 20 remain.
    std::vector<std::string> messages;
    for (const auto& n : names) messages.push_back(read_record(n)["message"]);
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "0"), 0);
    for (const auto& f : foreign) EXPECT_EQ(read_text(crash_folder() / f), "keep") << f;

    auto status = call("crash_status");
    ASSERT_TRUE(status.ok());
    // Comparing the dumped text checks the order of the keys as well as their values. The name
    // expected as latest is the last one in the sorted list.
    EXPECT_EQ(status->dump(), json({{"count", 20}, {"latest", names.back()}}).dump());
}

TEST_F(crash_log_test, counter_wraps_from_999_to_000) {
    crash_record_counter() = 999;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(call("log_crash", {{"kind", "js"}, {"message", "m"}, {"stack", ""}, {"context", ""}}).ok());
    auto names = record_names();
    ASSERT_EQ(names.size(), 2u);
    std::vector<std::string> counters;
    // The counter starts at index 22: 6 for "crash-", 8 for the date, 1 for a dash, 6 for the time
    // and 1 for the second dash.
    for (const auto& n : names) counters.push_back(n.substr(22, 3));
    // Within one second the wrapped record 000 sorts before 999, but if the second changes between
    // the two calls it sorts after it. Sorting the counters makes the check independent of that.
    std::sort(counters.begin(), counters.end());
    EXPECT_THAT(counters, ElementsAre("000", "999"));
}

TEST_F(crash_log_test, status_on_a_fresh_installation_creates_nothing) {
    auto r = call("crash_status");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->dump(), R"({"count":0,"latest":null})");
    // Asking for the status of a folder that is not there counts as zero records and must not
    // create the data directory as a side effect.
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(crash_log_test, no_app_data_dir) {
    remove_data_dir();
    for (const char* cmd : {"crash_status", "crash_export", "log_crash"}) {
        // One set of arguments serves all three commands, since keys a command does not use are
        // ignored. The exact error text also shows that crash_export reports the missing directory
        // and not a refused destination.
        json args = {{"kind", "js"}, {"message", ""}, {"stack", ""}, {"context", ""}, {"dest", "/tmp/x"}};
        auto r = call(cmd, args);
        ASSERT_FALSE(r.ok()) << cmd;
        EXPECT_EQ(r.error_text(), "no app data dir") << cmd;
    }
}

TEST_F(crash_log_test, log_crash_reports_file_errors) {
    // With a plain file in its place the folder cannot be created, so the write fails at the
    // system level. The error number is left open here; only the form of the text is checked.
    write_text(crash_folder(), "a file where the folder belongs");
    auto r = call("log_crash", {{"kind", "js"}, {"message", ""}, {"stack", ""}, {"context", ""}});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error_text(), HasSubstr("(os error "));
}

TEST_F(crash_log_test, a_folder_with_a_valid_name_counts_but_cannot_be_exported) {
    ASSERT_TRUE(log_crash("js", "m", "", "").ok());
    // The year 9999 makes the folder sort after the record just written, so it becomes the latest
    // entry. Status goes by names alone and counts it, which gives 2.
    fs::create_directories(crash_folder() / "crash-99991231-235959-999.json");
    auto status = call("crash_status");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["count"], 2);
    EXPECT_EQ((*status)["latest"], "crash-99991231-235959-999.json");
    // The check allows any path, so the failure has to come from reading the source. That no
    // destination file exists afterwards shows that a failed read leaves nothing behind.
    auto r = crash_export((root() / "out.json").string(), [](const std::string&) -> result<void> { return {}; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(root() / "out.json"));
}

TEST_F(crash_log_test, export_copies_the_newest_record_where_the_scope_allows) {
    auto allow_all = [](const std::string&) -> result<void> { return {}; };
    auto none = crash_export((root() / "out.json").string(), allow_all);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error_text(), "no crash log");

    ASSERT_TRUE(log_crash("js", "first", "", "").ok());
    // The second record is the newest even when both fall in the same second, because its counter
    // is higher and the counter is the last part of the name that is compared.
    ASSERT_TRUE(log_crash("rejection", "second", "", "").ok());
    auto latest = record_names().back();

    std::vector<std::string> asked;
    // Records the paths it is asked about, so the test can tell that the check sees the
    // destination as the caller gave it and is asked once per export.
    fs_path_check only_out = [&](const std::string& p) -> result<void> {
        asked.push_back(p);
        if (p == (root() / "out.json").string()) return {};
        return fail("forbidden path: " + p);
    };
    // The old content matters: if the export wrote over the file without replacing it whole, the
    // end of this longer text could remain behind the record.
    write_text(root() / "out.json", "old content that is longer than the record, to be replaced entirely");
    auto r = crash_export((root() / "out.json").string(), only_out);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, latest);
    EXPECT_EQ(read_text(root() / "out.json"), read_text(crash_folder() / latest));
    EXPECT_EQ(json::parse(read_text(root() / "out.json"))["message"], "second");

    auto refused = crash_export((root() / "elsewhere.json").string(), only_out);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "forbidden path: " + (root() / "elsewhere.json").string());
    EXPECT_FALSE(fs::exists(root() / "elsewhere.json"));
    // Two exports have used this check, one allowed and one refused, and each asked once.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_THAT(names_in(root()), ElementsAre("out.json", "xdg"));  // no temporary file left

    // Parent folders of the destination are not created. The scope check allows the path, so the
    // error comes from the file system.
    auto missing_folder = crash_export((root() / "no" / "such" / "out.json").string(), allow_all);
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_EQ(missing_folder.error_text(), "No such file or directory (os error 2)");
}

TEST_F(crash_log_test, export_refuses_a_record_that_is_not_utf8) {
    // The byte FF makes the file invalid UTF-8. The export refuses such a record with an error and
    // does not pass the raw bytes on.
    write_text(crash_folder() / "crash-20240101-000000-000.json", "{\"message\":\"\xff\"}");
    auto r = crash_export((root() / "out.json").string(), [](const std::string&) -> result<void> { return {}; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "stream did not contain valid UTF-8");
}

TEST_F(crash_log_test, export_command_uses_the_installed_scope_check) {
    ASSERT_TRUE(log_crash("js", "m", "", "").ok());
    const std::string dest = (root() / "picked.json").string();
    // Without an installed check the command refuses the destination, so a program that forgets to
    // install one cannot export anywhere by way of the command.
    set_crash_export_check(app_, nullptr);
    auto refused = call("crash_export", {{"dest", dest}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "forbidden path: " + dest);

    // dest is captured by value because the function is stored in the application and used by a
    // later call.
    set_crash_export_check(app_, [dest](const std::string& p) -> result<void> {
        if (p == dest) return {};
        return fail("forbidden path: " + p);
    });
    auto r = call("crash_export", {{"dest", dest}});
    // Taken out before the assertion below: a failing ASSERT returns from the test at once and
    // would skip any clean-up placed after it.
    set_crash_export_check(app_, nullptr);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, json(record_names().back()));
    EXPECT_TRUE(fs::exists(dest));

    // No check is installed at this point, yet the error is about the type of the argument, so
    // arguments are read before the destination is judged.
    auto bad = call("crash_export", {{"dest", 5}});
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error_text(), ::testing::StartsWith("invalid args `dest` for command `crash_export`"));
}

// A page cuts its error text to a maximum length; a cut inside a surrogate pair reaches us as a
// lone "\udXXX" escape. The call must still be read and the record written.
TEST_F(crash_log_test, text_cut_inside_a_surrogate_pair_keeps_the_record) {
    struct tc {
        const char* call_text;
        const char* message;
    };
    const tc cases[] = {
        {R"({"kind":"js","message":"出错了\ud83d","stack":"","context":""})", "出错了\xEF\xBF\xBD"},
        {R"({"kind":"js","message":"\ude00tail","stack":"","context":""})", "\xEF\xBF\xBDtail"},
        {R"({"kind":"js","message":"ok \ud83d\ude00","stack":"","context":""})", "ok 😀"},
        {R"({"kind":"js","message":"\\ud83d","stack":"","context":""})", "\\ud83d"},
        {R"({"kind":"js","message":"\ud83d\ud83d\ude00","stack":"","context":""})", "\xEF\xBF\xBD😀"},
    };
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call_text);
        // With exceptions turned off, text that cannot be parsed gives a discarded value, which
        // the next line turns into a plain test failure.
        json args = json::parse(mend_lone_surrogates(c.call_text), nullptr, false);
        ASSERT_FALSE(args.is_discarded());
        auto r = call("log_crash", args);
        ASSERT_TRUE(r.ok()) << r.error_text();
        auto names = record_names();
        ASSERT_EQ(names.size(), static_cast<std::size_t>(++expected));
        EXPECT_EQ(read_record(names.back())["message"], c.message);
    }
    // Text without surrogate escapes passes unchanged.
    const std::string plain = R"({"a":"\n\"\\\u0041 中文","b":[1,2]})";
    EXPECT_EQ(mend_lone_surrogates(plain), plain);
}

// ---- the fault hook, in child processes ------------------------------------------------------

TEST_F(panic_hook_test, not_installed_without_an_app_data_dir) {
    remove_data_dir();
    // The child reports through its exit code whether the hook was installed; 0 means it was not.
    // std::_Exit skips exit handlers and static destructors, so the child does not run the
    // clean-up that belongs to the test program.
    EXPECT_EXIT(
        {
            install_panic_hook(app_);
            std::_Exit(panic_hook_installed() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(panic_hook_test, reported_fault_is_recorded_and_printed) {
    // With a message the location is followed by a colon, a line break and the text; with a null
    // message the location stands alone. The same wording goes to stderr and into the record.
    EXPECT_EXIT(
        {
            install_panic_hook(app_);
            std::string message = "bad state";
            write_panic_crash_log("src/lib/x.cpp:10:5", &message);
            write_panic_crash_log("src/lib/y.cpp:1:1", nullptr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "\\[mirv\\] panic: panicked at src/lib/x.cpp:10:5:\nbad state\n\\[mirv\\] panic: panicked at "
        "src/lib/y.cpp:1:1\n");
    auto names = record_names();
    ASSERT_EQ(names.size(), 2u);
    std::vector<json> recs = {read_record(names[0]), read_record(names[1])};
    // Sorted by location, so the checks below do not depend on the order in which the folder lists
    // the two records.
    std::sort(recs.begin(), recs.end(), [](const json& a, const json& b) { return a["stack"] < b["stack"]; });
    EXPECT_EQ(recs[0]["message"], "panicked at src/lib/x.cpp:10:5:\nbad state");
    EXPECT_EQ(recs[1]["message"], "panicked at src/lib/y.cpp:1:1");
    expect_hook_record(names[0], read_record(names[0])["message"], read_record(names[0])["stack"]);
}

TEST_F(panic_hook_test, panic_call_records_its_location_and_exits_101) {
    EXPECT_EXIT(
        {
            install_panic_hook(app_);
            panic("failed to setup app: no tray");
        },
        ::testing::ExitedWithCode(101),
        "\\[mirv\\] panic: panicked at .*crash_log_test.cpp:[0-9]+:[0-9]+:\nfailed to setup app: no tray");
    auto names = record_names();
    ASSERT_EQ(names.size(), 1u);
    json r = read_record(names[0]);
    EXPECT_THAT(r["stack"].get<std::string>(), ::testing::MatchesRegex(".*crash_log_test.cpp:[0-9]+:[0-9]+"));
    // The stack of such a record is just the place of the call. It is taken from the record
    // because line and column move whenever this file is edited; the message must then repeat the
    // same place.
    const std::string stack = r["stack"];
    expect_hook_record(names[0], "panicked at " + stack + ":\nfailed to setup app: no tray", stack);
}

TEST_F(panic_hook_test, uncaught_exceptions_are_recorded_once) {
    struct tc {
        const char* name;
        void (*thrower)();
        const char* message;
    };
    // An exception carries no source location, hence <unknown>. Standard exceptions and C strings
    // supply a message; for another type, such as the int 42, the message ends after the location.
    const tc cases[] = {
        {"std exception", [] { throw std::runtime_error("数据库已关闭"); }, "panicked at <unknown>:\n数据库已关闭"},
        {"text", [] { throw "plain text"; }, "panicked at <unknown>:\nplain text"},
        {"not text", [] { throw 42; }, "panicked at <unknown>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(crash_folder());
        // The throw needs a thread of its own: an exception that leaves a thread's function goes
        // straight to std::terminate, while one thrown in the statement itself would be caught by
        // the test framework.
        EXPECT_EXIT(
            {
                install_panic_hook(app_);
                std::thread(c.thrower).join();
            },
            ::testing::KilledBySignal(SIGABRT), "\\[mirv\\] panic: panicked at <unknown>");
        auto names = record_names();
        ASSERT_EQ(names.size(), 1u);  // the abort that follows is not recorded again
        expect_hook_record(names[0], c.message, "<unknown>");
    }
}

TEST_F(panic_hook_test, fatal_signals_are_recorded) {
    struct tc {
        const char* name;
        int signal;
        void (*fault)();
    };
    const tc cases[] = {
        {"invalid memory access", SIGSEGV, [] { *static_cast<volatile int*>(nullptr) = 1; }},
        {"abort", SIGABRT, [] { std::abort(); }},
        {"sent bus error", SIGBUS, [] { ::raise(SIGBUS); }},
        {"stack overflow", SIGSEGV, [] { overflow_stack(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(crash_folder());
        // The child must still die by the signal it received, with the same number, and not by an
        // exit from the handler, so a parent or a core dump sees the true cause. In the overflow
        // case the handler cannot run on the exhausted stack and needs another one.
        EXPECT_EXIT(
            {
                install_panic_hook(app_);
                c.fault();
            },
            ::testing::KilledBySignal(c.signal),
            "\\[mirv\\] panic: panicked at [^\n]+:\nfatal signal SIG[A-Z]+ \\(" + std::to_string(c.signal) + "\\)\n");
        auto names = record_names();
        ASSERT_EQ(names.size(), 1u);
        const json r = expect_signal_record(names[0], c.signal);
        EXPECT_THAT(r["stack"].get<std::string>(), HasSubstr("test_shell(+0x"));
        EXPECT_THAT(r["context"].get<std::string>(), HasSubstr("/test_shell"));
        // names_in lists whatever is in the folder and record_names the records, so equal lists
        // mean that no temporary file is left beside the record.
        EXPECT_EQ(names_in(crash_folder()), names) << "a part-written record was left";
        // The folder was removed before the child ran, so these permissions are the ones given
        // when the dying process created it.
        EXPECT_EQ(fs::status(crash_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(crash_folder() / names[0]).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(panic_hook_test, a_fatal_signal_record_names_the_function_that_faulted) {
    EXPECT_EXIT(
        {
            install_panic_hook(app_);
            crash_test_faults_here(nullptr);
        },
        ::testing::KilledBySignal(SIGSEGV),
        "\\[mirv\\] panic: panicked at test_shell\\+0x[0-9a-f]+:\nfatal signal SIGSEGV \\(11\\)\n"
        "test_shell\\(\\+0x[0-9a-f]+\\) \\[0x[0-9a-f]+\\]\n");
    auto names = record_names();
    ASSERT_EQ(names.size(), 1u);
    const json raw = expect_signal_record(names[0], SIGSEGV);
    // Written in the handler: modules and offsets, no names.
    EXPECT_THAT(raw["stack"].get<std::string>(), ::testing::StartsWith("test_shell(+0x"));

    // Named as the next start names them: the function that faulted first, then those that
    // called it (the test body, local to its file, and the test runner's), demangled.
    const json r = named_record();
    const std::string stack = r["stack"];
    // The demangler puts the qualifier after the type: volatile int* in the source reads int
    // volatile* here.
    EXPECT_THAT(stack, ::testing::StartsWith("test_shell(mirv::testing::crash_test_faults_here(int volatile*)+0x"));
    EXPECT_THAT(stack, HasSubstr("\ntest_shell(mirv::testing::(anonymous namespace)::"));
    EXPECT_THAT(stack, HasSubstr("(testing::Test::Run()+0x"));
    // Naming also rewrites the message: the function is put first, and the module with its offset
    // is kept in brackets behind it, so the raw place is not lost.
    EXPECT_THAT(r["message"].get<std::string>(),
                ::testing::MatchesRegex("panicked at mirv::testing::crash_test_faults_here\\(int volatile\\*\\) "
                                        "\\(test_shell\\+0x[0-9a-f]+\\):\nfatal signal SIGSEGV \\(11\\)"));
    EXPECT_THAT(r["context"].get<std::string>(), ::testing::StartsWith(std::string(named_modules_header) + "\n"));
    // The same keys in the same order, the same time: only the three texts changed.
    EXPECT_EQ(
        read_text(crash_folder() / names[0]),
        write_crash_record("0.31.1", os_version_text(), raw["device"].get<std::string>(), raw["at"].get<std::int64_t>(),
                           "panic", r["message"].get<std::string>(), stack, r["context"].get<std::string>()));
    // Named once: a second start leaves it as it is.
    const std::string named = read_text(crash_folder() / names[0]);
    tidy_crash_dir(crash_folder());
    EXPECT_EQ(read_text(crash_folder() / names[0]), named);
}

// A fault on a thread the program started, and a stack overflow there (handled on the thread's
// own alternate stack): each leaves a record whose frames are the thread's, named.
TEST_F(panic_hook_test, a_fault_on_a_worker_thread_is_recorded_with_its_frames) {
    struct tc {
        const char* name;
        void (*body)();
        const char* first_frame;
    };
    const tc cases[] = {
        {"invalid memory access", [] { crash_test_faults_here(nullptr); },
         "test_shell(mirv::testing::crash_test_faults_here(int volatile*)+0x"},
        {"stack overflow", [] { overflow_stack(0); }, "test_shell(mirv::testing::overflow_stack(int)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(crash_folder());
        // An alternate signal stack belongs to a single thread. The one of the main thread is of
        // no use when a worker overflows, so the overflow case passes only if start_thread has
        // given the new thread its own.
        EXPECT_EXIT(
            {
                install_panic_hook(app_);
                start_thread(c.body).join();
            },
            ::testing::KilledBySignal(SIGSEGV), "fatal signal SIGSEGV \\(11\\)\ntest_shell\\(\\+0x");
        auto names = record_names();
        ASSERT_EQ(names.size(), 1u);
        (void)expect_signal_record(names[0], SIGSEGV);
        EXPECT_EQ(names_in(crash_folder()), names) << "a part-written record was left";
        const json r = named_record();
        EXPECT_THAT(r["stack"].get<std::string>(), ::testing::StartsWith(c.first_frame));
        EXPECT_THAT(r["message"].get<std::string>(), ::testing::StartsWith("panicked at mirv::testing::"));
    }
}

// Threads that fault while the first one writes its record wait for it: the process ends with
// one whole record (its frames in it, nothing part-written beside it).
TEST_F(panic_hook_test, threads_that_fault_together_leave_one_whole_record) {
    // How the faults overlap depends on timing, so the race is run five times, each from an empty
    // folder.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(crash_folder());
        EXPECT_EXIT(
            {
                install_panic_hook(app_);
                std::atomic<int> ready{0};
                std::vector<std::thread> threads;
                for (int i = 0; i < 8; ++i)
                    threads.push_back(start_thread([&ready] {
                        // Each thread counts itself in and spins until all eight have arrived,
                        // which brings the faults as close together as possible. The counter can
                        // be captured by reference because the joins keep its owner waiting until
                        // the process dies.
                        ++ready;
                        while (ready.load() < 8) {}
                        crash_test_faults_here(nullptr);
                    }));
                for (auto& t : threads) t.join();
            },
            ::testing::KilledBySignal(SIGSEGV), "");
        auto names = record_names();
        ASSERT_EQ(names.size(), 1u);
        (void)expect_signal_record(names[0], SIGSEGV);
        EXPECT_EQ(names_in(crash_folder()), names) << "a part-written record was left";
        EXPECT_THAT(named_record()["stack"].get<std::string>(),
                    ::testing::StartsWith("test_shell(mirv::testing::crash_test_faults_here(int volatile*)+0x"));
    }
}

// The loader's lock is held by a thread inside dlopen (a module's constructor that does not
// return): a fault on another thread still ends the process, with its record.
TEST_F(panic_hook_test, a_fault_while_another_thread_is_inside_dlopen_is_recorded) {
    // The thread is detached because it never leaves dlopen and a join would wait forever. The
    // fault comes only after the flag shows that the loader is held; a handler that asked the
    // loader for module data at that point would block on its lock until the alarm.
    EXPECT_EXIT(
        {
            install_panic_hook(app_);
            ::alarm(60);  // a hang ends as SIGALRM, not as the fault
            std::thread([] { (void)::dlopen(MIRV_DLOPEN_HOLD, RTLD_NOW); }).detach();
            while (!crash_test_dlopen_held.load()) {}
            crash_test_faults_here(nullptr);
        },
        ::testing::KilledBySignal(SIGSEGV), "fatal signal SIGSEGV");
    auto names = record_names();
    ASSERT_EQ(names.size(), 1u);
    (void)expect_signal_record(names[0], SIGSEGV);
    EXPECT_THAT(named_record()["stack"].get<std::string>(),
                ::testing::StartsWith("test_shell(mirv::testing::crash_test_faults_here(int volatile*)+0x"));
}

// What the next start does with what a fault left: an unfinished copy of a record beside it
// (a later version, cut short) is folded into it, which says it was cut short; a record of a
// module whose file has changed since (another build id) keeps its offsets rather than take
// names of another build; anything else stays as it is.
TEST_F(panic_hook_test, the_next_start_tidies_what_a_fault_left) {
    EXPECT_EXIT(
        {
            install_panic_hook(app_);
            crash_test_faults_here(nullptr);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    auto names = record_names();
    ASSERT_EQ(names.size(), 1u);
    const json raw = read_record(names[0]);
    write_text(crash_folder() / (names[0] + ".part"), "{\"v\":1,\"app\":\"mi");
    // Its name without .part is no crash record name, so the tidy step must leave the file where
    // it is.
    write_text(crash_folder() / "notes.part", "foreign");
    // This one carries the heading of a record not yet named but has none of the other keys. It
    // must come through byte for byte.
    write_text(crash_folder() / "crash-20000101-000000-000.json", "{\"context\":\"modules, frames not yet named:\"}");

    // The same record, but of modules whose files have other build ids now.
    std::string context = raw["context"];
    // Walks over the module lines: each starts after a line break, and its build id lies between
    // the first and the second space. Zeros of the same length replace it, so the rest of the line
    // stays in place; the length check guards against having picked another, shorter field.
    for (std::size_t line = context.find('\n'); line != std::string::npos; line = context.find('\n', line + 1)) {
        const std::size_t id_at = context.find(' ', line) + 1;
        const std::size_t id_end = context.find(' ', id_at);
        ASSERT_GT(id_end, id_at + 8);
        context.replace(id_at, id_end - id_at, std::string(id_end - id_at, '0'));
    }
    const std::string other_build =
        write_crash_record("0.31.1", os_version_text(), raw["device"].get<std::string>(), raw["at"].get<std::int64_t>(),
                           "panic", raw["message"].get<std::string>(), raw["stack"].get<std::string>(), context);
    // The ids no longer match the files on disk, so the offsets cannot be looked up there, and
    // stack and message come back unchanged.
    const json unnamed = json::parse(name_fault_record(other_build));
    EXPECT_EQ(unnamed["stack"], raw["stack"]);
    EXPECT_EQ(unnamed["message"], raw["message"]);

    // This child stands for the next start. It exits right after install_panic_hook, so whatever
    // changed in the folder was done before that call returned.
    EXPECT_EXIT(
        {
            install_panic_hook(app_);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(crash_folder() / (names[0] + ".part")));
    EXPECT_TRUE(fs::exists(crash_folder() / "notes.part"));
    EXPECT_EQ(read_text(crash_folder() / "crash-20000101-000000-000.json"),
              "{\"context\":\"modules, frames not yet named:\"}");
    const json r = read_record(names[0]);
    EXPECT_THAT(r["stack"].get<std::string>(),
                ::testing::StartsWith("test_shell(mirv::testing::crash_test_faults_here(int volatile*)+0x"));
    EXPECT_EQ(r["at"], raw["at"]);
    // Named, and told as cut short.
    EXPECT_THAT(r["message"].get<std::string>(),
                ::testing::MatchesRegex("panicked at mirv::testing::crash_test_faults_here\\(int volatile\\*\\) "
                                        "\\(test_shell\\+0x[0-9a-f]+\\):\nfatal signal SIGSEGV \\(11\\)\n.*"));
    EXPECT_THAT(r["message"].get<std::string>(), ::testing::EndsWith(std::string("\n") + record_cut_short));
}

// A copy of a record that a writer left cut short, wherever the cut, with no record beside it
// (the process ended while it wrote the first version): the next start keeps it as the record of
// its name, whose message says it was cut short, with all its keys; what is whole of it stays as
// it was written, and its frames are named where the modules they lie in are whole in it.
TEST_F(panic_hook_test, a_record_cut_short_is_kept_and_shown_as_such) {
    EXPECT_EXIT(
        {
            install_panic_hook(app_);
            crash_test_faults_here(nullptr);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const auto names = record_names();
    ASSERT_EQ(names.size(), 1u);
    const std::string name = names[0];
    const std::string text = read_text(crash_folder() / name);
    const json raw = json::parse(text);
    const std::string note = std::string("\n") + record_cut_short;
    // Where the values end in the text.
    const std::size_t at_end = text.find(",\"kind\":"), message_end = text.find(",\"stack\":"),
                      stack_end = text.find(",\"context\":");
    // In the JSON text the lines of the context are separated by the two characters \n. The first
    // separator ends the heading and the second, searched from two characters further on, ends the
    // line of the first module.
    const std::size_t first_module_end = text.find("\\n", text.find("\\n", stack_end) + 2);
    ASSERT_NE(first_module_end, std::string::npos);
    // The file name holds whole seconds, so a time restored from it loses its milliseconds:
    // 1709249405250 becomes 1709249405000.
    const std::int64_t second_of_name = raw["at"].get<std::int64_t>() / 1000 * 1000;

    // Cuts on and around the places where a value ends, where being off by one would matter, from
    // an empty file to one that lacks just the closing brace.
    std::vector<std::size_t> cuts = {0,
                                     1,
                                     at_end - 1,
                                     at_end,
                                     message_end - 3,
                                     message_end + 1,
                                     stack_end - 1,
                                     stack_end + 5,
                                     first_module_end - 2,
                                     first_module_end + 5,
                                     text.size() - 2,
                                     text.size() - 1};
    // Adds evenly spaced cuts between the chosen ones; a text of 1600 bytes gives 0, 100, 200 and
    // so on up to 1500. Repeating a cut does no harm, as the folder is emptied each time.
    for (std::size_t cut = 0; cut < text.size(); cut += text.size() / 16) cuts.push_back(cut);
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(text.size()) +
                     " bytes: " + text.substr(cut > 20 ? cut - 20 : 0, std::min<std::size_t>(cut, 20)));
        fs::remove_all(crash_folder());
        // Only the part file exists, as when the process ended during its first write. The tidy
        // step has to turn it into a record under the name without .part.
        write_text(crash_folder() / (name + ".part"), text.substr(0, cut));
        tidy_crash_dir(crash_folder());
        ASSERT_EQ(names_in(crash_folder()), std::vector<std::string>{name});
        EXPECT_EQ(call("crash_status").value(), json({{"count", 1}, {"latest", name}}));
        const std::string kept = read_text(crash_folder() / name);
        const json r = json::parse(kept, nullptr, false);
        ASSERT_TRUE(r.is_object()) << kept;
        std::vector<std::string> keys;
        for (const auto& [key, value] : r.items()) keys.push_back(key);
        EXPECT_THAT(keys, ElementsAre("v", "app", "version", "platform", "osVersion", "device", "at", "kind", "message",
                                      "stack", "context"));
        EXPECT_EQ(r["kind"], "panic");
        const std::string message = r["message"];
        EXPECT_THAT(message, ::testing::EndsWith(note));
        // The time counts as whole only once the comma after it is there. A cut exactly at at_end
        // keeps all the digits, but nothing in the text shows that no more were to follow, so the
        // time is taken from the file name.
        EXPECT_EQ(r["at"], cut > at_end ? raw["at"] : json(second_of_name));
        if (cut > message_end) {
            EXPECT_THAT(message, ::testing::StartsWith("panicked at "));
        }
        if (cut >= first_module_end + 2) {
            // The module of the first frames is whole: they are named.
            EXPECT_THAT(r["stack"].get<std::string>(), ::testing::StartsWith(faults_here_frame));
            EXPECT_THAT(message, ::testing::StartsWith("panicked at mirv::testing::crash_test_faults_here("));
        } else if (cut > stack_end) {
            // Here the stack is whole but the line of its module is not, so there is nothing to
            // look the offsets up in and they stay as written.
            EXPECT_EQ(r["stack"], raw["stack"]);
        }
    }

    // Whole (the process ended between its write and its renaming): the record as it was written.
    fs::remove_all(crash_folder());
    // A whole part file gets the same treatment as a finished record: its frames are named, and no
    // note about a cut is added.
    write_text(crash_folder() / (name + ".part"), text);
    tidy_crash_dir(crash_folder());
    ASSERT_EQ(names_in(crash_folder()), std::vector<std::string>{name});
    EXPECT_EQ(read_text(crash_folder() / name), name_fault_record(text));
    EXPECT_THAT(read_record(name)["message"].get<std::string>(), ::testing::Not(::testing::HasSubstr(note)));
}

TEST_F(panic_hook_test, fatal_signal_prunes_to_twenty) {
    // 22 old records and the new one make 23, so three must go: 000, 001 and 002. That leaves 003
    // as the oldest.
    for (int i = 0; i < 22; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "crash-20000101-000000-%03d.json", i);
        write_text(crash_folder() / name, "{}");
    }
    // The stamp is older than the others, but four counter digits make it no record: it is neither
    // counted towards the twenty nor deleted.
    write_text(crash_folder() / "crash-19990101-000000-0000.json", "foreign");
    write_text(crash_folder() / "notes.txt", "foreign");
    EXPECT_EXIT(
        {
            install_panic_hook(app_);
            ::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    auto names = record_names();
    ASSERT_EQ(names.size(), 20u);
    // The new record is the newest; the three oldest old ones are gone.
    EXPECT_EQ(names.front(), "crash-20000101-000000-003.json");
    EXPECT_EQ(read_record(names.back())["kind"], "panic");
    EXPECT_TRUE(fs::exists(crash_folder() / "crash-19990101-000000-0000.json"));
    EXPECT_TRUE(fs::exists(crash_folder() / "notes.txt"));
}

TEST_F(panic_hook_test, fatal_signal_names_use_local_time_across_a_zone_with_summer_time) {
    // The zone is set before the child starts, because the hook has to know it by the time the
    // signal arrives: localtime_r is not among the functions that may be called in a signal
    // handler. The zones cover summer time in each hemisphere and a fixed offset.
    for (const char* zone : {"EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3", "CST-8"}) {
        SCOPED_TRACE(zone);
        env_.set("TZ", zone);
        fs::remove_all(crash_folder());
        EXPECT_EXIT(
            {
                install_panic_hook(app_);
                ::raise(SIGILL);
            },
            ::testing::KilledBySignal(SIGILL), "");
        auto names = record_names();
        ASSERT_EQ(names.size(), 1u);
        (void)expect_signal_record(names[0], SIGILL);
    }
}

TEST_F(crash_log_test, fault_clock_follows_the_local_offset_through_its_changes) {
    // The third zone shifts by half an hour, from 10:30 to 11 hours ahead of UTC (37800 to 39600
    // seconds), which a clock that assumes whole hours would get wrong.
    for (const char* zone : {"EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3",
                             "LHST-10:30LHDT-11,M10.1.0,M4.1.0", "CST-8", "UTC0"}) {
        SCOPED_TRACE(zone);
        env_.set("TZ", zone);
        // Has to follow the change of TZ, since the offsets asked for below are those of the new
        // zone.
        prepare_fault_clock();
        const std::int64_t now = std::time(nullptr);
        int changes = 0;
        std::int32_t last = fault_clock_offset(now);
        // Every minute for the next 400 days.
        for (std::int64_t t = now; t < now + 400 * 86400; t += 60) {
            std::time_t tt = t;
            std::tm tm{};
            localtime_r(&tt, &tm);
            std::int32_t off = fault_clock_offset(t);
            ASSERT_EQ(off, tm.tm_gmtoff) << t;
            if (off != last) ++changes;
            last = off;
        }
        // A comma in the zone string introduces the rules for summer time. Zones with rules must
        // have shown at least one change, and zones without them none, so a clock stuck at one
        // offset cannot pass unnoticed.
        EXPECT_EQ(changes > 0, std::string(zone).find(',') != std::string::npos);
    }
}

}  // namespace
}  // namespace mirv::testing
