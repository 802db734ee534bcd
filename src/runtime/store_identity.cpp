#include "runtime/store_identity.hpp"

#include <map>
#include <mutex>

namespace mirv {

namespace {

namespace fs = std::filesystem;

// The file last found at one path, and whether a connection let go of it since.
struct known_file {
    file_identity file;
    std::uint64_t number = 0;
    bool left = false;
};

struct numbers {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<fs::path, known_file> at;  // by the store's real path
};

numbers& registry() {
    static numbers n;
    return n;
}

// The key of a store: its real path (the pages and the agent may name the per-user folder
// through a link), or the path as named when that cannot be worked out.
fs::path key_of(const fs::path& path) {
    auto real = database_real_path(path);
    return real ? *real : path.lexically_normal();
}

}  // namespace

std::uint64_t store_file_number(const fs::path& path, const database_connection& connection) {
    const fs::path key = key_of(path);
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!connection.identity.known) {
        // Whatever file it is on, the next one found at the path counts as another (a number
        // above this one): the agent's guard, which takes the highest number for the store,
        // never stays on this one.
        if (auto it = r.at.find(key); it != r.at.end()) it->second.left = true;
        return r.next++;
    }
    known_file& known = r.at[key];
    if (known.number == 0 || known.left || known.file.provably_other(connection.identity))
        known = known_file{connection.identity, r.next++, false};
    return known.number;
}

void store_file_left(const fs::path& path, const database_connection& connection) {
    const fs::path key = key_of(path);
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.at.find(key);
    // Only the file it was on: another connection may have found the next file there already.
    if (it != r.at.end() && it->second.file.same_inode(connection.identity)) it->second.left = true;
}

}  // namespace mirv
