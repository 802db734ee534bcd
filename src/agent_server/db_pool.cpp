#include "agent_server/db_pool.hpp"

#include <algorithm>

namespace mirv::agent {

namespace {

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

std::string sqlite_error_text(sqlite3* db, int code) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return "error returned from database: (code: " + std::to_string(code) + ") " + (msg ? msg : "unknown error");
}

statement::statement(sqlite3* db, const char* sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        ok_ = false;
        error_ = sqlite_error_text(db, sqlite3_extended_errcode(db));
    }
}

statement::~statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

statement& statement::bind(int index, std::int64_t v) {
    if (ok_ && sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) {
        ok_ = false;
        error_ = sqlite_error_text(db_, sqlite3_extended_errcode(db_));
    }
    return *this;
}

statement& statement::bind(int index, const std::string& v) {
    if (ok_ && sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        ok_ = false;
        error_ = sqlite_error_text(db_, sqlite3_extended_errcode(db_));
    }
    return *this;
}

bool statement::step() {
    if (!ok_) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
        ok_ = false;
        error_ = sqlite_error_text(db_, sqlite3_extended_errcode(db_));
    }
    return false;
}

bool statement::run() {
    while (step()) {
    }
    return ok_;
}

std::int64_t statement::integer(int col) {
    int t = sqlite3_column_type(stmt_, col);
    if (t != SQLITE_INTEGER) {
        if (ok_) {
            ok_ = false;
            error_ = std::string("error occurred while decoding column ") + sqlite3_column_name(stmt_, col) +
                     ": expected INTEGER, found " + type_name(t);
        }
        return 0;
    }
    return sqlite3_column_int64(stmt_, col);
}

std::string statement::text(int col) { return std::string(text_view(col)); }

std::string_view statement::text_view(int col) {
    int t = sqlite3_column_type(stmt_, col);
    if (t != SQLITE_TEXT) {
        if (ok_) {
            ok_ = false;
            error_ = std::string("error occurred while decoding column ") + sqlite3_column_name(stmt_, col) +
                     ": expected TEXT, found " + type_name(t);
        }
        return {};
    }
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

db_lease::~db_lease() {
    if (db_) pool_->give_back(db_, created_);
}

result<std::shared_ptr<db_pool>> db_pool::open(const std::filesystem::path& file, db_pool_settings settings) {
    std::shared_ptr<db_pool> pool(new db_pool(file, settings));
    auto first = pool->connect();
    if (!first) return first.err();
    auto now = std::chrono::steady_clock::now();
    pool->idle_.push_back(idle_conn{*first, now, now});
    pool->open_ = 1;
    return pool;
}

db_pool::~db_pool() {
    for (auto& c : idle_) sqlite3_close_v2(c.db);
}

result<sqlite3*> db_pool::connect() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = sqlite_error_text(db, db ? sqlite3_extended_errcode(db) : rc);
        sqlite3_close_v2(db);
        return fail(text);
    }
    sqlite3_busy_timeout(db, settings_.busy_timeout_ms);
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
        statement st(db, pragma);
        if (!st.run()) {
            std::string text = st.error();
            sqlite3_close_v2(db);
            return fail(text);
        }
    }
    return db;
}

result<db_lease> db_pool::acquire() {
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t me = next_ticket_++;
    waiting_.push_back(me);
    auto deadline = clock::now() + settings_.acquire_timeout;
    auto my_turn = [&] {
        return waiting_.front() == me && (!idle_.empty() || open_ < settings_.max_connections);
    };
    if (!cv_.wait_until(lock, deadline, my_turn)) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
        cv_.notify_all();
        return fail("pool timed out while waiting for an open connection");
    }
    waiting_.pop_front();
    auto now = clock::now();
    if (auto lease = take_idle(now)) {
        cv_.notify_all();
        return std::move(*lease);
    }
    ++open_;
    lock.unlock();
    auto db = connect();
    if (!db) {
        lock.lock();
        --open_;
        cv_.notify_all();
        return db.err();
    }
    cv_.notify_all();
    return db_lease(this, *db, now);
}

std::optional<db_lease> db_pool::try_acquire() {
    using clock = std::chrono::steady_clock;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_.empty()) return std::nullopt;
    return take_idle(clock::now());
}

std::optional<db_lease> db_pool::take_idle(std::chrono::steady_clock::time_point now) {
    while (!idle_.empty()) {
        idle_conn c = idle_.back();
        idle_.pop_back();
        if (now - c.last_used >= settings_.idle_timeout || now - c.created >= settings_.max_lifetime) {
            sqlite3_close_v2(c.db);
            --open_;
            cv_.notify_all();
            continue;
        }
        return db_lease(this, c.db, c.created);
    }
    return std::nullopt;
}

void db_pool::give_back(sqlite3* db, std::chrono::steady_clock::time_point created) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (now - created >= settings_.max_lifetime) {
        sqlite3_close_v2(db);
        --open_;
    } else {
        idle_.push_back(idle_conn{db, created, now});
    }
    cv_.notify_all();
}

int db_pool::open_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

}  // namespace mirv::agent
