#include "runtime/services/sql_service.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/store/database_file.hpp"
#include "runtime/memory.hpp"
#include "runtime/name_watch.hpp"
#include "runtime/services/sql_policy.hpp"
#include "runtime/services/sql_rows.hpp"
#include "runtime/store/files.hpp"
#include "runtime/store/numbers.hpp"
#include "runtime/store/restore.hpp"
#include "runtime/text.hpp"
#include "runtime/worker.hpp"

namespace mirv {

namespace {

namespace fs = std::filesystem;

std::string not_loaded(const std::string& url) { return "database " + url + " not loaded"; }

// The prepared statements of one connection, by their text: the most recently used first,
// at most `capacity`, the least recently used finalized when a new one comes in. A statement
// handed out is reset and its bindings cleared when its use ends (`statement_use`).
class statement_cache {
public:
    static constexpr std::size_t capacity = 64;

    statement_cache() = default;
    statement_cache(const statement_cache&) = delete;
    statement_cache& operator=(const statement_cache&) = delete;
    ~statement_cache() { clear(); }

    sqlite3_stmt* find(const std::string& text) {
        auto it = index_.find(text);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    void insert(const std::string& text, sqlite3_stmt* stmt) {
        order_.emplace_front(text, stmt);
        index_[order_.front().first] = order_.begin();
        if (order_.size() > capacity) {
            index_.erase(order_.back().first);
            sqlite3_finalize(order_.back().second);
            order_.pop_back();
        }
    }

    void clear() {
        for (auto& [text, stmt] : order_) sqlite3_finalize(stmt);
        order_.clear();
        index_.clear();
    }

    std::size_t size() const { return order_.size(); }

private:
    std::list<std::pair<std::string, sqlite3_stmt*>> order_;
    std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index_;
};

// One open file. Touched only on its connection's worker thread.
struct db_state {
    std::string url;
    fs::path path;
    bool read_only = false;  // the window may not write: only an existing file, opened read-only
    bool reader = false;     // a read connection: read-only, and `execute` runs only what reads
    int newest_schema = 0;   // a file whose user_version is above this is opened read-only
    bool loaded = false;     // opened once: a connection let go since is opened again when used
    database_connection conn;
    std::uint64_t file_number = 0;  // which file it is on (runtime/store/numbers.hpp)
    std::function<void()> left;     // called when it lets go of a file that left the store's path
    sql_authorizer rules;           // what its statements may do
    // Single statements prepared before, one cache per command: `select` keeps only what
    // passed its checks.
    statement_cache execute_cache;
    statement_cache select_cache;

    void close(bool resting = false) {
        execute_cache.clear();
        select_cache.clear();
        close_database_connection(conn, resting);
    }

