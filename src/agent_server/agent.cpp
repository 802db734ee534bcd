// agent.json, the bearer token, the server slot and the three agent commands.

#include "agent_server/agent.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "agent_server/db_watch.hpp"
#include "agent_server/server.hpp"
#include "agent_server/wire.hpp"
#include "runtime/app.hpp"
#include "runtime/store/database_file.hpp"
#include "runtime/file_io.hpp"
#include "runtime/ipc.hpp"
#include "runtime/paths.hpp"
#include "runtime/state.hpp"
#include "runtime/store/files.hpp"
#include "runtime/threads.hpp"

namespace mirv {

namespace {

constexpr const char* port_text = "端口需在 1024–65535 之间（低位端口需要管理员权限）";

// The process-wide slot of the running server's shutdown handle, kept as managed state.
// Servers replaced by a restart may still be finishing requests that use the application
// handle; they are kept until they have ended, so that the final stop can wait for them too.
struct agent_server_slot {
    std::unique_ptr<agent::server_handle> handle;
    std::vector<std::unique_ptr<agent::server_handle>> retired;
    // Enabled before mirv.db was made (or while it is damaged): the server starts once it is
    // there and usable. The count tells a watch that was replaced from the one in place.
    std::unique_ptr<agent::database_watch> waiting;
    std::uint64_t waits = 0;
    // Starts in a row that are tried again after a while (the store held by another program, or
    // its integrity check stopped before it answered): the wait is said once, and the next try
    // comes later each time (retry_after).
    int retries = 0;
    // Starts run on threads of their own (opening the database may wait: a lock, the check of a
    // file not in WAL mode yet). The count names the newest; a stop or a newer start makes the
    // server of an older one go as soon as it is up.
    std::uint64_t starts = 0;
    std::vector<std::shared_future<void>> starting;

