#include "shell/tray.hpp"

#include <charconv>
#include <cstdio>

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
    std::string file;  // the store file the page read next_task from ("" when it did not say)
    tray_switches switches;
};

// A quit under way: the main page was asked to send its writes, and the end waits for its
// answer (or the end of the wait) of this round.
struct quit_state {
    bool waiting = false;
    unsigned round = 0;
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
    (void)a.plat().set_tray_menu(build_tray_menu(state->next_task, state->label, state->switches, state->file));
}

void set_switch(app& a, bool tray_switches::*which, bool on) {
    auto* state = menu_state(a);
    if (!state || !state->created || state->switches.*which == on) return;
    state->switches.*which = on;
    rebuild_menu(a);
}

// A task item tells the pages the task its menu was built for. Nothing while the state is
// poisoned, as for every read of the next task.
void emit_named_task(app& a, const tray_task_item& named) {
    if (next_state(a).id.poisoned() || named.task < 1) return;
    const char* event = named.item == "complete_next" ? tray_complete_next_event : tray_postpone_next_event;
    a.events().emit(event, named.file.empty() ? json(named.task) : json{{"taskId", named.task}, {"file", named.file}});
}

void end_program(app& a) {
    hide_widget_window(a);
    a.plat().exit(0);
}

// The main page's answer to the quit (or none in time): what it could not finish is said.
void end_after_flush(app& a, unsigned round, const json* answer) {
    quit_state& q = a.state<quit_state>();
    if (!q.waiting || round != q.round) return;
    q.waiting = false;
    if (!answer) {
        std::fprintf(stderr,
                     "[mirv] quit: the main page did not say within %u ms that its writes were sent; a task or "
                     "change entered just before may be lost\n",
                     quit_flush_wait_ms);
    } else if (answer->is_object() && answer->contains("unfinished") && (*answer)["unfinished"].is_array()) {
        for (const json& what : (*answer)["unfinished"])
            if (what.is_string())
                std::fprintf(stderr, "[mirv] quit: a write of the main page did not finish: %s\n",
                             what.get<std::string>().c_str());
    }
    std::fflush(stderr);
    end_program(a);
}

}  // namespace

void manage_tray_next_state(app& a) {
    if (!a.try_state<TrayNextState>()) a.manage(std::make_shared<TrayNextState>());
}

std::string tray_task_item_id(const std::string& item, std::int64_t task, const std::string& file) {
    if (task == 0) return item;
    return item + ":" + std::to_string(task) + ":" + file;
}

std::optional<tray_task_item> read_tray_task_item(const std::string& id) {
    for (const char* name : {"complete_next", "postpone_next"}) {
        const std::string prefix = std::string(name) + ":";
        if (id.rfind(prefix, 0) != 0) continue;
        const std::size_t colon = id.find(':', prefix.size());
        if (colon == std::string::npos) return std::nullopt;
        std::int64_t task = 0;
        const char* first = id.data() + prefix.size();
        const char* last = id.data() + colon;
        auto [end, ec] = std::from_chars(first, last, task);
        if (ec != std::errc() || end != last) return std::nullopt;
        return tray_task_item{name, task, id.substr(colon + 1)};
    }
    return std::nullopt;
}

std::vector<menu_item> build_tray_menu(std::int64_t next_task, const std::string& label, tray_switches switches,
                                       const std::string& file) {
    const bool has_task = next_task != 0;
    auto separator = [] { return menu_item{"", "", true, true}; };
    auto check = [](const char* id, const char* text, bool on) { return menu_item{id, text, true, false, true, on}; };
    return {
        {"next_label", label, false, false},
        {tray_task_item_id("complete_next", next_task, file), "完成这条", has_task, false},
        {tray_task_item_id("postpone_next", next_task, file), "推迟到明天", has_task, false},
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

result<void> tray_next(app& a, std::int64_t task_id, const std::string& label, const std::string& tooltip,
                       const std::string& file) {
    TrayNextState& state = next_state(a);
    // A poisoned state is answered before anything else is touched.
    if (state.id.poisoned()) return fail(poisoned_lock_text);
    const std::int64_t id = task_id >= 1 ? task_id : 0;
    auto store = [&]() -> result<void> { return state.id.with([id](std::int64_t& v) { v = id; }); };

    if (!tray_icon_exists(a)) return store();
    tray_menu_state& shown = *menu_state(a);
    if (auto set = a.plat().set_tray_menu(build_tray_menu(id, label, shown.switches, file)); !set) return set;
    shown.next_task = id;
    shown.label = label;
    shown.file = file;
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
    } else if (auto named = read_tray_task_item(item_id)) {
        emit_named_task(a, *named);
    } else if (item_id == "quit") {
        quit_program(a);
    } else if (item_id == tray_item_gone) {
        a.events().emit(tray_item_gone_event, json(nullptr));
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
    if (!a.try_state<quit_state>()) a.manage(std::make_shared<quit_state>());
    quit_state& q = a.state<quit_state>();
    if (q.waiting) return;
    if (!a.events().page_listens("main", quit_flush_event)) return end_program(a);
    q.waiting = true;
    const unsigned round = ++q.round;
    a.events().listen(quit_flushed_event, [&a, round](const json& answer) { end_after_flush(a, round, &answer); });
    a.plat().post_after(quit_flush_wait_ms, [&a, round] { end_after_flush(a, round, nullptr); });
    a.events().emit_to("main", quit_flush_event, json(nullptr));
}

}  // namespace mirv
