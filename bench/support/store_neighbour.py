#!/usr/bin/env python3
# Another program beside Mirv's store, with Python's own sqlite3 (the system's SQLite) and
# SQLite's defaults: WAL mode, automatic checkpoint at 1000 pages, synchronous as WAL leaves it,
# no journal size limit. Two ways, each printing one JSON line per event on standard output:
#
#   write SECONDS STORE CONTROL
#       every 20 ms, one row into each of the two files (a table of its own, one autocommit
#       INSERT per file, a connection kept open on each as a writer keeps it), for SECONDS; after
#       each insert, the size of that file's -wal (stat, never opened). Prints
#       {"ticks", "max": [store, control], "late"} at the end ("late": ticks that started more
#       than 20 ms behind their time), and a line with "error" for an insert that failed.
#
#   checkpoint COUNT PACE_MS FILE [FILE ...]
#       COUNT times, PACE_MS apart, PRAGMA wal_checkpoint(TRUNCATE) with a 5 s busy timeout on
#       each FILE in turn (a connection opened for it and closed after, as a tool run by hand
#       does); one line per checkpoint: {"file", "ms", "busy", "log", "done", "error"}.
#
# Standard input closed ends either early.

import json
import os
import sqlite3
import sys
import threading
import time

TICK = 0.020


def say(**what):
    sys.stdout.write(json.dumps(what) + "\n")
    sys.stdout.flush()


def wal_size(path):
    try:
        return os.stat(path + "-wal").st_size
    except FileNotFoundError:
        return 0


def stop_on_eof(stop):
    def watch():
        sys.stdin.read()
        stop.set()

    threading.Thread(target=watch, daemon=True).start()


def write(seconds, paths):
    stop = threading.Event()
    stop_on_eof(stop)
    conns = []
    for p in paths:
        c = sqlite3.connect(p, timeout=5.0, isolation_level=None)
        c.execute("PRAGMA journal_mode=WAL")
        c.execute("CREATE TABLE IF NOT EXISTS neighbour_rows (id INTEGER PRIMARY KEY, at INTEGER, body TEXT)")
        conns.append(c)
    most = [wal_size(p) for p in paths]
    ticks = late = 0
    start = time.monotonic()
    due = start
    while not stop.is_set() and time.monotonic() - start < seconds:
        now = time.monotonic()
        if now - due > TICK:
            late += 1
        for i, (c, p) in enumerate(zip(conns, paths)):
            try:
                c.execute("INSERT INTO neighbour_rows (at, body) VALUES (?, ?)", (int(time.time() * 1000), "x" * 100))
            except sqlite3.Error as e:
                say(error=str(e), file=p, at=round(now - start, 3))
            most[i] = max(most[i], wal_size(p))
        ticks += 1
        if ticks % 50 == 0:
            say(at=round(time.monotonic() - start, 3), wal=[wal_size(p) for p in paths])
        due += TICK
        pause = due - time.monotonic()
        if pause > 0:
            stop.wait(pause)
    for c in conns:
        c.close()
    say(ticks=ticks, max=most, late=late, seconds=round(time.monotonic() - start, 3))


def checkpoint(count, pace_ms, paths):
    stop = threading.Event()
    stop_on_eof(stop)
    for n in range(count):
        if stop.is_set():
            break
        for p in paths:
            t = time.monotonic()
            row, error = None, None
            try:
                c = sqlite3.connect(p, timeout=5.0, isolation_level=None)
                try:
                    row = c.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
                finally:
                    c.close()
            except sqlite3.Error as e:
                error = str(e)
            ms = (time.monotonic() - t) * 1000
            say(
                n=n,
                file=p,
                ms=round(ms, 3),
                busy=row[0] if row else None,
                log=row[1] if row else None,
                done=row[2] if row else None,
                error=error,
            )
        stop.wait(pace_ms / 1000)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(float(sys.argv[2]), sys.argv[3:5])
    elif sys.argv[1] == "checkpoint":
        checkpoint(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:])
    else:
        sys.exit(2)
