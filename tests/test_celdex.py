"""Cell library: pruning cells with the cells that use them, the cache file."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
from klayout import db as kdb
from norvelt import KCLayout

from vantorix.core import celdex
from vantorix.models import FactoryRecord


class Library:
    """A fresh cell library with helpers to add cells by name, factory and children."""

    def __init__(self) -> None:
        self.kcl = KCLayout("test")

    def add(self, name: str, factory: str | None = None, children=(), record: bool = True) -> int:
        cell = self.kcl.layout.create_cell(name)
        cell.name = name  # a repeated name stays as given
        for child in children:
            cell.insert(kdb.CellInstArray(child, kdb.Trans()))
        if record:
            self.kcl.register_cell(cell).factory_name = factory
        return cell.cell_index()

    def fill(self, upto: int) -> None:
        """Filler cells (no record) so that the next cell gets index `upto`."""
        while self.kcl.layout.cells() < upto:
            self.add(f"filler{self.kcl.layout.cells()}", record=False)

    def names(self) -> set[str]:
        return {c.name for c in self.kcl.layout.each_cell()}


class FakeDB:
    """The factory database's calls on a library: records per factory, every call in order."""

    def __init__(self, lib: Library) -> None:
        self.lib = lib
        self.calls: list[tuple] = []

    def get_factories_by_idxs(self, *idxs):
        self.calls.append(("by_idxs", idxs))
        found = {}
        for idx in idxs:
            rec = self.lib.kcl.tkcells.get(idx)
            if rec is not None and rec.factory_name:
                found[rec.factory_name] = FactoryRecord(name=rec.factory_name, status="SUCCESS")
        return found

    def add_factories(self, *records):
        # the cells are all still in place when the records are stored
        alive = all(not self.lib.kcl.layout.cell(i)._destroyed() for i in self.calls[-1][1])
        self.calls.append(("add", [(r.name, r.status) for r in records], alive))

    def remove_components_by_factories(self, *names):
        self.calls.append(("remove", names))


@pytest.fixture
def lib(monkeypatch):
    library = Library()
    monkeypatch.setattr(celdex, "bv", SimpleNamespace(celdex=library.kcl))
    return library


@pytest.fixture
def db(lib, monkeypatch):
    fake = FakeDB(lib)
    monkeypatch.setattr(celdex, "db", fake)
    return fake


@pytest.fixture
def log(record_log):
    return record_log(celdex)


@pytest.fixture
def project(new_project):
    return new_project("proj", build_dir="out/build").root


# --- pruning ------------------------------------------------------------------------


def test_clearing_a_factory_takes_every_user_along(lib, db):
    lib.fill(2)
    bottom = lib.add("wg", "straight")
    lib.fill(5)
    middle = lib.add("mid", "mzi", [bottom])
    lib.fill(7)
    top = lib.add("top", "chip", [middle])
    assert (bottom, middle, top) == (2, 5, 7)

    assert celdex.clear_cells_from_cache("straight", remove_unnamed=False) == [2, 5, 7]
    assert db.calls == [
        ("by_idxs", (2, 5, 7)),
        ("add", [("straight", "UNKNOWN"), ("mzi", "UNKNOWN"), ("chip", "UNKNOWN")], True),
        ("remove", ("straight", "mzi", "chip")),
    ]
    assert lib.names() & {"wg", "mid", "top"} == set()
    assert all(i not in lib.kcl.tkcells for i in (2, 5, 7))


def test_factory_name_wins_over_a_cell_of_that_name(lib, db):
    by_factory = lib.add("mmi_a", "mmi")
    lib.add("mmi", "other")
    assert celdex.clear_cells_from_cache("mmi", remove_unnamed=False) == [by_factory]
    assert "mmi" in lib.names()


def test_a_repeated_cell_name_targets_the_last_cell(lib, db):
    lib.fill(3)
    lib.add("mmi")
    lib.fill(8)
    lib.add("mmi")
    assert celdex.clear_cells_from_cache("mmi", "unknown", remove_unnamed=False) == [8]
    assert lib.kcl.layout.cell(3).name == "mmi"


