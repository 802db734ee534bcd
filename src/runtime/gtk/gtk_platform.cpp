#include "runtime/gtk/gtk_platform.hpp"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "runtime/gtk/bridge_count.hpp"
#include "runtime/gtk/gl_renderer.hpp"
#include "runtime/gtk/gtk_context_menu.hpp"
#include "runtime/gtk/gtk_drop.hpp"
#include "runtime/gtk/gtk_icon.hpp"
#include "runtime/gtk/gtk_outside_destroy.hpp"
#include "runtime/gtk/page_engine.hpp"
#include "runtime/memory.hpp"
#include "runtime/page_drawing.hpp"
#include "runtime/paths.hpp"
#include "runtime/threads.hpp"

#ifndef MIRV_AUTOMATION
#define MIRV_AUTOMATION 0
#endif
#if MIRV_AUTOMATION
#include <dlfcn.h>

#include "automation_script.hpp"  // generated from runtime/gtk/automation.js
#include "runtime/json.hpp"
#include "runtime/thread_census.hpp"
#endif

namespace mirv {

namespace {

// What a signal handler of a window or its view knows: one copy per connection, freed with it.
struct view_data {
    gtk_platform* self;
    std::string label;
};

void free_view_data(gpointer data, GClosure*) { delete static_cast<view_data*>(data); }

struct posted {
    std::function<void()> fn;
};

// Once a large answer went back or a large message was handled, the freed heap is returned
// to the system when the loop is next idle (at most one such trim waits at a time).
std::atomic<bool> trim_pending{false};

void release_memory_when_idle() {
    if (trim_pending.exchange(true)) return;
    g_idle_add(
        [](gpointer) -> gboolean {
            trim_pending = false;
            release_freed_memory();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

#if MIRV_AUTOMATION
gboolean echo_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text ? text : "");
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    g_free(text);
    return TRUE;
}

// The bridge's counts for the benchmarks: "read" answers them, "reset" answers and zeroes them.
gboolean bridge_count_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    const bool reset = text && std::strcmp(text, "reset") == 0;
    g_free(text);
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), bridge_count::read(reset).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
}

// Every thread of the process, asked for itself, and who handles the fault signals (the module
// of each handler, and whether it runs on the alternate stacks), for the crash record's test:
// {"threads": [{"id", "name", "answered", "alternateStack", "programs", "startedIn"}, ...],
//  "handlers": {"SIGSEGV": {"module", "onStack"}, ...}}.
gboolean threads_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    json threads = json::array();
    for (const thread_answer& t : ask_every_thread())
        threads.push_back({{"id", t.id},
                           {"name", t.name},
                           {"answered", t.answered},
                           {"alternateStack", t.alternate_stack},
                           {"programs", t.programs},
                           {"startedIn", t.started_in}});
    json handlers = json::object();
    for (const auto& [name, number] : {std::pair{"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS}, {"SIGUSR1", SIGUSR1}}) {
        struct sigaction action {};
        ::sigaction(number, nullptr, &action);
        Dl_info where{};
        const bool found = ::dladdr(reinterpret_cast<void*>(action.sa_sigaction), &where) && where.dli_fname;
        const char* module = found ? std::strrchr(where.dli_fname, '/') : nullptr;
        handlers[name] = {{"module", module  ? module + 1
                                     : found ? where.dli_fname
                                             : ""},
                          {"onStack", (action.sa_flags & SA_ONSTACK) != 0}};
    }
    const json out = {{"threads", threads}, {"handlers", handlers}};
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value),
                                       out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
}

// The steps of a window's start as the program sees them, for the benchmarks (printed beside the
// pages' own marks): "mirv-mark <window>-<step> <wall-clock ms>".
void print_mark(const std::string& label, const char* step) {
    std::fprintf(stderr, "mirv-mark %s-%s %.1f\n", label.c_str(), step,
                 static_cast<double>(g_get_real_time()) / 1000.0);
}

void mark_load_step(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    const auto* d = static_cast<view_data*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) print_mark(d->label, "page-committed");
    if (event == WEBKIT_LOAD_FINISHED) print_mark(d->label, "page-loaded");
}

gboolean mark_mapped(GtkWidget*, GdkEvent*, gpointer data) {
    print_mark(static_cast<view_data*>(data)->label, "window-mapped");
    return FALSE;
}

// Read at every depth, so that the compiler keeps the recursion as written (it never ends).
volatile bool keep_overflowing = true;

