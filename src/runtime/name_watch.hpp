#pragma once
// Word of a file name coming or going in its folder: made, deleted, renamed to or from (as a sync
// tool or a file manager puts another file in a store's place). Only the folder is watched
// (inotify): nothing of the files is opened, so no lock of this process on them is touched.

#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace mirv {

class name_watch {
public:
    // `changed` runs on the watch's own thread after each batch of events that names a watched
    // file (or after the kernel dropped events, or a watched folder went away).
    explicit name_watch(std::function<void()> changed);
    name_watch(const name_watch&) = delete;
    name_watch& operator=(const name_watch&) = delete;
    // Stops watching; a `changed` under way finishes first.
    ~name_watch();

    // Watches `file`'s name in its folder (from now on; once per file). False when the folder
    // cannot be watched.
    bool add(const std::filesystem::path& file);

private:
    void run();

    std::function<void()> changed_;
    std::mutex mutex_;
    int inotify_ = -1;
    int stop_ = -1;  // eventfd: written once to end the thread
    std::set<std::filesystem::path> files_;
    std::map<int, std::set<std::string>> names_;  // by watch (folder)
    std::thread thread_;
};

}  // namespace mirv
