/*
 * Tracks which database file is the newest met and, once it differs from the first, which ids each
 * client has read from it. Reads report through handed and writes ask may_write; both call meet
 * first under one mutex, so whichever call brings a higher file number drops the ids of the older
 * file before it goes on.
 */
#include "agent_server/id_guard.hpp"

#include <memory>

#include "runtime/store/database_file.hpp"

namespace mirv::agent {

id_guard& id_guard::of(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::unique_ptr<id_guard>> guards;
    auto real = database_real_path(path);
    const std::filesystem::path key = real ? *real : path.lexically_normal();
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = guards[key];
    // The map owns each guard by pointer and erases none, so the returned reference stays valid
    // until the statics are destroyed.
    if (!slot) slot = std::make_unique<id_guard>();
    return *slot;
}

std::string replaced_id_refusal(std::int64_t id, id_kind kind) {
    if (kind == id_kind::category)
        return std::string(replaced_refusal) + "：分类 " + std::to_string(id) +
               " 的 id 是在数据库文件被换掉之前读到的，没有写入任务。请先用 list_categories "
               "重新读取分类，再按新读到的 id 操作";
    return std::string(replaced_refusal) + "：任务 " + std::to_string(id) +
           " 的 id 是在数据库文件被换掉之前读到的，没有改动它。请先用 list_tasks 或 get_task "
           "重新读取任务，再按新读到的 id "
           "操作";
}

void id_guard::meet(std::uint64_t file) {
    if (first_ == 0) first_ = current_ = file;
    // Numbers only grow: a smaller one is a file that has left the path (a connection still on
    // it), never the store again.
    if (file > current_) {
        current_ = file;
        handed_.clear();
    }
}

void id_guard::handed(const std::string& client, std::uint64_t file, const std::vector<std::int64_t>& ids,
                      id_kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    meet(file);
    // Ids from an older file must not count for the current one; before a replacement may_write
    // needs no record.
    if (file != current_ || current_ == first_) return;
    // With 256 clients known, a 257th empties the map for all, which bounds memory at the price of
    // fresh reads.
    if (!handed_.count(client) && handed_.size() >= max_clients) handed_.clear();
    auto& known = handed_[client].of(kind);
    known.insert(ids.begin(), ids.end());
}

result<void> id_guard::may_write(const std::string& client, std::uint64_t file, std::int64_t id, id_kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    meet(file);
    if (file != current_) return fail(replaced_id_refusal(id, kind));
    if (current_ == first_) return {};
    auto known = handed_.find(client);
    if (known != handed_.end() && known->second.of(kind).count(id)) return {};
    return fail(replaced_id_refusal(id, kind));
}

}  // namespace mirv::agent