__attribute__((noinline)) int overflow_this_thread(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (keep_overflowing) return overflow_this_thread(depth + 1) + pad[0];
    return pad[0];
}

// A thread of the program's whose stack overflows, for the crash record's test: the process ends.
gboolean overflow_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer) {
    start_thread([] { (void)overflow_this_thread(0); }).detach();
    return TRUE;
}
#endif

gboolean run_posted(gpointer data) {
    auto* p = static_cast<posted*>(data);
    try {
        p->fn();
    } catch (...) {}
    delete p;
    return G_SOURCE_REMOVE;
}

// The page is ours when it was served by our own page protocol.
bool page_is_local(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::strncmp(uri, "mirv://localhost/", 17) == 0;
}

// Under a Wayland session an X server (XWayland) is usually there as well: GTK then runs on
// X11, where the widget's window commands and keep-above reach real X windows. Without an X
// server GTK goes on to its other backends; a GDK_BACKEND set in the environment still rules.
void prefer_x11_backend() { gdk_set_allowed_backends("x11,*"); }

std::optional<std::filesystem::path> instance_folder() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

// Draws the pages on the CPU where the display's GL renderer is a software rasterizer (see
// runtime/page_drawing.hpp), unless the user set WebKit's drawing switches themselves. Runs
// before the page engine starts: it reads the switch then, and its processes inherit it. (The
// only other thread by then, the second-start listener, reads no environment.)
void choose_page_drawing() {
    if (drawing_chosen_by_user([](const char* name) -> const char* { return std::getenv(name); })) return;
    if (drawing_for_renderer(display_gl_renderer(gdk_display_get_default())) == page_drawing::cpu)
        ::setenv(cpu_drawing_variable, "1", 1);
}

// Whether the page engine draws without compositing (chosen above, or by the user's own switch).
bool pages_drawn_on_cpu() {
    const char* chosen = std::getenv(cpu_drawing_variable);
    return chosen && std::string_view(chosen) == "1";
}

}  // namespace

result<std::unique_ptr<platform>> make_platform(const platform_options& options) {
    if (!options.assets) return fail("no pages");
    prefer_x11_backend();
    // Both halves of the windows' class (WM_CLASS) and the Wayland application id are the
    // identifier, which is also the desktop entry's name (com.volenix.mirv.desktop) and its
    // StartupWMClass: docks and task bars match the windows to the installed launcher.
    const std::string& window_class = options.identifier.empty() ? options.program_name : options.identifier;
    // GDK makes the class from the program name with its first letter capitalised when the
    // display opens, unless its own option --class names it: the one way to keep the identifier
    // as it is on every window, the display's client-leader window included.
    g_set_prgname(window_class.c_str());
    std::string program = window_class, class_option = "--class=" + window_class;
    char* init_args[] = {program.data(), class_option.data(), nullptr};
    int init_argc = 2;
    char** init_argv = init_args;
    // This start's launch token, read before GDK takes DESKTOP_STARTUP_ID out of the environment;
    // neither variable goes on to the processes the program starts.
    launch_token launch;
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) launch.startup_id = id;
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN")) launch.activation = token;
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    if (!gtk_init_check(&init_argc, &init_argv)) return fail("cannot open display");
    survive_outside_destroys(gdk_display_get_default());
    g_set_application_name(options.application_name.c_str());
    set_default_window_icon(options.icon_images);
    return std::unique_ptr<platform>(std::make_unique<gtk_platform>(options, std::move(launch)));
}

gtk_platform::gtk_platform(const platform_options& options, launch_token launch)
    : options_(options),
      notifications_(options.application_name),
      dialogs_([this](const std::string& label) { return gtk_window(label); }),
      instance_(instance_folder()),
      autostart_(options.application_name, options.icon_name),
      desktop_(
          [this](const std::string& label) -> GtkWindow* {
              auto w = window_in_use(label);
              return w ? *w : nullptr;
          },
          [this] {
              std::vector<GtkWindow*> all;
              for (const auto& [label, rec] : windows_)
                  if (rec.window) all.push_back(rec.window);
              return all;
          }),
      secrets_((options.identifier.empty() ? options.program_name : options.identifier) + ".Secret"),
      tray_(gtk_tray::identity{options.identifier.empty() ? options.program_name : options.identifier,
                               options.application_name, options.icon_name, options.icon_images}) {
    main_thread_ = g_thread_self();
    instance_.set_launch(std::move(launch));
}

namespace {

// The signals by which the system asks the program to end (on_end_request).
sigset_t end_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signum : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, signum);
    return signals;
}

