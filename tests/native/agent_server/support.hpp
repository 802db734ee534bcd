#pragma once
// Shared helpers of the agent server tests: a mirv.db built from the schema fixture and a
// small raw HTTP/1.1 client for 127.0.0.1 (temporary folders and variables: support/temp.hpp).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ports.hpp"
#include "support/temp.hpp"

namespace agent_test {

namespace fs = std::filesystem;

using mirv::test_support::port_holder;
using mirv::test_support::read_file;
using mirv::test_support::reserved_port;
using mirv::test_support::temp_dir;
using mirv::test_support::tz_guard;
using mirv::test_support::write_file;
// Sets an environment variable for the life of the guard.
using env_guard = mirv::test_support::scoped_env;

inline std::string schema_sql() { return read_file(fs::path(__FILE__).parent_path() / "schema.sql"); }

inline void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error("sql: " + text + " in " + sql);
    }
}

// A migrated mirv.db at `path` (its folder is created).
inline void make_db(const fs::path& path) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // As the page's connection does: a reader of the file (the agent's wait for it) may hold it
    // for a moment.
    sqlite3_busy_timeout(db, 5000);
    exec(db, schema_sql());
    sqlite3_close(db);
}

// A second connection of "the main window" to look at what the server wrote.
struct db_view {
    sqlite3* db = nullptr;
    explicit db_view(const fs::path& path) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 5000);
    }
    ~db_view() { sqlite3_close(db); }
    void run(const std::string& sql) { exec(db, sql); }
    std::int64_t integer(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        std::int64_t v = INT64_MIN;
        if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        std::string v = "<no row>";
        if (sqlite3_step(st) == SQLITE_ROW) {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            v = p ? p : "";
        }
        sqlite3_finalize(st);
        return v;
    }
    std::int64_t insert_task(const std::string& values_sql) {
        run("INSERT INTO tasks " + values_sql);
        return sqlite3_last_insert_rowid(db);
    }
};

struct http_response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

// One TCP connection to 127.0.0.1:port; every read waits at most 10 s.
class http_client {
public:
    explicit http_client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Only a hang ends a read here: a busy machine answers late, not never.
        timeval tv{60, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~http_client() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send_raw(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads one response; nullopt when the connection closed or timed out first.
    std::optional<http_response> read_response(bool head = false) {
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        http_response r;
        std::string head_text = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        std::istringstream lines(head_text);
        std::string line;
        std::getline(lines, line);
        r.status = std::atoi(line.substr(9, 3).c_str());
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(name, value);
        }
        if (r.status == 100) return read_response(head);
        std::size_t length = 0;
        if (auto cl = r.header("content-length")) length = std::stoul(*cl);
        if (head) length = 0;
        while (buf_.size() < length)
            if (!fill()) return std::nullopt;
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }

    // Shuts down the sending side: the server sees the end of what the client sends.
    bool shut_sending() { return ::shutdown(fd_, SHUT_WR) == 0; }

    // True when the server closed the connection (within the read timeout).
    bool closed_by_peer() {
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0;
    }

    std::optional<http_response> request(const std::string& method, const std::string& target,
                                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                                         const std::string& body = "") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
        if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        if (!send_raw(req)) return std::nullopt;
        return read_response(method == "HEAD");
    }

private:
    bool fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// Parts of a text joined into one.
inline std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

}  // namespace agent_test
