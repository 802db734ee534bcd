// Start at login as an XDG autostart entry, in a temporary XDG_CONFIG_HOME.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "runtime/fake/fake_platform.hpp"
#include "runtime/linux/xdg_autostart.hpp"
#include "runtime/services/autostart_service.hpp"
#include "runtime/services_test_support.hpp"

namespace mirv {
namespace {

namespace fs = std::filesystem;
using testing::call_sync;

// Reads the file whole and unchanged. A file that cannot be opened gives an empty text, so the
// comparison in the calling test fails.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own directory, environment and app. The order of the fields matters:
// config_home takes its value from tmp, and the app is built on plat, so tmp and plat must be
// declared first; being destroyed in reverse order, they also outlive them.
class autostart : public ::testing::Test {
protected:
    void SetUp() override { a.register_service("autostart", std::make_shared<autostart_service>(entry_file)); }
    // Spelled out here instead of asking xdg_autostart::entry_path(), so that a wrong path in the
    // code under test is noticed.
    fs::path entry() const { return tmp.path() / "autostart" / "mirv.desktop"; }

    testing::temp_dir tmp;
    testing::scoped_env config_home{"XDG_CONFIG_HOME", tmp.path().string()};
    xdg_autostart entry_file{"岚 Mirv", "com.volenix.mirv", "/opt/岚 Mirv/mirv"};
    fake_platform plat;
    app a{plat};
};

TEST_F(autostart, enable_and_disable_toggle_the_entry) {
    EXPECT_EQ(call_sync(a, "main", "plugin:autostart|is_enabled").value(), json(false));

    ASSERT_TRUE(call_sync(a, "main", "plugin:autostart|enable").ok());
    EXPECT_EQ(call_sync(a, "main", "plugin:autostart|is_enabled").value(), json(true));
    // The same path appears in two forms: Exec is a command line and needs quotes around the
    // space, TryExec is a plain path and takes none.
    EXPECT_EQ(read_file(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=岚 Mirv\n"
              "Exec=\"/opt/岚 Mirv/mirv\"\n"
              "TryExec=/opt/岚 Mirv/mirv\n"
              "Icon=com.volenix.mirv\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Enabling twice is no error and leaves one entry.
    ASSERT_TRUE(call_sync(a, "main", "plugin:autostart|enable").ok());
    std::size_t files = 0;
    // Counts whatever is in the directory, so a temporary file left behind by writing the entry
    // would fail the test as well.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry().parent_path())) ++files;
    EXPECT_EQ(files, 1u);

    ASSERT_TRUE(call_sync(a, "main", "plugin:autostart|disable").ok());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(call_sync(a, "main", "plugin:autostart|is_enabled").value(), json(false));
    // Disabling what is not there is no error.
    EXPECT_TRUE(call_sync(a, "main", "plugin:autostart|disable").ok());
}

TEST_F(autostart, an_entry_switched_off_by_the_desktop_counts_as_off_until_enabled) {
    fs::create_directories(entry().parent_path());
    // The last line has spaces around the equals sign: the entry must be read as keys and values,
    // not searched for a fixed text.
    const char* off[] = {"Hidden=true", "X-GNOME-Autostart-enabled=false", "Hidden = true"};
    for (const char* line : off) {
        SCOPED_TRACE(line);
        // Opening the stream truncates the entry that the previous round left switched on. The
        // stream is a temporary, closed at the end of the statement, so the text is in the file
        // before is_enabled reads it.
        std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=mirv\n" << line << "\n";
        EXPECT_EQ(call_sync(a, "main", "plugin:autostart|is_enabled").value(), json(false));
        // The file already exists here, so enabling has to undo the "off" line and not stop at
        // finding an entry.
        ASSERT_TRUE(call_sync(a, "main", "plugin:autostart|enable").ok());
        EXPECT_EQ(call_sync(a, "main", "plugin:autostart|is_enabled").value(), json(true));
    }
}

TEST_F(autostart, the_entry_lives_under_home_config_without_xdg_config_home) {
    testing::scoped_env no_xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::scoped_env home("HOME", tmp.path().string());
    EXPECT_EQ(xdg_autostart::entry_path().value(), tmp.path() / ".config" / "autostart" / "mirv.desktop");
    // A relative XDG_CONFIG_HOME is passed over as if it were unset, so the path under HOME is
    // still the answer.
    testing::scoped_env relative("XDG_CONFIG_HOME", std::string("relative/config"));
    EXPECT_EQ(xdg_autostart::entry_path().value(), tmp.path() / ".config" / "autostart" / "mirv.desktop");
    // XDG_CONFIG_HOME is still the relative one, so without HOME no base directory remains.
    // entry_file was built while the variable was good; that enable fails now shows the path is
    // worked out at the call, not kept from construction.
    testing::scoped_env no_home("HOME", std::nullopt);
    auto none = call_sync(a, "main", "plugin:autostart|enable");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error_text(), "no config dir");
}

TEST(autostart_exec, program_paths_are_quoted_by_the_desktop_entry_rules) {
    struct quoted {
        const char* path;
        const char* exec;
    };
    // Two layers of escaping add up. Inside the quotes of Exec, a quote, dollar sign, backtick or
    // backslash gets a backslash, and the key file then doubles each backslash: " becomes \" and
    // then \\", and one backslash becomes four. A percent sign is doubled because it starts a
    // field code. A newline needs just the key file's own \n.
    const quoted cases[] = {
        {"/usr/bin/mirv", R"("/usr/bin/mirv")"}, {"/home/u/my apps/mirv", R"("/home/u/my apps/mirv")"},
        {R"(/a"b/mirv)", R"("/a\\"b/mirv")"},    {"/a$HOME/`x`/mirv", R"("/a\\$HOME/\\`x\\`/mirv")"},
        {R"(/a\b/mirv)", R"("/a\\\\b/mirv")"},   {"/100%/mirv", R"("/100%%/mirv")"},
        {"/a\nb/mirv", R"("/a\nb/mirv")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(xdg_autostart::exec_argument(c.path), c.exec);
    }
}

// What a desktop reads back from the entry (GLib's key file, as the session's autostart does):
// TryExec is the program's path as it stands, and Exec's first argument is the same path once
// the field code "%%" is read as '%'.
TEST(autostart_exec, try_exec_and_exec_name_the_same_program_as_glib_reads_them) {
    const char* paths[] = {
        "/usr/bin/mirv",     "/home/u/my apps/bin/mirv",
        "/opt/岚 Mirv/mirv", R"(/a"b/mirv)",
        "/a$HOME/`x`/mirv",  R"(/a\b/mirv)",
        "/100%/mirv",        "/a\nb/mirv",
        "/tab\there/mirv\r", "/a'b;c&d/mirv",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        std::string text = xdg_autostart::desktop_entry("岚 Mirv", "com.volenix.mirv", path);
        GKeyFile* file = g_key_file_new();
        GError* error = nullptr;
        ASSERT_TRUE(g_key_file_load_from_data(file, text.c_str(), text.size(), G_KEY_FILE_NONE, &error))
            << (error ? error->message : "");
        gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
        ASSERT_NE(try_exec, nullptr) << text;
        EXPECT_EQ(std::string(try_exec), path);
        // GLib undoes the key file layer here and g_shell_parse_argv below undoes the quoting. For
        // /a"b/mirv the file holds "/a\\"b/mirv", this call returns "/a\"b/mirv", and the parser
        // gives back the path.
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        ASSERT_NE(exec, nullptr) << text;
        gint argc = 0;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
        // More than one argument would mean that a space or a character such as ';' or '&' in the
        // path had split the command.
        ASSERT_EQ(argc, 1) << exec;
        std::string program = argv[0];
        // Drops one '%' of the pair and goes on after the one that stays, so that it is not paired
        // again with a following '%': "/100%%/mirv" becomes "/100%/mirv" and "%%%%" becomes "%%".
        for (auto at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1))
            program.erase(at, 1);
        EXPECT_EQ(program, path);
        g_strfreev(argv);
        g_free(exec);
        g_free(try_exec);
        g_key_file_free(file);
    }
}

// A desktop skips an entry whose TryExec is not an executable file: once the program is removed,
// the entry that start at login left behind starts nothing.
TEST(autostart_exec, the_entry_names_a_program_that_glib_finds_only_while_it_exists) {
    testing::temp_dir tmp;
    testing::scoped_env config_home("XDG_CONFIG_HOME", tmp.path().string());
    fs::path program = tmp.path() / "my apps" / "mirv";
    fs::create_directories(program.parent_path());
    // The temporary stream is closed at the end of this statement. The mode set next matters:
    // without the execute bit GLib would not find the program even while it exists.
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0755);
    xdg_autostart svc{"岚 Mirv", "com.volenix.mirv", program.string()};
    ASSERT_TRUE(svc.enable().ok());

