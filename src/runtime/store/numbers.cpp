#include "runtime/store/numbers.hpp"

#include <map>
#include <mutex>

namespace mirv {

namespace {

namespace fs = std::filesystem;

// The store last found at one path: its identity, the file it was found in, and whether a
// connection let go of that file since.
struct known_store {
    std::uint32_t store = 0;
    file_identity file;
    std::uint64_t number = 0;
    bool left = false;
};

struct numbers {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<fs::path, known_store> at;  // by the store's real path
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
    known_store& known = r.at[key];
    // The store's identity as known now: the program may have given it one since the open.
    const std::uint32_t store = connection.store_now();
    const auto take = [&] {
        known = known_store{store, connection.identity, r.next++, false};
        return known.number;
    };
    if (known.number == 0) return take();
    // By its identity, once it has one.
    if (store != 0 || known.store != 0) {
        if (store != known.store) return take();
        known.file = connection.identity;
        known.left = false;
        return known.number;
    }
    // Without one, by its file: whatever file a connection is on whose identity could not be
    // read, the next one found at the path counts as another (a number above this one).
    if (!connection.identity.known) {
        known.left = true;
        return r.next++;
    }
    if (known.left || known.file.provably_other(connection.identity)) return take();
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

void store_identity_given(const fs::path& path, std::uint32_t id) {
    const fs::path key = key_of(path);
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.at.find(key);
    if (it != r.at.end() && it->second.store == 0) it->second.store = id;
}

}  // namespace mirv
