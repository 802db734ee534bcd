#pragma once
// Word of a file name coming or going in its folder: made, deleted, renamed to or from (as a sync
// tool or a file manager puts another file in a store's place), and, where asked, of a write to
// it. Only folders are watched (inotify): nothing of the files is opened, so no lock of this
// process on them is touched.
//
// The watch follows the folder by its path: when the folder itself is renamed away, deleted or
// replaced by another one put in its place, the folder now at that path is watched from then on
// (the folder above it is watched for that folder's name), and the change is told like any other.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace mirv {

class name_watch {
public:
    // `changed` runs on the watch's own thread after each batch of events that names a watched
    // file (or after the kernel dropped events, or a watched folder went away or came back).
    explicit name_watch(std::function<void()> changed);
    name_watch(const name_watch&) = delete;
    name_watch& operator=(const name_watch&) = delete;
    // Stops watching; a `changed` under way finishes first.
    ~name_watch();

    // Watches `file`'s name in its folder from now on; with `writes`, a write to the file (a
    // change of its content, its closing after a write) counts too. Adding a file again looks for
    // its folder again. False when its folder cannot be watched.
    bool add(const std::filesystem::path& file, bool writes = false);

private:
    void run();
    // Watches every folder of the files added, and the folder above each, as they are at their
    // paths now; lets go of watches no longer used. Under `mutex_`. False when `must` (a folder)
    // could not be watched.
    bool follow(const std::filesystem::path& must = {});

    std::function<void()> changed_;
    std::mutex mutex_;
    int inotify_ = -1;
    int stop_ = -1;                                 // eventfd: written once to end the thread
    std::map<std::filesystem::path, bool> files_;   // each file added, and whether its writes count
    std::map<int, std::set<std::string>> names_;    // by watch (folder): the names that count
    std::map<int, std::set<std::string>> written_;  // by watch (folder): the names whose writes count
    std::map<int, std::set<std::string>> folders_;  // by watch (the folder above): the folders' names
    std::thread thread_;
};

}  // namespace mirv
