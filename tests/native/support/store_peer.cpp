// Another program on a store, for the tests of the one way the program opens its files: it opens
// the file with SQLite as any other program would (a database viewer, a script), does one thing,
// and closes it (or dies in the middle).
//
//   store_peer FILE write TITLE      inserts a task titled TITLE into `tasks`
//   store_peer FILE count TITLE      prints how many tasks are titled TITLE
//   store_peer FILE hold             takes the file's exclusive lock (rollback-journal mode), prints
//                                    "held", keeps it until its input ends, then lets go
//   store_peer FILE read             the same with a read transaction (a backup tool, a viewer: a
//                                    shared lock in rollback-journal mode)
//   store_peer FILE write            the same with a write transaction that has written nothing yet
//                                    (BEGIN IMMEDIATE: the reserved lock, or WAL's write lock)
//   store_peer FILE hold|read|write for MS
//                                    the same, let go of by itself MS milliseconds after "held"
//                                    (a brief lock: a commit, a closing connection); it then
//                                    prints "let go" and ends when its input ends
//   store_peer FILE checkpoint       a read transaction ("held") until a line comes on its input;
//                                    then it ends it, copies the WAL into the file without writing
//                                    anything (a checkpoint, as a viewer or a backup tool runs one),
//                                    prints "checkpointed" and keeps the file open until its input
//                                    ends
//   store_peer FILE live TITLE       as "checkpoint", then, after one more line on its input,
//                                    inserts a task titled TITLE, prints "wrote" and keeps the
//                                    file open until its input ends: a program that stays on the
//                                    store while the program closes and opens it again
//   store_peer FILE rollback TITLE   switches the file to rollback-journal mode, inserts a task
//                                    titled TITLE in a transaction it keeps open ("held": the
//                                    reserved lock, its journal beside the file) until its input
//                                    ends, then commits
//   store_peer FILE exclusive TITLE  the same in WAL mode with the exclusive locking mode: it keeps
//                                    the file's exclusive lock (and no -shm) until it closes
//   store_peer FILE cut              copies the WAL into the file as a checkpoint does, and is
//                                    killed by the system part way: it may not make the file any
//                                    larger than it is (its file size limit), so the first page
//                                    the checkpoint would add ends it, after the pages before it
//                                    (page 1 first) were written and before the WAL index says so.
//                                    Prints "checkpointed" only when the checkpoint added nothing
//   store_peer FILE vacuum           deletes every other task, rebuilds the file (VACUUM, in WAL
//                                    mode: the file shrinks once the log is copied in) and copies
//                                    the WAL into the file, then restarts it (TRUNCATE)
//   store_peer FILE interrupt        changes every task's note in one transaction with a tiny page
//                                    cache (so that changed pages reach the file before the
//                                    commit) and dies before committing: a hot journal is left
//   store_peer FILE talk             opens the file, prints "open" and takes one step per line of
//                                    its input, answering each with one line ("refused: " and
//                                    SQLite's words when a step fails):
//                                      w TITLE      inserts a task titled TITLE ("ok TITLE": the
//                                                   title committed)
//                                      k MODE       PRAGMA wal_checkpoint(MODE), MODE one of PASSIVE,
//                                                   FULL, RESTART, TRUNCATE ("ok BUSY LOG DONE": the
//                                                   pragma's row)
//                                      v            deletes every other task of those the store
//                                                   was made with (titled "任务 …"), rebuilds the
//                                                   file (VACUUM) and copies the WAL into it, then
//                                                   restarts it (PASSIVE, then TRUNCATE) ("ok")
//                                      R OTHER      puts the store OTHER in place of the file's
//                                                   content through SQLite's backup, as the sqlite3
//                                                   shell's .restore does ("ok PAGES")
//                                      u            gives the task in the middle of the table
//                                                   another note of the same length ("ok"): one page
//                                                   of the middle of the file changes
//                                      b / e        begins a read transaction / ends it ("ok")
//                                      q            closes the file ("closed") and ends
//
// And, without SQLite, what a person's tools do to the file (each prints what it did and ends):
//   store_peer FILE pieces FROM BYTES MS
//                                    writes FROM over FILE in place (truncated first, as cp does) in
//                                    pieces of BYTES, pausing MS milliseconds after each (a slow
//                                    disk, a USB stick, a network file system): "copied N"
//   store_peer FILE half FROM        truncates FILE and writes the first half of FROM into it (a
//                                    copy stopped half way), page-aligned and at least one page:
//                                    "copied N of M"
//
// Exit status 0 when done, 1 with SQLite's words on standard error when not, 2 for a bad call.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int failed(sqlite3* db, const char* what) {
    std::fprintf(stderr, "store_peer: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no connection");
    sqlite3_close(db);
    return 1;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A word to the test on standard output, at once.
