// The agent server's /mcp handling (authorisation, JSON-RPC reading, the MCP methods and the
// eight tools against a real database) on any request body: every answer is one of the
// endpoint's statuses with a JSON body, and nothing fails otherwise.
//
// Input: the request body; an input starting with "A:" carries its own Authorization header
// value up to the first line feed, the body after it.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sqlite3.h>

#include "agent_server/server.hpp"
#include "agent_server/wire.hpp"

namespace {

using namespace mirv::agent;

void check(bool ok) {
    if (!ok) std::abort();
}

agent_state* state = nullptr;
std::string db_file;
std::string db_folder;

// The database's folder goes with the process (libFuzzer ends a timed run through exit()).
void remove_db_folder() {
    std::error_code ec;
    if (!db_folder.empty()) std::filesystem::remove_all(db_folder, ec);
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the database small: the tools write a row for most calls.
void trim_database() {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_file.c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "DELETE FROM tasks WHERE id > 20", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "Asia/Shanghai", 1);
    char dir[] = "/tmp/mirv-fuzz-agent-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    db_folder = dir;
    std::atexit(remove_db_folder);
    db_file = db_folder + "/mirv.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) std::abort();
    const std::string schema = read_file(MIRV_SCHEMA_SQL);
    if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    for (int i = 0; i < 10; ++i)
        sqlite3_exec(db,
                     "INSERT INTO tasks (title, due_at, repeat_rule, created_at, updated_at) VALUES "
                     "('t', 1741572000000, 'd:1::0', 1, 1)",
                     nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto pool = db_pool::open(db_file);
    if (!pool) std::abort();
    state = new agent_state;
    state->config.token = "mirv_0123456789abcdef0123456789abcdef";
    state->pool = *pool;
    state->clock = [] { return std::int64_t{1741572000000}; };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string authorization = "Bearer " + state->config.token;
    if (input.rfind("A:", 0) == 0) {
        auto end = input.find('\n');
        authorization = input.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        input = end == std::string::npos ? std::string() : input.substr(end + 1);
    }
    // The server answers a body that is not UTF-8 itself, before the handler.
    if (utf8_error(input)) return 0;

    http_answer answer = mcp_handler(*state, &authorization, input);
    check(answer.status == 200 || answer.status == 202 || answer.status == 401 || answer.status == 413);
    check(answer.content_type == "application/json");
    auto body = parse_json_text(answer.text());
    check(body.ok());
    check((answer.status == 401) == !authorized(&authorization, state->config.token));
    if (answer.status == 200 && !body->is_array()) check(body->contains("jsonrpc"));

    // A request with an id is answered with that id and either a result or an error.
    auto request = parse_json_text(input);
    if (answer.status != 401 && request && request->is_object() && request->contains("id")) {
        const auto method = request->find("method");
        const bool notification = method != request->end() && method->is_string() &&
                                  method->get<std::string>().rfind("notifications/", 0) == 0;
        if (!notification) {
            check(answer.status == 200 && body->is_object());
            check((*body)["id"] == (*request)["id"] && (*body)["jsonrpc"] == "2.0");
            check(body->contains("result") != body->contains("error"));
        }
    }

    static unsigned runs = 0;
    if (++runs % 2000 == 0) trim_database();
    return 0;
}
