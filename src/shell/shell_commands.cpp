#include "shell/shell_commands.hpp"

#include "shell/backup_store.hpp"
#include "shell/crash_log.hpp"
#include "shell/tray.hpp"

namespace mirv {

void register_shell_commands(app& a) {
    auto& commands = a.commands();

    commands.add("tray_next", [](app& a, const ipc_call& call) -> result<json> {
        args_reader args(call);
        auto task_id = args.i64("taskId");
        if (!task_id) return task_id.err();
        auto label = args.text("label");
        if (!label) return label.err();
        auto tooltip = args.text("tooltip");
        if (!tooltip) return tooltip.err();
        if (auto done = tray_next(a, *task_id, *label, *tooltip); !done) return done.err();
        return json(nullptr);
    });

    commands.add("log_crash", [](app&, const ipc_call& call) -> result<json> {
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
        args_reader args(call);
        auto name = args.text("name");
        if (!name) return name.err();
        auto text = args.text("text");
        if (!text) return text.err();
        auto path = auto_backup_write(*name, *text);
        if (!path) return path.err();
        return json(*path);
    });

    commands.add("auto_backup_delete", [](app&, const ipc_call& call) -> result<json> {
        auto names = args_reader(call).text_list("names");
        if (!names) return names.err();
        auto_backup_delete(*names);
        return json(nullptr);
    });
}

}  // namespace mirv
