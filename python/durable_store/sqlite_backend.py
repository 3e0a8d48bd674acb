"""The SQLite backend: one file, WAL, a versioned schema.

Every write is one short transaction opened with BEGIN IMMEDIATE, so a
writer waits for the write lock up front instead of failing half-way; a busy
file is waited for (SQLite's busy handler, then our own back-off) up to the
URL's ``timeout``, and only then reported, as a StoreError naming the store.
Readers never wait for writers (WAL).  ``PRAGMA data_version`` tells a
connection, without reading a table, whether any other connection has
committed since it last looked: that is the cost of staying current when
nothing changed.

Durability: ``synchronous=NORMAL`` (the default) makes every committed
write survive the death of the process (SIGKILL included) and never lets a
crash corrupt the file; a power cut may lose the last moments of writes.
``?synchronous=full`` syncs the write-ahead log at every commit, so a write
survives a power cut too, at about 0.2-1 ms per write on a local disk.
"""

import os
import sqlite3
import time

from .changes import Changes, Snapshot
from .codec import key_bytes as _kb, key_text as _kt
from .errors import StoreError

SCHEMA = 1
APP_ID = 0x51564D31          # "QVM1" in the file header: this file is ours
_TOMBSTONES_MAX = 20_000     # removal records kept before the oldest are folded into "floor"
_EVENT_TRIM_EVERY = 512

_DDL = """
CREATE TABLE meta(ns TEXT NOT NULL, k TEXT NOT NULL, v, PRIMARY KEY(ns, k)) WITHOUT ROWID;
CREATE TABLE kv(ns TEXT NOT NULL, kind TEXT NOT NULL, key BLOB NOT NULL, pos INTEGER NOT NULL,
                mod INTEGER NOT NULL, hash TEXT, val BLOB NOT NULL, PRIMARY KEY(ns, kind, key));
CREATE INDEX kv_mod ON kv(ns, mod);
CREATE INDEX kv_pos ON kv(ns, kind, pos);
CREATE TABLE sem(seq INTEGER PRIMARY KEY, ns TEXT NOT NULL, doc BLOB, val BLOB NOT NULL);
CREATE INDEX sem_ns ON sem(ns, seq);
CREATE TABLE gone(ns TEXT NOT NULL, kind TEXT NOT NULL, key BLOB NOT NULL, seq INTEGER NOT NULL,
                  PRIMARY KEY(ns, kind, key));
CREATE INDEX gone_seq ON gone(ns, seq);
CREATE TABLE events(id INTEGER PRIMARY KEY AUTOINCREMENT, ns TEXT NOT NULL, time REAL NOT NULL,
                    key TEXT, answer TEXT, source TEXT, route TEXT, path TEXT, is_new INTEGER);
CREATE INDEX events_ns ON events(ns, id);
INSERT INTO meta VALUES ('', 'seq', 0);
"""


def _busy(e):
    code = getattr(e, "sqlite_errorcode", None)
    if code is not None:
        return code & 0xFF in (sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED)
    msg = str(e)
    return "locked" in msg or "busy" in msg


