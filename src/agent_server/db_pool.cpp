#include "agent_server/db_pool.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <cerrno>
#include <thread>

#include "runtime/store/numbers.hpp"
#include "runtime/store/vfs.hpp"
#include "runtime/threads.hpp"

namespace mirv::agent {

namespace {

// How long another program must keep every reader out before a statement stops waiting for it:
// a program that closes the store takes the file alone for a moment (its last checkpoint).
constexpr auto kept_out_for = std::chrono::milliseconds(100);

// The busy handler of a pooled connection (see db_pool.hpp): nonzero to try again.
int wait_while_busy(void* data, int count) {
    auto* w = static_cast<busy_wait*>(data);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        w->since = now;
        w->kept_out.reset();
        if (agent_test_hooks::lock_wait_began) agent_test_hooks::lock_wait_began();
    }
    // The pool's server stops: a statement waiting for a lock is not run.
    if (w->stopped && w->stopped->load()) {
        w->ended_by_stop = true;
        return 0;
    }
    // The store's record says another program holds it: the pages do not wait either.
    const database_status s = database_status_of(w->store);
    if (s.condition == database_condition::unusable && s.cause == "busy") return 0;
    if (!w->real.empty() && store_kept_from_readers(w->real)) {
        if (!w->kept_out) w->kept_out = now;
        if (now - *w->kept_out >= kept_out_for) return 0;
    } else {
        w->kept_out.reset();
    }
    const auto waited = now - w->since;
    if (waited >= w->timeout) return 0;
    // Short steps: the lock of a writer of the pages or of another program is let go within
    // milliseconds, as a rule.
    static constexpr int steps_ms[] = {1, 2, 5, 10};
    const auto step = std::chrono::milliseconds(steps_ms[std::min(count, 3)]);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, w->timeout - waited));
    return 1;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A refusal's words for a write and for a read (a read says that it could not read, not that a
// change was not saved).
constexpr std::pair<const char*, const char*> refusal_pairs[] = {
    {damaged_refusal, damaged_read_refusal}, {replaced_refusal, replaced_read_refusal},
    {busy_refusal, busy_read_refusal},       {rewriting_refusal, rewriting_read_refusal},
    {schema_refusal, schema_read_refusal},
};

// `text` in the words of a read (`reading`) or of a write.
std::string for_reading(const std::string& text, bool reading) {
    for (const auto& [write, read] : refusal_pairs) {
        const char* from = reading ? write : read;
        const char* to = reading ? read : write;
        if (starts_with(text, from)) return std::string(to) + text.substr(std::strlen(from));
    }
    return text;
}

// What SQLite says of a store that lacks the tables or columns every store of the program has
// (another database put in its place, or one cut short), in the pages' words.
bool schema_missing(const char* msg) {
    if (!msg) return false;
    const std::string_view m(msg);
    return m.rfind("no such table", 0) == 0 || m.rfind("no such column", 0) == 0 ||
           m.find("has no column named") != std::string_view::npos;
}

const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

}  // namespace

// Connections taken out of the pool, closed when this goes or at close_now, once the caller has
// let go of the pool's lock (a close may wait: the last writer copies its log into the file).
// The pool counts them as closing until then.
class db_pool::closing_list {
public:
    explicit closing_list(db_pool& pool) : pool_(pool) {}
    closing_list(const closing_list&) = delete;
    closing_list& operator=(const closing_list&) = delete;
    ~closing_list() { close_now(); }

    // With the pool's lock held.
    void add(std::unique_ptr<pooled_connection> c) {
        list_.push_back(std::move(c));
        --pool_.open_;
        ++pool_.closing_;
        pool_.cv_.notify_all();
    }
    bool empty() const { return list_.empty(); }
    // Without it.
    void close_now() {
        if (list_.empty()) return;
        const int n = static_cast<int>(list_.size());
        list_.clear();
        std::lock_guard<std::mutex> lock(pool_.mutex_);
        pool_.closing_ -= n;
        pool_.cv_.notify_all();
    }

private:
    db_pool& pool_;
    std::vector<std::unique_ptr<pooled_connection>> list_;
};

