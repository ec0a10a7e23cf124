"""Cell build: batch order, outputs, status, failure records, stack-trace files, pre-checks."""

from __future__ import annotations

import functools
import inspect
import itertools
import json
import os
import random
import shutil
import signal
import sqlite3
import stat
import sys
import tempfile
import textwrap
import threading
import time
from contextlib import closing, contextmanager, nullcontext
from pathlib import Path
from types import SimpleNamespace

import orjson
import pytest
from klayout import db as kdb

import brelvane as bv
from vantorix.core import build, database, shared
from vantorix.models import FactoryRecord

from conftest import PROJECT_DIR_ENV, LogRecorder, Project, run_python


RULE = "=" * 50 + "\n"


class FakeDB:
    """The factory database: records by name, and every call in order."""

    def __init__(self) -> None:
        self.records: dict[str, FactoryRecord] = {}
        self.calls: list[tuple] = []

    def add(self, name: str, source: str | None = None) -> None:
        self.records[name] = FactoryRecord(name=name, source=source)

    def get_factories_by_name(self, *names):
        self.calls.append(("get", names))
        return {n: self.records[n] for n in names if n in self.records}

    def set_factories_status_by_names(self, *names, status):
        self.calls.append(("status", names, status))
        for n in names:
            if n in self.records:
                self.records[n] = self.records[n].model_copy(update={"status": status})

    def sync_from_celdex(self):
        self.calls.append(("sync",))

    def add_factories(self, *records):
        self.calls.append(("add", records))
        for r in records:
            self.records[r.name] = r

    def without_gets(self):
        return [c for c in self.calls if c[0] != "get"]


@pytest.fixture
def project(new_project):
    return new_project("proj").root


@pytest.fixture
def env(project, monkeypatch, activate_fabkit, serve_fabkit, record_log):
    """Fabkit, database, editor link, logger and call graph replaced by recorders."""
    fabkit = serve_fabkit(build, activate_fabkit(name="test"), via="tessaly")
    db = FakeDB()
    sent: list = []
    static: dict[str, FactoryRecord] = {}
    monkeypatch.setattr(build, "db", db)
    monkeypatch.setattr(build, "comms", SimpleNamespace(send_message=sent.append))
    monkeypatch.setattr(build, "tm", SimpleNamespace(get_static_records=lambda: dict(static)))
    return SimpleNamespace(
        fabkit=fabkit,
        db=db,
        sent=sent,
        log=record_log(build),
        static=static,
        root=project,
        gds=project / "build" / "gds",
        logs=project / "build" / "logs",
    )


def messages(sent):
    return [json.loads(m.model_dump_json()) for m in sent]


def add_cell(fabkit, name, func=None, module=None):
    """Registers a plain cell (a box) under `name` in the fabkit."""

    def make():
        c = bv.Component()
        c.add_polygon(kdb.DBox(0, 0, 1, 1), "WG")
        return c

    make.__name__ = name
    cell = func or bv.cell(make)
    if module:
        cell.__module__ = module
    fabkit.cells[name] = cell
    return cell


# --- the batch ---------------------------------------------------------------


def test_batch_order_outputs_and_messages(env):
    for name in ("c2", "c10"):
        add_cell(env.fabkit, name)
        env.db.add(name)
    order = []
    real = build._build_by_name

    def spy(name, **kw):
        order.append(name)
        return real(name, **kw)

    build.__dict__["_build_by_name"] = spy
    try:
        assert build.build_by_names("c10", "c2", "c2") is None
    finally:
        build.__dict__["_build_by_name"] = real

    assert order == ["c2", "c2", "c10"]
    calls = env.db.without_gets()
    assert calls[0] == ("status", ("c10", "c2", "c2"), "BUSY")
    assert calls[1:4] == [
        ("status", ("c2",), "SUCCESS"),
        ("status", ("c2",), "SUCCESS"),
        ("status", ("c10",), "SUCCESS"),
    ]
    assert calls[4:] == [("sync",), ("add", ())]
    assert (env.gds / "c2.gds").is_file() and (env.gds / "c10.gds").is_file()
    assert ("debug", "Updated factories [] status to ERROR in database") in env.log
    assert ("info", "Successfully built factory c10") in env.log
    assert ("info", f"Successfully built component c10 to {env.gds / 'c10.gds'}") in env.log
    assert messages(env.sent) == [
        {"what": "reload-layout", "cell": "c2"},
        {"what": "reload-layout", "cell": "c2"},
        {"what": "reload-layout", "cell": "c10"},
        {"what": "reload-factories"},
    ]
    assert env.db.records["c10"].status == "SUCCESS"


def test_empty_batch_still_syncs_stores_and_reloads(env):
    build.build_by_names()
    assert env.db.calls == [("status", (), "BUSY"), ("sync",), ("add", ())]
    assert ("debug", "Updated factories [] status to ERROR in database") in env.log
    assert messages(env.sent) == [{"what": "reload-factories"}]


def test_without_metadata_writes_into_no_meta(env):
    add_cell(env.fabkit, "plain")
    build.build_by_names("plain", with_metadata=0)
    path = env.gds / "no-meta" / "plain.gds"
    layout = kdb.Layout()
    layout.read(str(path))
    assert [c.name for c in layout.top_cells()] == ["plain"]
    assert not (env.gds / "plain.gds").exists()


@pytest.mark.parametrize("with_metadata", [True, False])
def test_save_failure_reports_the_metadata_flag(env, with_metadata):
    add_cell(env.fabkit, "plain")
    env.db.add("plain")
    env.gds.parent.mkdir(parents=True)
    env.gds.write_text("a file where the folder should be")
    record = build._build_by_name("plain", with_metadata=with_metadata)
    errors = [text for level, text in env.log if level == "error"]
    assert len(errors) == 1
    assert errors[0].startswith("Failed to save component plain: ")
    assert errors[0].endswith(f" [with_metadata={with_metadata}]")
    assert record.status == "ERROR"
    # the component existed, so "SUCCESS" was stored before the failure
    assert ("status", ("plain",), "SUCCESS") in env.db.calls


def test_unknown_name_skips_default_check_and_fails_to_build(env, monkeypatch):
    env.db.add("ghost", "proj/ghost.py")
    checked = []
    monkeypatch.setattr(build, "_check_component_default_args", lambda *a: checked.append(a))
    monkeypatch.setattr(build, "_check_self_referencing_schematic", lambda name: checked.append(name))
    env.logs.mkdir(parents=True)
    build.build_by_names("ghost")

    assert checked == ["ghost"]
    message = "Failed to build component ghost: ValueError: Cell 'ghost' not found in TESSALY 'test'."
    assert ("error", message) in env.log
    stored = env.db.calls[-1]
    assert stored[0] == "add"
    (record,) = stored[1]
    assert (record.name, record.status, record.source) == ("ghost", "ERROR", "proj/ghost.py")
    assert record.message.startswith("Cell 'ghost' not found in TESSALY 'test'. (tessaly.py:")
    assert messages(env.sent) == [{"what": "reload-layout", "cell": "ghost"}, {"what": "reload-factories"}]

    text = (env.logs / "ghost.log").read_text()
    head = (
        "Build Error for ghost\n" + RULE + f"Error Message: {message}\n"
        "ValueError: Cell 'ghost' not found in TESSALY 'test'.\n" + RULE + "Full Stack Trace:\n"
    )
    assert text.startswith(head)
    trace = text[len(head) :]
    assert trace.startswith("Traceback (most recent call last):\n")
    assert trace.endswith("ValueError: Cell 'ghost' not found in TESSALY 'test'.\n")


def test_failure_record_comes_from_call_graph_when_database_has_none(env):
    env.static["ghost"] = FactoryRecord(name="ghost", source="elsewhere.py", tessaly_type="base")
    (record,) = [r for r in [build._build_by_name("ghost")] if r]
    assert (record.source, record.tessaly_type, record.status) == ("elsewhere.py", "base", "ERROR")
    assert env.static["ghost"].status == "UNKNOWN"


def test_failure_without_any_record_gives_none_and_no_reload(env):
    env.logs.mkdir(parents=True)
    assert build._build_by_name("ghost") is None
    assert env.sent == []
    assert (env.logs / "ghost.log").is_file()


