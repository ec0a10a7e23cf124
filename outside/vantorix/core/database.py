"""The project's factory database: factory records and the cells built from them, on SQLite.

The database file is "factories.db" in the project's build directory, created on first
use; the environment variable ``VTX_FACTORY_DB`` names another file. Every call runs in
one transaction, so threads and processes may share the file. Each thread keeps one
connection open to the file it used last (a build makes one call per cell), in WAL mode
with ``synchronous=NORMAL``: a commit does not wait for the disk, and a crash of the
process loses nothing committed (a power loss may lose the last commits).

The file is made, as any new file, with mode 0666 less the umask, so colleagues sharing
the project can open it. A call that waits for another writer waits in short steps, so
Ctrl-C ends the wait at once and the call changes nothing; a Ctrl-C that comes while a
call commits is raised once the commit is done. A call made on a thread that is inside
another call's transaction (from a signal handler) raises RuntimeError at once instead
of waiting for itself. A forked child never uses or closes the connections it
inherited. A name without a UTF-8 form cannot be stored: looking it up finds nothing.
"""

from __future__ import annotations

import json
import os
import sqlite3
import sys
import threading
import time
from collections.abc import Callable, Iterable
from contextlib import closing, suppress
from functools import lru_cache
from pathlib import Path
from typing import Any

from vantorix import settings
from vantorix.models import FactoryRecord

DATABASE_ENV = "VTX_FACTORY_DB"
STATUSES = ("UNKNOWN", "BUSY", "SUCCESS", "ERROR")
_FIELDS = ("name", "source", "status", "message", "ignored_sources", "tessaly_type")
_COLUMNS = ", ".join(_FIELDS)

_SCHEMA = """
CREATE TABLE IF NOT EXISTS factories (
    name TEXT PRIMARY KEY,
    source TEXT,
    status TEXT NOT NULL,
    message TEXT,
    ignored_sources TEXT NOT NULL,
    tessaly_type TEXT
);
CREATE INDEX IF NOT EXISTS factories_by_source ON factories (source);
CREATE TABLE IF NOT EXISTS components (
    factory TEXT NOT NULL,
    cell TEXT NOT NULL,
    PRIMARY KEY (factory, cell)
);
"""
# Name lists travel as one JSON parameter, expanded by json_each: no SQL is built from
# values, and there is no limit on the number of names.
_IN_NAMES = "(SELECT value FROM json_each(?))"
_IN_LIST = "(SELECT value FROM json_each(:names))"


def database_path() -> Path:
    override = os.environ.get(DATABASE_ENV)
    return _named(override) if override else _in_build_dir(settings.get_build_dir())


# Asked for at every call: the paths are made once per build folder or name.
@lru_cache(maxsize=16)
def _named(path: str) -> Path:
    return Path(path)


@lru_cache(maxsize=16)
def _in_build_dir(build_dir: Path) -> Path:
    return build_dir / "factories.db"


def _new_file(directory: Path, prefix: str) -> Path:
    # mode 0666 less the umask, as any new file: colleagues sharing the project may
    # open it (SQLite gives its side files the same mode)
    while True:
        path = directory / f"{prefix}.{os.urandom(8).hex()}.tmp"
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
        except FileExistsError:
            continue
        return path


def _create(path: Path) -> None:
    # Switching to WAL mode does not wait for other connections, so a new database is
    # made complete under a temporary name and linked into place; the link fails when
    # another caller was first, and that caller's file is used.
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = _new_file(path.parent, path.name)
    try:
        with closing(sqlite3.connect(tmp, isolation_level=None)) as con:
            con.execute("PRAGMA journal_mode=WAL")
            con.executescript(_SCHEMA)
        with suppress(FileExistsError):
            os.link(tmp, path)
    finally:
        os.unlink(tmp)


# A call waits this long in all for another connection's lock, in steps of SQLite's own
# busy wait; between steps a pending Ctrl-C is raised (SQLite's wait defers it) and the
# process lock is let go for a moment, so a fork or another thread can go ahead.
_WAIT_S = 60.0
_WAIT_STEP_S = 0.05
_PAUSE_S = 0.002

# Every use of SQLite in this process holds this lock, and a fork takes it first: the
# child then never starts with SQLite's own mutexes held by a thread it does not have.
_lock = threading.RLock()
# Connections a forked child inherited: they share the parent's file handles and locks,
# so the child never uses or closes them; they are only kept until it ends.
_inherited: list[sqlite3.Connection] = []


