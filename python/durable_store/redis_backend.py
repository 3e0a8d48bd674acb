"""The Redis backend: one memory shared by many processes and machines.

Every write is one Lua script, so it is atomic for every other client, and
it returns what changed since the writer last looked, so the writer's view
stays in the server's order.  A reader asks "what changed since N" with one
round trip (one script); when nothing did, the reply is the counter alone.
That check, the writes and the event log go over one connection of the
backend's own, outside redis-py's pool; an event is sent without waiting
for its reply (read with the next command), so an ask that only reads
costs one round trip.  Loading a whole namespace reads the semantic entries
a few requests ahead and decodes each reply while the next ones arrive.

Keys, all under ``qv:{NAMESPACE}:`` (one hash slot):

    meta            hash: schema, seq (the write counter), floor, space
    kv:d kv:e kv:c  hash: document / exact / correction key -> "pos|value"
    mod             zset: "d:key" / "e:key" / "c:key" scored by last write
    dochash         hash: document key -> its "hash" (read by the scripts)
    sem             hash: seq -> semantic entry
    semseq          zset: seq scored by seq (the order of semantic memory)
    semdoc          hash: seq -> document key of the entry
    gone            zset: "kind:key" of removed entries, scored by removal
    events          stream: the event log, trimmed to the newest N

Durability is the server's: run redis-server with ``appendonly yes``
(``appendfsync everysec`` loses at most a second of writes to a power cut or
a server crash; ``always`` loses none).
"""

import operator
import os
import threading
import time

from .changes import Changes, Snapshot
from .codec import key_bytes as _kb
from .errors import StoreError, scrub

SCHEMA = 1
_CHUNK = 1000       # semantic entries per read at load time
_IN_FLIGHT = 4      # reads asked for ahead of the one being decoded

_LUA_COMMON = r"""
local P = ARGV[1]
local function fmt(n) return string.format('%d', n) end
local function chunks(list, fn)
  for i = 1, #list, 500 do
    local part = {}
    for j = i, math.min(i + 499, #list) do part[#part + 1] = list[j] end
    fn(part)
  end
end
local function changes(since)
  local seq = tonumber(redis.call('HGET', P .. 'meta', 'seq') or '0')
  local floor = tonumber(redis.call('HGET', P .. 'meta', 'floor') or '0')
  if since > seq or since < floor then return {fmt(seq), 1} end
  local smin = redis.call('ZRANGE', P .. 'semseq', 0, 0)[1] or ''
  if since == seq then return {fmt(seq), 0, {}, {}, {}, smin} end
  local lo = '(' .. fmt(since)
  local kv = {}
  local mods = redis.call('ZRANGEBYSCORE', P .. 'mod', lo, '+inf', 'WITHSCORES')
  for i = 1, #mods, 2 do
    local m = mods[i]
    local v = redis.call('HGET', P .. 'kv:' .. string.sub(m, 1, 1), string.sub(m, 3))
    if v then
      kv[#kv + 1] = m
      kv[#kv + 1] = mods[i + 1]
      kv[#kv + 1] = v
    end
  end
  local sem = {}
  chunks(redis.call('ZRANGEBYSCORE', P .. 'semseq', lo, '+inf'), function(part)
    local blobs = redis.call('HMGET', P .. 'sem', unpack(part))
    for j = 1, #part do
      if blobs[j] then
        sem[#sem + 1] = part[j]
        sem[#sem + 1] = blobs[j]
      end
    end
  end)
  local gone = redis.call('ZRANGEBYSCORE', P .. 'gone', lo, '+inf')
  return {fmt(seq), 0, kv, sem, gone, smin}
end
local function next_seq() return redis.call('HINCRBY', P .. 'meta', 'seq', 1) end
local function prune()
  local n = redis.call('ZCARD', P .. 'gone')
  if n > 20000 then
    local cut = redis.call('ZRANGE', P .. 'gone', n - 10001, n - 10001, 'WITHSCORES')[2]
    redis.call('ZREMRANGEBYSCORE', P .. 'gone', '-inf', cut)
    redis.call('HSET', P .. 'meta', 'floor', cut)
  end
end
local function upsert(kind, key, value, seq)
  local h = P .. 'kv:' .. kind
  local old = redis.call('HGET', h, key)
  local pos = fmt(seq)
  if old then pos = string.sub(old, 1, string.find(old, '|', 1, true) - 1) end
  redis.call('HSET', h, key, pos .. '|' .. value)
  redis.call('ZADD', P .. 'mod', seq, kind .. ':' .. key)
  redis.call('ZREM', P .. 'gone', kind .. ':' .. key)
end
local function drop_kv(kind, key, seq)
  if redis.call('HDEL', P .. 'kv:' .. kind, key) == 1 then
    if kind == 'd' then redis.call('HDEL', P .. 'dochash', key) end
    redis.call('ZREM', P .. 'mod', kind .. ':' .. key)
    redis.call('ZADD', P .. 'gone', seq, kind .. ':' .. key)
  end
end
local function drop_sem(s, seq)
  if redis.call('HDEL', P .. 'sem', s) == 1 then
    redis.call('HDEL', P .. 'semdoc', s)
    redis.call('ZREM', P .. 'semseq', s)
    redis.call('ZADD', P .. 'gone', seq, 's:' .. s)
  end
end
"""