class StrRaises(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class StrNotText(Exception):
    def __str__(self):
        return 42


@pytest.mark.parametrize("error", [StrRaises, StrNotText])
@pytest.mark.parametrize(
    ("stage", "message"),
    [
        ("build", "Failed to build component b1: {}: <exception str() failed>"),
        ("save", "Failed to save component b1: <exception str() failed> [with_metadata=True]"),
        ("schema", "Failed to write schema for component b1: <exception str() failed>"),
    ],
    ids=["build", "save", "schema"],
)
def test_an_exception_without_text_fails_only_its_cell(env, monkeypatch, error, stage, message):
    def fail(*args, **kwargs):
        raise error()

    line = fail.__code__.co_firstlineno + 1
    if stage == "build":
        add_cell(env.fabkit, "b1", func=fail)
    else:
        add_cell(env.fabkit, "b1", module="proj.b1_picyml")
        (env.root / "b1.pic.yml").write_text("instances: {}\n")
        if stage == "save":
            real = bv.Component.write_gds
            monkeypatch.setattr(
                bv.Component, "write_gds", lambda c, *a, **k: fail() if c.name == "b1" else real(c, *a, **k)
            )
        else:
            monkeypatch.setattr(build, "wirepull_schema", fail)
    add_cell(env.fabkit, "b2")
    env.db.add("b1", "b1.pic.yml")
    env.db.add("b2")
    env.logs.mkdir(parents=True)
    build.build_by_names("b1", "b2")

    message = message.format(error.__name__)
    assert ("error", message) in env.log
    (record,) = env.db.calls[-1][1]
    assert (record.name, record.message) == ("b1", f"<exception str() failed> (test_build.py:{line})")
    text = (env.logs / "b1.log").read_text()
    assert f"Error Message: {message}\n{error.__name__}: <exception str() failed>\n" in text
    assert env.db.records["b2"].status == "SUCCESS"


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth")

    def __repr__(self):
        return "NoTruth()"


def test_a_metadata_flag_without_truth_fails_each_save(env):
    for name in ("a", "b"):
        add_cell(env.fabkit, name)
        env.db.add(name)
    env.db.add("ghost")
    env.logs.mkdir(parents=True)
    build.build_by_names("ghost", "b", "a", with_metadata=NoTruth())

    errors = [text for level, text in env.log if level == "error"]
    assert errors == [
        "Failed to save component a: no truth [with_metadata=NoTruth()]",
        "Failed to save component b: no truth [with_metadata=NoTruth()]",
        "Failed to build component ghost: ValueError: Cell 'ghost' not found in TESSALY 'test'.",
    ]
    (_, records) = env.db.calls[-1]
    assert [(r.name, r.status) for r in records] == [("a", "ERROR"), ("b", "ERROR"), ("ghost", "ERROR")]
    assert not env.gds.exists()


def test_the_editor_link_is_looked_up_before_each_message_is_made(env, monkeypatch):
    from vantorix import models

    events = []

    class Comms:
        def __getattr__(self, name):
            events.append(name)
            return lambda message: events.append(f"sent {message.what}")

    class Models:
        def __getattr__(self, name):
            events.append(name)
            return getattr(models, name)

    monkeypatch.setattr(build, "comms", Comms())
    monkeypatch.setattr(build, "m", Models())
    add_cell(env.fabkit, "ok")
    env.db.add("ghost")
    env.logs.mkdir(parents=True)
    build.build_by_names("ok", "ghost")
    assert events == [
        *["send_message", "ReloadLayoutMessage", "sent reload-layout"] * 2,
        *["send_message", "ReloadFactoriesMessage", "sent reload-factories"],
    ]


# --- aborted batches -----------------------------------------------------------


@pytest.mark.parametrize("abort", ["interrupt", "precheck"])
def test_aborted_batch_stores_errors_and_releases_busy_names(env, monkeypatch, abort):
    for name in ("a1", "a2", "a4"):
        add_cell(env.fabkit, name)
    for name in ("a0", "a1", "a2", "a3", "a4"):
        env.db.add(name)
    # a0 fails (unknown to the fabkit), a1 and a2 build, a3 aborts the batch
    if abort == "interrupt":

        def broken():
            raise KeyboardInterrupt

        add_cell(env.fabkit, "a3", func=broken)
        expected = KeyboardInterrupt
    else:
        real = build._check_self_referencing_schematic

        def check(name):
            if name == "a3":
                raise AttributeError("'int' object has no attribute 'get'")
            return real(name)

        monkeypatch.setattr(build, "_check_self_referencing_schematic", check)
        expected = AttributeError

    with pytest.raises(expected):
        build.build_by_names("a4", "a3", "a2", "a1", "a0")

    assert (env.gds / "a1.gds").is_file() and (env.gds / "a2.gds").is_file()
    assert not (env.gds / "a4.gds").exists()
    calls = env.db.without_gets()
    assert ("sync",) not in calls
    added = [c for c in calls if c[0] == "add"]
    assert [[r.name for r in c[1]] for c in added] == [["a0"]]
    assert calls[-1] == ("status", ("a3", "a4"), "UNKNOWN")
    status = {n: r.status for n, r in env.db.records.items()}
    assert status == {"a0": "ERROR", "a1": "SUCCESS", "a2": "SUCCESS", "a3": "UNKNOWN", "a4": "UNKNOWN"}
    assert messages(env.sent)[-1] == {"what": "reload-factories"}


class InterruptedDB(FakeDB):
    """Ctrl-C in the closing store, before or after that call took effect."""

    def __init__(self, took_effect: bool) -> None:
        super().__init__()
        self.took_effect, self.interrupted = took_effect, False

    def add_factories(self, *records):
        if not self.interrupted:
            self.interrupted = True
            if self.took_effect:
                FakeDB.add_factories(self, *records)
            raise KeyboardInterrupt
        FakeDB.add_factories(self, *records)


# the records the closing store lost are stored again
@pytest.mark.parametrize("took_effect", [False, True])
def test_ctrl_c_inside_a_database_call(env, monkeypatch, took_effect):
    db = InterruptedDB(took_effect)
    monkeypatch.setattr(build, "db", db)
    add_cell(env.fabkit, "a")
    db.records["a"] = FactoryRecord(name="a", status="SUCCESS")
    db.records["b"] = FactoryRecord(name="b", status="ERROR", message="old")  # unknown to the fabkit: fails
    with pytest.raises(KeyboardInterrupt):
        build.build_by_names("b", "a")
    found = {name: (r.status, r.message and r.message.split(".")[0]) for name, r in db.records.items()}
    assert found == {"a": ("SUCCESS", None), "b": ("ERROR", "Cell 'b' not found in TESSALY 'test'")}
    assert messages(env.sent)[-1] == {"what": "reload-factories"}


def fail_with(error):
    def factory():
        raise error

    return factory


def bad_a2():
    raise ValueError("bad a2")  # a new one each run: one raised again collects every run's frames


def interrupt_gds_write(monkeypatch, stem):
    """Ctrl-C while the GDS file of `stem` is written (after its "SUCCESS" was stored)."""
    real = bv.Component.write_gds

    def write_gds(self, path, *args, **kwargs):
        if Path(path).stem == stem:
            raise KeyboardInterrupt
        return real(self, path, *args, **kwargs)

    monkeypatch.setattr(bv.Component, "write_gds", write_gds)


def nested_batch_then_interrupt():
    build.build_by_names("a2", "a3")
    raise KeyboardInterrupt


class OtherWriter:
    """Another connection to the factory database, holding its write lock while chosen calls run."""

    def __init__(self) -> None:
        self.con = sqlite3.connect(database.database_path(), isolation_level=None, check_same_thread=False)

    def holds_during_first(self, mp, function, status=None, every=False):
        """Holds the lock while the first call of `database.function` (with `status`) runs, or every call."""
        real, pending = getattr(database, function), [True]

        def call(*args, **kwargs):
            if not pending or kwargs.get("status") != status:
                return real(*args, **kwargs)
            if not every:
                pending.clear()
            self.con.execute("BEGIN IMMEDIATE")
            try:
                return real(*args, **kwargs)
            finally:
                self.con.execute("ROLLBACK")

        mp.setattr(database, function, call)

    def lets_go_after_ctrl_c(self, mp, function, status, names):
        """Holds the lock as the call of `database.function` with `status` and `names` starts;
        while that call waits for it, Ctrl-C, and a few ms later the lock is let go."""
        real, main = getattr(database, function), threading.get_ident()

        def call(*args, **kwargs):
            if args != names or kwargs.get("status") != status:
                return real(*args, **kwargs)

            def interrupt():
                time.sleep(0.005)
                signal.pthread_kill(main, signal.SIGINT)
                time.sleep(0.005)
                self.con.execute("ROLLBACK")

            self.con.execute("BEGIN IMMEDIATE")
            other = threading.Thread(target=interrupt)
            other.start()
            try:
                return real(*args, **kwargs)
            finally:
                other.join()

        mp.setattr(database, function, call)


def sigint_as_returning(mp, function, status, names):
    """SIGINT as the call of `database.function` with `status` and `names` returns, after it wrote."""
    real = getattr(database, function)

    def call(*args, **kwargs):
        result = real(*args, **kwargs)
        if args == names and kwargs.get("status") == status:
            signal.raise_signal(signal.SIGINT)
        return result

    mp.setattr(database, function, call)


def interrupt_reload_of(env, mp, name):
    """Ctrl-C while the reload message of `name` is sent, its files all written."""

    def send(message):
        if getattr(message, "cell", None) == name:
            raise KeyboardInterrupt
        env.sent.append(message)

    mp.setattr(build, "comms", SimpleNamespace(send_message=send))


@contextmanager
def ctrl_c_raises():
    """SIGINT raises KeyboardInterrupt, as at a terminal, also when the tests run with it ignored."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before)


def ctrl_c_while_waiting(mp):
    """Ctrl-C pressed while a database call waits for another writer's lock."""

    def pause():
        raise KeyboardInterrupt("pressed while waiting")

    mp.setattr(database, "_pause", pause)


def refused_at_once(mp):
    """A database call meeting another writer's lock fails instead of waiting."""
    mp.setattr(database, "_WAIT_S", 0)


def interrupt_precheck(mp, name):
    real = build._check_self_referencing_schematic

    def check(checked):
        if checked == name:
            raise KeyboardInterrupt
        return real(checked)

    mp.setattr(build, "_check_self_referencing_schematic", check)


def finishes_a4_then_interrupt():
    # the other process that was building a4 stores its result meanwhile
    database.set_factories_status_by_names("a4", status="SUCCESS")
    raise KeyboardInterrupt


MARK, SUCCESS, STORE, RELEASE = (
    ("set_factories_status_by_names", "BUSY"),
    ("set_factories_status_by_names", "SUCCESS"),
    ("add_factories",),
    ("set_factories_status_by_names", "UNKNOWN"),
)

# How each batch of a1..a4 is broken off; a1..a4 are plain cells unless replaced here.
ABORTS = {
    "third_name": lambda env, mp, w: add_cell(env.fabkit, "a3", func=fail_with(KeyboardInterrupt)),
    "after_success": lambda env, mp, w: interrupt_gds_write(mp, "a2"),
    "error_record": lambda env, mp, w: (
        add_cell(env.fabkit, "a2", func=fail_with(ValueError("bad a2"))),
        add_cell(env.fabkit, "a3", func=fail_with(KeyboardInterrupt)),
    ),
    # a factory that runs a batch of its own: what that batch settles counts too
    "nested": lambda env, mp, w: (
        add_cell(env.fabkit, "a1", func=nested_batch_then_interrupt),
        add_cell(env.fabkit, "a3", func=fail_with(ValueError("bad a3"))),
    ),
    "precheck": lambda env, mp, w: (
        add_cell(env.fabkit, "a2", func=fail_with(ValueError("bad a2"))),
        interrupt_precheck(mp, "a3"),
    ),
    "stored_meanwhile": lambda env, mp, w: add_cell(env.fabkit, "a3", func=finishes_a4_then_interrupt),
    "marking_refused": lambda env, mp, w: (w.holds_during_first(mp, *MARK), refused_at_once(mp)),
    "marking_ctrl_c": lambda env, mp, w: (w.holds_during_first(mp, *MARK), ctrl_c_while_waiting(mp)),
    # Ctrl-C as a call returns, after it wrote; or while it waits for a lock let go soon after
    "marking_written": lambda env, mp, w: sigint_as_returning(mp, *MARK, ("a4", "a3", "a2", "a1")),
    "marking_lock_let_go": lambda env, mp, w: w.lets_go_after_ctrl_c(mp, *MARK, ("a4", "a3", "a2", "a1")),
    "success_written": lambda env, mp, w: sigint_as_returning(mp, *SUCCESS, ("a2",)),
    "success_lock_let_go": lambda env, mp, w: w.lets_go_after_ctrl_c(mp, *SUCCESS, ("a2",)),
    "in_reload_message": lambda env, mp, w: interrupt_reload_of(env, mp, "a2"),
    # a second Ctrl-C while each of the abort's calls waits for the lock
    "second_ctrl_c": lambda env, mp, w: (
        ABORTS["error_record"](env, mp, w),
        w.holds_during_first(mp, *STORE),
        w.holds_during_first(mp, *RELEASE),
        ctrl_c_while_waiting(mp),
    ),
    # Ctrl-C held down: the store gives up after a few tries, the release still runs
    "ctrl_c_held_down": lambda env, mp, w: (
        ABORTS["error_record"](env, mp, w),
        w.holds_during_first(mp, *STORE, every=True),
        ctrl_c_while_waiting(mp),
    ),
    "store_refused": lambda env, mp, w: (
        ABORTS["error_record"](env, mp, w),
        w.holds_during_first(mp, *STORE),
        refused_at_once(mp),
    ),
    "release_refused": lambda env, mp, w: (
        ABORTS["error_record"](env, mp, w),
        w.holds_during_first(mp, *RELEASE),
        refused_at_once(mp),
    ),
}

S, E, U, B = "SUCCESS", "ERROR", "UNKNOWN", "BUSY"
NO_STORE = "Failed to store the error records of an aborted batch: OperationalError: database is locked"
STORE_CTRL_C = "Failed to store the error records of an aborted batch: KeyboardInterrupt: pressed while waiting"
NO_RELEASE = (
    "Failed to set the factories an aborted batch left BUSY back to UNKNOWN: OperationalError: database is locked"
)


@pytest.mark.parametrize(
    ("abort", "statuses", "stored", "caller_gets", "logged"),
    [
        # statuses of a1..a4 afterwards; the names whose new error record is stored
        ("third_name", (S, S, U, U), [], "KeyboardInterrupt()", []),
        ("after_success", (S, U, U, U), [], "KeyboardInterrupt()", []),
        ("error_record", (S, E, U, U), ["a2"], "KeyboardInterrupt()", []),
        ("nested", (U, S, E, U), ["a3"], "KeyboardInterrupt()", []),
        ("precheck", (S, E, U, U), ["a2"], "KeyboardInterrupt()", []),
        ("stored_meanwhile", (S, S, U, S), [], "KeyboardInterrupt()", []),
        ("marking_refused", (E, E, S, B), [], "OperationalError('database is locked')", []),
        # a4, "BUSY" for another process, is read back as one this batch may have marked
        ("marking_ctrl_c", (E, E, S, U), [], "KeyboardInterrupt('pressed while waiting')", []),
        ("marking_written", (U, U, U, U), [], "KeyboardInterrupt()", []),
        ("marking_lock_let_go", (E, E, S, U), [], "KeyboardInterrupt()", []),
        ("success_written", (S, U, U, U), [], "KeyboardInterrupt()", []),
        ("success_lock_let_go", (S, U, U, U), [], "KeyboardInterrupt()", []),
        ("in_reload_message", (S, S, U, U), [], "KeyboardInterrupt()", []),
        # the newest Ctrl-C, whose context leads back to the batch's own
        ("second_ctrl_c", (S, E, U, U), ["a2"], "KeyboardInterrupt('pressed while waiting')", []),
        ("ctrl_c_held_down", (S, U, U, U), [], "KeyboardInterrupt('pressed while waiting')", [STORE_CTRL_C]),
        ("store_refused", (S, U, U, U), [], "KeyboardInterrupt()", [NO_STORE]),
        ("release_refused", (S, E, B, B), ["a2"], "KeyboardInterrupt()", [NO_RELEASE]),
    ],
)
def test_an_aborted_batch_releases_only_the_names_it_left_busy(
    env, monkeypatch, abort, statuses, stored, caller_gets, logged
):
    monkeypatch.setattr(build, "db", database)
    for name in ("a1", "a2", "a3", "a4"):
        add_cell(env.fabkit, name)
    database.add_factories(
        FactoryRecord(name="a1", status="ERROR", message="old"),
        FactoryRecord(name="a2", status="ERROR", message="old"),
        FactoryRecord(name="a3", status="SUCCESS"),
        FactoryRecord(name="a4", status="BUSY"),  # another process builds it
        FactoryRecord(name="other", status="BUSY"),
    )
    writer = OtherWriter()
    try:
        ABORTS[abort](env, monkeypatch, writer)
        with ctrl_c_raises(), pytest.raises(BaseException) as info:
            build.build_by_names("a4", "a3", "a2", "a1")
    finally:
        writer.con.close()

    assert repr(info.value) == caller_gets
    found = database.get_all_factories()
    assert tuple(found[name].status for name in ("a1", "a2", "a3", "a4")) == statuses
    assert found["other"].status == "BUSY"
    assert [name for name, r in found.items() if r.status == "ERROR" and r.message != "old"] == stored
    assert [text for level, text in env.log if "aborted batch" in text] == logged
    assert messages(env.sent)[-1] == {"what": "reload-factories"}


def test_an_unhashable_name_keeps_no_other_name_busy(env, monkeypatch):
    """The name that cannot be read back is skipped, and its failure logged; the others are released."""
    monkeypatch.setattr(build, "db", database)
    for name in ("a", "zz"):
        add_cell(env.fabkit, name)
    database.add_factories(FactoryRecord(name="a", status="SUCCESS"), FactoryRecord(name="zz", status="ERROR"))
    with pytest.raises(TypeError):
        build.build_by_names("a", "zz", ["zz"])
    assert {name: r.status for name, r in database.get_all_factories().items()} == {"a": "UNKNOWN", "zz": "UNKNOWN"}
    assert env.log == [
        (
            "error",
            "Failed to set the factories an aborted batch left BUSY back to UNKNOWN: TypeError: unhashable type: 'list'",
        )
    ]
    assert messages(env.sent) == [{"what": "reload-factories"}]


def test_batches_on_other_threads_keep_their_own_account(env, monkeypatch):
    """A batch that another thread runs meanwhile neither takes nor drops what this batch settled."""
    started, release, outcome = threading.Event(), threading.Event(), []

    def other_batch():
        try:
            build.build_by_names("b1")
            outcome.append("done")
        except BaseException as e:  # reported below
            outcome.append(e)

    worker = threading.Thread(target=other_batch)

    def waits_for_release():
        started.set()
        release.wait(30)
        return bv.Component()

    def starts_the_other_batch():
        worker.start()
        started.wait(30)
        return bv.Component()

    for name in ("a1", "a2"):
        add_cell(env.fabkit, name)
        env.db.add(name)
    add_cell(env.fabkit, "a1", func=starts_the_other_batch)
    add_cell(env.fabkit, "b1", func=waits_for_release)
    env.db.add("b1")
    interrupt_gds_write(monkeypatch, "a2")
    try:
        with pytest.raises(KeyboardInterrupt):
            build.build_by_names("a1", "a2")
        released = env.db.calls[-1]
    finally:
        release.set()
        worker.join(30)
    assert outcome == ["done"]
    assert released == ("status", ("a2",), "UNKNOWN")
    assert {name: r.status for name, r in env.db.records.items()} == {"a1": "SUCCESS", "a2": "UNKNOWN", "b1": "SUCCESS"}


@pytest.mark.parametrize(("replacement", "read"), [("delegates", ("b",)), ("stores_itself", ("a", "b"))])
def test_a_replaced_single_build_counts_only_what_the_module_saw(env, monkeypatch, replacement, read):
    """Only a "SUCCESS" stored by the module's own single build counts: a name
    that a replacement stored itself is not seen as settled, so an abort reads
    it again (and keeps the "SUCCESS" it finds there)."""
    add_cell(env.fabkit, "a")
    env.db.add("a")
    env.db.add("b")
    real = build._build_by_name

    def single(name, **kw):
        if name == "b":
            raise KeyboardInterrupt
        if replacement == "delegates":
            return real(name, **kw)
        env.db.set_factories_status_by_names(name, status="SUCCESS")
        return None

    monkeypatch.setattr(build, "_build_by_name", single)
    with pytest.raises(KeyboardInterrupt):
        build.build_by_names("a", "b")
    aborted = env.db.calls[env.db.calls.index(("status", ("a",), "SUCCESS")) + 1 :]
    assert aborted == [*(("get", (name,)) for name in read), ("status", ("b",), "UNKNOWN")]
    assert env.db.records["a"].status == "SUCCESS"


class OneNameDB(FakeDB):
    """A factory database whose lookup takes exactly one name."""

    def get_factories_by_name(self, name):
        return super().get_factories_by_name(name)


def test_a_database_that_looks_up_one_name_at_a_time(env, monkeypatch):
    db = OneNameDB()
    monkeypatch.setattr(build, "db", db)
    add_cell(env.fabkit, "ok")
    db.add("ok")
    db.add("ghost")  # unknown to the fabkit: fails with an error record
    build.build_by_names("ok", "ghost")
    assert {name: r.status for name, r in db.records.items()} == {"ok": "SUCCESS", "ghost": "ERROR"}
    assert db.calls[0] == ("status", ("ok", "ghost"), "BUSY")


def test_failing_closing_message_replaces_the_batch_error(env, monkeypatch):
    def send(message):
        raise OSError("editor gone")

    monkeypatch.setattr(build, "comms", SimpleNamespace(send_message=send))
    monkeypatch.setattr(build, "natsorted", lambda names: 1 / 0)
    env.db.add("x")
    with pytest.raises(OSError, match="editor gone") as info:
        build.build_by_names("x")
    assert isinstance(info.value.__context__, ZeroDivisionError)
    assert env.db.calls[-1] == ("status", ("x",), "UNKNOWN")


def test_database_is_looked_up_at_each_use(env, monkeypatch):
    """A database replaced while the batch runs takes every later call."""
    later = FakeDB()
    later.add("swap")

    def swap():
        monkeypatch.setattr(build, "db", later)
        c = bv.Component()
        c.add_polygon(kdb.DBox(0, 0, 1, 1), "WG")
        return c

    swap.__name__ = "swap"
    add_cell(env.fabkit, "swap", func=bv.cell(swap))
    build.build_by_names("swap")
    assert env.db.without_gets() == [("status", ("swap",), "BUSY")]
    assert later.without_gets() == [("status", ("swap",), "SUCCESS"), ("sync",), ("add", ())]


def test_an_interrupt_while_counting_the_settled_names_is_logged_and_reaches_the_caller(env, monkeypatch):
    """Ctrl-C outside the abort's database calls gives up the release, which is
    logged; the caller gets the Ctrl-C, with the exception that ended the batch
    as its context."""

    class Name(str):
        hashes = 0

        def __hash__(self):
            Name.hashes += 1
            if Name.hashes > 1:
                raise KeyboardInterrupt
            return 1

    def sync():
        raise RuntimeError("sync failed")

    record = FactoryRecord(name="n", status="ERROR")
    monkeypatch.setattr(build, "_build_by_name", lambda name, **kw: record)
    monkeypatch.setattr(env.db, "sync_from_celdex", sync)
    with pytest.raises(KeyboardInterrupt) as info:
        build.build_by_names(Name("n"))
    assert repr(info.value.__context__) == "RuntimeError('sync failed')"
    assert env.db.calls[-1] == ("add", (record,))
    assert env.log == [
        ("error", "Failed to set the factories an aborted batch left BUSY back to UNKNOWN: KeyboardInterrupt: ")
    ]
    assert messages(env.sent) == [{"what": "reload-factories"}]


# --- file names ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name", ["../escape", "sub/inner", "/abs/escape", "nul\0name", "..", "back\\slash", "lone\udcffsurrogate"]
)
def test_names_that_are_no_plain_file_names_fail_without_writing(env, tmp_path, name):
    env.db.add(name)
    env.logs.mkdir(parents=True)
    before = sorted(p for p in tmp_path.rglob("*"))
    build.build_by_names(name)
    assert sorted(p for p in tmp_path.rglob("*")) == before
    (record,) = env.db.calls[-1][1]
    assert record.status == "ERROR"
    assert record.message.startswith(f"Invalid factory name {name!r}: a factory name is used as a file name")
    warnings = [text for level, text in env.log if level == "warning"]
    assert len(warnings) == 1 and warnings[0].startswith("Failed to write stack trace to ")


