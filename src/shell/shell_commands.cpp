#include "shell/shell_commands.hpp"

#include <algorithm>

#include "config/windows.hpp"
#include "runtime/services/stream_service.hpp"
#include "runtime/text.hpp"
#include "shell/backup_store.hpp"
#include "shell/crash_log.hpp"
#include "shell/tray.hpp"

namespace mirv {

namespace {

// Crash records come from the program's own windows only.
result<void> own_window_only(const ipc_call& call) {
    const bool own = std::any_of(window_table.begin(), window_table.end(),
                                 [&](const window_def& w) { return call.window == w.label; });
    if (own && call.local) return {};
    return fail(call.cmd + " refused for window `" + call.window + "`: only the program's own windows may call it");
}

}  // namespace

// The tray's next task and the automatic backups belong to the main window's page: the widget
// and its settings window have no business writing them (a backup named in the future would
// keep every later daily backup from being due).
result<void> main_window_only(const ipc_call& call) {
    if (call.window == "main" && call.local) return {};
    return fail(call.cmd + " refused for window `" + call.window + "`: only the main window may call it");
}

void register_shell_commands(app& a) {
    auto& commands = a.commands();

    commands.add("tray_next", [](app& a, const ipc_call& call) -> result<json> {
        if (auto ok = main_window_only(call); !ok) return ok.err();
        args_reader args(call);
        auto task_id = args.i64("taskId");
        if (!task_id) return task_id.err();
        auto label = args.text("label");
        if (!label) return label.err();
        auto tooltip = args.text("tooltip");
        if (!tooltip) return tooltip.err();
        // The store file the page read the task from, when it says: the menu's task items carry it.
        std::string file;
        if (call.args.is_object() && call.args.contains("file")) {
            auto given = args.text("file");
            if (!given) return given.err();
            file = *given;
        }
        if (auto done = tray_next(a, *task_id, *label, *tooltip, file); !done) return done.err();
        return json(nullptr);
    });

    commands.add("log_crash", [](app&, const ipc_call& call) -> result<json> {
        if (auto ok = own_window_only(call); !ok) return ok.err();
        args_reader args(call);
        auto kind = args.text("kind");
        if (!kind) return kind.err();
        auto message = args.text("message");
        if (!message) return message.err();
        auto stack = args.text("stack");
        if (!stack) return stack.err();
        auto context = args.text("context");
        if (!context) return context.err();
        if (auto done = log_crash(*kind, *message, *stack, *context); !done) return done.err();
        return json(nullptr);
    });

    commands.add("crash_status", [](app&, const ipc_call&) -> result<json> { return crash_status(); });

    commands.add("crash_export", [](app& a, const ipc_call& call) -> result<json> {
        auto dest = args_reader(call).text("dest");
        if (!dest) return dest.err();
        auto name = crash_export(*dest, [&a](const std::string& path) { return crash_export_allowed(a, path); });
        if (!name) return name.err();
        return json(*name);
    });

    commands.add("onboarding_status", [](app&, const ipc_call&) -> result<json> { return json(onboarding_status()); });

    commands.add("onboarding_mark", [](app&, const ipc_call&) -> result<json> {
        if (auto done = onboarding_mark(); !done) return done.err();
        return json(nullptr);
    });

    commands.add("auto_backup_list", [](app&, const ipc_call&) -> result<json> {
        auto names = auto_backup_list();
        if (!names) return names.err();
        return json(*names);
    });

    commands.add("auto_backup_write", [](app&, const ipc_call& call) -> result<json> {
        if (auto ok = main_window_only(call); !ok) return ok.err();
        args_reader args(call);
        auto name = args.text("name");
        if (!name) return name.err();
        auto text = args.text("text");
        if (!text) return text.err();
        auto path = auto_backup_write(*name, *text);
        if (!path) return path.err();
        return json(*path);
    });

    // The streamed form of auto_backup_write: a one-time write address of the stream service
    // (runtime/services/stream_service.hpp) for backup `name`; the file appears under its name
    // only once the page has sent the last bytes.
    commands.add("auto_backup_open", [](app& a, const ipc_call& call) -> result<json> {
        if (auto ok = main_window_only(call); !ok) return ok.err();
        auto name = args_reader(call).text("name");
        if (!name) return name.err();
        auto target = auto_backup_target(*name);
        if (!target) return target.err();
        auto* streams = dynamic_cast<stream_service*>(a.find_service("stream"));
        if (!streams) return fail("plugin stream not found");
        auto url = streams->offer_write(call.window, *target, file_access::owner_only, utf8_lossy(target->native()));
        if (!url) return url.err();
        return json{{"url", *url}};
    });

    commands.add("auto_backup_delete", [](app&, const ipc_call& call) -> result<json> {
        if (auto ok = main_window_only(call); !ok) return ok.err();
        auto names = args_reader(call).text_list("names");
        if (!names) return names.err();
        auto_backup_delete(*names);
        return json(nullptr);
    });
}

}  // namespace mirv
