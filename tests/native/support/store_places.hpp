#pragma once
// Where a test runs the program on a store: a plain folder, a btrfs subvolume (a loop image
// mounted for the test: another device number than the folder around it), or a PID namespace of
// its own (the program's process then sees no other process on the machine). A place the machine
// does not allow (no root for a mount, no user namespaces) says why, and the test skips it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mirv::test_support {

namespace fs = std::filesystem;

// What lies in `folder` under a name that is none of the store's own files.
inline std::vector<std::string> set_aside_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.find("-damaged-") != std::string::npos || name.find("-replaced-") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

// Where the program runs for a test: `make` sets it up under `scratch` (the store's folder, and the
// words put before the program's command line), or answers why it cannot; `undo` takes it down.
struct place {
    const char* name;
    std::function<std::string(const fs::path& scratch, fs::path* folder, std::vector<std::string>* prefix)> make;
    std::function<void(const fs::path& scratch)> undo;
};

inline int shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline const place places[] = {
    {"a plain folder",
     [](const fs::path& scratch, fs::path* folder, std::vector<std::string>*) {
         *folder = scratch / "data";
         fs::create_directories(*folder);
         return std::string();
     },
     [](const fs::path&) {}},
    {"a btrfs subvolume",
     [](const fs::path& scratch, fs::path* folder, std::vector<std::string>*) -> std::string {
         if (::geteuid() != 0) return "mounting a btrfs image needs root";
         const fs::path image = scratch / "btrfs.img";
         const fs::path mount = scratch / "mnt";
         fs::create_directories(mount);
         if (shell("truncate -s 200M " + image.string()) != 0 || shell("mkfs.btrfs -q -f " + image.string()) != 0)
             return "mkfs.btrfs is not available";
         if (shell("mount -o loop " + image.string() + " " + mount.string()) != 0)
             return "this machine does not allow mounting a loop image";
         if (shell("btrfs subvolume create " + (mount / "home").string()) != 0) {
             (void)shell("umount " + mount.string());
             return "no btrfs subvolume";
         }
         *folder = mount / "home" / "data";
         fs::create_directories(*folder);
         return {};
     },
     [](const fs::path& scratch) {
         // Mounted: another device than the folder around it.
         struct stat inside {
         }, around{};
         const fs::path mount = scratch / "mnt";
         if (::stat(mount.c_str(), &inside) == 0 && ::stat(scratch.c_str(), &around) == 0 &&
             inside.st_dev != around.st_dev)
             (void)shell("umount " + mount.string());
     }},
    {"a PID namespace of its own",
     [](const fs::path& scratch, fs::path* folder, std::vector<std::string>* prefix) -> std::string {
         std::vector<std::string> unshare{"unshare", "--pid", "--fork", "--mount-proc"};
         if (::geteuid() != 0) unshare.insert(unshare.begin() + 1, {"--user", "--map-root-user"});
         std::string line;
         for (const auto& w : unshare) line += w + " ";
         if (shell(line + "true") != 0) return "this machine does not allow a PID namespace";
         *prefix = unshare;
         *folder = scratch / "data";
         fs::create_directories(*folder);
         return {};
     },
     [](const fs::path&) {}},
};

}  // namespace mirv::test_support
