#pragma once
// Which ids an agent may write by once mirv.db has been replaced under the server: the task a
// tool writes, and the category it files a task under.
//
// MCP over HTTP carries no session here, so the server cannot know which file a client read an
// id from. What it does know is which file every read and every write runs on (the number of
// runtime/store/numbers.hpp). As long as the tools have met one file, every id goes. Once they
// meet another one (mirv.db moved away, deleted or replaced, and the pool's connections have
// followed it), a write by id (update_task, complete_task, defer_task) goes only for an id that
// a read of that file handed to the same client (list_tasks, get_task, or the id create_task
// answered); any other is refused, unwritten, with words that tell the agent to read the tasks
// again. A category id written into a task (create_task, update_task) is held to the same rule:
// it goes once the client has read it from that file (list_categories, or the categoryId of a
// task list_tasks or get_task answered); 0, no category, always goes. A client is the address
// the request came from: agents on this machine share one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/result.hpp"

namespace mirv::agent {

// What an id names: ids of one kind never stand for ids of another.
enum class id_kind { task, category };

class id_guard {
public:
    // The guard of the store at `path`, one per store for the whole process: a server started
    // again (its settings changed) keeps what the one before it met.
    static id_guard& of(const std::filesystem::path& path);

    // A read of the file numbered `file` handed these ids (of `kind`) to `client`.
    void handed(const std::string& client, std::uint64_t file, const std::vector<std::int64_t>& ids,
                id_kind kind = id_kind::task);
    void handed(const std::string& client, std::uint64_t file, std::int64_t id, id_kind kind = id_kind::task) {
        handed(client, file, std::vector<std::int64_t>{id}, kind);
    }
    // Whether `client` may write by `id` (of `kind`) on the file numbered `file`; the refusal
    // when not.
    result<void> may_write(const std::string& client, std::uint64_t file, std::int64_t id,
                           id_kind kind = id_kind::task);

    // How many clients are remembered at most; past that, every client reads again.
    static constexpr std::size_t max_clients = 256;

private:
    // Notes the file a tool met: a newer one than the last is a replacement.
    void meet(std::uint64_t file);

    std::mutex mutex_;
    std::uint64_t first_ = 0;    // the first file met
    std::uint64_t current_ = 0;  // the newest file met
    struct known {
        std::unordered_set<std::int64_t> tasks;
        std::unordered_set<std::int64_t> categories;
        std::unordered_set<std::int64_t>& of(id_kind kind) { return kind == id_kind::task ? tasks : categories; }
    };
    std::map<std::string, known> handed_;  // of the current file, once replaced
};

// The refusal of a write by an id not read from the file now at the store's path.
std::string replaced_id_refusal(std::int64_t id, id_kind kind = id_kind::task);

}  // namespace mirv::agent