// A logout, an interrupt key or a closed terminal sends its signal to every process of the
// session or of the process group, not to the program alone: the page engine's processes
// (WebKit's web and network processes, started by the main thread) would end with it at once,
// and the main page, gone, could not answer the quit (what it had taken and not yet sent lost,
// the quit waiting out its limit). A blocked signal stays blocked across fork and exec, so the
// main thread blocks these before the engine's first process starts, and a thread of the
// program's own, asleep otherwise, takes them for the process: as the system's default does
// until on_end_request sets a handler, then through GLib's handler to the loop. The engine's
// processes end when the program does (their connection to it closes). Threads the main thread
// starts afterwards inherit the block; any thread that has the signals open may take them.
// Called once, on the main thread, before the page engine starts.
void keep_end_signals_from_page_engine() {
    const sigset_t signals = end_signals();
    try {
        std::thread taker = start_thread([signals] {
            ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
            for (;;) ::pause();
        });
        ::pthread_setname_np(taker.native_handle(), "mirv-signals");
        taker.detach();
    } catch (const std::system_error&) {
        return;  // no thread to take them: the main thread keeps them open
    }
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

result<void> gtk_platform::prepare() {
    if (context_) return {};
    keep_end_signals_from_page_engine();
    choose_page_drawing();
    std::string data_dir, cache_dir;
    if (auto dir = app_data_dir()) data_dir = (*dir / "EBWebView").string();        // denied to the fs service
    if (std::error_code ec; !data_dir.empty() && make_private_dirs(data_dir) == 0)  // the user's alone, as its parent
        std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
    const char* cache = g_get_user_cache_dir();
    cache_dir = std::string(cache ? cache : "/tmp") + "/" + app_identifier;
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context_, "mirv", &gtk_platform::on_uri_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "mirv");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "mirv");
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(&gtk_platform::on_automation_started), this);
    }
    return {};
}

int gtk_platform::run_loop() {
    gtk_main();
    return exit_code_;
}

void gtk_platform::on_end_request(end_handler handler) {
    const bool first = !on_end_;
    on_end_ = std::move(handler);
    if (!first) return;
    // GLib takes the signal in a handler that only wakes the loop; the loop then calls this.
    for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            signum,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<gtk_platform*>(data);
                if (self->on_end_) self->on_end_();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
}

gtk_platform::~gtk_platform() {
    if (context_) g_object_unref(context_);
}

void gtk_platform::on_uri_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<gtk_platform*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path && std::string_view(path).substr(0, stream_path_prefix.size()) == stream_path_prefix) {
        self->serve_stream(request, path);
        return;
    }
    auto served = resolve_asset(*self->options_.assets, path ? path : "");
    if (!served) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* bytes = new std::string(std::move(served->content));
    GBytes* gb = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    std::string mime = served->mime;
    webkit_uri_scheme_response_set_content_type(response, (mime + "; charset=utf-8").c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gb);
}

namespace {

// The body of a page's request, or nothing when it is larger than the stream service takes.
std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return body;
    // The body is in memory already (the page handed it over whole): reading it here is a copy.
    char buf[65536];
    bool fits = true;
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        if (body.size() + static_cast<std::size_t>(n) > stream_body_limit) {
            fits = false;
            break;
        }
        body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    if (!fits) return std::nullopt;
    return body;
}

