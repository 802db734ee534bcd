#include "runtime/services/sql_policy.hpp"

#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "runtime/store/database_file.hpp"
#include "runtime/paths.hpp"

namespace mirv {

namespace {

namespace fs = std::filesystem;

constexpr const char* url_prefix = "sqlite:";

constexpr const char* attach_refused = "not authorized: ATTACH, DETACH and VACUUM INTO are refused";
constexpr const char* select_transaction_refused =
    "not authorized: select does not run transaction statements; use execute";
constexpr const char* select_pragma_refused = "not authorized: select runs only PRAGMAs that read; use execute";
constexpr const char* select_write_refused = "not authorized: select runs only read-only statements; use execute";
constexpr const char* select_one_statement = "select runs exactly one statement";

bool lower_equals(const char* a, const char* b) {
    if (!a || !b) return false;
    return sqlite3_stricmp(a, b) == 0;
}

// PRAGMAs that only read, and of them those whose argument names a table or index (any
// other argument would set a value).
bool pragma_reads(const char* name, bool has_argument) {
    static const char* const with_object[] = {"table_info",      "table_xinfo", "table_list",       "index_info",
                                              "index_xinfo",     "index_list",  "foreign_key_list", "foreign_key_check",
                                              "integrity_check", "quick_check"};
    static const char* const plain[] = {"user_version",  "schema_version", "application_id",  "foreign_keys",
                                        "page_count",    "page_size",      "freelist_count",  "encoding",
                                        "data_version",  "database_list",  "compile_options", "collation_list",
                                        "function_list", "module_list",    "pragma_list"};
    for (const char* n : with_object)
        if (lower_equals(name, n)) return true;
    if (has_argument) return false;
    for (const char* n : plain)
        if (lower_equals(name, n)) return true;
    return false;
}

// The first keyword of a statement, white space and comments skipped ("REINDEX").
std::string first_keyword(const char* sql) {
    const char* p = sql;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f') ++p;
        if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n') ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            const char* end = std::strstr(p + 2, "*/");
            p = end ? end + 2 : p + std::strlen(p);
        } else {
            break;
        }
    }
    std::string word;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) word += static_cast<char>(*p++ & ~0x20);
    return word;
}

int authorize(void* user, int action, const char* arg1, const char* arg2, const char*, const char*) {
    auto* rules = static_cast<sql_authorizer*>(user);
    // An empty file name is SQLite's private temporary database (VACUUM uses one); any other
    // name, or one bound at run time (no literal), could reach a file outside the folder.
    if (action == SQLITE_ATTACH && arg1 && *arg1 == '\0') return SQLITE_OK;
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) {
        rules->denied = attach_refused;
        return SQLITE_DENY;
    }
    if (rules->select_mode) {
        if (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) {
            rules->denied = select_transaction_refused;
            return SQLITE_DENY;
        }
        if (action == SQLITE_PRAGMA && !pragma_reads(arg1, arg2 != nullptr)) {
            rules->denied = select_pragma_refused;
            return SQLITE_DENY;
        }
        if (action == SQLITE_REINDEX) {
            rules->denied = select_write_refused;
            return SQLITE_DENY;
        }
    }
    return SQLITE_OK;
}

struct stmt_guard {
    sqlite3_stmt* stmt = nullptr;
    ~stmt_guard() { sqlite3_finalize(stmt); }
};

bool inside(const fs::path& base, const fs::path& p) {
    auto b = base.begin(), be = base.end();
    auto i = p.begin(), ie = p.end();
    // A trailing separator gives an empty last element; ignore it.
    if (b != be && std::prev(be)->empty()) --be;
    for (; b != be; ++b, ++i) {
        if (i == ie || *i != *b) return false;
    }
    return i != ie;
}

bool inside_or_same(const fs::path& base, const fs::path& p) {
    return p.lexically_normal() == base.lexically_normal() || inside(base, p);
}

// The path with every link of its existing part resolved: the longest part that exists is
// made canonical and the rest, which does not exist yet, is appended as written (it was
// normalised before, so it holds no "..").
result<fs::path> resolve_existing_part(const fs::path& p) {
    fs::path existing = p;
    fs::path rest;
    std::error_code ec;
    while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    fs::path real = fs::canonical(existing, ec);
    if (ec) return fail("unable to resolve " + existing.string() + ": " + ec.message());
    return rest.empty() ? real : real / rest;
}

}  // namespace

void sql_authorizer::install(sqlite3* db) { sqlite3_set_authorizer(db, authorize, this); }

error sql_error(sqlite3* db, const sql_authorizer& rules, int rc, bool reading) {
    if (rc == SQLITE_AUTH && rules.denied) return fail(rules.denied);
    // What the store file is or does says why, in the pages' words (a write refused, a file
    // damaged, replaced or being written by another program, a full disk), with its kind.
    if (auto refused = database_failure(db, rc, reading); !refused.text.empty()) return refused;
    if (db) return fail(sqlite3_errmsg(db));
    return fail(sqlite3_errstr(rc));
}

