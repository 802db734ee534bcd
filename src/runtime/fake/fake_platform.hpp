#pragma once
// A recording platform for unit tests: windows are plain records, scripts and tray changes
// are logged, posted work runs at once (the test thread is the "main" thread), and the
// desktop's parts are fakes that record what they are asked and answer what the test set.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/platform.hpp"

namespace mirv {

// Answers at once on the calling thread; `click` plays a click on a shown notification.
class fake_notifications : public notification_backend {
public:
    void query_server(std::function<void(bool)> done) override { done(server_running); }
    void show(notification_request request, std::function<void(result<void>)> done) override {
        if (!server_running) return done(fail("no notification server is running"));
        shown.push_back(std::move(request));
        done({});
    }
    void set_action_handler(action_handler handler) override { on_action = std::move(handler); }
    void set_server_handler(std::function<void(bool)> handler) override { on_server = std::move(handler); }
    void click(std::size_t index, const std::string& action = "default") {
        if (on_action) on_action(index < shown.size() ? &shown[index] : nullptr, action);
    }
    // A server coming (or going): the answers change, and the service is told.
    void set_server(bool running) {
        server_running = running;
        if (on_server) on_server(running);
    }

    bool server_running = true;
    std::vector<notification_request> shown;
    action_handler on_action;
    std::function<void(bool)> on_server;
};

// Answers each dialog with what the test set: `picked` (nothing: cancelled) and `accept`.
class fake_dialogs : public dialog_backend {
public:
    void pick(const std::string& window, const file_dialog_request& request,
              std::function<void(std::optional<std::vector<std::string>>)> done) override {
        picks.emplace_back(window, request);
        done(picked);
    }
    void message(const std::string& window, const message_dialog_request& request,
                 std::function<void(bool)> done) override {
        messages.emplace_back(window, request);
        done(accept);
    }
    void message_and_wait(const message_dialog_request& request) override { messages.emplace_back("", request); }

    std::optional<std::vector<std::string>> picked;
    bool accept = true;
    std::vector<std::pair<std::string, file_dialog_request>> picks;
    std::vector<std::pair<std::string, message_dialog_request>> messages;
};

class fake_instance_lock : public instance_lock {
public:
    result<outcome> acquire(const std::vector<std::string>&, const std::string&, second_start on_second) override {
        ++acquired;
        second = std::move(on_second);
        return answer;
    }
    void release() override { ++released; }

    outcome answer = outcome::primary;
    second_start second;  // call it to play a second start
    int acquired = 0;
    int released = 0;
};

class fake_autostart : public autostart_backend {
public:
    result<bool> is_enabled() override {
        if (!failure.empty()) return fail(failure);
        return enabled;
    }
    result<void> enable() override { return set(true); }
    result<void> disable() override { return set(false); }

    bool enabled = false;
    std::string failure;  // when set, every call fails with it

private:
    result<void> set(bool on) {
        if (!failure.empty()) return fail(failure);
        enabled = on;
        return {};
    }
};

// A desktop of plain records: every window of `handles` has a handle and a place in `stack`
// (bottom first); each operation is written to `log` as "<op> <label> ...", so a test can read it
// beside the platform's window operations.
class fake_desktop : public desktop_backend {
public:
    struct card {
        std::int32_t x = 0, y = 0, width = 0, height = 0;
        bool top_most = false;
        bool below = false;
        native_window layer = 0;  // attached to (0: floating)
    };

    explicit fake_desktop(std::vector<std::string>& log) : log_(log) {}

    result<native_window> window_handle(const std::string& label) override;
    bool move(native_window window, std::int32_t x, std::int32_t y) override;
    void resize(native_window window, std::int32_t width, std::int32_t height) override;
    bool set_top_most(native_window window, bool top) override;
    bool send_to_bottom(native_window window) override;
    bool start_move(const std::string& label) override;
    native_window find_wallpaper_layer() override;
    void attach_to_layer(native_window window, native_window layer) override;
    void detach_from_layer(native_window window) override;

    std::string name_of(native_window window) const;

    std::map<std::string, native_window> handles{{"main", 0x11}, {"widget", 0x22}, {"widget-settings", 0x33}};
    std::string handle_failure;   // when set, window_handle fails with it
    native_window wallpaper = 0;  // the desktop window, 0: none
    // A compositor places the windows: moves and stacking requests are logged but change nothing
    // and answer false; start_move hands the move over.
    bool compositor_places = false;
    std::map<native_window, card> cards;
    // Called inside each operation (after it is logged); a test may throw from it.
    std::function<void(const std::string& op)> during;

private:
    void note(const std::string& line);
    std::vector<std::string>& log_;
};

// The keyring as a map; `failure`, when set, fails every call with it.
class fake_secrets : public secret_backend {
public:
    result<void> store(const std::string& key, const std::string& label, const std::string& secret) override {
        if (!failure.empty()) return fail(failure);
        items[key] = {label, secret};
        return {};
    }
    result<std::optional<std::string>> lookup(const std::string& key) override {
        if (!failure.empty()) return fail(failure);
        auto it = items.find(key);
        if (it == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second.second};
    }
    result<void> clear(const std::string& key) override {
        if (!failure.empty()) return fail(failure);
        items.erase(key);
        return {};
    }

