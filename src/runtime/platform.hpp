#pragma once
// The platform seam: everything the native half asks of the desktop (windows, pages, tray,
// desktop operations, the main loop) and the desktop's parts that have their own small
// interface (notifications, dialogs, the single-instance lock, start at login, the keyring). `gtk/` and
// `linux/` implement it for the program (make_platform), `fake/` records the calls for unit
// tests. Nothing outside those folders includes a toolkit header.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/assets.hpp"
#include "runtime/icon_image.hpp"
#include "runtime/ipc.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/window_def.hpp"

namespace mirv {

// The longest the windows made after the start wait for the first page to say it has drawn.
inline constexpr std::chrono::seconds later_windows_limit{10};

struct menu_item {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;
    // A switch: drawn with a check mark that shows whether it is on (`checked`).
    bool check = false;
    bool checked = false;
};

// The id a tray menu handler gets for a click on an item whose meaning the backend no longer
// knows (never the id of an item of the program's own).
inline constexpr const char* tray_item_gone = "\x01gone";

// What happened on the tray icon, as the desktop reports it.
struct tray_icon_event {
    enum class kind { click, double_click, enter, move, leave };
    enum class mouse_button { left, right, middle };
    enum class button_state { up, down };
    kind what = kind::click;
    mouse_button button = mouse_button::left;
    button_state state = button_state::up;
    int x = 0, y = 0;  // on the screen
};

struct tray_spec {
    std::string id;  // "main"
    std::string tooltip;
    std::vector<menu_item> menu;
};

struct window_geometry {
    int x = 0, y = 0;
    int width = 0, height = 0;
};

struct monitor_info {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    double scale = 1.0;
};

// ---- notifications --------------------------------------------------------------------------

struct notification_request {
    std::int64_t id = 0;  // the page's own id, handed back with a click
    std::string title;
    std::string body;   // plain text
    std::string extra;  // the page's own JSON object (compact text), handed back with a click; "" none
};

// The desktop's notification server. Every member may be called from any thread; answers and
// clicks arrive on the backend's own thread, so a slow or missing server never blocks the loop.
class notification_backend {
public:
    // `clicked` is null when the server reports a click on a notification no longer tracked.
    using action_handler = std::function<void(const notification_request* clicked, const std::string& action_id)>;
    virtual ~notification_backend() = default;

    // Whether a notification server answers.
    virtual void query_server(std::function<void(bool answers)> done) = 0;
    // Hands one notification to the server; `done` gets the failure text when it was not shown.
    virtual void show(notification_request request, std::function<void(result<void>)> done) = 0;
    // Receives the clicks on shown notifications (replaces the previous handler).
    virtual void set_action_handler(action_handler handler) = 0;
    // Hears a notification server come (true) or go (false) from now on, on the backend's own
    // thread (replaces the previous handler). A server already there may be told once too.
    virtual void set_server_handler(std::function<void(bool running)> handler) = 0;
};

// ---- dialogs ----------------------------------------------------------------------------------

struct file_dialog_request {
    bool save = false;
    bool directory = false;  // pick folders (open only)
    bool multiple = false;   // pick several (open only)
    // Save only: the dialog asks before it answers a file that exists. Off for a caller that never
    // writes over the file chosen (it writes beside it), so that the dialog asks nothing it will not do.
    bool ask_replace = true;
    std::string title;
    std::string default_path;
    json filters = json::array();  // [{name, extensions: ["json", ...]}]
};

struct message_dialog_request {
    std::string message;
    std::string title;
    std::string kind;          // "info", "warning" or "error"
    std::string buttons;       // "Ok", "OkCancel" or "YesNo"
    std::string ok_label;      // empty: the default text
    std::string cancel_label;  // empty: the default text
    std::string detail;        // a second, smaller paragraph under the message; empty: none
};

// Open, save and message dialogs over a window. Called on the event-loop thread; answers there.
class dialog_backend {
public:
    virtual ~dialog_backend() = default;
    // `done` gets the picked paths, or nothing when the dialog was cancelled.
    virtual void pick(const std::string& window, const file_dialog_request& request,
                      std::function<void(std::optional<std::vector<std::string>> paths)> done) = 0;
    // `done` gets true for the accepting button (OK or Yes).
    virtual void message(const std::string& window, const message_dialog_request& request,
                         std::function<void(bool accepted)> done) = 0;
    // A message with an OK button over no window, shown at once and closed before this returns:
    // for start-up failures, before any window or event loop is there.
    virtual void message_and_wait(const message_dialog_request& request) = 0;
};

// ---- one instance per user ----------------------------------------------------------------------

// What the desktop gave one start of the program so that the window it shows may take the focus
// and end the start's launch feedback (busy cursor, task-bar entry): the X11 startup notification
// id (DESKTOP_STARTUP_ID) and the Wayland activation token (XDG_ACTIVATION_TOKEN). Empty: none.
struct launch_token {
    std::string startup_id;
    std::string activation;

