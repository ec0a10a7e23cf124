"""The project's factory database: factory records and the cells built from them, on SQLite.

The database file is "factories.db" in the project's build directory, created on first
use; the environment variable ``VTX_FACTORY_DB`` names another file. Every call runs in
one transaction, so threads and processes may share the file. Each thread keeps one
connection open to the file it used last (a build makes one call per cell), in WAL mode
with ``synchronous=NORMAL``: a commit does not wait for the disk, and a crash of the
process loses nothing committed (a power loss may lose the last commits).
"""

from __future__ import annotations

import json
import os
import sqlite3
import tempfile
import threading
from collections.abc import Iterable, Iterator
from contextlib import closing, contextmanager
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


def _create(path: Path) -> None:
    # Switching to WAL mode does not wait for other connections, so a new database is
    # made complete under a temporary name and linked into place; the link fails when
    # another caller was first, and that caller's file is used.
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=path.name, suffix=".tmp", dir=path.parent)
    os.close(fd)
    try:
        with closing(sqlite3.connect(tmp, isolation_level=None)) as con:
            con.execute("PRAGMA journal_mode=WAL")
            con.executescript(_SCHEMA)
        try:
            os.link(tmp, path)
        except FileExistsError:
            pass
    finally:
        os.unlink(tmp)


class _Held:
    """An open connection and what it was opened on; closed when its thread ends."""

    __slots__ = ("con", "key")

    def __init__(self, con: sqlite3.Connection, key: tuple[Any, ...]) -> None:
        self.con = con
        self.key = key

    def __del__(self) -> None:
        self.con.close()


class _Slot(threading.local):
    """The calling thread's connection."""

    held: _Held | None = None
    busy = False


_slot = _Slot()
# Connections a forked child inherited: never used there (they share the parent's
# handles), only kept until the child ends.
_inherited: list[_Held] = []


def _forget_inherited() -> None:
    global _slot
    if _slot.held is not None:
        _inherited.append(_slot.held)
    _slot = _Slot()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_inherited)


def _connect(path: Path) -> sqlite3.Connection:
    # autocommit mode: a transaction is one statement (_execute) or is begun and
    # ended explicitly (_run); used by one thread only, but closed by whichever
    # thread drops it
    con = sqlite3.connect(path, timeout=60, isolation_level=None, check_same_thread=False)
    try:
        # per connection: in WAL mode a commit then appends to the log without a sync
        con.execute("PRAGMA synchronous=NORMAL")
    except BaseException:
        con.close()
        raise
    return con


def _drop(slot: _Slot) -> None:
    slot.held = None  # closes it


def _connection(slot: _Slot) -> sqlite3.Connection:
    path = database_path()
    try:
        st = os.stat(path)
    except FileNotFoundError:
        _create(path)
        st = os.stat(path)
    # a file removed or replaced since (a new project, a deleted build folder) gets a
    # new connection: the old one would go on writing to the file that is gone
    # (a forked child starts without one: see _forget_inherited)
    key = (str(path), st.st_dev, st.st_ino)
    held = slot.held
    if held is None or held.key != key:
        _drop(slot)
        held = slot.held = _Held(_connect(path), key)
    return held.con


@contextmanager
def _transaction(write: bool = False) -> Iterator[sqlite3.Connection]:
    slot = _slot
    if slot.busy:
        # a call made from inside another one on this thread gets its own connection
        with closing(_connect(database_path())) as con:
            yield from _run(con, write)
        return
    slot.busy = True
    try:
        con = _connection(slot)
        try:
            yield from _run(con, write)
        except BaseException:
            # a connection left inside a transaction is not reused
            if slot.held is not None and slot.held.con is con and con.in_transaction:
                _drop(slot)
            raise
    finally:
        slot.busy = False


def _execute(sql: str, params: tuple[Any, ...]) -> list[tuple[Any, ...]]:
    """One statement as a transaction of its own; its rows.

    In autocommit mode a single statement that writes takes the write lock when
    it starts, as BEGIN IMMEDIATE would, and is undone as a whole when it fails;
    one that reads sees one snapshot.
    """
    slot = _slot
    if slot.busy:
        with closing(_connect(database_path())) as con:
            return con.execute(sql, params).fetchall()
    slot.busy = True
    try:
        return _connection(slot).execute(sql, params).fetchall()
    finally:
        slot.busy = False