@pytest.mark.parametrize("names", [("a\udcff",), ("a\udcff", "ok")])
def test_a_name_the_database_cannot_hold_fails_alone(env, monkeypatch, names):
    from vantorix.core import database

    monkeypatch.setattr(build, "db", database)
    add_cell(env.fabkit, "ok")
    database.add_factories(FactoryRecord(name="ok"))
    build.build_by_names(*names)
    errors = [text for level, text in env.log if level == "error"]
    assert errors == [
        "Invalid factory name 'a\\udcff': a factory name is used as a file name and must not be empty, '.' or "
        "'..', nor hold a path separator, a NUL character or a character without a UTF-8 form."
    ]
    assert database.get_factories_by_name("ok")["ok"].status == ("SUCCESS" if "ok" in names else "UNKNOWN")


def output_files(env):
    """The three kinds of output file of a batch building "sch" and "ghost"."""
    return {
        "gds": env.gds / "sch.gds",
        "schema": env.root / "build" / "schemas" / "sch.json",
        "log": env.logs / "ghost.log",
    }


def what_is_at(path):
    if path.is_symlink() or not path.exists():
        return None
    return sorted(p.name for p in path.iterdir()) if path.is_dir() else path.read_text()


@pytest.mark.parametrize("target", ["file", "missing", "folder"])
def test_links_at_output_names_are_removed_not_followed(env, schematic, tmp_path, target):
    outputs = output_files(env)
    outside = {kind: tmp_path / f"outside-{kind}" for kind in outputs}
    for kind, link in outputs.items():
        if target == "file":
            outside[kind].write_text("not the build's")
        elif target == "folder":
            outside[kind].mkdir()
            (outside[kind] / "kept").write_text("")
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(outside[kind])
    before = {kind: what_is_at(path) for kind, path in outside.items()}
    env.db.add("ghost")
    build.build_by_names("sch", "ghost")

    assert {kind: what_is_at(path) for kind, path in outside.items()} == before
    assert not any(link.is_symlink() for link in outputs.values())
    layout = kdb.Layout()
    layout.read(str(outputs["gds"]))
    assert [c.name for c in layout.top_cells()] == ["sch"]
    assert json.loads(outputs["schema"].read_text())["title"] == "sch"
    assert outputs["log"].read_text().startswith("Build Error for ghost\n")
    # nothing else is left in the folders
    assert {p.name for link in outputs.values() for p in link.parent.iterdir()} == {"sch.gds", "sch.json", "ghost.log"}


