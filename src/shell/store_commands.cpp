#include "shell/store_commands.hpp"

#include <atomic>
#include <mutex>

#include "runtime/database_file.hpp"
#include "runtime/services/sql_policy.hpp"
#include "runtime/store_restore.hpp"
#include "shell/shell_commands.hpp"

namespace mirv {

namespace {

// The application whose pages hear of changes (they come from any thread).
std::atomic<app*> event_target{nullptr};

const char* state_name(database_condition c) {
    switch (c) {
        case database_condition::read_only: return "read_only";
        case database_condition::damaged: return "damaged";
        case database_condition::unusable: return "unusable";
        default: return "ok";
    }
}

// The path argument, which must name a file inside the per-user folder.
result<std::filesystem::path> store_path(const ipc_call& call) {
    auto path = args_reader(call).text("path");
    if (!path) return path.err();
    return sql_database_path("sqlite:" + *path);
}

// The store a restore command names: as the page named it (answers name files in that folder)
// and as a real path (every link resolved), which the restore works on.
struct named_store {
    std::filesystem::path named;
    std::filesystem::path real;
};
result<named_store> restore_store(const ipc_call& call) {
    auto path = store_path(call);
    if (!path) return path.err();
    auto real = database_real_path(*path);
    if (!real) return real.err();
    return named_store{*path, *real};
}

}  // namespace

void stop_store_events() { event_target.store(nullptr); }

void register_store_commands(app& a) {
    static std::once_flag listening;
    std::call_once(listening, [] {
        on_database_status_change([] {
            if (app* target = event_target.load()) target->events().emit(store_state_event, json::object());
        });
    });
    event_target.store(&a);
    auto& commands = a.commands();

    commands.add("store_status", [](app&, const ipc_call& call) -> result<json> {
        auto path = store_path(call);
        if (!path) return path.err();
        const database_status s = database_status_of(*path);
        json out = json::object();
        out["state"] = state_name(s.condition);
        out["checked"] = s.checked;
        out["cause"] = s.cause;
        out["owner"] = s.owner;
        out["user"] = s.user;
        out["part"] = s.part;
        return out;
    });

    commands.add("store_set_aside", [](app&, const ipc_call& call) -> result<json> {
        if (auto main = main_window_only(call); !main) return main.err();
        auto path = store_path(call);
        if (!path) return path.err();
        // A restore that a reloaded page left begun ends here: the empty store takes its place,
        // and the agent's writes go through again.
        if (restore_running()) {
            if (auto real = database_real_path(*path)) abort_restore(*real);
        }
        auto aside = set_aside_damaged_database(*path);
        if (!aside) return aside.err();
        return json(aside->string());
    });

    // A restore of a damaged store from a backup (runtime/store_restore.hpp): the staged file's
    // path, then the swap, or the end of an attempt that will not be committed.
    commands.add("store_restore_begin", [](app&, const ipc_call& call) -> result<json> {
        if (auto main = main_window_only(call); !main) return main.err();
        auto store = restore_store(call);
        if (!store) return store.err();
        if (database_status_of(store->named).condition != database_condition::damaged)
            return fail("the database file is not damaged: " + store->named.string());
        auto staged = begin_restore(store->real);
        if (!staged) return staged.err();
        return json((store->named.parent_path() / staged->filename()).string());
    });

    commands.add("store_restore_commit", [](app&, const ipc_call& call) -> result<json> {
        if (auto main = main_window_only(call); !main) return main.err();
        auto store = restore_store(call);
        if (!store) return store.err();
        auto aside = commit_restore(store->real);
        if (!aside) return aside.err();
        return json((store->named.parent_path() / aside->filename()).string());
    });

    commands.add("store_restore_abort", [](app&, const ipc_call& call) -> result<json> {
        if (auto main = main_window_only(call); !main) return main.err();
        auto store = restore_store(call);
        if (!store) return store.err();
        abort_restore(store->real);
        return json(nullptr);
    });
}

}  // namespace mirv