_LUA_CHANGES = _LUA_COMMON + r"""
return changes(tonumber(ARGV[2]))
"""

# ARGV: P, since.  The counter alone when nothing was written since, else the
# changes.  The check comes before the shared functions are even defined: it
# runs at every ask.
_LUA_POLL = r"""
local seq = redis.call('HGET', ARGV[1] .. 'meta', 'seq')
if seq and tonumber(seq) == tonumber(ARGV[2]) then return {seq} end
""" + _LUA_COMMON + r"""
return changes(tonumber(ARGV[2]))
"""

# ARGV: P, since, kind, key, value
_LUA_PUT = _LUA_COMMON + r"""
upsert(ARGV[3], ARGV[4], ARGV[5], next_seq())
return changes(tonumber(ARGV[2]))
"""

# ARGV: P, since, kind, then key, value pairs
_LUA_PUT_MANY = _LUA_COMMON + r"""
local kind = ARGV[3]
for i = 4, #ARGV, 2 do upsert(kind, ARGV[i], ARGV[i + 1], next_seq()) end
return changes(tonumber(ARGV[2]))
"""

# ARGV: P, since, cap, then entry, document key ('' for none) pairs
_LUA_SEM_EXTEND = _LUA_COMMON + r"""
local since, cap = tonumber(ARGV[2]), tonumber(ARGV[3])
local seqs = {}
for i = 4, #ARGV, 2 do
  local seq = next_seq()
  local s = fmt(seq)
  redis.call('HSET', P .. 'sem', s, ARGV[i])
  redis.call('ZADD', P .. 'semseq', seq, s)
  if ARGV[i + 1] ~= '' then redis.call('HSET', P .. 'semdoc', s, ARGV[i + 1]) end
  seqs[#seqs + 1] = s
end
local n = redis.call('ZCARD', P .. 'semseq')
if n > cap then
  local k = n - math.max(cap, 0)
  chunks(redis.call('ZRANGE', P .. 'semseq', 0, k - 1), function(part)
    redis.call('HDEL', P .. 'sem', unpack(part))
    redis.call('HDEL', P .. 'semdoc', unpack(part))
  end)
  redis.call('ZREMRANGEBYRANK', P .. 'semseq', 0, k - 1)
end
return {seqs, changes(since)}
"""

# ARGV: P, since, kind, key
_LUA_DELETE = _LUA_COMMON + r"""
drop_kv(ARGV[3], ARGV[4], next_seq())
prune()
return changes(tonumber(ARGV[2]))
"""