@pytest.mark.parametrize("special", ["fifo", "folder"])
@pytest.mark.parametrize("kind", ["gds", "schema", "log"])
def test_a_special_file_at_an_output_name_fails_its_stage_at_once(env, schematic, kind, special):
    path = output_files(env)[kind]
    path.parent.mkdir(parents=True, exist_ok=True)
    env.db.add("ghost")
    if special == "folder":
        path.mkdir()
        build.build_by_names("sch", "ghost")
        assert path.is_dir() and not any(path.iterdir())
    else:
        os.mkfifo(path)
        # a reader, so that a write that opens the FIFO goes through instead of waiting for one
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        try:
            build.build_by_names("sch", "ghost")
            assert os.read(reader, 1 << 16) == b""
        finally:
            os.close(reader)
        assert stat.S_ISFIFO(path.lstat().st_mode)

    refused = f"Not a regular file: '{path}'"
    expected = {
        "gds": ("error", f"Failed to save component sch: {refused} [with_metadata=True]"),
        "schema": ("error", f"Failed to write schema for component sch: {refused}"),
        "log": ("warning", f"Failed to write stack trace to {path}: {refused}"),
    }[kind]
    assert expected in env.log


class BarePath:
    """A settings path with only what the build asks of one: `/`, `mkdir`, `parent`,
    `write_bytes` and `open`; it has no file-system form."""

    def __init__(self, path: Path) -> None:
        self._path = path

    def __truediv__(self, part):
        return BarePath(self._path / part)

    @property
    def parent(self):
        return BarePath(self._path.parent)

    def mkdir(self, **kwargs):
        self._path.mkdir(**kwargs)

    def write_bytes(self, data):
        return self._path.write_bytes(data)

    def open(self, mode="r"):
        return self._path.open(mode)


def test_output_paths_without_a_file_system_form_are_written(env, schematic, monkeypatch):
    build_dir = env.root / "build"
    monkeypatch.setattr(build, "get_build_dir", lambda: BarePath(build_dir))
    monkeypatch.setattr(build, "get_gds_dir", lambda: BarePath(env.gds))
    monkeypatch.setattr(build, "get_log_dir", lambda: BarePath(env.logs))
    monkeypatch.setattr(bv.Component, "write_gds", lambda self, path, with_metadata: path.write_bytes(b"gds"))
    env.logs.mkdir(parents=True)
    env.db.add("ghost")
    build.build_by_names("sch", "ghost")

    assert [level for level, _ in env.log if level in ("warning", "error")] == ["error"]  # ghost's own failure
    assert env.db.records["sch"].status == "SUCCESS"
    assert (env.gds / "sch.gds").read_bytes() == b"gds"
    assert json.loads((build_dir / "schemas" / "sch.json").read_text())["title"] == "sch"
    assert (env.logs / "ghost.log").read_text().startswith("Build Error for ghost\n")


@pytest.mark.parametrize(("with_metadata", "outcome"), [(True, "done"), (False, "failure"), (True, "interrupt")])
def test_the_gds_writer_gets_the_files_own_path(env, monkeypatch, with_metadata, outcome):
    add_cell(env.fabkit, "plain")
    env.db.add("plain")
    folder = env.gds if with_metadata else env.gds / "no-meta"
    folder.mkdir(parents=True)
    (folder / "plain.gds").write_text("earlier")
    received = []

    def write_gds(self, path, with_metadata=True):
        received.append((path, with_metadata))
        path.with_suffix(".lyp").write_text("beside")  # a writer that puts a file beside the one it was given
        path.write_text("half")
        if outcome != "done":
            raise OSError("disk full") if outcome == "failure" else KeyboardInterrupt

    monkeypatch.setattr(bv.Component, "write_gds", write_gds)
    with pytest.raises(KeyboardInterrupt) if outcome == "interrupt" else nullcontext():
        build.build_by_names("plain", with_metadata=with_metadata)
    assert received == [(folder / "plain.gds", with_metadata)]
    # what the writer wrote is at the names it used, and nothing else is left there
    assert {p.name: p.read_text() for p in folder.iterdir()} == {"plain.gds": "half", "plain.lyp": "beside"}


