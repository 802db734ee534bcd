#include "shell/window_commands.hpp"

#include "config/identity.hpp"
#include "runtime/services/sql_service.hpp"
#include "runtime/services/window_service.hpp"
#include "shell/shell_commands.hpp"
#include "shell/windows.hpp"

namespace mirv {

void register_window_commands(app& a) {
    a.commands().add("app_version", [](app&, const ipc_call&) -> result<json> { return json(identity::version); });
    // The main page has drawn its first screen: the windows made after the start (the widget)
    // come now, their pages no longer competing with it.
    a.commands().add("main_page_drawn", [](app& a, const ipc_call& call) -> result<json> {
        if (auto ok = main_window_only(call); !ok) return ok.err();
        if (auto made = a.plat().create_later_windows(); !made) return made.err();
        return json(nullptr);
    });
    // The main page's start is over (its automatic backup included): what that work left in
    // the connections' caches goes back to the system.
    a.commands().add("main_page_at_rest", [](app& a, const ipc_call& call) -> result<json> {
        if (auto ok = main_window_only(call); !ok) return ok.err();
        if (auto* sql = dynamic_cast<sql_service*>(a.find_service("sql"))) sql->release_caches();
        return json(nullptr);
    });
    a.commands().add("widget_repaint", [](app& a, const ipc_call&) -> result<json> {
        a.plat().repaint_desktop();
        return json(nullptr);
    });
    // Kept on top or not, as the window manager says: the window's own pages hear it.
    a.plat().on_above_change([&a](const std::string& label, bool above) {
        a.events().emit_to(label, window_service::above_changed_event, json(above));
    });
}

void on_window_close_requested(app& a, const std::string& label) { close_window(a, label); }

void on_window_focus_changed(app& a, const std::string& label, bool focused) {
    a.events().emit_to(label, window_service::focus_changed_event, json(focused));
}

}  // namespace mirv