def test_no_names_touch_nothing_but_unnamed_top_cells(lib, db):
    keep = lib.add("keep", "f")
    unnamed = lib.add("Unnamed_3")
    assert celdex.clear_cells_from_cache(remove_unnamed=False) == []
    assert db.calls == []
    assert celdex.clear_cells_from_cache() == [unnamed]
    assert lib.names() == {"keep"} and keep in lib.kcl.tkcells


def test_unnamed_top_cells_go_pass_by_pass(lib, db):
    b = lib.add("Unnamed_B")
    a = lib.add("anUNNAMEDtop", children=[b])
    others = [lib.add(n) for n in ("UNNAMED", "mmi_unnamed_3")]
    kept = lib.add("unnamd")
    no_record = lib.add("Unnamed_norecord", record=False)
    assert celdex.clear_cells_from_cache() == [a, *others, b]
    assert lib.names() == {"unnamd", "Unnamed_norecord"}
    assert kept in lib.kcl.tkcells and no_record not in lib.kcl.tkcells


def test_helpers_are_looked_up_at_each_pass(lib, monkeypatch):
    """Each pass asks the module's current finder for the unnamed top cells."""
    asked = []

    def first(c):
        asked.append("first")
        if len(asked) > 3:
            raise AssertionError("the replaced finder was asked again")
        return [7]

    def delete(c, idxs):
        monkeypatch.setattr(celdex, "_get_unnamed_top_cell_idxs", lambda c: [])
        return list(idxs)

    monkeypatch.setattr(celdex, "_get_unnamed_top_cell_idxs", first)
    monkeypatch.setattr(celdex, "_delete_cells", delete)
    assert celdex._delete_unnamed_top_cells(lib.kcl) == [7]
    assert asked == ["first"]


@pytest.mark.parametrize(
    ("call", "returned", "expected"),
    [
        (lambda lib: celdex._delete_cell(lib.kcl, 0), (0,), "Expected list, got tuple"),
        (lambda lib: celdex._remove_duplicate_cell_names(lib.kcl), {0}, "Expected list, got set"),
        (lambda lib: celdex.clear_cells_from_cache("f", remove_unnamed=False), (0,), "Expected list, got tuple"),
        (lambda lib: celdex._delete_cell(lib.kcl, 0), [0], None),
        (lambda lib: celdex.clear_cells_from_cache("f"), [0], [0, 9]),
    ],
)
def test_results_of_replaced_deletion_are_declared_lists(lib, monkeypatch, call, returned, expected):
    lib.add("a", "f")
    monkeypatch.setattr(celdex, "_delete_cells", lambda c, idxs: returned)
    monkeypatch.setattr(celdex, "_delete_unnamed_top_cells", lambda c: (9,))
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            call(lib)
        assert str(info.value) == expected
    else:
        result = call(lib)
        assert result == (expected or returned) and type(result) is list


def test_each_cell_is_handled_once(lib, db):
    leaf = lib.add("leaf", "f")
    left = lib.add("left", "g", [leaf])
    right = lib.add("right", "h", [leaf])
    top = lib.add("top", "t", [left, right])
    assert celdex._all_cell_idxs_to_delete(lib.kcl, [left, leaf, leaf, right]) == [leaf, left, right, top]
    assert celdex._delete_cells(lib.kcl, [leaf, leaf]) == [leaf, left, right, top]
    assert db.calls[0] == ("by_idxs", (leaf, left, right, top))


def test_delete_cell_is_delete_cells_of_one(lib, db):
    first = lib.add("a", "f")
    user = lib.add("b", "g", [first])
    assert celdex._delete_cell(lib.kcl, first) == [first, user]
    assert celdex._delete_cells(lib.kcl, [first]) == []
    # nothing left to delete: no database call either
    assert [c[0] for c in db.calls] == ["by_idxs", "add", "remove"]


def test_missing_and_destroyed_cells_are_dropped_from_the_records(lib, db):
    gone = lib.add("gone", "f")
    lib.kcl.layout.delete_cell(gone)  # the record stays behind
    assert gone in lib.kcl.tkcells
    assert celdex._all_cell_idxs_to_delete(lib.kcl, [gone, 99]) == []
    assert gone not in lib.kcl.tkcells


