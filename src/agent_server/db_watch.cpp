#include "agent_server/db_watch.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "agent_server/server.hpp"
#include "runtime/store/database_file.hpp"
#include "runtime/store/files.hpp"
#include "runtime/threads.hpp"

namespace mirv::agent {

struct database_watch::shared {
    std::filesystem::path file;
    std::function<void()> ready;
    std::chrono::milliseconds retry{0};  // while another program holds the store
    std::chrono::milliseconds first_look{0};

    std::mutex mutex;
    std::condition_variable wake;
    bool look = false;     // a name in the folder, or how the store stands, changed
    bool stopped = false;  // the watch ends

    void poke() {
        std::lock_guard<std::mutex> lock(mutex);
        look = true;
        wake.notify_all();
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        wake.notify_all();
    }

    bool file_ready() const {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) return false;
        if (!database_usable(file)) return false;
        // A folder or a special file where SQLite keeps its log or journal: the open would be
        // refused again.
        const auto real = database_real_path(file);
        std::string part, what;
        if (!real || !store_kind_problem(*real, &part, &what).empty()) return false;
        auto version = schema_version_of(file);
        return version && *version > 0;
    }

    bool held() const {
        const database_status s = database_status_of(file);
        return s.condition == database_condition::unusable && s.cause == "busy";
    }

    void run() {
        if (first_look.count() > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            if (wake.wait_for(lock, first_look, [this] { return stopped; })) return;
            look = false;
        }
        if (file_ready()) return ready();
        // While another program holds the store, the start is tried again once `retry` has passed
        // since it was first found held (`retry_at`, while `retrying`).
        bool retrying = false;
        std::chrono::steady_clock::time_point retry_at{};
        for (;;) {
            if (retry.count() > 0 && held()) {
                if (!retrying) retry_at = std::chrono::steady_clock::now() + retry;
                retrying = true;
            } else {
                retrying = false;
            }
            bool retry_now = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                auto woken = [this] { return look || stopped; };
                if (retrying)
                    retry_now = !wake.wait_until(lock, retry_at, woken);
                else
                    wake.wait(lock, woken);
                if (stopped) return;
                look = false;
            }
            if (retry_now || file_ready()) return ready();
        }
    }
};

database_watch::database_watch(std::shared_ptr<shared> s) : shared_(std::move(s)) {
    // The thread keeps the state alive: it may outlive this object (see the destructor).
    thread_ = start_thread([s = shared_] { s->run(); });
}

database_watch::~database_watch() {
    remove_database_status_listener(listener_);
    names_.reset();
    shared_->stop();
    // Destroyed from inside `ready` (its work started the server on the watch's thread): that
    // thread ends on its own once `ready` returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

result<std::unique_ptr<database_watch>> database_watch::start(const std::filesystem::path& file,
                                                              std::chrono::milliseconds retry_while_held,
                                                              std::function<void()> ready,
                                                              std::chrono::milliseconds first_look) {
    auto s = std::make_shared<shared>();
    s->file = file;
    s->ready = std::move(ready);
    s->retry = retry_while_held;
    s->first_look = first_look;
    // The file, its log and its journal: made, renamed, deleted or written (the last step of a
    // migration may change only the log), and the folder itself replaced.
    auto names = std::make_unique<name_watch>([s] { s->poke(); });
    for (const char* suffix : store_file_suffixes)
        if (!names->add(file.string() + suffix, true)) return fail("cannot watch " + file.parent_path().string());
    // A store found damaged and then set aside or restored, or checked at last: look again.
    const std::uint64_t listener = on_database_status_change([s] { s->poke(); });
    try {
        auto watch = std::unique_ptr<database_watch>(new database_watch(s));
        watch->listener_ = listener;
        watch->names_ = std::move(names);
        return watch;
    } catch (...) {
        remove_database_status_listener(listener);
        throw;
    }
}

}  // namespace mirv::agent
