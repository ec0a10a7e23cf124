"""Factory database on SQLite: round trip, replacement, cell-library links, concurrent writers."""

import os
import sqlite3
import subprocess
import sys
import threading
import types
from contextlib import closing
from pathlib import Path

import pytest

from vantorix.core import database as db
from vantorix.models import FactoryRecord

OUTSIDE = Path(db.__file__).resolve().parents[2]


@pytest.fixture
def project(new_project):
    return new_project("demo", found_by="cwd").root


def rec(name, source="demo/cells.py", **fields):
    return FactoryRecord(name=name, source=source, **fields)


def components():
    with closing(sqlite3.connect(db.database_path())) as con:
        return sorted(con.execute("SELECT factory, cell FROM components"))


class FakeCell:
    def __init__(self, name, factory):
        self.name = name
        self._factory = factory

    @property
    def factory_name(self):
        if self._factory is None:
            raise ValueError("no factory")
        return self._factory


def run_child(project, code, *args, options=(), timeout=120):
    """Runs `code` with `args` in a new interpreter in `project`, the stand-ins importable: its output."""
    out = subprocess.run(
        [sys.executable, *options, "-c", code, *args],
        cwd=project,
        env=dict(os.environ, PYTHONPATH=str(OUTSIDE)),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture
def celdex(monkeypatch):
    """A cell library of four cells: two of mmi, one of ring, one without a factory."""
    kcells = {
        0: FakeCell("mmi_1", "mmi"),
        3: FakeCell("mmi_2", "mmi"),
        5: FakeCell("ring_1", "ring"),
        7: FakeCell("top", None),
    }
    library = types.SimpleNamespace(kcells=kcells)
    monkeypatch.setitem(sys.modules, "brelvane", types.SimpleNamespace(celdex=library))
    return library


def test_database_file_is_made_in_the_build_directory(project):
    assert db.get_all_factories() == {}
    assert (project / "build" / "factories.db").is_file()


def test_env_names_another_file(project, tmp_path, monkeypatch):
    monkeypatch.setenv(db.DATABASE_ENV, str(tmp_path / "elsewhere" / "f.db"))
    db.add_factories(rec("a"))
    assert (tmp_path / "elsewhere" / "f.db").is_file()
    assert not (project / "build").exists()


def test_round_trip(project):
    records = [
        rec("mmi", status="SUCCESS", ignored_sources='["demo/old.py"]'),
        rec("ring", "/site/kit/ring.py", status="ERROR", message="boom", tessaly_type="base_tessaly"),
        rec("x'); DROP TABLE factories; --", source=None),
    ]
    db.add_factories(*records)
    assert db.get_all_factories() == {r.name: r for r in sorted(records, key=lambda r: r.name)}
    found = db.get_factories_by_name("ring", "absent", "mmi")
    assert found == {"ring": records[1], "mmi": records[0]}
    assert db.get_factories_by_name() == {}


def test_storing_replaces_the_record_of_the_same_name(project):
    db.add_factories(rec("a", status="ERROR", message="old"), rec("b"), rec("c"))
    db.add_factories(rec("a", source="demo/new.py"))
    db.update_factories(add=[rec("b", status="SUCCESS"), rec("d")], remove=["c", "absent"])
    assert db.get_all_factories() == {
        "a": rec("a", source="demo/new.py"),
        "b": rec("b", status="SUCCESS"),
        "d": rec("d"),
    }
    db.add_factories()  # nothing to store is fine
    db.update_factories(add=[], remove=[])
    assert len(db.get_all_factories()) == 3


def test_by_source(project):
    db.add_factories(
        rec("a"),
        rec("b"),
        rec("c", source="demo/other.py"),
        rec("k", source="/site/kit/cells.py"),
        rec("e", source=str(project / "demo" / "failed.py")),  # error records may hold absolute paths
    )
    cells = project / "demo" / "cells.py"
    failed, kit, none = project / "demo" / "failed.py", Path("/site/kit/cells.py"), project / "none.py"
    result = db.get_factories_by_source(cells, "demo/other.py", kit, failed, none)
    assert result == {
        cells: ["a", "b"],
        "demo/other.py": ["c"],
        kit: ["k"],
        failed: ["e"],
        none: [],
    }
    assert db.get_factories_by_source() == {}


def test_status_by_names(project):
    db.add_factories(rec("a", status="ERROR", message="boom"), rec("b"), rec("c"))
    db.set_factories_status_by_names("a", "b", "absent", "a", status="BUSY")
    states = [(r.status, r.message) for r in db.get_all_factories().values()]
    assert states == [("BUSY", "boom"), ("BUSY", None), ("UNKNOWN", None)]
    db.set_factories_status_by_names("a", status="SUCCESS")
    assert db.get_factories_by_name("a")["a"] == rec("a", status="SUCCESS")
    assert "absent" not in db.get_all_factories()
    with pytest.raises(ValueError, match="Unknown factory status 'DONE'"):
        db.set_factories_status_by_names("a", status="DONE")


def test_factories_by_cell_indexes(project, celdex):
    db.add_factories(rec("mmi"), rec("ring"), rec("other"))
    assert list(db.get_factories_by_idxs(5, 0, 3, 7, 99)) == ["ring", "mmi"]
    assert db.get_factories_by_idxs(3)["mmi"] == rec("mmi")


def test_no_indexes_gives_nothing(project, monkeypatch):
    db.add_factories(rec("mmi"))
    monkeypatch.setitem(sys.modules, "brelvane", None)  # must not even be imported
    assert db.get_factories_by_idxs() == {}


def test_sync_from_celdex(project, celdex):
    db.add_factories(
        rec("mmi", status="SUCCESS"),
        rec("gone", status="SUCCESS"),
        rec("failed", status="ERROR", message="boom"),
        rec("busy", status="BUSY"),
        rec("elsewhere", status="SUCCESS"),  # built by another process: never this one's to take back
    )
    celdex.kcells[9] = FakeCell("gone_1", "gone")
    db.sync_from_celdex()
    assert components() == [("gone", "gone_1"), ("mmi", "mmi_1"), ("mmi", "mmi_2"), ("ring", "ring_1")]
    del celdex.kcells[9]
    db.sync_from_celdex()
    statuses = {name: r.status for name, r in db.get_all_factories().items()}
    assert statuses == {"mmi": "SUCCESS", "gone": "UNKNOWN", "failed": "ERROR", "busy": "BUSY", "elsewhere": "SUCCESS"}
    assert components() == [("mmi", "mmi_1"), ("mmi", "mmi_2"), ("ring", "ring_1")]

    db.remove_components_by_factories("mmi", "absent")
    assert components() == [("ring", "ring_1")]
    del celdex.kcells[5]
    db.sync_from_celdex()
    assert components() == [("mmi", "mmi_1"), ("mmi", "mmi_2")]


def test_concurrent_threads(project):
    errors = []

    def writer(t):
        try:
            for i in range(25):
                db.add_factories(rec(f"t{t}-{i}"))
                db.set_factories_status_by_names(f"t{t}-{i}", status="SUCCESS")
                db.update_factories(add=[rec(f"t{t}-tmp")], remove=[f"t{t}-tmp"])
                db.get_factories_by_name(f"t{t}-{i}")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    records = db.get_all_factories()
    assert len(records) == 8 * 25
    assert {r.status for r in records.values()} == {"SUCCESS"}


CREATOR = """
import sys
from vantorix.core import database as db
from vantorix.models import FactoryRecord
db.add_factories(FactoryRecord(name=sys.argv[1]))
"""


def test_processes_create_the_file_at_once(project):
    env = dict(os.environ, PYTHONPATH=str(OUTSIDE))
    children = [subprocess.Popen([sys.executable, "-c", CREATOR, f"c{i}"], cwd=project, env=env) for i in range(6)]
    assert [child.wait(timeout=120) for child in children] == [0] * 6
    assert sorted(db.get_all_factories()) == [f"c{i}" for i in range(6)]
    kept = {"factories.db", "factories.db-wal", "factories.db-shm"}
    leftovers = {p.name for p in (project / "build").iterdir()} - kept
    assert leftovers == set()
    with closing(sqlite3.connect(db.database_path())) as con:
        assert con.execute("PRAGMA journal_mode").fetchone() == ("wal",)


WRITER = """
from vantorix.core import database as db
from vantorix.models import FactoryRecord
print("ready", flush=True)
for i in range(150):
    db.update_factories(add=[FactoryRecord(name=f"p-{i}", source="demo/p.py")], remove=[f"m-{i}-tmp"])
"""


def test_two_processes(project):
    env = dict(os.environ, PYTHONPATH=str(OUTSIDE))
    child = subprocess.Popen([sys.executable, "-c", WRITER], cwd=project, env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        for i in range(150):
            db.add_factories(FactoryRecord(name=f"m-{i}", source="demo/m.py"), FactoryRecord(name=f"m-{i}-tmp"))
    finally:
        child.stdout.close()
        assert child.wait(timeout=120) == 0
    by_source = db.get_factories_by_source("demo/p.py", "demo/m.py")
    assert sorted(by_source["demo/p.py"]) == sorted(f"p-{i}" for i in range(150))
    assert sorted(by_source["demo/m.py"]) == sorted(f"m-{i}" for i in range(150))
    with closing(sqlite3.connect(db.database_path())) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_a_removed_or_replaced_file_is_not_written_through_the_kept_connection(project):
    db.add_factories(rec("a"))
    path = db.database_path()
    for suffix in ("", "-wal", "-shm"):
        Path(f"{path}{suffix}").unlink(missing_ok=True)
    db.add_factories(rec("b"))
    assert list(db.get_all_factories()) == ["b"]
    assert path.is_file()

    # the build folder replaced as a whole (a clean build)
    other = project / "elsewhere.db"
    with closing(sqlite3.connect(other)) as con:
        con.execute("PRAGMA journal_mode=WAL")
    db.add_factories(rec("c"))
    os.replace(other, path)
    for suffix in ("-wal", "-shm"):
        Path(f"{path}{suffix}").unlink(missing_ok=True)
    with pytest.raises(sqlite3.OperationalError, match="no such table"):
        db.get_all_factories()


def failing_names():
    yield "x"
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: db.add_factories(rec("ok"), rec("bad").model_copy(update={"status": None})), sqlite3.IntegrityError),
        (lambda: db.update_factories(add=[rec("ok")], remove=failing_names()), KeyboardInterrupt),
    ],
    ids=["store", "interrupted"],
)
def test_a_failed_call_stores_nothing_and_the_next_one_works(project, call, error):
    with pytest.raises(error):
        call()
    assert db.get_all_factories() == {}
    db.set_factories_status_by_names("ok", status="BUSY")
    db.add_factories(rec("later"))
    assert list(db.get_all_factories()) == ["later"]