std::string sqlite_error_text(sqlite3* db, int code, bool reading) {
    // What the store file is or does says why, in the pages' words (a write refused, a file
    // damaged, replaced or being written by another program, a full disk).
    if (auto refused = database_failure_text(db, code, reading); !refused.empty()) return refused;
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (schema_missing(msg)) return std::string(reading ? schema_read_refusal : schema_refusal) + " (" + msg + ")";
    return "error returned from database: (code: " + std::to_string(code) + ") " + (msg ? msg : "unknown error");
}

statement::statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail_with_connection_error();
}

statement::statement(db_lease& lease, const std::string& sql) : db_(lease.get()) {
    int rc = SQLITE_OK;
    stmt_ = lease.kept_statement(sql, rc);
    if (stmt_) {
        kept_ = true;
    } else if (rc == SQLITE_OK) {
        rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    if (rc != SQLITE_OK) fail_with_connection_error();
}

statement::~statement() {
    if (!stmt_) return;
    if (kept_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

void statement::fail_with_connection_error() {
    ok_ = false;
    error_ = sqlite_error_text(db_, sqlite3_extended_errcode(db_), database_statement_reads(stmt_));
}

statement& statement::bind(int index, std::int64_t v) {
    if (ok_ && sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) fail_with_connection_error();
    return *this;
}

statement& statement::bind(int index, const std::string& v) {
    if (ok_ && sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail_with_connection_error();
    return *this;
}

bool statement::step() {
    if (!ok_) return false;
    // A statement that would write, before its first step: not while the file must not be written.
    if (!sqlite3_stmt_busy(stmt_)) {
        if (auto may = database_may_write(db_, stmt_); !may) {
            ok_ = false;
            error_ = may.error_text();
            return false;
        }
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail_with_connection_error();
    return false;
}

bool statement::run() {
    while (step()) {}
    return ok_;
}

// A column is read through its value: one call into the connection per column instead of one
// per question asked of it (the connection is used by one thread at a time).
std::int64_t statement::integer(int col) {
    sqlite3_value* v = sqlite3_column_value(stmt_, col);
    int t = sqlite3_value_type(v);
    if (t != SQLITE_INTEGER) {
        if (ok_) {
            ok_ = false;
            error_ = std::string("error occurred while decoding column ") + sqlite3_column_name(stmt_, col) +
                     ": expected INTEGER, found " + type_name(t);
        }
        return 0;
    }
    return sqlite3_value_int64(v);
}

std::string statement::text(int col) { return std::string(text_view(col)); }

std::string_view statement::text_view(int col) {
    sqlite3_value* v = sqlite3_column_value(stmt_, col);
    int t = sqlite3_value_type(v);
    if (t != SQLITE_TEXT) {
        if (ok_) {
            ok_ = false;
            error_ = std::string("error occurred while decoding column ") + sqlite3_column_name(stmt_, col) +
                     ": expected TEXT, found " + type_name(t);
        }
        return {};
    }
    auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

pooled_connection::pooled_connection(const std::filesystem::path& store_path, database_connection c,
                                     std::chrono::steady_clock::time_point at, std::chrono::milliseconds busy_timeout,
                                     const std::atomic<bool>* stopped)
    : store(store_path), conn(std::move(c)), created(at), last_used(at), busy(std::make_unique<busy_wait>()) {
    file = store_file_number(store, conn);
    busy->store = store;
    if (auto real = database_real_path(store)) busy->real = *real;
    busy->timeout = busy_timeout;
    busy->stopped = stopped;
    sqlite3_busy_handler(conn.db, &wait_while_busy, busy.get());
}

pooled_connection::~pooled_connection() {
    for (auto& [sql, st] : kept) sqlite3_finalize(st);
    if (conn.stale() || conn.moved()) store_file_left(store, conn);
    // The pool's connections rest and open again: none waits at its close for another program's
    // write to hold still.
    close_database_connection(conn, true);
}

db_lease::~db_lease() {
    if (conn_) pool_->give_back(std::move(conn_));
}

sqlite3_stmt* db_lease::kept_statement(const std::string& sql, int& rc) {
    rc = SQLITE_OK;
    auto& kept = conn_->kept;
    if (auto it = kept.find(sql); it != kept.end()) return it->second;
    if (kept.size() >= max_kept_statements) return nullptr;
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v3(conn_->conn.db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                            nullptr);
    if (rc != SQLITE_OK) return nullptr;
    kept.emplace(sql, st);
    return st;
}

result<std::shared_ptr<db_pool>> db_pool::open(const std::filesystem::path& file, db_pool_settings settings) {
    std::shared_ptr<db_pool> pool(new db_pool(file, settings));
    auto first = pool->connect(false);
    if (!first) return first.err();
    pool->idle_.push_back(std::make_unique<pooled_connection>(
        pool->file_, std::move(*first), std::chrono::steady_clock::now(), pool->busy_timeout(), &pool->stopped_));
    pool->open_ = 1;
    // A file set aside or replaced: the idle connections on it close at once (an open of the
    // file now at the store's place may wait for that); lent ones close when handed back.
    db_pool* self = pool.get();
    pool->listener_ = on_database_status_change([self] { self->close_stale(); });
    pool->reaper_ = start_thread([self] { self->rest(); });
    return pool;
}

db_pool::~db_pool() {
    remove_database_status_listener(listener_);
    close();
    if (reaper_.joinable()) reaper_.join();
}

void db_pool::rest() {
    using clock = std::chrono::steady_clock;
    for (;;) {
        closing_list closing(*this);  // closed after the lock is let go
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return;
        const auto now = clock::now();
        std::optional<clock::time_point> next;
        for (auto it = idle_.begin(); it != idle_.end();) {
            // (Not while another program wrote the file a moment ago: it rests once that has
            // held still, so that its close copies the log into the file.)
            auto due = (*it)->last_used + settings_.idle_timeout;
            const bool let_go = (*it)->conn.to_let_go();
            if (due <= now && !let_go && !(*it)->conn.may_rest()) due = now + std::chrono::milliseconds(100);
            if (due <= now || let_go) {
                closing.add(std::move(*it));
                it = idle_.erase(it);
            } else {
                next = next ? std::min(*next, due) : due;
                ++it;
            }
        }
        if (!closing.empty()) continue;
        if (next)
            cv_.wait_until(lock, *next);
        else
            cv_.wait(lock);
    }
}

void db_pool::close_stale() {
    closing_list closing(*this);  // closed after the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
        if ((*it)->conn.to_let_go()) {
            closing.add(std::move(*it));
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
}

void db_pool::close() {
    closing_list closing(*this);  // closed after the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (auto& c : idle_) closing.add(std::move(c));
    idle_.clear();
    cv_.notify_all();
}

bool db_pool::wait_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return closed_ && open_ == 0 && closing_ == 0; });
}

result<database_connection> db_pool::connect(bool reading) {
    database_open_options options;
    options.may_write = true;
    options.create = false;
    // While the store's record says another program holds it, the open tries without waiting
    // for its locks, as the pages' statements do: it gets through once the other program has let
    // go, and says at once that it holds on.
    const database_status s = database_status_of(file_);
    const bool held = s.condition == database_condition::unusable && s.cause == "busy";
    options.busy_timeout_ms = held ? 0 : settings_.busy_timeout_ms;
    auto opened = open_database_file(file_, options);
    if (!opened) return fail(database_open_failure_text(file_, opened.err(), reading), opened.error_code());
    {
        statement st(opened->db, "PRAGMA foreign_keys = ON");
        if (!st.run()) {
            // Said as what the connection was wanted for (a tool that writes, or one that reads).
            std::string text = for_reading(st.error(), reading);
            close_database_connection(*opened);
            return fail(text);
        }
    }
    return std::move(*opened);
}

result<db_lease> db_pool::acquire(bool reading) {
    using clock = std::chrono::steady_clock;
    closing_list closing(*this);  // closed once the lock is let go
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t me = next_ticket_++;
    waiting_.push_back(me);
    auto deadline = clock::now() + settings_.acquire_timeout;
    auto my_turn = [&] {
        return closed_ || (waiting_.front() == me && (!idle_.empty() || open_ < settings_.max_connections));
    };
    const bool turn = cv_.wait_until(lock, deadline, my_turn);
    if (!turn || closed_) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
        cv_.notify_all();
        return fail(closed_ ? "the agent server has stopped" : "pool timed out while waiting for an open connection");
    }
    waiting_.pop_front();
    auto now = clock::now();
    if (auto lease = take_idle(now, closing)) {
        cv_.notify_all();
        lock.unlock();
        closing.close_now();
        return std::move(*lease);
    }
    ++open_;
    lock.unlock();
    closing.close_now();
    auto db = connect(reading);
    if (!db) {
        lock.lock();
        --open_;
        cv_.notify_all();
        return db.err();
    }
    cv_.notify_all();
    return db_lease(this, std::make_unique<pooled_connection>(file_, std::move(*db), now, busy_timeout(), &stopped_));
}

result<write_turn> db_pool::wait_write_turn() {
    std::unique_lock<std::mutex> lock(write_mutex_);
    if (stopped_) return fail(stopped_refusal, stopped_code);
    const std::uint64_t me = next_writer_++;
    writers_.push_back(me);
    const auto deadline = std::chrono::steady_clock::now() + settings_.acquire_timeout;
    const bool turn =
        write_cv_.wait_until(lock, deadline, [&] { return stopped_ || (!writing_ && writers_.front() == me); });
    if (!turn || stopped_) {
        writers_.erase(std::find(writers_.begin(), writers_.end(), me));
        write_cv_.notify_all();
        if (stopped_) return fail(stopped_refusal, stopped_code);
        return fail("pool timed out while waiting for its turn to write");
    }
    writers_.pop_front();
    writing_ = true;
    return write_turn(this);
}

void db_pool::stop_waits() {
    {
        // Under the writers' lock, so that no writer between its look at the flag and its wait
        // misses the wake.
        std::lock_guard<std::mutex> lock(write_mutex_);
        stopped_ = true;
    }
    write_cv_.notify_all();
}

void write_turn::hand_on() {
    if (!pool_) return;
    {
        std::lock_guard<std::mutex> lock(pool_->write_mutex_);
        pool_->writing_ = false;
    }
    pool_->write_cv_.notify_all();
    pool_ = nullptr;
}

std::optional<db_lease> db_pool::try_acquire() {
    using clock = std::chrono::steady_clock;
    closing_list closing(*this);  // closed once the lock is let go
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || !waiting_.empty()) return std::nullopt;
    auto lease = take_idle(clock::now(), closing);
    lock.unlock();
    return lease;
}

std::optional<db_lease> db_pool::take_idle(std::chrono::steady_clock::time_point now, closing_list& closing) {
    while (!idle_.empty()) {
        std::unique_ptr<pooled_connection> c = std::move(idle_.back());
        idle_.pop_back();
        // A connection whose file is no longer the one at the store's path (moved away, deleted,
        // replaced) would write where nobody reads: it is closed, never lent.
        if (now - c->last_used >= settings_.idle_timeout || now - c->created >= settings_.max_lifetime ||
            c->conn.to_let_go()) {
            // Closing may wait (the last writer copies its log into the file): not under the lock.
            closing.add(std::move(c));
            continue;
        }
        return db_lease(this, std::move(c));
    }
    return std::nullopt;
}

void db_pool::give_back(std::unique_ptr<pooled_connection> conn) {
    auto now = std::chrono::steady_clock::now();
    closing_list closing(*this);  // closed after the lock is let go
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || now - conn->created >= settings_.max_lifetime || conn->conn.to_let_go()) {
        closing.add(std::move(conn));
    } else {
        conn->last_used = now;
        idle_.push_back(std::move(conn));
    }
    cv_.notify_all();
}

int db_pool::open_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

}  // namespace mirv::agent
