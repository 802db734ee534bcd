#!/usr/bin/python3
"""Another program on mirv.db (a backup tool, a database viewer, a script) that holds it: opens
the file with Python's own sqlite3 module, begins a transaction, prints "held" on one line once
it holds the file, keeps it until its standard input closes (the test lets go, or ends), then
commits and closes.

    store_holder.py FILE read        a read transaction: a shared lock on a rollback-journal file
    store_holder.py FILE write       BEGIN IMMEDIATE: the reserved lock, or WAL's write lock
    store_holder.py FILE exclusive   BEGIN EXCLUSIVE: nobody else reads or writes it
"""

import sqlite3
import sys

path, how = sys.argv[1], sys.argv[2]
db = sqlite3.connect(path, timeout=5, isolation_level=None)
if how == "read":
    db.execute("BEGIN")
    db.execute("SELECT count(*) FROM tasks").fetchall()
elif how == "write":
    db.execute("BEGIN IMMEDIATE")
elif how == "exclusive":
    db.execute("BEGIN EXCLUSIVE")
else:
    sys.exit(2)
print("held", flush=True)
sys.stdin.read()
db.execute("COMMIT")
db.close()