    ~db_state() { close(); }
};

struct connection {
    std::shared_ptr<db_state> state = std::make_shared<db_state>();
    serial_worker worker;  // destroyed first: finishes the queued work before the state goes
};

// Opens the file: made when missing at a page's load (and after the program set a damaged one
// aside for a new one), never when it follows a file that was moved away or deleted (a store
// made anew there would take the page's writes while its tasks are elsewhere).
result<void> open_database(db_state& st, bool create = true) {
    const bool make = create && !st.read_only;
    if (auto ready = sql_prepare_database_file(st.path, make); !ready) return ready.err();
    database_open_options options;
    options.may_write = !st.read_only;
    options.create = make;
    options.newest_schema = st.newest_schema;
    options.busy_timeout_ms = sql_service::busy_timeout_ms;
    auto opened = open_database_file(st.path, options);
    if (!opened) return opened.err();
    st.conn = std::move(*opened);
    st.file_number = store_file_number(st.path, st.conn);
    st.rules.install(st.conn.db);
    st.loaded = true;
    return {};
}

// Closes a connection whose file is no longer the store (set aside, moved away, replaced,
// holding another store), or that another program wrote since it was opened, unless a
// transaction of the page is open on it (its writes are refused; it ends as the page ends it);
// the next statement opens the file then at the store's place. True when it closed.
bool let_go_if_stale(db_state& st) {
    if (!st.conn.db || !st.conn.to_let_go() || !sqlite3_get_autocommit(st.conn.db)) return false;
    const bool left = st.conn.stale() || st.conn.moved();
    if (left) store_file_left(st.path, st.conn);
    st.close(true);  // the statement waiting runs on a connection opened anew at once
    if (left && st.left) st.left();
    return true;
}

// At rest: nothing has run on the connection for a while and no transaction of the page is open
// on it. It closes (the program's last writer on the store copies its log into the file first),
// and the next statement opens the file anew, as it then stands.
// Not while another program wrote the file a moment ago: looked at again a while later (the
// connection holds no snapshot meanwhile), so that its close copies its log into the file then.
bool rest(db_state& st) {
    if (!st.conn.db || !sqlite3_get_autocommit(st.conn.db)) return true;
    if (!st.conn.may_rest()) return false;
    st.close(true);
    return true;
}

// A statement sent for the file the page believes it reads (`file`: the number `load` answered
// when asked to identify it) runs only on that file: after the connection has followed the
// store, another file there (or none) refuses it, so that no id read from one file is written
// into another nor a row of another file is shown as one of it.
result<void> on_the_file(const db_state& st, const std::optional<std::string>& file) {
    if (file && *file != std::to_string(st.file_number)) return fail(replaced_refusal);
    return {};
}

// The connection, ready for the next statement: one whose file was set aside (a damaged file
// moved out of the way for a new one) or is no longer the file at its path (moved away,
// deleted, another put there) is opened again, on the file now at its place, before the
// statement runs.
result<void> current(db_state& st) {
    if (!st.loaded) return fail(not_loaded(st.url));
    if (st.conn.db && !let_go_if_stale(st)) return {};
    const std::uint64_t before = st.file_number;
    // Only a file the program set aside for a new one (while the connection was open or rested) is
    // made anew at its place.
    const bool create = database_made_way_for_new(st.path);
    if (auto opened = open_database(st, create); !opened) {
        // Moved away or deleted, and no store to open there: the page's statements are refused
        // in words.
        if (create) return opened.err();
        return fail(database_open_failure_text(st.path, opened.err(), false), opened.error_code());
    }
    // Opened anew (after a rest, or after another program wrote the file) on another store than
    // the one before: the pages hear of it.
    if (st.file_number != before && st.left) st.left();
    return {};
}

// While another program holds the store (an open found it so, and none has got through since),
// a statement does not wait for its locks: it runs at once, and one that a lock kept out is
// answered with the held words. Writes are refused before they run then (database_may_write).
template <class Run>
auto unless_held(db_state& st, Run&& run) -> decltype(run()) {
    const database_status s = database_status_of(st.path);
    if (!st.conn.db || s.condition != database_condition::unusable || s.cause != "busy") return run();
    sqlite3_busy_timeout(st.conn.db, 0);
    auto out = run();
    const int code = sqlite3_errcode(st.conn.db) & 0xff;
    sqlite3_busy_timeout(st.conn.db, sql_service::busy_timeout_ms);
    if constexpr (std::is_same_v<decltype(out), result<json>>) {
        if (!out && (code == SQLITE_BUSY || code == SQLITE_LOCKED) &&
            !is_refusal(out.error_code(), store_refusal::busy))
            return store_fail(busy_refusal, " (" + out.error_text() + ")");
    }
    return out;
}

// "$12" -> 12; 0 when the name is not of that form.
std::size_t parameter_number(const char* name) {
    if (!name || name[0] != '$' || !name[1]) return 0;
    std::size_t n = 0;
    for (const char* c = name + 1; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        if (n > 1000000) return 0;
        n = n * 10 + static_cast<std::size_t>(*c - '0');
    }
    return n;
}

result<void> bind_values(db_state& st, sqlite3_stmt* stmt, const json& values) {
    int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
        const char* name = sqlite3_bind_parameter_name(stmt, i);
        std::size_t n = parameter_number(name);
        if (n == 0) return fail(std::string("unsupported parameter ") + (name ? name : "?") + ": use $1, $2, ...");
        if (n > values.size()) continue;  // unbound: NULL, as SQLite leaves it
        const json& v = values[n - 1];
        int rc = SQLITE_OK;
        switch (v.type()) {
            case json::value_t::null: rc = sqlite3_bind_null(stmt, i); break;
            case json::value_t::boolean: rc = sqlite3_bind_int64(stmt, i, v.get<bool>() ? 1 : 0); break;
            case json::value_t::number_integer: rc = sqlite3_bind_int64(stmt, i, v.get<std::int64_t>()); break;
            case json::value_t::number_unsigned: {
                auto u = v.get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    rc = sqlite3_bind_int64(stmt, i, static_cast<std::int64_t>(u));
                else
                    rc = sqlite3_bind_double(stmt, i, static_cast<double>(u));
                break;
            }
            case json::value_t::number_float: rc = sqlite3_bind_double(stmt, i, v.get<double>()); break;
            case json::value_t::string: {
                const auto& s = v.get_ref<const std::string&>();
                rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            default: {
                std::string s = dump_compact(v);
                rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
        }
        if (rc != SQLITE_OK) return sql_error(st.conn.db, st.rules, rc);
    }
    return {};
}

// One use of a statement: a statement of the cache is reset and its bindings cleared at the
// end (so no read stays open and no value lingers into the next use); any other is finalized.
struct statement_use {
    sqlite3_stmt* stmt = nullptr;
    bool cached = false;
    statement_use(sqlite3_stmt* s, bool c) : stmt(s), cached(c) {}
    statement_use(const statement_use&) = delete;
    statement_use& operator=(const statement_use&) = delete;
    ~statement_use() {
        if (!stmt) return;
        if (cached) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        } else {
            sqlite3_finalize(stmt);
        }
    }
};

constexpr const char* reader_write_refused = "not authorized: a read connection runs only read-only statements";

// Binds and runs one statement to its end; adds the rows it changed to `affected`.
result<void> step_to_end(db_state& st, sqlite3_stmt* stmt, const json& values, std::int64_t& affected) {
    if (st.reader && !sqlite3_stmt_readonly(stmt)) return fail(reader_write_refused);
    if (auto may = database_may_write(st.conn.db, stmt); !may) return may.err();
    if (auto b = bind_values(st, stmt, values); !b) return b.err();
    auto before = sqlite3_total_changes64(st.conn.db);
    st.rules.denied = nullptr;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) return sql_error(st.conn.db, st.rules, rc);
    if (sqlite3_total_changes64(st.conn.db) != before) affected += sqlite3_changes64(st.conn.db);
    return {};
}

struct execute_counts {
    std::int64_t affected = 0;
    std::int64_t last_insert_id = 0;
};

result<execute_counts> execute_text(db_state& st, const std::string& query, const json& values) {
    if (query.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("query too long");
    std::int64_t affected = 0;
    auto done = [&]() -> result<execute_counts> {
        return execute_counts{affected, static_cast<std::int64_t>(sqlite3_last_insert_rowid(st.conn.db))};
    };
    // A text that is one statement runs on its prepared statement from the cache.
    if (sqlite3_stmt* cached = st.execute_cache.find(query)) {
        statement_use use(cached, true);
        if (auto r = step_to_end(st, cached, values, affected); !r) return r.err();
        return done();
    }
    // Otherwise each statement is prepared once the one before it has run (it may create what
    // the next one names).
    std::size_t pos = 0;
    bool first = true;
    while (pos < query.size()) {
        auto next = sql_prepare_next(st.conn.db, st.rules, query, pos);
        if (!next) return next.err();
        if (!*next) break;
        bool single = first && sql_blank_from(query, pos);
        first = false;
        if (single) st.execute_cache.insert(query, *next);
        statement_use use(*next, single);
        if (auto r = step_to_end(st, *next, values, affected); !r) return r.err();
    }
    return done();
}

result<json> run_execute(db_state& st, const std::string& query, const json& values) {
    auto r = execute_text(st, query, values);
    if (!r) return r.err();
    return json::array({r->affected, r->last_insert_id});
}

// The statement `select` runs for `query`: from the cache, or prepared and checked and then
// kept. A null statement: the text holds none.
result<sqlite3_stmt*> select_statement(db_state& st, const std::string& query) {
    if (sqlite3_stmt* cached = st.select_cache.find(query)) return cached;
    auto prepared = sql_prepare_select(st.conn.db, st.rules, query);
    if (prepared && *prepared) st.select_cache.insert(query, *prepared);
    return prepared;
}

// `here`: on the event loop, where nothing may wait: the store file is not read to be judged
// (the caller made sure that it need not be), and a failure that would need it sets
// `*hand_over` instead (the caller runs the statement again on the connection's worker).
result<json> run_select(db_state& st, const std::string& query, const json& values, bool here = false,
                        bool* hand_over = nullptr) {
    if (query.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("query too long");
    auto prepared = select_statement(st, query);
    if (!prepared) return prepared.err();
    if (!*prepared) return raw_json("[]");
    statement_use use(*prepared, true);
    if (!here) {
        if (auto may = database_may_write(st.conn.db, *prepared); !may) return may.err();
    }
    if (auto b = bind_values(st, *prepared, values); !b) return b.err();
    std::string out;
    st.rules.denied = nullptr;
    if (int rc = append_rows_json(out, *prepared); rc != SQLITE_DONE) {
        // On the event loop no failure is weighed (that may read the store file, or wait for it
        // to hold still): the worker runs the statement again and says why.
        if (here) {
            *hand_over = true;
            return fail("handed over");
        }
        return sql_error(st.conn.db, st.rules, rc, true);
    }
    return raw_json(std::move(out));
}

// How long a read may hold the event loop: a read answered where it was asked (the
// connection idle) that runs longer is stopped and handed to the connection's worker.
constexpr auto read_here_budget = std::chrono::microseconds(1000);

struct read_here_clock {
    std::chrono::steady_clock::time_point deadline;
    bool gave_up = false;
};

int read_here_progress(void* data) {
    auto* clock = static_cast<read_here_clock*>(data);
    if (std::chrono::steady_clock::now() < clock->deadline) return 0;
    clock->gave_up = true;
    return 1;  // interrupts the statement
}

// `select` on the caller's thread, within the budget above and without waiting for another
// connection's lock; nothing when it could not finish so (then it has changed nothing: the
// statement only reads, and it is reset).
std::optional<result<json>> run_select_here(db_state& st, const std::string& query, const json& values) {
    if (!database_may_read_at_once(st.conn.db)) return std::nullopt;
    read_here_clock clock{std::chrono::steady_clock::now() + read_here_budget};
    sqlite3_progress_handler(st.conn.db, 1000, &read_here_progress, &clock);
    sqlite3_busy_timeout(st.conn.db, 0);
    bool hand_over = false;
    auto r = run_select(st, query, values, true, &hand_over);
    const int code = r ? SQLITE_OK : (sqlite3_errcode(st.conn.db) & 0xff);
    sqlite3_busy_timeout(st.conn.db, sql_service::busy_timeout_ms);
    sqlite3_progress_handler(st.conn.db, 0, nullptr, nullptr);
    if (hand_over || clock.gave_up || code == SQLITE_BUSY || code == SQLITE_LOCKED) return std::nullopt;
    return r;
}

result<json> read_values(const ipc_call& call) {
    if (!call.args.is_object()) return json::array();
    auto it = call.args.find("values");
    if (it == call.args.end() || it->is_null()) return json::array();
    if (!it->is_array())
        return fail("invalid args `values` for command `" + call.cmd + "`: invalid type: " + describe_json_value(*it) +
                    ", expected a sequence");
    return *it;
}

// The optional `file` of a statement: the file the page believes it reads.
result<std::optional<std::string>> read_file(const ipc_call& call) {
    if (!call.args.is_object()) return std::optional<std::string>{};
    auto it = call.args.find("file");
    if (it == call.args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return fail("invalid args `file` for command `" + call.cmd + "`: invalid type: " + describe_json_value(*it) +
                    ", expected a string");
    return std::optional<std::string>{it->get<std::string>()};
}

// The statements of a batch; a text named by many statements is held once.
struct batch {
    std::vector<std::string> texts;
    struct statement {
        std::size_t text;
        json values;
    };
    std::vector<statement> statements;
};

// `statements` of a batch: a list of {query, values?}, each read as `execute` reads its own.
result<batch> read_statements(const ipc_call& call) {
    auto invalid = [&](const std::string& cause) {
        return fail("invalid args `statements` for command `" + call.cmd + "`: " + cause);
    };
    if (!call.args.is_object() || !call.args.contains("statements"))
        return invalid("command " + call.cmd + " missing required key statements");
    const json& list = call.args["statements"];
    if (!list.is_array()) return invalid("invalid type: " + describe_json_value(list) + ", expected a sequence");
    // Texts sent once for many statements: a statement's `query` may be the index of one.
    const json* queries = nullptr;
    if (auto it = call.args.find("queries"); it != call.args.end() && !it->is_null()) {
        if (!it->is_array())
            return fail("invalid args `queries` for command `" + call.cmd +
                        "`: invalid type: " + describe_json_value(*it) + ", expected a sequence");
        for (const json& q : *it)
            if (!q.is_string())
                return fail("invalid args `queries` for command `" + call.cmd +
                            "`: invalid type: " + describe_json_value(q) + ", expected a string");
        queries = &*it;
    }
    batch out;
    if (queries)
        for (const json& q : *queries) out.texts.push_back(q.get<std::string>());
    out.statements.reserve(list.size());
    for (const json& item : list) {
        if (!item.is_object()) return invalid("invalid type: " + describe_json_value(item) + ", expected a map");
        auto q = item.find("query");
        std::optional<std::size_t> text;
        if (q != item.end() && q->is_string()) {
            text = out.texts.size();
            out.texts.push_back(q->get<std::string>());
        } else if (q != item.end() && q->is_number_integer() && queries) {
            // Read as signed: a negative index wraps to a huge one, out of range either way.
            auto i =
                q->is_number_unsigned() ? q->get<std::uint64_t>() : static_cast<std::uint64_t>(q->get<std::int64_t>());
            if (i < queries->size()) text = static_cast<std::size_t>(i);
        }
        if (!text) return invalid("each statement needs a `query` text (or the index of one in `queries`)");
        batch::statement b{*text, json::array()};
        if (auto v = item.find("values"); v != item.end() && !v->is_null()) {
            if (!v->is_array())
                return invalid("`values` of a statement: invalid type: " + describe_json_value(*v) +
                               ", expected a sequence");
            b.values = *v;
        }
        out.statements.push_back(std::move(b));
    }
    return out;
}

// Runs the statements one after the other, each exactly as its own `execute` call would
// (no transaction of its own, a failure does not stop the ones after it). The answer holds one
// entry per statement, in order: [rowsAffected, lastInsertId], or the error text.
json run_batch(db_state& st, const batch& work) {
    std::string out = "[";
    for (std::size_t i = 0; i < work.statements.size(); ++i) {
        if (i > 0) out += ',';
        const auto& one = work.statements[i];
        auto r = execute_text(st, work.texts[one.text], one.values);
        if (r) {
            out += '[';
            out += std::to_string(r->affected);
            out += ',';
            out += std::to_string(r->last_insert_id);
            out += ']';
        } else {
            const std::string& text = r.error_text();
            append_json_string(out, text);
        }
    }
    out += ']';
    return raw_json(std::move(out));
}

}  // namespace

struct sql_service::impl {
    using key = std::pair<std::string, std::string>;  // (window, db text)

    options opts;
    std::mutex mutex;
    std::map<key, std::unique_ptr<connection>> open;
    std::vector<std::unique_ptr<connection>> retired;  // closed; their workers finish their queues

    connection* find(const std::string& window, const std::string& url) {
        auto it = open.find({window, url});
        return it == open.end() ? nullptr : it->second.get();
    }

    // A file set aside or replaced: every connection on it is let go at once, each on its own
    // worker (an open of the file now at the store's place may wait for that). Called from any
    // thread while the service lives.
    void let_go_of_stale() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [k, c] : open) {
            auto st = c->state;
            c->worker.post([st] { (void)let_go_if_stale(*st); });
        }
    }
    std::uint64_t listener = 0;

    // The pages hear at once when the file at a store's path may be another one (or none): its
    // name came or went in its folder, or a connection let go of the file that left it. Not
    // while a restore from a backup swaps files (runtime/store/restore.hpp): nothing is to open
    // the file in the store's place before the swap has ended, and the main page, which runs the
    // restore, opens the restored store itself.
    std::atomic<app*> pages{nullptr};
    void tell_pages() {
        if (restore_running()) return;
        if (app* a = pages.load()) a->events().emit(store_file_event, json::object());
    }
    std::unique_ptr<name_watch> names = std::make_unique<name_watch>([this] { tell_pages(); });

    // A log's or index's name that comes or goes is the program's own work as it runs (SQLite
    // makes and removes them), except while something else stood in its place and kept a store
    // from opening (a folder, a FIFO): then the pages hear it, and open the store again.
    std::mutex stores_mutex;
    std::set<fs::path> stores;  // the paths of the stores loaded
    // The stores whose last load here was refused for what stood in a companion's place: the
    // pages hear once it has gone, told by the names themselves. The file's record alone may say
    // nothing by then: another open that got through as soon as the name went (the agent
    // server's) has cleared it, and one under way shows it cleared while it looks again.
    std::set<fs::path> kept_out;
    static bool companion_not_a_file(const fs::path& path) {
        std::string part, what;
        auto real = database_real_path(path);
        return real && !store_kind_problem(*real, &part, &what).empty() && !part.empty();
    }
    void note_load(const fs::path& path, bool opened) {
        const bool kept = !opened && companion_not_a_file(path);
        std::lock_guard<std::mutex> lock(stores_mutex);
        if (kept)
            kept_out.insert(path);
        else if (opened)
            kept_out.erase(path);
    }
    void tell_pages_if_kept_out() {
        std::vector<fs::path> paths;
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(stores_mutex);
            paths.assign(stores.begin(), stores.end());
            for (auto it = kept_out.begin(); it != kept_out.end();) {
                if (companion_not_a_file(*it)) {
                    ++it;
                    continue;
                }
                it = kept_out.erase(it);
                gone = true;
            }
        }
        if (gone) return tell_pages();
        for (const auto& path : paths) {
            const database_status s = database_status_of(path);
            if (s.condition == database_condition::unusable && !s.part.empty()) return tell_pages();
        }
    }
    std::unique_ptr<name_watch> logs = std::make_unique<name_watch>([this] { tell_pages_if_kept_out(); });

