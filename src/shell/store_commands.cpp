#include "shell/store_commands.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>

#include "runtime/store/database_file.hpp"
#include "runtime/services/sql_policy.hpp"
#include "runtime/store/restore.hpp"
#include "runtime/worker.hpp"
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

// The work of these commands that waits on the disk runs on a worker of its own, one job at a
// time in the order the page asked (so that an attempt's end comes before the next one's start),
// while the event loop (every window) goes on. It lives as long as the process: the quit waits
// for it (wait_store_work) and ends without tearing it down.
std::atomic<bool> worker_used{false};

serial_worker& store_worker() {
    static serial_worker* worker = new serial_worker();
    worker_used.store(true);
    return *worker;
}

// Runs `job` on the worker and answers the page with what it answers.
void answer_off_loop(ipc_reply reply, std::function<result<json>()> job) {
    store_worker().post([reply = std::move(reply), job = std::move(job)] {
        result<json> answer = fail("");
        try {
            answer = job();
        } catch (const std::exception& e) {
            answer = fail(e.what());
        }
        reply(std::move(answer));
    });
}

}  // namespace

void stop_store_events() { event_target.store(nullptr); }

bool wait_store_work(std::chrono::milliseconds timeout) {
    if (!worker_used.load()) return true;
    return store_worker().reached().wait_for(timeout) == std::future_status::ready;
}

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
        // Where committed work was set aside (a store written over in place, logs left beside
        // another file), in this run or an earlier one, until the person has seen it: the page
        // says so, with the log's own path and what it holds.
        json aside = json::array();
        for (const set_aside_log& log : database_logs_set_aside(*path))
            aside.push_back(json{{"path", log.path.string()},
                                 {"kind", log.journal ? "journal" : "wal"},
                                 {"changes", log.changes},
                                 {"at", log.at_ms}});
        out["logsAside"] = std::move(aside);
        const restore_standing r = current_restore_standing();
        out["restore"] = json{{"unfinished", r.unfinished},
                              {"settled", restore_settled_name(r.settled)},
                              {"marker", r.marker},
                              {"aside", r.aside},
                              {"movedBack", r.moved_back},
                              {"blocker", r.blocker},
                              {"foreignMarker", r.foreign_marker}};
        return out;
    });

    // The person has seen where these set-aside logs went (their paths, as store_status named
    // them): they are not told of again.
    commands.add_deferred("store_logs_seen", [](app&, const ipc_call& call, ipc_reply reply) {
        if (auto main = main_window_only(call); !main) return reply(main.err());
        auto path = store_path(call);
        if (!path) return reply(path.err());
        const json* seen = call.args.is_object() && call.args.contains("seen") ? &call.args["seen"] : nullptr;
        if (!seen || !seen->is_array()) return reply(fail("invalid args: seen: expected a list of paths"));
        std::vector<std::filesystem::path> paths;
        for (const json& p : *seen) {
            if (!p.is_string()) return reply(fail("invalid args: seen: expected a list of paths"));
            paths.emplace_back(p.get<std::string>());
        }
        answer_off_loop(std::move(reply), [path = *path, paths = std::move(paths)]() -> result<json> {
            database_logs_seen(path, paths);
            return json(nullptr);
        });
    });

    commands.add_deferred("store_set_aside", [](app&, const ipc_call& call, ipc_reply reply) {
        if (auto main = main_window_only(call); !main) return reply(main.err());
        auto path = store_path(call);
        if (!path) return reply(path.err());
        answer_off_loop(std::move(reply), [path = *path]() -> result<json> {
            auto real = database_real_path(path);
            if (!real) return real.err();
            // A swap that has begun takes mirv.db's place at the next start: a new store made
            // there now would be set aside for it. Only a restart goes on from here.
            if (restore_committing()) return fail("a restore is being committed");
            if (restore_marker_stands(*real)) return fail(restore_unfinished);
            // A restore that a reloaded page left begun ends here: the empty store takes its
            // place, and the agent's writes go through again.
            if (restore_running()) abort_restore(*real);
            auto aside = set_aside_damaged_database(path);
            if (!aside) return aside.err();
            return json(aside->string());
        });
    });

    // A restore of a damaged store from a backup (runtime/store/restore.hpp): the staged file's
    // path, then the swap, or the end of an attempt that will not be committed. Like the
    // set-aside, each removes, renames or syncs files: on the worker, in the order asked.
    commands.add_deferred("store_restore_begin", [](app&, const ipc_call& call, ipc_reply reply) {
        if (auto main = main_window_only(call); !main) return reply(main.err());
        auto store = restore_store(call);
        if (!store) return reply(store.err());
        answer_off_loop(std::move(reply), [store = *store]() -> result<json> {
            if (database_status_of(store.named).condition != database_condition::damaged)
                return fail("the database file is not damaged: " + store.named.string());
            auto staged = begin_restore(store.real);
            if (!staged) return staged.err();
            return json((store.named.parent_path() / staged->filename()).string());
        });
    });

    // The check of the restored store, its journal folded in, the renames and the syncs wait on
    // the disk: the page (which shows 正在恢复…) hears when the worker is done.
    commands.add_deferred("store_restore_commit", [](app&, const ipc_call& call, ipc_reply reply) {
        if (auto main = main_window_only(call); !main) return reply(main.err());
        auto store = restore_store(call);
        if (!store) return reply(store.err());
        answer_off_loop(std::move(reply), [store = *store]() -> result<json> {
            std::string detail;
            auto aside = commit_restore(store.real, &detail);
            if (!aside) {
                if (!detail.empty())
                    std::fprintf(stderr, "[mirv] the restore of mirv.db is not finished: %s\n", detail.c_str());
                return aside.err();
            }
            return json((store.named.parent_path() / aside->filename()).string());
        });
    });

    commands.add_deferred("store_restore_abort", [](app&, const ipc_call& call, ipc_reply reply) {
        if (auto main = main_window_only(call); !main) return reply(main.err());
        auto store = restore_store(call);
        if (!store) return reply(store.err());
        answer_off_loop(std::move(reply), [store = *store]() -> result<json> {
            abort_restore(store.real);
            return json(nullptr);
        });
    });
}

}  // namespace mirv
