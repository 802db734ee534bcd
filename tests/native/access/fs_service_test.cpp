// The fs service through the dispatcher and the own command allow_fs_path.

#include "runtime/services/fs_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "access/access_list.hpp"
#include "access/fs_scope.hpp"
#include "runtime/fake/fake_platform.hpp"
#include "support/temp.hpp"

using namespace mirv;
namespace fs = std::filesystem;

namespace {

class FsService : public ::testing::Test {
protected:
    // The service's gate and allow_fs_path work on the same run-time scope of the app, so a path
    // admitted by the command is seen by the next fs call. The access check is set as well, so a
    // call passes two barriers: first the window, then the path.
    void SetUp() override {
        a.set_gate(check_access);
        a.register_service("fs", std::make_shared<fs_service>(fs_scope_gate(runtime_fs_scope(a))));
        register_fs_scope_commands(a);
    }

    // The default value is a failure, so a call that times out reads as an error and not as an
    // empty success. The thread is the one on which the reply arrived.
    struct answer {
        result<json> value = fail("no answer");
        std::thread::id thread;
    };

    // Turns the asynchronous dispatch into a blocking call by waiting on a future that the reply
    // callback fills.
    answer call(const std::string& window, const std::string& cmd, json args) {
        ipc_call c;
        c.window = window;
        c.cmd = cmd;
        c.args = std::move(args);
        // The callback shares ownership of the promise, so a reply that comes after the time limit
        // still finds a live object to fill.
        auto p = std::make_shared<std::promise<answer>>();
        auto f = p->get_future();
        a.dispatch(c, [p](result<json> r) {
            if (r && is_raw_json(*r)) r = parse_raw_json(*r);  // sent as JSON text: read as the page reads it
            p->set_value(answer{std::move(r), std::this_thread::get_id()});
        });
        // The limit turns a lost reply into a "no answer" failure instead of a test that hangs.
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return answer{};
        return f.get();
    }

    // The order of the members matters: the app takes a reference to plat, so plat is built before
    // it and destroyed after it, and the temporary folders outlive both.
    test_support::temp_env env;
    fake_platform plat;
    app a{plat};
};

}  // namespace

TEST_F(FsService, RunsOnItsWorkerAndAnswersFromThere) {
    test_support::temp_env::write(env.app() / "x.txt", "hello");
    auto got = call("main", "plugin:fs|read_text_file", {{"path", (env.app() / "x.txt").string()}});
    ASSERT_TRUE(got.value.ok()) << got.value.error_text();
    EXPECT_EQ(*got.value, "hello");
    // The reply must come from another thread than the caller's, which shows that the file work
    // does not block the thread that dispatches.
    EXPECT_NE(got.thread, std::this_thread::get_id());
}

// The file lies in the app folder, which the scope would admit. The error must therefore be the
// window check's text and not "forbidden path".
TEST_F(FsService, GateRefusesOtherWindowsBeforeAnyScope) {
    test_support::temp_env::write(env.app() / "x.txt", "hello");
    for (const char* w : {"widget", "widget-settings"}) {
        auto got = call(w, "plugin:fs|exists", {{"path", (env.app() / "x.txt").string()}});
        ASSERT_FALSE(got.value.ok());
        EXPECT_EQ(got.value.error_text(), std::string("plugin:fs|exists not allowed on window `") + w + "`");
    }
    // The main window is refused this command too, and the file has to survive the attempt.
    auto removed = call("main", "plugin:fs|remove", {{"path", (env.app() / "x.txt").string()}});
    EXPECT_FALSE(removed.value.ok());
    EXPECT_TRUE(fs::exists(env.app() / "x.txt"));
}