    // A write into a loaded store's file (its folder tells of writes into it by name) that another
    // program made, while the program rests or has it open: the pages read again what changed.
    // The program's own writes are told apart by what is heard of the file itself
    // (`database_foreign_writes`); the pages are told once for each batch of another program's.
    std::map<fs::path, std::uint64_t> told_writes;  // under stores_mutex
    void tell_pages_if_written() {
        bool written = false;
        {
            std::lock_guard<std::mutex> lock(stores_mutex);
            for (const auto& path : stores) {
                const auto heard = database_foreign_writes(path);
                if (!heard) continue;
                auto& told = told_writes[path];
                if (*heard != told) written = true;
                told = *heard;
            }
        }
        if (written) tell_pages();
    }
    std::unique_ptr<name_watch> writes = std::make_unique<name_watch>([this] { tell_pages_if_written(); });
};

sql_service::sql_service() : sql_service(options{}) {}

sql_service::sql_service(options opts) : impl_(std::make_unique<impl>()) {
    impl_->opts = opts;
    impl* self = impl_.get();
    impl_->listener = on_database_status_change([self] { self->let_go_of_stale(); });
}

sql_service::~sql_service() {
    remove_database_status_listener(impl_->listener);
    // No page is told any more; the connections finish their queues and close.
    impl_->names.reset();
    impl_->logs.reset();
    impl_->writes.reset();
    impl_->pages.store(nullptr);
    impl_->open.clear();
    impl_->retired.clear();
}

void sql_service::finish_pending() {
    std::vector<std::future<void>> done;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto& [k, c] : impl_->open) done.push_back(c->worker.reached());
        for (auto& c : impl_->retired) done.push_back(c->worker.reached());
    }
    for (auto& f : done) f.wait();
}