@pytest.mark.parametrize("names", [("a",), ("a", "c", "a")])
def test_status_and_lookup_of_one_or_several_names(project, names):
    db.add_factories(rec("a", status="ERROR", message="boom"), rec("b"), rec("c"))
    db.set_factories_status_by_names(*names, status="SUCCESS")
    found = db.get_factories_by_name(*names, "absent")
    assert list(found) == list(dict.fromkeys(names))
    assert {r.status for r in found.values()} == {"SUCCESS"}
    assert found["a"].message is None
    assert db.get_factories_by_name("b")["b"].status == "UNKNOWN"


FORKED = """
import os, sys
from vantorix.core import database as db
from vantorix.models import FactoryRecord
db.add_factories(FactoryRecord(name="parent"))
pid = os.fork()
if pid == 0:
    db.add_factories(FactoryRecord(name="child"))
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0, status
db.add_factories(FactoryRecord(name="after"))
print(sorted(db.get_all_factories()))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_uses_a_connection_of_its_own(project):
    assert run_child(project, FORKED).strip() == "['after', 'child', 'parent']"
    with closing(sqlite3.connect(db.database_path())) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_a_thread_closes_its_connection_when_it_ends(project):
    db.add_factories(rec("main"))
    kept = []

    def worker():
        db.get_factories_by_name("main")
        kept.append(db._slot.held.con)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(kept) == 4
    for con in kept:
        with pytest.raises(sqlite3.ProgrammingError, match="closed"):
            con.execute("SELECT 1")
    db.add_factories(rec("later"))  # the calling thread's own is still open
    assert sorted(db.get_all_factories()) == ["later", "main"]


def test_a_name_without_utf8_form_is_never_found(project):
    db.add_factories(rec("a"))
    db.set_factories_status_by_names("a\udcff", status="ERROR")
    db.set_factories_status_by_names("a\udcff", "a", status="BUSY")
    assert db.get_factories_by_name("a\udcff") == {}
    assert db.get_factories_by_name("a\udcff", "a") == {"a": rec("a", status="BUSY")}
    db.remove_components_by_factories("a\udcff")
    with pytest.raises(UnicodeEncodeError):
        db.add_factories(rec("a\udcff"))
    assert list(db.get_all_factories()) == ["a"]


BUILDER = """
import sys, types
from vantorix.core import database as db
kcells = {i: types.SimpleNamespace(name=name + "_1", factory_name=name) for i, name in enumerate(sys.argv[1:])}
sys.modules["brelvane"] = types.SimpleNamespace(celdex=types.SimpleNamespace(kcells=kcells))
db.set_factories_status_by_names(*sys.argv[1:], status="SUCCESS")
db.sync_from_celdex()
"""


def test_processes_keep_each_others_built_cells(project, celdex):
    """Each process builds into the one database with a cell library of its own."""
    names = [f"c{i}" for i in range(6)]
    db.add_factories(*(rec(name) for name in names))
    celdex.kcells.clear()
    celdex.kcells.update({i: FakeCell(f"c{i}_1", f"c{i}") for i in (3, 4, 5)})
    db.set_factories_status_by_names("c3", "c4", "c5", status="SUCCESS")
    db.sync_from_celdex()

    env = dict(os.environ, PYTHONPATH=str(OUTSIDE))
    for built in (["c0", "c1"], ["c2"]):
        subprocess.run([sys.executable, "-c", BUILDER, *built], cwd=project, env=env, check=True, timeout=120)
    db.sync_from_celdex()

    assert {r.status for r in db.get_all_factories().values()} == {"SUCCESS"}
    assert components() == [(name, f"{name}_1") for name in names]


HOLDER = """
import signal, sqlite3, sys, threading, time
from vantorix.core import database as db
from vantorix.models import FactoryRecord
# Ctrl-C as at a terminal, also when this test runs in the background with it ignored
signal.signal(signal.SIGINT, signal.default_int_handler)
db.add_factories(FactoryRecord(name="before"))
holder = sqlite3.connect(db.database_path(), isolation_level=None, check_same_thread=False)
holder.execute("INSERT INTO components VALUES ('before', 'before_1')")
holder.execute("BEGIN IMMEDIATE")
calling, done = threading.Event(), threading.Event()

