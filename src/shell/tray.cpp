#include "shell/tray.hpp"

#include "shell/windows.hpp"
#include "widget/widget_commands.hpp"

namespace mirv {

namespace {

// Whether the tray icon exists: only `create_tray` makes it, once, on the event-loop thread.
struct tray_icon_presence {
    bool created = false;
};

TrayNextState& next_state(app& a) {
    manage_tray_next_state(a);
    return a.state<TrayNextState>();
}

bool tray_icon_exists(app& a) {
    auto* presence = a.try_state<tray_icon_presence>();
    return presence && presence->created;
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

std::vector<menu_item> build_tray_menu(std::int64_t next_task, const std::string& label) {
    const bool has_task = next_task != 0;
    auto separator = [] { return menu_item{"", "", true, true}; };
    return {
        {"next_label", label, false, false},
        {"complete_next", "完成这条", has_task, false},
        {"postpone_next", "推迟到明天", has_task, false},
        separator(),
        {"show", "打开 Mirv", true, false},
        {"new_task", "新建任务", true, false},
        separator(),
        {"pause", "暂停提醒（今天）", true, false},
        {"autostart", "开机自启", true, false},
        separator(),
        {"quit", "退出", true, false},
    };
}

result<void> create_tray(app& a) {
    manage_tray_next_state(a);
    tray_spec spec{tray_icon_id, tray_no_task_text, build_tray_menu(0, tray_no_task_text)};
    a.plat().set_tray_handlers([&a](const std::string& item_id) { on_tray_menu_event(a, item_id); },
                               [&a](const tray_icon_event& e) { on_tray_icon_event(a, e); });
    if (auto made = a.plat().set_tray(spec); !made) return made;
    if (!a.try_state<tray_icon_presence>()) a.manage(std::make_shared<tray_icon_presence>());
    a.state<tray_icon_presence>().created = true;
    return {};
}

result<void> tray_next(app& a, std::int64_t task_id, const std::string& label, const std::string& tooltip) {
    TrayNextState& state = next_state(a);
    // A poisoned state is answered before anything else is touched.
    if (state.id.poisoned()) return fail(poisoned_lock_text);
    const std::int64_t id = task_id >= 1 ? task_id : 0;
    auto store = [&]() -> result<void> { return state.id.with([id](std::int64_t& v) { v = id; }); };

    std::vector<menu_item> menu = build_tray_menu(id, label);
    if (!tray_icon_exists(a)) return store();
    if (auto set = a.plat().set_tray_menu(menu); !set) return set;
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
        hide_widget_window(a);
        a.plat().exit(0);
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

}  // namespace mirv
