#include "lib/startup.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent_server/agent.hpp"
#include "config/access.hpp"
#include "config/assets.hpp"
#include "config/scopes.hpp"
#include "config/updater.hpp"
#include "runtime/services/app_info_service.hpp"
#include "runtime/services/autostart_service.hpp"
#include "runtime/services/fs_service.hpp"
#include "runtime/services/notification_service.hpp"
#include "runtime/services/path_service.hpp"
#include "runtime/services/process_service.hpp"
#include "runtime/services/sql_service.hpp"
#include "config/identity.hpp"
#include "config/windows.hpp"
#include "lib/commands.hpp"
#include "lib/crash_log.hpp"
#include "lib/shell_commands.hpp"
#include "lib/tray.hpp"
#include "lib/windows.hpp"
#include "runtime/app.hpp"
#include "runtime/event_service.hpp"
#include "runtime/gtk/dialog_service.hpp"
#include "runtime/window_service.hpp"
#include "runtime/gtk/gtk_platform.hpp"
#include "runtime/paths.hpp"
#include "runtime/single_instance.hpp"

#ifndef MIRV_AUTOMATION
#define MIRV_AUTOMATION 0
#endif

namespace mirv {

namespace {

// The configuration compiled into the program, assembled once at start-up.
struct app_context {
    const asset_table* assets = nullptr;
    std::span<const char* const> script_hashes;
    const decltype(window_table)* windows = nullptr;
    const char* product_name = nullptr;
    const char* version = nullptr;
    const char* identifier = nullptr;
    json updater;
};

[[noreturn]] void start_failed(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

struct config_job {
    app_context ctx;
    bool panicked = false;
};

void* build_config(void* arg) {
    auto* job = static_cast<config_job*>(arg);
    try {
        job->ctx.assets = &embedded_assets();
        job->ctx.script_hashes = page_script_hashes(*job->ctx.assets, "/index.html");
        job->ctx.windows = &window_table;
        job->ctx.product_name = identity::product_name;
        job->ctx.version = identity::version;
        job->ctx.identifier = identity::identifier;
        job->ctx.updater = updater_config::as_json();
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
    if (rc != 0) start_failed(std::string("[mirv] panic: unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "mirv-config");
    pthread_join(thread, nullptr);
    if (job.panicked) start_failed("[mirv] the generated configuration panicked during creation");
    return job.ctx;
}

// The runtime's services, registered in this order.
struct service_entry {
    const char* key;
    std::shared_ptr<service> impl;  // null: offered by the platform layer itself
};

class not_supported_service : public service {
public:
    void call(app&, const ipc_call& call, const std::string&, ipc_reply reply) override {
        reply(fail(call.cmd + ": not supported on this platform"));
    }
};

result<void> setup_app(app& a) {
    // 1. From here on a fault leaves a crash record.
    install_panic_hook(a);
    // 2. Repaint the desktop.
    a.plat().repaint_desktop();
    // 3. The agent server, when its configuration enables it (failures are only logged).
    start_agent_on_setup(a);
    // 4. The tray icon with no next task.
    if (auto tray = create_tray(a); !tray) return tray;
    return {};
}

}  // namespace

void run() {
    // 1.-2. The builder: services in their fixed order.
    std::vector<service_entry> services = {
        {"single-instance", nullptr},
        {"sql", std::make_shared<sql_service>()},
        {"notification", std::make_shared<notification_service>()},
        {"dialog", std::make_shared<dialog_service>([](const std::string& path, bool) { (void)fs_scope_allow_picked(path); })},
        {"fs", std::make_shared<fs_service>()},
        {"autostart", std::make_shared<autostart_service>()},
        {"updater", std::make_shared<not_supported_service>()},
        {"process", nullptr},  // needs the single-instance guard: registered once it exists
    };

    // 5. The compiled configuration, on its own thread.
    app_context ctx = build_context_on_thread();

    // 6. Build the application.
    if (!gtk_init_check(nullptr, nullptr)) start_failed("[mirv] panic: error while building the application: cannot open display");
    g_set_prgname("mirv");
    g_set_application_name(ctx.product_name);

    auto folder = app_data_dir();
    std::unique_ptr<single_instance> instance;
    // Set once the platform exists; the single-instance listener thread reads it.
    std::atomic<gtk_platform*> plat_ptr{nullptr};
    app* app_ptr = nullptr;  // read and written on the event-loop thread only
    if (folder) {
        instance = std::make_unique<single_instance>(*folder);
        char cwd[4096];
        std::string cwd_text = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        auto acquired = instance->acquire({}, cwd_text, [&plat_ptr, &app_ptr](std::vector<std::string>, std::string) {
            gtk_platform* p = plat_ptr.load();
            if (!p) return;
            p->post([&app_ptr] {
                if (app_ptr) show_main_window(*app_ptr);
            });
        });
        if (!acquired) start_failed("[mirv] panic: error while building the application: " + acquired.error_text());
        if (*acquired == single_instance::outcome::handed_over) std::exit(0);
    }

    gtk_platform plat(*ctx.assets, MIRV_AUTOMATION != 0);
    auto app_holder = std::make_unique<app>(plat);
    app& a = *app_holder;
    plat.attach(&a);
    app_ptr = &a;
    plat_ptr.store(&plat);
    for (auto& s : services)
        if (s.impl) a.register_service(s.key, s.impl);
    a.register_service("process", std::make_shared<process_service>([&instance] {
        if (instance) instance->release();
    }));
    a.register_service("event", std::make_shared<event_service>());
    a.register_service("path", std::make_shared<path_service>());
    a.register_service("app", std::make_shared<app_info_service>());
    a.register_service("window", std::make_shared<window_service>());

    // 3. Managed state.
    manage_tray_next_state(a);

    // 4. Handlers: own commands, window events.
    register_core_commands(a);
    register_shell_commands(a);
    register_fs_commands(a);
    register_agent_commands(a);
    set_crash_export_check([](const std::string& path) -> result<void> {
        auto admitted = fs_scope_allows_write(path);
        if (!admitted) return admitted.err();
        return {};
    });
    a.set_gate(check_access);
    plat.on_close_request([&a](const std::string& label) { on_window_close_requested(a, label); });

    // 7. Event loop: windows in table order, then the setup hook.
    struct ready_ctx {
        gtk_platform* plat;
        app* a;
    } ready{&plat, &a};
    g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* r = static_cast<ready_ctx*>(data);
            if (auto made = r->plat->create_windows(); !made)
                start_failed("[mirv] panic: failed to setup app: " + made.error_text());
            if (auto done = setup_app(*r->a); !done) panic("failed to setup app: " + done.error_text());
            return G_SOURCE_REMOVE;
        },
        &ready);
    gtk_main();
    int code = plat.exit_code();
    // Orderly end: the agent server stops taking requests, then the services go, the SQL
    // bridge running every statement the pages queued before it closes the files.
    bool agent_ended = stop_agent_server_and_wait(a, std::chrono::seconds(10));
    app_ptr = nullptr;
    // Every statement and file write the pages already sent runs before the process ends.
    for (auto& s : services)
        if (s.impl) s.impl->finish_pending();
    services.clear();
    // A request still running past the wait could reach the application handle: then the
    // handle stays, and only the process end takes it.
    if (agent_ended) app_holder.reset();
    if (instance) instance->release();
    std::fflush(stdout);
    std::_Exit(code);
}

}  // namespace mirv