def write_in_place(self, path, with_metadata=True):
    """A GDS writer that writes into the file it is given (KLayout's own writer
    puts a new file in place of the old one, which is its own affair)."""
    Path(path).write_bytes(b"gds of " + self.name.encode())


@pytest.mark.parametrize("kind", ["gds", "schema", "log"])
def test_a_rewritten_file_keeps_its_mode_owner_and_hard_links(env, schematic, monkeypatch, tmp_path, kind):
    monkeypatch.setattr(bv.Component, "write_gds", write_in_place)
    path = output_files(env)[kind]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("earlier")
    path.chmod(0o664)
    if os.geteuid() == 0:
        os.chown(path, OTHER_USER, OTHER_USER)
    twin = tmp_path / "twin"
    os.link(path, twin)
    before = path.stat()
    env.db.add("ghost")
    build.build_by_names("sch", "ghost")

    after = path.stat()
    assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == (
        before.st_ino,
        stat.S_IFREG | 0o664,
        before.st_uid,
        before.st_gid,
    )
    assert twin.read_bytes() == path.read_bytes() != b"earlier"


OTHER_USER = 4321


@pytest.mark.skipif(os.geteuid() != 0, reason="acting as another user needs root")
def test_a_user_who_may_write_the_files_but_not_their_folders_can_rebuild(env, schematic, monkeypatch):
    area = Path(tempfile.mkdtemp())  # another user can reach it, unlike the test's own folder
    try:
        area.chmod(0o755)
        Project(area, "proj").configure()
        monkeypatch.setenv(PROJECT_DIR_ENV, str(area))
        (area / "sch.pic.yml").write_text(schematic.source.read_text())
        env.db.add("ghost")
        outputs = [
            area / "build" / "gds" / "sch.gds",
            area / "build" / "schemas" / "sch.json",
            area / "build" / "logs" / "ghost.log",
        ]
        outputs[2].parent.mkdir(parents=True)
        build.build_by_names("sch", "ghost")  # as root: the files exist, every module is imported
        for path in outputs:
            path.write_text("earlier")
            os.chown(path, OTHER_USER, OTHER_USER)
        env.log.clear()

        os.seteuid(OTHER_USER)
        try:
            build.build_by_names("sch", "ghost")
        finally:
            os.seteuid(0)

        assert [level for level, _ in env.log if level in ("warning", "error")] == ["error"]  # ghost's own failure
        assert env.db.records["sch"].status == "SUCCESS"
        layout = kdb.Layout()
        layout.read(str(outputs[0]))
        assert [c.name for c in layout.top_cells()] == ["sch"]
        assert json.loads(outputs[1].read_text())["title"] == "sch"
        assert outputs[2].read_text().startswith("Build Error for ghost\n")
        assert [p.stat().st_uid for p in outputs[1:]] == [OTHER_USER] * 2
    finally:
        shutil.rmtree(area)


def test_a_stack_trace_write_broken_off_keeps_what_was_written(env, monkeypatch):
    env.logs.mkdir(parents=True)
    path = env.logs / "bad.log"
    path.write_text("an older failure\n")
    # a text file takes only str: the last piece fails
    monkeypatch.setattr(build, "traceback", SimpleNamespace(format_exc=lambda limit: 42))
    env.db.add("bad")
    record = build._handle_build_error("bad", "the message", ValueError("v"))

    assert record.status == "ERROR"
    assert path.read_text() == (
        "Build Error for bad\n" + RULE + "Error Message: the message\nValueError: v\n" + RULE + "Full Stack Trace:\n"
    )
    assert ("warning", f"Failed to write stack trace to {path}: write() argument must be str, not int") in env.log


# --- schema files ------------------------------------------------------------------


@pytest.fixture
def schematic(env, monkeypatch):
    """A schematic cell "sch" whose record points at proj/sch.pic.yml."""
    source = env.root / "sch.pic.yml"
    source.write_text("instances:\n  s1:\n    component: straight\n")
    add_cell(env.fabkit, "sch", module="proj.sch_picyml")
    env.db.add("sch", "sch.pic.yml")
    seen = []

    def schema(netlist):
        seen.append(netlist)
        return {"title": "sch", "nested": {"b": 1, "a": [1, 2]}, "odd": object()}

    monkeypatch.setattr(build, "wirepull_schema", schema)
    return SimpleNamespace(source=source, seen=seen)


def test_schematic_cell_writes_its_schema(env, schematic):

    build.build_by_names("sch")
    dst = env.root / "build" / "schemas" / "sch.json"
    expected = orjson.dumps({"title": "sch", "nested": {"b": 1, "a": [1, 2]}, "odd": None}, option=orjson.OPT_INDENT_2)
    assert dst.read_bytes() == expected
    assert schematic.seen == [{"instances": {"s1": {"component": "straight"}}}]
    assert messages(env.sent) == [{"what": "reload-layout", "cell": "sch"}, {"what": "reload-factories"}]


@pytest.mark.parametrize("source", [None, "missing"])
def test_schematic_without_record_or_source_gets_gds_only(env, schematic, source):
    if source is None:
        del env.db.records["sch"]
    else:
        env.db.records["sch"] = FactoryRecord(name="sch", source=None)
    build.build_by_names("sch")
    assert (env.gds / "sch.gds").is_file()
    assert not (env.root / "build" / "schemas").exists()
    assert env.db.calls[-1] == ("add", ())


def test_schema_folder_blocked_fails_only_the_schematic(env, schematic):
    add_cell(env.fabkit, "plain")
    env.db.add("plain")
    (env.root / "build").mkdir()
    (env.root / "build" / "schemas").write_text("")
    build.build_by_names("sch", "plain")

    assert (env.gds / "sch.gds").is_file() and (env.gds / "plain.gds").is_file()
    assert ("status", ("sch",), "SUCCESS") in env.db.calls
    errors = [text for level, text in env.log if level == "error"]
    assert len(errors) == 1 and errors[0].startswith("Failed to write schema for component sch: ")
    (record,) = env.db.calls[-1][1]
    assert (record.name, record.status) == ("sch", "ERROR")
    assert env.db.records["plain"].status == "SUCCESS"


def test_missing_schema_module_is_a_schema_failure(env, schematic, monkeypatch):
    from vantorix.core.lazy import lazy_import

    monkeypatch.setattr(build, "wirepull_schema", lazy_import("vantorix_no_such_module", "wirepull_schema"))
    (record,) = [r for r in [build._build_by_name("sch")] if r]
    assert record.status == "ERROR"
    assert "vantorix_no_such_module" in record.message


# --- failure handling ------------------------------------------------------------


