// The entry of every native test program. Each run gets a home of its own: HOME, the XDG
// folders, the runtime folder and the temporary folder (TMPDIR, where the tests make their own
// folders) point into a fresh folder ("mirv-native-<pid>-XXXXXX") that is removed at the end, and
// the display, the Wayland socket, the session bus and the keyring of whoever started the tests
// are taken out of the environment. So no test reads or writes the person's files, shows anything
// on their desktop or starts anything on their session bus, whether it runs under ctest or
// alone; a test that needs a bus starts its own (support/session_bus.hpp). A test program that
// crashed cannot remove its folder: each run first removes the folders of test programs that
// have ended, and lets go of what a test mounted in them (a loop image).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* session_prefix = "mirv-native-";

bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// The mount points at or below `folder`, deepest first (as /proc/self/mounts names them, with
// their blanks written as octal escapes).
std::vector<std::string> mounts_below(const fs::path& folder) {
    std::vector<std::string> out;
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, rest;
    const std::string root = folder.string();
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        std::string path;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                path += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                path += point[i];
            }
        }
        if (path == root || path.rfind(root + "/", 0) == 0) out.push_back(path);
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

// Removes the session folders of test programs that have ended (a crash, a kill), after letting
// go of what is mounted in them.
void sweep_ended_sessions(const fs::path& parent) {
    static const std::regex name(std::string(session_prefix) + "([0-9]+)-[A-Za-z0-9]{6}");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        std::smatch m;
        const std::string leaf = entry.path().filename().string();
        if (!std::regex_match(leaf, m, name)) continue;
        const long pid = std::stol(m[1].str());
        if (pid == static_cast<long>(::getpid()) || process_runs(pid)) continue;
        for (const auto& point : mounts_below(entry.path())) (void)::umount2(point.c_str(), MNT_DETACH);
        std::error_code removed;
        fs::remove_all(entry.path(), removed);
        if (removed) std::fprintf(stderr, "could not remove %s: %s\n", entry.path().c_str(), removed.message().c_str());
    }
}

class private_session {
public:
    private_session() {
        const fs::path parent = fs::temp_directory_path();
        sweep_ended_sessions(parent);
        std::string tmpl = (parent / (session_prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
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
            {"TMPDIR", "tmp"},
        };
        for (const auto& h : homes) {
            const fs::path p = root_ / h.folder;
            fs::create_directories(p);
            ::setenv(h.name, p.c_str(), 1);
        }
        // The runtime folder is the user's alone, as the session's is. The temporary folder is
        // open to all as /tmp is (a test may run a part of itself as another user), and so the
        // folder around it may be passed through.
        ::chmod((root_ / "runtime").c_str(), 0700);
        ::chmod(root_.c_str(), 0711);
        ::chmod((root_ / "tmp").c_str(), 01777);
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

// The descriptors this process was handed, one a line: its number, a blank, what it names (as
// /proc/self/fd tells it: "socket:[...]" for a socket), written to `file`.
int list_descriptors(const char* file) {
    std::string listed;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) names.push_back(entry.path().string());
    for (const auto& name : names) {
        std::error_code gone;
        const fs::path target = fs::read_symlink(name, gone);
        // The folder being listed had a descriptor of its own, gone now.
        if (gone) continue;
        listed += fs::path(name).filename().string() + " " + target.string() + "\n";
    }
    std::ofstream out(file);
    out << listed;
    return out.good() ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    // Started with no arguments by a test whose process replaces its own image (a restart): it
    // tells what it was handed, and ends (agent_server/restart_test.cpp).
    if (argc == 1)
        if (const char* file = std::getenv("MIRV_TEST_NEW_IMAGE_FDS")) return list_descriptors(file);
    // Before anything reads the environment (GLib keeps the folders it read first).
    private_session session;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