def interrupt():
    # runs once the main thread has let go of the interpreter inside SQLite, where it waits
    calling.wait()
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    if sys.argv[2] == "soon":
        # while SQLite still waits: it gets the lock before the call sees the Ctrl-C
        time.sleep(0.005)
    else:
        # the lock is freed once the call has given up, or else after this bound
        done.wait(10)
    holder.execute("ROLLBACK")

def on_call(frame, event, arg):
    if event == "c_call" and getattr(arg, "__name__", None) == "execute":
        sys.setprofile(None)
        calling.set()

thread = threading.Thread(target=interrupt)
thread.start()
try:
    sys.setprofile(on_call)
    if sys.argv[1] == "status":
        db.set_factories_status_by_names("before", status="BUSY")
    elif sys.argv[1] == "remove":
        db.remove_components_by_factories("before")
    else:
        db.add_factories(FactoryRecord(name="x"))
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
done.set()
thread.join()
print([(r.name, r.status) for r in db.get_all_factories().values()])
print(holder.execute("SELECT factory, cell FROM components").fetchall())
"""


# the lock is let go once the call has given up, or a few ms after the Ctrl-C
@pytest.mark.parametrize(
    ("call", "let_go"),
    [("status", "given_up"), ("store", "given_up"), ("status", "soon"), ("remove", "soon")],
)
def test_ctrl_c_ends_the_wait_for_another_writer_and_changes_nothing(project, call, let_go):
    assert run_child(project, HOLDER, call, let_go).splitlines() == [
        "interrupted",
        "[('before', 'UNKNOWN')]",
        "[('before', 'before_1')]",
    ]


FORK_WITH_THREADS = """
import os, threading, time
from vantorix.core import database as db
from vantorix.models import FactoryRecord

