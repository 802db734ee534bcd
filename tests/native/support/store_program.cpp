// The program's own open of a store (runtime/store/database_file.hpp), in a process of its own, for
// the tests that need the program killed in the middle of its work, or run elsewhere (in a PID
// namespace of its own) while another program stays on the store:
//
//   store_program FILE write TITLE   opens FILE as the program does (a writer), inserts a task
//                                    titled TITLE into `tasks`, prints "written" and ends at once,
//                                    closing nothing (as a kill leaves it: its WAL keeps the row)
//   store_program FILE run TITLE     the same, then waits for its integrity check, prints
//                                    "written", keeps the connection until a line comes on its
//                                    input, inserts TITLE + " again", closes the connection as the
//                                    program does and prints "closed"
//   store_program FILE once TITLE    opens FILE as the program does, inserts TITLE and closes it
//                                    again ("closed"); a refused open or write prints "refused: "
//                                    and the words
//   store_program FILE talk -        opens FILE as the program does, waits for its integrity check,
//                                    prints "open" and then takes one step per line of its input,
//                                    answering each with one line:
//                                      w TITLE      inserts a task titled TITLE ("ok", or "refused: "
//                                                   and the words)
//                                      n COUNT      inserts COUNT tasks with a long note each, one
//                                                   transaction each ("ok", or "refused: " and the
//                                                   words of the first refused)
//                                      c            copies the WAL into the file and empties it, as
//                                                   the program's full checkpoint does ("ok")
//                                      q            closes the connection as the program does
//                                                   ("closed") and ends
//                                      s            makes the table `tasks` (a new store's schema,
//                                                   in its log) ("ok")
//                                      b / e        BEGIN IMMEDIATE / COMMIT through the program's
//                                                   statement path ("ok", or "refused: " and the
//                                                   words); steps between them are one transaction
//                                      B TITLE      a second connection of the program begins a
//                                                   write transaction and inserts TITLE in it,
//                                                   keeping the write lock ("ok" / "refused: ")
//                                      E            the second connection commits and closes
//                                      r            reads how many tasks there are through the
//                                                   program's read path ("ok N" / "refused: ")
//                                      L K PATH     K writers (each a connection of its own, as
//                                                   the agent's pool has) insert tasks, one
//                                                   transaction each, and a reader reads, all
//                                                   until "S"; answers "ok" once they run
//                                      L K +PREFIX PATH
//                                                   the same, their tasks titled PREFIX W.I! (W the
//                                                   writer, I its count)
//                                      A            how many inserts and reads they had
//                                                   acknowledged so far, how many not, and how
//                                                   many of them still run ("ok N M K": one whose
//                                                   open was refused ends)
//                                      S            stops them, writes the titles of the
//                                                   acknowledged inserts to PATH (one a line) and
//                                                   answers "stopped A R F": acknowledged,
//                                                   refused while another program rewrote the
//                                                   file, and failed otherwise (each failure's
//                                                   words on standard error); the words of every
//                                                   refusal and failure, with how many times each
//                                                   came, go to PATH.words ("N<tab>words" a line)
//                                      t            how the file stands (database_status_of):
//                                                   "ok CONDITION CAUSE" (CAUSE "-" when none)
//                                      z            rests: closes the connection as the program's
//                                                   owners do once nothing runs on it ("ok"); the
//                                                   next step opens the file anew
//                                    As the program's owners of connections do, it rests by itself
//                                    once no step came for a while, opens the file anew at the next
//                                    step, lets go of a connection whose file was replaced or written
//                                    by another program before the next step outside a transaction,
//                                    and, like a page, refuses one write in the words of a replaced
//                                    file once the store it opens is another than the one it wrote
//                                    before ("refused: " and the words), taking up the new one.
//   store_program FILE talknew -     as talk, on a store it makes (the program's open with
//                                    create): no table in it yet
//                                    A refused open prints "refused: " and the words, and ends.
//
// Exit status 0 when done, 1 with the words of the failure on standard error, 2 for a bad call.

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "runtime/store/database_file.hpp"
#include "runtime/store/numbers.hpp"

