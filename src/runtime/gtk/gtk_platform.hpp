#pragma once
// The GTK 3 / WebKitGTK 4.1 backend of the platform seam: one web context, one window and
// web view per entry of the window table (made at start, or on first use where the entry says
// so), pages served from the embedded asset table under mirv://localhost/, one script-message
// handler per view, a tray icon. The pages are drawn on the CPU where the display's GL
// renderer is a software rasterizer (runtime/page_drawing.hpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/gtk/gtk_desktop.hpp"
#include "runtime/gtk/gtk_dialogs.hpp"
#include "runtime/gtk/gtk_tray.hpp"
#include "runtime/linux/libnotify_notifications.hpp"
#include "runtime/linux/libsecret_store.hpp"
#include "runtime/linux/single_instance.hpp"
#include "runtime/linux/xdg_autostart.hpp"
#include "runtime/platform.hpp"

namespace mirv {

class gtk_platform : public platform {
public:
    // GTK must be initialised (make_platform does it). `launch` is this start's launch token,
    // handed over when another instance runs.
    explicit gtk_platform(const platform_options& options, launch_token launch = {});
    ~gtk_platform() override;

    // platform: life of the program
    result<void> prepare() override;
    // Creates the windows of the table in order (only visible ones are shown); one made on first
    // use is only named now (see window_in_use).
    result<void> create_windows() override;
    result<void> create_later_windows() override;
    int run_loop() override;
    void set_message_handler(message_handler handler) override { on_message_ = std::move(handler); }
    void on_close_request(close_handler handler) override { on_close_ = std::move(handler); }
    void on_focus_change(focus_handler handler) override { on_focus_ = std::move(handler); }
    void on_end_request(end_handler handler) override;
    void on_above_change(above_handler handler) override { on_above_ = std::move(handler); }
    void on_file_drop(drop_handler handler) override { on_drop_ = std::move(handler); }
    void set_stream_handler(stream_handler handler) override { on_stream_ = std::move(handler); }
    notification_backend& notifications() override { return notifications_; }
    dialog_backend& dialogs() override { return dialogs_; }
    instance_lock& single_instance() override { return instance_; }
    autostart_backend& autostart() override { return autostart_; }
    desktop_backend& desktop() override { return desktop_; }
    secret_backend& secrets() override { return secrets_; }

    // platform: windows, pages, tray
    bool has_window(const std::string& label) const override;
    std::vector<std::string> window_labels() const override;
    result<void> show_window(const std::string& label) override;
    result<void> hide_window(const std::string& label) override;
    result<void> unminimize_window(const std::string& label) override;
    result<void> focus_window(const std::string& label) override;
    result<bool> window_visible(const std::string& label) const override;
    result<void> attach_launch(const std::string& label, const launch_token& launch) override;
    result<window_geometry> inner_geometry(const std::string& label) const override;
    result<window_geometry> outer_geometry(const std::string& label) const override;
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
                           std::function<void(const tray_icon_event&)> on_icon) override;
    bool tray_shown() const override { return tray_.shown(); }
    void repaint_desktop() override;
    void start_page_engine() override;
    void post(std::function<void()> fn) override;
    void post_after(unsigned ms, std::function<void()> fn) override;
    bool on_main_thread() const override;
    void exit(int code) override;

    // The window and web view of a label; null for a window made on first use not made yet.
    GtkWindow* gtk_window(const std::string& label) const;
    WebKitWebView* web_view(const std::string& label) const;
    // The window of a label, made now when it is made on first use and this is the first.
    result<GtkWindow*> window_in_use(const std::string& label);

    // A window of the table. Its window and view are null until it is made, and from the moment
    // something outside destroyed it until it is made again (hidden, at once for a window made
    // at start; on its next use for one made on first use).
    struct window_rec {
        const window_def* def = nullptr;
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        // The launch a later start handed over (X11), until the window answered it: its startup
        // id, ended by the next show or focus, and its time, which the next focus is asked with.
        std::string launch_id;
        std::optional<std::uint32_t> launch_time;
        // Whether the window manager keeps the shown window above the others, as last read;
        // nothing while it is hidden (its first reading once shown is not a change).
        std::optional<bool> above;
    };

private:
    static void on_uri_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data);
    static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data);
    static gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer data);
    static gboolean on_focus_out(GtkWidget* w, GdkEvent*, gpointer data);
    static gboolean on_property(GtkWidget* w, GdkEventProperty* event, gpointer data);
    static gboolean on_map(GtkWidget* w, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget* w, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

    // `shown`: whether the new window is shown (else realized and hidden).
    result<void> build_window(window_rec& rec, bool shown);
    void forget_window(window_rec& rec);
    // A request of a page under the stream prefix, handed to the stream handler.
    void serve_stream(WebKitURISchemeRequest* request, const char* path);

    platform_options options_;
    message_handler on_message_;
    close_handler on_close_;
    focus_handler on_focus_;
    end_handler on_end_;
    above_handler on_above_;
    drop_handler on_drop_;
    stream_handler on_stream_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, window_rec> windows_;
    std::vector<std::string> order_;
    WebKitWebView* main_view_ = nullptr;  // the first view made; the others share its web process
    bool later_windows_made_ = false;     // create_later_windows has run
    GThread* main_thread_ = nullptr;
    bool automation_view_given_ = false;

    libnotify_notifications notifications_;
    gtk_dialogs dialogs_;
    mirv::single_instance instance_;
    xdg_autostart autostart_;
    gtk_desktop desktop_;
    libsecret_store secrets_;
    gtk_tray tray_;

    int exit_code_ = 0;
};

}  // namespace mirv