# ARGV: P, since, entry, document key ('' for none), hash the asker saw, cap
_LUA_SEM_APPEND = _LUA_COMMON + r"""
local since, dockey, tag, cap = tonumber(ARGV[2]), ARGV[4], ARGV[5], tonumber(ARGV[6])
if dockey ~= '' then
  local cur = ''
  if redis.call('HEXISTS', P .. 'kv:d', dockey) == 1 then
    cur = redis.call('HGET', P .. 'dochash', dockey) or ''
  end
  if cur ~= tag then return {'', changes(since)} end
end
local seq = next_seq()
local s = fmt(seq)
redis.call('HSET', P .. 'sem', s, ARGV[3])
redis.call('ZADD', P .. 'semseq', seq, s)
if dockey ~= '' then redis.call('HSET', P .. 'semdoc', s, dockey) end
local n = redis.call('ZCARD', P .. 'semseq')
if n > cap then
  local k = n - math.max(cap, 0)
  chunks(redis.call('ZRANGE', P .. 'semseq', 0, k - 1), function(part)
    redis.call('HDEL', P .. 'sem', unpack(part))
    redis.call('HDEL', P .. 'semdoc', unpack(part))
  end)
  redis.call('ZREMRANGEBYRANK', P .. 'semseq', 0, k - 1)
end
return {s, changes(since)}
"""

# ARGV: P, since, document key, record, new hash, expected current hash ("\0" for no
# record), then three counted lists: semantic seqs to drop, question digests whose
# exact entries move to the new hash, exact keys under the old hash.
_LUA_REPLACE_DOC = _LUA_COMMON + r"""
local since, dockey, rec, newh, expect = tonumber(ARGV[2]), ARGV[3], ARGV[4], ARGV[5], ARGV[6]
local cur = '\0'
if redis.call('HEXISTS', P .. 'kv:d', dockey) == 1 then
  cur = redis.call('HGET', P .. 'dochash', dockey) or ''
end
if cur ~= expect then return {'CONFLICT'} end
local seq = next_seq()
upsert('d', dockey, rec, seq)
redis.call('HSET', P .. 'dochash', dockey, newh)
if cur ~= newh then
  local i = 7
  local n = tonumber(ARGV[i])
  for j = 1, n do drop_sem(ARGV[i + j], seq) end
  i = i + n + 1
  -- entries of this document appended after the plan was made: answered
  -- over the old text, so they go too
  for _, s in ipairs(redis.call('ZRANGEBYSCORE', P .. 'semseq', '(' .. fmt(since), '(' .. fmt(seq))) do
    if redis.call('HGET', P .. 'semdoc', s) == dockey then drop_sem(s, seq) end
  end
  local keep = {}
  n = tonumber(ARGV[i])
  for j = 1, n do keep[#keep + 1] = ARGV[i + j] end
  i = i + n + 1
  local olds = {}
  n = tonumber(ARGV[i])
  for j = 1, n do olds[#olds + 1] = ARGV[i + j] end
  if cur ~= '' and cur ~= '\0' then
    local prefix = cur .. '|'
    for _, q in ipairs(keep) do
      local v = redis.call('HGET', P .. 'kv:e', prefix .. q)
      if v and redis.call('HEXISTS', P .. 'kv:e', newh .. '|' .. q) == 0 then
        upsert('e', newh .. '|' .. q, string.sub(v, string.find(v, '|', 1, true) + 1), seq)
      end
    end
    local shared = false
    local all = redis.call('HGETALL', P .. 'dochash')
    for j = 1, #all, 2 do
      if all[j] ~= dockey and all[j + 1] == cur then shared = true end
    end
    if not shared then
      for _, key in ipairs(olds) do drop_kv('e', key, seq) end
      for _, m in ipairs(redis.call('ZRANGEBYSCORE', P .. 'mod', '(' .. fmt(since), '(' .. fmt(seq))) do
        if string.sub(m, 1, 2 + #prefix) == 'e:' .. prefix then drop_kv('e', string.sub(m, 3), seq) end
      end
    end
  end
  prune()
end
return {fmt(seq), changes(since)}
"""