void finish_stream(WebKitURISchemeRequest* request, stream_response r) {
    GInputStream* stream = nullptr;
    gint64 length = -1;
    if (r.file) {
        // Read as WebKit takes it, off the loop (a file descriptor is not pollable), and
        // compressed on the way when asked.
        stream = g_unix_input_stream_new(r.file.release(), TRUE);
        if (r.gzip) {
            GZlibCompressor* gzip = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 6);
            GInputStream* compressed = g_converter_input_stream_new(stream, G_CONVERTER(gzip));
            g_object_unref(gzip);
            g_object_unref(stream);
            stream = compressed;
        }
    } else {
        auto* bytes = new std::string(std::move(r.body));
        GBytes* gb = g_bytes_new_with_free_func(
            bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
        stream = g_memory_input_stream_new_from_bytes(gb);
        length = static_cast<gint64>(g_bytes_get_size(gb));
        g_bytes_unref(gb);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void gtk_platform::serve_stream(WebKitURISchemeRequest* request, const char* path) {
    stream_request req;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    for (const auto& [label, rec] : windows_)
        if (rec.view && rec.view == view) req.window = label;
    req.local = view && page_is_local(view);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.path = path;
    auto body = request_body(request);
    stream_response refused;
    if (!on_stream_) {
        refused.status = 404;
        refused.body = "no stream service";
    } else if (!body) {
        refused.status = 413;
        refused.body = "request body too large";
    }
    if (refused.status != 200) {
        finish_stream(request, std::move(refused));
        return;
    }
    req.body = std::move(*body);
    g_object_ref(request);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    on_stream_(std::move(req), [this, request, answered](stream_response r) {
        if (answered->exchange(true)) return;
        auto finish = [request, r = std::make_shared<stream_response>(std::move(r))]() mutable {
            finish_stream(request, std::move(*r));
            g_object_unref(request);
        };
        if (on_main_thread())
            finish();
        else
            g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new posted{std::move(finish)}, nullptr);
    });
}

gboolean gtk_platform::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) {
    auto* vd = static_cast<view_data*>(data);
    gtk_platform* self = vd->self;
    const auto& rec = self->windows_.at(vd->label);
    const bool local = rec.view && page_is_local(rec.view);

    webkit_script_message_reply_ref(reply);
    JSCContext* jsctx = jsc_value_get_context(value);
    g_object_ref(jsctx);
    auto answered = std::make_shared<bool>(false);
    ipc_reply answer = [self, reply, jsctx, answered, label = vd->label](result<json> r) {
        auto finish = [reply, jsctx, answered, label, r = std::move(r)]() {
            if (*answered) return;
            *answered = true;
            if (r.ok()) {
                std::string text = reply_text(r.value());
                bridge_count::answer(label, text.size());
                JSCValue* v = jsc_value_new_string(jsctx, text.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                if (text.size() >= large_work_bytes) release_memory_when_idle();
            } else {
                bridge_count::answer(label, r.error_text().size());
                webkit_script_message_reply_return_error_message(reply, r.error_text().c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(jsctx);
        };
        if (self->on_main_thread()) {
            finish();
            return;
        }
        // An answer from a service thread goes back ahead of idle work: the page awaits it.
        g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new posted{std::move(finish)}, nullptr);
    };

    if (!jsc_value_is_string(value)) {
        answer(fail(malformed_call_text));
        return TRUE;
    }
    if (!self->on_message_) {
        answer(fail("runtime not ready"));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    bridge_count::call(vd->label, message.size());
    self->on_message_(message, vd->label, local, std::move(answer));
    if (message.size() >= large_work_bytes) release_memory_when_idle();
    return TRUE;
}

// Our windows show our own pages and nothing else: a navigation anywhere else (a link, a
// script setting the location, a data: or http: address) is refused, and no page opens a
// window of its own.
gboolean gtk_platform::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && std::strncmp(uri, "mirv://localhost/", 17) == 0) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean gtk_platform::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* vd = static_cast<view_data*>(data);
    if (vd->self->on_close_) vd->self->on_close_(vd->label);
    return TRUE;  // never destroyed: closing only hides
}

gboolean gtk_platform::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* vd = static_cast<view_data*>(data);
    if (vd->self->on_focus_) vd->self->on_focus_(vd->label, true);
    return FALSE;
}

gboolean gtk_platform::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* vd = static_cast<view_data*>(data);
    if (vd->self->on_focus_) vd->self->on_focus_(vd->label, false);
    return FALSE;
}

// The window manager's word on a shown window's "above" state: _NET_WM_STATE as it changes (GDK
// does not report that state on X11). A hidden window's state says nothing (a window manager
// drops it when the window is unmapped), and the first reading once shown is where it starts.
gboolean gtk_platform::on_property(GtkWidget* w, GdkEventProperty* event, gpointer data) {
    auto* vd = static_cast<view_data*>(data);
    auto it = vd->self->windows_.find(vd->label);
    if (it == vd->self->windows_.end() || event->atom != gdk_atom_intern_static_string("_NET_WM_STATE")) return FALSE;
    std::optional<bool>& known = it->second.above;
    const std::optional<bool> now = gtk_desktop::kept_above(GTK_WINDOW(w));
    const bool changed = now && known && *now != *known;
    known = now;
    if (changed && vd->self->on_above_) vd->self->on_above_(vd->label, *now);
    return FALSE;
}

gboolean gtk_platform::on_map(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* vd = static_cast<view_data*>(data);
    auto it = vd->self->windows_.find(vd->label);
    if (it != vd->self->windows_.end()) it->second.above = gtk_desktop::kept_above(GTK_WINDOW(w));
    return FALSE;
}

