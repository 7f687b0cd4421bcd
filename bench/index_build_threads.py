#!/usr/bin/env python3
"""The three indexes a first backup walk builds at its end, on a million rows
of the volume table's shape (100 files in each of 10,000 folders), built with
and without SQLite's helper threads, taking turns:

    python3 bench/index_build_threads.py [rows] [rounds]

Python's sqlite3 module calls the same system library as the service."""
import os
import random
import sqlite3
import sys
import tempfile
import time

rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
folder = tempfile.mkdtemp(prefix="vendrel-bench-index-")
db = sqlite3.connect(os.path.join(folder, "volume.db"), isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=NORMAL")
db.execute("CREATE TABLE tb_LocalInfo (local_id INTEGER NOT NULL,local_parent INTEGER NOT NULL,size INTEGER NOT "
           "NULL,type INTEGER NOT NULL,path VARCHAR NOT NULL,mtime INTEGER NOT NULL,op_type INTEGER NOT NULL,remote_id "
           "INTEGER DEFAULT -1,error_code INTEGER DEFAULT 0,ctime INTEGER NOT NULL DEFAULT 0)")
random.seed(1)
batch = []
for i in range(rows):
    if i % 100 == 0:
        parent = random.getrandbits(40) | (1 << 48)
    batch.append((random.getrandbits(40) | (1 << 48), parent, 2, 1, "f%d.txt" % (i % 100), 133e15, 8, 133e15))
db.execute("BEGIN")
db.executemany("INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,ctime) "
               "VALUES(?,?,?,?,?,?,?,?)", batch)
db.execute("COMMIT")
db.execute("CREATE INDEX tb_local_idx1 ON tb_LocalInfo(local_id)")
db.execute("PRAGMA cache_size=-32768")
times = {0: [], 4: []}
for _ in range(rounds):
    for threads in (4, 0):
        db.execute("PRAGMA threads=%d" % threads)
        start = time.monotonic()
        db.execute("CREATE INDEX tb_local_idx2 ON tb_LocalInfo(local_parent)")
        db.execute("CREATE INDEX tb_local_idx3 ON tb_LocalInfo(remote_id)")
        db.execute("CREATE INDEX tb_local_idx4 ON tb_LocalInfo(path)")
        times[threads].append(time.monotonic() - start)
        for name in ("idx2", "idx3", "idx4"):
            db.execute("DROP INDEX tb_local_%s" % name)
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
for name in os.listdir(folder):
    os.remove(os.path.join(folder, name))
os.rmdir(folder)
print("sqlite %s, %d rows, load %s" % (sqlite3.sqlite_version, rows, open("/proc/loadavg").read().split()[0]))
for threads in (4, 0):
    print("threads=%d: %s s" % (threads, " ".join("%.3f" % t for t in sorted(times[threads]))))