class _Held:
    """An open connection, what it was opened on and by which process; closed when its
    thread ends."""

    __slots__ = ("con", "key", "pid")

    def __init__(self, con: sqlite3.Connection, key: tuple[Any, ...]) -> None:
        self.con = con
        self.key = key
        self.pid = os.getpid()

    # the defaults keep what teardown may already have cleared from the module
    def __del__(self, getpid=os.getpid, lock=_lock, inherited=_inherited, finalizing=sys.is_finalizing) -> None:
        if self.pid != getpid():
            inherited.append(self.con)
        elif finalizing():
            # at exit a thread the interpreter ended may hold the lock for good, and no
            # fork follows
            self.con.close()
        else:
            with lock:
                self.con.close()


class _Slot(threading.local):
    """The calling thread's connection, and those of its calls under way."""

    held: _Held | None = None
    busy = False
    running: tuple[sqlite3.Connection, ...] = ()


_slot = _Slot()
# Per database file, the (factory, cell) pairs this process recorded at its last
# sync_from_celdex: with the cells its library has read in since, the only ones it may
# take back.
_synced: dict[str, frozenset[tuple[str, str]]] = {}
# Per database file, how many reads of the cell library its last sync took in; a file
# not synced yet takes in the reads after _reads_floor.
_reads_synced: dict[str, int] = {}
_reads_floor = 0


def _before_fork() -> None:
    _lock.acquire()


def _after_fork_in_parent() -> None:
    _lock.release()


def _after_fork_in_child() -> None:
    global _reads_floor
    _lock.release()
    # the parent's cells, built or read in, are the parent's to take back
    _synced.clear()
    _reads_synced.clear()
    _reads_floor = _reads(getattr(sys.modules.get("brelvane"), "celdex", None))


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)


def _connect(path: Path) -> sqlite3.Connection:
    # autocommit mode: a transaction is one statement or is begun and ended explicitly
    # (_run); used by one thread only, but closed by whichever thread drops it
    con = sqlite3.connect(path, timeout=_WAIT_STEP_S, isolation_level=None, check_same_thread=False)
    try:
        # per connection: in WAL mode a commit then appends to the log without a sync
        con.execute("PRAGMA synchronous=NORMAL")
    except BaseException:
        con.close()
        raise
    return con


def _drop(slot: _Slot) -> None:
    slot.held = None  # closes it (or, in a forked child, keeps it: see _Held)


def _connection(slot: _Slot) -> sqlite3.Connection:
    path = database_path()
    try:
        st = os.stat(path)
    except FileNotFoundError:
        _create(path)
        st = os.stat(path)
    # a file removed or replaced since (a new project, a deleted build folder) gets a
    # new connection: the old one would go on writing to the file that is gone; so
    # does a forked child
    key = (str(path), st.st_dev, st.st_ino)
    held = slot.held
    if held is None or held.key != key or held.pid != os.getpid() or held.con.in_transaction:
        _drop(slot)
        held = slot.held = _Held(_connect(path), key)
    return held.con


# How a call runs: one statement on its own (autocommit), or a transaction that reads
# or writes.
_STATEMENT, _READ, _WRITE = None, "BEGIN", "BEGIN IMMEDIATE"


def _call(work: Callable[[sqlite3.Connection], Any], mode: str | None = _STATEMENT) -> Any:
    """work(connection) as one transaction; tried again while another connection holds a
    lock it needs (an attempt that met the lock changed nothing)."""
    # A call made while this thread is inside another call's transaction (from a signal
    # handler or a __del__ method) would wait for a transaction that cannot end before it
    # returns.
    running = _slot.running
    if running and any(con.in_transaction for con in running):
        raise RuntimeError(
            "Reentrant factory database call: this thread is inside another database call's"
            " transaction (a call from a signal handler or a __del__ method?), which cannot end first."
        )
    deadline = time.monotonic() + _WAIT_S
    while True:
        with _lock:
            try:
                return _attempt(work, mode)
            except sqlite3.OperationalError as e:
                code = getattr(e, "sqlite_errorcode", None)
                if code is None or code & 0xFF != sqlite3.SQLITE_BUSY or time.monotonic() >= deadline:
                    raise
        _pause()


def _pause() -> None:
    time.sleep(_PAUSE_S)


