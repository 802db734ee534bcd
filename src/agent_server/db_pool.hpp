#pragma once
// The agent server's own SQLite connections on mirv.db: at most 4, opened read-write (never
// created) through the program's one way to open the file (runtime/store/database_file.hpp: the real
// per-user folder, no link as the file, WAL, writes refused while the file is read-only or
// damaged), foreign keys on. The pool rests as the store does: a connection nothing has run on
// for a moment (store_rest_after) is closed, so that nothing of the program holds the file while
// nothing runs on it. None is reused past 1,800 s, nor one whose file was set aside, nor one whose
// file is no longer the one at the store's path (moved away or deleted: its writes would be lost),
// nor one on a file another program wrote since it was opened (what it cached may be of the file
// as it was); a caller waits at most 30 s, in order. Each connection keeps the statements it was asked to keep prepared
// for its whole life.
//
// Writers take turns (write_turn): one write of the pool's at a time, the next one's turn as
// soon as it has committed, so that a write waits for the writes before it, never in SQLite's
// busy handler for another of the pool's connections. A lock of another connection (the pages',
// another program's) is waited for up to the busy timeout, but not while another program keeps
// every reader out (an exclusive lock seen for a moment) nor while the store's record says that
// another program holds it: then the statement fails at once, in the words of `busy_refusal`.
//
// An open that fails says why in the pages' words (the refusals of runtime/store/database_file.hpp):
// nothing at the store's path any more (moved away or deleted), a damaged file, an integrity
// check that did not answer.
//
// A pool whose waits are stopped (stop_waits: its server stops) makes no caller wait for the store
// any more: a write that has not got its turn is refused at once, and so is every write that asks
// for one later (stopped_refusal: nothing of it was done), and a statement waiting for another's
// lock stops waiting (it fails, and db_lease::wait_ended_by_stop says why).
//
// A pool that is closed (close) lends nothing more and closes its connections: the idle ones at
// once, a lent one as it is handed back. Once wait_closed has said so, every connection has
// closed: the last writer's checkpoint has run and the note of the logs beside the store says
// that nothing of the pool writes (runtime/store/logs.hpp).

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent_server/id_guard.hpp"
#include "runtime/store/database_file.hpp"
#include "runtime/result.hpp"

namespace mirv::agent {

// The refusal of a write that a stop of the pool's waits kept from running (nothing of it was
// done; it may be sent again as it is), with its code (runtime/result.hpp; apart from the codes of
// runtime/store_refusals.hpp).
inline constexpr const char* stopped_refusal = "not run: the agent server is stopping; send it again once it is back";
inline constexpr int stopped_code = 1000;

// The display text of an SQLite failure on a connection.
std::string sqlite_error_text(sqlite3* db, int code, bool reading = false);

class db_lease;

// One prepared statement with positional parameters (1-based) and typed column reads.
class statement {
public:
    statement(sqlite3* db, const char* sql);
    // The borrowed connection's kept statement for this text (prepared on first use); it is
    // reset, not finalized, when this goes.
    statement(db_lease& lease, const std::string& sql);
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    ~statement();

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    statement& bind(int index, std::int64_t v);
    statement& bind(int index, const std::string& v);

    // Next row: true with a row, false when done; an error leaves ok() false.
    bool step();
    // Runs to completion; false on error.
    bool run();

    // Column reads check the stored type; a mismatch leaves ok() false and gives 0 / "".
    std::int64_t integer(int col);
    std::string text(int col);
    // The same read without a copy: valid until the next step.
    std::string_view text_view(int col);

private:
    void fail_with_connection_error();
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;  // belongs to the connection's kept statements
    bool ok_ = true;
    std::string error_;
};

class db_pool;

// How a connection waits for another's lock (installed as its busy handler).
struct busy_wait {
    std::filesystem::path store;  // as the pool names it
    std::filesystem::path real;   // the store's real path (empty when it could not be resolved)
    std::chrono::milliseconds timeout{5000};
    std::chrono::steady_clock::time_point since;                    // when the statement met the lock
    std::optional<std::chrono::steady_clock::time_point> kept_out;  // since when readers are kept out
    const std::atomic<bool>* stopped = nullptr;  // the pool's waits are stopped (db_pool::stop_waits)
    bool ended_by_stop = false;                  // a wait of the connection's present lease ended so
};

// One open connection of the pool with the statements it keeps prepared.
struct pooled_connection {
    // Installs its busy handler (busy_wait) with `busy_timeout`; it waits no more once `stopped`.
    pooled_connection(const std::filesystem::path& store, database_connection c,
                      std::chrono::steady_clock::time_point at, std::chrono::milliseconds busy_timeout,
                      const std::atomic<bool>* stopped);
    pooled_connection(const pooled_connection&) = delete;
    pooled_connection& operator=(const pooled_connection&) = delete;
    // Finalizes the kept statements and closes the connection; one whose file is no longer the
    // store says so first (runtime/store/numbers.hpp).
    ~pooled_connection();

    std::filesystem::path store;  // the store's path, as the pool names it
    database_connection conn;
    std::uint64_t file = 0;  // which file it is on (runtime/store/numbers.hpp)
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
    std::unordered_map<std::string, sqlite3_stmt*> kept;
    std::unique_ptr<busy_wait> busy;  // its busy handler's state, alive until it has closed
};

// A borrowed connection, handed back when it goes.
class db_lease {
public:
    db_lease(db_pool* pool, std::unique_ptr<pooled_connection> conn) : pool_(pool), conn_(std::move(conn)) {
        conn_->busy->ended_by_stop = false;
    }
    db_lease(db_lease&& o) noexcept = default;
    db_lease(const db_lease&) = delete;
    db_lease& operator=(const db_lease&) = delete;
    ~db_lease();