    std::map<std::string, std::pair<std::string, std::string>> items;  // key -> (label, secret)
    std::string failure;
};

class fake_platform : public platform {
public:
    struct window_rec {
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        bool maximized = false;
        bool on_top = false;
        bool on_bottom = false;
        window_geometry geometry{100, 100, 1080, 720};      // physical
        std::optional<std::pair<double, double>> min_size;  // physical
        std::string title;
    };
    double scale = 1.0;
    monitor_info monitor{"fake", 0, 0, 1920, 1080, 1.0};

    fake_platform();

    result<void> prepare() override { return {}; }
    result<void> create_windows() override { return {}; }
    result<void> create_later_windows() override {
        ++later_windows_made;
        return {};
    }
    int later_windows_made = 0;
    int run_loop() override { return exit_code < 0 ? 0 : exit_code; }
    void set_message_handler(message_handler handler) override { message = std::move(handler); }
    void on_close_request(close_handler handler) override { close = std::move(handler); }
    void on_focus_change(focus_handler handler) override { focus = std::move(handler); }
    void on_end_request(end_handler handler) override { end = std::move(handler); }
    void on_above_change(above_handler handler) override { above = std::move(handler); }
    void on_file_drop(drop_handler handler) override { drop = std::move(handler); }
    void set_stream_handler(stream_handler handler) override { stream = std::move(handler); }
    notification_backend& notifications() override { return notifier; }
    dialog_backend& dialogs() override { return dialog; }
    instance_lock& single_instance() override { return instance; }
    autostart_backend& autostart() override { return login; }
    desktop_backend& desktop() override { return desk; }
    secret_backend& secrets() override { return keyring; }

    bool has_window(const std::string& label) const override { return windows.count(label) > 0; }
    std::vector<std::string> window_labels() const override;
    result<void> show_window(const std::string& label) override;
    result<void> hide_window(const std::string& label) override;
    result<void> unminimize_window(const std::string& label) override;
    result<void> focus_window(const std::string& label) override;
    result<bool> window_visible(const std::string& label) const override;
    // Recorded as "launch <label> <startup id>|<activation token>".
    result<void> attach_launch(const std::string& label, const launch_token& launch) override;
    result<window_geometry> inner_geometry(const std::string& label) const override;
    result<window_geometry> outer_geometry(const std::string& label) const override { return inner_geometry(label); }
    result<double> scale_factor(const std::string& label) const override;
    result<bool> is_maximized(const std::string& label) const override;
    result<bool> is_minimized(const std::string& label) const override;
    result<void> set_maximized(const std::string& label, bool maximized) override;
    result<void> minimize_window(const std::string& label) override;
    result<void> set_size(const std::string& label, double width, double height, bool logical) override;
    result<void> set_min_size(const std::string& label, std::optional<std::pair<double, double>> size,
                              bool logical) override;
    result<void> set_position(const std::string& label, double x, double y, bool logical) override;
    result<void> set_always_on_top(const std::string& label, bool on_top) override;
    result<void> set_always_on_bottom(const std::string& label, bool on_bottom) override;
    result<monitor_info> current_monitor(const std::string& label) const override;
    result<std::string> window_title(const std::string& label) const override;
    void eval_in_page(const std::string& label, const std::string& script) override;
    result<void> set_tray(const tray_spec& spec) override;
    result<void> set_tray_menu(const std::vector<menu_item>& menu) override;
    result<void> set_tray_tooltip(const std::string& tooltip) override;
    void set_tray_handlers(std::function<void(const std::string&)> on_menu,
                           std::function<void(const tray_icon_event&)> on_icon) override {
        tray_menu_handler = std::move(on_menu);
        tray_icon_handler = std::move(on_icon);
    }
    bool tray_shown() const override { return tray_exists && tray_host; }
    void repaint_desktop() override { ++repaints; }
    void post(std::function<void()> fn) override { fn(); }
    // Kept until a test runs them (run_delayed).
    void post_after(unsigned ms, std::function<void()> fn) override { delayed.emplace_back(ms, std::move(fn)); }
    void run_delayed() {
        auto due = std::move(delayed);
        delayed.clear();
        for (auto& [ms, fn] : due) fn();
    }
    bool on_main_thread() const override { return true; }
    void exit(int code) override { exit_code = code; }

    std::map<std::string, window_rec> windows;
    std::vector<std::pair<std::string, std::string>> scripts;  // (window, script)
    std::vector<std::string> ops;                              // "show main", "hide widget", ...
    bool tray_exists = false;
    tray_spec tray;
    std::string fail_tray;                                          // when set, tray calls fail with this text
    std::function<void(const std::string&)> tray_menu_handler;      // simulate a menu pick
    std::function<void(const tray_icon_event&)> tray_icon_handler;  // simulate a click on the icon
    bool tray_host = true;                                          // a tray host shows the icon once it exists
    int repaints = 0;
    int exit_code = -1;
    std::vector<std::pair<unsigned, std::function<void()>>> delayed;  // post_after, in order
    message_handler message;                                          // where a test sends a page's message text
    close_handler close;                                              // simulate a window's close request
    focus_handler focus;                                              // simulate a focus change
    end_handler end;        // simulate the system's request to end the program
    above_handler above;    // simulate the window manager's word on the "above" state
    drop_handler drop;      // simulate a drop of files onto a window
    stream_handler stream;  // where a test sends a page's stream request
    fake_notifications notifier;
    fake_dialogs dialog;
    fake_instance_lock instance;
    fake_autostart login;
    fake_desktop desk{ops};
    fake_secrets keyring;
};

}  // namespace mirv