def _attempt(work: Callable[[sqlite3.Connection], Any], mode: str | None) -> Any:
    slot = _slot
    if slot.busy:
        # a call made from inside another one on this thread gets its own connection
        with closing(_connect(database_path())) as con:
            return _run(slot, con, work, mode)
    slot.busy = True
    try:
        con = _connection(slot)
        try:
            return _run(slot, con, work, mode)
        except BaseException:
            # A connection whose rollback failed is closed, which rolls back, and not
            # reused. No signal handler runs before the close starts, so a second
            # Ctrl-C cannot keep the transaction open.
            if con.in_transaction:
                held = slot.held
                if held is not None and held.con is con:
                    slot.held = None
                con.close()
            raise
    finally:
        slot.busy = False


def _run(slot: _Slot, con: sqlite3.Connection, work: Callable[[sqlite3.Connection], Any], mode: str | None) -> Any:
    # In autocommit mode a single statement that writes takes the write lock when it
    # starts, as BEGIN IMMEDIATE would, and is undone as a whole when it fails; one that
    # reads sees one snapshot. IMMEDIATE takes the write lock up front, so writers queue
    # instead of failing when a read lock cannot be upgraded.
    if mode is None:
        return work(con)
    outer = slot.running
    slot.running = (*outer, con)
    try:
        try:
            con.execute(mode)
            result = work(con)
            con.execute("COMMIT")
        except BaseException:
            # Python runs a signal handler only as a function starts or a call returns:
            # none runs between here and the rollback's start, so a Ctrl-C raised as
            # BEGIN returns, or a second one, cannot leave the transaction open.
            if con.in_transaction:
                con.execute("ROLLBACK")
            raise
        return result
    finally:
        slot.running = outer


def _execute(
    sql: str, params: tuple[Any, ...] | dict[str, Any], mode: str | None = _STATEMENT
) -> list[tuple[Any, ...]]:
    """One statement as a transaction of its own; its rows. A statement that writes
    takes the write lock first (_WRITE): on its own it would wait for the lock inside
    SQLite and then run, even after a Ctrl-C that came meanwhile."""
    return _call(lambda con: con.execute(sql, params).fetchall(), mode)


def _record(row: tuple[Any, ...]) -> FactoryRecord:
    return FactoryRecord(**dict(zip(_FIELDS, row, strict=True)))


def _storable(name: str) -> bool:
    # SQLite keeps text as UTF-8: a name with a lone surrogate ("a\udcff") has no such
    # form, so it is never stored, and looking it up or setting its status finds nothing
    if name.isascii():
        return True
    try:
        name.encode()
    except UnicodeEncodeError:
        return False
    return True


def _texts(names: Iterable[Any]) -> list[str]:
    return [text for text in map(str, names) if _storable(text)]


def _names_param(names: Iterable[Any]) -> str:
    return json.dumps(_texts(names))


def _rows(records: Iterable[FactoryRecord]) -> list[tuple[Any, ...]]:
    return [tuple(getattr(record, field) for field in _FIELDS) for record in records]


def _store(con: sqlite3.Connection, rows: list[tuple[Any, ...]]) -> None:
    con.executemany(f"INSERT OR REPLACE INTO factories ({_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?)", rows)


def get_factories_by_name(*names: str) -> dict[str, FactoryRecord]:
    if not names:
        return {}
    if len(names) == 1:
        key = str(names[0])
        if not _storable(key):
            return {}
        rows = _execute(f"SELECT {_COLUMNS} FROM factories WHERE name = ?", (key,))
    else:
        rows = _execute(f"SELECT {_COLUMNS} FROM factories WHERE name IN {_IN_NAMES}", (_names_param(names),))
    found = {row[0]: _record(row) for row in rows}
    return {name: found[name] for name in names if name in found}


def _source_forms(path: str | os.PathLike[str]) -> list[str]:
    # a source is stored relative to the project directory, or absolute when it lies
    # outside it (or when the record was made with an absolute path)
    path = Path(path)
    if not path.is_absolute():
        return [str(path)]
    forms = [str(path)]
    with suppress(ValueError):
        forms.append(str(path.relative_to(settings.get_project_dir())))
    return forms


def get_factories_by_source(*paths: str | os.PathLike[str]) -> dict[Any, list[str]]:
    if not paths:
        return {}
    forms = [(path, json.dumps(_source_forms(path))) for path in paths]

    def work(con: sqlite3.Connection) -> dict[Any, list[str]]:
        result: dict[Any, list[str]] = {}
        for path, param in forms:
            rows = con.execute(
                f"SELECT name FROM factories WHERE source IN {_IN_NAMES} ORDER BY name", (param,)
            ).fetchall()
            result[path] = [row[0] for row in rows]
        return result

    return _call(work, _READ)