class SQLiteBackend:
    kind = "sqlite"
    poll_window = 0.0   # data_version costs about 2 us: look at every read

    def __init__(self, url):
        self.url = url
        self.ns = url.namespace
        self.name = url.display
        self._timeout = url.timeout
        self._events_max = url.events_max
        self._events_added = 0
        self._dv = None
        path = url.path
        parent = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(parent):
            raise StoreError("memory store %s: folder %s does not exist" % (self.name, parent))
        if os.path.exists(path) and not os.path.isfile(path):
            raise StoreError("memory store %s: %s is not a file" % (self.name, path))
        try:
            self.db = sqlite3.connect(path, timeout=min(self._timeout, 5.0), isolation_level=None,
                                      check_same_thread=False, cached_statements=64)
        except sqlite3.Error as e:
            raise self._error(e, "cannot open") from None
        try:
            self._retry(self._open_schema)
            self._retry(lambda: self._x("PRAGMA journal_mode=WAL"))
            self._x("PRAGMA synchronous=%s" % url.synchronous)
            self._x("PRAGMA mmap_size=%d" % (1 << 30))   # reads of a large memory go through the page cache
            self._x("PRAGMA cache_size=-65536")           # 64 MiB
        except BaseException:
            self.db.close()
            raise

    # -- errors and retries ----------------------------------------------------

    def _error(self, e, what="failed"):
        if isinstance(e, StoreError):
            return e
        msg = str(e)
        if type(e) is sqlite3.DatabaseError or "not a database" in msg or "malformed" in msg:
            return StoreError("memory store %s is damaged or not a qorvane memory file (%s)" % (self.name, msg))
        if _busy(e):
            return StoreError("memory store %s stayed busy for %g s (another process holds its write lock)"
                              % (self.name, self._timeout))
        return StoreError("memory store %s: %s (%s)" % (self.name, what, msg))

    def _retry(self, fn):
        deadline = time.monotonic() + self._timeout
        delay = 0.002
        while True:
            try:
                return fn()
            except sqlite3.Error as e:
                if self.db.in_transaction:
                    try:
                        self.db.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass
                if _busy(e) and time.monotonic() < deadline:
                    time.sleep(delay)
                    delay = min(delay * 2, 0.05)
                    continue
                raise self._error(e) from None

    def _x(self, sql, args=()):
        return self.db.execute(sql, args)

    def _write(self, fn):
        """fn(seq) inside BEGIN IMMEDIATE ... COMMIT, with the next sequence number."""
        def txn():
            self._x("BEGIN IMMEDIATE")
            try:
                r = fn()
                self._x("COMMIT")
            except BaseException:
                if self.db.in_transaction:
                    self._x("ROLLBACK")
                raise
            return r
        return self._retry(txn)

    def _next_seq(self):
        return self._x("UPDATE meta SET v = v + 1 WHERE ns = '' AND k = 'seq' RETURNING v").fetchone()[0]

    # -- opening ----------------------------------------------------------------

    def _open_schema(self):
        app = self._x("PRAGMA application_id").fetchone()[0]
        ver = self._x("PRAGMA user_version").fetchone()[0]
        objects = self._x("SELECT count(*) FROM sqlite_master").fetchone()[0]
        if app == APP_ID:
            self._check_version(ver)
            return
        if app != 0 or objects:
            raise StoreError("memory store %s: the file holds other data, not a qorvane memory; "
                             "nothing was changed" % self.name)
        self._x("BEGIN IMMEDIATE")
        try:
            # another process may have created it while we waited for the lock
            if self._x("PRAGMA application_id").fetchone()[0] == APP_ID:
                self._x("COMMIT")
                self._check_version(self._x("PRAGMA user_version").fetchone()[0])
                return
            for stmt in _DDL.strip().split(";"):
                if stmt.strip():
                    self._x(stmt)
            self._x("PRAGMA application_id=%d" % APP_ID)
            self._x("PRAGMA user_version=%d" % SCHEMA)
            self._x("COMMIT")
        except BaseException:
            if self.db.in_transaction:
                self._x("ROLLBACK")
            raise

    def _check_version(self, ver):
        if ver > SCHEMA:
            raise StoreError("memory store %s has schema version %d, newer than this qorvane understands (%d); "
                             "upgrade qorvane or use another store" % (self.name, ver, SCHEMA))
        if ver < SCHEMA:
            raise StoreError("memory store %s has schema version %d, which this qorvane cannot read"
                             % (self.name, ver))

    # -- meta -----------------------------------------------------------------

    def meta_get(self, k):
        row = self._retry(lambda: self._x("SELECT v FROM meta WHERE ns = ? AND k = ?", (self.ns, k)).fetchone())
        return row[0] if row else None

    def meta_set(self, k, v):
        def fn():
            if v is None:
                self._x("DELETE FROM meta WHERE ns = ? AND k = ?", (self.ns, k))
            else:
                self._x("INSERT OR REPLACE INTO meta VALUES (?, ?, ?)", (self.ns, k, v))
        self._write(fn)

    # -- reading ----------------------------------------------------------------

    def _changes(self, since):
        ns = self.ns
        seq = self._x("SELECT v FROM meta WHERE ns = '' AND k = 'seq'").fetchone()[0]
        floor = self._x("SELECT v FROM meta WHERE ns = ? AND k = 'floor'", (ns,)).fetchone()
        if since > seq or (floor and since < floor[0]):
            return Changes(seq, reset=True)
        if since == seq:
            return Changes(seq, sem_min=self._sem_min())
        kv = [(kind, _kt(key), pos, mod, val) for kind, key, pos, mod, val in self._x(
            "SELECT kind, key, pos, mod, val FROM kv WHERE ns = ? AND mod > ? ORDER BY mod", (ns, since))]
        sem = self._x("SELECT seq, val FROM sem WHERE ns = ? AND seq > ? ORDER BY seq", (ns, since)).fetchall()
        gone = [(kind, _kt(key)) for kind, key in self._x(
            "SELECT kind, key FROM gone WHERE ns = ? AND seq > ?", (ns, since))]
        return Changes(seq, False, kv, sem, gone, self._sem_min())

    def _sem_min(self):
        return self._x("SELECT min(seq) FROM sem WHERE ns = ?", (self.ns,)).fetchone()[0]

    def changes(self, since):
        def fn():
            if self.db.in_transaction:
                return self._changes(since)
            self._x("BEGIN")
            try:
                return self._changes(since)
            finally:
                self._x("COMMIT")
        return self._retry(fn)

    def poll(self, since):
        """Changes after ``since``, or None when no other connection has committed."""
        def fn():
            dv = self._x("PRAGMA data_version").fetchone()[0]
            if dv == self._dv:
                return None
            self._x("BEGIN")
            try:
                ch = self._changes(since)
            finally:
                self._x("COMMIT")
            self._dv = dv
            return ch
        return self._retry(fn)

    def load(self, unpack, unpack_sem):
        """A Snapshot, each value decoded by ``unpack`` (``unpack_sem`` for
        semantic entries) as its row is read, so no second copy of the stored
        bytes is ever held."""
        def read():
            seq = self._x("SELECT v FROM meta WHERE ns = '' AND k = 'seq'").fetchone()[0]
            kv = [(kind, _kt(key), unpack(val)) for kind, key, val in self._x(
                "SELECT kind, key, val FROM kv WHERE ns = ? ORDER BY kind, pos", (self.ns,))]
            seqs, entries = [], []
            add_seq, add_entry = seqs.append, entries.append
            for s, val in self._x("SELECT seq, val FROM sem WHERE ns = ? ORDER BY seq", (self.ns,)):
                add_seq(s)
                add_entry(unpack_sem(val))
            return Snapshot(seq, kv, seqs, entries)

        def fn():
            if self.db.in_transaction:  # called by a planner under the write lock
                return read()
            self._dv = self._x("PRAGMA data_version").fetchone()[0]
            self._x("BEGIN")
            try:
                return read()
            finally:
                self._x("COMMIT")
        return self._retry(fn)

    # -- writing ----------------------------------------------------------------

    def _upsert(self, kind, key, blob, seq, doc_hash=None):
        self._x("INSERT INTO kv(ns, kind, key, pos, mod, hash, val) VALUES (?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(ns, kind, key) DO UPDATE SET mod = excluded.mod, hash = excluded.hash, "
                "val = excluded.val", (self.ns, kind, _kb(key), seq, seq, doc_hash, blob))
        self._x("DELETE FROM gone WHERE ns = ? AND kind = ? AND key = ?", (self.ns, kind, _kb(key)))

    def _tombstone(self, kind, key, seq):
        self._x("INSERT OR REPLACE INTO gone VALUES (?, ?, ?, ?)", (self.ns, kind, _kb(key), seq))

    def _prune_tombstones(self):
        n = self._x("SELECT count(*) FROM gone WHERE ns = ?", (self.ns,)).fetchone()[0]
        if n <= _TOMBSTONES_MAX:
            return
        cut = self._x("SELECT seq FROM gone WHERE ns = ? ORDER BY seq LIMIT 1 OFFSET ?",
                      (self.ns, n - _TOMBSTONES_MAX // 2)).fetchone()[0]
        self._x("DELETE FROM gone WHERE ns = ? AND seq <= ?", (self.ns, cut))
        self._x("INSERT OR REPLACE INTO meta VALUES (?, 'floor', ?)", (self.ns, cut))

    def put(self, kind, key, blob, since):
        def fn():
            self._upsert(kind, key, blob, self._next_seq())
            return self._changes(since)
        return self._write(fn)

    def put_many(self, kind, items, since):
        """[(key, blob)] in one transaction, each with its own number, in order."""
        def fn():
            for key, blob in items:
                self._upsert(kind, key, blob, self._next_seq())
            return self._changes(since)
        return self._write(fn)

    def sem_extend(self, rows, cap, since):
        """[(blob, dockey)] appended in one transaction; ([seqs], changes)."""
        def fn():
            ns = self.ns
            seqs = []
            for blob, dockey in rows:
                seq = self._next_seq()
                self._x("INSERT INTO sem(seq, ns, doc, val) VALUES (?, ?, ?, ?)",
                        (seq, ns, None if dockey is None else _kb(dockey), blob))
                seqs.append(seq)
            n = self._x("SELECT count(*) FROM sem WHERE ns = ?", (ns,)).fetchone()[0]
            if n > cap:
                self._x("DELETE FROM sem WHERE seq IN (SELECT seq FROM sem WHERE ns = ? ORDER BY seq LIMIT ?)",
                        (ns, n - max(cap, 0)))
            return seqs, self._changes(since)
        return self._write(fn)

    def delete(self, kind, key, since):
        def fn():
            seq = self._next_seq()
            if self._x("DELETE FROM kv WHERE ns = ? AND kind = ? AND key = ?", (self.ns, kind, _kb(key))).rowcount:
                self._tombstone(kind, key, seq)
                self._prune_tombstones()
            return self._changes(since)
        return self._write(fn)

    def sem_append(self, blob, dockey, tag, cap, since):
        """Appends unless the entry's document has changed from ``tag`` (its
        hash as the asker saw it); trims to ``cap``.  (seq or None, changes)."""
        def fn():
            ns = self.ns
            doc = None if dockey is None else _kb(dockey)
            if doc is not None:
                row = self._x("SELECT hash FROM kv WHERE ns = ? AND kind = 'd' AND key = ?", (ns, doc)).fetchone()
                if ((row[0] or "") if row else "") != tag:
                    return None, self._changes(since)
            seq = self._next_seq()
            self._x("INSERT INTO sem(seq, ns, doc, val) VALUES (?, ?, ?, ?)", (seq, ns, doc, blob))
            n = self._x("SELECT count(*) FROM sem WHERE ns = ?", (ns,)).fetchone()[0]
            if n > cap:
                self._x("DELETE FROM sem WHERE seq IN (SELECT seq FROM sem WHERE ns = ? ORDER BY seq LIMIT ?)",
                        (ns, n - max(cap, 0)))
            return seq, self._changes(since)
        return self._write(fn)

    def replace_doc(self, dockey, blob, new_hash, since, planner):
        """Stores a document record; ``planner(changes)`` is called under the
        write lock with what changed since ``since`` and returns the plan
        (see store.DocPlan) of what the old version's memories become."""
        def fn():
            pre = self._changes(since)
            plan = planner(pre)
            seq = self._next_seq()
            self._upsert("d", dockey, blob, seq, new_hash)
            if plan is not None:
                self._apply_plan(plan, new_hash, seq)
            return plan, self._changes(pre.seq)
        return self._write(fn)

    def _apply_plan(self, plan, new_hash, seq):
        ns = self.ns
        for s in plan.drop_sem:
            if self._x("DELETE FROM sem WHERE seq = ? AND ns = ?", (s, ns)).rowcount:
                self._tombstone("s", str(s), seq)
        if plan.old_hash:
            for qsha in plan.keep_exact:
                old = self._x("SELECT val FROM kv WHERE ns = ? AND kind = 'e' AND key = ?",
                              (ns, _kb(plan.old_hash + "|" + qsha))).fetchone()
                new_key = new_hash + "|" + qsha
                if old and not self._x("SELECT 1 FROM kv WHERE ns = ? AND kind = 'e' AND key = ?",
                                       (ns, _kb(new_key))).fetchone():
                    self._upsert("e", new_key, old[0], seq)
            if not plan.old_hash_shared:
                for key in plan.exact_old:
                    if self._x("DELETE FROM kv WHERE ns = ? AND kind = 'e' AND key = ?", (ns, _kb(key))).rowcount:
                        self._tombstone("e", key, seq)
        self._prune_tombstones()

    def record_event(self, key, answer, source, route, path, is_new, when):
        if self._events_max <= 0:
            return

        def fn():
            self._x("INSERT INTO events(ns, time, key, answer, source, route, path, is_new) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", (self.ns, when, key, answer, source, route, path, is_new))
        self._retry(fn)
        self._events_added += 1
        if self._events_added % _EVENT_TRIM_EVERY == 0:
            self._retry(lambda: self._x(
                "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE ns = ? ORDER BY id DESC "
                "LIMIT -1 OFFSET ?)", (self.ns, self._events_max)))

    def clear(self):
        def fn():
            ns = self.ns
            seq = self._next_seq()
            for table in ("kv", "sem", "gone", "events"):
                self._x("DELETE FROM %s WHERE ns = ?" % table, (ns,))
            self._x("DELETE FROM meta WHERE ns = ? AND k != 'floor'", (ns,))
            self._x("INSERT OR REPLACE INTO meta VALUES (?, 'floor', ?)", (ns, seq))
        self._write(fn)

    # -- looking ----------------------------------------------------------------

    def events(self, limit=None):
        sql = "SELECT key, answer, source, route, path, is_new, time FROM events WHERE ns = ? ORDER BY id"
        rows = self._retry(lambda: self._x(sql, (self.ns,)).fetchall())
        return rows[-limit:] if limit else rows

    def stats(self):
        def fn():
            n_events = self._x("SELECT count(*) FROM events WHERE ns = ?", (self.ns,)).fetchone()[0]
            return {"events": n_events,
                    "file": self.url.path,
                    "bytes": os.path.getsize(self.url.path),
                    "journal_mode": self._x("PRAGMA journal_mode").fetchone()[0],
                    "synchronous": self.url.synchronous.lower()}
        return self._retry(fn)

    def integrity_check(self):
        rows = self._retry(lambda: self._x("PRAGMA integrity_check").fetchall())
        return "ok" if rows == [("ok",)] else "; ".join(r[0] for r in rows[:5])

    def schema_version(self):
        return self._retry(lambda: self._x("PRAGMA user_version").fetchone()[0])

    def close(self):
        try:
            self.db.close()
        except sqlite3.Error:
            pass