// Closing only hides our windows, but another program may still destroy one (an X client can
// destroy any window; GTK then destroys the GtkWindow and its view). The record lets go of both
// at once. A window made at start is made again, hidden, as a closed one would be (its page runs
// on: the main page's reminders, the widget's own visibility); one made on first use is made on
// its next use. Either way a later show of the label shows the new window.
void gtk_platform::on_destroy(GtkWidget* widget, gpointer data) {
    auto* vd = static_cast<view_data*>(data);
    gtk_platform* self = vd->self;
    auto it = self->windows_.find(vd->label);
    if (it == self->windows_.end() || GTK_WIDGET(it->second.window) != widget) return;
    self->forget_window(it->second);
    if (it->second.def->made_on_first_use) return;
    self->post([self, label = vd->label] {
        window_rec& rec = self->windows_.at(label);
        if (!rec.window) (void)self->build_window(rec, false);
    });
}

void gtk_platform::forget_window(window_rec& rec) {
    WebKitWebView* gone = rec.view;
    rec.window = nullptr;
    rec.view = nullptr;
    rec.launch_id.clear();
    rec.launch_time.reset();
    // The views made later are related to this one (one web process): a live view takes its place.
    if (main_view_ != gone) return;
    main_view_ = nullptr;
    for (const auto& label : order_)
        if (WebKitWebView* v = windows_[label].view) {
            main_view_ = v;
            break;
        }
}

void gtk_platform::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    auto* self_platform = static_cast<gtk_platform*>(self);
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(self_platform->options_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_name(info, self_platform->options_.program_name.c_str());
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&gtk_platform::on_automation_create_view), self);
}

WebKitWebView* gtk_platform::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<gtk_platform*>(data);
    if (!self->automation_view_given_) {
        // The driver may connect before the loop's first turn has created the windows.
        if (self->windows_.empty()) (void)self->create_windows();
        self->automation_view_given_ = true;
        return self->web_view("main");
    }
    // A new window asked by the driver: a plain controlled view in its own toplevel.
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context_,
                                                       "is-controlled-by-automation", TRUE, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show_all(win);
    return view;
}

result<void> gtk_platform::create_windows() {
    if (!windows_.empty()) return {};  // once per process
    if (auto prepared = prepare(); !prepared) return prepared;
    bool later = false;
    for (const auto& def : options_.windows) {
        window_rec& rec = windows_[def.label];
        rec.def = &def;
        order_.push_back(def.label);
        // A window made on first use exists by its label from now on, hidden; its window, web
        // view and page are made when something first needs them (window_in_use).
        if (def.made_on_first_use) continue;
        if (def.made_after_start) {
            later = true;
            continue;
        }
        if (auto built = build_window(rec, def.visible); !built) return built;
    }
    // The first page says when it has drawn; one that never does (its script failed) holds the
    // later windows back no longer than this.
    if (later)
        g_timeout_add_seconds(
            static_cast<guint>(later_windows_limit.count()),
            [](gpointer self) -> gboolean {
                if (auto made = static_cast<gtk_platform*>(self)->create_later_windows(); !made)
                    std::fprintf(stderr, "[mirv] %s\n", made.error_text().c_str());
                return G_SOURCE_REMOVE;
            },
            this);
    return {};
}

result<void> gtk_platform::create_later_windows() {
    if (later_windows_made_) return {};  // once: a later window closed for good stays so
    later_windows_made_ = true;
    for (const auto& label : order_) {
        window_rec& rec = windows_[label];
        if (rec.window || !rec.def->made_after_start) continue;
        if (auto built = build_window(rec, rec.def->visible); !built) return built;
    }
    return {};
}