# ARGV: P
_LUA_CLEAR = _LUA_COMMON + r"""
local seq = next_seq()
for _, k in ipairs({'kv:d', 'kv:e', 'kv:c', 'mod', 'dochash', 'sem', 'semseq', 'semdoc', 'gone', 'events'}) do
  redis.call('DEL', P .. k)
end
local schema = redis.call('HGET', P .. 'meta', 'schema')
redis.call('DEL', P .. 'meta')
redis.call('HSET', P .. 'meta', 'schema', schema, 'seq', seq, 'floor', seq)
return fmt(seq)
"""


def _changes(reply):
    seq = int(reply[0])
    if int(reply[1]):
        return Changes(seq, reset=True)
    kv_raw, sem_raw, gone_raw, smin = reply[2], reply[3], reply[4], reply[5]
    kv = []
    for i in range(0, len(kv_raw), 3):
        m, mod, v = kv_raw[i], kv_raw[i + 1], kv_raw[i + 2]
        pos, _, blob = v.partition(b"|")
        kv.append((m[:1].decode(), m[2:].decode("utf-8", "surrogatepass"), int(pos), int(float(mod)), blob))
    sem = [(int(sem_raw[i]), sem_raw[i + 1]) for i in range(0, len(sem_raw), 2)]
    gone = [(m[:1].decode(), m[2:].decode("utf-8", "surrogatepass")) for m in gone_raw]
    return Changes(seq, False, kv, sem, gone, int(smin) if smin else None)


class _Line:
    """A connection of our own, outside the pool, for what every ask does:
    the change check, the writes and the event log.  An event is sent without
    waiting for its reply: the replies owed are read just before the reply
    to the next command, which is sent first, so the two share one round
    trip; ``settle`` reads them before any command on the pool, so this
    process reads its own events.  A broken connection is opened afresh and
    the command sent again, twice at most (a connection left over from before
    a server restart fails once); not after a timeout, when it may have run."""

    def __init__(self, pool, broken, timed_out, refused):
        self._pool = pool
        self._pid = os.getpid()
        self._broken = broken           # exceptions of a connection that broke
        self._timed_out = timed_out     # ...of those, the ones after which a command may have run
        self._refused = refused         # an error reply
        self._conn = None
        self._owed = 0
        self.refusal = None             # the first event the server did not take, for the next one to report
        self._lock = threading.Lock()

    def _drain(self, conn):
        while self._owed:
            try:
                conn.read_response()
            except self._refused as e:
                self.refusal = self.refusal or e
            self._owed -= 1

    def read(self, conn):
        """The reply to the next command the caller sent, after the owed ones."""
        self._drain(conn)
        return conn.read_response()

    def _drop(self):
        if self._conn is not None:
            self._conn.disconnect()
        self._owed = 0

    def run(self, fn):
        """fn(connection), which sends its commands and reads their replies
        with ``read``.  Retried on a fresh connection when it breaks."""
        with self._lock:
            if self._pid != os.getpid():  # a forked child: the parent's socket is not ours
                self._pid = os.getpid()
                self._drop()
            for attempt in range(3):
                if self._conn is None:
                    self._conn = self._pool.connection_class(**self._pool.connection_kwargs)
                try:
                    return fn(self._conn)
                except self._broken as e:
                    self._drop()
                    if attempt == 2 or isinstance(e, self._timed_out):
                        raise  # a command that may have run is not sent again
                    time.sleep(0.02 * (attempt + 1))
                except BaseException:
                    self._drop()  # a reply may be left unread (an error amid a pipeline): start clean
                    raise

    def send(self, *args):
        """Sends a command whose reply is read later."""
        def fn(conn):
            conn.send_command(*args)
            self._owed += 1
        self.run(fn)

    def settle(self):
        if self._owed:
            self.run(self._drain)

    def close(self):
        try:
            self.settle()
        except Exception:
            pass
        with self._lock:
            self._drop()


