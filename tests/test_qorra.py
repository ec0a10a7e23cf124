"""Layout versus schematic: engine choice, outside engine, reference netlists, the built-in
comparison, its difference passes, net items and arrow markers."""

from __future__ import annotations

import json
import math
import shutil
import subprocess
import sys
import tempfile
import textwrap
import types
from collections import OrderedDict
from pathlib import Path
from types import SimpleNamespace
from typing import ClassVar

import numpy as np
import pytest
from conftest import Text
from klayout import db as kdb
from klayout import rdbcore as krdb

import brelvane as bv
from norvelt.netlist import Net, Netlist, NetlistInstance, NetlistPort, PortArrayRef, PortRef
from vantorix import settings
from vantorix.core import qorra
from vantorix.core.lazy import LazyCallable, LazyModule

CATEGORIES = ["Unknown Instances", "Missing Instances", "Missing Connections or Links", "Unknown Connections or Links"]

CHAIN = """\
instances:
  s1: {component: straight, settings: {length: 10}}
  s2: {component: straight, settings: {length: 10}}
  s3: {component: straight}
placements:
  s2: {x: 10}
  s3: {x: 30}
ports:
  o1: s1,o1
nets:
  - {p1: "s1,o2", p2: "s2,o1"}
"""


@pytest.fixture
def project(new_project, monkeypatch):
    """A project on the generic fabkit, with its pics directory."""
    root = new_project("proj", root=".", pics="dir").root
    monkeypatch.chdir(root)
    return root


@pytest.fixture
def fabkit(generic_fabkit, serve_fabkit):
    return serve_fabkit(qorra, generic_fabkit)


@pytest.fixture
def chain(tmp_path, fabkit):
    """A schematic file and the layout built from it: s1-s2 touch, s3 stands apart."""
    path = tmp_path / "chain.pic.yml"
    path.write_text(CHAIN)
    return str(path), bv.read.from_yaml(path)


def cell_names() -> list[str]:
    return sorted(c.name for c in bv.celdex.layout.each_cell())


def values(item) -> list[str]:
    return [v.string() if v.is_string() else str(v) for v in item.each_value()]


def items_by_category(rdb) -> dict[str, list[list[str]]]:
    out: dict[str, list[list[str]]] = {}
    for cat in rdb.each_category():
        out[cat.name()] = []
    for item in rdb.each_item():
        out[rdb.category_by_id(item.category_id()).name()].append(values(item))
    return out


def points(polygon) -> list[tuple[float, float]]:
    return sorted((round(p.x, 6), round(p.y, 6)) for p in polygon.each_point_hull())


def placed(*where: tuple[str, float, float]) -> bv.Component:
    """A cell holding 10 um straights named and placed as given, with a cell port on the first."""
    c = bv.Component()
    for name, x, y in where:
        c.add_ref(bv.get_component("straight"), name=name, trans=kdb.DCplxTrans(x, y))
    first = c.insts[where[0][0]] if where else None
    if first is not None:
        c.add_port("o1", first.ports["o1"])
    return c


# ---------------------------------------------------------------------------
# Module namespace
# ---------------------------------------------------------------------------