TEST_F(FsService, CallsRunInTheOrderSent) {
    // This fixture builds no tree of its own, and the write needs its folder to exist.
    fs::create_directories(env.app());
    const std::string p = (env.app() / "order.txt").string();
    ipc_call w;
    w.window = "main";
    w.cmd = "plugin:fs|write_text_file";
    w.args = {{"path", p}, {"data", "v1"}};
    std::promise<void> written;
    a.dispatch(w, [&](result<json> r) {
        EXPECT_TRUE(r.ok());
        written.set_value();
    });
    // Sent before the write has answered: still sees it.
    auto read = call("main", "plugin:fs|read_text_file", {{"path", p}});
    ASSERT_TRUE(read.value.ok()) << read.value.error_text();
    EXPECT_EQ(*read.value, "v1");
    // The callback refers to the promise on this stack frame, so the test waits for it before
    // leaving.
    written.get_future().wait();
}

TEST_F(FsService, CommandShapes) {
    const fs::path app = env.app();
    // The byte FF cannot occur in UTF-8, so the reader must put U+FFFD, the bytes EF BF BD, in its
    // place.
    test_support::temp_env::write(app / "bom.txt", "\xEF\xBB\xBFtext \xFF end");
    // The length is given because the first byte is NUL; without it the string would end there and
    // be empty.
    test_support::temp_env::write(app / "bin", std::string("\x00\x01\xFEz", 4));

    auto text = call("main", "plugin:fs|read_text_file", {{"path", (app / "bom.txt").string()}});
    ASSERT_TRUE(text.value.ok());
    EXPECT_EQ(*text.value, "text \xEF\xBF\xBD end");  // one BOM dropped, malformed byte replaced

    auto bytes = call("main", "plugin:fs|read_file", {{"path", (app / "bin").string()}});
    ASSERT_TRUE(bytes.value.ok());
    // File bytes are answered as Base64. 00 01 FE splits into the six-bit values 0, 0, 7 and 62,
    // giving "AAH+", and the last byte 7A gives "eg" with two padding signs.
    EXPECT_EQ(*bytes.value, "AAH+eg==");

    // The text is written as it stands: a BOM only when the text has one.
    auto wrote = call("main", "plugin:fs|write_text_file",
                      {{"path", (app / "out.csv").string()},
                       {"data",
                        "\xEF\xBB\xBF"
                        "a,b\r\n"}});
    ASSERT_TRUE(wrote.value.ok()) << wrote.value.error_text();
    // The literal is split because "a" is a hexadecimal digit and would otherwise be read as part
    // of the \xBF escape.
    EXPECT_EQ(test_support::temp_env::read(app / "out.csv"),
              "\xEF\xBB\xBF"
              "a,b\r\n");
    EXPECT_TRUE(
        call("main", "plugin:fs|write_text_file", {{"path", (app / "out.csv").string()}, {"data", "b"}}).value.ok());
    // One byte replaces the earlier eight, so a write must replace the whole content and leave no
    // old tail.
    EXPECT_EQ(test_support::temp_env::read(app / "out.csv"), "b");
    // No temporary file is left beside it.
    std::size_t files = 0;
    // Adds one for each name that begins with ".out.csv"; out.csv itself has no leading dot and is
    // not counted.
    for (const auto& e : fs::directory_iterator(app)) files += e.path().filename().string().rfind(".out.csv", 0) == 0;
    EXPECT_EQ(files, 0u);

    // A base directory joins the path.
    auto based = call("main", "plugin:fs|exists", {{"path", "out.csv"}, {"options", {{"baseDir", "appdata"}}}});
    // The relative path is joined to the app data folder and so finds the out.csv written above.
    ASSERT_TRUE(based.value.ok()) << based.value.error_text();
    EXPECT_EQ(*based.value, true);
    auto missing = call("main", "plugin:fs|exists", {{"path", (app / "none").string()}});
    ASSERT_TRUE(missing.value.ok());
    EXPECT_EQ(*missing.value, false);
    // An unknown base is an error in the arguments, not an answer of false as for a missing file.
    auto bad_base = call("main", "plugin:fs|exists", {{"path", "x"}, {"options", {{"baseDir", "nowhere"}}}});
    EXPECT_EQ(bad_base.value.error_text(),
              "invalid args `options` for command `plugin:fs|exists`: unknown base directory \"nowhere\"");
    // The path binding's directory numbers and names serve as well (14: AppData).
    for (json base : {json(14), json("AppData")}) {
        auto by_kind = call("main", "plugin:fs|exists", {{"path", "out.csv"}, {"options", {{"baseDir", base}}}});
        ASSERT_TRUE(by_kind.value.ok()) << by_kind.value.error_text();
        EXPECT_EQ(*by_kind.value, true);
    }
    auto no_path = call("main", "plugin:fs|exists", json::object());
    EXPECT_EQ(no_path.value.error_text(),
              "invalid args `path` for command `plugin:fs|exists`: command plugin:fs|exists missing required key path");

    // The parent m1 does not exist yet, so the plain call fails; with recursive set, the next call
    // makes both levels.
    auto flat = call("main", "plugin:fs|mkdir", {{"path", (app / "m1/m2").string()}});
    EXPECT_FALSE(flat.value.ok());
    auto deep =
        call("main", "plugin:fs|mkdir", {{"path", (app / "m1/m2").string()}, {"options", {{"recursive", true}}}});
    EXPECT_TRUE(deep.value.ok()) << deep.value.error_text();
    EXPECT_TRUE(fs::is_directory(app / "m1/m2"));

    auto listing = call("main", "plugin:fs|read_dir", {{"path", (app / "m1").string()}});
    ASSERT_TRUE(listing.value.ok());
    EXPECT_EQ(*listing.value, json::parse(R"([{"name":"m2","isDirectory":true,"isFile":false,"isSymlink":false}])"));

    // A command the service does not serve is granted to no window.
    auto lines = call("main", "plugin:fs|read_text_file_lines", {{"path", (app / "bom.txt").string()}});
    EXPECT_EQ(lines.value.error_text(),
              "plugin:fs|read_text_file_lines not allowed on window `main`: no window may call it");

    auto absent = call("main", "plugin:fs|read_text_file", {{"path", (app / "nope.txt").string()}});
    ASSERT_FALSE(absent.value.ok());
    // The path is within the scope, so the system's own error must come through. Only that part is
    // compared, as the rest of the message is not fixed here.
    EXPECT_NE(absent.value.error_text().find("No such file or directory"), std::string::npos);
}