class RedisBackend:
    kind = "redis"
    # Other processes' writes are looked for at the first read of each ask
    # (record_event marks the end of one) and otherwise at most this often.
    poll_window = 0.010

    def __init__(self, url):
        import redis
        from redis.backoff import ExponentialBackoff
        from redis.retry import Retry

        self._redis = redis
        self.url = url
        self.ns = url.namespace
        self.name = url.display
        self._secrets = url.secrets
        self._events_max = url.events_max
        self.P = "qv:{%s}:" % self.ns
        try:
            # one quick retry: a connection left over from before a server
            # restart fails once, the retry reconnects
            self.r = redis.Redis.from_url(url.redis_url, socket_timeout=10, socket_connect_timeout=5,
                                          retry=Retry(ExponentialBackoff(cap=0.1, base=0.02), 2))
        except (ValueError, TypeError, redis.RedisError) as e:
            raise self._error(e, "bad URL") from None
        self._scripts = {name: self.r.register_script(src) for name, src in (
            ("changes", _LUA_CHANGES), ("put", _LUA_PUT), ("delete", _LUA_DELETE),
            ("put_many", _LUA_PUT_MANY), ("sem_extend", _LUA_SEM_EXTEND),
            ("sem_append", _LUA_SEM_APPEND), ("replace_doc", _LUA_REPLACE_DOC), ("clear", _LUA_CLEAR),
            ("poll", _LUA_POLL))}
        self._line = _Line(self.r.connection_pool,
                           (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError, OSError),
                           (redis.exceptions.TimeoutError, TimeoutError), redis.exceptions.ResponseError)
        self._poll_cmd = (None, None)
        self._call(self._open_schema)

    # -- errors -----------------------------------------------------------------

    def _error(self, e, what=None):
        if isinstance(e, StoreError):
            return e
        ex = self._redis.exceptions
        msg = str(e) or type(e).__name__
        if isinstance(e, ex.AuthenticationError) or "NOAUTH" in msg or "WRONGPASS" in msg \
                or "invalid password" in msg or "invalid username-password" in msg:
            text = "memory store %s: the Redis server refused the credentials (wrong password?)" % self.name
        elif isinstance(e, (ex.ConnectionError, ex.TimeoutError, OSError)):
            text = "memory store %s is unreachable (%s)" % (self.name, msg)
        else:
            text = "memory store %s: %s (%s)" % (self.name, what or "Redis error", msg)
        return StoreError(scrub(text, self._secrets))

    def _call(self, fn, *args, **kw):
        try:
            self._line.settle()  # our events first: what follows may read them
            return fn(*args, **kw)
        except (self._redis.RedisError, OSError) as e:
            raise self._error(e) from None

    def _on_line(self, fn):
        try:
            return self._line.run(fn)
        except (self._redis.RedisError, OSError) as e:
            raise self._error(e) from None

    def _eval(self, conn, name, *args):
        """A script run on the line: by its digest, by its text when the server
        does not know it (after a restart)."""
        script = self._scripts[name]
        conn.send_command("EVALSHA", script.sha, 0, self.P, *args)
        try:
            return self._line.read(conn)
        except self._redis.exceptions.NoScriptError:
            conn.send_command("EVAL", script.script, 0, self.P, *args)
            return self._line.read(conn)

    def _script(self, name, *args):
        return self._on_line(lambda conn: self._eval(conn, name, *args))

    # -- opening ----------------------------------------------------------------

    def _open_schema(self):
        meta = self.P + "meta"
        schema = self.r.hget(meta, "schema")
        if schema is None:
            self.r.hsetnx(meta, "schema", SCHEMA)
            self.r.hsetnx(meta, "seq", 0)
            schema = self.r.hget(meta, "schema")
        try:
            ver = int(schema)
        except ValueError:
            raise StoreError("memory store %s: namespace %r holds other data, not a qorvane memory"
                             % (self.name, self.ns)) from None
        if ver > SCHEMA:
            raise StoreError("memory store %s has schema version %d, newer than this qorvane understands (%d); "
                             "upgrade qorvane or use another store" % (self.name, ver, SCHEMA))

    # -- meta -----------------------------------------------------------------

    def meta_get(self, k):
        v = self._call(self.r.hget, self.P + "meta", k)
        return None if v is None else v.decode()

    def meta_set(self, k, v):
        if v is None:
            self._call(self.r.hdel, self.P + "meta", k)
        else:
            self._call(self.r.hset, self.P + "meta", k, v)

    # -- reading ----------------------------------------------------------------

    def changes(self, since):
        return _changes(self._script("changes", since))

    def poll(self, since):
        """None when nothing was written since ``since``, else the changes: one round trip."""
        def fn(conn):
            if self._poll_cmd[0] != since:  # the same command ask after ask: packed once
                self._poll_cmd = (since, conn.pack_command("EVALSHA", self._scripts["poll"].sha, 0, self.P, since))
            conn.send_packed_command(self._poll_cmd[1])
            try:
                return self._line.read(conn)
            except self._redis.exceptions.NoScriptError:
                return self._eval(conn, "poll", since)

        reply = self._on_line(fn)
        return None if len(reply) == 1 else _changes(reply)

    def load(self, unpack, unpack_sem):
        """A Snapshot (see SQLiteBackend.load).  Semantic entries are asked for
        a few reads ahead and each read is decoded while the server sends the
        next ones."""
        P = self.P

        def fn(conn):
            conn.send_packed_command(conn.pack_commands([
                ("HGET", P + "meta", "schema"), ("HGET", P + "meta", "seq"),
                ("HGETALL", P + "kv:d"), ("HGETALL", P + "kv:e"), ("HGETALL", P + "kv:c"),
                ("ZRANGE", P + "semseq", 0, -1)]))
            replies = [self._line.read(conn) for _ in range(6)]
            if replies[0] is None:
                return None
            seq = int(replies[1] or 0)
            kv = []
            for kind, pairs in zip("dec", replies[2:5]):
                if not isinstance(pairs, dict):  # RESP2: a flat list
                    pairs = dict(zip(pairs[::2], pairs[1::2]))
                rows = []
                for key, v in pairs.items():
                    pos, _, blob = v.partition(b"|")
                    rows.append((int(pos), key, blob))
                pairs = None
                rows.sort(key=operator.itemgetter(0))
                kv.extend([(kind, key.decode("utf-8", "surrogatepass"), unpack(blob)) for _, key, blob in rows])
            seqs = replies[5]
            del replies
            parts = [seqs[i:i + _CHUNK] for i in range(0, len(seqs), _CHUNK)]
            sem_seqs, entries = [], []
            add_seq, add_entry = sem_seqs.append, entries.append
            sent = 0
            for i, part in enumerate(parts):
                while sent < len(parts) and sent <= i + _IN_FLIGHT:
                    conn.send_command("HMGET", P + "sem", *parts[sent])
                    sent += 1
                for s, b in zip(part, self._line.read(conn)):
                    if b is not None:
                        add_seq(int(s))
                        add_entry(unpack_sem(b))
            return Snapshot(seq, kv, sem_seqs, entries)

        snap = self._on_line(fn)
        if snap is None:
            self._call(self._open_schema)  # the server lost its data (restarted without persistence)
            snap = self._on_line(fn)
        return snap

    # -- writing ----------------------------------------------------------------

    def put(self, kind, key, blob, since):
        return _changes(self._script("put", since, kind, _kb(key), blob))

    def put_many(self, kind, items, since):
        args = [since, kind]
        for key, blob in items:
            args += [_kb(key), blob]
        return _changes(self._script("put_many", *args))

    def sem_extend(self, rows, cap, since):
        args = [since, cap]
        for blob, dockey in rows:
            args += [blob, _kb(dockey) if dockey else b""]
        reply = self._script("sem_extend", *args)
        return [int(s) for s in reply[0]], _changes(reply[1])

    def delete(self, kind, key, since):
        return _changes(self._script("delete", since, kind, _kb(key)))

    def sem_append(self, blob, dockey, tag, cap, since):
        reply = self._script("sem_append", since, blob, _kb(dockey) if dockey else b"", tag or "", cap)
        return (int(reply[0]) if reply[0] else None), _changes(reply[1])

    def replace_doc(self, dockey, blob, new_hash, since, planner):
        for _ in range(100):
            pre = self.changes(since)
            plan = planner(pre)
            args = [plan.since, _kb(dockey), blob, new_hash or "", "\0" if not plan.had_record else plan.old_hash or ""]
            for group in (plan.drop_sem, plan.keep_exact, plan.exact_old):
                args.append(len(group))
                args.extend(_kb(x) if isinstance(x, str) else x for x in group)
            reply = self._script("replace_doc", *args)
            if reply[0] == b"CONFLICT":  # re-ingested elsewhere meanwhile: plan again
                since = plan.since
                time.sleep(0.001)
                continue
            return plan, _changes(reply[1])
        raise StoreError("memory store %s: document %s keeps changing under us" % (self.name, dockey))

    def record_event(self, key, answer, source, route, path, is_new, when):
        if self._events_max <= 0:
            return
        fields = ("key", key, "answer", answer, "source", source, "route", route, "path", path,
                  "is_new", int(is_new), "time", repr(when))
        refusal, self._line.refusal = self._line.refusal, None
        if refusal is not None:  # reported with the next event, not with whatever command read it
            raise self._error(refusal, "the event log refused an event")
        try:
            # the reply is read with the next command's: an ask that only
            # reads costs one round trip, its change check
            self._line.send("XADD", self.P + "events", "MAXLEN", "~", self._events_max, "*", *fields)
        except (self._redis.RedisError, OSError) as e:
            raise self._error(e) from None

    def clear(self):
        self._script("clear")

    # -- looking ----------------------------------------------------------------

    def events(self, limit=None):
        rows = self._call(self.r.xrange, self.P + "events") if not limit else \
            list(reversed(self._call(self.r.xrevrange, self.P + "events", count=limit)))
        out = []
        for _, f in rows:
            g = {k.decode(): v.decode("utf-8", "surrogatepass") for k, v in f.items()}
            out.append((g.get("key"), g.get("answer"), g.get("source"), g.get("route"), g.get("path"),
                        int(g.get("is_new", 0)), float(g.get("time", 0))))
        return out

    def stats(self):
        info = self._call(self.r.info, "server")
        return {"events": self._call(self.r.xlen, self.P + "events"),
                "server": "redis %s" % info.get("redis_version", "?")}

    def integrity_check(self):
        def fn():
            problems = []
            n_sem = self.r.hlen(self.P + "sem")
            n_order = self.r.zcard(self.P + "semseq")
            if n_sem != n_order:
                problems.append("semantic entries %d, in order %d" % (n_sem, n_order))
            if self.r.hlen(self.P + "kv:d") != self.r.hlen(self.P + "dochash"):
                problems.append("documents and their hashes differ in number")
            n_kv = sum(self.r.hlen(self.P + "kv:" + k) for k in "dec")
            if n_kv != self.r.zcard(self.P + "mod"):
                problems.append("entries %d, change records %d" % (n_kv, self.r.zcard(self.P + "mod")))
            return "ok" if not problems else "; ".join(problems)
        return self._call(fn)

    def schema_version(self):
        return int(self._call(self.r.hget, self.P + "meta", "schema") or 0)

    def close(self):
        self._line.close()
        try:
            self.r.close()
        except Exception:
            pass