def _run(con: sqlite3.Connection, write: bool) -> Iterator[sqlite3.Connection]:
    # IMMEDIATE takes the write lock up front, so writers queue on the busy
    # timeout instead of failing when a read lock cannot be upgraded
    con.execute("BEGIN IMMEDIATE" if write else "BEGIN")
    try:
        yield con
    except BaseException:
        con.execute("ROLLBACK")
        raise
    con.execute("COMMIT")


def _record(row: tuple[Any, ...]) -> FactoryRecord:
    return FactoryRecord(**dict(zip(_FIELDS, row)))


def _names_param(names: Iterable[str]) -> str:
    return json.dumps([str(name) for name in names])


def _store(con: sqlite3.Connection, records: Iterable[FactoryRecord]) -> None:
    con.executemany(
        f"INSERT OR REPLACE INTO factories ({_COLUMNS}) VALUES (?, ?, ?, ?, ?, ?)",
        [tuple(getattr(record, field) for field in _FIELDS) for record in records],
    )


def _delete(con: sqlite3.Connection, names: Iterable[str]) -> None:
    param = _names_param(names)
    con.execute(f"DELETE FROM factories WHERE name IN {_IN_NAMES}", (param,))
    con.execute(f"DELETE FROM components WHERE factory IN {_IN_NAMES}", (param,))


def get_factories_by_name(*names: str) -> dict[str, FactoryRecord]:
    if not names:
        return {}
    if len(names) == 1:
        rows = _execute(f"SELECT {_COLUMNS} FROM factories WHERE name = ?", (str(names[0]),))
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
    try:
        forms.append(str(path.relative_to(settings.get_project_dir())))
    except ValueError:
        pass
    return forms


def get_factories_by_source(*paths: str | os.PathLike[str]) -> dict[Any, list[str]]:
    result: dict[Any, list[str]] = {}
    if not paths:
        return result
    with _transaction() as con:
        for path in paths:
            rows = con.execute(
                f"SELECT name FROM factories WHERE source IN {_IN_NAMES} ORDER BY name",
                (json.dumps(_source_forms(path)),),
            ).fetchall()
            result[path] = [row[0] for row in rows]
    return result


def get_all_factories() -> dict[str, FactoryRecord]:
    with _transaction() as con:
        rows = con.execute(f"SELECT {_COLUMNS} FROM factories ORDER BY name").fetchall()
    return {row[0]: _record(row) for row in rows}


def update_factories(add: Iterable[FactoryRecord] = (), remove: Iterable[str] = ()) -> None:
    with _transaction(write=True) as con:
        _store(con, add)
        _delete(con, remove)


def add_factories(*records: FactoryRecord) -> None:
    if records:
        with _transaction(write=True) as con:
            _store(con, records)


_SET_STATUS = (
    "UPDATE factories SET status = ?1,"
    " message = CASE WHEN ?1 = 'SUCCESS' THEN NULL ELSE message END WHERE "
)


def set_factories_status_by_names(*names: str, status: str) -> None:
    if status not in STATUSES:
        raise ValueError(f"Unknown factory status {status!r}; expected one of {STATUSES}.")
    if not names:
        return
    # a successful build makes an earlier error message obsolete
    if len(names) == 1:  # a build sets the status of each cell on its own
        _execute(_SET_STATUS + "name = ?2", (status, str(names[0])))
    else:
        _execute(_SET_STATUS + "name IN (SELECT value FROM json_each(?2))", (status, _names_param(names)))


def _factory_name(kcell: Any) -> str | None:
    try:
        return kcell.factory_name or None
    except (AttributeError, ValueError):
        return None


def sync_from_celdex() -> None:
    """Record the cells the cell library holds now.

    A built factory left without cells in the library is "UNKNOWN" again.
    """
    import brelvane as bv

    cells = []
    for kcell in dict(bv.celdex.kcells).values():
        factory = _factory_name(kcell)
        if factory:
            cells.append((factory, kcell.name))
    with _transaction(write=True) as con:
        con.execute("DELETE FROM components")
        con.executemany("INSERT OR IGNORE INTO components (factory, cell) VALUES (?, ?)", cells)
        con.execute(
            "UPDATE factories SET status = 'UNKNOWN' WHERE status = 'SUCCESS'"
            " AND name NOT IN (SELECT factory FROM components)"
        )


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
        with _transaction(write=True) as con:
            con.execute(
                f"DELETE FROM components WHERE factory IN {_IN_NAMES}", (_names_param(names),)
            )
