// The program's own open of a store (runtime/database_file.hpp), in a process of its own, for
// the tests that need the program killed in the middle of its work:
//
//   store_program FILE write TITLE   opens FILE as the program does (a writer), inserts a task
//                                    titled TITLE into `tasks`, prints "written" and ends at once,
//                                    closing nothing (as a kill leaves it: its WAL keeps the row)
//
// Exit status 0 when done, 1 with the words of the failure on standard error, 2 for a bad call.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/database_file.hpp"

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[2]) != "write") return 2;
    mirv::database_open_options options;
    options.may_write = true;
    auto opened = mirv::open_database_file(argv[1], options);
    if (!opened) {
        std::fprintf(stderr, "store_program: %s\n", opened.error_text().c_str());
        return 1;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(opened->db, "INSERT INTO tasks (title) VALUES (?1)", -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "store_program: %s\n", sqlite3_errmsg(opened->db));
        return 1;
    }
    sqlite3_bind_text(st, 1, argv[3], -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "store_program: %s\n", sqlite3_errmsg(opened->db));
        return 1;
    }
    std::printf("written\n");
    std::fflush(stdout);
    ::_exit(0);
}