def test_destroyed_cell_objects_are_skipped_in_the_deletion(lib, db, monkeypatch):
    alive = lib.add("alive", "f")
    dead = lib.add("dead", "g")
    real_cell = lib.kcl.layout.cell
    deleted = []

    class Dead:
        def _destroyed(self):
            return True

    class Layout:
        def cell(self, index):
            return Dead() if index == dead and calls["closure_done"] else real_cell(index)

        def delete_cells(self, indexes):
            deleted.append(list(indexes))

    calls = {"closure_done": False}
    real_closure = celdex._all_cell_idxs_to_delete

    def closure(c, idxs):
        result = real_closure(c, idxs)
        calls["closure_done"] = True
        return result

    monkeypatch.setattr(celdex, "_all_cell_idxs_to_delete", closure)
    fake = SimpleNamespace(layout=Layout(), tkcells=lib.kcl.tkcells)
    fake.layout.top_cells = lib.kcl.layout.top_cells
    assert celdex._delete_cells(fake, [alive, dead]) == [alive]
    assert deleted == [[alive]]
    assert dead not in lib.kcl.tkcells and alive not in lib.kcl.tkcells


def test_deep_parent_chain_needs_no_recursion(lib, db):
    below = lib.add("c0", "f0")
    first = below
    for i in range(1, 3000):
        below = lib.add(f"c{i}", f"f{i}", [below])
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100)
    try:
        deleted = celdex.clear_cells_from_cache("f0", remove_unnamed=False)
    finally:
        sys.setrecursionlimit(limit)
    assert deleted == list(range(first, first + 3000))
    assert lib.names() == set()


def test_remove_unnamed_is_asked_once_the_named_cells_are_gone(lib, db):
    named = lib.add("wg", "straight")
    unnamed = lib.add("Unnamed_1")
    seen = []

    class Flag:
        def __bool__(self):
            seen.append(lib.names())
            return True

    assert celdex.clear_cells_from_cache("straight", remove_unnamed=Flag()) == [named, unnamed]
    assert seen == [{"Unnamed_1"}]


class StrSubclass(str):
    pass


@pytest.mark.parametrize("bad", [3, 2.5, b"straight", None, StrSubclass("straight")])
def test_factory_names_must_be_exactly_str(lib, db, bad):
    lib.add("wg", "straight")
    with pytest.raises(TypeError) as info:
        celdex.clear_cells_from_cache("straight", bad)
    expected = f"Argument 'factory_names' has incorrect type (expected str, got {type(bad).__name__})"
    assert str(info.value) == expected
    assert db.calls == [] and lib.names() == {"wg"}


def test_a_cell_lookup_giving_none_is_no_deleted_cell(lib):
    index = lib.add("a", "f")
    fake = SimpleNamespace(layout=SimpleNamespace(cell=lambda i: None), tkcells=lib.kcl.tkcells)
    with pytest.raises(AttributeError):
        celdex._all_cell_idxs_to_delete(fake, [index])
    assert index in lib.kcl.tkcells


def test_factory_map_and_factory_names(lib):
    a = lib.add("a", "straight")
    lib.add("b")  # no factory
    c = lib.add("c", "mmi")
    d = lib.add("d", "straight")
    lib.add("e", "")
    assert celdex._factory_name_to_cell_idxs(lib.kcl) == {"straight": [a, d], "mmi": [c]}

    class Raises:
        def __init__(self, error):
            self.error = error

        @property
        def factory_name(self):
            raise self.error

    assert celdex._maybe_get_factory_name(Raises(ValueError())) is None
    assert celdex._maybe_get_factory_name(object()) is None
    with pytest.raises(KeyError):
        celdex._maybe_get_factory_name(Raises(KeyError("x")))
    with pytest.raises(TypeError) as info:
        celdex._maybe_get_factory_name(SimpleNamespace(factory_name=3))
    assert str(info.value) == "Expected str, got int"


def test_top_cells(lib):
    child = lib.add("child")
    top = lib.add("top", children=[child])
    other = lib.add("other")
    assert sorted(celdex._get_top_cell_idxs(lib.kcl)) == sorted([top, other])
    assert celdex._get_top_cell_idxs.__doc__ == "Return the top KCells."


# --- duplicate names -----------------------------------------------------------------


