#include "shell/startup.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "access/access_list.hpp"
#include "access/fs_scope.hpp"
#include "agent_server/agent.hpp"
#include "config/app_icon.hpp"
#include "config/assets.hpp"
#include "config/identity.hpp"
#include "config/scopes.hpp"
#include "config/windows.hpp"
#include "runtime/app.hpp"
#include "runtime/base_dirs.hpp"
#include "runtime/data_folder.hpp"
#include "runtime/store/database_file.hpp"
#include "runtime/executable.hpp"
#include "runtime/linux/single_instance.hpp"
#include "runtime/paths.hpp"
#include "runtime/platform.hpp"
#include "runtime/self_update.hpp"
#include "runtime/services/stream_service.hpp"
#include "runtime/store/files.hpp"
#include "runtime/store/restore.hpp"
#include "shell/window_commands.hpp"
#include "shell/backup_store.hpp"
#include "shell/crash_log.hpp"
#include "shell/runtime_services.hpp"
#include "shell/restore_stop.hpp"
#include "shell/shell_commands.hpp"
#include "shell/store_commands.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"
#include "widget/widget_commands.hpp"
#include "runtime/threads.hpp"

#ifndef MIRV_AUTOMATION
#define MIRV_AUTOMATION 0
#endif

namespace mirv {

namespace {

// The configuration compiled into the program that start-up reads, assembled once.
struct app_context {
    const asset_table* assets = nullptr;
    const char* product_name = nullptr;
};

[[noreturn]] void start_failed(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// A start that could neither run nor hand over to the running instance: the line on stderr,
// and a desktop notification for a person who started the program from a menu and sees no
// terminal. Waits a few seconds at most for the notification server.
[[noreturn]] void second_start_failed(platform& plat, const std::string& detail) {
    const std::string line = "[mirv] panic: error while building the application: " + detail;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    notification_request note;
    note.title = identity::product_name;
    note.body = detail == single_instance::no_answer_text
                    ? "岚 Mirv 已在运行，但没有回应，这次没能打开它。请稍后再试，或结束正在运行的岚 Mirv 后重新打开。"
                    : "岚 Mirv 无法启动：无法确认是否已有岚 Mirv 在运行。请稍后再试。";
    auto shown = std::make_shared<std::promise<void>>();
    auto done = shown->get_future();
    plat.notifications().show(note, [shown](result<void>) { shown->set_value(); });
    (void)done.wait_for(std::chrono::seconds(5));
    std::_Exit(101);
}

// What a person reads when the per-user folder cannot be used: where it is, why, and what to do.
message_dialog_request folder_problem_dialog(const folder_problem& p) {
    const std::string path = p.path.string();
    std::string cause, advice;
    if (p.cause == "read_only_disk") {
        cause = "只读（所在的磁盘以只读方式挂载）";
        advice = "请把这块磁盘重新挂载为可写，或把数据文件夹移到可写的位置，然后重新打开岚 Mirv。";
    } else if (p.cause == "other_owner") {
        cause = "属于其他用户（所有者 " + p.owner + "，当前用户 " + p.user + "）";
        advice = "请把它的所有者改回当前用户，例如在终端运行：sudo chown -R " + p.user + " \"" + path +
                 "\"，然后重新打开岚 Mirv。";
    } else if (p.cause == "not_a_folder") {
        cause = "这个位置是一个文件，不是文件夹";
        advice = "请把这个文件移走或改名，然后重新打开岚 Mirv。";
    } else {
        cause = "权限不足（当前用户 " + p.user + " 不能在这里写入）";
        advice = "请给当前用户写入权限，例如在终端运行：chmod u+rwx \"" + path + "\"，然后重新打开岚 Mirv。";
    }
    message_dialog_request r;
    r.title = "岚 Mirv 无法启动";
    r.kind = "error";
    r.message = "岚 Mirv 无法使用数据文件夹，无法启动";
    r.detail = "位置：" + path + "\n原因：" + cause + "\n" + advice + "\n没有写入或改动任何文件。";
    r.ok_label = "退出";
    return r;
}

// A start that cannot use the per-user folder ends here, with a dialog that says why (no page
// could show it: the folder holds the one-instance lock and the store) and the English detail
// on standard error for the log.
[[noreturn]] void data_folder_failed(platform& plat, const folder_problem& p) {
    const message_dialog_request r = folder_problem_dialog(p);
    std::fprintf(stderr, "[mirv] the data folder cannot be used: %s\n[mirv] %s\n%s\n", p.detail.c_str(),
                 r.message.c_str(), r.detail.c_str());
    std::fflush(stderr);
    plat.dialogs().message_and_wait(r);
    std::_Exit(1);
}

struct config_job {
    app_context ctx;
    bool panicked = false;
};

void* build_config(void* arg) {
    alt_signal_stack stack;
    auto* job = static_cast<config_job*>(arg);
    try {
        job->ctx.assets = &embedded_assets();
        job->ctx.product_name = identity::product_name;
        // The permission catalogue, the access list and the global file-system scope.
        (void)access_list();
        (void)global_fs_scope();
    } catch (...) {
        job->panicked = true;
    }
    return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
app_context build_context_on_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    config_job job;
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &build_config, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        start_failed(std::string("[mirv] panic: unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "mirv-config");
    pthread_join(thread, nullptr);
    if (job.panicked) start_failed("[mirv] the generated configuration panicked during creation");
    return job.ctx;
}

// Every connection of the agent server, every file and every web view takes a descriptor:
// the soft limit (often 1,024) goes up to what the system allows this process.
void raise_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// The updater: the compiled endpoint and key, and the system's certificate store. The
// automation build alone lets the end-to-end tests point it at their own loopback server, the
// key they signed with and the authority that issued their server's certificate.
updater_setup updater_for_this_build() {
    updater_setup setup = compiled_updater_setup();
#if MIRV_AUTOMATION
    auto given = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v && *v ? v : nullptr;
    };
    if (const char* v = given("MIRV_AUTOMATION_UPDATE_ENDPOINT")) setup.settings.endpoint = v;
    if (const char* v = given("MIRV_AUTOMATION_UPDATE_PUBKEY")) setup.settings.pubkey = v;
    if (const char* v = given("MIRV_AUTOMATION_UPDATE_CA")) setup.ca_file = v;
    if (const char* v = given("MIRV_AUTOMATION_UPDATE_MAX_BYTES"))
        setup.settings.max_package_bytes = std::strtoull(v, nullptr, 10);
#endif
    return setup;
}

// A restore of mirv.db that a crash interrupted: finished (the restored store comes up) or
// cleared (the damaged file is still there, and its notice offers the restore again). What it
// could not finish, or refused, the pages say (store_status).
void settle_interrupted_restore() {
    auto dir = real_app_data_dir();
    if (!dir) return;
    (void)settle_restore(*dir / store_file_name);
    const restore_standing r = current_restore_standing();
    switch (r.settled) {
        case restore_settled::finished:
            std::fprintf(stderr,
                         "[mirv] finished the restore of mirv.db that a stop interrupted; the damaged file is %s\n",
                         r.aside.c_str());
            break;
        case restore_settled::removed_staged:
            std::fprintf(stderr, "[mirv] removed an unfinished restore of mirv.db\n");
            break;
        case restore_settled::failed:
            std::fprintf(stderr, "[mirv] unable to finish the restore of mirv.db%s: %s\n",
                         r.moved_back ? " (what was set aside of the damaged file is back in place)" : "",
                         r.detail.c_str());
            break;
        case restore_settled::marker_unreadable:
        case restore_settled::marker_refused:
        case restore_settled::staged_refused:
            std::fprintf(stderr, "[mirv] did not finish the restore of mirv.db (%s): %s; its marker is now %s%s\n",
                         r.detail.c_str(),
                         r.moved_back ? "what was set aside of the damaged file was moved back" : "nothing was moved",
                         r.marker.c_str(),
                         r.aside.empty() ? "" : ("; part of the damaged file stays as " + r.aside).c_str());
            break;
        case restore_settled::nothing: break;
    }
}

// Temporary files of an earlier run that ended before its writes did: from now on each one is
// noted, and those noted before go, on a thread of their own (a note may name a folder on a
// network share that does not answer).
void sweep_leftovers() {
    if (auto kept = keep_temporary_ledger(); !kept)
        std::fprintf(stderr, "[mirv] the notes of unfinished writes are not kept: %s\n", kept.error_text().c_str());
    try {
        start_thread([] {
            if (const std::size_t removed = sweep_leftover_temporaries())
                std::fprintf(stderr, "[mirv] removed %zu files that unfinished writes left\n", removed);
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "[mirv] unable to remove what unfinished writes left: %s\n", e.what());
    }
}

result<void> setup_app(app& a) {
    // From here on a fault leaves a crash record.
    install_panic_hook(a);
    // Temporary files of an earlier run that ended before its writes did.
    sweep_leftovers();
    a.plat().repaint_desktop();
    // The agent server, when its configuration enables it (failures are only logged).
    start_agent_on_setup(a);
    // Started after an update, with its windows up: the executable it replaced can go, and so
    // can a package file that a crash left half downloaded or not yet installed.
    if (auto exe = current_executable()) {
        self_update::remove_previous(*exe);
        self_update::remove_stale_packages(*exe);
    }
    // The tray icon with no next task.
    if (auto tray = create_tray(a); !tray) return tray;
    return {};
}

}  // namespace

void run() {
#if MIRV_AUTOMATION
    // The benchmarks read when the process reached its own code (the page marks follow it).
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::fprintf(stderr, "mirv-mark process-start %.1f\n",
                 std::chrono::duration<double, std::milli>(since_epoch).count());
#endif
    raise_file_limit();
    // The per-user folder holds every task: the user's alone from the first start on. Its real
    // path (every link resolved) is fixed now: mirv.db is opened there for the whole run.
    (void)ensure_private_app_data_dir();
    (void)real_app_data_dir();
    // The compiled configuration, on its own thread.
    app_context ctx = build_context_on_thread();

    auto made = make_platform(platform_options{ctx.assets, window_table, MIRV_AUTOMATION != 0, identity::package_name,
                                               ctx.product_name, identity::version, identity::identifier, app_icon_name,
                                               app_icon_images()});
    if (!made) start_failed("[mirv] panic: error while building the application: " + made.error_text());
    platform& plat = **made;
    // A folder this user cannot write ends the start here, said on screen.
    if (auto problem = data_folder_problem()) data_folder_failed(plat, *problem);

    // One instance per user: a later start hands over to this one, which shows its main window.
    app* app_ptr = nullptr;  // read and written on the event-loop thread only
    char cwd[4096];
    std::string cwd_text = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    auto acquired = plat.single_instance().acquire(
        {}, cwd_text, [&plat, &app_ptr](std::vector<std::string> args, std::string cwd, launch_token launch) {
            plat.post([&app_ptr, args = std::move(args), cwd = std::move(cwd), launch = std::move(launch)] {
                if (app_ptr) on_second_instance(*app_ptr, args, cwd, launch);
            });
        });
    if (!acquired) second_start_failed(plat, acquired.error_text());
    if (*acquired == instance_lock::outcome::handed_over) std::exit(0);
    // Before anything opens mirv.db (the pages, the agent server), and by this instance alone.
    settle_interrupted_restore();
    install_restore_stop();
    if (auto prepared = plat.prepare(); !prepared)
        start_failed("[mirv] panic: error while building the application: " + prepared.error_text());

    // The application: services, managed state, own commands, the gate, window events.
    auto app_holder = std::make_unique<app>(plat);
    app& a = *app_holder;
    app_ptr = &a;
    plat.set_message_handler([&a](std::string_view text, const std::string& window, bool local, ipc_reply reply) {
        a.receive(text, window, local, std::move(reply));
    });
    for (auto& [key, impl] : runtime_services(plat, a, updater_for_this_build())) a.register_service(key, impl);
    manage_tray_next_state(a);
    register_window_commands(a);
    register_shell_commands(a);
    register_fs_scope_commands(a);
    serve_streams(a);
    allow_dropped_paths(a);
    register_agent_commands(a);
    register_widget_commands(a);
    // Every page hears when mirv.db is found damaged (or set aside), and asks how it stands.
    register_store_commands(a);
    set_crash_export_check(a, [scope = runtime_fs_scope(a)](const std::string& path) -> result<void> {
        auto admitted = fs_scope_allows_write(path, *scope);
        if (!admitted) return admitted.err();
        return {};
    });
    a.set_gate(check_access);
    plat.on_close_request([&a](const std::string& label) { on_window_close_requested(a, label); });
    plat.on_focus_change([&a](const std::string& label, bool focused) { on_window_focus_changed(a, label, focused); });
    // A logout, a shutdown or a closed terminal ends the program as the tray's 退出 does: through
    // the event loop, so that the orderly end below runs (pending writes, the agent, the widget).
    plat.on_end_request([&a] { quit_program(a); });

    // The event loop: the windows in table order, then the setup hook.
    plat.post([&plat, &a] {
        if (auto windows = plat.create_windows(); !windows)
            start_failed("[mirv] panic: failed to setup app: " + windows.error_text());
        if (auto done = setup_app(a); !done) panic("failed to setup app: " + done.error_text());
    });
    int code = plat.run_loop();
    // Orderly end: an integrity check that still runs is stopped (a write waiting for it goes
    // on), the agent server stops taking requests, then every statement and file write the
    // pages already sent runs before the process ends.
    interrupt_database_checks();
    bool all_ended = stop_agent_server_and_wait(a, agent_stop_wait);
    // A restore's commit under way ends too (one stopped midway is finished at the next start).
    if (!wait_store_work(std::chrono::seconds(10))) all_ended = false;
    app_ptr = nullptr;
    stop_store_events();
    a.finish_pending_work();
    // A request or a command's work still running past the wait could reach the application
    // handle: then the handle stays, and only the process end takes it.
    if (all_ended) app_holder.reset();
    plat.single_instance().release();
    std::fflush(stdout);
    std::_Exit(code);
}

}  // namespace mirv
