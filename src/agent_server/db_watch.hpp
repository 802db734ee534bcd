#pragma once
// Waiting for mirv.db to be usable. The main window makes the file and migrates it on the first
// start; a server that its settings enable before that has nothing to open until then, and
// starts once the file holds a schema. A store found damaged (or whose integrity check could
// not run) is waited for the same way: the server starts once a restore or a new empty store
// has taken its place. So is a store another program holds (a backup tool or a viewer reading
// it, a writer in a transaction): its letting go leaves no sign in the folder, so the start is
// tried again after a while for as long as it holds on. A folder, a link or a special file in the
// place of its log or journal is waited for too: the server starts once it has gone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/name_watch.hpp"

#include "runtime/result.hpp"

namespace mirv::agent {

class database_watch {
public:
    // Watches the folder of `file` (runtime/name_watch.hpp: the folder at its path, followed when
    // it is replaced) and how the store stands (runtime/store/database_file.hpp), and calls `ready`
    // once, on the watch's own thread, as soon as the file holds a migrated schema (its
    // user_version above 0; a file just made, still empty, or half migrated does not count), is
    // usable (not damaged, not held back for a check that could not run) and nothing but regular
    // files stands in its companions' places. At once when it is already. With
    // `retry_while_held` above 0, also once that long has passed while another program holds the
    // store (an open is the only way to know that it let go). With `first_look` above 0, nothing
    // is looked at before that long has passed (a start tried again after a while). Fails when
    // the folder cannot be watched.
    static result<std::unique_ptr<database_watch>> start(const std::filesystem::path& file,
                                                         std::chrono::milliseconds retry_while_held,
                                                         std::function<void()> ready,
                                                         std::chrono::milliseconds first_look = {});
    database_watch(const database_watch&) = delete;
    database_watch& operator=(const database_watch&) = delete;
    // Stops watching; a `ready` that is running finishes first (unless it is the caller).
    ~database_watch();

    struct shared;

private:
    explicit database_watch(std::shared_ptr<shared> s);
    std::shared_ptr<shared> shared_;
    std::unique_ptr<name_watch> names_;
    std::thread thread_;
    std::uint64_t listener_ = 0;
};

}  // namespace mirv::agent