std::string sql_error_text(sqlite3* db, const sql_authorizer& rules, int rc, bool reading) {
    return sql_error(db, rules, rc, reading).text;
}

result<sqlite3_stmt*> sql_prepare_next(sqlite3* db, sql_authorizer& rules, const std::string& text, std::size_t& pos) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("query too long");
    sqlite3_stmt* stmt = nullptr;
    const char* start = text.data() + pos;
    const char* tail = nullptr;
    rules.denied = nullptr;
    int rc = sqlite3_prepare_v2(db, start, static_cast<int>(text.size() - pos), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return sql_error(db, rules, rc);
    }
    pos = tail ? static_cast<std::size_t>(tail - text.data()) : text.size();
    return stmt;
}

result<sqlite3_stmt*> sql_prepare_select(sqlite3* db, sql_authorizer& rules, const std::string& query) {
    // The authorizer holds `select` to its rules while the statement is prepared (a statement
    // SQLite prepares anew after a change of the schema has the same text, checked before).
    struct select_mode {
        sql_authorizer& rules;
        explicit select_mode(sql_authorizer& r) : rules(r) { rules.select_mode = true; }
        ~select_mode() { rules.select_mode = false; }
    } mode(rules);
    std::size_t pos = 0;
    auto first = sql_prepare_next(db, rules, query, pos);
    if (!first) return first.err();
    stmt_guard g{*first};
    if (!sql_blank_from(query, pos)) {
        auto rest = sql_prepare_next(db, rules, query, pos);
        if (!rest) return fail(select_one_statement);
        stmt_guard r{*rest};
        if (r.stmt) return fail(select_one_statement);
    }
    if (!g.stmt) return static_cast<sqlite3_stmt*>(nullptr);
    // REINDEX rebuilds indexes yet counts as read-only, and a bare one asks no authorizer.
    if (!sqlite3_stmt_readonly(g.stmt) || first_keyword(sqlite3_sql(g.stmt)) == "REINDEX")
        return fail(select_write_refused);
    sqlite3_stmt* stmt = g.stmt;
    g.stmt = nullptr;
    return stmt;
}

bool sql_blank_from(const std::string& text, std::size_t pos) {
    for (std::size_t i = pos; i < text.size(); ++i) {
        char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != ';') return false;
    }
    return true;
}

result<fs::path> sql_database_path(const std::string& url) {
    if (url.compare(0, std::strlen(url_prefix), url_prefix) != 0)
        return fail("invalid database url: " + url + " (expected \"sqlite:\" and an absolute path)");
    fs::path p(url.substr(std::strlen(url_prefix)));
    if (!p.is_absolute()) return fail("invalid database url: " + url + " (expected \"sqlite:\" and an absolute path)");
    if (url.find('\0') != std::string::npos) return fail("invalid database url: " + url);
    p = p.lexically_normal();
    auto base = app_data_dir();
    if (!base) return base.err();
    fs::path b = base->lexically_normal();
    if (!inside(b, p) || !p.has_filename()) return fail("database path is outside the app data folder: " + p.string());
    return p;
}

result<sql_database_target> sql_database_url(const std::string& url) {
    const std::string_view suffix = sql_read_suffix;
    const bool reader =
        url.size() > suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0;
    auto path = sql_database_path(reader ? url.substr(0, url.size() - suffix.size()) : url);
    if (!path) return path.err();
    return sql_database_target{*path, reader};
}

result<void> sql_prepare_database_file(const fs::path& path, bool may_write) {
    const fs::path folder = path.parent_path();
    auto base = app_data_dir();
    if (!base) return base.err();
    std::error_code ec;
    // Links resolved first: no folder is made anywhere a link would lead outside.
    auto real_base = resolve_existing_part(base->lexically_normal());
    if (!real_base) return real_base.err();
    auto real_folder = resolve_existing_part(folder);
    if (!real_folder) return real_folder.err();
    if (!inside_or_same(*real_base, *real_folder))
        return fail("database path is outside the app data folder: " + path.string());
    if (!may_write) {
        if (!fs::is_regular_file(fs::symlink_status(path, ec)))
            return fail("unable to open database file: " + path.string() + " does not exist");
        return {};
    }
    if (int err = make_private_dirs(folder))
        return fail("unable to create the folder " + folder.string() + ": " + std::generic_category().message(err));
    // Made again now that it exists: a link swapped in meanwhile still cannot lead out.
    fs::path made = fs::canonical(folder, ec);
    if (ec) return fail("unable to resolve " + folder.string() + ": " + ec.message());
    fs::path made_base = fs::canonical(*base, ec);
    if (ec) return fail("unable to resolve " + base->string() + ": " + ec.message());
    if (!inside_or_same(made_base, made)) return fail("database path is outside the app data folder: " + path.string());
    // The file itself is made by SQLite when it is opened (runtime/store/database_file.hpp: the user's
    // alone), never opened here beside its connections.
    return {};
}

}  // namespace mirv