stop = threading.Event()

def worker(t):
    i = 0
    while not stop.is_set():
        db.add_factories(FactoryRecord(name=f"t{t}-{i % 20}"))
        db.get_factories_by_name(f"t{t}-{i % 20}")
        i += 1

threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
for thread in threads:
    thread.start()
children = []
for n in range(12):
    pid = os.fork()
    if pid == 0:
        try:
            db.add_factories(FactoryRecord(name=f"child{n}"))
            os._exit(0 if f"child{n}" in db.get_factories_by_name(f"child{n}") else 1)
        except BaseException:
            os._exit(2)
    children.append(pid)
# a child that has not ended by then hangs
deadline = time.monotonic() + 60
hung = failed = 0
for pid in children:
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failed += status != 0
            break
        if time.monotonic() > deadline:
            hung += 1
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.01)
stop.set()
for thread in threads:
    thread.join()
print("hung", hung, "failed", failed, "stored", sum(name.startswith("child") for name in db.get_all_factories()))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forking_while_threads_use_the_database(project):
    out = run_child(project, FORK_WITH_THREADS, options=["-W", "ignore::DeprecationWarning"], timeout=300)
    assert out.strip() == "hung 0 failed 0 stored 12"
    with closing(sqlite3.connect(db.database_path())) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)


