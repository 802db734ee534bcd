#include "shell/tray.hpp"

#include "shell/windows.hpp"
#include "widget/widget_commands.hpp"

namespace mirv {

namespace {

// The tray icon and the menu in place: only `create_tray` makes the icon, once; the menu is
// made again by `tray_next` and by a change of a switch. On the event-loop thread only.
struct tray_menu_state {
    bool created = false;
    std::int64_t next_task = 0;  // the task flag and label of the menu in place
    std::string label = tray_no_task_text;
    tray_switches switches;
};

TrayNextState& next_state(app& a) {
    manage_tray_next_state(a);
    return a.state<TrayNextState>();
}

tray_menu_state* menu_state(app& a) { return a.try_state<tray_menu_state>(); }

bool tray_icon_exists(app& a) {
    auto* state = menu_state(a);
    return state && state->created;
}

// The menu in place again, with what its switches show now.
void rebuild_menu(app& a) {
    auto* state = menu_state(a);
    if (!state || !state->created) return;
    (void)a.plat().set_tray_menu(build_tray_menu(state->next_task, state->label, state->switches));
}

void set_switch(app& a, bool tray_switches::*which, bool on) {
    auto* state = menu_state(a);
    if (!state || !state->created || state->switches.*which == on) return;
    state->switches.*which = on;
    rebuild_menu(a);
}

void emit_stored_task(app& a, const char* event) {
    auto id = next_state(a).id.with([](std::int64_t& v) { return v; });
    if (!id || *id < 1) return;
    a.events().emit(event, json(*id));
}

}  // namespace

void manage_tray_next_state(app& a) {
    if (!a.try_state<TrayNextState>()) a.manage(std::make_shared<TrayNextState>());
}

std::vector<menu_item> build_tray_menu(std::int64_t next_task, const std::string& label, tray_switches switches) {
    const bool has_task = next_task != 0;
    auto separator = [] { return menu_item{"", "", true, true}; };
    auto check = [](const char* id, const char* text, bool on) { return menu_item{id, text, true, false, true, on}; };
    return {
        {"next_label", label, false, false},
        {"complete_next", "完成这条", has_task, false},
        {"postpone_next", "推迟到明天", has_task, false},
        separator(),
        {"show", "打开 Mirv", true, false},
        {"new_task", "新建任务", true, false},
        separator(),
        check("pause", "暂停提醒（今天）", switches.paused),
        check("autostart", "开机自启", switches.autostart),
        separator(),
        {"quit", "退出", true, false},
    };
}

result<void> create_tray(app& a) {
    manage_tray_next_state(a);
    tray_switches switches;
    auto login = a.plat().autostart().is_enabled();
    switches.autostart = login && *login;
    tray_spec spec{tray_icon_id, tray_no_task_text, build_tray_menu(0, tray_no_task_text, switches)};
    a.plat().set_tray_handlers([&a](const std::string& item_id) { on_tray_menu_event(a, item_id); },
                               [&a](const tray_icon_event& e) { on_tray_icon_event(a, e); });
    if (auto made = a.plat().set_tray(spec); !made) return made;
    if (!a.try_state<tray_menu_state>()) {
        a.manage(std::make_shared<tray_menu_state>());
        a.events().listen(reminders_paused_event, [&a](const json& paused) {
            if (paused.is_boolean()) set_switch(a, &tray_switches::paused, paused.get<bool>());
        });
    }
    tray_menu_state& state = a.state<tray_menu_state>();
    state.created = true;
    state.switches = switches;
    return {};
}

void set_tray_autostart(app& a, bool on) {
    a.plat().post([&a, on] { set_switch(a, &tray_switches::autostart, on); });
}

result<void> tray_next(app& a, std::int64_t task_id, const std::string& label, const std::string& tooltip) {
    TrayNextState& state = next_state(a);
    // A poisoned state is answered before anything else is touched.
    if (state.id.poisoned()) return fail(poisoned_lock_text);
    const std::int64_t id = task_id >= 1 ? task_id : 0;
    auto store = [&]() -> result<void> { return state.id.with([id](std::int64_t& v) { v = id; }); };

    if (!tray_icon_exists(a)) return store();
    tray_menu_state& shown = *menu_state(a);
    if (auto set = a.plat().set_tray_menu(build_tray_menu(id, label, shown.switches)); !set) return set;
    shown.next_task = id;
    shown.label = label;
    if (auto stored = store(); !stored) return stored;
    return a.plat().set_tray_tooltip(tooltip);
}

void on_tray_menu_event(app& a, const std::string& item_id) {
    if (item_id == "show") {
        show_main_window(a);
    } else if (item_id == "new_task") {
        show_main_window(a);
        a.events().emit(tray_new_task_event, json(nullptr));
    } else if (item_id == "pause") {
        a.events().emit(tray_pause_event, json(nullptr));
    } else if (item_id == "autostart") {
        a.events().emit(tray_autostart_event, json(nullptr));
    } else if (item_id == "complete_next") {
        emit_stored_task(a, tray_complete_next_event);
    } else if (item_id == "postpone_next") {
        emit_stored_task(a, tray_postpone_next_event);
    } else if (item_id == "quit") {
        quit_program(a);
    }
}

void on_tray_icon_event(app& a, const tray_icon_event& event) {
    // Only a released left click opens the main window; the menu opens on its own.
    if (event.what == tray_icon_event::kind::click && event.button == tray_icon_event::mouse_button::left &&
        event.state == tray_icon_event::button_state::up)
        show_main_window(a);
}

void hide_widget_window(app& a) {
    if (a.plat().has_window(widget_window_label)) {
        (void)a.plat().hide_window(widget_window_label);
        // Released from the desktop's wallpaper layer, lock included; the outcome does not matter.
        try {
            (void)widget_detach(a, widget_window_label);
        } catch (...) {}
    }
    a.plat().repaint_desktop();
}

void quit_program(app& a) {
    hide_widget_window(a);
    a.plat().exit(0);
}

}  // namespace mirv