def test_error_location_is_the_innermost_frame(tmp_path, monkeypatch):
    (tmp_path / "cells.py").write_text(
        textwrap.dedent(
            """\
            def outer():
                return middle()

            def middle():
                return inner()

            def inner():
                raise RuntimeError("deep")
            """
        )
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    import cells

    try:
        cells.outer()
    except RuntimeError as e:
        caught = e
    assert build._format_error_with_location(caught) == "deep (cells.py:8)"
    assert build._format_error_with_location(KeyError("never raised")) == "'never raised'"
    with pytest.raises(TypeError, match=r"^Argument 'exception' has incorrect type \(expected Exception, got str\)$"):
        build._format_error_with_location("text")


def test_precheck_failure_file_and_record(env):
    env.db.add("bad")
    env.logs.mkdir(parents=True)
    error = build.ComponentAsDefaultArgError("the message")
    record = build._handle_build_error("bad", "the message", error)
    assert (record.status, record.message) == ("ERROR", "the message")
    text = (env.logs / "bad.log").read_text()
    assert text == (
        "Build Error for bad\n" + RULE + "Error Message: the message\n"
        "ComponentAsDefaultArgError: the message\n" + RULE + "Full Stack Trace:\nNoneType: None\n"
    )
    assert ("error", "the message") in env.log


def test_missing_log_folder_warns_and_still_records(env):
    env.db.add("bad")
    record = build._handle_build_error("bad", "msg", ValueError("v"))
    assert record.status == "ERROR"
    path = env.logs / "bad.log"
    assert (
        "warning",
        f"Failed to write stack trace to {path}: [Errno 2] No such file or directory: '{path}'",
    ) in env.log
    assert not env.logs.exists()


def test_second_failure_replaces_only_its_own_file(env):
    env.logs.mkdir(parents=True)
    build._handle_build_error("one", "first", ValueError("1"))
    build._handle_build_error("two", "other", ValueError("2"))
    build._handle_build_error("one", "second", ValueError("3"))
    assert "Error Message: second\n" in (env.logs / "one.log").read_text()
    assert "first" not in (env.logs / "one.log").read_text()
    assert "Error Message: other\n" in (env.logs / "two.log").read_text()


@pytest.mark.parametrize(
    ("func", "args", "message"),
    [
        ("_build_by_name", (1,), "Argument 'name' has incorrect type (expected str, got int)"),
        (
            "_handle_build_error",
            ("a", b"m", ValueError()),
            "Argument 'error_message' has incorrect type (expected str, got bytes)",
        ),
        (
            "_handle_build_error",
            ("a", "m", "e"),
            "Argument 'exception' has incorrect type (expected Exception, got str)",
        ),
        (
            "_update_factory_error_status",
            (None, "m"),
            "Argument 'factory_name' has incorrect type (expected str, got NoneType)",
        ),
        (
            "_check_self_referencing_schematic",
            (type("S", (str,), {})("x"),),
            "Argument 'name' has incorrect type (expected str, got S)",
        ),
        ("_handle_build_success", (1.0,), "Argument 'factory_name' has incorrect type (expected str, got float)"),
    ],
)
def test_argument_types(func, args, message):
    with pytest.raises(TypeError) as info:
        getattr(build, func)(*args)
    assert str(info.value) == message


# --- pre-checks --------------------------------------------------------------------


class Holder:
    def __init__(self, base):
        self.base = base


class SubTK(__import__("norvelt").TKCell):
    def __init__(self):
        pass


def _no_params():
    return None


def _plain(a=1, b="x", *args, **kwargs):
    return None


def _base_not_tk(a=Holder(3)):
    return None


def _two(a=Holder(SubTK()), c=5, b=Holder(SubTK())):
    return None


def _annotated_only(a: bv.Component):
    return None


@pytest.mark.parametrize(
    ("func", "expected"),
    [
        (_no_params, None),
        (_plain, None),
        (_base_not_tk, None),
        (_annotated_only, None),
        (len, None),
        (_two, "'a', 'b'"),
    ],
)
def test_component_default_check(func, expected):
    result = build._check_component_default_args("cellname", func)
    if expected is None:
        assert result is None
        return
    line = inspect.getsourcelines(func)[1]
    assert result == (
        f"Cell 'cellname' has Component instance(s) as default argument(s): {expected}. This causes caching "
        "issues. Consider passing the cell name as string and calling bv.get_component(name) inside the "
        f"function instead. (test_build.py:{line})"
    )


class SignatureFails:
    """A callable with a component default whose signature cannot be read."""

    def __init__(self, error):
        self.error = error

    @property
    def __signature__(self):
        raise self.error

    def __call__(self, a=Holder(SubTK())):
        return None


@pytest.mark.parametrize(
    ("error", "passes"),
    [
        (ValueError("no signature"), True),
        (TypeError("odd"), True),
        (RuntimeError("boom"), False),
        (KeyboardInterrupt(), False),
    ],
)
def test_component_default_check_when_the_signature_fails(error, passes):
    if passes:
        assert build._check_component_default_args("n", SignatureFails(error)) is None
    else:
        with pytest.raises(type(error)):
            build._check_component_default_args("n", SignatureFails(error))


def test_component_default_check_location(tmp_path):
    namespace: dict = {"Holder": Holder, "SubTK": SubTK}
    exec(compile("def made(x=Holder(SubTK())):\n    pass\n", "<generated>", "exec"), namespace)
    assert build._check_component_default_args("n", namespace["made"]).endswith("inside the function instead.")

    @functools.wraps(_two)
    def wrapper(a=Holder(SubTK())):
        return None

    result = build._check_component_default_args("n", wrapper)
    assert result.endswith(f" (test_build.py:{inspect.getsourcelines(_two)[1]})")


SCHEMATICS = {
    "self_text": ("instances:\n  r1: ring\n", "r1"),
    "self_mapping": ("instances:\n  a: straight\n  r1:\n    component: ring\n  r2: ring\n", "r1"),
    "other_case": ("instances:\n  r1: Ring\n", None),
    "no_component": ("instances:\n  r1:\n    settings: {}\n", None),
    "no_instances": ("ports: {}\n", None),
    "instances_list": ("instances:\n  - ring\n", None),
    "empty_file": ("", None),
    "top_list": ("- 1\n", None),
    "unparsable": ("instances: [\n", None),
}


@pytest.mark.parametrize("case", list(SCHEMATICS))
def test_self_reference_check(env, case):
    text, instance = SCHEMATICS[case]
    (env.root / "ring.pic.yml").write_text(text)
    add_cell(env.fabkit, "ring", module="proj.ring_picyml")
    env.db.add("ring", "ring.pic.yml")
    result = build._check_self_referencing_schematic("ring")
    if instance is None:
        assert result is None
    else:
        assert result == (
            f"Schematic 'ring' references itself as instance '{instance}'. This would cause infinite "
            "recursion. Remove the self-referencing instance from ring.pic.yml."
        )


@pytest.mark.parametrize("text", ["instances:\n  r1: 3\n", "instances:\n  r1:\n"])
def test_self_reference_check_refuses_odd_entries(env, text):
    (env.root / "ring.pic.yml").write_text(text)
    add_cell(env.fabkit, "ring", module="proj.ring_picyml")
    env.db.add("ring", "ring.pic.yml")
    with pytest.raises(AttributeError):
        build._check_self_referencing_schematic("ring")


@pytest.mark.parametrize(
    ("result", "outcome"),
    [
        (({"instances": {"r1": "ring"}}, Path("x/ring.pic.yml"), "extra"), "too many values to unpack (expected 2)"),
        (({"instances": {"r1": "ring"}},), "not enough values to unpack (expected 2, got 1)"),
        ([{"instances": {"r1": "ring"}}, Path("x/ring.pic.yml")], "ring.pic.yml."),
    ],
)
def test_self_reference_check_unpacks_the_reader_result(monkeypatch, result, outcome):
    monkeypatch.setattr(build, "_get_schematic_netlist", lambda name: result)
    if outcome.endswith(")"):
        with pytest.raises(ValueError) as info:
            build._check_self_referencing_schematic("ring")
        assert str(info.value) == outcome
    else:
        assert build._check_self_referencing_schematic("ring").endswith(outcome)


@pytest.mark.parametrize("case", ["unknown", "ordinary", "no_record", "no_source", "missing_file"])
def test_schematic_reader_gives_none(env, case):
    (env.root / "ring.pic.yml").write_text("instances: {}\n")
    if case != "unknown":
        add_cell(env.fabkit, "ring", module="proj.ring" if case == "ordinary" else "proj.ring_picyml")
    if case not in ("no_record",):
        env.db.add(
            "ring", None if case == "no_source" else ("gone.pic.yml" if case == "missing_file" else "ring.pic.yml")
        )
    assert build._get_schematic_netlist("ring") is None


def test_schematic_reader_gives_netlist_and_path(env):
    (env.root / "ring.pic.yml").write_text("instances: {}\n")
    add_cell(env.fabkit, "ring", module="proj.ring_picyml")
    env.db.add("ring", "ring.pic.yml")
    assert build._get_schematic_netlist("ring") == ({"instances": {}}, env.root / "ring.pic.yml")


def test_self_referencing_schematic_is_refused_before_building(env):
    (env.root / "ring.pic.yml").write_text("instances:\n  r1: ring\n")
    built = []
    add_cell(env.fabkit, "ring", func=lambda: built.append(1), module="proj.ring_picyml")
    env.db.add("ring", "ring.pic.yml")
    env.logs.mkdir(parents=True)
    build.build_by_names("ring")
    assert built == []
    (record,) = env.db.calls[-1][1]
    assert record.message.startswith("Schematic 'ring' references itself as instance 'r1'.")
    assert "SelfReferenceError: Schematic 'ring'" in (env.logs / "ring.log").read_text()


# --- module surface --------------------------------------------------------------


def test_module_surface():
    assert not hasattr(build, "__all__")
    assert issubclass(build.ComponentAsDefaultArgError, Exception)
    assert build.SelfReferenceError.__doc__ == "Raised when a schematic references itself as an instance."
    assert str(inspect.signature(build.build_by_names)) == "(*names, with_metadata=True)"
    assert str(inspect.signature(build._build_by_name)) == "(name, *, with_metadata=True)"
    assert str(inspect.signature(build._handle_build_error)) == "(factory_name, error_message, exception)"
    assert build._handle_build_error.__doc__.startswith(
        "Handle build errors by updating database and logging stack trace."
    )
    assert build.shared is not None and shared.none(1) is None


# --- exits from outside the running call ----------------------------------------------------------


class Injector:
    """Raises exceptions at numbered points of the factory database's status and store
    calls: each Python function's start and each return from a C call, the points where
    Python runs a signal handler. Counted by a profile hook set for the length of each
    call, which Python drops when it raises; a second exception planned re-installs it
    as the first one propagates."""

    CALLS = frozenset({database.set_factories_status_by_names.__code__, database.add_factories.__code__})

    def __init__(self, plan=()) -> None:
        self.plan = dict(plan)  # point -> exception type
        self.points = 0
        self.raised: list[BaseException] = []

    def _inside(self, frame) -> bool:
        for _ in range(12):
            if frame is None:
                return False
            if frame.f_code in self.CALLS:
                return True
            frame = frame.f_back
        return False

    def _rearm(self, frame, event, arg):
        if sys.getprofile() is None:
            sys.setprofile(self._hook)
        sys.settrace(None)

    def _hook(self, frame, event, arg):
        if event not in ("call", "c_return") or not self._inside(frame):
            return
        self.points += 1
        error = self.plan.pop(self.points, None)
        if error is None:
            return
        if self.plan:
            sys.settrace(self._rearm)
            while frame is not None:
                frame.f_trace = self._rearm
                frame = frame.f_back
        self.raised.append(error())
        raise self.raised[-1]

    def _profiled(self, call):
        # the hook runs only inside the calls: outside them every event would pay for it
        @functools.wraps(call)
        def profiled(*args, **kwargs):
            sys.setprofile(self._hook)
            try:
                return call(*args, **kwargs)
            finally:
                sys.setprofile(None)

        return profiled

    @contextmanager
    def active(self):
        calls = {code.co_name: getattr(database, code.co_name) for code in self.CALLS}
        for name, call in calls.items():
            setattr(database, name, self._profiled(call))
        try:
            yield self
        finally:
            sys.setprofile(None)
            sys.settrace(None)
            for name, call in calls.items():
                setattr(database, name, call)


@pytest.fixture
def injected_batch(env, monkeypatch):
    """Runs a1..a3 (a2 fails with an error record) on the real database stand-in, with
    exceptions injected by an Injector; returns the number of points, whether a2's error
    record was made, the exceptions raised, those Python reported unraisable, and what
    the caller got."""
    monkeypatch.setattr(build, "db", database)
    monkeypatch.setattr(database, "_WAIT_S", 0.2)
    for name in ("a1", "a3"):
        add_cell(env.fabkit, name)
    add_cell(env.fabkit, "a2", func=bad_a2)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    def run(plan=()):
        database.add_factories(
            FactoryRecord(name="a1", status="ERROR", message="old"),
            FactoryRecord(name="a2", status="UNKNOWN"),
            FactoryRecord(name="a3", status="ERROR", message="old"),
        )
        shutil.rmtree(env.gds, ignore_errors=True)
        env.sent.clear()
        unraisable.clear()
        injector, caught = Injector(plan), None
        with injector.active():
            try:
                build.build_by_names("a3", "a2", "a1")
            except (KeyboardInterrupt, SystemExit) as e:
                caught = e
        return SimpleNamespace(
            points=injector.points,
            collected=any(getattr(m, "cell", None) == "a2" for m in env.sent),
            raised=injector.raised,
            unraisable=[u.exc_value for u in unraisable],
            caught=caught,
        )

    return run


def check_what_the_batch_left(env, run, case):
    found = {name: (r.status, r.message) for name, r in database.get_all_factories().items()}
    assert [name for name, (status, _) in found.items() if status == "BUSY"] == [], case
    assert [n for n, (s, _) in found.items() if s == "SUCCESS" and not (env.gds / f"{n}.gds").is_file()] == [], case
    if run.collected:  # the error record the batch made
        assert found["a2"][0] == "ERROR" and found["a2"][1].startswith("bad a2"), case
    # no exit request is lost: the caller gets the newest exception raised (but one Python
    # itself could only report), and the others as its context
    raised = [e for e in run.raised if not any(e is u for u in run.unraisable)]
    chain, exception = [], run.caught
    while exception is not None:
        chain.append(exception)
        exception = exception.__context__
    assert (chain[:1], [e for e in raised if not any(e is c for c in chain)]) == (raised[-1:], []), case
    # the next write of this process, and another connection's, go ahead at once
    database.set_factories_status_by_names("a1", status="UNKNOWN")
    with closing(sqlite3.connect(database.database_path(), timeout=0, isolation_level=None)) as other:
        other.execute("BEGIN IMMEDIATE")
        other.execute("ROLLBACK")


def test_an_exception_from_outside_at_every_point_of_the_status_and_store_calls(env, injected_batch):
    """KeyboardInterrupt or SystemExit (a signal handler's) at each point once, and as the
    first of a pair whose second comes 1-3 points later (a Ctrl-C: every one; a SystemExit:
    a fixed sample) or 4-30 points later (either: a fixed sample): no name stays BUSY, no
    SUCCESS lacks its GDS file, the error record made is kept, the caller gets the newest
    exception with the others as its context, and the database takes the next write at
    once."""
    points = injected_batch().points
    assert points > 50  # the marking, two "SUCCESS" stores and the closing store
    errors = (KeyboardInterrupt, SystemExit)
    firsts = [(k, error) for k in range(1, points + 1) for error in errors]
    near = [(k, error, k + d) for k, error in firsts for d in (1, 2, 3)]
    pick = random.Random(35)
    plans = [{k: error} for k, error in firsts]
    plans += [{k: error, then: KeyboardInterrupt} for k, error, then in near]
    plans += [{k: error, then: SystemExit} for k, error, then in pick.sample(near, 400)]
    plans += [{k: error, k + pick.randint(4, 30): pick.choice(errors)} for k, error in pick.sample(firsts, 100)]
    for plan in plans:
        check_what_the_batch_left(env, injected_batch(plan), plan)


class Exit(BaseException):
    """An exception from outside of a kind of the program's own."""


OUTSIDE = (SystemExit, KeyboardInterrupt, GeneratorExit, Exit)


class CleanupPoints:
    """Numbered points of an aborted batch's clean-up, counted from the batch's end: each
    raises the exception from outside that the plan gives its number; `passed` names the
    points passed."""

    def __init__(self, plan) -> None:
        self.plan = dict(plan)  # point -> exception type
        self.passed: list[str] | None = None  # None until the batch has ended
        self.raised: list[BaseException] = []

    def __call__(self, where: str) -> None:
        if self.passed is None:
            return
        self.passed.append(where)
        error = self.plan.pop(len(self.passed), None)
        if error is not None:
            self.raised.append(error())
            raise self.raised[-1]


class Found(dict):
    """What a read found: looking a record up in it is a point."""

    def __init__(self, found, point) -> None:
        super().__init__(found)
        self.point = point

    def get(self, name, default=None):
        self.point("record")
        return super().get(name, default)


class PointedDB(FakeDB):
    """Each call is a point as it starts and as it returns after taking effect, where a
    signal handler may run."""

    def __init__(self, point) -> None:
        super().__init__()
        self.point = point

    def _pointed(self, call, *args, **kwargs):
        self.point(call.__name__)
        result = call(*args, **kwargs)
        self.point(f"{call.__name__} returned")
        return result

    def get_factories_by_name(self, *names):
        return Found(self._pointed(super().get_factories_by_name, *names), self.point)

    def set_factories_status_by_names(self, *names, status):
        return self._pointed(super().set_factories_status_by_names, *names, status=status)

    def add_factories(self, *records):
        return self._pointed(super().add_factories, *records)


class PointedLog(LogRecorder):
    def __init__(self, point) -> None:
        super().__init__()
        self.point = point

    def error(self, text):
        self.point("log")
        self.lines.append(("error", text))


class HashedName(str):
    """A name whose hash runs Python code (a str subclass, which its own build refuses):
    each hash is a point."""

    def __new__(cls, text, point):
        name = super().__new__(cls, text)
        name.point = point
        return name

    def __hash__(self):
        self.point("hash")
        return str.__hash__(self)


@pytest.fixture
def cleanup_run(env, monkeypatch):
    """A batch of a2..a4: a2 fails with an error record, a3's pre-check ends the batch, a4 is
    never reached; its clean-up stores a2's record, reads a3 and a4 back and releases
    them. `run(plan, ending)` runs it with `ending` raised by the pre-check and the
    exceptions from outside of `plan` at the clean-up's points, the closing message's
    send and the failures' log lines included; with `hashed`, a4 is a HashedName."""
    add_cell(env.fabkit, "a2", func=bad_a2)
    real_check = build._check_self_referencing_schematic

    def run(plan, ending, hashed=False):
        point = CleanupPoints(plan)
        db, log = PointedDB(point), PointedLog(point)
        last = HashedName("a4", point) if hashed else "a4"
        for name in ("a2", "a3", last):
            db.add(name)

        def check(name):
            if name == "a3":
                point.passed = []
                raise ending
            return real_check(name)

        def send(message):
            point("message")
            env.sent.append(message)

        monkeypatch.setattr(build, "db", db)
        monkeypatch.setattr(build, "_check_self_referencing_schematic", check)
        monkeypatch.setattr(build, "log", lambda: log)
        monkeypatch.setattr(build, "comms", SimpleNamespace(send_message=send))
        caught = None
        try:
            build.build_by_names("a2", "a3", last)
        except BaseException as e:
            caught = e
        return SimpleNamespace(passed=point.passed, raised=point.raised, caught=caught)

    return run


def context_chain(exception):
    chain = []
    while exception is not None:
        chain.append(exception)
        exception = exception.__context__
    return chain


# Which point comes next depends on the run (a call broken off is made again, a step
# given up skips the rest of it and logs its failure), so a run is given by the numbers
# of its points among the first `points`: every call of the clean-up, their redos and
# the failures' log lines, with a HashedName its hashes too.
@pytest.mark.parametrize(
    ("length", "hashed", "points"), [(2, False, 16), (3, False, 16), (4, False, 16), (2, True, 26), (3, True, 26)]
)
def test_runs_of_exceptions_from_outside_in_the_clean_up_reach_the_caller_chained(cleanup_run, length, hashed, points):
    """Each run of `length` exceptions from outside (SystemExit, KeyboardInterrupt,
    GeneratorExit, a BaseException subclass) at the points of the clean-up of a batch
    that a Ctrl-C or an ordinary exception ended: the caller gets the newest, whose
    context leads back through every earlier one, newest first, to the exception that
    ended the batch, and no further."""
    reads = ["get_factories_by_name", "get_factories_by_name returned", "record"]
    assert cleanup_run({}, KeyboardInterrupt()).passed == [
        *("add_factories", "add_factories returned"),
        *reads,
        *reads,
        *("set_factories_status_by_names", "set_factories_status_by_names returned"),
        "message",
    ]
    wrong = []
    for i, where in enumerate(itertools.combinations(range(1, points + 1), length)):
        plan = {k: OUTSIDE[(i + j) % len(OUTSIDE)] for j, k in enumerate(where)}
        ending = (KeyboardInterrupt("ended"), RuntimeError("ended"))[i % 2]
        run = cleanup_run(plan, ending, hashed)
        if context_chain(run.caught) != [*reversed(run.raised), ending]:
            wrong.append((plan, repr(ending), [repr(e) for e in context_chain(run.caught)]))
    assert wrong == [], f"{len(wrong)} of {i + 1} runs"


def test_an_abort_under_a_lock_that_blocks_reads_waits_once_whatever_the_number_of_names(env, monkeypatch, tmp_path):
    """A rollback-journal database (made by another tool) under another connection's
    exclusive lock: every read fails after the wait, and the abort's read-back gives up
    after the first, so one name and eight wait as long. The database's clock moves a
    tenth of a second each time it is read, so a wait is counted in pauses, not timed."""
    wait = 0.5
    path = tmp_path / "other-tool.db"
    with closing(sqlite3.connect(path)) as con:
        con.executescript(database._SCHEMA)
    monkeypatch.setenv(database.DATABASE_ENV, str(path))
    monkeypatch.setattr(database, "_WAIT_S", wait)
    monkeypatch.setattr(build, "db", database)
    ticks = itertools.count()
    monkeypatch.setattr(database, "time", SimpleNamespace(monotonic=lambda: next(ticks) / 10, sleep=time.sleep))
    pauses = []
    monkeypatch.setattr(database, "_pause", lambda: pauses.append(None))
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)

    def locks_then_interrupt():
        holder.execute("BEGIN EXCLUSIVE")
        raise KeyboardInterrupt

    def aborted_batch(names):
        for name in names:
            add_cell(env.fabkit, name)
        add_cell(env.fabkit, names[0], func=locks_then_interrupt)
        database.add_factories(*(FactoryRecord(name=name) for name in names))
        pauses.clear()
        try:
            with pytest.raises(KeyboardInterrupt):
                build.build_by_names(*names)
            return len(pauses)
        finally:
            holder.execute("ROLLBACK")

    try:
        one = aborted_batch(["b0"])
        eight = aborted_batch([f"c{i}" for i in range(8)])
    finally:
        holder.close()
    assert one > 0 and eight == one, (one, eight)
    assert {r.status for r in database.get_all_factories().values()} == {"BUSY"}
    assert [text for level, text in env.log] == [
        "Failed to set the factories an aborted batch left BUSY back to UNKNOWN: OperationalError: database is locked"
    ] * 2


