// The path service: the per-user folders, and the POSIX text operations (expected values are
// what Node's path.posix answers for the same input).

#include <gtest/gtest.h>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/services/path_service.hpp"
#include "services_test_support.hpp"

namespace mirv {
namespace {

using testing::call_sync;

// Every test gets its own app on a fake platform with the path service registered as "path", so a
// call passes through the dispatcher before it reaches the service.
class path_calls : public ::testing::Test {
protected:
    void SetUp() override { a.register_service("path", std::make_shared<path_service>()); }
    // Calls as the window "widget" and puts the service prefix in front, so "join" is sent as
    // "plugin:path|join".
    result<json> call(const std::string& command, json args) {
        return call_sync(a, "widget", "plugin:path|" + command, std::move(args));
    }
    // Declared before the app because members are built in order and destroyed in reverse: the app
    // is given a finished platform and is gone before it.
    fake_platform plat;
    app a{plat};
};

TEST_F(path_calls, app_config_and_app_data_are_the_per_user_folder) {
    // Three different values, so each answer shows which variable it was built from.
    testing::scoped_env data("XDG_DATA_HOME", std::string("/data/home"));
    testing::scoped_env config("XDG_CONFIG_HOME", std::string("/config/home"));
    testing::scoped_env home("HOME", std::string("/home/u"));
    // The directory is a json value because a caller may send a number or a name, and both forms
    // go through the same loop.
    struct dir {
        json directory;
        const char* folder;
    };
    // AppConfig lies under XDG_DATA_HOME just like AppData, although XDG_CONFIG_HOME is set here.
    // That variable shows only in 3, which answers the bare folder without the app's identifier.
    const dir cases[] = {
        {13, "/data/home/com.volenix.mirv"},
        {14, "/data/home/com.volenix.mirv"},
        {15, "/data/home/com.volenix.mirv"},
        {"AppConfig", "/data/home/com.volenix.mirv"},
        {"AppData", "/data/home/com.volenix.mirv"},
        {3, "/config/home"},
        {21, "/home/u"},
        {"Home", "/home/u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(dump_compact(c.directory));
        auto got = call("resolve_directory", {{"directory", c.directory}});
        // Stops the test here on a failure, since the next line reads the value.
        ASSERT_TRUE(got.ok()) << got.error_text();
        EXPECT_EQ(*got, json(c.folder));
    }
    // The optional path is appended and the whole normalised: "sub" and ".." cancel out, leaving
    // mirv.db directly in the folder.
    EXPECT_EQ(call("resolve_directory", {{"directory", 13}, {"path", "sub/../mirv.db"}}).value(),
              json("/data/home/com.volenix.mirv/mirv.db"));
    // What the data layer does: the folder, then join with the file name.
    auto folder = call("resolve_directory", {{"directory", "AppConfig"}}).value();
    EXPECT_EQ(call("join", {{"paths", {folder, "mirv.db"}}}).value(), json("/data/home/com.volenix.mirv/mirv.db"));
}

TEST_F(path_calls, unknown_directories_and_bad_arguments_fail_clearly) {
    // "appdata" fails where "AppData" is accepted above, so names are matched with their case. An
    // unknown value is repeated in the error in its compact JSON form.
    const json bad[] = {0, 24, -1, "appdata", "Nope"};
    for (const auto& d : bad) {
        SCOPED_TRACE(dump_compact(d));
        auto got = call("resolve_directory", {{"directory", d}});
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error_text(), "unknown directory: " + dump_compact(d));
    }
    // A boolean is neither of the accepted types, so it fails as an invalid argument, with a
    // different text from an unknown number or name.
    EXPECT_EQ(call("resolve_directory", {{"directory", true}}).error_text(),
              "invalid args `directory` for command `plugin:path|resolve_directory`: invalid type: boolean `true`, "
              "expected a directory number or name");
    // A lone string is not taken as a list of one path.
    EXPECT_EQ(call("join", {{"paths", "a"}}).error_text(),
              "invalid args `paths` for command `plugin:path|join`: invalid type: string \"a\", expected a sequence");
    EXPECT_EQ(
        call("dirname", json::object()).error_text(),
        "invalid args `path` for command `plugin:path|dirname`: command plugin:path|dirname missing required key path");
}

TEST_F(path_calls, text_operations_answer_through_the_service) {
    EXPECT_EQ(call("normalize", {{"path", "/a/./b/../c"}}).value(), json("/a/c"));
    EXPECT_EQ(call("dirname", {{"path", "/a/b/mirv.db"}}).value(), json("/a/b"));
    EXPECT_EQ(call("basename", {{"path", "/a/b/mirv.db"}}).value(), json("mirv.db"));
    // The ending is removed only when "ext" is sent; the call above leaves it out and keeps the
    // whole name.
    EXPECT_EQ(call("basename", {{"path", "/a/b/mirv.db"}, {"ext", ".db"}}).value(), json("mirv"));
    EXPECT_EQ(call("extname", {{"path", "/a/b/mirv.db"}}).value(), json(".db"));
    EXPECT_EQ(call("is_absolute", {{"path", "/a"}}).value(), json(true));
    EXPECT_EQ(call("is_absolute", {{"path", "a"}}).value(), json(false));
    // The first path is absolute, so the process's current folder plays no part: /a, then /a/b,
    // then ../c gives /a/c.
    EXPECT_EQ(call("resolve", {{"paths", {"/a", "b", "../c"}}}).value(), json("/a/c"));
}

TEST(posix_path, matches_node_path_posix) {
    using namespace posix_path;
    // A trailing slash survives, and an empty result becomes ".". A ".." that climbs above a
    // relative start is kept ("a/../../b" gives "../b"), while at the root it is dropped ("/../a"
    // gives "/a").
    const std::pair<const char*, const char*> normalized[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"//", "/"},
        {"a/b/../c", "a/c"},
        {"/a/./b/", "/a/b/"},
        {"a/../../b", "../b"},
        {"../a/..", ".."},
        {"/../a", "/a"},
        {"a//b///c", "a/b/c"},
        {"./", "./"},
        {"a/..", "."},
        {"/a/b/c/../../..", "/"},
        {"foo/bar/baz/asdf/quux/..", "foo/bar/baz/asdf"},
        {"岚/./目录/../文件.db", "岚/文件.db"},
    };
    for (const auto& [in, out] : normalized) EXPECT_EQ(normalize(in), out) << in;