// The window, web view and page of one entry of the table: shown when the entry says so,
// otherwise realized and hidden (unmapped, but the page gets a size).
result<void> gtk_platform::build_window(window_rec& rec, bool shown) {
    const window_def& def = *rec.def;
    const bool automation = options_.automation;
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
#if MIRV_AUTOMATION
    // The bare script-message round trip for the benchmarks, in this build only: answers
    // the message text at once, with no dispatch (the floor under every call of a page).
    if (automation && webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "mirvEcho", nullptr))
        g_signal_connect(ucm, "script-message-with-reply-received::mirvEcho", G_CALLBACK(&echo_message), nullptr);
    if (automation &&
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "mirvBridge", nullptr))
        g_signal_connect(ucm, "script-message-with-reply-received::mirvBridge", G_CALLBACK(&bridge_count_message),
                         nullptr);
    // The crash record's test asks every thread for itself, and overflows a thread's stack.
    if (automation &&
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "mirvThreads", nullptr))
        g_signal_connect(ucm, "script-message-with-reply-received::mirvThreads", G_CALLBACK(&threads_message), nullptr);
    if (automation &&
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "mirvOverflow", nullptr))
        g_signal_connect(ucm, "script-message-with-reply-received::mirvOverflow", G_CALLBACK(&overflow_message),
                         nullptr);
    // The end-to-end tests' door to the runtime, in this build only (never in the pages).
    if (automation) {
        WebKitUserScript* script =
            webkit_user_script_new(automation_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
#endif
    if (def.transparent && pages_drawn_on_cpu()) {
        // Drawn on the CPU, this WebKit lays each repaint of a transparent page over what it drew
        // there before (a closed menu stays seen through the translucent parts, which darken with
        // every repaint): the page is told, and draws what it repaints opaque.
        WebKitUserScript* script = webkit_user_script_new("document.documentElement.dataset.pageDrawing = 'cpu';",
                                                          WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
    WebKitWebView* view = nullptr;
    if (!main_view_) {
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    } else {
        // A related view shares the main view's web process and takes its automation setting.
        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main_view_, "user-content-manager", ucm, nullptr));
    }
    g_object_unref(ucm);
    if (!view) return fail(std::string("cannot create the web view of window ") + def.label);
    if (!main_view_) main_view_ = view;

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    if (automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    auto connect = [this, &def](gpointer instance, const char* signal, GCallback handler) {
        g_signal_connect_data(instance, signal, handler, new view_data{this, def.label}, &free_view_data,
                              GConnectFlags(0));
    };
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "mirv", nullptr))
        return fail("cannot register the IPC handler");
    connect(ucm, "script-message-with-reply-received::mirv", G_CALLBACK(&gtk_platform::on_script_message));

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(win);
    gtk_window_set_title(w, def.title);
    gtk_window_set_default_size(w, static_cast<int>(def.width), static_cast<int>(def.height));
    if (def.min_width && def.min_height) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(*def.min_width);
        hints.min_height = static_cast<int>(*def.min_height);
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(w, def.resizable);
    if (!def.resizable) gtk_widget_set_size_request(win, static_cast<int>(def.width), static_cast<int>(def.height));
    if (def.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w, def.decorations);
    gtk_window_set_skip_taskbar_hint(w, def.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, def.skip_taskbar);
    gtk_window_set_keep_above(w, def.always_on_top);
    gtk_window_set_focus_on_map(w, def.focus);
    if (def.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(win);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&gtk_platform::on_decide_policy), nullptr);
    context_menu_report said_menu;
#if MIRV_AUTOMATION
    // The end-to-end tests read what a context menu holds from standard error.
    if (automation)
        said_menu = [label = std::string(def.label)](const std::vector<std::string>& captions) {
            std::string line;
            for (const auto& c : captions) line += (line.empty() ? "" : " | ") + c;
            std::fprintf(stderr, "[automation] context menu of %s: %s\n", label.c_str(),
                         captions.empty() ? "(none shown)" : line.c_str());
        };
#endif
    keep_browser_items_out(view, std::move(said_menu));
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    connect(win, "delete-event", G_CALLBACK(&gtk_platform::on_delete));
    connect(win, "focus-in-event", G_CALLBACK(&gtk_platform::on_focus_in));
    connect(win, "focus-out-event", G_CALLBACK(&gtk_platform::on_focus_out));
    gtk_widget_add_events(win, GDK_PROPERTY_CHANGE_MASK);
    connect(win, "property-notify-event", G_CALLBACK(&gtk_platform::on_property));
    connect(win, "map-event", G_CALLBACK(&gtk_platform::on_map));
    connect(win, "destroy", G_CALLBACK(&gtk_platform::on_destroy));
    watch_file_drops(view, [this, label = std::string(def.label)](const std::vector<std::string>& paths) {
        if (on_drop_) on_drop_(label, paths);
    });

#if MIRV_AUTOMATION
    if (automation) {
        connect(view, "load-changed", G_CALLBACK(&mark_load_step));
        connect(win, "map-event", G_CALLBACK(&mark_mapped));
    }
#endif
    rec.window = w;
    rec.view = view;

    std::string uri = std::string("mirv://localhost/") + def.url;
    webkit_web_view_load_uri(view, uri.c_str());
    if (shown)
        gtk_widget_show(win);
    else
        gtk_widget_realize(win);
    return {};
}