    void retire(std::unique_ptr<agent::server_handle> old) {
        std::erase_if(retired, [](const auto& r) { return r->wait_ended(std::chrono::milliseconds(0)); });
        if (!old) return;
        old->stop();
        if (!old->wait_ended(std::chrono::milliseconds(0))) retired.push_back(std::move(old));
    }
};
using slot_type = guarded<agent_server_slot>;

// The slot, looked up on the event-loop thread (the managed state may grow there meanwhile); a
// start's thread is handed the slot itself.
slot_type& slot_of(app& a) {
    if (auto* s = a.try_state<slot_type>()) return *s;
    a.manage(std::make_shared<slot_type>());
    return a.state<slot_type>();
}

std::string addr_of(const agent_config& c) {
    return std::string(c.allow_lan ? "0.0.0.0" : "127.0.0.1") + ":" + std::to_string(c.port);
}

// Takes the running server's handle out of the slot and stops it while the lock is held: its
// listener is closed when this returns. A wait for the database ends too, and a start still on
// its way lets its server go. A poisoned slot is left alone.
void stop_running(app& a) {
    std::unique_ptr<agent::database_watch> watch;
    (void)slot_of(a).with([&](agent_server_slot& s) {
        s.retire(std::move(s.handle));
        watch = std::move(s.waiting);
        ++s.starts;
    });
}

// Called once a start has ended: its failure (already on standard error when `reported`), or
// success.
using start_done = std::function<void(result<void> outcome, bool reported)>;

void start_in_background(app& a, agent_config c, start_done done);

// How long after a start that is tried again (the `tries`-th in a row, from 0) the next one
// comes: 1 s, 2 s, 4 s, then every 5 s.
std::chrono::milliseconds retry_after(int tries) {
    return std::chrono::milliseconds(tries >= 3 ? 5000 : 1000 << tries);
}

// The server is enabled and mirv.db not made yet (the main window makes it on the first start),
// damaged, or held by another program: the server starts, with the settings of that moment,
// once the file holds a schema and is usable (and, while it is held, tries again after
// `retry_while_held`; not before `first_look` has passed). Not when the start `start` is no
// longer the newest (a stop or another start came).
void wait_for_database(app& a, slot_type& slot, const std::filesystem::path& db_path, std::uint64_t start,
                       std::chrono::milliseconds retry_while_held, std::chrono::milliseconds first_look = {}) {
    auto waits = slot.with([](agent_server_slot& s) { return ++s.waits; });
    if (!waits) return;
    app* application = &a;
    const std::uint64_t mine = *waits;
    auto watch = agent::database_watch::start(
        db_path, retry_while_held,
        [application, mine] {
            application->plat().post([application, mine] {
                std::unique_ptr<agent::database_watch> done;
                // Not when a restart or a stop came meanwhile (the watch may have found the file
                // before it was even stored).
                auto current = slot_of(*application).with([&](agent_server_slot& s) {
                    if (s.waits != mine) return false;
                    done = std::move(s.waiting);
                    ++s.waits;
                    return true;
                });
                if (!current || !*current) return;
                agent_config c = load_agent_config(*application);
                if (!c.enabled) return;
                start_in_background(*application, std::move(c), [](result<void> r, bool reported) {
                    if (!r && !reported) agent::log_stderr("[agent] start failed: " + r.error_text());
                });
            });
        },
        first_look);
    if (!watch) {
        agent::log_stderr("[agent] cannot wait for " + db_path.string() + ": " + watch.error_text());
        return;
    }
    std::unique_ptr<agent::database_watch> replaced;
    (void)slot.with([&](agent_server_slot& s) {
        // Over already: found the file, or a restart or a stop came first.
        if (s.waits != mine || s.starts != start) return;
        replaced = std::move(s.waiting);
        s.waiting = std::move(*watch);
    });
}

// How long a start waits for a server it did not keep to end (its requests to finish).
constexpr auto not_kept_wait = std::chrono::seconds(30);

constexpr const char* held_reason = ": another program is using it; the server starts once it lets go";
constexpr const char* stopped_reason =
    ": its integrity check was stopped before it answered; the server starts once it has run again";

// Why a start that failed (with `failure`) waits for the store rather than ending (what follows
// the path in the log line); empty when it does not wait.
std::string store_wait_reason(const std::filesystem::path& db_path, const std::string& failure) {
    // Said by the open itself: the store's record may be looked at by another open meanwhile.
    if (failure.find(busy_refusal) != std::string::npos) return held_reason;
    // Another open put another file's record in its place meanwhile (a restore), or the program
    // is quitting: the next open checks again.
    if (failure.find("its integrity check was stopped") != std::string::npos) return stopped_reason;
    struct stat st {};
    if (::lstat(db_path.c_str(), &st) != 0 && errno == ENOENT) return " to be made by the main window";
    const database_status s = database_status_of(db_path);
    if (s.condition == database_condition::damaged)
        return ": the database is damaged; the server starts once it is restored or a new one is made";
    if (s.condition == database_condition::unusable && s.cause == "busy") return held_reason;
    if (!database_usable(db_path)) return ": its integrity check could not run; the server starts once it has passed";
    // A folder, a link or a special file where the store's log, index or journal belongs: it may
    // go (the database watch looks again when a name in the folder comes or goes).
    if (s.condition == database_condition::unusable && !s.part.empty() &&
        (s.cause == "folder" || s.cause == "link" || s.cause == "not_regular"))
        return ": something that is not a regular file stands at " + db_path.string() + s.part +
               "; the server starts once it is gone";
    return "";
}

// One start, on its own thread: checks the file, opens the pool, binds, and keeps the server in
// the slot unless a stop or a newer start came meanwhile.
void run_start(app& a, slot_type& slot, agent_config c, const std::filesystem::path& db_path, const std::string& host,
               std::uint16_t port, std::uint64_t mine, const start_done& done) {
    auto server = agent::start_server(&a, std::move(c), db_path, host, port);
    if (!server) {
        // The main window makes the file at its first start, and a damaged store (or one whose
        // check could not run) waits for the person's choice there: the server follows then. A
        // store another program holds is tried again until it lets go.
        const std::string why = store_wait_reason(db_path, server.error_text());
        const bool held = why == held_reason, stopped = why == stopped_reason;
        const auto counted =
            slot.with([&](agent_server_slot& s) { return held || stopped ? s.retries++ : (s.retries = 0); });
        const int tries = counted ? *counted : 0;
        if (!why.empty()) {
            if (tries == 0) agent::log_stderr("[agent] waiting for " + db_path.string() + why);
            wait_for_database(a, slot, db_path, mine, held ? retry_after(tries) : std::chrono::milliseconds(0),
                              stopped ? retry_after(tries) : std::chrono::milliseconds(0));
        } else {
            agent::log_stderr("[agent] serve error: " + server.error_text());
        }
        return done(server.err(), true);
    }
    auto kept = slot.with([&](agent_server_slot& s) {
        s.retries = 0;
        if (s.starts != mine) return;  // stopped, or started anew, meanwhile: this one goes
        auto old = std::move(s.handle);
        s.handle = std::move(*server);
        s.retire(std::move(old));
    });
    // A server not kept stops here, and this start ends once it has ended (a final stop waits
    // for the starts, hence for its database connections too). A poisoned slot cannot keep it.
    if (*server) {
        (*server)->stop();
        (void)(*server)->wait_ended(not_kept_wait);
        server->reset();
    }
    if (!kept) return done(kept.err(), false);
    done({}, false);
}

void start_in_background(app& a, agent_config c, start_done done) {
    auto dir = app_config_dir();
    if (!dir) return done(dir.err(), false);
    std::filesystem::path db_path = *dir / store_file_name;
    std::string host = c.allow_lan ? "0.0.0.0" : "127.0.0.1";
    std::uint16_t port = c.port;
    // The port may be the old server's: its listener goes first.
    stop_running(a);
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended_future = ended->get_future().share();
    slot_type& slot = slot_of(a);
    auto mine = slot.with([&](agent_server_slot& s) {
        std::erase_if(s.starting, [](const std::shared_future<void>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        s.starting.push_back(ended_future);
        return ++s.starts;
    });
    if (!mine) return done(mine.err(), false);
    app* application = &a;
    try {
        start_thread([application, &slot, c = std::move(c), db_path, host, port, start = *mine, ended, done]() mutable {
            run_start(*application, slot, std::move(c), db_path, host, port, start, done);
            ended->set_value();
        }).detach();
    } catch (const std::system_error& e) {
        ended->set_value();
        done(fail(std::string("unable to start a thread: ") + e.what()), false);
    }
}

}  // namespace

std::string make_agent_token() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No kernel source: the random device is the same pool.
            int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                while (got < sizeof b) {
                    ssize_t r = ::read(fd, b + got, sizeof b - got);
                    if (r <= 0) break;
                    got += static_cast<std::size_t>(r);
                }
                ::close(fd);
            }
            if (got < sizeof b) std::abort();  // never hand out a predictable token
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string token = "mirv_";
    for (unsigned char x : b) {
        token += hex[x >> 4];
        token += hex[x & 0x0F];
    }
    return token;
}

json agent_config_json(const agent_config& c) {
    json j = json::object();
    j["enabled"] = c.enabled;
    j["port"] = c.port;
    j["token"] = c.token;
    j["allowLan"] = c.allow_lan;
    return j;
}

json agent_status_json(const agent_status& s) {
    json j = json::object();
    j["running"] = s.running;
    j["addr"] = s.addr;
    j["config"] = agent_config_json(s.config);
    return j;
}

std::string agent_config_file_text(const agent_config& c) { return dump_pretty(agent_config_json(c)); }

result<agent_config> read_agent_config_text(std::string_view text) {
    if (auto bad = agent::utf8_error(text)) return fail("not UTF-8 (" + *bad + ")");
    std::vector<std::string> keys;
    auto parsed = agent::parse_json_text(text, &keys);
    if (!parsed) return fail("not JSON (" + parsed.error_text() + ")");
    if (!parsed->is_object()) return fail("not a JSON object");
    for (const char* k : {"enabled", "port", "token", "allowLan"}) {
        auto n = std::count(keys.begin(), keys.end(), k);
        if (n == 0) return fail(std::string("key `") + k + "` missing");
        if (n > 1) return fail(std::string("key `") + k + "` given " + std::to_string(n) + " times");
    }
    const auto& o = *parsed;
    const auto& enabled = o.at("enabled");
    const auto& port = o.at("port");
    const auto& token = o.at("token");
    const auto& lan = o.at("allowLan");
    if (!enabled.is_boolean()) return fail("`enabled` is not true or false");
    if (!lan.is_boolean()) return fail("`allowLan` is not true or false");
    if (!token.is_string()) return fail("`token` is not a string");
    std::int64_t p = -1;
    if (port.is_number_unsigned())
        p = port.get<std::uint64_t>() > 65535 ? -1 : static_cast<std::int64_t>(port.get<std::uint64_t>());
    else if (port.is_number_integer())
        p = port.get<std::int64_t>();
    // Port 0 would listen on a port the system picks, which nobody could be told.
    if (p < 1 || p > 65535) return fail("`port` is not a whole number from 1 to 65535");
    return agent_config{enabled.get<bool>(), static_cast<std::uint16_t>(p), token.get<std::string>(), lan.get<bool>()};
}

std::optional<agent_config> parse_agent_config(std::string_view text) {
    auto r = read_agent_config_text(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

result<std::filesystem::path> agent_config_path(app&) {
    auto dir = app_config_dir();
    if (!dir) return dir.err();
    return *dir / "agent.json";
}

agent_config load_agent_config(app& a) {
    auto defaults = [] { return agent_config{false, 7717, make_agent_token(), false}; };
    auto path = agent_config_path(a);
    if (!path) return defaults();
    // A file that is there but cannot be used is told once per reading, with the reason, so
    // that a hand edit that silently turned the server off can be found.
    auto ignored = [&](const std::string& why) {
        agent::log_stderr("[agent] " + path->string() + " ignored, using the defaults: " + why);
        return defaults();
    };
    std::error_code ec;
    auto status = std::filesystem::status(*path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return defaults();
    if (status.type() != std::filesystem::file_type::regular) return ignored("not a regular file");
    std::ifstream in(*path, std::ios::binary);
    if (!in) return ignored("cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return ignored("cannot be read");
    auto parsed = read_agent_config_text(text.str());
    if (!parsed) return ignored(parsed.error_text());
    return std::move(*parsed);
}

result<void> save_agent_config(app& a, const agent_config& c) {
    auto path = agent_config_path(a);
    if (!path) return path.err();
    if (auto made = create_dir_all(path->parent_path()); !made) return made;
    // Written beside the file and renamed over it, so a reader never sees half a file; the
    // token is readable by the owner only.
    return write_file_replacing(*path, agent_config_file_text(c), file_access::owner_only);
}

void start_agent_server(app& a, agent_config c, agent_done done) {
    start_in_background(a, std::move(c), [done = std::move(done)](result<void> r, bool) {
        if (done) done(std::move(r));
    });
}

void restart_agent_server(app& a, agent_done done) {
    agent_config c = load_agent_config(a);
    stop_running(a);
    // A new start from the settings says again that it waits for a store another program holds.
    (void)slot_of(a).with([](agent_server_slot& s) { s.retries = 0; });
    if (!c.enabled) {
        if (done) done({});
        return;
    }
    start_agent_server(a, std::move(c), std::move(done));
}

void start_agent_on_setup(app& a) {
    agent_config c = load_agent_config(a);
    if (!c.enabled) return;
    start_in_background(a, std::move(c), [](result<void> r, bool reported) {
        // A server that could not open its database or bind has said so itself.
        if (!r && !reported) agent::log_stderr("[agent] start failed: " + r.error_text());
    });
}

namespace {

agent_status status_with(app& a, slot_type& slot) {
    agent_config c = load_agent_config(a);
    auto running = slot.with([](agent_server_slot& s) { return s.handle && s.handle->listening(); });
    agent_status st;
    st.running = running ? *running : false;
    st.addr = addr_of(c);
    st.config = std::move(c);
    return st;
}

}  // namespace

agent_status agent_status_of(app& a) { return status_with(a, slot_of(a)); }

bool wait_agent_requests_in_flight(app& a, int n, std::chrono::milliseconds timeout) {
    auto reached = slot_of(a).with(
        [&](agent_server_slot& s) { return s.handle ? s.handle->wait_requests_in_flight(n, timeout) : n == 0; });
    return reached && *reached;
}

bool wait_agent_starts(app& a, std::chrono::milliseconds timeout) {
    auto starting = slot_of(a).with([](agent_server_slot& s) { return s.starting; });
    if (!starting) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& f : *starting)
        if (f.wait_until(deadline) != std::future_status::ready) return false;
    return true;
}

namespace {

// Saves `c` and restarts the server with it; `done` gets the status then (on the thread of the
// start, or at once when nothing starts).
void save_and_restart(app& a, const agent_config& c, agent_status_done done) {
    if (auto saved = save_agent_config(a, c); !saved) return done(saved.err());
    app* application = &a;
    slot_type* slot = &slot_of(a);
    restart_agent_server(a, [application, slot, done = std::move(done)](result<void> r) {
        if (!r) return done(r.err());
        done(status_with(*application, *slot));
    });
}

}  // namespace

void agent_set_config(app& a, bool enabled, std::uint16_t port, bool allow_lan, agent_status_done done) {
    if (port < 1024) return done(fail(port_text));
    agent_config c = load_agent_config(a);
    c.enabled = enabled;
    c.port = port;
    c.allow_lan = allow_lan;
    save_and_restart(a, c, std::move(done));
}

void agent_reset_token(app& a, agent_status_done done) {
    agent_config c = load_agent_config(a);
    c.token = make_agent_token();
    save_and_restart(a, c, std::move(done));
}

// The agent server's settings hold its token and decide whether it listens beyond this
// machine: only the main window's own page may read or change them.
static result<void> main_window_only(const ipc_call& call) {
    if (call.window == "main" && call.local) return {};
    return fail(call.cmd + " refused for window `" + call.window +
                "`: only the main window may see or change the agent server's settings");
}

// The answer of a command that restarts the server, once the new one listens or has failed.
static agent_status_done answer_with(ipc_reply reply) {
    return [reply = std::move(reply)](result<agent_status> status) {
        if (!status) return reply(status.err());
        reply(agent_status_json(*status));
    };
}

void register_agent_commands(app& a) {
    (void)slot_of(a);
    a.commands().add("agent_status", [](app& a, const ipc_call& call) -> result<json> {
        if (auto ok = main_window_only(call); !ok) return ok.err();
        return agent_status_json(agent_status_of(a));
    });
    // The two that restart the server answer once it listens: opening the database may wait,
    // which the event loop must not, so the start runs on a thread of its own.
    a.commands().add_deferred("agent_set_config", [](app& a, const ipc_call& call, ipc_reply reply) {
        if (auto ok = main_window_only(call); !ok) return reply(ok.err());
        args_reader r(call);
        auto enabled = r.boolean("enabled");
        if (!enabled) return reply(enabled.err());
        auto port = r.u16("port");
        if (!port) return reply(port.err());
        auto allow_lan = r.boolean("allowLan");
        if (!allow_lan) return reply(allow_lan.err());
        agent_set_config(a, *enabled, *port, *allow_lan, answer_with(std::move(reply)));
    });
    a.commands().add_deferred("agent_reset_token", [](app& a, const ipc_call& call, ipc_reply reply) {
        if (auto ok = main_window_only(call); !ok) return reply(ok.err());
        agent_reset_token(a, answer_with(std::move(reply)));
    });
}

bool stop_agent_server_and_wait(app& a, std::chrono::milliseconds timeout) {
    std::vector<std::unique_ptr<agent::server_handle>> servers;
    std::vector<std::shared_future<void>> starting;
    std::unique_ptr<agent::database_watch> watch;
    (void)slot_of(a).with([&](agent_server_slot& s) {
        servers = std::move(s.retired);
        s.retired.clear();
        if (s.handle) servers.push_back(std::move(s.handle));
        watch = std::move(s.waiting);
        ++s.waits;
        // A start still on its way lets its server go once it is up.
        ++s.starts;
        starting = s.starting;
    });
    watch.reset();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = true;
    for (auto& server : servers) {
        server->stop();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!server->wait_ended(std::max(left, std::chrono::milliseconds(0)))) ended = false;
    }
    // A start uses the application handle until it has ended.
    for (auto& f : starting)
        if (f.wait_until(deadline) != std::future_status::ready) ended = false;
    return ended;
}

}  // namespace mirv