def test_duplicate_names_keep_the_highest_index(lib, db):
    lib.fill(4)
    lib.add("wg", "straight")
    lib.fill(9)
    lib.add("wg", "straight")
    lib.fill(12)
    lib.add("wg", "straight")
    lib.fill(20)
    lib.add("user", "mzi", [4])
    assert celdex._remove_duplicate_cell_names(lib.kcl) == [4, 9, 20]
    assert [i for i, r in lib.kcl.tkcells.items() if r.name == "wg"] == [12]


def test_no_duplicates_no_database_calls(lib, db):
    lib.add("a", "f")
    lib.add("b", "g")
    assert celdex._remove_duplicate_cell_names(lib.kcl) == []
    assert db.calls == []


# --- the cache file ---------------------------------------------------------------------


@pytest.fixture
def cache(project, lib, db, log):
    build = project / "out" / "build"
    return SimpleNamespace(build=build, file=build / "celdex.oas", temp=build / "celdex.temp.gds")


def test_paths_follow_the_build_dir(cache):
    assert celdex._celdex_path() == cache.file
    assert celdex._temp_celdex_path() == cache.temp


def test_load_without_cache_file_changes_nothing(cache, lib, log):
    lib.add("kept", "f")
    assert celdex.load_celdex() is lib.kcl
    assert log == [("info", "Creating new CELDEX.")]
    assert lib.names() == {"kept"}
    assert not cache.build.exists()


def test_save_then_load_keeps_layers_and_reads_the_file(cache, lib, log):
    wg = lib.kcl.layout.layer(1, 0)
    lib.add("saved", "straight")
    lib.kcl.layout.cell(0).shapes(wg).insert(kdb.Box(0, 0, 100, 100))
    assert celdex.save_celdex() is lib.kcl
    assert cache.file.is_file() and not cache.temp.exists()
    assert list(cache.build.iterdir()) == [cache.file]
    # GDSII content under the ".oas" name
    assert cache.file.read_bytes()[:4] == b"\x00\x06\x00\x02"

    layout = lib.kcl.layout
    lib.kcl.clear(keep_layers=False)
    for index, info in [(0, kdb.LayerInfo(2, 0)), (1, kdb.LayerInfo(3, 0)), (5, kdb.LayerInfo(7, 7))]:
        layout.insert_layer_at(index, info)
    lib.add("dropped")
    assert celdex.load_celdex() is lib.kcl
    assert log[-1] == ("info", "Loading CELDEX from file.")
    assert lib.names() == {"saved"}
    for index, (layer, datatype) in [(0, (2, 0)), (1, (3, 0)), (5, (7, 7))]:
        info = layout.get_info(index)
        assert (info.layer, info.datatype) == (layer, datatype)
    (record,) = lib.kcl.tkcells.values()
    assert (record.name, record.factory_name) == ("saved", "straight")


def write_cache(path: Path, meta: dict) -> None:
    """A cache file of two cells: "good" with sound stored data, "bad" with `meta` as its own."""
    layout = kdb.Layout()
    sound = {"factory_name": "straight", "settings": {"length": 1.0}, "ports": []}
    for name, stored in [("good", sound), ("bad", {**sound, **meta})]:
        cell = layout.create_cell(name)
        for key, value in stored.items():
            cell.add_meta_info(kdb.LayoutMetaInfo(key, value, None, True))
    options = kdb.SaveLayoutOptions()
    options.format = "GDS2"
    options.write_context_info = True
    path.parent.mkdir(parents=True, exist_ok=True)
    layout.write(str(path), options)


PORT = {"name": "o1", "center": [0.0, 0.0], "orientation": 180.0, "width": 0.5, "layer": [1, 0]}


@pytest.mark.parametrize(
    "content, error",
    [
        (b"not a layout file at all", RuntimeError),
        # files the layout reader takes whose cells' stored data the library cannot
        ({"ports": [{k: v for k, v in PORT.items() if k != "center"}]}, KeyError),
        ({"settings": 5}, TypeError),
        ({"ports": [{**PORT, "layer": None}]}, TypeError),
    ],
    ids=["unreadable bytes", "port without a center", "settings not a mapping", "port without a layer"],
)
def test_damaged_cache_file_leaves_the_library_alone(cache, lib, content, error):
    lib.add("precious", "f")
    lib.add("other", "g")
    wg = lib.kcl.layout.layer(1, 0)
    records = dict(lib.kcl.tkcells)
    if isinstance(content, bytes):
        cache.build.mkdir(parents=True)
        cache.file.write_bytes(content)
    else:
        write_cache(cache.file, content)
    with pytest.raises(error):
        celdex.load_celdex()
    assert lib.names() == {"precious", "other"}
    assert lib.kcl.tkcells == records
    assert all(not record.kdb_cell._destroyed() for record in records.values())
    assert [r.factory_name for r in records.values()] == ["f", "g"]
    assert lib.kcl.layout.layer_indexes() == [wg]


