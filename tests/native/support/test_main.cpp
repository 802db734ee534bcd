// The entry of every native test program. Each run gets a home of its own: HOME, the XDG
// folders and the runtime folder point into a fresh folder that is removed at the end, and the
// display, the Wayland socket, the session bus and the keyring of whoever started the tests are
// taken out of the environment. So no test reads or writes the person's files, shows anything
// on their desktop or starts anything on their session bus, whether it runs under ctest or
// alone; a test that needs a bus starts its own (support/session_bus.hpp).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class private_session {
public:
    private_session() {
        std::string tmpl = (fs::temp_directory_path() / "mirv-native-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror(("mkdtemp " + tmpl).c_str());
            std::exit(2);
        }
        root_ = tmpl;
        const struct {
            const char* name;
            const char* folder;
        } homes[] = {
            {"HOME", "home"},
            {"XDG_DATA_HOME", "home/.local/share"},
            {"XDG_CONFIG_HOME", "home/.config"},
            {"XDG_CACHE_HOME", "home/.cache"},
            {"XDG_STATE_HOME", "home/.local/state"},
            {"XDG_RUNTIME_DIR", "runtime"},
        };
        for (const auto& h : homes) {
            const fs::path p = root_ / h.folder;
            fs::create_directories(p);
            ::setenv(h.name, p.c_str(), 1);
        }
        // The runtime folder is the user's alone, as the session's is.
        ::chmod((root_ / "runtime").c_str(), 0700);
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
              "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE", "AT_SPI_BUS_ADDRESS", "GNOME_KEYRING_CONTROL",
              "XDG_BIN_HOME", "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR", "XDG_MUSIC_DIR",
              "XDG_PICTURES_DIR", "XDG_PUBLICSHARE_DIR", "XDG_TEMPLATES_DIR", "XDG_VIDEOS_DIR"})
            ::unsetenv(name);
        // No accessibility bus is looked for (there is no session to find it on).
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    ~private_session() {
        std::error_code ec;
        fs::remove_all(root_, ec);
        if (ec) std::fprintf(stderr, "could not remove %s: %s\n", root_.c_str(), ec.message().c_str());
    }
    private_session(const private_session&) = delete;
    private_session& operator=(const private_session&) = delete;

private:
    fs::path root_;
};

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the environment (GLib keeps the folders it read first).
    private_session session;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