void say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

// Waits for a line on standard input (or its end).
void wait_line() {
    char c = 0;
    while (c != '\n' && ::read(0, &c, 1) > 0) {}
}

// Waits for the end of standard input.
void wait_end() {
    char c;
    while (::read(0, &c, 1) > 0) {}
}

bool insert_titled(sqlite3* db, const char* title) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO tasks (title) VALUES (?1)", -1, &st, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_text(st, 1, title, -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

// The whole of `path` (empty when it cannot be read).
bool read_whole(const char* path, std::string* out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0;
}

// Writes `bytes` over `path` in place (truncated first), in pieces of `piece` bytes with `pause_ms`
// after each.
bool write_over(const char* path, const std::string& bytes, std::size_t piece, long pause_ms) {
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        at += n;
        if (pause_ms > 0) {
            const timespec pause{pause_ms / 1000, (pause_ms % 1000) * 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    return ::close(fd) == 0;
}

// What a person's tools do to the file, without SQLite ("pieces", "half").
int by_hand(int argc, char** argv) {
    const std::string command = argv[2];
    std::string bytes;
    if (argc < 4 || !read_whole(argv[3], &bytes)) return 2;
    if (command == "pieces" && argc == 6) {
        const long piece = std::strtol(argv[4], nullptr, 10);
        if (piece <= 0 ||
            !write_over(argv[1], bytes, static_cast<std::size_t>(piece), std::strtol(argv[5], nullptr, 10)))
            return 1;
        std::printf("copied %zu\n", bytes.size());
        return 0;
    }
    if (command == "half" && argc == 4) {
        // The page size from the header (a big-endian 16-bit number at 16; 1 means 65536).
        std::size_t page = bytes.size() >= 18
                               ? (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17])
                               : 0;
        if (page == 1) page = 65536;
        if (page == 0) page = 4096;
        std::size_t part = std::max(page, bytes.size() / 2 / page * page);
        part = std::min(part, bytes.size());
        if (!write_over(argv[1], bytes.substr(0, part), part, 0)) return 1;
        std::printf("copied %zu of %zu\n", part, bytes.size());
        return 0;
    }
    return 2;
}

// One step of "talk": its answer.
std::string talk_step(sqlite3* db, const std::string& line) {
    const auto refused = [db] { return std::string("refused: ") + sqlite3_errmsg(db); };
    if (line.rfind("w ", 0) == 0) {
        const std::string title = line.substr(2);
        return insert_titled(db, title.c_str()) ? "ok " + title : refused();
    }
    if (line.rfind("k ", 0) == 0) {
        const std::string mode = line.substr(2);
        if (mode != "PASSIVE" && mode != "FULL" && mode != "RESTART" && mode != "TRUNCATE")
            return "refused: no such mode";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, ("PRAGMA wal_checkpoint(" + mode + ")").c_str(), -1, &st, nullptr) != SQLITE_OK)
            return refused();
        std::string answer;
        if (sqlite3_step(st) == SQLITE_ROW)
            answer = "ok " + std::to_string(sqlite3_column_int(st, 0)) + " " +
                     std::to_string(sqlite3_column_int(st, 1)) + " " + std::to_string(sqlite3_column_int(st, 2));
        else
            answer = refused();
        sqlite3_finalize(st);
        return answer;
    }
    if (line == "v") {
        if (!exec(db, "DELETE FROM tasks WHERE title LIKE '任务 %' AND id % 2 = 0") || !exec(db, "VACUUM") ||
            !exec(db, "PRAGMA wal_checkpoint(PASSIVE)") || !exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"))
            return refused();
        return "ok";
    }
    if (line.rfind("R ", 0) == 0) {
        sqlite3* from = nullptr;
        if (sqlite3_open_v2(line.c_str() + 2, &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(from);
            return "refused: cannot open " + line.substr(2);
        }
        sqlite3_backup* backup = sqlite3_backup_init(db, "main", from, "main");
        if (!backup) {
            sqlite3_close(from);
            return refused();
        }
        // Held off by another connection's lock: tried again, for a few seconds as a busy timeout.
        int rc, busy = 0;
        while (((rc = sqlite3_backup_step(backup, 100)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
               busy < 250)
            if (rc != SQLITE_OK) {
                ++busy;
                sqlite3_sleep(20);
            }
        const int pages = sqlite3_backup_pagecount(backup);
        sqlite3_backup_finish(backup);
        sqlite3_close(from);
        return rc == SQLITE_DONE ? "ok " + std::to_string(pages) : refused();
    }
    if (line == "u")
        return exec(db,
                    "UPDATE tasks SET note = printf('%.*c', length(note), 'y') WHERE id = "
                    "(SELECT (min(id) + max(id)) / 2 FROM tasks)")
                   ? "ok"
                   : refused();
    if (line == "b") return exec(db, "BEGIN; SELECT count(*) FROM sqlite_master") ? "ok" : refused();
    if (line == "e") return exec(db, "COMMIT") ? "ok" : refused();
    return "refused: no such step";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string command = argv[2];
    if (command == "pieces" || command == "half") return by_hand(argc, argv);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return failed(db, "open");
    sqlite3_busy_timeout(db, 5000);

    if ((command == "write" || command == "count") && argc == 4) {
        const char* sql = command == "write" ? "INSERT INTO tasks (title) VALUES (?1)"
                                             : "SELECT count(*) FROM tasks WHERE title = ?1";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return failed(db, "prepare");
        sqlite3_bind_text(st, 1, argv[3], -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) std::printf("%d\n", sqlite3_column_int(st, 0));
        sqlite3_finalize(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failed(db, command.c_str());
        return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
    }
    const char* begin = command == "hold"    ? "BEGIN EXCLUSIVE"
                        : command == "read"  ? "BEGIN; SELECT count(*) FROM sqlite_master"
                        : command == "write" ? "BEGIN IMMEDIATE"
                                             : nullptr;
    const bool brief = argc == 5 && std::strcmp(argv[3], "for") == 0;
    if (begin && (argc == 3 || brief)) {
        if (!exec(db, begin)) return failed(db, "begin");
        say("held");
        if (brief) {
            const long ms = std::strtol(argv[4], nullptr, 10);
            const timespec pause{ms / 1000, (ms % 1000) * 1'000'000};
            ::nanosleep(&pause, nullptr);
            if (!exec(db, "COMMIT")) return failed(db, "commit");
            say("let go");
            wait_end();
            return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
        }
        wait_end();
        if (!exec(db, "COMMIT")) return failed(db, "commit");
        return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
    }
    if ((command == "checkpoint" && argc == 3) || (command == "live" && argc == 4)) {
        if (!exec(db, "BEGIN; SELECT count(*) FROM sqlite_master")) return failed(db, "begin");
        say("held");
        wait_line();
        if (!exec(db, "COMMIT") || !exec(db, "PRAGMA wal_checkpoint(PASSIVE)")) return failed(db, "checkpoint");
        say("checkpointed");
        if (command == "live") {
            wait_line();
            if (!insert_titled(db, argv[3])) return failed(db, "write");
            say("wrote");
        }
        wait_end();
        return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
    }
    if ((command == "rollback" || command == "exclusive") && argc == 4) {
        const char* mode = command == "rollback" ? "PRAGMA journal_mode=DELETE" : "PRAGMA locking_mode=EXCLUSIVE";
        if (!exec(db, mode)) return failed(db, "mode");
        if (command == "rollback" && !exec(db, "BEGIN IMMEDIATE")) return failed(db, "begin");
        if (!insert_titled(db, argv[3])) return failed(db, "write");
        say("held");
        wait_end();
        if (command == "rollback" && !exec(db, "COMMIT")) return failed(db, "commit");
        return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
    }
    if (command == "cut" && argc == 3) {
        struct stat st {};
        if (::stat(argv[1], &st) != 0) return failed(db, "stat");
        // No core file of the ending, and no write that makes the file larger.
        const rlimit none{0, 0};
        const rlimit size{static_cast<rlim_t>(st.st_size), static_cast<rlim_t>(st.st_size)};
        if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_FSIZE, &size) != 0) return failed(db, "limit");
        if (!exec(db, "PRAGMA wal_checkpoint(PASSIVE)")) return failed(db, "checkpoint");
        say("checkpointed");
        return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
    }
    if (command == "vacuum" && argc == 3) {
        if (!exec(db, "DELETE FROM tasks WHERE id % 2 = 0") || !exec(db, "VACUUM") ||
            !exec(db, "PRAGMA wal_checkpoint(PASSIVE)") || !exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"))
            return failed(db, "vacuum");
        return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
    }
    if (command == "talk" && argc == 3) {
        say("open");
        std::string line;
        for (char c; ::read(0, &c, 1) == 1;) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line == "q") break;
            say(talk_step(db, line).c_str());
            line.clear();
        }
        const bool closed = sqlite3_close(db) == SQLITE_OK;
        say(closed ? "closed" : "not closed");
        return closed ? 0 : 1;
    }
    if (command == "interrupt" && argc == 3) {
        if (!exec(db, "PRAGMA cache_size = 2") || !exec(db, "BEGIN") ||
            !exec(db, "UPDATE tasks SET note = printf('%.*c', 200, 'y')"))
            return failed(db, "interrupt");
        // Dies with the transaction open: the journal stays, hot, beside pages already changed.
        std::fflush(nullptr);
        ::_exit(0);
    }
    sqlite3_close(db);
    return 2;
}