def get_all_factories() -> dict[str, FactoryRecord]:
    rows = _execute(f"SELECT {_COLUMNS} FROM factories ORDER BY name", ())
    return {row[0]: _record(row) for row in rows}


def update_factories(add: Iterable[FactoryRecord] = (), remove: Iterable[str] = ()) -> None:
    # taken in full first: the caller's iterables run before the write lock is asked for
    rows, param = _rows(add), _names_param(remove)

    def work(con: sqlite3.Connection) -> None:
        _store(con, rows)
        con.execute(f"DELETE FROM factories WHERE name IN {_IN_NAMES}", (param,))
        con.execute(f"DELETE FROM components WHERE factory IN {_IN_NAMES}", (param,))

    _call(work, _WRITE)


def add_factories(*records: FactoryRecord) -> None:
    if records:
        rows = _rows(records)
        _call(lambda con: _store(con, rows), _WRITE)


# a successful build makes an earlier error message obsolete
_SET_STATUS = (
    "UPDATE factories SET status = :status, message = CASE WHEN :status = 'SUCCESS' THEN NULL ELSE message END WHERE "
)


def set_factories_status_by_names(*names: str, status: str) -> None:
    if status not in STATUSES:
        raise ValueError(f"Unknown factory status {status!r}; expected one of {STATUSES}.")
    texts = _texts(names)
    if not texts:
        return
    if len(texts) == 1:  # a build sets the status of each cell on its own
        _execute(_SET_STATUS + "name = :name", {"status": status, "name": texts[0]}, _WRITE)
    else:
        _execute(_SET_STATUS + f"name IN {_IN_LIST}", {"status": status, "names": json.dumps(texts)}, _WRITE)


def _factory_name(kcell: Any) -> str | None:
    try:
        return kcell.factory_name or None
    except (AttributeError, ValueError):
        return None


def _reads(library: Any) -> int:
    # a library that keeps no account of its reads has read nothing in
    return getattr(library, "reads", 0)


def _storable_pair(factory: str, cell: str) -> bool:
    return _storable(factory) and _storable(cell)


def sync_from_celdex() -> None:
    """Record the cells the cell library holds now.

    Other processes build into the same database with libraries of their own, so only
    what this process recorded before or read in since (a cache load), and its library
    no longer holds, is taken back; a built factory left without any cell that way is
    "UNKNOWN" again.
    """
    import brelvane as bv

    library = bv.celdex
    cells = set()
    for kcell in dict(library.kcells).values():
        factory = _factory_name(kcell)
        if factory and _storable_pair(factory, kcell.name):
            cells.add((factory, kcell.name))
    key = str(database_path())
    with _lock:  # the pairs recorded and the database change together
        reads, seen = _reads(library), _reads_synced.get(key, _reads_floor)
        held = set(_synced.get(key, frozenset()))
        if reads > seen:
            held.update(
                pair for pair, read in dict(library.cells_read).items() if read > seen and _storable_pair(*pair)
            )
        removed = sorted(held - cells)
        gone = json.dumps(sorted({factory for factory, _ in removed}))

        def work(con: sqlite3.Connection) -> None:
            con.executemany("DELETE FROM components WHERE factory = ? AND cell = ?", removed)
            con.executemany("INSERT OR IGNORE INTO components (factory, cell) VALUES (?, ?)", sorted(cells))
            con.execute(
                "UPDATE factories SET status = 'UNKNOWN' WHERE status = 'SUCCESS'"
                f" AND name IN {_IN_NAMES} AND name NOT IN (SELECT factory FROM components)",
                (gone,),
            )

        _call(work, _WRITE)
        _synced[key] = frozenset(cells)
        _reads_synced[key] = reads


def get_factories_by_idxs(*idxs: int) -> dict[str, FactoryRecord]:
    """Records of the factories that made the cells of the given cell-library indexes."""
    if not idxs:
        return {}
    import brelvane as bv

    kcells = bv.celdex.kcells
    names: dict[str, None] = {}  # ordered and without repeats
    for idx in idxs:
        try:
            kcell = kcells[idx]
        except (KeyError, IndexError, ValueError):
            continue
        factory = _factory_name(kcell)
        if factory:
            names[factory] = None
    return get_factories_by_name(*names)


def remove_components_by_factories(*names: str) -> None:
    if names:
        _execute(f"DELETE FROM components WHERE factory IN {_IN_NAMES}", (_names_param(names),), _WRITE)
