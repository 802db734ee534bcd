#pragma once
// The read snapshot the program holds on a store in WAL mode, so that no page reaches the file
// unseen.
//
// SQLite copies no frame of the log into the file past the snapshot of a reader that holds a
// read mark, and nothing at all while a reader reads from the file alone. The program keeps one
// such reader on each store it has open (two read-only connections of its own, through the store
// VFS, never checkpointing), and moves it forward hand over hand: the next snapshot is begun on
// the idle connection, the log's frames it may see are read into what is known
// (runtime/store_vfs.hpp), and only then does the older snapshot end. So every page another
// program's checkpoint (or the program's own) can put into the file is a page the program has
// read first, and a restart of the log by another writer only means new frames to read.
//
// It moves whenever the kernel tells of a write into the log or the file (one thread for the
// process waits for that), before the program's own checkpoints, and never while a reading of
// the file after the program's own writes is due (the log must stay as it is until that reading
// has spoken). Another program's RESTART or TRUNCATE checkpoint waits a moment for the move
// within its busy timeout, as it would beside any reader, and loses nothing. The same thread
// judges the file once another program wrote it (runtime/store_judgement.hpp), and again once it
// has held still, so that a file the program cannot explain is said at once, not at the next
// statement.

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "runtime/store_judgement.hpp"

namespace mirv {

// What the thread tells the owner of a pin (on its own thread, holding nothing of the pin's).
struct store_pin_reports {
    // The file was judged after another program's write: its verdict.
    std::function<void(store_verdict)> judged;
    // The store's identity changed through its log (another program restored another store into
    // it through SQLite).
    std::function<void()> identity_changed;
};

class store_pin {
public:
    // Holds a snapshot on the store at `real` (its real path): false-y when the connections could
    // not be opened or no snapshot begun (the file is then unpinned: the caller says so).
    static std::unique_ptr<store_pin> hold(const std::filesystem::path& real, store_pin_reports reports);
    ~store_pin();
    store_pin(const store_pin&) = delete;
    store_pin& operator=(const store_pin&) = delete;

    // Moves the snapshot to the log's end (the log's new frames read first). False when it could
    // not: the older snapshot stays.
    bool move();

    struct state;

private:
    explicit store_pin(std::shared_ptr<state> s) : s_(std::move(s)) {}
    std::shared_ptr<state> s_;
};

}  // namespace mirv