REENTRANT = """
import os, signal, sys
from vantorix.core import database as db
from vantorix.models import FactoryRecord

nested, caught = sys.argv[1], sys.argv[2] == "caught"
seen = []

def handler(signum, frame):
    try:
        eval(nested)
        seen.append("returned")
    except Exception as e:
        seen.append(type(e).__name__)
        if not caught:
            raise

def on_call(frame, event, arg):
    # the outer call's transaction is open once it stores its rows
    if event == "c_call" and getattr(arg, "__name__", None) == "executemany":
        sys.setprofile(None)
        os.kill(os.getpid(), signal.SIGUSR1)

signal.signal(signal.SIGUSR1, handler)
db.add_factories(FactoryRecord(name="before"))
sys.setprofile(on_call)
try:
    db.add_factories(FactoryRecord(name="outer"))
except RuntimeError as e:
    print("outer:", e)
sys.setprofile(None)
print(seen)
print(sorted(db.get_all_factories()))
"""


@pytest.mark.parametrize(
    "nested, caught, stored",
    [
        ("db.add_factories(FactoryRecord(name='inner'))", "caught", ["before", "outer"]),
        ("db.set_factories_status_by_names('before', status='ERROR')", "caught", ["before", "outer"]),
        ("db.get_all_factories()", "caught", ["before", "outer"]),
        ("db.add_factories(FactoryRecord(name='inner'))", "raised", ["before"]),
    ],
    ids=["write", "statement", "read", "uncaught"],
)
def test_a_call_from_a_signal_handler_inside_a_transaction_fails_at_once(project, nested, caught, stored):
    *outer, seen, names = run_child(project, REENTRANT, nested, caught).splitlines()
    assert seen == "['RuntimeError']"
    # the handler's error ends the outer call when it is not caught; that call stores nothing
    assert [line.startswith("outer: Reentrant factory database call") for line in outer] == (
        [] if caught == "caught" else [True]
    )
    assert names == str(stored)