    sqlite3* get() const { return conn_->conn.db; }
    // The number of the file the connection is on (runtime/store/numbers.hpp).
    std::uint64_t file() const { return conn_->file; }
    // Whether a statement on it stopped waiting for another's lock because the pool's waits were
    // stopped (db_pool::stop_waits) while it was lent: that statement failed, and did nothing.
    bool wait_ended_by_stop() const { return conn_ && conn_->busy->ended_by_stop; }
    // The kept statement for `sql`, prepared now when it is not kept yet; nullptr with the
    // SQLite code in `rc` when it cannot be prepared. A connection keeps at most
    // max_kept_statements; past that the caller gets nullptr and SQLITE_OK and prepares its own.
    sqlite3_stmt* kept_statement(const std::string& sql, int& rc);
    static constexpr std::size_t max_kept_statements = 64;

private:
    db_pool* pool_;
    std::unique_ptr<pooled_connection> conn_;
};

// One writer's turn (see above); handed on when it goes, or at hand_on().
class write_turn {
public:
    write_turn() = default;
    write_turn(write_turn&& o) noexcept : pool_(o.pool_) { o.pool_ = nullptr; }
    write_turn& operator=(write_turn&&) = delete;
    write_turn(const write_turn&) = delete;
    write_turn& operator=(const write_turn&) = delete;
    ~write_turn() { hand_on(); }
    // The write has committed (or failed): the next writer's turn.
    void hand_on();

private:
    friend class db_pool;
    explicit write_turn(db_pool* pool) : pool_(pool) {}
    db_pool* pool_ = nullptr;
};

struct db_pool_settings {
    int max_connections = 4;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{store_rest_after};
    std::chrono::milliseconds max_lifetime{1'800'000};
    int busy_timeout_ms = 5'000;
};

class db_pool {
public:
    // Opens the first connection at once (and keeps it idle); fails with the SQLite text.
    static result<std::shared_ptr<db_pool>> open(const std::filesystem::path& file, db_pool_settings settings = {});
    ~db_pool();

    // `reading`: for a tool that only reads (its refusal says that it could not read).
    result<db_lease> acquire(bool reading = false);
    // The turn of one write (see write_turn): waits for the writes before it, at most the acquire
    // timeout. Take it before the connection the write goes through. Refused at once with
    // stopped_refusal (stopped_code) once the waits are stopped, also while it waits.
    result<write_turn> wait_write_turn();
    // From now on nobody waits for the store (see above): the writes waiting for their turn are
    // refused at once, and every statement of the pool waiting for another's lock stops waiting
    // within a step of its busy handler. For good: the pool's server is stopping.
    void stop_waits();
    // An idle connection at once, or nothing: never waits, never opens one, never passes a
    // caller that is already waiting.
    std::optional<db_lease> try_acquire();
    int open_connections() const;
    // Lends nothing from now on (a caller waiting is refused) and closes the idle connections on
    // this thread; a lent one closes as it is handed back.
    void close();
    // Waits up to `timeout` until the pool has been closed and every connection of it has closed
    // (those being closed on other threads included).
    bool wait_closed(std::chrono::milliseconds timeout) const;
    // Which ids agents may write by, once the store was replaced (agent_server/id_guard.hpp).
    id_guard& ids() const { return ids_; }

private:
    friend class db_lease;
    class closing_list;

    db_pool(std::filesystem::path file, db_pool_settings settings)
        : file_(std::move(file)), settings_(settings), ids_(id_guard::of(file_)) {}
    result<database_connection> connect(bool reading);
    std::chrono::milliseconds busy_timeout() const { return std::chrono::milliseconds(settings_.busy_timeout_ms); }
    void give_back(std::unique_ptr<pooled_connection> conn);
    // Closes the idle connections whose file is no longer the store.
    void close_stale();
    // The pool's own thread until it is closed: closes each idle connection once it has rested
    // for the idle timeout, or as soon as it is to be let go.
    void rest();
    // The most recently used idle connection that is still fresh; the caller holds `mutex_`.
    // Stale ones met on the way go into `closing` (waiters are told of each), for the caller to
    // close once it has let go of the lock (a close may wait).
    std::optional<db_lease> take_idle(std::chrono::steady_clock::time_point now, closing_list& closing);

    std::filesystem::path file_;
    db_pool_settings settings_;
    id_guard& ids_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::unique_ptr<pooled_connection>> idle_;
    int open_ = 0;     // idle + lent
    int closing_ = 0;  // taken out of the pool, not closed yet
    bool closed_ = false;
    std::uint64_t next_ticket_ = 0;
    std::deque<std::uint64_t> waiting_;  // callers are served in arrival order
    std::uint64_t listener_ = 0;         // of the file's status changes

    friend class write_turn;
    std::mutex write_mutex_;
    std::condition_variable write_cv_;
    std::deque<std::uint64_t> writers_;  // waiting for their turn, in arrival order
    std::uint64_t next_writer_ = 0;
    bool writing_ = false;              // a writer has the turn
    std::atomic<bool> stopped_{false};  // stop_waits was called
    std::thread reaper_;                // runs rest(); last: starts once the members above exist
};

// Test programs may provide this (nothing does in the program itself).
namespace agent_test_hooks {
// Called on a pooled connection's thread as one of its statements begins to wait for another's
// lock (the first call of its busy handler for that statement).
[[gnu::weak, gnu::visibility("hidden")]] void lock_wait_began();
}  // namespace agent_test_hooks

}  // namespace mirv::agent
