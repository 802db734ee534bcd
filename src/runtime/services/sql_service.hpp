#pragma once
// The "sql" service: the pages' bridge to SQLite files in the per-user folder.
//
//   load    {db: "sqlite:" + absolute path, identify?}
//                                                  -> the db text, used by the other commands;
//                                                     with identify true: {db, file}
//   execute {db, query, values?, file?}            -> [rowsAffected, lastInsertId]
//   select  {db, query, values?, file?}            -> [{column: value, ...}, ...]
//   batch   {db, statements: [{query, values?}], queries?, file?}
//                                                  -> per statement: [rowsAffected, lastInsertId]
//                                                     or its error text
//           (a statement's `query` may be the index of a text in `queries`, so that a text used by
//           many statements crosses the bridge once)
//   close   {db?}                                  -> true
//
// `batch` runs its statements in order, each exactly as its own `execute` call would: no
// transaction of its own, and a statement that fails does not stop the ones after it. A
// `select` answers its rows as JSON text written straight from the statement (raw_json).
// Each connection keeps its single-statement texts prepared (a bounded cache, least recently
// used out, finalized on close); a cached statement is reset after every use.
//
// One connection per (calling window, db text). "sqlite:" + path + "?mode=ro" is a read
// connection to the same file: opened read-only (an existing file only, nothing made), every
// statement of `execute` and `batch` on it must be one SQLite reports read-only (BEGIN, COMMIT
// and ROLLBACK are), so that a page reads the file at one instant inside a transaction of its
// own while its writes go on through its other connection (in WAL a reader holds no writer
// back). A read transaction that a page left open (it went away in the middle) is ended when
// the page loads the connection again. A connection's work runs on its own worker
// thread, first in first out, so the statements of one page run in the order sent and a
// transaction begun in one call stays open for the next (nothing is committed behind the
// page's back). Values bind to `$1`, `$2`, ... by number (a `$N` without a value is NULL).
// Files are opened the one way the agent server opens them too (runtime/store/database_file.hpp: at
// the per-user folder's real path, WAL, a busy timeout, the same user_version read); a write
// the file's record refuses (read-only, damaged, its check not run) answers the refusal text,
// and a connection whose damaged file was set aside opens again on the new file at its place.
// So does one whose file is no longer the one at its path (moved away, deleted, replaced: its
// device and inode), before its next statement outside a transaction of the page; none is made
// there then, and while there is none every statement answers `replaced_refusal`. A
// transaction open meanwhile stays on its file and its writes (and commit) are refused.
//
// Which file: `file` is the number of the file a connection is on (runtime/store/numbers.hpp:
// every file that appears at a store's path gets one of its own, the same for every window's
// connections to it). A statement that carries the number the page read its rows under runs
// only on that file: once the connection has followed the store to another file (or there is
// none), it answers `replaced_refusal` and nothing runs, so an id read from one file is never
// written into another. The pages hear at once when the file at a loaded store's path may have
// changed (its name came or went in its folder, or the folder itself was replaced, or a
// connection let go of a file that left it, or what stood in a log's place and kept the store
// from opening went): the event
// `store_file_event` (payload {}); they ask `load` with identify then.
//
// While the store's record says another program holds it (runtime/store/database_file.hpp: an open
// found it so, and none has got through since), a statement does not wait out the busy timeout:
// it runs without waiting for a lock, and one that a lock kept out answers `busy_refusal`.
//
// Safe forms (their rules are in sql_policy.hpp): `load` opens only files inside the
// per-user folder (no symbolic-link file, no folder that resolves outside it, checked before
// any folder is made); a window that may not `execute` opens only an existing file, read-only,
// and makes nothing; a new file is made readable by the user alone; a file whose user_version
// is above the newest schema this program knows is opened read-only (never written, its
// version never lowered); `select` runs exactly one statement that SQLite reports read-only,
// and no transaction statement, REINDEX or PRAGMA other than the reading ones; ATTACH, DETACH
// and VACUUM INTO are refused on every connection.

#include <memory>
#include <string>

#include "runtime/app.hpp"

namespace mirv {

// Told to every page when the file at a loaded store's path may be another one now, or none.
inline constexpr const char* store_file_event = "mirv://store-file";

class sql_service : public service {
public:
    // How long a statement waits for another connection's lock before failing.
    static constexpr int busy_timeout_ms = 5000;

    struct options {
        // The newest schema version (PRAGMA user_version) of the program's files; 0: no check.
        int newest_schema = 0;
    };

    sql_service();
    explicit sql_service(options opts);
    ~sql_service() override;  // runs every queued statement, then closes the files

    void call(app& a, const ipc_call& call, const std::string& command, ipc_reply reply) override;
    std::vector<std::string> commands() const override;
    // Waits until every connection has run the statements queued to it so far.
    void finish_pending() override;
    // Once the statements queued so far have run, each connection gives back the pages its
    // cache holds and the freed heap goes back to the system: at rest after a large piece of
    // work (the start's backup read the whole store through the page's connection).
    void release_caches();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace mirv
