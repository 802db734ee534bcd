#include "shell/store_commands.hpp"

#include <atomic>
#include <mutex>

#include "runtime/database_file.hpp"
#include "runtime/services/sql_policy.hpp"
#include "runtime/store_restore.hpp"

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

// Only the main window may move or replace the store.
result<void> main_window_only(const ipc_call& call) {
    if (call.window != "main" || !call.local)
        return fail(call.cmd + " refused for window `" + call.window + "`: only the main window may call it");
    return {};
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
        auto path = store_path(call);
        if (!path) return path.err();
        if (database_status_of(*path).condition != database_condition::damaged)
            return fail("the database file is not damaged: " + path->string());
        auto real = database_real_path(*path);
        if (!real) return real.err();
        auto staged = begin_restore(*real);
        if (!staged) return staged.err();
        return json((path->parent_path() / staged->filename()).string());
    });

    commands.add("store_restore_commit", [](app&, const ipc_call& call) -> result<json> {
        if (auto main = main_window_only(call); !main) return main.err();
        auto path = store_path(call);
        if (!path) return path.err();
        auto real = database_real_path(*path);
        if (!real) return real.err();
        auto aside = commit_restore(*real);
        if (!aside) return aside.err();
        return json((path->parent_path() / aside->filename()).string());
    });

    commands.add("store_restore_abort", [](app&, const ipc_call& call) -> result<json> {
        if (auto main = main_window_only(call); !main) return main.err();
        auto path = store_path(call);
        if (!path) return path.err();
        auto real = database_real_path(*path);
        if (!real) return real.err();
        abort_restore(*real);
        return json(nullptr);
    });
}

}  // namespace mirv