def test_leftover_temporary_file_does_not_stop_saving(cache, lib):
    cache.build.mkdir(parents=True)
    cache.temp.write_bytes(b"left by an interrupted save")
    lib.add("first", "f")
    celdex.save_celdex()
    lib.add("second", "g")
    celdex.save_celdex()
    layout = kdb.Layout()
    layout.read(str(cache.file))
    assert {c.name for c in layout.each_cell()} == {"first", "second"}
    assert cache.temp.read_bytes() == b"left by an interrupted save"
    assert sorted(p.name for p in cache.build.iterdir()) == ["celdex.oas", "celdex.temp.gds"]


def test_failed_write_keeps_the_old_cache_and_leaves_no_temporary_file(cache, lib, monkeypatch):
    lib.add("old", "f")
    celdex.save_celdex()
    before = cache.file.read_bytes()

    def broken(path, **options):
        with open(path, "wb") as f:
            f.write(b"half")
        raise OSError("disk full")

    monkeypatch.setattr(lib.kcl, "write", broken)
    with pytest.raises(OSError, match="disk full"):
        celdex.save_celdex()
    assert cache.file.read_bytes() == before
    assert list(cache.build.iterdir()) == [cache.file]


@pytest.mark.parametrize("error", [OSError("rename refused"), KeyboardInterrupt()])
def test_failed_rename_keeps_the_old_cache_and_leaves_no_temporary_file(cache, lib, monkeypatch, error):
    lib.add("old", "f")
    celdex.save_celdex()
    before = cache.file.read_bytes()
    lib.add("new", "g")
    moved = []

    def replace(src, dst):
        moved.append((Path(src), Path(dst), Path(src).read_bytes()))
        raise error

    with monkeypatch.context() as patch:
        patch.setattr(celdex.os, "replace", replace)
        with pytest.raises(type(error)):
            celdex.save_celdex()
    [(src, dst, written)] = moved
    assert dst == cache.file and src.parent == cache.build
    assert re.fullmatch(r"celdex\.temp\.[0-9a-f]{16}\.gds", src.name)
    assert written != before  # the new library was complete beside the old file
    assert cache.file.read_bytes() == before
    assert list(cache.build.iterdir()) == [cache.file]


@pytest.mark.parametrize("name", ["", "\0abc"])
def test_a_name_the_file_cannot_hold_refuses_the_save(cache, lib, name):
    lib.add("old", "f")
    celdex.save_celdex()
    before = cache.file.read_bytes()
    bad = lib.add(name, "g")
    with pytest.raises(ValueError) as info:
        celdex.save_celdex()
    assert str(info.value) == f"Cannot save CELDEX: cell {bad} has the name '', which the cache file cannot hold."
    assert cache.file.read_bytes() == before
    assert list(cache.build.iterdir()) == [cache.file]
    celdex.load_celdex()
    assert lib.names() == {"old"}


def test_names_the_file_changes_are_named_in_a_warning(cache, lib, log):
    lib.add("plain_name-1.x", "f")
    celdex.save_celdex()
    assert [line for line in log if line[0] == "warning"] == []

    long = "x" * 32001
    # "a$b" is no trouble itself, but "a b" is written as "a$b" and one of the two is renamed
    changed = ["a b", "tab\there", "new\nline", "\u00fcn\u00ef", long, "a$b"]
    for name in changed:
        lib.add(name, "f")
    lib.add("kept$name", "f")
    celdex.save_celdex()
    listed = ", ".join(repr(name) for name in changed)
    assert [line for line in log if line[0] == "warning"] == [
        ("warning", f"CELDEX: the cache file cannot keep these cell names; they will read back changed: {listed}")
    ]
    # the stream is kept as it was
    layout = kdb.Layout()
    layout.read(str(cache.file))
    assert {"a$b", "$$n$$", "x" * 32000, "kept$name"} <= {c.name for c in layout.each_cell()}