SIGTERM_IN_THE_ABORT = """
import os, signal, sqlite3, sys
from types import SimpleNamespace

import brelvane as bv
from brelvane.generic_tech import make_tessaly
from klayout import db as kdb
from vantorix.core import build, database
from vantorix.models import FactoryRecord

kit = make_tessaly("test")


def cell(name, error=None):
    def make():
        if error is not None:
            raise error
        c = bv.Component()
        c.add_polygon(kdb.DBox(0, 0, 1, 1), "WG")
        return c

    make.__name__ = name
    kit.cells[name] = bv.cell(make)


cell("a1")
cell("a2", ValueError("bad a2"))
cell("a3", KeyboardInterrupt())
bv.tessaly._active = kit
build.tessaly = SimpleNamespace(get_tessaly=lambda: kit)
build.comms = SimpleNamespace(send_message=lambda message: None)
build.log = lambda: SimpleNamespace(**{level: print for level in ("debug", "info", "warning", "error")})
database.add_factories(*(FactoryRecord(name=name) for name in ("a1", "a2", "a3")))

# Another connection takes the write lock as the abort's store starts; SIGTERM comes
# while the store waits for it, and the lock is let go at the next wait step.
other = sqlite3.connect(database.database_path(), isolation_level=None)
store, pause, waits = database.add_factories, database._pause, []


def add_factories(*records):
    other.execute("BEGIN IMMEDIATE")
    database.add_factories = store
    return store(*records)


def waiting():
    waits.append(None)
    if len(waits) == 1:
        os.kill(os.getpid(), signal.SIGTERM)
    elif len(waits) == 2:
        other.execute("ROLLBACK")
    pause()


database.add_factories, database._pause = add_factories, waiting
signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(7))
build.build_by_names("a3", "a2", "a1")
"""