namespace {

// The write as the program's callers make it: the record's check, then the statement.
std::string insert_titled(sqlite3* db, const char* title) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "INSERT INTO tasks (title) VALUES (?1)", -1, &st, nullptr);
    if (rc != SQLITE_OK) return sqlite3_errmsg(db);
    if (auto may = mirv::database_may_write(db, st); !may) {
        sqlite3_finalize(st);
        return may.error_text();
    }
    sqlite3_bind_text(st, 1, title, -1, SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) return {};
    const std::string refused = mirv::database_failure_text(db, rc);
    return refused.empty() ? sqlite3_errmsg(db) : refused;
}

// A statement as the program's callers run it: the file's judgement first, then the statement to
// its end; "" or the words of the refusal or failure.
std::string run_statement(sqlite3* db, const char* sql, long long* number = nullptr) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        const std::string refused = mirv::database_failure_text(db, rc, true);
        return refused.empty() ? sqlite3_errmsg(db) : refused;
    }
    const bool reading = mirv::database_statement_reads(st);
    if (auto may = mirv::database_may_write(db, st); !may) {
        sqlite3_finalize(st);
        return may.error_text();
    }
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        if (number) *number = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) return {};
    const std::string refused = mirv::database_failure_text(db, rc, reading);
    return refused.empty() ? sqlite3_errmsg(db) : refused;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The connection as the program's owners hold it: opened when a step needs it, let go of when its
// file is no longer the store or another program wrote it (outside a transaction), closed at rest.
// `number` is the store it is on; `known` the one the steps last wrote to (a page's file number).
struct owner {
    const char* file;
    mirv::database_connection& c;
    std::uint64_t number = 0;
    std::uint64_t known = 0;

    // "" when it may run a statement now, else the words of the failed open.
    std::string ready() {
        if (c.db && c.to_let_go() && sqlite3_get_autocommit(c.db)) {
            if (c.stale() || c.moved()) mirv::store_file_left(file, c);
            mirv::close_database_connection(c, true);
        }
        if (c.db) return {};
        mirv::database_open_options options;
        options.may_write = true;
        auto opened = mirv::open_database_file(file, options);
        if (!opened) return mirv::database_open_failure_text(file, opened.err(), false);
        c = std::move(*opened);
        number = mirv::store_file_number(file, c);
        return {};
    }
    // Before a write: the store it opens now is the one written before, or the write is refused
    // once (as a page's statement carrying the old file's number is) and the new one taken up.
    std::string same_store() {
        if (known == 0) known = number;
        if (number == known) return {};
        known = number;
        return mirv::replaced_refusal;
    }
    // Not while another program wrote the file a moment ago (as the program's owners do); `wait`:
    // until it may (a step that asks for the rest).
    void rest(bool wait = false) {
        if (!c.db || !sqlite3_get_autocommit(c.db)) return;
        while (!c.may_rest()) {
            if (!wait) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        mirv::close_database_connection(c, true);
    }
};

// Writers and a reader on connections of their own, until stopped (the "L" and "S" steps).
struct load {
    std::atomic<bool> stop{false};
    std::atomic<int> live{0};
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> acknowledged;
    std::map<std::string, int> words;
    std::string prefix;
    int refused = 0;
    int failed = 0;