    // Empty parts are skipped, and a later absolute part does not start over: "/a" and "/b" give
    // "/a/b". For "a", "../..", "c" the text a/../../c is normalised; "a" cancels one "..",
    // leaving "../c".
    const std::pair<std::vector<std::string>, const char*> joined[] = {
        {{}, "."},
        {{""}, "."},
        {{"a", "b"}, "a/b"},
        {{"/a", "/b"}, "/a/b"},
        {{"a", "", "b/"}, "a/b/"},
        {{"a", "../..", "c"}, "../c"},
        {{"", ""}, "."},
        {{"/", ".."}, "/"},
    };
    for (const auto& [in, out] : joined) EXPECT_EQ(join(in), out);

    // Trailing slashes are ignored, so "/a/b//" gives "/a". The rest is not normalised: leading
    // slashes stay in "//a" and "///a/b".
    const std::pair<const char*, const char*> dirs[] = {
        {"", "."},       {"/", "/"},       {"//", "/"},      {"/a", "/"},   {"a", "."},         {"a/", "."},
        {"/a/b/", "/a"}, {"/a/b//", "/a"}, {"a/b/c", "a/b"}, {"//a", "//"}, {"///a/b", "///a"},
    };
    for (const auto& [in, out] : dirs) EXPECT_EQ(dirname(in), out) << in;

    struct base_case {
        const char* path;
        const char* ext;
        const char* out;
    };
    // The ending is cut only if some of the name remains, so "b.txt" with the ending "b.txt" stays
    // whole. Trailing slashes go first: "x.js//" is read as "x.js" and gives "x".
    const base_case bases[] = {
        {"", "", ""},
        {"/", "", ""},
        {"/a/b.txt", "", "b.txt"},
        {"/a/b.txt/", "", "b.txt"},
        {"b.txt", ".txt", "b"},
        {"/a/b.txt", "b.txt", "b.txt"},
        {"/a/.txt", ".txt", ".txt"},
        {"a/b.tar.gz", ".gz", "b.tar"},
        {"aaa/bbb", "bbb", "bbb"},
        {"/a/b/", "b", "b"},
        {"x.js//", ".js", "x"},
    };
    for (const auto& c : bases) EXPECT_EQ(basename(c.path, c.ext), c.out) << c.path << " " << c.ext;

    // A dot that begins the name starts no extension: ".a" has none, ".a.b" has ".b". Dots in a
    // folder name do not count, as "/x.y/z" shows.
    const std::pair<const char*, const char*> exts[] = {
        {"", ""},     {"a", ""},       {"a.", "."},    {".a", ""},     {"..", ""},
        {"...", "."}, {"a.b.c", ".c"}, {"/x.y/z", ""}, {".a.b", ".b"}, {"file.tar.gz/", ".gz"},
        {"a/.b", ""}, {"a..", "."},
    };
    for (const auto& [in, out] : exts) EXPECT_EQ(extname(in), out) << in;

    EXPECT_EQ(resolve({"/a", "b", "../c"}, "/cwd"), "/a/c");
    // Unlike join, an absolute part discards what came before it, and the trailing slash is
    // dropped.
    EXPECT_EQ(resolve({"/a", "/b", "c/"}, "/cwd"), "/b/c");
    EXPECT_EQ(resolve({"/x/y", "..", "..", ".."}, "/cwd"), "/");
    // The second argument is the base for paths that are all relative; with no paths at all it is
    // the answer itself.
    EXPECT_EQ(resolve({"a", "b"}, "/cwd"), "/cwd/a/b");
    EXPECT_EQ(resolve({}, "/cwd"), "/cwd");
}

}  // namespace
}  // namespace mirv