result<GtkWindow*> gtk_platform::window_in_use(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("window not found: " + label);
    if (!it->second.window)
        if (auto built = build_window(it->second, it->second.def->visible); !built) return built.err();
    return it->second.window;
}

bool gtk_platform::has_window(const std::string& label) const { return windows_.count(label) > 0; }

std::vector<std::string> gtk_platform::window_labels() const { return order_; }

GtkWindow* gtk_platform::gtk_window(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.window;
}

WebKitWebView* gtk_platform::web_view(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.view;
}

// Hiding a window not made yet, and asking whether it is shown, minimized or maximized, do not
// make it: it is hidden and in its first state. Every other operation makes it first.
#define MIRV_GTK_WINDOW(var)                                                   \
    auto var##_in_use = const_cast<gtk_platform*>(this)->window_in_use(label); \
    if (!var##_in_use) return var##_in_use.err();                              \
    GtkWindow* var = *var##_in_use

result<void> gtk_platform::show_window(const std::string& label) {
    MIRV_GTK_WINDOW(w);
    window_rec& rec = windows_.at(label);
    if (!rec.launch_id.empty() && !gtk_widget_get_mapped(GTK_WIDGET(w))) {
        // The window maps with the launch's id and time (_NET_STARTUP_ID, _NET_WM_USER_TIME), and
        // GTK ends the launch's feedback once it is mapped.
        gtk_window_set_startup_id(w, rec.launch_id.c_str());
        rec.launch_id.clear();
    }
    gtk_widget_show(GTK_WIDGET(w));
    return {};
}

result<void> gtk_platform::hide_window(const std::string& label) {
    if (!has_window(label)) return fail("window not found: " + label);
    if (GtkWindow* w = gtk_window(label)) gtk_widget_hide(GTK_WIDGET(w));
    return {};
}

result<void> gtk_platform::unminimize_window(const std::string& label) {
    MIRV_GTK_WINDOW(w);
    gtk_window_deiconify(w);
    return {};
}

result<void> gtk_platform::focus_window(const std::string& label) {
    MIRV_GTK_WINDOW(w);
    window_rec& rec = windows_.at(label);
    const std::optional<std::uint32_t> at = rec.launch_time;
    const std::string launch_id = std::move(rec.launch_id);
    rec.launch_time.reset();
    rec.launch_id.clear();
    if (at)
        gtk_window_present_with_time(w, *at);
    else
        gtk_window_present(w);
    // A launch for a window that was shown already ends here.
    if (!launch_id.empty()) gdk_notify_startup_complete_with_id(launch_id.c_str());
    return {};
}

result<void> gtk_platform::attach_launch(const std::string& label, const launch_token& launch) {
    if (launch.empty()) return {};
    MIRV_GTK_WINDOW(w);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        // The next focus asks the compositor to activate the window with the token.
        const std::string& token = launch.activation.empty() ? launch.startup_id : launch.activation;
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        return {};
    }
#endif
    (void)display;
    (void)w;
    // X11: kept for the window's next show and focus. (Launchers on Wayland sessions give both
    // variables the same token.)
    launch_token x11 = launch;
    if (x11.startup_id.empty()) x11.startup_id = launch.activation;
    window_rec& rec = windows_.at(label);
    rec.launch_id = x11.startup_id;
    rec.launch_time = x11.time();
    return {};
}

result<bool> gtk_platform::window_visible(const std::string& label) const {
    if (!has_window(label)) return fail("window not found: " + label);
    GtkWindow* w = gtk_window(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w));
}

result<double> gtk_platform::scale_factor(const std::string& label) const {
    MIRV_GTK_WINDOW(w);
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
}

result<window_geometry> gtk_platform::inner_geometry(const std::string& label) const {
    MIRV_GTK_WINDOW(w);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    window_geometry g;
    gtk_window_get_position(w, &g.x, &g.y);
    gtk_window_get_size(w, &g.width, &g.height);
    g.x *= scale, g.y *= scale, g.width *= scale, g.height *= scale;
    return g;
}

