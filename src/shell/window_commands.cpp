#include "shell/window_commands.hpp"

#include "config/identity.hpp"
#include "runtime/services/sql_service.hpp"
#include "runtime/services/window_service.hpp"
#include "shell/shell_commands.hpp"
#include "shell/windows.hpp"
#include "widget/widget_commands.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace mirv {

void register_window_commands(app& a) {
    a.commands().add("app_version", [](app&, const ipc_call&) -> result<json> { return json(identity::version); });
    // The main page has drawn its first screen: the windows made after the start come now,
    // their pages no longer competing with it. The widget's only when it is to be shown (its
    // switch in the settings, which the page reads: `widget` false); otherwise once it is
    // switched on (its page then finds itself shown) or first needed.
    a.commands().add("main_page_drawn", [](app& a, const ipc_call& call) -> result<json> {
        if (auto ok = main_window_only(call); !ok) return ok.err();
        const auto widget = call.args.find("widget");
        if (widget != call.args.end() && !widget->is_boolean())
            return fail("invalid args `widget` for command `main_page_drawn`: expected a boolean");
        std::vector<std::string> left_out;
        if (widget != call.args.end() && !widget->get<bool>()) left_out.push_back(widget_window_label);
        if (auto made = a.plat().create_later_windows(left_out); !made) return made.err();
        return json(nullptr);
    });
    a.events().listen(widget_visible_event, [&a](const json& payload) {
        if (!payload.is_object() || payload.value("visible", false) != true) return;
        if (auto made = a.plat().make_window(widget_window_label); !made)
            std::fprintf(stderr, "[mirv] the widget was not made: %s\n", made.error_text().c_str());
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