TEST_F(FsService, AllowFsPathOnlyFromMain) {
    const std::string doc = (env.home() / "Documents/export.json").string();
    test_support::temp_env::write(doc, "old");

    for (const char* w : {"widget", "widget-settings"}) {
        auto refused = call(w, "allow_fs_path", {{"path", doc}});
        ASSERT_FALSE(refused.value.ok());
        EXPECT_EQ(refused.value.error_text(), std::string("allow_fs_path refused for window `") + w +
                                                  "`: only the main window may widen the file-system scope");
    }
    // The refused calls must have left no entry behind, or the main window's write below would
    // succeed too early.
    EXPECT_TRUE(runtime_fs_scope(a)->allow_entries().empty());
    auto before = call("main", "plugin:fs|write_text_file", {{"path", doc}, {"data", "new"}});
    EXPECT_EQ(before.value.error_text(), "forbidden path: " + doc);

    auto no_arg = call("main", "allow_fs_path", json::object());
    EXPECT_EQ(no_arg.value.error_text(),
              "invalid args `path` for command `allow_fs_path`: command allow_fs_path missing required key path");

    auto allowed = call("main", "allow_fs_path", {{"path", doc}});
    ASSERT_TRUE(allowed.value.ok()) << allowed.value.error_text();
    // Success carries no data; the page receives null.
    EXPECT_TRUE(allowed.value->is_null());
    auto after = call("main", "plugin:fs|write_text_file", {{"path", doc}, {"data", "new"}});
    EXPECT_TRUE(after.value.ok()) << after.value.error_text();
    EXPECT_EQ(test_support::temp_env::read(doc), "new");

    // A new start begins empty again.
    runtime_fs_scope(a)->clear();
    // The document still exists on disk, so this failure comes from the emptied scope.
    EXPECT_FALSE(call("main", "plugin:fs|read_text_file", {{"path", doc}}).value.ok());
}