    auto try_exec_found = [&] {
        GKeyFile* file = g_key_file_new();
        EXPECT_TRUE(g_key_file_load_from_file(file, xdg_autostart::entry_path()->c_str(), G_KEY_FILE_NONE, nullptr));
        gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
        // For an absolute path GLib checks that very file instead of searching PATH. A missing key
        // counts as not found, and g_free accepts the null pointers this can leave.
        gchar* found = try_exec ? g_find_program_in_path(try_exec) : nullptr;
        bool ok = found != nullptr;
        g_free(found);
        g_free(try_exec);
        g_key_file_free(file);
        return ok;
    };
    EXPECT_TRUE(try_exec_found());
    fs::remove(program);
    EXPECT_FALSE(try_exec_found());
    // Still on as far as the program is concerned: the entry is the user's, and a program
    // installed again at the same place starts at login again.
    EXPECT_EQ(svc.is_enabled().value(), true);
}

TEST(autostart_exec, the_default_program_is_the_running_executable) {
    testing::temp_dir tmp;
    testing::scoped_env config_home("XDG_CONFIG_HOME", tmp.path().string());
    xdg_autostart svc{"岚 Mirv", ""};
    ASSERT_TRUE(svc.enable().ok());
    std::string text = read_file(tmp.path() / "autostart" / "mirv.desktop");
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    // The newlines at both ends make the match cover two whole, adjacent lines, so a longer path
    // that merely begins with this one does not pass.
    EXPECT_NE(text.find("\nExec=" + xdg_autostart::exec_argument(exe) + "\nTryExec=" + exe + "\n"), std::string::npos)
        << text;
    // Without an icon name the entry names none.
    EXPECT_EQ(text.find("Icon="), std::string::npos) << text;
}

}  // namespace
}  // namespace mirv