def test_a_signal_handlers_exit_while_the_abort_waits_keeps_the_records_and_exits(env):
    """A SIGTERM handler's sys.exit, while the abort's store of a Ctrl-C'd batch waits for
    another connection's lock: the store is made again, and the process exits with the
    handler's code."""
    out = run_python(SIGTERM_IN_THE_ABORT, cwd=env.root, timeout=120)
    logged = [line for line in out.stdout.splitlines() if "aborted batch" in line]
    assert (out.returncode, out.stderr, logged) == (7, "", [])
    found = {
        name: (r.status, r.message and r.message.split(" (")[0]) for name, r in database.get_all_factories().items()
    }
    assert found == {"a1": ("SUCCESS", None), "a2": ("ERROR", "bad a2"), "a3": ("UNKNOWN", None)}


@pytest.mark.parametrize(
    ("lands", "chain"),
    [
        # between two tries: the one broken off has been handled
        ("pause", ["SystemExit(7)", "KeyboardInterrupt()"]),
        # as the database looks at a try that met the lock, which is the handler's context
        ("locked", ["SystemExit(7)", "OperationalError('database is locked')", "KeyboardInterrupt()"]),
    ],
)
def test_a_signal_handlers_exit_while_the_abort_waits_for_the_lock_has_the_ctrl_c_as_context(
    env, monkeypatch, lands, chain
):
    """A SIGTERM handler's sys.exit while the abort's store of a Ctrl-C'd batch waits for
    another connection's lock: the store is made again, and the caller gets the SystemExit,
    whose context leads back to the Ctrl-C."""
    monkeypatch.setattr(build, "db", database)
    for name in ("a1", "a2", "a3"):
        add_cell(env.fabkit, name)
    add_cell(env.fabkit, "a2", func=bad_a2)
    add_cell(env.fabkit, "a3", func=fail_with(KeyboardInterrupt()))
    database.add_factories(*(FactoryRecord(name=name) for name in ("a1", "a2", "a3")))
    other = sqlite3.connect(database.database_path(), isolation_level=None)
    store, pause, armed = database.add_factories, database._pause, []

    def add_factories(*records):
        monkeypatch.setattr(database, "add_factories", store)
        other.execute("BEGIN IMMEDIATE")
        armed.append(lands)
        try:
            return store(*records)
        finally:
            other.execute("ROLLBACK")

    def sigterm(at):
        if armed == [at]:
            armed.clear()
            signal.raise_signal(signal.SIGTERM)

    def between_tries():
        sigterm("pause")
        pause()

    def monotonic():  # the database reads the clock as it looks at a try that met the lock
        if isinstance(sys.exc_info()[1], sqlite3.OperationalError):
            sigterm("locked")
        return time.monotonic()

    monkeypatch.setattr(database, "add_factories", add_factories)
    monkeypatch.setattr(database, "_pause", between_tries)
    monkeypatch.setattr(database, "time", SimpleNamespace(monotonic=monotonic, sleep=time.sleep))
    before = signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(7))
    try:
        with pytest.raises(SystemExit) as info:
            build.build_by_names("a3", "a2", "a1")
    finally:
        signal.signal(signal.SIGTERM, before)
        other.close()
    assert [repr(e) for e in context_chain(info.value)] == chain
    assert {name: r.status for name, r in database.get_all_factories().items()} == {
        "a1": "SUCCESS",
        "a2": "ERROR",
        "a3": "UNKNOWN",
    }


# A daemon thread runs a batch of one cell, "a" (that fails, in the error and abort
# rows), or of two, "a" and "b" (whose Ctrl-C aborts the batch), and is parked at a known
# point of it by a profile hook (exit_rows) while the main thread exits; it is let go only
# during the interpreter's teardown, where the interpreter ends it as it takes the GIL back.
# PYTHONMALLOC=debug makes any object freed without the GIL abort the process.
ENDED_AT_EXIT = r"""
import logging, os, sqlite3, sys, threading, time
from types import SimpleNamespace

import brelvane as bv
from brelvane.generic_tech import make_tessaly
from exit_rows import Parking
from klayout import db as kdb
from vantorix.core import build, database
from vantorix.models import FactoryRecord

where = os.environ["PARKED_AT"]


def a():
    if where.startswith(("error_store", "abort")):
        raise ValueError("bad a")
    c = bv.Component()
    c.add_polygon(kdb.DBox(0, 0, 1, 1), "WG")
    return c


def b():
    raise KeyboardInterrupt


kit = make_tessaly("test")
kit.cells["a"] = bv.cell(a)
kit.cells["b"] = bv.cell(b)
names = ("a", "b") if where.startswith("abort") else ("a",)
bv.tessaly._active = kit
build.tessaly = SimpleNamespace(get_tessaly=lambda: kit)
build.comms = SimpleNamespace(send_message=lambda message: None)
quiet = logging.getLogger("quiet")
quiet.addHandler(logging.NullHandler())
quiet.propagate = False
build.log = lambda: quiet
database.add_factories(*(FactoryRecord(name=name) for name in names))  # a connection of the main thread's own
other = sqlite3.connect(database.database_path(), isolation_level=None, check_same_thread=False)

STATUS, STORE = database.set_factories_status_by_names.__code__, database.add_factories.__code__
# the call the point is in (code, status), whether another connection takes the write
# lock as it starts, and the point
call, locked, point = {
    "cell": (None, False, "cell"),
    "marking": ((STATUS, "BUSY"), True, "wait"),
    "success_store": ((STATUS, "SUCCESS"), True, "wait"),
    "error_store": ((STORE, None), True, "wait"),
    # the database module's own lock held, as the store's transaction begins
    "error_store_begun": ((STORE, None), False, "begin"),
    # the abort's clean-up: its store of the error records, its release of the names
    "abort_store": ((STORE, None), True, "wait"),
    "abort_release": ((STATUS, "UNKNOWN"), True, "wait"),
}[where]


def at_point(frame, event, arg):
    if point == "cell":
        return event == "call" and frame.f_code is a.__code__
    if point == "wait":  # the first pause of the wait for the lock
        return event == "c_call" and arg is time.sleep and frame.f_code is database._pause.__code__
    return event == "c_call" and frame.f_code is database._run.__code__


parking = Parking()
inside = call is None


def hook(frame, event, arg):
    global inside
    if not inside:
        if event == "call" and frame.f_code is call[0] and frame.f_locals.get("status") == call[1]:
            inside = True
            if locked:
                other.execute("BEGIN IMMEDIATE")
    elif at_point(frame, event, arg):
        sys.setprofile(None)
        parking.park()


def run():
    parking.track()
    sys.setprofile(hook)
    try:
        build.build_by_names(*names)
    finally:
        sys.setprofile(None)
        parking.failed("finished before the exit")


threading.Thread(target=run, daemon=True).start()
parking.wait_until_parked()
sys.exit(3)
"""


# In the sanitizer build the null-reference check stops such a thread's unwind in
# pybind11's own catch of it, a frame the core cannot mark.
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer build stops an ended thread's unwind in pybind11's dispatcher",
)
@pytest.mark.parametrize(
    "where",
    ["cell", "marking", "success_store", "error_store", "error_store_begun", "abort_store", "abort_release"],
)
def test_a_thread_ended_at_exit_inside_a_batch_leaves_the_exit_code(env, where):
    """The interpreter ends a daemon thread at exit where it waits: in a cell, in the
    BUSY marking, in a "SUCCESS" store, in the closing store of the error records
    (waiting for another connection's lock, or holding the database module's lock), or
    in either step of an abort's clean-up: the process exits with its own code, nothing
    is freed without the GIL, and the thread never runs past its point."""
    out = run_python(ENDED_AT_EXIT, {"PYTHONMALLOC": "debug", "PARKED_AT": where}, timeout=120, cwd=env.root)
    assert (out.returncode, out.stderr, out.stdout) == (3, "", "woken\nended\n")