    bool empty() const { return startup_id.empty() && activation.empty(); }
    // The time of the user's action that made the start (X server milliseconds): the number
    // after the startup id's last "_TIME", when it is a whole 32-bit number and ends the id.
    std::optional<std::uint32_t> time() const {
        const auto at = startup_id.rfind("_TIME");
        if (at == std::string::npos) return std::nullopt;
        const std::string_view digits = std::string_view(startup_id).substr(at + 5);
        if (digits.empty() || digits.size() > 10) return std::nullopt;
        std::uint64_t t = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            t = t * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (t > 0xFFFFFFFFu) return std::nullopt;
        return static_cast<std::uint32_t>(t);
    }
};

class instance_lock {
public:
    // A later start: its arguments, its working folder and its launch token.
    using second_start = std::function<void(std::vector<std::string> args, std::string cwd, launch_token launch)>;
    enum class outcome { primary, handed_over };
    virtual ~instance_lock() = default;

    // Takes the lock and listens for later starts (primary), or hands this start over to the
    // running instance (handed_over). `on_second` runs on a thread of the lock's own.
    virtual result<outcome> acquire(const std::vector<std::string>& args, const std::string& cwd,
                                    second_start on_second) = 0;
    // Stops listening and lets the lock go (before a restart starts the new process).
    virtual void release() = 0;
};

// ---- start at login ---------------------------------------------------------------------------

class autostart_backend {
public:
    virtual ~autostart_backend() = default;
    virtual result<bool> is_enabled() = 0;
    virtual result<void> enable() = 0;
    virtual result<void> disable() = 0;
};

// ---- desktop operations (the widget card) --------------------------------------------------------

// A window's handle as the desktop knows it (an X11 window id here); 0 is the null handle.
using native_window = std::uint64_t;

// What the widget's window commands ask of the desktop, on the event-loop thread. Positions and
// sizes are physical pixels. Where the program places and stacks its own windows (X11 with or
// without a window manager) a request is taken as done, whatever the desktop made of it. Where a
// compositor places them (a Wayland session, X11 programs included through XWayland), move and
// the two stacking requests are checked once the window manager has answered, and answer false
// when they had no effect.
//
// On X11 (EWMH): top-most and bottom are the window manager's "above" and "below" states; the
// wallpaper layer is the window of type _NET_WM_WINDOW_TYPE_DESKTOP; attaching makes the card
// sticky, kept below, out of the taskbar and pager, not taking the focus, and stacks it directly
// above that window; detaching lifts the sticky and below states (the focus and taskbar bits stay).
class desktop_backend {
public:
    virtual ~desktop_backend() = default;
    // The handle of a window by label; 0 while it has none. Fails when there is no such window.
    virtual result<native_window> window_handle(const std::string& label) = 0;
    // False: the window is not where it was asked (only where a compositor places windows).
    virtual bool move(native_window window, std::int32_t x, std::int32_t y) = 0;
    virtual void resize(native_window window, std::int32_t width, std::int32_t height) = 0;
    // Top-most on or off; off does not lower the window. False: the window is not in the state
    // asked (only where a compositor places windows).
    virtual bool set_top_most(native_window window, bool top) = 0;
    // To the bottom of the stack (and no longer top-most). False as for set_top_most.
    virtual bool send_to_bottom(native_window window) = 0;
    // Where a compositor places the windows: hands the move of the window `label` to it, from the
    // left-button press that is held on the window, and answers true (also when no press is held
    // any more: then nothing moves). False where the program moves its windows itself.
    virtual bool start_move(const std::string& label) = 0;
    // The wallpaper layer's window, or 0 when the desktop has none.
    virtual native_window find_wallpaper_layer() = 0;
    virtual void attach_to_layer(native_window window, native_window layer) = 0;
    virtual void detach_from_layer(native_window window) = 0;
};

// ---- the desktop's keyring ----------------------------------------------------------------------

// Secrets the program keeps for the user (the WebDAV application password), in the desktop's
// keyring, each under a key of the program's own. The calls block while the keyring answers:
// run them off the event-loop thread.
class secret_backend {
public:
    virtual ~secret_backend() = default;
    // Stores (or replaces) the secret of `key`; `label` is what the keyring shows the user.
    virtual result<void> store(const std::string& key, const std::string& label, const std::string& secret) = 0;
    // The secret of `key`, or nothing when none is stored.
    virtual result<std::optional<std::string>> lookup(const std::string& key) = 0;
    // Removes the secret of `key` (none stored: no error).
    virtual result<void> clear(const std::string& key) = 0;
};

// ---- streams of the page protocol -----------------------------------------------------------------

// Bulk bytes between a page and the native half (a file read for an import, a backup written)
// travel as requests of the page protocol to addresses under this path, not as script messages.
inline constexpr std::string_view stream_path_prefix = "/.stream/";
// The largest request body taken: a page sends a larger text as several requests.
inline constexpr std::size_t stream_body_limit = 16u << 20;

// A file descriptor that closes itself.
class owned_fd {
public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
    owned_fd& operator=(owned_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// One request of a page under stream_path_prefix: the window whose page sent it (known to the
// native side), whether that page is our own, the method, the path and the body.
struct stream_request {
    std::string window;
    bool local = false;
    std::string method;
    std::string path;
    std::string body;
};

// The answer: a status, a content type and either `body` or the file `file` from its current
// offset to its end (read as the page takes it, never whole into memory). With `gzip` the file's
// bytes travel gzip-compressed (compressed as they are read, off the loop), and the page
// decompresses them: a read costs the page protocol per piece it carries, so fewer pieces.
struct stream_response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    owned_fd file;
    bool gzip = false;
};

// Answers one stream request; may be called from any thread, exactly once.
using stream_reply = std::function<void(stream_response)>;

// ---- the platform -----------------------------------------------------------------------------

class platform {
public:
    // A page's message: its raw text, the sending window's label, whether the page is our own.
    using message_handler =
        std::function<void(std::string_view text, const std::string& window, bool local, ipc_reply reply)>;
    using close_handler = std::function<void(const std::string& label)>;
    using focus_handler = std::function<void(const std::string& label, bool focused)>;
    using end_handler = std::function<void()>;
    using above_handler = std::function<void(const std::string& label, bool above)>;
    // Files or folders dropped onto a window: the window's label and their local paths.
    using drop_handler = std::function<void(const std::string& label, const std::vector<std::string>& paths)>;
    // A page's request under stream_path_prefix.
    using stream_handler = std::function<void(stream_request request, stream_reply reply)>;