@pytest.mark.parametrize("kind", ["fifo", "device", "folder"])
def test_a_cache_path_that_is_no_regular_file_is_a_damaged_cache(cache, lib, kind):
    lib.add("precious", "f")
    cache.build.mkdir(parents=True)
    if kind == "fifo":
        os.mkfifo(cache.file)
    elif kind == "device":
        cache.file.symlink_to("/dev/zero")
    else:
        cache.file.mkdir()
    with pytest.raises(OSError) as info:
        celdex.load_celdex()
    assert str(info.value) == f"Not a regular file: {str(cache.file)!r}"
    assert lib.names() == {"precious"} and len(lib.kcl.tkcells) == 1


def test_a_link_to_a_cache_file_still_loads(cache, lib):
    lib.add("saved", "f")
    celdex.save_celdex()
    cache.file.rename(cache.build / "real.gds")
    cache.file.symlink_to(cache.build / "real.gds")
    lib.kcl.clear()
    celdex.load_celdex()
    assert lib.names() == {"saved"}


def test_leftovers_of_killed_saves_go_once_untouched_for_an_hour(cache, lib, tmp_path):
    cache.build.mkdir(parents=True)
    old = time.time() - 3660
    fresh = time.time() - 3000
    gone = [
        "celdex.temp.0123456789abcdef.gds",
        "celdex.temp.0123456789abcdef.gds.~backup",
        "celdex.temp.fedcba9876543210.gds.~backup",
    ]
    kept = [
        "celdex.temp.gds",  # the old fixed name is left alone
        "celdex.temp.0123456789ABCDEF.gds",
        "celdex.temp.0123456789abcde.gds",
        "celdex.temp.0123456789abcdef.gds.old",
        "celdex.temp.0123456789abcdef.oas",
        "other.0123456789abcdef.gds",
    ]
    for name in gone + kept:
        (cache.build / name).write_bytes(b"partial")
        os.utime(cache.build / name, (old, old))
    (cache.build / "celdex.temp.1111111111111111.gds").write_bytes(b"being written")
    os.utime(cache.build / "celdex.temp.1111111111111111.gds", (fresh, fresh))
    outside = tmp_path / "outside.gds"
    outside.write_bytes(b"not ours")
    link = cache.build / "celdex.temp.2222222222222222.gds"
    link.symlink_to(outside)
    os.utime(link, (old, old), follow_symlinks=False)
    folder = cache.build / "celdex.temp.3333333333333333.gds"
    folder.mkdir()
    os.utime(folder, (old, old))

    lib.add("cell", "f")
    celdex.save_celdex()
    left = {p.name for p in cache.build.iterdir()}
    assert left == {"celdex.oas", *kept, "celdex.temp.1111111111111111.gds", link.name, folder.name}
    assert outside.read_bytes() == b"not ours"


def test_saved_cache_loads_in_a_new_process(project, tmp_path):
    script = textwrap.dedent(
        """
        import sys
        import brelvane as bv
        from brelvane.components import straight
        from vantorix.core import celdex
        if sys.argv[1] == "save":
            straight(length=3.0)
            celdex.save_celdex()
        else:
            celdex.load_celdex()
            print(sorted((r.name, r.factory_name) for r in bv.celdex.tkcells.values()))
        """
    )
    env = dict(os.environ, VTX_PROJECT_DIR=str(project), VTX_FACTORY_DB=str(tmp_path / "f.db"))
    for step in ("save", "load"):
        done = subprocess.run(
            [sys.executable, "-c", script, step], env=env, capture_output=True, text=True, check=False
        )
        assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[('straight_length3', 'straight')]"


def test_module_surface():
    assert celdex.__all__ == ["clear_cells_from_cache"]
    assert celdex.clear_cells_from_cache.__doc__ == "Clear cells from cache by factory names."
    assert celdex.load_celdex.__doc__ == "Load CELDEX file."
    assert celdex.save_celdex.__doc__ == "Save CELDEX file."
    assert celdex._remove_duplicate_cell_names.__doc__ == "Remove duplicate cell names in CELDEX."
