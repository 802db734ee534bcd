// The program's own open of a store (runtime/database_file.hpp), in a process of its own, for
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
//
// Exit status 0 when done, 1 with the words of the failure on standard error, 2 for a bad call.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/database_file.hpp"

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

// The steps of "talk", one per line of standard input.
int talk(mirv::database_connection& c, const char* file) {
    if (!mirv::wait_database_checked(file, std::chrono::seconds(60))) return 1;
    std::printf("open\n");
    std::fflush(stdout);
    std::string line;
    int step = 0;
    for (char ch; ::read(0, &ch, 1) == 1;) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        std::string answer = "ok";
        if (line.rfind("w ", 0) == 0) {
            if (const std::string refused = insert_titled(c.db, line.c_str() + 2); !refused.empty())
                answer = "refused: " + refused;
        } else if (line.rfind("n ", 0) == 0) {
            const int count = std::stoi(line.substr(2));
            for (int i = 0; i < count && answer == "ok"; ++i) {
                const std::string title = "批量 " + std::to_string(++step) + " " + std::string(600, 'x');
                if (const std::string refused = insert_titled(c.db, title.c_str()); !refused.empty())
                    answer = "refused: " + refused;
            }
        } else if (line == "c") {
            if (sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
                answer = std::string("refused: ") + sqlite3_errmsg(c.db);
        } else if (line == "q") {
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
    if (command != "write" && command != "run" && command != "once" && command != "talk") return 2;
    mirv::database_open_options options;
    options.may_write = true;
    if (command == "once") options.busy_timeout_ms = 200;
    auto opened = mirv::open_database_file(argv[1], options);
    if (!opened) {
        if (command == "once") {
            std::printf("refused: %s\n", opened.error_text().c_str());
            return 0;
        }
        std::fprintf(stderr, "store_program: %s\n", opened.error_text().c_str());
        return 1;
    }
    if (command == "talk") return talk(*opened, argv[1]);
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