    void count(const std::string& title, const std::string& answer) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!answer.empty()) ++words[answer];
        if (answer.empty()) {
            if (!title.empty()) acknowledged.push_back(title);
        } else if (starts_with(answer, mirv::rewriting_refusal) || starts_with(answer, mirv::rewriting_read_refusal)) {
            ++refused;
        } else {
            ++failed;
            std::fprintf(stderr, "store_program: %s: %s\n", title.empty() ? "read" : title.c_str(), answer.c_str());
        }
    }

    void start(const char* file, int writers) {
        stop.store(false);
        mirv::database_open_options options;
        options.may_write = true;
        for (int w = 0; w <= writers; ++w) {
            ++live;
            threads.emplace_back([this, file, w, writers, options] {
                struct ending {
                    std::atomic<int>& live;
                    ~ending() { --live; }
                } ends{live};
                mirv::database_connection conn;
                owner own{file, conn};
                if (const std::string refused = own.ready(); !refused.empty()) {
                    count("open", refused);
                    return;
                }
                const bool reader = w == writers;
                for (int i = 0; !stop.load(); ++i) {
                    // As the program's owners do: a file replaced, or written by another program, is
                    // let go of and opened anew (a failed open is a refusal of this step).
                    if (const std::string refused = own.ready(); !refused.empty()) {
                        count(reader ? "" : "open", refused);
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                    auto* opened = &conn;
                    if (reader) {
                        long long n = 0;
                        count("", run_statement(opened->db, "SELECT count(*) FROM tasks", &n));
                        continue;
                    }
                    const std::string title = prefix.empty()
                                                  ? "写入者" + std::to_string(w) + "-" + std::to_string(i)
                                                  : prefix + std::to_string(w) + "." + std::to_string(i) + "!";
                    const std::string sql =
                        "INSERT INTO tasks (title, note) VALUES ('" + title + "', printf('%.*c', 300, 'n'))";
                    count(title, run_statement(opened->db, sql.c_str()));
                    // A busy program, not one that never lets go: SQLite's locks are not fair, and
                    // writers that take the write lock again the instant they free it starve
                    // another program's writer (its busy handler sleeps between its tries) on a
                    // file system whose commits take longer (btrfs).
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                mirv::close_database_connection(conn);
            });
        }
    }

    std::string finish(const std::string& path) {
        stop.store(true);
        for (auto& t : threads) t.join();
        threads.clear();
        const std::size_t acknowledged_n = acknowledged.size();
        std::ofstream out(path);
        for (const auto& title : acknowledged) out << title << "\n";
        std::ofstream said(path + ".words");
        for (const auto& [text, n] : words) said << n << "\t" << text << "\n";
        acknowledged.clear();
        words.clear();
        const std::string answer =
            "stopped " + std::to_string(acknowledged_n) + " " + std::to_string(refused) + " " + std::to_string(failed);
        refused = failed = 0;
        return answer;
    }
};

// The steps of "talk", one per line of standard input.
int talk(mirv::database_connection& c, const char* file) {
    if (!mirv::wait_database_checked(file, std::chrono::seconds(60))) {
        std::printf("refused: the integrity check did not answer\n");
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    std::string line;
    int step = 0;
    std::optional<mirv::database_connection> second;
    load running;
    std::string load_path;
    owner own{file, c};
    own.number = own.known = mirv::store_file_number(file, c);
    const int rest_ms = static_cast<int>(mirv::store_rest_after.count());
    for (;;) {
        // At rest once nothing came for a while (a step under way, or writers running, keep it).
        pollfd in{0, POLLIN, 0};
        const int ready = ::poll(&in, 1, line.empty() && running.threads.empty() ? rest_ms : -1);
        if (ready == 0) {
            own.rest();
            continue;
        }
        char ch;
        if (ready < 0 || ::read(0, &ch, 1) != 1) break;
        if (ch != '\n') {
            line += ch;
            continue;
        }
        std::string answer = "ok";
        const bool uses_connection = line.rfind("w ", 0) == 0 || line.rfind("n ", 0) == 0 || line == "s" ||
                                     line == "b" || line == "e" || line == "r" || line == "c";
        if (uses_connection) {
            if (const std::string refused = own.ready(); !refused.empty()) {
                std::printf("refused: %s\n", refused.c_str());
                std::fflush(stdout);
                line.clear();
                continue;
            }
        }
        if (line == "z") {
            own.rest(true);
        } else if (line.rfind("w ", 0) == 0) {
            if (const std::string other = own.same_store(); !other.empty())
                answer = "refused: " + other;
            else if (const std::string refused = insert_titled(c.db, line.c_str() + 2); !refused.empty())
                answer = "refused: " + refused;
        } else if (line.rfind("n ", 0) == 0) {
            const int count = std::stoi(line.substr(2));
            for (int i = 0; i < count && answer == "ok"; ++i) {
                const std::string title = "批量 " + std::to_string(++step) + " " + std::string(600, 'x');
                if (const std::string refused = insert_titled(c.db, title.c_str()); !refused.empty())
                    answer = "refused: " + refused;
            }
        } else if (line == "s") {
            if (const std::string refused = run_statement(
                    c.db,
                    "CREATE TABLE IF NOT EXISTS tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL "
                    "DEFAULT '', note TEXT NOT NULL DEFAULT '', done INTEGER NOT NULL DEFAULT 0)");
                !refused.empty())
                answer = "refused: " + refused;
        } else if (line == "b" || line == "e") {
            if (const std::string refused = run_statement(c.db, line == "b" ? "BEGIN IMMEDIATE" : "COMMIT");
                !refused.empty()) {
                answer = "refused: " + refused;
                if (line == "e") (void)run_statement(c.db, "ROLLBACK");
            }
        } else if (line.rfind("B ", 0) == 0) {
            mirv::database_open_options options;
            options.may_write = true;
            auto opened = mirv::open_database_file(file, options);
            if (!opened) {
                answer = "refused: " + opened.error_text();
            } else {
                second = std::move(*opened);
                std::string refused = run_statement(second->db, "BEGIN IMMEDIATE");
                if (refused.empty()) refused = insert_titled(second->db, line.c_str() + 2);
                if (!refused.empty()) answer = "refused: " + refused;
            }
        } else if (line == "E") {
            if (!second) {
                answer = "refused: no second connection";
            } else {
                if (const std::string refused = run_statement(second->db, "COMMIT"); !refused.empty()) {
                    answer = "refused: " + refused;
                    (void)run_statement(second->db, "ROLLBACK");
                }
                mirv::close_database_connection(*second);
                second.reset();
            }
        } else if (line == "r") {
            long long n = 0;
            if (const std::string refused = run_statement(c.db, "SELECT count(*) FROM tasks", &n); !refused.empty())
                answer = "refused: " + refused;
            else
                answer = "ok " + std::to_string(n);
        } else if (line.rfind("L ", 0) == 0) {
            std::istringstream words(line.substr(2));
            int writers = 0;
            words >> writers;
            words.get();
            running.prefix.clear();
            if (words.peek() == '+') {
                words.get();
                words >> running.prefix;
                words.get();
            }
            std::getline(words, load_path);
            running.start(file, writers);
        } else if (line == "A") {
            std::lock_guard<std::mutex> lock(running.mutex);
            answer = "ok " + std::to_string(running.acknowledged.size()) + " " +
                     std::to_string(running.refused + running.failed) + " " + std::to_string(running.live.load());
        } else if (line == "S") {
            answer = running.finish(load_path);
        } else if (line == "t") {
            const mirv::database_status status = mirv::database_status_of(file);
            const char* condition = status.condition == mirv::database_condition::ok          ? "ok"
                                    : status.condition == mirv::database_condition::read_only ? "read_only"
                                    : status.condition == mirv::database_condition::damaged   ? "damaged"
                                                                                              : "unusable";
            answer = std::string("ok ") + condition + " " + (status.cause.empty() ? "-" : status.cause);
        } else if (line == "c") {
            if (auto done = mirv::checkpoint_database(c); !done) answer = "refused: " + done.error_text();
        } else if (line == "q") {
            if (!running.threads.empty()) (void)running.finish(load_path);
            mirv::close_database_connection(c);
            std::printf("closed\n");
            std::fflush(stdout);
            return 0;
        } else {
            answer = "refused: no such step";
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
        line.clear();
    }
    mirv::close_database_connection(c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string command = argv[2];
    if (command != "write" && command != "run" && command != "once" && command != "talk" && command != "talknew")
        return 2;
    mirv::database_open_options options;
    options.may_write = true;
    options.create = command == "talknew";
    if (command == "once") options.busy_timeout_ms = 200;
    auto opened = mirv::open_database_file(argv[1], options);
    if (!opened) {
        if (command == "once" || command == "talk") {
            std::printf("refused: %s\n", opened.error_text().c_str());
            return 0;
        }
        std::fprintf(stderr, "store_program: %s\n", opened.error_text().c_str());
        return 1;
    }
    if (command == "talk" || command == "talknew") return talk(*opened, argv[1]);
    const std::string failed = insert_titled(opened->db, argv[3]);
    if (command == "write") {
        if (!failed.empty()) {
            std::fprintf(stderr, "store_program: %s\n", failed.c_str());
            return 1;
        }
        std::printf("written\n");
        std::fflush(stdout);
        ::_exit(0);
    }
    if (!failed.empty()) std::printf("refused: %s\n", failed.c_str());
    if (command == "run") {
        if (!mirv::wait_database_checked(argv[1], std::chrono::seconds(30))) return 1;
        std::printf("written\n");
        std::fflush(stdout);
        char c = 0;
        while (c != '\n' && ::read(0, &c, 1) > 0) {}
        const std::string again = insert_titled(opened->db, (std::string(argv[3]) + " again").c_str());
        if (!again.empty()) std::printf("refused: %s\n", again.c_str());
    }
    mirv::close_database_connection(*opened);
    std::printf("closed\n");
    std::fflush(stdout);
    return 0;
}