def test_import_loads_nothing_heavy_and_reads_no_settings():
    code = textwrap.dedent(
        """
        import json, sys
        import vantorix.core.qorra as q
        from vantorix.core.qorra import *
        names = [n for n in dir() if not n.startswith("_") and n not in ("json", "sys", "q")]
        heavy = [m for m in ("brelvane", "norvelt", "klayout", "numpy", "yaml", "vantorix.settings",
                             "vantorix.core.tessaly") if m in sys.modules]
        print(json.dumps({"heavy": heavy, "star": names}))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == {"heavy": [], "star": []}


def test_namespace():
    assert qorra.__doc__ == "Layout v Schematic."
    assert qorra.__all__ == []
    assert issubclass(qorra.PROPID, qorra.IntEnum)
    assert [(m.name, m.value) for m in qorra.PROPID] == [("NAME", 0), ("PURPOSE", 1)]
    assert qorra.PROPID.__doc__ == "Mapping for GDS properties."
    assert qorra.PROPID.__module__ == "vantorix.core.qorra"
    assert isinstance(qorra.qorra_categories, types.SimpleNamespace)
    assert list(vars(qorra.qorra_categories).items()) == [
        ("unknown_instances", "Unknown Instances"),
        ("missing_instances", "Missing Instances"),
        ("missing_nets", "Missing Connections or Links"),
        ("unknown_nets", "Unknown Connections or Links"),
    ]
    for name, module in [("bv", "brelvane"), ("nv", "norvelt"), ("nvnet", "norvelt.netlist"),
                         ("krdb", "klayout.rdbcore"), ("np", "numpy"), ("yaml", "yaml")]:  # fmt: skip
        proxy = vars(qorra)[name]
        assert isinstance(proxy, LazyModule) or getattr(proxy, "__name__", None) == module
    assert isinstance(vars(qorra)["get_tessaly"], LazyCallable) or callable(qorra.get_tessaly)
    assert qorra.cache is qorra.functools.cache


@pytest.mark.parametrize(
    "name, doc",
    [
        ("_run_morvel_qorra", "Run QORRA using the morvel engine."),
        ("_build_recursive_netlist", "Build a recursive netlist by discovering sub-component schematics."),
        ("load_ref_netlist", "Load reference netlist."),
    ],
)
def test_exact_docstrings(name, doc):
    assert getattr(qorra, name).__doc__ == doc


def test_run_qorra_doc_names_the_engines():
    doc = qorra.run_qorra.__doc__
    assert doc.startswith("Run QORRA using the configured engine.")
    assert '"norvelt"' in doc and '"morvel"' in doc


# ---------------------------------------------------------------------------
# Arrow markers
# ---------------------------------------------------------------------------

DOUBLE = [(0, 0), (2, 2), (2, 1.5), (8, 1.5), (8, -1.5), (2, -1.5), (2, -2),
          (0, 0), (-2, -2), (-2, -1.5), (-8, -1.5), (-8, 1.5), (-2, 1.5), (-2, 2)]  # fmt: skip


def polygon_of(pts) -> kdb.DPolygon:
    return kdb.DPolygon([kdb.DPoint(x, y) for x, y in pts])


def arrow_points(length: float) -> list[tuple[float, float]]:
    head = length * 0.3
    shaft = length - head
    width = length * 0.15
    half = width * 0.5
    return [(0, -half), (shaft, -half), (shaft, -width), (length, 0), (shaft, width), (shaft, half), (0, half)]


def test_double_arrow_is_built_once_from_its_points():
    first = qorra.double_arrow()
    assert qorra.double_arrow() is first
    assert first == polygon_of(DOUBLE)
    assert first.bbox() == kdb.DBox(-8, -2, 8, 2)
    with pytest.raises(TypeError):
        qorra.double_arrow(1)


@pytest.mark.parametrize("length", [2.0, 1.0, 0.5, -3.0, 7])
def test_standard_arrow_points(length):
    assert qorra.standard_arrow(length=length) == polygon_of(arrow_points(float(length)))


def test_standard_arrow_memo_is_keyed_on_the_call_form():
    default, positional, keyword = qorra.standard_arrow(), qorra.standard_arrow(1.0), qorra.standard_arrow(length=1.0)
    assert default == positional == keyword
    assert len({id(default), id(positional), id(keyword)}) == 3
    assert qorra.standard_arrow(1.0) is positional
    assert qorra.standard_arrow(length=1.0) is keyword
    assert qorra.standard_arrow(length=0.0) == polygon_of([(0, 0)] * 7)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        (("1.0",), {}, "Argument 'length' has incorrect type (expected float, got str)"),
        ((None,), {}, "Argument 'length' has incorrect type (expected float, got NoneType)"),
        (([1.0],), {}, "unhashable type: 'list'"),
        ((1.0, 2.0), {}, None),
        ((), {"width": 1.0}, None),
    ],
)
def test_standard_arrow_refuses(args, kwargs, error):
    cached = qorra.standard_arrow.cache_info().currsize
    with pytest.raises(TypeError) as caught:
        qorra.standard_arrow(*args, **kwargs)
    if error:
        assert str(caught.value) == error
    assert qorra.standard_arrow.cache_info().currsize == cached


def test_standard_arrow_is_the_module_attribute_at_call_time(monkeypatch):
    # the net items reach the markers through the module, so a replacement is used
    calls = []
    monkeypatch.setattr(
        qorra, "standard_arrow", lambda length=1.0: calls.append(length) or polygon_of(arrow_points(length))
    )
    c = placed(("a", 0, 0), ("b", 30, 0))
    rdb = krdb.ReportDatabase("t")
    net = Net([PortRef("a", "o2"), PortRef("b", "o1")])
    qorra._add_net_items(c, rdb, {net}, rdb.create_category("x"), False)
    assert calls == [10.0, 10.0]


# ---------------------------------------------------------------------------
# Engine choice
# ---------------------------------------------------------------------------


@pytest.fixture
def engines(monkeypatch):
    calls = []
    monkeypatch.setattr(qorra, "_run_morvel_qorra", lambda **kw: calls.append(("morvel", kw)) or "morvel-rdb")
    monkeypatch.setattr(qorra, "optical_qorra", lambda **kw: calls.append(("optical", kw)) or "optical-rdb")
    return calls


@pytest.fixture
def configured(monkeypatch):
    """Sets what get_settings() returns; None makes reading the settings fail."""

    def configure(value):
        def get_settings():
            if value is None:
                raise AssertionError("settings read")
            return value

        monkeypatch.setattr(settings, "get_settings", get_settings)

    return configure


MORVEL_NEEDS_REF = "The 'morvel' engine requires a reference netlist path."


@pytest.mark.parametrize(
    "engine, setting",
    [("morvel", None), (None, {"qorra": {"engine": "morvel"}})],
)
def test_morvel_without_ref(engines, configured, engine, setting):
    configured(setting)
    with pytest.raises(ValueError, match=f"^{MORVEL_NEEDS_REF}$".replace(".", r"\.")):
        qorra.run_qorra("cell", engine=engine)
    assert engines == []


@pytest.mark.parametrize(
    "engine, setting",
    [
        ("Morvel", None),
        (" morvel", None),
        ("", None),
        ("norvelt", None),
        ("other", None),
        (None, {"qorra": {"engine": None}}),
        (None, {"qorra": {"engine": "norvelt"}}),
    ],
)
def test_everything_but_morvel_runs_the_built_in_comparison(engines, configured, engine, setting):
    configured(setting)
    ports = {"c": [["a", "b"]]}
    assert qorra.run_qorra("cell", "ref.pic.yml", ports, engine) == "optical-rdb"
    assert engines == [("optical", {"cell": "cell", "ref": "ref.pic.yml", "equivalent_ports": ports})]


def test_morvel_gets_cell_and_ref_only(engines, configured):
    configured(None)
    assert qorra.run_qorra("cell", ref="", equivalent_ports={"x": []}, engine="morvel") == "morvel-rdb"
    assert engines == [("morvel", {"cell": "cell", "ref": ""})]


def test_engine_from_settings(engines, configured):
    configured({"qorra": {"engine": "morvel"}})
    qorra.run_qorra("cell", ref="r.pic.yml")
    assert engines == [("morvel", {"cell": "cell", "ref": "r.pic.yml"})]


@pytest.mark.parametrize(
    "setting, error, message",
    [
        ({}, KeyError, "'qorra'"),
        ({"qorra": {}}, KeyError, "'engine'"),
        # the setting is not an argument of the call: the message names no argument
        ({"qorra": {"engine": 5}}, TypeError, "Expected str, got int"),
        ({"qorra": {"engine": b"morvel"}}, TypeError, "Expected str, got bytes"),
        ({"qorra": {"engine": Text("morvel")}}, TypeError, "Expected str, got Text"),
    ],
)
def test_bad_settings(engines, configured, setting, error, message):
    configured(setting)
    with pytest.raises(error) as caught:
        qorra.run_qorra("cell")
    assert str(caught.value) == message
    assert engines == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"ref": 1, "equivalent_ports": 1}, "Argument 'ref' has incorrect type (expected str, got int)"),
        ({"ref": Text("r")}, "Argument 'ref' has incorrect type (expected str, got Text)"),
        ({"equivalent_ports": OrderedDict(), "engine": 1},
         "Argument 'equivalent_ports' has incorrect type (expected dict, got OrderedDict)"),
        ({"engine": Text("morvel")}, "Argument 'engine' has incorrect type (expected str, got Text)"),
    ],
)  # fmt: skip
def test_run_qorra_argument_types(engines, configured, kwargs, message):
    configured(None)
    with pytest.raises(TypeError) as caught:
        qorra.run_qorra("cell", **kwargs)
    assert str(caught.value) == message
    assert engines == []


# ---------------------------------------------------------------------------
# Outside engine
# ---------------------------------------------------------------------------


@pytest.fixture
def pics(tmp_path, monkeypatch):
    root = tmp_path / "pics"
    root.mkdir()
    monkeypatch.setattr(settings, "get_pics_dir", lambda: root)
    return root


def write(path: Path, data) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("" if data is None else json.dumps(data))  # JSON is YAML
    return path


def uses(*components, **extra) -> dict:
    return {"instances": {f"i{n}": {"component": c} for n, c in enumerate(components)}, **extra}


def test_recursive_netlist_walks_breadth_first(tmp_path, pics):
    ref = write(tmp_path / "elsewhere" / "top_frozen.pic.yml", uses("a", "b", "missing", "a", "top"))
    write(pics / "a.pic.yml", uses("c", "b"))
    write(pics / "b.pic.yml", uses("a", "d"))
    write(pics / "sub" / "c.pic.yml", {"instances": {"x": {"component": ""}, "y": {}, "z": {"component": "e"}}})
    write(pics / "c_frozen.pic.yml", uses("never"))
    write(pics / "d_frozen.pic.yml", {"instances": None})
    write(pics / "e.pic.yml", None)
    write(pics / "top.pic.yml", uses("never"))

    result = qorra._build_recursive_netlist(str(ref))

    assert list(result) == ["top", "a", "b", "c", "d", "e"]
    assert result["top"] == uses("a", "b", "missing", "a", "top")
    assert result["c"]["instances"]["z"] == {"component": "e"}
    assert result["d"] == {"instances": None}
    assert result["e"] == {}


def test_recursive_netlist_first_found_file_wins(tmp_path, pics):
    first, second = pics / "x" / "c.pic.yml", pics / "y" / "c.pic.yml"
    write(first, uses("from_x"))
    write(second, uses("from_y"))
    expected = next(p for p in pics.rglob("*.pic.yml") if p.name == "c.pic.yml")
    ref = write(tmp_path / "top.yml", uses("c"))
    result = qorra._build_recursive_netlist(str(ref))
    assert list(result) == ["top", "c"]
    assert result["c"] == json.loads(expected.read_text())


def test_recursive_netlist_refuses_none_and_reports_bad_data(tmp_path, pics):
    with pytest.raises(TypeError, match="Argument 'ref' has incorrect type"):
        qorra._build_recursive_netlist(None)
    with pytest.raises(FileNotFoundError):
        qorra._build_recursive_netlist(str(tmp_path / "nope.pic.yml"))
    bad = write(tmp_path / "bad.pic.yml", {"instances": {"i": {"component": ["a"]}}})
    with pytest.raises(TypeError):
        qorra._build_recursive_netlist(str(bad))


@pytest.fixture
def no_morvel(monkeypatch):
    monkeypatch.setitem(sys.modules, "morvel", None)


def test_missing_engine_package(no_morvel, tmp_path):
    with pytest.raises(ImportError) as caught:
        qorra._run_morvel_qorra(cell=None, ref=str(tmp_path / "absent.pic.yml"))
    assert str(caught.value).startswith(
        "The 'morvel' QORRA engine is selected but the 'morvel' package is not installed. Install it with: "
    )
    assert isinstance(caught.value.__cause__, ImportError)
    assert caught.value.__context__ is caught.value.__cause__


class FakeCell:
    name = "topcell"

    def __init__(self, fail=False):
        self.fail = fail
        self.written = []

    def write(self, path):
        self.written.append(path)
        Path(path).write_bytes(b"gds")
        if self.fail:
            raise OSError("disk full")


@pytest.fixture
def fake_morvel(monkeypatch):
    calls = []
    module = types.ModuleType("morvel")

    def qorra_rdb(gds_path, netlist, *, top_cell):
        calls.append((gds_path, Path(gds_path).read_bytes(), netlist, top_cell))
        if module.fail:
            raise RuntimeError("engine failed")
        return "rdb"

    module.qorra_rdb = qorra_rdb
    module.fail = False
    monkeypatch.setitem(sys.modules, "morvel", module)
    return module, calls


def test_engine_run_cleans_up_file_and_folder(tmp_path, pics, fake_morvel):
    _, calls = fake_morvel
    ref = write(tmp_path / "top.pic.yml", uses("a"))
    write(pics / "a.pic.yml", {})
    cell = FakeCell()

    assert qorra._run_morvel_qorra(cell, str(ref)) == "rdb"

    ((path, content, netlist, top),) = calls
    assert cell.written == [path] and isinstance(path, str)
    assert Path(path).name == "qorra.gds" and Path(path).parent.parent == Path(tempfile.gettempdir())
    assert (content, netlist, top) == (b"gds", {"top": uses("a"), "a": {}}, "topcell")
    assert not Path(path).exists() and not Path(path).parent.exists()


@pytest.mark.parametrize("where", ["write", "engine"])
def test_engine_failure_still_cleans_up(tmp_path, pics, fake_morvel, where):
    module, _ = fake_morvel
    module.fail = where == "engine"
    cell = FakeCell(fail=where == "write")
    ref = write(tmp_path / "top.pic.yml", {})
    with pytest.raises(OSError if where == "write" else RuntimeError):
        qorra._run_morvel_qorra(cell=cell, ref=str(ref))
    folder = Path(cell.written[0]).parent
    assert not folder.exists()


def folder_for_the_file(path):
    """What the engine may leave: a folder with content where its input file was."""
    Path(path).unlink()
    Path(path).mkdir()
    (Path(path) / "scratch").write_bytes(b"x")


def stuck_removal(monkeypatch):
    def rmtree(path, ignore_errors=False, **kwargs):
        raise PermissionError("stuck")

    monkeypatch.setattr(shutil, "rmtree", rmtree)


@pytest.mark.parametrize("engine_fails", [False, True])
@pytest.mark.parametrize("obstacle", ["folder", "stuck"])
def test_clean_up_never_replaces_the_result(tmp_path, pics, fake_morvel, temp_area, monkeypatch, obstacle,
                                            engine_fails):  # fmt: skip
    module, calls = fake_morvel
    module.fail = engine_fails
    engine = module.qorra_rdb

    def qorra_rdb(gds_path, netlist, *, top_cell):
        try:
            return engine(gds_path, netlist, top_cell=top_cell)
        finally:
            if obstacle == "folder":
                folder_for_the_file(gds_path)

    module.qorra_rdb = qorra_rdb
    if obstacle == "stuck":
        stuck_removal(monkeypatch)
    ref = write(tmp_path / "top.pic.yml", {})
    if engine_fails:
        with pytest.raises(RuntimeError, match=r"^engine failed$") as caught:
            qorra._run_morvel_qorra(FakeCell(), str(ref))
        assert caught.value.__context__ is None
    else:
        assert qorra._run_morvel_qorra(FakeCell(), str(ref)) == "rdb"
    # the folder goes as a whole, unless its removal is refused
    left = list(temp_area.iterdir())
    assert left == ([] if obstacle == "folder" else [Path(calls[0][0]).parent])


def test_engine_stand_in_end_to_end(project, chain, monkeypatch):
    ref, cell = chain
    monkeypatch.setattr(settings, "get_pics_dir", lambda: project / "proj")
    before = cell_names()
    rdb = qorra.run_qorra(cell, ref=ref, engine="morvel")
    assert isinstance(rdb, krdb.ReportDatabase)
    assert rdb.top_cell_name == cell.name
    assert cell_names() == before


# ---------------------------------------------------------------------------
# Reference netlists
# ---------------------------------------------------------------------------


class RecordingSchema:
    """Stands in for the framework's schematic model; records what it is asked."""

    log: ClassVar[list] = []

    @classmethod
    def model_validate(cls, data):
        cls.log.append(("validate", data))
        return cls()

    def create_connection(self, a, b):
        self.log.append(("connect", a, b))

    def netlist(self):
        log = self.log

        class Result:
            def qorra_equivalent(self, name, *, equivalent_ports):
                log.append(("equivalent", name, equivalent_ports))
                return "netlist"

        return Result()


@pytest.fixture
def recording(monkeypatch):
    RecordingSchema.log = []
    monkeypatch.setattr(qorra, "nv", SimpleNamespace(DSchema=RecordingSchema))
    monkeypatch.setattr(qorra, "nvnet", SimpleNamespace(PortRef=lambda **kw: tuple(sorted(kw.items()))))
    return RecordingSchema.log


def ref_of(*pairs) -> tuple:
    return tuple(("instance", i) for i in pairs[:1]) + tuple(("port", p) for p in pairs[1:])


def test_load_ref_netlist_connects_in_order(tmp_path, recording, fabkit):
    data = {"instances": {}, "nets": [{"p1": "a,o1", "p2": "b,o2"}, {"p1": "mmi1, o2", "p2": "c,o3"}]}
    path = write(tmp_path / "r.pic.yml", data)
    cell = placed()
    ports = {}
    assert qorra.load_ref_netlist(str(path), cell, equivalent_ports=ports) == "netlist"
    assert recording[0] == ("validate", data)
    assert recording[1:3] == [
        ("connect", (("instance", "a"), ("port", "o1")), (("instance", "b"), ("port", "o2"))),
        ("connect", (("instance", "mmi1"), ("port", " o2")), (("instance", "c"), ("port", "o3"))),
    ]
    assert recording[3] == ("equivalent", cell.name, ports) and recording[3][2] is ports


@pytest.mark.parametrize(
    "text, error",
    [
        ("a,b,c", ValueError),
        ("ab", ValueError),
        (5, AttributeError),
    ],
)
def test_load_ref_netlist_bad_port_texts(tmp_path, recording, text, error):
    path = write(tmp_path / "r.pic.yml", {"nets": [{"p1": text, "p2": "x,y"}]})
    with pytest.raises(error) as caught:
        qorra.load_ref_netlist(str(path), placed(), {})
    if isinstance(text, str):
        try:
            _, _ = text.split(",")
        except ValueError as e:
            assert str(caught.value) == str(e)


@pytest.mark.parametrize(
    "data, error",
    [({"nets": [{"p2": "x,y"}]}, KeyError), ({"nets": None}, TypeError)],
)
def test_load_ref_netlist_bad_nets(tmp_path, recording, data, error):
    path = write(tmp_path / "r.pic.yml", data)
    with pytest.raises(error):
        qorra.load_ref_netlist(str(path), placed(), {})


def test_load_ref_netlist_without_nets(tmp_path, recording):
    path = write(tmp_path / "r.pic.yml", {"instances": {}})
    qorra.load_ref_netlist(str(path), placed(), None)
    assert [entry[0] for entry in recording] == ["validate", "equivalent"]


@pytest.fixture
def grouped(fabkit):
    """A top cell using a cell with its own groups, one whose factory has groups and a plain one."""

    @bv.cell
    def qorra_pad(size: float = 10.0) -> bv.Component:
        c = bv.Component()
        c.add_polygon(kdb.DBox(0, 0, size, size), "M2")
        c.add_port("e1", center=(0, size / 2), orientation=180, layer="M2")
        c.add_port("e2", center=(size, size / 2), orientation=0, layer="M2")
        return c

    qorra_pad.qorra_equivalent_ports = [["e1", "e2"]]
    own = qorra_pad(size=20.0)
    own.qorra_equivalent_ports = [["e2", "e1"]]
    by_factory = qorra_pad()
    top = bv.Component()
    top.add_ref(own, name="p1")
    top.add_ref(by_factory, name="p2", trans=kdb.DCplxTrans(100, 0))
    top.add_ref(bv.get_component("straight"), name="w", trans=kdb.DCplxTrans(0, 50))
    yield top, own, by_factory
    del bv.celdex.factories["qorra_pad"]


def test_load_ref_netlist_collects_groups_from_the_hierarchy(tmp_path, recording, grouped):
    top, own, by_factory = grouped
    path = write(tmp_path / "r.pic.yml", {})
    qorra.load_ref_netlist(str(path), top)
    assert recording[-1] == ("equivalent", top.name, {own.name: [["e2", "e1"]], by_factory.name: [["e1", "e2"]]})


def test_load_ref_netlist_argument_types(tmp_path, recording):
    with pytest.raises(TypeError, match=r"^Argument 'ref' has incorrect type \(expected str, got NoneType\)$"):
        qorra.load_ref_netlist(None, placed(), [])
    with pytest.raises(TypeError, match=r"^Argument 'equivalent_ports'"):
        qorra.load_ref_netlist("x", placed(), [])
    assert recording == []


def test_load_ref_netlist_with_the_framework(chain):
    ref, cell = chain
    netlist = qorra.load_ref_netlist(ref, cell, {})
    assert sorted(netlist.instances) == ["s1", "s2", "s3"]
    assert set(netlist.nets) == {
        Net([PortRef("s1", "o2"), PortRef("s2", "o1")]),
        Net([NetlistPort("o1"), PortRef("s1", "o1")]),
    }


# ---------------------------------------------------------------------------
# Built-in comparison
# ---------------------------------------------------------------------------


def test_layout_equal_to_its_reference(chain):
    ref, cell = chain
    before = cell_names()
    rdb = qorra.optical_qorra(cell, ref)
    assert rdb.name() == f"QORRA Diff - {cell.name}"
    assert items_by_category(rdb) == {name: [] for name in CATEGORIES}
    assert [c.name() for c in rdb.each_cell()] == [f"{cell.name}$1"]
    assert cell_names() == before  # the copy is gone


def test_differences_are_reported(tmp_path, fabkit):
    schematic = tmp_path / "s.pic.yml"
    schematic.write_text(CHAIN.replace("s3: {component: straight}", "s4: {component: straight}"))
    layout_text = CHAIN.replace("s2: {x: 10}", "s2: {x: 12}")
    layout_file = tmp_path / "l.pic.yml"
    layout_file.write_text(layout_text)
    cell = bv.read.from_yaml(layout_file)
    found = items_by_category(qorra.optical_qorra(cell, str(schematic), {}))
    assert found["Unknown Instances"] == [
        ["box: (30,-0.25;40,0.25)", "Instance 's3' is not present in the reference netlist"]
    ]
    assert found["Missing Instances"] == [["Instance 's4' not found in the netlist"]]
    assert found["Unknown Connections or Links"] == []
    (missing,) = found["Missing Connections or Links"]
    assert missing[0] == "Missing net: s1,o2 s2,o1"
    assert len(missing) == 3 and all(v.startswith("polygon: ") for v in missing[1:])


def test_no_reference_and_no_schematic(fabkit):
    cell = placed(("a", 0, 0))
    before = cell_names()
    with pytest.raises(ValueError) as caught:
        qorra.optical_qorra(cell)
    assert str(caught.value) == (
        f"Cell used for QORRA cell={cell.name}$1 does not have an attached schematic. "
        "Either a reference schematic must be provided or a schematic must be attached to the cell."
    )
    assert cell_names() == before


@pytest.fixture
def recorded(monkeypatch, fabkit):
    """Replaces the reference loader, the extraction and the passes by recorders."""
    calls = []

    def load(*a, **kw):
        calls.append(("load", a, kw, a[1].name))
        return "ref-netlist"

    monkeypatch.setattr(qorra, "load_ref_netlist", load)
    monkeypatch.setattr(
        qorra, "extract_qorra_netlist", lambda *a, **kw: calls.append(("extract", a, kw)) or "layout-netlist"
    )
    for name in ("find_unknown_nets", "find_missing_nets", "find_missing_instances", "find_unknown_instances"):
        monkeypatch.setattr(qorra, name, lambda *a, name=name: calls.append((name, a)))
    return calls


def test_comparison_call_order(recorded, fabkit):
    cell = placed(("a", 0, 0))
    ports = {}
    rdb = qorra.optical_qorra(cell, "ref.pic.yml", ports)
    (load, extract, *passes) = recorded
    copy = load[1][1]
    assert load == ("load", ("ref.pic.yml", copy), {"equivalent_ports": ports}, f"{cell.name}$1")
    assert load[2]["equivalent_ports"] is ports and copy != cell
    assert extract == ("extract", (copy,), {"electrical_layers": fabkit.connectivity, "equivalent_ports": ports})
    assert [p[0] for p in passes] == ["find_unknown_nets", "find_missing_nets", "find_missing_instances",
                                     "find_unknown_instances"]  # fmt: skip
    assert all(p[1] == (rdb, copy, "ref-netlist", "layout-netlist") for p in passes)
    assert ports == {}


def test_attached_schematic_and_given_file(recorded, fabkit):
    used = []

    class Schematic:
        def netlist(self):
            return SimpleNamespace(qorra_equivalent=lambda name, *, equivalent_ports: used.append(name) or "attached")

    cell = placed(("a", 0, 0))
    cell.schematic = Schematic()
    qorra.optical_qorra(cell, equivalent_ports={})
    assert used == [f"{cell.name}$1"] and recorded[-1][1][2] == "attached"
    recorded.clear()
    qorra.optical_qorra(cell, "file.pic.yml", {})
    assert recorded[0][0] == "load" and recorded[-1][1][2] == "ref-netlist"


def test_collected_groups(recorded, grouped, monkeypatch):
    top, own, by_factory = grouped
    monkeypatch.setitem(bv.celdex.factories, own.name, SimpleNamespace(qorra_equivalent_ports=[["x"]]))
    qorra.optical_qorra(top, "r.pic.yml")
    mapping = recorded[0][2]["equivalent_ports"]
    assert mapping == {
        "qorra_pad": [["e1", "e2"]],
        own.name: [["e2", "e1"]],
        by_factory.name: [["e1", "e2"]],
    }


def test_copy_removed_when_a_step_fails(recorded, monkeypatch, fabkit):
    monkeypatch.setattr(qorra, "find_missing_nets", lambda *a: 1 / 0)
    cell = placed(("a", 0, 0))
    before = cell_names()
    with pytest.raises(ZeroDivisionError):
        qorra.optical_qorra(cell, "r.pic.yml")
    assert cell_names() == before


def test_failing_copy_removal_keeps_the_failure_as_context(recorded, monkeypatch, fabkit):
    from norvelt.kcell import DKCell

    delete = DKCell.delete

    def failing_delete(self):
        delete(self)
        raise RuntimeError("cannot delete")

    monkeypatch.setattr(qorra, "find_missing_nets", lambda *a: 1 / 0)
    monkeypatch.setattr(DKCell, "delete", failing_delete)
    with pytest.raises(RuntimeError, match="cannot delete") as caught:
        qorra.optical_qorra(placed(("a", 0, 0)), "r.pic.yml")
    assert isinstance(caught.value.__context__, ZeroDivisionError)


@pytest.mark.parametrize(
    "kwargs",
    [{"ref": 3}, {"ref": Text("x")}, {"equivalent_ports": []}, {"equivalent_ports": OrderedDict()}],
)
def test_optical_qorra_argument_types(recorded, kwargs):
    cell = placed(("a", 0, 0))
    before = cell_names()
    with pytest.raises(TypeError, match=r"^Argument '(ref|equivalent_ports)' has incorrect type"):
        qorra.optical_qorra(cell, **kwargs)
    assert recorded == []
    assert cell_names() == before  # refused before any copy is made


def test_extract_passes_layer_infos(fabkit):
    seen = []

    class Cell:
        name = "top"
        celdex = bv.celdex

        def netlist(self, **kw):
            seen.append(kw)
            return {"top": "mine", "other": "no"}

    assert qorra.extract_qorra_netlist(Cell()) == "mine"
    assert qorra.extract_qorra_netlist(Cell(), [], {}) == "mine"
    assert qorra.extract_qorra_netlist(Cell(), fabkit.connectivity) == "mine"
    assert seen[0] == {"connectivity": [], "equivalent_ports": None, "ignore_unnamed": True}
    assert seen[1]["connectivity"] == [] and seen[1]["equivalent_ports"] == {}
    assert seen[2]["connectivity"] == [(kdb.LayerInfo(41, 0), kdb.LayerInfo(44, 0), kdb.LayerInfo(45, 0))]


def test_extract_joins_ports_through_metal(fabkit):
    pad = bv.get_component("pad", size=(10.0, 10.0))
    top = bv.Component()
    top.add_ref(pad, name="left")
    top.add_ref(pad, name="right", trans=kdb.DCplxTrans(40, 0))
    top.add_polygon(kdb.DBox(5, -1, 35, 1), "M2")
    top.add_ref(pad, name="ignored_not", trans=kdb.DCplxTrans(0, 100))
    joined = Net([PortRef("left", "e1"), PortRef("right", "e1")])
    assert joined in qorra.extract_qorra_netlist(top, fabkit.connectivity).nets
    assert joined not in qorra.extract_qorra_netlist(top).nets


# ---------------------------------------------------------------------------
# Difference passes
# ---------------------------------------------------------------------------


def netlist_of(*names, nets=()) -> Netlist:
    return Netlist({n: NetlistInstance(n, "straight") for n in names}, nets)


def test_instance_passes(fabkit):
    cell = placed(("mmi1", 0, 0), ("both", 20, 0))
    rdb = krdb.ReportDatabase("t")
    layout, reference = netlist_of("mmi1", "both"), netlist_of("both", "gone")
    reference.instances["both"].component = "other"
    for _ in range(2):
        qorra.find_unknown_instances(rdb, cell, reference, layout)
        qorra.find_missing_instances(rdb, cell, reference, layout)
    found = items_by_category(rdb)
    assert found == {
        "Unknown Instances": [["box: (0,-0.25;10,0.25)", "Instance 'mmi1' is not present in the reference netlist"]]
        * 2,
        "Missing Instances": [["Instance 'gone' not found in the netlist"]] * 2,
    }
    assert [c.name() for c in rdb.each_cell()] == [cell.name]


def test_unknown_instance_not_in_the_cell(fabkit):
    rdb = krdb.ReportDatabase("t")
    with pytest.raises(KeyError):
        qorra.find_unknown_instances(rdb, placed(("a", 0, 0)), netlist_of(), netlist_of("ghost"))
    (item,) = list(rdb.each_item())
    assert values(item) == []


def test_empty_netlists_give_four_empty_categories(fabkit):
    rdb = krdb.ReportDatabase("t")
    cell = placed()
    for name in ("find_unknown_nets", "find_missing_nets", "find_missing_instances", "find_unknown_instances"):
        getattr(qorra, name)(rdb, cell, netlist_of(), netlist_of())
    assert [c.name() for c in rdb.each_category()] == [
        "Unknown Connections or Links", "Missing Connections or Links", "Missing Instances", "Unknown Instances",
    ]  # fmt: skip
    assert rdb.num_items() == 0


def test_net_passes_hand_over_set_differences(monkeypatch, fabkit):
    calls = []
    monkeypatch.setattr(qorra, "_add_net_items", lambda **kw: calls.append(kw))
    shared = Net([PortRef("a", "o1"), PortRef("b", "o2")])
    same_reversed = Net([PortRef("b", "o2"), PortRef("a", "o1")])
    only_layout, only_ref = Net([PortRef("c", "o1"), PortRef("d", "o1")]), Net([NetlistPort("o1"), PortRef("a", "o2")])
    rdb, cell = krdb.ReportDatabase("t"), placed()
    layout, reference = netlist_of(nets=[shared, only_layout]), netlist_of(nets=[same_reversed, only_ref])
    qorra.find_unknown_nets(rdb, cell, reference, layout)
    qorra.find_missing_nets(rdb, cell, reference, layout)
    assert [(c["nets"], c["missing"], c["cat"].name()) for c in calls] == [
        ({only_layout}, False, "Unknown Connections or Links"),
        ({only_ref}, True, "Missing Connections or Links"),
    ]
    assert all(c["cell"] is cell and c["rdb"] is rdb for c in calls)

    class OwnSet(set):
        def __sub__(self, other):
            raise AssertionError("the nets are taken as a plain set")

    calls.clear()
    layout.nets = OwnSet([shared, only_layout])
    qorra.find_unknown_nets(rdb, cell, reference, layout)
    assert calls[0]["nets"] == {only_layout} and type(calls[0]["nets"]) is set


class FailingNets:
    def __init__(self, tag):
        self.tag = tag

    @property
    def nets(self):
        raise LookupError(self.tag)


@pytest.mark.parametrize("name, first", [("find_unknown_nets", "layout"), ("find_missing_nets", "reference")])
def test_net_passes_read_the_netlist_subtracted_from_first(name, first):
    with pytest.raises(LookupError, match=f"^{first}$"):
        getattr(qorra, name)(krdb.ReportDatabase("t"), SimpleNamespace(name="x"), FailingNets("reference"),
                             FailingNets("layout"))  # fmt: skip


# ---------------------------------------------------------------------------
# Net items
# ---------------------------------------------------------------------------


@pytest.fixture
def row(fabkit):
    """Straights a at 0, b at 10 (a.o2 meets b.o1), c at 40; the cell port o1 sits on a.o1."""
    return placed(("a", 0, 0), ("b", 10, 0), ("c", 40, 0))


def net_items(cell, *nets, missing=False):
    rdb = krdb.ReportDatabase("t")
    cat = rdb.create_category("c")
    qorra._add_net_items(cell, rdb, set(nets), cat, missing)
    return rdb, [list(item.each_value()) for item in rdb.each_item()]


def arrow(length, angle, cx, cy):
    return qorra.standard_arrow(length=length).transformed(kdb.DCplxTrans(1, angle, False, kdb.DVector(cx, cy)))


class Undecided:
    def __bool__(self):
        raise ValueError("undecided")


def test_no_nets_still_makes_the_cell(row):
    rdb, items = net_items(row)
    assert items == [] and [c.name() for c in rdb.each_cell()] == [row.name]
    # the flag is only asked once a net's text begins
    rdb, items = net_items(row, missing=Undecided())
    assert items == [] and [c.name() for c in rdb.each_cell()] == [row.name]
    with pytest.raises(ValueError, match="undecided"):
        net_items(row, Net([PortRef("a", "o1")]), missing=Undecided())


@pytest.mark.parametrize(
    "missing, prefix", [(True, "Missing net: "), ("yes", "Missing net: "), (0, "Unknown net found: ")]
)
def test_two_ports_apart(row, missing, prefix):
    _, [values_] = net_items(row, Net([PortRef("b", "o2"), PortRef("c", "o1")]), missing=missing)
    text, first, second = values_
    assert text.string() == prefix + "b,o2 c,o1"
    assert points(first.polygon()) == points(arrow(10.0, 180.0, 30, 0))
    assert points(second.polygon()) == points(arrow(10.0, 0.0, 30, 0))


def test_two_ports_on_one_place(row):
    _, [values_] = net_items(row, Net([PortRef("a", "o2"), PortRef("b", "o1")]))
    text, marker = values_
    assert text.string() == "Unknown net found: a,o2 b,o1"
    port = row.insts["a"]["o2"]
    assert points(marker.polygon()) == points(qorra.double_arrow().transformed(port.dcplx_trans))


def test_three_ports_two_shared(row):
    _, [values_] = net_items(row, Net([PortRef("a", "o2"), PortRef("b", "o1"), PortRef("c", "o1")]))
    assert values_[0].string() == "Unknown net found: a,o2 b,o1 c,o1"
    cx = (10 + 10 + 40) / 3
    assert [points(v.polygon()) for v in values_[1:]] == [
        points(arrow(cx - 10, 180.0, cx, 0)),
        points(arrow(cx - 10, 180.0, cx, 0)),
        points(arrow(40 - cx, 0.0, cx, 0)),
    ]


def test_one_member_and_no_member(row):
    _, [(text, marker)] = net_items(row, Net([PortRef("c", "o2")]))
    assert text.string() == "Unknown net found: c,o2"
    assert marker.polygon() == arrow(0.0, 0.0, 50, 0) == polygon_of([(50, 0)] * 7)
    _, items = net_items(row, Net([]), missing=True)
    assert [v.string() for v in items[0]] == ["Missing net:"]


def test_cell_port_member(row):
    _, [values_] = net_items(row, Net([NetlistPort("o1"), PortRef("a", "o1")]), missing=True)
    assert values_[0].string() == f"Missing net: {row.name}['o1'] a,o1"
    assert len(values_) == 2  # the two share a place: one double arrow
    _, [values_] = net_items(row, Net([PortRef("a", "o1"), NetlistPort("o1")]))
    assert values_[0].string().endswith(f"{row.name}['o1'] a,o1")


@pytest.mark.parametrize(
    "members, unknown",
    [
        ([PortRef("ghost", "o1"), PortRef("a", "o1"), PortRef("b", "o1")], "ghost,o1"),
        ([PortRef("a", "o9"), PortRef("b", "o1")], "a,o9"),
        ([NetlistPort("nope"), PortRef("b", "o1")], "['nope']"),
        ([PortArrayRef("a", "o1", 0, 1), PortRef("b", "o1")], "a<0.1>,o1"),
    ],
)
def test_unlocated_member(row, members, unknown):
    net = Net(members)
    _, [values_] = net_items(row, net)
    texts = [v.string() for v in values_]
    assert len(texts) == 2 and all(v.is_string() for v in values_)
    assert unknown in texts[0]
    assert texts[1] == (
        "ERROR: Could not find all instances or ports for net "
        + ", ".join(str(m) for m in net)
        + ". Unknown layout instance ports: "
        + (f"{row.name}{unknown}" if unknown.startswith("[") else unknown)
    )


def test_instance_array_member(fabkit):
    c = bv.Component()
    straight = bv.get_component("straight")
    array = kdb.DCellInstArray(straight.cell_index(), kdb.DTrans(), kdb.DVector(0, 5), kdb.DVector(20, 0), 2, 1)
    c.kdb_cell.insert(array).set_property("name", "arr")
    _, [values_] = net_items(c, Net([PortArrayRef("arr", "o1", 1, 0), PortArrayRef("arr", "o2", 0, 0)]))
    assert values_[0].string() == "Unknown net found: arr<1.0>,o1 arr<0.0>,o2"
    assert [points(v.polygon()) for v in values_[1:]] == [
        points(arrow(math.hypot(5, 2.5), math.degrees(math.atan2(2.5, -5)), 5, 2.5)),
        points(arrow(math.hypot(5, 2.5), math.degrees(math.atan2(-2.5, 5)), 5, 2.5)),
    ]


def exact_points(polygon) -> list[tuple[float, float]]:
    return [(p.x, p.y) for p in polygon.each_point_hull()]


# Places where the host's atan2 and NumPy's arctan2, or a hand-made hypotenuse and
# KLayout's point distance, disagree in the last bits.
@pytest.mark.parametrize(
    "where",
    [
        [(-36.493, 26.231), (24.868, 33.743), (-25.376, -1.19)],
        [(31.134, -23.005), (15.066, 39.181), (19.693, 6.045)],
        [(-12.326, -33.048), (46.778, -17.545), (2.153, 1.242)],
    ],
)
def test_arrows_measured_with_numpy_and_klayout(fabkit, where):
    cell = placed(*[(f"i{n}", x, y) for n, (x, y) in enumerate(where)])
    ports = [cell.insts[f"i{n}"]["o1"] for n in range(len(where))]
    centre = kdb.DPoint()
    for port in ports:
        centre += port.dcplx_trans.disp
    centre /= len(ports)
    expected = []
    for port in ports:
        v = port.dcplx_trans.disp
        angle = np.rad2deg(np.arctan2(v.y - centre.y, v.x - centre.x))
        shape = qorra.standard_arrow(length=v.to_p().distance(centre))
        expected.append(exact_points(shape.transformed(kdb.DCplxTrans(1, angle, False, centre.to_v()))))
    _, [values_] = net_items(cell, Net([PortRef(f"i{n}", "o1") for n in range(len(where))]))
    assert [exact_points(v.polygon()) for v in values_[1:]] == expected


class BadText(PortRef):
    def __str__(self):
        raise RuntimeError("no text")


def test_member_text_failure_ends_the_call(row):
    with pytest.raises(RuntimeError, match="no text"):
        net_items(row, Net([BadText("a", "o1")]))


def test_interrupt_is_not_swallowed(row):
    class Cell:
        name = "x"

        @property
        def insts(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        net_items(Cell(), Net([PortRef("a", "o1")]))


@pytest.mark.parametrize("nets", [frozenset(), [], None, type("S", (set,), {})()])
def test_nets_must_be_a_set(row, nets):
    rdb = krdb.ReportDatabase("t")
    with pytest.raises(TypeError, match=r"^Argument 'nets' has incorrect type \(expected set, got "):
        qorra._add_net_items(row, rdb, nets, rdb.create_category("c"), False)
    assert list(rdb.each_cell()) == []


# ---------------------------------------------------------------------------
# Repeated runs
# ---------------------------------------------------------------------------


def test_repeated_run_reuses_categories_and_leaves_no_copies(chain, monkeypatch):
    ref, cell = chain
    before = cell_names()
    rdb = qorra.optical_qorra(cell, ref)
    copy_name = next(rdb.each_cell()).name()
    for name in ("find_unknown_instances", "find_missing_instances", "find_unknown_nets", "find_missing_nets"):
        getattr(qorra, name)(rdb, SimpleNamespace(name=copy_name, insts={}), netlist_of(), netlist_of())
    assert sorted(c.name() for c in rdb.each_category()) == sorted(CATEGORIES)
    assert [c.name() for c in rdb.each_cell()] == [copy_name]
    assert cell_names() == before


def test_run_qorra_end_to_end_with_settings(project, chain):
    ref, cell = chain
    (project / "pyproject.toml").write_text(
        '[tool.vantorix]\nname = "proj"\n[tool.vantorix.qorra]\nengine = "norvelt"\n'
    )
    rdb = qorra.run_qorra(cell, ref=ref)
    assert rdb.name() == f"QORRA Diff - {cell.name}"
    assert sorted(c.name() for c in rdb.each_category()) == sorted(CATEGORIES)