UMASKED = """
import os, sys
os.umask(int(sys.argv[1], 8))
from vantorix.core import database as db
from vantorix.models import FactoryRecord
db.add_factories(FactoryRecord(name="a"))
path = db.database_path()
print([oct(os.stat(f"{path}{suffix}").st_mode & 0o777) for suffix in ("", "-wal", "-shm")])
"""


@pytest.mark.parametrize("umask, mode", [("002", "0o664"), ("027", "0o640")])
def test_the_database_file_follows_the_umask(project, umask, mode):
    """A shared project's colleague with group rights can open the file."""
    assert run_child(project, UMASKED, umask).strip() == str([mode] * 3)


LOADER = """
import os, sqlite3, sys
from contextlib import closing
import brelvane as bv
from brelvane.components import mmi1x2, pad, straight
from norvelt import KCLayout
from vantorix.core import celdex, database as db
from vantorix.models import FactoryRecord

def show():
    statuses = {name: r.status for name, r in db.get_all_factories().items()}
    with closing(sqlite3.connect(db.database_path())) as con:
        print(statuses, sorted(con.execute("SELECT factory, cell FROM components")))

def index_of(name):
    return next(idx for idx, rec in bv.celdex.tkcells.items() if rec.name == name)

step = sys.argv[1]
if step == "build":
    mmi1x2(), straight(length=3.0), pad()
    db.add_factories(*(FactoryRecord(name=n, status="SUCCESS") for n in ("mmi1x2", "straight", "pad")))
    db.sync_from_celdex()
    bv.celdex[index_of("mmi1x2")].delete()  # left recorded: another process's cell from here on
    celdex.save_celdex()
    sys.exit()

celdex.load_celdex()
if step == "delete":
    bv.celdex[index_of("straight_length3")].delete()
elif step == "clear":
    celdex.clear_cells_from_cache("straight", remove_unnamed=False)
elif step == "reload":
    # another process saves a cache without the cell, and this one loads it
    other = KCLayout("other")
    other.read(celdex._celdex_path(), register_cells=True)
    other.delete_cells([next(i for i, r in other.tkcells.items() if r.name == "straight_length3")])
    other.write(celdex._temp_celdex_path())
    os.replace(celdex._temp_celdex_path(), celdex._celdex_path())
    celdex.load_celdex()
elif step == "fork":
    pid = os.fork()
    if pid == 0:
        bv.celdex[index_of("straight_length3")].delete()
        db.sync_from_celdex()
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    show()  # the parent's cells are not the child's to take back
    bv.celdex[index_of("straight_length3")].delete()
db.sync_from_celdex()
show()
# another process builds the cell again: taken back once, it is no longer this one's
with closing(sqlite3.connect(db.database_path())) as con, con:
    con.execute("INSERT INTO components VALUES ('straight', 'straight_length3')")
    con.execute("UPDATE factories SET status = 'SUCCESS' WHERE name = 'straight'")
db.sync_from_celdex()
show()
"""


@pytest.mark.parametrize("drop", ["delete", "clear", "reload", "fork"])
def test_cells_loaded_from_the_cache_and_dropped_are_taken_back(project, drop):
    def run(step):
        return run_child(project, LOADER, step).splitlines()

    run("build")
    lines = run(drop)
    # held cells and another process's stay; the dropped one is taken back
    kept = [("mmi1x2", "mmi1x2"), ("pad", "pad")]
    after = {"mmi1x2": "SUCCESS", "pad": "SUCCESS", "straight": "UNKNOWN"}
    rebuilt = {**after, "straight": "SUCCESS"}
    built = f"{rebuilt} {[*kept, ('straight', 'straight_length3')]}"
    assert lines == [built] * (drop == "fork") + [f"{after} {kept}", built]