result<window_geometry> gtk_platform::outer_geometry(const std::string& label) const {
    MIRV_GTK_WINDOW(w);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gw) return inner_geometry(label);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return window_geometry{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

result<bool> gtk_platform::is_maximized(const std::string& label) const {
    if (!has_window(label)) return fail("window not found: " + label);
    GtkWindow* w = gtk_window(label);
    return w && gtk_window_is_maximized(w);
}

result<bool> gtk_platform::is_minimized(const std::string& label) const {
    if (!has_window(label)) return fail("window not found: " + label);
    GtkWindow* w = gtk_window(label);
    GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

result<void> gtk_platform::set_maximized(const std::string& label, bool maximized) {
    MIRV_GTK_WINDOW(w);
    if (maximized)
        gtk_window_maximize(w);
    else
        gtk_window_unmaximize(w);
    return {};
}

result<void> gtk_platform::minimize_window(const std::string& label) {
    MIRV_GTK_WINDOW(w);
    gtk_window_iconify(w);
    return {};
}

result<void> gtk_platform::set_size(const std::string& label, double width, double height, bool logical) {
    MIRV_GTK_WINDOW(w);
    double f = logical ? 1.0 : 1.0 / gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int lw = std::max(1, static_cast<int>(width * f + 0.5)), lh = std::max(1, static_cast<int>(height * f + 0.5));
    if (!gtk_window_get_resizable(w)) gtk_widget_set_size_request(GTK_WIDGET(w), lw, lh);
    gtk_window_resize(w, lw, lh);
    return {};
}

result<void> gtk_platform::set_min_size(const std::string& label, std::optional<std::pair<double, double>> size,
                                        bool logical) {
    MIRV_GTK_WINDOW(w);
    double f = logical ? 1.0 : 1.0 / gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkGeometry hints{};
    if (size) {
        hints.min_width = static_cast<int>(size->first * f + 0.5);
        hints.min_height = static_cast<int>(size->second * f + 0.5);
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else {
        gtk_window_set_geometry_hints(w, nullptr, &hints, GdkWindowHints(0));
    }
    return {};
}

result<void> gtk_platform::set_position(const std::string& label, double x, double y, bool logical) {
    MIRV_GTK_WINDOW(w);
    double f = logical ? 1.0 : 1.0 / gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_move(w, static_cast<int>(x * f), static_cast<int>(y * f));
    return {};
}

result<void> gtk_platform::set_always_on_top(const std::string& label, bool on_top) {
    MIRV_GTK_WINDOW(w);
    gtk_window_set_keep_above(w, on_top);
    return {};
}

result<void> gtk_platform::set_always_on_bottom(const std::string& label, bool on_bottom) {
    MIRV_GTK_WINDOW(w);
    gtk_window_set_keep_below(w, on_bottom);
    return {};
}

result<monitor_info> gtk_platform::current_monitor(const std::string& label) const {
    MIRV_GTK_WINDOW(w);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    if (!m) m = gdk_display_get_monitor(display, 0);
    if (!m) return fail("no monitor");
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return monitor_info{model ? model : "", r.x * scale,      r.y * scale,
                        r.width * scale,    r.height * scale, static_cast<double>(scale)};
}

result<std::string> gtk_platform::window_title(const std::string& label) const {
    MIRV_GTK_WINDOW(w);
    const char* t = gtk_window_get_title(w);
    return std::string(t ? t : "");
}

#undef MIRV_GTK_WINDOW

void gtk_platform::eval_in_page(const std::string& label, const std::string& script) {
    WebKitWebView* v = web_view(label);
    if (!v) return;
    bridge_count::event(label, script.size());
    webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

result<void> gtk_platform::set_tray(const tray_spec& spec) { return tray_.create(spec.tooltip, spec.menu); }

result<void> gtk_platform::set_tray_menu(const std::vector<menu_item>& menu) { return tray_.set_menu(menu); }

result<void> gtk_platform::set_tray_tooltip(const std::string& tooltip) { return tray_.set_tooltip(tooltip); }

void gtk_platform::set_tray_handlers(std::function<void(const std::string&)> on_menu,
                                     std::function<void(const tray_icon_event&)> on_icon) {
    tray_.set_handlers(std::move(on_menu), std::move(on_icon));
}

void gtk_platform::repaint_desktop() {
    // X11 desktops repaint themselves; nothing to invalidate.
}

void gtk_platform::start_page_engine() { mirv::start_page_engine(); }

void gtk_platform::post(std::function<void()> fn) { g_idle_add(&run_posted, new posted{std::move(fn)}); }

void gtk_platform::post_after(unsigned ms, std::function<void()> fn) {
    g_timeout_add(ms, &run_posted, new posted{std::move(fn)});
}

bool gtk_platform::on_main_thread() const { return g_thread_self() == main_thread_; }

void gtk_platform::exit(int code) {
    exit_code_ = code;
    gtk_main_quit();
}

}  // namespace mirv