    virtual ~platform() = default;

    // Life of the program: prepare the page engine once the process knows it stays (after the
    // single-instance decision), create the windows of the table in order (on the loop), run
    // the loop until exit() and answer its exit code.
    virtual result<void> prepare() = 0;
    virtual result<void> create_windows() = 0;
    // Makes the windows of the table made after the start (window_def::made_after_start) that
    // are not made yet; create_windows makes them by itself after `later_windows_limit`.
    virtual result<void> create_later_windows() = 0;
    virtual int run_loop() = 0;
    // Where the pages' messages go; until one is set they are answered "runtime not ready".
    virtual void set_message_handler(message_handler handler) = 0;
    // Called on the loop thread when a window asks to close.
    virtual void on_close_request(close_handler handler) = 0;
    // Called on the loop thread when a window gains (true) or loses (false) the keyboard focus.
    virtual void on_focus_change(focus_handler handler) = 0;
    // Called on the loop thread when the system asks the program to end: a logout's or a
    // shutdown's SIGTERM, SIGHUP when its terminal goes, SIGINT from an interrupt key. Until one
    // is set such a signal ends the process as the system's default does; once one is set, the
    // signal never ends it at once: after the loop has ended (the program finishing its work to
    // end) a further one changes nothing. The page engine's processes do not end on these
    // signals when they are sent to the whole process group or session (as a logout, an
    // interrupt key or a closed terminal send them): they end with the program, so that the
    // pages can still answer the end.
    virtual void on_end_request(end_handler handler) = 0;
    // Called on the loop thread when the window manager reports that a shown window was put into
    // (true) or taken out of (false) its "above" state (kept on top of the others), whoever
    // asked for it. Nothing is reported for a window that is not shown.
    virtual void on_above_change(above_handler handler) = 0;
    // Called on the loop thread when files or folders are dropped onto a window (the pages
    // see the drop as well and may ignore it).
    virtual void on_file_drop(drop_handler handler) = 0;
    // Where the pages' stream requests go; until one is set they are answered 404.
    virtual void set_stream_handler(stream_handler handler) = 0;

    // The desktop's parts behind their own interfaces.
    virtual notification_backend& notifications() = 0;
    virtual dialog_backend& dialogs() = 0;
    virtual instance_lock& single_instance() = 0;
    virtual autostart_backend& autostart() = 0;
    virtual desktop_backend& desktop() = 0;
    virtual secret_backend& secrets() = 0;