void sql_service::release_caches() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& [k, c] : impl_->open)
        c->worker.post([st = c->state] {
            if (st->conn.db) (void)sqlite3_db_release_memory(st->conn.db);
            release_freed_memory();
        });
}

std::vector<std::string> sql_service::commands() const { return {"load", "execute", "select", "batch", "close"}; }

void sql_service::call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) {
    args_reader r(call);
    impl_->pages.store(&a);

    if (command == "load") {
        auto url = r.text("db");
        if (!url) return reply(url.err());
        auto target = sql_database_url(*url);
        if (!target) return reply(target.err());
        // Asked to identify the file: the answer is {db, file}, the number of the file the
        // connection is on now (after following the store), which later statements may carry.
        bool identify = false;
        if (auto it = call.args.find("identify"); it != call.args.end() && !it->is_null()) {
            if (!it->is_boolean())
                return reply(fail("invalid args `identify` for command `" + call.cmd +
                                  "`: invalid type: " + describe_json_value(*it) + ", expected a boolean"));
            identify = it->get<bool>();
        }
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto& slot = impl_->open[{call.window, *url}];
        if (!slot) {
            slot = std::make_unique<connection>();
            slot->state->url = *url;
            slot->state->path = target->path;
            slot->state->reader = target->reader;
            slot->state->left = [self = impl_.get()] { self->tell_pages(); };
            slot->worker.when_idle(std::chrono::duration_cast<std::chrono::milliseconds>(store_rest_after),
                                   [st = slot->state] { return rest(*st); });
            (void)impl_->names->add(target->path);
            (void)impl_->writes->add(target->path, true);
            {
                std::lock_guard<std::mutex> stores_lock(impl_->stores_mutex);
                impl_->stores.insert(target->path);
            }
            for (const char* suffix : store_companion_suffixes) (void)impl_->logs->add(target->path.string() + suffix);
            // A window that may not write gets no file it could write, and creates none.
            ipc_call write_probe;
            write_probe.window = call.window;
            write_probe.local = call.local;
            write_probe.cmd = "plugin:sql|execute";
            slot->state->read_only = target->reader || !a.admits(write_probe);
            slot->state->newest_schema = impl_->opts.newest_schema;
        }
        auto st = slot->state;
        slot->worker.post([st, identify, reply, self = impl_.get()] {
            auto opened = st->loaded ? current(*st) : open_database(*st);
            self->note_load(st->path, static_cast<bool>(opened));
            if (!opened) return reply(opened.err());
            // A read transaction of a page that went away would keep every later read of this
            // connection at that old instant: it ends here (it holds nothing to lose).
            if (st->reader && !sqlite3_get_autocommit(st->conn.db))
                (void)sqlite3_exec(st->conn.db, "ROLLBACK", nullptr, nullptr, nullptr);
            if (identify) return reply(json{{"db", st->url}, {"file", std::to_string(st->file_number)}});
            reply(json(st->url));
        });
        return;
    }

    if (command == "execute" || command == "select") {
        auto url = r.text("db");
        if (!url) return reply(url.err());
        auto query = r.text("query");
        if (!query) return reply(query.err());
        auto values = read_values(call);
        if (!values) return reply(values.err());
        auto file = read_file(call);
        if (!file) return reply(file.err());
        std::unique_lock<std::mutex> lock(impl_->mutex);
        connection* c = impl_->find(call.window, *url);
        if (!c) return reply(fail(not_loaded(*url)));
        auto st = c->state;
        bool is_select = command == "select";
        // A connection lives as long as the service (a closed one is kept among the retired):
        // it outlasts the lock.
        lock.unlock();
        // A read on an idle connection is answered at once, on this thread: no hop to the
        // worker and back. Nothing of the connection runs meanwhile, and what is sent after it
        // waits, so the statements of one page still run in the order sent.
        if (is_select && c->worker.run_here_if_idle([&]() -> std::function<void()> {
                if (!st->loaded) {
                    reply(fail(not_loaded(st->url)));
                    return {};
                }
                if (!st->conn.db || st->conn.to_let_go())
                    return [st, q = std::move(*query), v = std::move(*values), f = *file, reply] {
                        if (auto ok = current(*st); !ok) return reply(ok.err());
                        if (auto same = on_the_file(*st, f); !same) return reply(same.err());
                        reply(unless_held(*st, [&] { return run_select(*st, q, v); }));
                    };
                if (auto same = on_the_file(*st, *file); !same) {
                    reply(same.err());
                    return {};
                }
                if (auto answered = run_select_here(*st, *query, *values)) {
                    reply(std::move(*answered));
                    return {};
                }
                // Too long to hold the loop for, or another connection holds a lock: the worker
                // runs it next, ahead of anything sent after it.
                return [st, q = std::move(*query), v = std::move(*values), reply] {
                    reply(unless_held(*st, [&] { return run_select(*st, q, v); }));
                };
            }))
            return;
        c->worker.post([st, is_select, q = std::move(*query), v = std::move(*values), f = std::move(*file), reply] {
            if (auto ok = current(*st); !ok) return reply(ok.err());
            if (auto same = on_the_file(*st, f); !same) return reply(same.err());
            reply(unless_held(*st, [&] { return is_select ? run_select(*st, q, v) : run_execute(*st, q, v); }));
        });
        return;
    }

    if (command == "batch") {
        auto url = r.text("db");
        if (!url) return reply(url.err());
        auto statements = read_statements(call);
        if (!statements) return reply(statements.err());
        auto file = read_file(call);
        if (!file) return reply(file.err());
        std::lock_guard<std::mutex> lock(impl_->mutex);
        connection* c = impl_->find(call.window, *url);
        if (!c) return reply(fail(not_loaded(*url)));
        auto st = c->state;
        c->worker.post([st, list = std::move(*statements), f = std::move(*file), reply] {
            if (auto ok = current(*st); !ok) return reply(ok.err());
            if (auto same = on_the_file(*st, f); !same) return reply(same.err());
            reply(unless_held(*st, [&] { return run_batch(*st, list); }));
        });
        return;
    }

    if (command == "close") {
        std::optional<std::string> only;
        if (call.args.is_object() && call.args.contains("db") && !call.args["db"].is_null()) {
            auto url = r.text("db");
            if (!url) return reply(url.err());
            only = *url;
        }
        std::vector<connection*> closing;
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto it = impl_->open.begin(); it != impl_->open.end();) {
            if (it->first.first == call.window && (!only || it->first.second == *only)) {
                closing.push_back(it->second.get());
                impl_->retired.push_back(std::move(it->second));
                it = impl_->open.erase(it);
            } else {
                ++it;
            }
        }
        if (only && closing.empty()) return reply(fail(not_loaded(*only)));
        if (closing.empty()) return reply(json(true));
        auto remaining = std::make_shared<std::atomic<std::size_t>>(closing.size());
        for (connection* c : closing) {
            auto st = c->state;
            c->worker.post([st, remaining, reply] {
                st->close();
                if (remaining->fetch_sub(1) == 1) reply(json(true));
            });
        }
        return;
    }

    reply(fail("Command plugin:sql|" + command + " not found"));
}

}  // namespace mirv