    // Windows, by label.
    virtual bool has_window(const std::string& label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    virtual result<void> show_window(const std::string& label) = 0;
    virtual result<void> hide_window(const std::string& label) = 0;
    virtual result<void> unminimize_window(const std::string& label) = 0;
    virtual result<void> focus_window(const std::string& label) = 0;
    virtual result<bool> window_visible(const std::string& label) const = 0;
    // The window answers the start that handed over `launch`: its next show ends that start's
    // launch feedback, and its next focus is asked with the start's time or token (so that the
    // desktop's focus-stealing prevention lets it come to the front). An empty token does nothing.
    virtual result<void> attach_launch(const std::string& label, const launch_token& launch) = 0;

    // Window control for the pages' window service. Sizes and positions are physical pixels
    // unless `logical` is set; the scale factor converts between the two.
    virtual result<window_geometry> inner_geometry(const std::string& label) const = 0;  // physical
    virtual result<window_geometry> outer_geometry(const std::string& label) const = 0;  // physical
    virtual result<double> scale_factor(const std::string& label) const = 0;
    virtual result<bool> is_maximized(const std::string& label) const = 0;
    virtual result<bool> is_minimized(const std::string& label) const = 0;
    virtual result<void> set_maximized(const std::string& label, bool maximized) = 0;
    virtual result<void> minimize_window(const std::string& label) = 0;
    virtual result<void> set_size(const std::string& label, double width, double height, bool logical) = 0;
    virtual result<void> set_min_size(const std::string& label, std::optional<std::pair<double, double>> size,
                                      bool logical) = 0;
    virtual result<void> set_position(const std::string& label, double x, double y, bool logical) = 0;
    virtual result<void> set_always_on_top(const std::string& label, bool on_top) = 0;
    virtual result<void> set_always_on_bottom(const std::string& label, bool on_bottom) = 0;
    virtual result<monitor_info> current_monitor(const std::string& label) const = 0;
    virtual result<std::string> window_title(const std::string& label) const = 0;

    // Runs a script in the page of a window (event delivery).
    virtual void eval_in_page(const std::string& label, const std::string& script) = 0;

    // Tray icon: creates it the first time, replaces menu and tooltip afterwards.
    virtual result<void> set_tray(const tray_spec& spec) = 0;
    // Menu only (keeps the icon and tooltip).
    virtual result<void> set_tray_menu(const std::vector<menu_item>& menu) = 0;
    virtual result<void> set_tray_tooltip(const std::string& tooltip) = 0;
    // Tray handlers, run on the event-loop thread: a menu item picked (by id), an event of the
    // icon itself (clicks of every button; the menu opens on its own). A click on an item the
    // backend cannot tell what it named any more comes as the id `tray_item_gone`.
    virtual void set_tray_handlers(std::function<void(const std::string& item_id)> on_menu,
                                   std::function<void(const tray_icon_event&)> on_icon) = 0;
    // Whether a tray host shows the icon now: a StatusNotifier host holds the item, or an X11
    // system tray has embedded it. False before the icon exists, and while no host took it; the
    // backend follows the hosts as they come and go.
    virtual bool tray_shown() const = 0;

    // Desktop repaint; never fails.
    virtual void repaint_desktop() = 0;

    // Starts the pages' script engine in this process now, where the web views run one here
    // (otherwise their first message would start it, at a time nobody knows): it puts its own
    // fault handlers in place as it starts. Nothing where there is none; never fails.
    virtual void start_page_engine() {}

    // Runs `fn` on the event-loop thread (safe from any thread).
    virtual void post(std::function<void()> fn) = 0;
    // Runs `fn` on the event-loop thread once `ms` milliseconds have passed (event-loop thread).
    virtual void post_after(unsigned ms, std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;

    // Ends the event loop; the process exits with `code`.
    virtual void exit(int code) = 0;
};

// What the program's platform is built from.
struct platform_options {
    const asset_table* assets = nullptr;      // the pages
    std::span<const window_def> windows;      // created in this order
    bool automation = false;                  // allow WebKitWebDriver (the end-to-end build)
    std::string program_name;                 // "mirv"
    std::string application_name;             // shown by the desktop
    std::string version;                      // "major.minor.patch"
    std::string identifier;                   // reverse-domain identifier; names the keyring items, the tray
                                              // item and the windows' class
    std::string icon_name;                    // the application icon's name in the icon theme
    std::span<const icon_image> icon_images;  // the same icon compiled in, smallest first
};

// The platform of this build (GTK 3, WebKitGTK and the Linux desktop services). Fails when no
// display can be opened.
result<std::unique_ptr<platform>> make_platform(const platform_options& options);

}  // namespace mirv
