"""3D viewer export: records, placements, parsing, trees, scene, serialisation, entry points.

The fast road of `to_3D_viewer` is checked against the step-by-step methods on
random and on real-sized layouts (same mapping, same buffers), and complex
placements against KLayout's own flattening of the same layout.
"""

from __future__ import annotations

import base64
import dataclasses
import glob
import itertools
import inspect
import json
import math
import os
import pickle
import random
import subprocess
import sys
import tempfile
from types import SimpleNamespace
from typing import Any

import numpy as np
import pytest
from klayout import db

import vantorix.vantorix as native
from brelvane import technology as bvt
from norvelt import LayerEnum
from vantorix.core import spatiora as sp
from vantorix.core.spatiora import KTrans, Output, ParseGDS, TessalyLayer


class L(LayerEnum):
    WG = (1, 0)
    M1 = (2, 0)
    M2 = (3, 0)


def props() -> dict:
    return {
        (1, 0): TessalyLayer("WG", 0.22, 0.0, "#ff0000"),
        (2, 0): TessalyLayer("M1", 0.5, 1.0, "#00ff00"),
        (3, 0): TessalyLayer("M2", 1, 2, "#0000ff"),
    }


def technology():
    stack = bvt.LayerStack(
        {
            "wg": bvt.LayerLevel(bvt.LogicalLayer(L.WG), thickness=0.22, zmin=0.0),
            "m1": bvt.LayerLevel(bvt.LogicalLayer(L.M1), thickness=0.5, zmin=1.0),
        }
    )
    views = bvt.LayerViews([bvt.LayerView("WG", L.WG, "#ff0000"), bvt.LayerView("M1", L.M1, "#00ff00")])
    return stack, views


class GdsSource:
    """A component stand-in that writes a given layout."""

    def __init__(self, layout: db.Layout, fail: BaseException | None = None) -> None:
        self.layout = layout
        self.name = "src"
        self.fail = fail
        self.paths: list[str] = []

    def write_gds(self, path):
        self.paths.append(path)
        if self.fail is not None:
            raise self.fail
        self.layout.write(str(path))


def new_layout(dbu: float = 0.001):
    ly = db.Layout()
    ly.dbu = dbu
    return ly, {k: ly.layer(*k) for k in [(1, 0), (2, 0), (3, 0), (9, 0)]}


def literal(ly, output, *, as_dict=True, layers=None, **kw):
    p = ParseGDS(ly, props() if layers is None else layers, **kw)
    (p.export_cells if output == Output.CELL else p.export_layers)(combine=True)
    scene = p.to_viewer(output)
    return p.asdict(scene) if as_dict else scene


def fast(ly, output, *, as_dict=True, layers=None, **kw):
    return sp._fast_scene(ly, props() if layers is None else layers, output, as_dict=as_dict, **kw)


def assert_same(a, b, path="$", _shared=None):
    """Equal content, types and array bytes, recursively. A mutable value (array, list, mapping) held
    in two places of one scene is held in the same two places of the other, and only there: writing
    to one leaf's array changes no other leaf in either."""
    shared = ({}, {}) if _shared is None else _shared
    if isinstance(a, (np.ndarray, list, dict)):
        ab, ba = shared
        partners = ab.setdefault(id(a), id(b)), ba.setdefault(id(b), id(a))
        assert partners == (id(b), id(a)), f"{path} is shared with another place in one scene only"
    if isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape, path
        assert a.tobytes() == b.tobytes(), path
        return
    assert type(a) is type(b), (path, a, b)
    if dataclasses.is_dataclass(a):
        assert_same(vars(a), vars(b), path, shared)
    elif isinstance(a, dict):
        assert list(a) == list(b), path
        for k in a:
            assert_same(a[k], b[k], f"{path}.{k}", shared)
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), path
        for i, (x, y) in enumerate(zip(a, b, strict=True)):
            assert_same(x, y, f"{path}[{i}]", shared)
    else:
        assert a == b, (path, a, b)


# --- module namespace and records ----------------------------------------------------------


def test_import_loads_numpy_only():
    code = (
        "import sys; from vantorix.core import spatiora as s; "
        "print(sorted(m for m in ('klayout', 'shapely', 'orjson', 'brelvane', 'numpy') "
        "if any(k == m or k.startswith(m + '.') for k in sys.modules)))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "['numpy']"


def test_constants_and_enumeration():
    assert sp.__all__ == ["spatiora"] and sp.__doc__ == "3D viewer."
    assert (sp.FORMAT, sp.VERSION) == ("GDS", "3")
    assert Output.CELL.value == 1 and Output(2) is Output.LAYER and Output.CELL != 1
    assert Output.__doc__ == "Enumeration for specifying output format types."
    assert sp.Cell.__annotations__["references"] == "References"
    assert sp.Reference.__annotations__["trans"] == "list[KTrans]"
    assert sp.Point == tuple[float, float] and sp.LayerId is str
    # a subscripted class on every interpreter, as type checkers take it
    assert sp.FlattenedTransMatrices == np.ndarray[tuple[Any, ...], np.dtype[np.float32]]


def test_standard_modules_bound_by_the_module():
    assert [name for name in vars(sp) if name in {"base64", "math", "os", "tempfile"}] == [
        "base64",
        "math",
        "tempfile",
    ]


def test_the_layout_copy_is_removed_through_os(monkeypatch, temp_area):
    removed = []
    remove = os.remove
    monkeypatch.setattr(os, "remove", lambda path: (removed.append(path), remove(path)))
    stack, views = technology()
    source = GdsSource(small_layout())
    sp.to_3D_viewer(source, Output.CELL, views, stack)
    assert removed == source.paths and os.listdir(temp_area) == []


@pytest.mark.parametrize(
    "record, fields",
    [
        (sp.ViewerData, ["name", "id", "version", "loc", "parts", "format", "instances"]),
        (sp.Part, ["name", "id", "version", "loc", "shape", "color", "renderback", "state", "type", "subtype"]),
        (sp.Reference, ["cell_index", "name", "polygons", "references", "trans_count", "trans"]),
        (sp.Shape, ["refs", "height", "matrices"]),
    ],
)
def test_record_fields(record, fields):
    assert [f.name for f in dataclasses.fields(record)] == fields


def test_record_defaults():
    origin = ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0))
    assert sp.PartBase("Cells", "/Cells") == sp.PartBase("Cells", "/Cells", "3", origin)
    part = sp.Part("n", "i", shape=None, color="c")
    assert (part.renderback, part.state, part.type, part.subtype) == (False, (1, 1), "polygon", "solid")
    with pytest.raises(TypeError):
        sp.Part("n", "i", "3", origin, None, "c")
    with pytest.raises(TypeError):
        sp.Part("n", "i", shape=None)
    a, b = sp.ViewerData("Cells", "/Cells"), sp.ViewerData("Cells", "/Cells")
    assert a.format == "GDS" and a.parts == [] and a.parts is not b.parts and a.instances is not b.instances
    s1, s2 = sp.Shape([0], 1.0), sp.Shape([0], 1.0)
    assert s1.matrices.dtype == np.float32 and s1.matrices.shape == (0,) and s1.matrices is not s2.matrices
    ref = sp.Reference(3, "x")
    assert isinstance(ref, sp.Cell) and (ref.polygons, ref.references, ref.trans_count, ref.trans) == ({}, [], 0, [])


@pytest.mark.parametrize(
    "thickness, zmin, text",
    [
        (0.22, 0.0, "TessalyLayer(name='WG', thickness= 0.22, zmin=  0.0, color='#ff0000')"),
        (12.5, 100.0, "TessalyLayer(name='WG', thickness= 12.5, zmin=1e+02, color='#ff0000')"),
        (123.456, 0.0001234, "TessalyLayer(name='WG', thickness=1.23e+02, zmin=0.000123, color='#ff0000')"),
        (1, True, "TessalyLayer(name='WG', thickness=1, zmin=True, color='#ff0000')"),
    ],
)
def test_tessaly_layer_text(thickness, zmin, text):
    layer = TessalyLayer("WG", thickness, zmin, "#ff0000")
    assert repr(layer) == text and str(layer) == text


def test_tessaly_layer_text_follows_subclass_and_extra_attributes():
    class Mine(TessalyLayer):
        def __repr__(self):
            return 5

    layer = TessalyLayer("WG", 1.0, 0.0, "#000000")
    layer.extra = 2.0
    assert repr(layer).endswith(", extra=  2.0)")
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        Mine("a", 1.0, 0.0, "c").__str__()


# --- placements ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "trans, as_dict, matrix",
    [
        (db.Trans(1, False, 100, 200), {"mirror": False, "angle": 90, "displacement": [0.1, 0.2]},
         ((6.123233995736766e-17, -1.0, 0.1), (1.0, 6.123233995736766e-17, 0.2))),
        (db.Trans(), {"mirror": False, "angle": 0, "displacement": [0.0, 0.0]}, ((1.0, -0.0, 0.0), (0.0, 1.0, 0.0))),
        (db.Trans(0, True, 5, -7), {"mirror": True, "angle": 0, "displacement": [0.005, -0.007]},
         ((1.0, 0.0, 0.005), (0.0, -1.0, -0.007))),
    ],
)  # fmt: skip
def test_ktrans_forms(trans, as_dict, matrix):
    k = KTrans(trans)
    assert k.trans is trans
    assert k.to_dict() == as_dict and type(k.to_dict()["angle"]) is int
    assert k.trans_matrix() == matrix


def test_ktrans_multiply():
    p1, p2 = KTrans(db.Trans(1, False, 10, 0)), KTrans(db.Trans(0, True, 0, 5))
    cs = [KTrans(db.Trans(0, False, 1, 2)), KTrans(db.Trans(2, False, 3, 4)), KTrans(db.Trans(3, True, 0, 0))]
    got = KTrans.multiply([p1, p2], cs)
    assert [str(k.trans) for k in got] == [str(p.trans * c.trans) for c in cs for p in (p1, p2)]
    given = [p1, p2]
    assert KTrans.multiply(None, given) is given and KTrans.multiply(given, None) is given
    assert [k.trans for k in KTrans.multiply(None, p1)] == [p1.trans]
    assert len(KTrans.multiply(p1, cs[0])) == 1
    with pytest.raises(ValueError, match=r"^Either parent_trans or trans must be provided$"):
        KTrans.multiply(None, None)


def test_trans_matrix_unpacks_the_displacement_as_python_does():
    class Odd(KTrans):
        def to_dict(self):
            return {"mirror": False, "angle": 0, "displacement": [1.0, 2.0, 3.0]}

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        Odd(db.Trans()).trans_matrix()


def test_complex_placements_keep_angle_and_magnification():
    k = KTrans(db.DCplxTrans(0.05, 85, False, 1.0, 2.0))
    d = k.to_dict()
    assert d["mirror"] is False and d["angle"] == pytest.approx(85) and d["displacement"] == [1.0, 2.0]
    (a, b, x), (c, dd, y) = k.trans_matrix()
    assert (a, c) == pytest.approx((0.05 * math.cos(math.radians(85)), 0.05 * math.sin(math.radians(85))))
    assert (b, dd, x, y) == pytest.approx((-0.05 * math.sin(math.radians(85)), 0.05 * math.cos(math.radians(85)), 1, 2))
    # a simple parent composes with it as matrices; to_dict then gives the composed true angle
    product = KTrans.multiply(KTrans(db.Trans(1, False, 1000, 0)), k)[0]
    assert product.to_dict()["angle"] == pytest.approx(175)
    assert np.allclose(
        np.array(product.trans_matrix()),
        np.array([[0, -1, 1], [1, 0, 0]]) @ np.vstack([np.array(k.trans_matrix()), [0, 0, 1]]),
    )


def quarter_turns(dbu: float, quarter: int, mirror: bool) -> db.Layout:
    """top places mid places leaf, each turned by `quarter` and mirrored or not, at 50, 100 and
    15, -20 nanometres; the leaf a box of 300 x 200 nanometres; all in units of `dbu`."""
    unit = round(0.001 / dbu)
    ly, li = new_layout(dbu)
    top, mid, leaf = ly.create_cell("top"), ly.create_cell("mid"), ly.create_cell("leaf")
    leaf.shapes(li[(1, 0)]).insert(db.Box(0, 0, 300 * unit, 200 * unit))
    mid.insert(db.CellInstArray(leaf.cell_index(), db.Trans(quarter, mirror, 15 * unit, -20 * unit)))
    top.insert(db.CellInstArray(mid.cell_index(), db.Trans(quarter, mirror, 50 * unit, 100 * unit)))
    return ly


@pytest.mark.parametrize("quarter, mirror", list(itertools.product(range(4), [False, True])))
def test_a_quarter_turn_at_another_database_unit_keeps_its_simple_form(quarter, mirror):
    ly = quarter_turns(0.0005, quarter, mirror)
    (placed,) = ParseGDS(ly, props()).parse_cells(ly.top_cell()).references[0].trans
    assert placed.to_dict() == {"mirror": mirror, "angle": 90 * quarter, "displacement": [0.05, 0.1]}
    assert type(placed.to_dict()["angle"]) is int
    assert placed.trans_matrix() == KTrans(db.Trans(quarter, mirror, 50, 100)).trans_matrix()
    # both roads draw it as the same layout drawn in nanometres
    for road in (fast, literal):
        for output in (Output.CELL, Output.LAYER):
            assert_same(road(ly, output), road(quarter_turns(0.001, quarter, mirror), output))
    # half a nanometre: only the whole transformation says it
    ly.top_cell().insert(db.CellInstArray(ly.cell_by_name("leaf"), db.Trans(quarter, mirror, 101, 200)))
    odd = ParseGDS(ly, props()).parse_cells(ly.top_cell()).references[1].trans[0].to_dict()
    assert odd == {"mirror": mirror, "angle": 90.0 * quarter, "displacement": [0.0505, 0.1]}
    assert type(odd["angle"]) is float
    for output in (Output.CELL, Output.LAYER):
        assert_same(fast(ly, output), literal(ly, output))


@pytest.mark.parametrize(
    "other, rescaled_first",
    [
        (db.DTrans(1, False, 0.5, 1.0), True),
        (db.DTrans(3, True, -2.25, 4.0), False),
        (db.ICplxTrans(2.0, 30, False, 5, 6), False),
    ],
    ids=["dtrans as child", "dtrans as parent", "icplx as parent"],
)
def test_a_rescaled_placement_multiplies_with_a_callers_own_kind_as_klayout_does(other, rescaled_first):
    ly = quarter_turns(0.0005, 1, True)
    (placed,) = ParseGDS(ly, props()).parse_cells(ly.top_cell()).references[0].trans
    same = KTrans(db.Trans(1, True, 50, 100))  # the same placement read at 0.001 um
    pairs = [(placed, KTrans(other)), (same, KTrans(other))]
    (got,), (expected,) = (KTrans.multiply(*(pair if rescaled_first else pair[::-1])) for pair in pairs)
    assert type(got.trans) is type(expected.trans) and str(got.trans) == str(expected.trans)
    assert vars(got).keys() == {"trans"}


# --- parsing -------------------------------------------------------------------------------


def test_layer_lookups():
    p = ParseGDS(db.Layout(), props())
    assert p.get_name((1, 0)) == "WG (1, 0)" and p.get_name((99, 0)) == "(99, 0)" and p.get_name("x") == "x"
    assert (p.get_zmin((99, 0)), p.get_height((99, 0)), p.get_color((99, 0))) == (-1.0, 0.05, "#000000")
    assert (p.get_zmin((2, 0)), p.get_height((2, 0)), p.get_color((2, 0))) == (1.0, 0.5, "#00ff00")
    p2 = ParseGDS(db.Layout(), props(), z_scale=2)
    assert (p2.z_scale, p2.get_zmin((99, 0)), p2.get_height((99, 0))) == (2.0, -2.0, 0.1)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"layers": []}, "Argument 'layers' has incorrect type (expected dict, got list)"),
        ({"curve_tolerance": "x"}, "Argument 'curve_tolerance' has incorrect type (expected float, got str)"),
        ({"exclude_layers": ("a",)}, "Argument 'exclude_layers' has incorrect type (expected list, got tuple)"),
    ],
)
def test_parser_argument_checks(kwargs, message):
    with pytest.raises(TypeError) as info:
        ParseGDS(**({"layout": db.Layout(), "layers": props()} | kwargs))
    assert str(info.value) == message


def test_parser_fields():
    ly, li = new_layout()
    ly.create_cell("T")
    excluded = ["x"]
    p = ParseGDS(ly, props(), curve_tolerance=1, exclude_layers=excluded)
    assert p.curve_tolerance == 1.0 and type(p.curve_tolerance) is float and p.exclude_layers is excluded
    assert p.layer_map == {li[(1, 0)]: (1, 0), li[(2, 0)]: (2, 0), li[(3, 0)]: (3, 0)}
    assert p.reverse_layer_map == {(1, 0): li[(1, 0)], (2, 0): li[(2, 0)], (3, 0): li[(3, 0)]}
    assert ParseGDS(ly, {}).layer_map == {} and ParseGDS(ly, props()).exclude_layers == []
    assert list(p.cell_index_map) == [0]


def test_extract_dpolygon():
    ly, _ = new_layout()
    box = db.Polygon(db.Box(0, 0, 1000, 2000))
    assert ParseGDS(ly, props(), curve_tolerance=None).extract_dpolygon(box) == [
        (0.0, 0.0), (0.0, 2.0), (1.0, 2.0), (1.0, 0.0)
    ]  # fmt: skip
    holed = db.Polygon(db.Box(0, 0, 1000, 1000))
    holed.insert_hole(db.Box(100, 100, 200, 200))
    assert len(ParseGDS(ly, props(), curve_tolerance=None).extract_dpolygon(holed)) == 4
    # an arc of 400 points: the tolerance given is the tolerance used
    arc = db.Polygon([db.Point(round(10000 * math.cos(t)), round(10000 * math.sin(t))) for t in np.linspace(0, 3, 400)])
    counts = [len(ParseGDS(ly, props(), curve_tolerance=t).extract_dpolygon(arc)) for t in (0.001, 0.01, 0.5)]
    assert counts[0] > counts[1] > counts[2] >= 3
    simplified = ParseGDS(ly, props()).extract_dpolygon(arc)
    assert simplified[0] != simplified[-1]


def test_extract_dpolygon_uses_the_layout_database_unit():
    ly, _ = new_layout(0.0005)
    assert ParseGDS(ly, props(), curve_tolerance=None).extract_dpolygon(db.Polygon(db.Box(0, 0, 1000, 2000)))[2] == (
        0.5,
        1.0,
    )


def small_layout():
    """top: polygons on WG and M1, a text, child `sub` placed three times, array 2x3 of `leaf`."""
    ly, li = new_layout()
    top, sub, leaf = ly.create_cell("top"), ly.create_cell("sub"), ly.create_cell("leaf")
    top.shapes(li[(1, 0)]).insert(db.Box(0, 0, 100, 100))
    top.shapes(li[(1, 0)]).insert(db.Text("t", 0, 0))
    top.shapes(li[(1, 0)]).insert(db.Box(0, 0, 300, 100))
    top.shapes(li[(2, 0)]).insert(db.Box(0, 0, 50, 50))
    top.shapes(li[(9, 0)]).insert(db.Box(0, 0, 50, 50))
    sub.shapes(li[(2, 0)]).insert(db.Box(0, 0, 10, 10))
    leaf.shapes(li[(3, 0)]).insert(db.Box(0, 0, 5, 5))
    for x in (0, 1000, 2000):
        top.insert(db.CellInstArray(sub.cell_index(), db.Trans(x, 0)))
    sub.insert(db.CellInstArray(leaf.cell_index(), db.Trans(1, False, 0, 0), db.Vector(20, 0), db.Vector(0, 30), 2, 3))
    return ly


def test_parse_cells():
    ly = small_layout()
    p = ParseGDS(ly, props(), curve_tolerance=None)
    tree = p.parse_cells(ly.top_cell())
    wg, m1 = str(p.reverse_layer_map[(1, 0)]), str(p.reverse_layer_map[(2, 0)])
    assert type(tree) is sp.Cell and tree.polygons == {wg: [0, 1], m1: [2]}
    key_numbers = sorted(k[2] for k in p.instance_mapping if k[0] == tree.cell_index and str(k[1]) == wg)
    shapes = list(ly.top_cell().shapes(int(wg)).each())
    assert len(shapes) == 3 and key_numbers == [n for n, shape in enumerate(shapes) if not shape.is_text()]
    assert [type(r) for r in tree.references] == [sp.Reference] * 3
    assert [r.polygons for r in tree.references] == [{m1: [3]}] * 3  # extracted once
    leaf = tree.references[0].references[0]
    assert leaf.trans_count == 6 and len(leaf.trans) == 6
    assert p.instance_index == len(p.instances) == 5
    p.parse_cells(ly.top_cell())
    assert len(p.instances) == 5


def test_exports_and_combining():
    ly = small_layout()
    p = ParseGDS(ly, props())
    layers = p.export_layers()
    assert p.cell_combined is False and p.layer_combined is True and p.parsed_cells is not None
    m2 = str(p.reverse_layer_map[(3, 0)])
    assert list(layers.layers[0]) == [str(k) for k in p.layer_map]
    tree = layers.layers[0][m2]
    assert tree.polygons == {} and [r.name for r in tree.references] == ["sub"]
    assert tree.references[0].trans_count == 3 and tree.references[0].references[0].trans_count == 18
    cells = p.export_cells()
    assert p.cell_combined and len(cells.cells[0].references) == 1 and len(p.instances) == 5


@pytest.mark.parametrize("combine", ["", "no", [], [0], None, 0, 2.5])
def test_exports_take_combine_by_its_truth_value(combine):
    p = ParseGDS(small_layout(), props())
    p.export_layers(combine=combine)
    p.export_cells(combine=combine)
    assert (p.cell_combined, p.layer_combined) == (bool(combine), bool(combine))


def test_combine_groups_by_cell():
    p = ParseGDS(db.Layout(), props())
    refs = [sp.Reference(i, f"c{i}", trans=[KTrans(db.Trans(n, 0))]) for n, i in enumerate([5, 7, 5, 5])]
    for r in refs:
        r.trans_count = 1
    top = sp.Cell(0, "top", references=list(refs))
    p.parsed_cells = sp.ParsedCells([], {}, [top])
    assert p.combine_references(Output.CELL) is p.parsed_cells and p.cell_combined
    assert [r.cell_index for r in top.references] == [5, 7]
    assert top.references[0] is refs[0] and [k.trans.disp.x for k in top.references[0].trans] == [0, 2, 3]
    assert p.combine_references(1) is None
    with pytest.raises(TypeError, match="references"):
        top.references = (refs[1],)
        p.combine_references(Output.CELL)


# --- scene ---------------------------------------------------------------------------------


def test_cell_scene():
    ly = small_layout()
    p = ParseGDS(ly, props())
    p.export_cells()
    scene = p.to_viewer(Output.CELL)
    top = scene.parts[0]
    assert (scene.name, scene.id, top.id) == ("Cells", "/Cells", "/Cells/top")
    assert [x.id for x in top.parts] == ["/Cells/top/WG (1, 0)", "/Cells/top/M1 (2, 0)", "/Cells/top/sub"]
    leaf = top.parts[0]
    assert leaf.loc == ((0, 0, 0.0), (0, 0, 0, 1)) and leaf.shape.matrices.shape == (0,)
    assert top.parts[2].parts[0].shape.matrices.shape == (18,)
    assert len(scene.instances) == len(p.instances) and scene.instances[0].dtype == np.float32
    with pytest.raises(ValueError, match=r"^Unknown output 1$"):
        p.to_viewer(1)


@pytest.mark.parametrize(
    "patterns, kept",
    [([], True), (["WG"], True), (["wg"], True), (["wg*"], False), (["*(1, 0)"], False), (["WG (1, 0)"], False)],
)
def test_exclude_patterns(patterns, kept):
    ly = small_layout()
    for output, name in ((Output.CELL, "WG (1, 0)"), (Output.LAYER, "WG (1, 0)")):
        scene = literal(ly, output, as_dict=False, exclude_layers=patterns)
        names = [x.name for x in scene.parts] if output == Output.LAYER else [x.name for x in scene.parts[0].parts]
        assert (name in names) is kept
        assert_same(scene, fast(ly, output, as_dict=False, exclude_layers=patterns))


def test_display_names_are_lower_cased_only_against_a_pattern():
    class Numbered(ParseGDS):
        def get_name(self, layer_spec):
            return layer_spec[0]  # no lower(): fine while there is no pattern to match

    p = Numbered(small_layout(), props())
    p.export_cells()
    assert [leaf.name for leaf in p.to_viewer(Output.CELL).parts[0].parts[:2]] == [1, 2]


def test_layer_scene():
    ly = small_layout()
    scene = literal(ly, Output.LAYER, as_dict=False)
    assert [g.id for g in scene.parts] == ["/Layers/WG (1, 0)", "/Layers/M1 (2, 0)", "/Layers/M2 (3, 0)"]
    m2 = scene.parts[2].parts[0]
    assert m2.id == "/Layers/M2 (3, 0)/top" and m2.parts[0].id == "/Layers/M2 (3, 0)/top/sub"
    assert [x.name for x in m2.parts[0].parts] == ["leaf"]  # `sub` has nothing on M2: no components leaf
    assert m2.parts[0].parts[0].parts[0].id == "/Layers/M2 (3, 0)/top/sub/leaf/components"
    assert m2.parts[0].parts[0].parts[0].loc == ((0, 0, 2), (0, 0, 0, 1))


def test_serialisation():
    p = ParseGDS(db.Layout(), props())
    root = p.asdict(sp.ViewerData("Cells", "/Cells"))
    assert list(root) == ["name", "id", "version", "loc", "format"]
    assert p.asdict(sp.Shape([], 1.0))["matrices"].shape == (0,) and "refs" not in p.asdict(sp.Shape([], 1.0))
    assert p.asdict({1: KTrans(db.Trans(1, 2))}) == {1: {"mirror": False, "angle": 0, "displacement": [0.001, 0.002]}}
    text = p.create_json({"a": (1, 1), 2: np.array([1.0], dtype=np.float32), "x": object()})
    assert json.loads(text) == {"a": [1, 1], "2": [1.0], "x": None} and "\n  " in text
    assert sp.numpy_to_buffer_json(np.array([1.0, 2.0], dtype=np.float32)) == {
        "shape": (2,), "dtype": "float32", "buffer": "AACAPwAAAEA=", "codec": "b64"
    }  # fmt: skip
    m = np.arange(6, dtype=np.float32).reshape(2, 3)
    assert base64.b64decode(sp.numpy_to_buffer_json({"m": m.T})["m"]["buffer"]) == m.T.copy().tobytes()
    assert sp.numpy_to_buffer_json({"m": np.zeros(2)})["m"]["dtype"] == "float64"
    assert sp.numpy_to_buffer_json({"m": [np.zeros(0, np.float32)]})["m"][0]["buffer"] == ""
    assert sp.numpy_to_buffer_json(None) is None
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        sp.numpy_to_buffer_json((1, 2))


def test_buffers_are_encoded_by_the_module_binding(monkeypatch):
    encoded = []

    def b64encode(data):
        encoded.append(bytes(data))
        return b"coded"

    monkeypatch.setattr(sp, "base64", SimpleNamespace(b64encode=b64encode))
    plain, strided = np.array([1.0, 2.0], np.float32), np.arange(6, dtype=np.int32).reshape(2, 3).T
    out = sp.numpy_to_buffer_json({"plain": plain, "strided": strided})
    assert [out[k]["buffer"] for k in out] == ["coded", "coded"]
    assert encoded == [plain.tobytes(), strided.copy().tobytes()]


# --- layer properties ----------------------------------------------------------------------


def test_layer_properties():
    class Other(LayerEnum):
        X = (7, 0)

    lv = bvt.LayerLevel
    stack = bvt.LayerStack(
        {
            "wg": lv(bvt.LogicalLayer(L.WG), thickness=0.1, zmin=0.0),
            "nocolour": lv(bvt.LogicalLayer(L.M2), thickness=1, zmin=0),
            "unknown": lv(bvt.LogicalLayer(Other.X), thickness=1, zmin=0),
            "tuple": lv(bvt.LogicalLayer((1, 0)), thickness=1, zmin=0),
            "derived": lv(bvt.DerivedLayer(bvt.LogicalLayer(L.WG), bvt.LogicalLayer(L.M1)), thickness=3,
                          zmin=4, derived_layer=bvt.LogicalLayer(L.M1)),
            "derived_nowhere": lv(bvt.DerivedLayer(bvt.LogicalLayer(L.WG), bvt.LogicalLayer(L.M1)), thickness=3),
            "wg_again": lv(bvt.LogicalLayer(L.WG), thickness=0.22, zmin=0.5),
        }
    )  # fmt: skip
    views = bvt.LayerViews(
        [bvt.LayerView("WG", L.WG, "#ff0000"), bvt.LayerView("M1", L.M1, "#00ff00"), bvt.LayerView("M2", L.M2)]
    )
    got = sp.get_layer_properties(stack, views)
    assert list(got) == [(1, 0), (2, 0)]
    assert got[(1, 0)] == TessalyLayer("WG", 0.22, 0.5, "#ff0000")
    assert got[(2, 0)] == TessalyLayer("M1", 3, 4, "#00ff00")
    stack.layers["bad"] = lv(object(), thickness=1)
    with pytest.raises(TypeError, match=r"^Unknown type <class 'object'>$"):
        sp.get_layer_properties(stack, views)
    assert sp.get_layer_properties(bvt.LayerStack(), views) == {}


def test_layer_properties_walk_the_levels_as_they_stand():
    stack, views = technology()

    class Growing(bvt.LayerViews):
        def get_from_tuple(self, pair):
            stack.layers[f"more{len(stack.layers)}"] = stack.layers["wg"]
            return super().get_from_tuple(pair)

    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        sp.get_layer_properties(stack, Growing(list(views.layer_views.values())))


# --- entry points --------------------------------------------------------------------------


def leftover_gds() -> set[str]:
    return set(glob.glob(os.path.join(tempfile.gettempdir(), "*.gds")))


def test_to_3d_viewer_with_a_component_and_a_path(tmp_path, temp_area):
    stack, views = technology()
    ly = small_layout()
    before = leftover_gds()
    scene = sp.to_3D_viewer(GdsSource(ly), Output.CELL, views, stack, as_dict=True)
    assert scene["parts"][0]["id"] == "/Cells/top" and isinstance(scene["instances"][0], np.ndarray)
    single, li = new_layout()
    single.create_cell("only").shapes(li[(1, 0)]).insert(db.Box(0, 0, 10, 10))
    path = tmp_path / "only.gds"
    single.write(str(path))
    record = sp.to_3D_viewer(str(path), layer_views=views, layer_stack=stack)
    assert isinstance(record, sp.ViewerData) and record.parts[0].id == "/Layers/WG (1, 0)"
    assert leftover_gds() == before


def test_to_3d_viewer_honours_tolerance_and_database_unit():
    stack, views = technology()
    ly, li = new_layout(0.0005)
    arc = [db.Point(round(20000 * math.cos(t)), round(20000 * math.sin(t))) for t in np.linspace(0, 3, 300)]
    ly.create_cell("arc").shapes(li[(1, 0)]).insert(db.Polygon(arc))
    points = {}
    for tolerance in (None, 0.001, 0.5):
        scene = sp.to_3D_viewer(GdsSource(ly), Output.CELL, views, stack, curve_tolerance=tolerance, as_dict=True)
        outline = scene["instances"][0].reshape(-1, 2)
        points[tolerance] = len(outline)
        assert np.abs(outline).max() == pytest.approx(10.0, abs=1e-3)  # 20000 units of 0.0005 um
    assert points[None] == db.Polygon(arc).num_points_hull() and points[None] > points[0.001] > points[0.5]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"z_scale": "2"}, TypeError, "Argument 'z_scale' has incorrect type (expected float, got str)"),
        ({"curve_tolerance": "x"}, TypeError,
         "Argument 'curve_tolerance' has incorrect type (expected float, got str)"),
        ({"exclude_layers": ("x",)}, TypeError,
         "Argument 'exclude_layers' has incorrect type (expected list, got tuple)"),
        ({"output": 1}, ValueError, "Only Output.CELL and Output.LAYER are allowed"),
        ({"output": "LAYER"}, ValueError, "Only Output.CELL and Output.LAYER are allowed"),
    ],
)  # fmt: skip
def test_to_3d_viewer_refuses(kwargs, error, message, temp_area):
    stack, views = technology()
    before = leftover_gds()
    with pytest.raises(error) as info:
        sp.to_3D_viewer(GdsSource(small_layout()), **({"layer_views": views, "layer_stack": stack} | kwargs))
    assert str(info.value) == message
    assert leftover_gds() == before


def to_3D_viewer(component, output=Output.LAYER, layer_views=None, layer_stack=None, z_scale=1.0,
                 curve_tolerance=0.01, exclude_layers=None, *, as_dict=False):  # fmt: skip
    """The interpreter's own binding of the same parameters."""


def spatiora(component, output, z_scale=1.0, curve_tolerance=0.01, exclude_layers=None):
    """The interpreter's own binding of the same parameters."""


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((), {"output": Output.CELL}),
        ((1,) * 8, {}),
        ((1,) * 8, {"as_dict": True}),
        ((1,) * 9, {}),
        ((1,), {"component": 2}),
        ((1, 2), {"output": 2}),
        ((1,), {"bogus": 2}),
        ((1,), {"as_dict": True, "z_scale": 2, "nope": 1}),
    ],
)
@pytest.mark.parametrize("name", ["to_3D_viewer", "spatiora"])
def test_entry_points_bind_arguments_as_python_does(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        globals()[name](*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(sp, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_to_3d_viewer_looks_like_a_function():

    f = sp.to_3D_viewer
    assert str(inspect.signature(f)) == str(inspect.signature(to_3D_viewer))
    assert inspect.signature(f).parameters["output"].default is Output.LAYER
    assert (f.__name__, f.__qualname__, f.__module__) == ("to_3D_viewer", "to_3D_viewer", "vantorix.core.spatiora")
    assert f.__doc__.startswith("Convert a component or GDS file into the scene of the 3D viewer.")
    assert repr(f).startswith("<function to_3D_viewer at 0x")
    assert pickle.loads(pickle.dumps(f)) is f
    assert str(inspect.signature(sp.spatiora)) == str(inspect.signature(spatiora))


def test_class_signatures_follow_the_initialiser():

    class Inherits(ParseGDS):
        pass

    class Own(ParseGDS):
        def __init__(self, layout, *, scale=2.0):
            super().__init__(layout, {}, scale)

    assert str(inspect.signature(KTrans)) == "(trans)" and KTrans.__init__.__name__ == "__init__"
    assert str(inspect.signature(ParseGDS)) == str(inspect.signature(Inherits))
    assert str(inspect.signature(ParseGDS)) == "(layout, layers, z_scale=1, curve_tolerance=0.01, exclude_layers=None)"
    assert str(inspect.signature(Own)) == "(layout, *, scale=2.0)"


def test_to_3d_viewer_needs_views_and_stack(monkeypatch):
    monkeypatch.setattr(sp, "gtessaly", SimpleNamespace(get_layer_views=lambda: None, get_layer_stack=lambda: 3))
    with pytest.raises(ValueError) as info:
        sp.to_3D_viewer(GdsSource(small_layout()))
    assert str(info.value) == (
        "TESSALY has no LayerViews configured (got NoneType). 3D viewer requires a TESSALY with layer views."
    )
    with pytest.raises(ValueError) as info:
        sp.to_3D_viewer(GdsSource(small_layout()), layer_views=technology()[1])
    assert str(info.value) == (
        "TESSALY has no LayerStack configured (got int). 3D viewer requires a TESSALY with a layer stack."
    )


class Scribbler(GdsSource):
    def write_gds(self, path):
        super().write_gds(path)
        with open(path, "wb") as f:
            f.write(b"no layout")


def unbounded_magnification() -> db.Layout:
    ly, li = new_layout()
    top, child = ly.create_cell("top"), ly.create_cell("child")
    child.shapes(li[(1, 0)]).insert(db.Box(0, 0, 10, 10))
    top.insert(db.DCellInstArray(child.cell_index(), db.DCplxTrans(math.inf, 0, False, 0, 0)))
    return ly


@pytest.mark.parametrize(
    "source, error",
    [
        (lambda: GdsSource(small_layout(), fail=RuntimeError("disk full")), RuntimeError),
        (lambda: GdsSource(small_layout(), fail=KeyboardInterrupt()), KeyboardInterrupt),
        (lambda: GdsSource(unbounded_magnification()), RuntimeError),  # the GDS writer refuses it
        (lambda: Scribbler(small_layout()), RuntimeError),  # the reader refuses it
    ],
)
def test_a_failed_export_leaves_no_file(source, error, temp_area):
    stack, views = technology()
    with pytest.raises(error):
        sp.to_3D_viewer(source(), layer_views=views, layer_stack=stack)
    assert os.listdir(temp_area) == []


@pytest.mark.parametrize("road", ["one pass", "step by step"])
def test_the_layout_copy_is_gone_once_read(road, monkeypatch, temp_area):
    """A process killed while the scene is built leaves no copy of the layout behind; one killed
    before that leaves a file whose name says what it is."""
    listings = []

    class Watched:
        def __init__(self, layer):
            self._layer = layer

        def __getattr__(self, field):
            listings.append(os.listdir(temp_area))
            return getattr(self._layer, field)

    properties = sp.get_layer_properties
    monkeypatch.setattr(sp, "get_layer_properties", lambda *a: {k: Watched(v) for k, v in properties(*a).items()})
    if road == "step by step":
        monkeypatch.setattr(sp, "ParseGDS", type("Parser", (ParseGDS,), {}))
    stack, views = technology()
    source = GdsSource(small_layout())
    sp.to_3D_viewer(source, Output.CELL, views, stack)
    (path,) = source.paths
    assert os.path.dirname(path) == str(temp_area)
    assert os.path.basename(path).startswith("vantorix-3d-") and path.endswith(".gds")
    assert listings and all(listing == [] for listing in listings)


def test_an_error_of_closing_after_a_failed_write_keeps_the_write_error(monkeypatch, tmp_path):
    class Handle:
        name = str(tmp_path / "scene.gds")

        def close(self):
            raise OSError("close failed")

    monkeypatch.setattr(sp, "tempfile", SimpleNamespace(NamedTemporaryFile=lambda **kw: Handle()))
    stack, views = technology()
    with pytest.raises(OSError, match="close failed") as info:
        sp.to_3D_viewer(GdsSource(small_layout(), fail=RuntimeError("disk full")), layer_views=views, layer_stack=stack)
    assert isinstance(info.value.__context__, RuntimeError) and str(info.value.__context__) == "disk full"


def test_to_3d_viewer_takes_the_step_by_step_road_for_another_parser(monkeypatch):
    calls = []

    class Counting(ParseGDS):
        def to_viewer(self, output):
            calls.append(output)
            return super().to_viewer(output)

    stack, views = technology()
    ly = small_layout()
    expected = sp.to_3D_viewer(GdsSource(ly), Output.CELL, views, stack, as_dict=True)
    monkeypatch.setattr(sp, "ParseGDS", Counting)
    assert_same(sp.to_3D_viewer(GdsSource(ly), Output.CELL, views, stack, as_dict=True), expected)
    assert calls == [Output.CELL]


@pytest.mark.parametrize(
    "owner, name",
    [
        (ParseGDS, "to_viewer"),
        (ParseGDS, "extract_dpolygon"),
        (ParseGDS, "get_color"),
        (KTrans, "trans_matrix"),
        (sp, "Shape"),
        (sp, "KTrans"),
    ],
)
def test_to_3d_viewer_uses_what_was_patched(monkeypatch, owner, name):
    calls = []
    original = getattr(owner, name)

    def counting(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    if isinstance(original, type):

        class counting(original):
            def __init__(self, *args, **kwargs):
                calls.append(name)
                super().__init__(*args, **kwargs)

    monkeypatch.setattr(owner, name, counting)
    stack, views = technology()
    sp.to_3D_viewer(GdsSource(small_layout()), Output.CELL, views, stack)
    assert calls


def placed_twice() -> db.Layout:
    """A child placed twice (once turned), outlines of three and more points, on both shown layers."""
    ly, li = new_layout()
    top, child = ly.create_cell("top"), ly.create_cell("child")
    top.shapes(li[(1, 0)]).insert(db.Box(0, 0, 400, 100))
    child.shapes(li[(1, 0)]).insert(
        db.Polygon([db.Point(0, 0), db.Point(0, 300), db.Point(200, 500), db.Point(400, 0)])
    )
    child.shapes(li[(2, 0)]).insert(db.Polygon([db.Point(0, 0), db.Point(50, 80), db.Point(100, 0)]))
    top.insert(db.CellInstArray(child.cell_index(), db.Trans(0, False, 1000, 0)))
    top.insert(db.CellInstArray(child.cell_index(), db.Trans(1, True, 0, 2000)))
    return ly


@pytest.fixture
def fabkit(monkeypatch):
    stack, views = technology()
    fab = SimpleNamespace(layer_stack=stack, layer_views=views)
    monkeypatch.setattr(sp, "vtx_tessaly", SimpleNamespace(get_tessaly=lambda: fab))
    yield fab
    native.set_ws_port(None)


def test_spatiora_sends_one_scene(editor_peer, fabkit):
    native.set_ws_port(editor_peer.port)
    sp.spatiora(GdsSource(small_layout()), Output.LAYER, z_scale=2)
    message = json.loads(editor_peer.next_message())
    assert message["what"] == "spatiora"
    content = json.loads(message["content"])
    assert list(content) == ["type", "data", "config"] and content["type"] == "data"
    assert len(content["config"]) == 41 and list(content["config"])[-2:] == ["zoom_speed", "normal_len"]
    assert content["config"]["modifier_keys"] == {"shift": "shiftKey", "ctrl": "ctrlKey", "meta": "metaKey",
                                                  "alt": "altKey"}  # fmt: skip
    first = content["data"]["instances"][0]
    assert set(first) == {"shape", "dtype", "buffer", "codec"} and first["dtype"] == "float32"
    groups = {g["name"]: g for g in content["data"]["parts"]}
    assert set(groups) == {"WG (1, 0)", "M1 (2, 0)"}
    leaf = groups["M1 (2, 0)"]["parts"][0]["parts"][0]
    assert leaf["name"] == "components" and leaf["loc"] == [[0, 0, 2.0], [0, 0, 0, 1]]
    assert leaf["shape"]["height"] == 1.0


def test_spatiora_checks_the_fabkit(fabkit):
    fabkit.layer_stack = None
    with pytest.raises(AssertionError):
        sp.spatiora(GdsSource(small_layout()), Output.CELL)
    with pytest.raises(TypeError):
        sp.spatiora(GdsSource(small_layout()), Output.CELL, exclude_layers="x")


# --- the fast road against the step-by-step methods -----------------------------------------


def random_layout(seed: int, dbu: float = 0.001, complex_share: float = 0.3) -> db.Layout:
    r = random.Random(seed)
    ly, li = new_layout(dbu)
    layers = list(li.values())
    cells = [ly.create_cell(f"C{i}") for i in range(r.randint(2, 9))]
    for i, c in enumerate(cells):
        for _ in range(r.randint(0, 4)):
            layer, k = r.choice(layers), r.random()
            if k < 0.3:
                c.shapes(layer).insert(db.Box(r.randint(-500, 500), r.randint(-500, 500), 600, r.randint(600, 2000)))
            elif k < 0.4:
                c.shapes(layer).insert(db.Text("t", 0, 0))
            elif k < 0.5:
                c.shapes(layer).insert(db.Path([db.Point(0, 0), db.Point(500, 300), db.Point(900, 0)], 40))
            else:
                n = r.randint(3, 40)
                c.shapes(layer).insert(db.Polygon([
                    db.Point(round(1000 * math.cos(2 * math.pi * j / n)) + r.randint(-3, 3),
                             round(1000 * math.sin(2 * math.pi * j / n)))
                    for j in range(n)
                ]))  # fmt: skip
        for _ in range(r.randint(0, 4)):
            if i + 1 >= len(cells):
                break
            child = r.choice(cells[i + 1 :]).cell_index()
            if r.random() < complex_share:
                t = db.ICplxTrans(r.choice([0.05, 0.5, 1, 2]), r.choice([85, 355, 90, 30]), r.random() < 0.5,
                                  r.randint(-3000, 3000), r.randint(-3000, 3000))  # fmt: skip
            else:
                t = db.Trans(r.randint(0, 3), r.random() < 0.5, r.randint(-3000, 3000), r.randint(-3000, 3000))
            if r.random() < 0.3:
                a, b = db.Vector(r.randint(1, 4000), r.randint(-50, 50)), db.Vector(r.randint(-50, 50), 3000)
                c.insert(db.CellInstArray(child, t, a, b, r.randint(1, 3), r.randint(1, 3)))
            else:
                c.insert(db.CellInstArray(child, t))
    return ly


@pytest.mark.parametrize("seed", range(24))
def test_fast_road_equals_the_step_by_step_methods(seed):
    ly = random_layout(seed, dbu=(0.001, 0.0005, 0.000001)[seed % 3], complex_share=(0, 0.3, 0.8)[seed % 3 - 1])
    excluded = ["m2*"] if seed % 4 == 0 else None
    for output in (Output.CELL, Output.LAYER):
        for tolerance in (0.01, None, 0.3):
            for as_dict in (True, False):
                assert_same(
                    fast(ly, output, as_dict=as_dict, curve_tolerance=tolerance, exclude_layers=excluded),
                    literal(ly, output, as_dict=as_dict, curve_tolerance=tolerance, exclude_layers=excluded),
                )


def crowded_layout(seed: int, complex_share: float) -> db.Layout:
    """A top and four middle cells with many placements each: single ones turned and mirrored,
    arrays of every sign and shape (1 x n too), placements with properties, and with
    `complex_share` some complex placements."""
    r = random.Random(seed)
    ly, li = new_layout()
    top = ly.create_cell("top")
    mids = [ly.create_cell(f"mid{i}") for i in range(4)]
    leaves = [ly.create_cell(f"leaf{i}") for i in range(4)]
    props = ly.properties_id([("k", 1)])
    for i, leaf in enumerate(leaves):
        leaf.shapes(li[(1, 0)]).insert(db.Box(0, 0, 500 + i, 300))
        leaf.shapes(li[(2, 0)]).insert(db.Polygon([db.Point(0, 0), db.Point(100, 400), db.Point(300, -50)]))
    for parent, children in [(top, mids + leaves[:1])] + [(mid, leaves) for mid in mids]:
        parent.shapes(li[(1, 0)]).insert(db.Box(0, 0, 50, 50))
        for _ in range(r.randint(5, 25)):
            child = r.choice(children).cell_index()
            if r.random() < complex_share:
                t = db.ICplxTrans(r.choice([0.5, 1, 2]), r.choice([30, 90, 355]), r.random() < 0.5, 70, -90)
            else:
                t = db.Trans(r.randint(0, 3), r.random() < 0.5, r.randint(-5000, 5000), r.randint(-5000, 5000))
            if r.random() < 0.3:
                a = db.Vector(r.choice([-1, 1]) * r.randint(1, 900), r.choice([0, 0, r.randint(-50, 50)]))
                b = db.Vector(r.choice([0, 0, r.randint(-50, 50)]), r.choice([-1, 1]) * r.randint(1, 900))
                array = db.CellInstArray(child, t, a, b, r.randint(1, 3), r.randint(1, 3))
            else:
                array = db.CellInstArray(child, t)
            if r.random() < 0.2:
                parent.insert(array, props)
            else:
                parent.insert(array)
    return ly


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("complex_share", [0, 0.05])
def test_crowded_cells_keep_their_placement_order(seed, complex_share):
    ly = crowded_layout(seed, complex_share)
    for output in (Output.CELL, Output.LAYER):
        assert_same(fast(ly, output), literal(ly, output))


def record(kind: int, data: bytes = b"") -> bytes:
    """One GDS record: length, record type, data type, data."""
    return (4 + len(data)).to_bytes(2, "big") + bytes([kind, 0]) + data


def placing_stream(angle: bytes) -> bytes:
    """A stream whose `top` places `sub` once, turned by the 8-byte real `angle`."""
    placement = record(0x0A) + record(0x12, b"sub\0") + record(0x1C, angle) + record(0x10, bytes(8)) + record(0x11)
    return record(0x05) + record(0x06, b"top\0") + placement + record(0x07) + record(0x04)


def chain(placements: list) -> db.Layout:
    """Cells c0, c1, ..., each placing the next once by one of `placements` (a function of the
    child's index giving its placement); the last holds a box."""
    ly, li = new_layout()
    cells = [ly.create_cell(f"c{k}") for k in range(len(placements) + 1)]
    cells[-1].shapes(li[(1, 0)]).insert(db.Box(0, 0, 50, 30))
    for parent, child, place in zip(cells[:-1], cells[1:], placements, strict=True):
        parent.insert(place(child.cell_index()))
    return ly


def single(*trans):
    return lambda child: db.CellInstArray(child, db.Trans(*trans))


def array(na: int, nb: int, *trans):
    return lambda child: db.CellInstArray(child, db.Trans(*trans), db.Vector(100, 0), db.Vector(0, 70), na, nb)


@pytest.mark.parametrize(
    "placed, written",
    [
        (None, RuntimeError("no GDS for this layout")),
        (None, b""),
        (None, b"\x00\x06\x00\x02\x02\x58"),  # the header alone
        (None, b"\x00\x02\x00\x02"),  # a record shorter than its header
        (None, "not bytes"),
        (None, placing_stream(b"\x7f" + b"\xff" * 7)),  # an angle beyond any integer
        # the records of another layout of the same cells and instance counts
        pytest.param([array(3, 1)], [array(5, 1)], id="a row written longer"),
        pytest.param([array(3, 1, 1, True, 9, 9)], [array(2, 1, 1, True, 9, 9)], id="a row written shorter"),
        pytest.param([array(2, 3)], [array(2, 5)], id="more rows written"),
        pytest.param([array(3, 1), array(3, 1)], [array(32767, 1), array(32767, 1)], id="two nested rows"),
        pytest.param([array(3, 1)], [array(3, 1, 1, False)], id="an array written turned"),
        pytest.param([single()], [array(3, 1)], id="a single placement written as an array"),
        pytest.param([array(3, 1)], [single()], id="an array written as a single placement"),
        pytest.param([single(100, 0)], [single(300, 0)], id="a single placement written elsewhere"),
        pytest.param([array(2, 1), single(1, False, 5, 0)], [array(2, 1), single(2, True, 5, 0)],
                     id="a single placement written turned"),
    ],
)  # fmt: skip
def test_placements_are_read_one_by_one_when_the_written_stream_does_not_serve(placed, written):
    class Unwritable(db.Layout):
        def write_bytes(self, options):
            if isinstance(written, BaseException):
                raise written
            if isinstance(written, list):
                return chain(written).write_bytes(options)
            return written

    ly = Unwritable()
    ly.assign(crowded_layout(1, 0) if placed is None else chain(placed))
    assert_same(fast(ly, Output.CELL), literal(ly, Output.CELL))


def renamed_pair(real: str, rewritten: str, rewritten_first: bool = True) -> db.Layout:
    """`real` places a leaf at 1.0 um, `rewritten` (a name the GDS writer changes into `real`,
    renaming the real one when it comes first) places it at 5.0 um; the top places both."""
    ly, li = new_layout()
    top, leaf = ly.create_cell("top"), ly.create_cell("leaf")
    leaf.shapes(li[(1, 0)]).insert(db.Box(0, 0, 100, 100))
    pair = ((real, 1000), (rewritten, 5000))
    for name, x in reversed(pair) if rewritten_first else pair:
        cell = ly.create_cell(name)
        cell.insert(db.CellInstArray(leaf.cell_index(), db.Trans(x, 0)))
        top.insert(db.CellInstArray(cell.cell_index(), db.Trans()))
    return ly


@pytest.mark.parametrize("rewritten_first", [True, False])
@pytest.mark.parametrize("real, rewritten", [("x$$y", "xüy"), ("a$b", "a b"), ("t$", "t\t")])
def test_a_name_the_writer_changes_takes_no_other_cells_placements(real, rewritten, rewritten_first):
    ly = renamed_pair(real, rewritten, rewritten_first)
    scene = fast(ly, Output.CELL)
    (top,) = scene["parts"]
    by_name = {part["name"]: part for part in top["parts"]}
    (leaf,) = by_name[real]["parts"]
    (placement,) = leaf["parts"]
    assert placement["shape"]["matrices"][2] == 1.0  # x of the leaf in `real`
    assert_same(scene, literal(ly, Output.CELL))
    assert_same(fast(ly, Output.LAYER), literal(ly, Output.LAYER))


def test_an_array_the_records_do_not_describe_is_read_member_by_member():
    ly, li = new_layout()
    top, leaf = ly.create_cell("top"), ly.create_cell("leaf")
    leaf.shapes(li[(1, 0)]).insert(db.Box(0, 0, 50, 50))
    top.insert(db.CellInstArray(leaf.cell_index(), db.Trans(0, False, 0, 0), db.Vector(-100, 0), db.Vector(), 3, 1))
    top.insert(db.CellInstArray(leaf.cell_index(), db.Trans(1, True, 0, 0), db.Vector(100, 0), db.Vector(0, -70), 2, 3))
    top.insert(db.CellInstArray(leaf.cell_index(), db.Trans(5, 5)))
    elsewhere = db.Layout()
    elsewhere.assign(ly)
    for inst in elsewhere.cell("top").each_inst():
        if inst.size() > 1:
            inst.transform(db.Trans(7, 0))  # the same lattice, started nowhere the layout's arrays start

    class Misdescribed(db.Layout):
        def write_bytes(self, options):
            return elsewhere.write_bytes(options)

    written = Misdescribed()
    written.assign(ly)
    for output in (Output.CELL, Output.LAYER):
        assert_same(fast(written, output), literal(written, output))


def test_an_interrupted_write_of_the_placements_is_not_taken_for_a_failure():
    class Interrupted(db.Layout):
        def write_bytes(self, options):
            raise KeyboardInterrupt

    ly = Interrupted()
    ly.assign(small_layout())
    with pytest.raises(KeyboardInterrupt):
        fast(ly, Output.CELL)


def placed_outlines(scene: dict, layer_name: str) -> list[np.ndarray]:
    """Every outline of one layer, placed by its matrices (cell scene)."""
    out = []

    def walk(node):
        for part in node.get("parts", []):
            if "shape" in part:
                if part["name"].startswith(layer_name):
                    m = part["shape"]["matrices"].astype(np.float64).reshape(-1, 2, 3)
                    if not len(m):
                        m = np.array([[[1, 0, 0], [0, 1, 0]]], dtype=np.float64)
                    for ref in part["shape"]["refs"]:
                        pts = scene["instances"][ref].astype(np.float64).reshape(-1, 2)
                        for t in m:
                            out.append(pts @ t[:, :2].T + t[:, 2])
            else:
                walk(part)

    walk(scene)
    return out


def flattened_outlines(ly: db.Layout, layer: tuple[int, int]) -> list[np.ndarray]:
    """KLayout's own flattening: every shape of the layer through its recursive transformation, in um."""
    out = []
    it = ly.top_cell().begin_shapes_rec(ly.layer(*layer))
    while not it.at_end():
        if not it.shape().is_text():
            poly = it.shape().polygon.to_dtype(ly.dbu).transformed(it.dtrans())
            out.append(np.array([[p.x, p.y] for p in poly.each_point_hull()]))
        it.next()
    return out


def canonical(outlines: list[np.ndarray]) -> np.ndarray:
    keys = [np.round(np.sort(o, axis=0), 3).tobytes() for o in outlines]
    return np.array(sorted(keys))


def chip_with_everything(dbu: float) -> db.Layout:
    """Arrays rotated and mirrored, 85 and 355 degree instances, magnified references."""
    ly, li = new_layout(dbu)
    u = round(0.001 / dbu)  # database units per nanometre
    top, block, pad = ly.create_cell("top"), ly.create_cell("block"), ly.create_cell("pad")
    pad.shapes(li[(1, 0)]).insert(db.Polygon([db.Point(0, 0), db.Point(0, 300 * u), db.Point(200 * u, 500 * u),
                                              db.Point(400 * u, 0)]))  # fmt: skip
    pad.shapes(li[(2, 0)]).insert(db.Box(-50 * u, -50 * u, 50 * u, 80 * u))
    block.insert(db.CellInstArray(pad.cell_index(), db.Trans(1, True, 100 * u, 0), db.Vector(1000 * u, 0),
                                  db.Vector(0, 1500 * u), 3, 2))  # fmt: skip
    block.insert(db.CellInstArray(pad.cell_index(), db.ICplxTrans(1, 355, False, 0, 9000 * u)))
    block.insert(db.CellInstArray(pad.cell_index(), db.ICplxTrans(1, 85, True, 5000 * u, 0), db.Vector(700 * u, 0),
                                  db.Vector(0, 900 * u), 2, 2))  # fmt: skip
    top.insert(db.CellInstArray(block.cell_index(), db.ICplxTrans(0.05, 85, False, 30000 * u, 1000 * u)))
    top.insert(db.CellInstArray(block.cell_index(), db.Trans(3, True, -20000 * u, 0)))
    top.insert(db.CellInstArray(block.cell_index(), db.ICplxTrans(2.5, 0, True, 0, -40000 * u)))
    top.insert(db.CellInstArray(pad.cell_index(), db.ICplxTrans(1, 355, False, 0, 0), db.Vector(0, 3000 * u),
                                db.Vector(4000 * u, 0), 4, 2))  # fmt: skip
    return ly


def one_odd_placement(dbu: float = 0.001, trans=None, array: bool = False) -> db.Layout:
    """Simple single placements (turned, mirrored) and small arrays, and one placement that
    `trans` makes odd (an arbitrary angle, a magnification), or a share of 2 x 1 arrays."""
    r = random.Random(7)
    ly, li = new_layout(dbu)
    top, mid = ly.create_cell("top"), ly.create_cell("mid")
    leaves = [ly.create_cell(f"leaf{k}") for k in range(3)]
    for k, leaf in enumerate(leaves):
        leaf.shapes(li[(1, 0)]).insert(db.Box(0, 0, 300 + k, 200))
        leaf.shapes(li[(2, 0)]).insert(db.Polygon([db.Point(0, 0), db.Point(100, 400), db.Point(300, -50)]))
    for parent, count in ((mid, 30), (top, 60)):
        for _ in range(count):
            child = r.choice(leaves + ([mid] if parent is top else [])).cell_index()
            t = db.Trans(r.randint(0, 3), r.random() < 0.5, r.randint(-9000, 9000), r.randint(-9000, 9000))
            if array and r.random() < 0.5:
                a = db.Vector(r.choice([-1, 1]) * r.randint(1, 900), 0)
                parent.insert(db.CellInstArray(child, t, a, db.Vector(0, 0), 2, 1))
            else:
                parent.insert(db.CellInstArray(child, t))
    top.insert(db.CellInstArray(leaves[0].cell_index(), db.Trans(2, True, 0, 0), db.Vector(500, 0),
                                db.Vector(0, 700), 3, 2))  # fmt: skip
    if trans is not None:
        mid.insert(db.CellInstArray(leaves[1].cell_index(), trans))
    return ly


def far_apart(dbu: float) -> db.Layout:
    """Quarter turns, mirrored or not, a metre and more out, nested three deep: some of their sums
    leave the 32 bits of a simple placement (1.5 m + 1.5 m), some stay inside (1 m + 1 m), some cancel."""
    ly, li = new_layout(dbu)
    m = round(1e6 / dbu)  # database units per metre
    top, mid, low, leaf = (ly.create_cell(name) for name in ("top", "mid", "low", "leaf"))
    leaf.shapes(li[(1, 0)]).insert(db.Box(0, 0, 300, 200))
    for quarter, mirror in itertools.product(range(4), [False, True]):
        top.insert(db.CellInstArray(mid.cell_index(), db.Trans(quarter, mirror, 3 * m // 2, -m)))
    mid.insert(db.CellInstArray(leaf.cell_index(), db.Trans(1, False, 3 * m // 2, m // 2)))
    mid.insert(db.CellInstArray(leaf.cell_index(), db.Trans(2, True, -m, m)))
    mid.insert(db.CellInstArray(low.cell_index(), db.Trans(3, True, 3 * m // 2, 3 * m // 2)))
    low.insert(db.CellInstArray(leaf.cell_index(), db.Trans(0, False, m, -3 * m // 2)))
    return ly


ODD_PLACEMENTS = {
    "plain": lambda: one_odd_placement(),
    "one 45 degree placement": lambda: one_odd_placement(trans=db.ICplxTrans(1, 45, False, 100, 200)),
    "one x2 magnification": lambda: one_odd_placement(trans=db.ICplxTrans(2, 0, False, 100, 200)),
    "mirrored, turned and magnified": lambda: one_odd_placement(trans=db.ICplxTrans(0.3, 187.25, True, -7, 3)),
    "almost a quarter turn": lambda: one_odd_placement(trans=db.ICplxTrans(1, math.nextafter(90, 91), True, 1, 1)),
    "database unit 0.0005": lambda: one_odd_placement(dbu=0.0005),
    "database unit 0.000001, magnified": lambda: one_odd_placement(0.000001, db.ICplxTrans(3, 30, True, 5, 0)),
    "2 x 1 arrays": lambda: one_odd_placement(array=True),
    "2 x 1 arrays, database unit 0.0025": lambda: one_odd_placement(0.0025, db.ICplxTrans(1, 1, False, 0, 0), True),
    "renamed cells": lambda: renamed_pair("x$$y", "xüy"),
    "quarter turns metres out, database unit 0.002": lambda: far_apart(0.002),
}


@pytest.mark.parametrize("case", ODD_PLACEMENTS)
def test_both_roads_agree_on_odd_placements(case):
    ly = ODD_PLACEMENTS[case]()
    for output in (Output.CELL, Output.LAYER):
        for tolerance in (0.01, None):
            assert_same(fast(ly, output, curve_tolerance=tolerance), literal(ly, output, curve_tolerance=tolerance))


NAMES = ["x$$y", "xüy", "a b", "a$b", "long" * 9000, "plain", "t\t", "t$"]


def placement_soup(seed: int) -> db.Layout:
    """Random cells placed every way a layout can: quarter turns and arbitrary angles, mirrors,
    magnifications, arrays of every sign and shape, in some database unit, under names the GDS
    writer keeps or changes."""
    r = random.Random(seed)
    ly, li = new_layout(r.choice([0.001, 0.001, 0.0005, 0.00025, 0.01, 0.000001]))
    names = r.sample(NAMES, r.randint(0, 3)) if r.random() < 0.4 else []
    cells = [ly.create_cell(names[i] if i < len(names) else f"C{i}") for i in range(r.randint(3, 7))]
    r.shuffle(cells)
    for i, cell in enumerate(cells):
        for _ in range(r.randint(1, 3)):
            w, h = r.randint(10, 900), r.randint(10, 900)
            cell.shapes(r.choice(list(li.values()))).insert(db.Box(-w // 3, -h // 2, w, h))
        for _ in range(r.randint(0, 12) if i + 1 < len(cells) else 0):
            child = r.choice(cells[i + 1 :]).cell_index()
            x, y = r.randint(-(10**5), 10**5), r.randint(-(10**5), 10**5)
            k = r.random()
            if k < 0.5:
                t = db.Trans(r.randint(0, 3), r.random() < 0.5, x, y)
            else:
                angle = r.choice([r.uniform(-720, 720), 45, 30, 90, 180, math.nextafter(270, 0), 1e-7])
                mag = r.choice([1, 1, 2, 0.5, r.uniform(0.01, 20)])
                t = db.ICplxTrans(mag, angle, r.random() < 0.5, x, y)
            if r.random() < 0.35:
                a = db.Vector(r.randint(-900, 900), r.choice([0, r.randint(-900, 900)]))
                b = db.Vector(r.choice([0, r.randint(-900, 900)]), r.randint(-900, 900))
                cell.insert(db.CellInstArray(child, t, a, b, r.randint(1, 3), r.randint(1, 3)))
            else:
                cell.insert(db.CellInstArray(child, t))
    return ly


@pytest.mark.parametrize("seed", range(40))
def test_both_roads_agree_on_random_placements(seed):
    ly = placement_soup(seed)
    for output in (Output.CELL, Output.LAYER):
        assert_same(fast(ly, output), literal(ly, output))


@pytest.mark.parametrize("dbu", [0.001, 0.0005, 0.000001])
def test_placements_agree_with_klayout_flattening(dbu):
    ly = chip_with_everything(dbu)
    scene = fast(ly, Output.CELL, curve_tolerance=None)
    for layer, name in (((1, 0), "WG"), ((2, 0), "M1")):
        ours, theirs = placed_outlines(scene, name), flattened_outlines(ly, layer)
        assert len(ours) == len(theirs)
        assert (canonical(ours) == canonical(theirs)).all()
    assert_same(scene, literal(ly, Output.CELL, curve_tolerance=None))
    assert_same(fast(ly, Output.LAYER), literal(ly, Output.LAYER))


def test_outlines_without_points():
    """KLayout reduces a polygon of identical or of collinear points to no points at all."""
    ly, li = new_layout()
    top, child = ly.create_cell("top"), ly.create_cell("child")
    for cell in (top, child):
        cell.shapes(li[(1, 0)]).insert(db.Polygon([db.Point(5, 5)] * 3))
        cell.shapes(li[(1, 0)]).insert(db.Polygon([db.Point(0, 0), db.Point(10, 0), db.Point(20, 0)]))
        cell.shapes(li[(2, 0)]).insert(db.Box(0, 0, 1000, 1000))
    top.insert(db.CellInstArray(child.cell_index(), db.Trans(1, False, 100, 0)))
    for output in (Output.CELL, Output.LAYER):
        for tolerance in (0.01, None):
            scene = fast(ly, output, curve_tolerance=tolerance)
            assert_same(scene, literal(ly, output, curve_tolerance=tolerance))
            assert [len(outline) for outline in scene["instances"]] == [0, 0, 8, 0, 0, 8]


@pytest.mark.parametrize("stage", ["get_type_id", "get_coordinates"])
def test_an_unreadable_simplification_result_raises_its_own_error(monkeypatch, stage):
    import shapely

    results = {"get_type_id": np.array(["x"]), "get_coordinates": (np.array(["x"]), np.array([0]))}
    monkeypatch.setattr(shapely, stage, lambda *a, **k: results[stage])
    with pytest.raises(ValueError, match="'x'"):  # NumPy's conversion error
        fast(small_layout(), Output.CELL)


def layers_read(layers: dict, reads: set) -> dict:
    """The layer properties, each recording which of its fields a road reads."""

    class Recorded:
        def __init__(self, layer):
            self._layer = layer

        def __getattr__(self, field):
            reads.add((self._layer.name, field))
            return getattr(self._layer, field)

    return {spec: Recorded(layer) for spec, layer in layers.items()}


def test_fast_road_reads_the_layers_the_scene_shows():
    """An excluded layer and a layer holding only texts are never measured: their levels may have no
    thickness or base height."""
    ly = small_layout()
    texts = ly.layer(4, 0)
    ly.cell("sub").shapes(texts).insert(db.Text("label", 0, 0))
    layers = props() | {
        (2, 0): TessalyLayer("M1", None, None, "#00ff00"),
        (4, 0): TessalyLayer("TEXT", None, None, "#ffffff"),
    }
    for output in (Output.CELL, Output.LAYER):
        for as_dict in (True, False):
            fast_reads, literal_reads = set(), set()
            kw = {"as_dict": as_dict, "exclude_layers": ["m1*"]}
            assert_same(
                fast(ly, output, layers=layers_read(layers, fast_reads), **kw),
                literal(ly, output, layers=layers_read(layers, literal_reads), **kw),
            )
            assert fast_reads == literal_reads and ("M1", "name") in fast_reads
            assert not {field for name, field in fast_reads if name in ("M1", "TEXT") and field != "name"}


@pytest.mark.parametrize("as_dict", [True, False])
def test_each_leaf_holds_its_own_matrices(as_dict):
    ly, li = new_layout()
    top, child = ly.create_cell("top"), ly.create_cell("child")
    child.shapes(li[(1, 0)]).insert(db.Box(0, 0, 10, 10))
    child.shapes(li[(2, 0)]).insert(db.Box(0, 0, 20, 20))
    top.insert(db.CellInstArray(child.cell_index(), db.Trans(0, False, 100, 0)))
    scene = fast(ly, Output.CELL, as_dict=as_dict)
    wg, m1 = scene["parts"][0]["parts"][0]["parts"] if as_dict else scene.parts[0].parts[0].parts
    wg, m1 = (leaf["shape"]["matrices"] if as_dict else leaf.shape.matrices for leaf in (wg, m1))
    wg[2] = 99.0
    assert m1[2] == np.float32(0.1)


def test_simple_placements_stay_bit_identical():
    """Quarter turns in 0.001 um units: the matrices are the dictionary-form ones, composed exactly."""
    ly = small_layout()
    p = ParseGDS(ly, props())
    p.export_cells()
    leaf = p.parsed_cells.cells[0].references[0].references[0]
    assert all(type(k.trans) is db.Trans for k in leaf.trans) and not any("_matrix" in vars(k) for k in leaf.trans)
    expected = np.array([k.trans_matrix() for k in leaf.trans], dtype=np.float32).ravel()
    scene = fast(ly, Output.CELL)
    got = scene["parts"][0]["parts"][2]["parts"][1]["parts"][0]["shape"]["matrices"]
    assert got.tobytes() == expected.tobytes()


def test_real_sized_fixtures():
    """100,000 references to one cell, 15,000 cells, a 7,000-vertex polygon."""
    ly, li = new_layout()
    top, unit = ly.create_cell("top"), ly.create_cell("unit")
    unit.shapes(li[(1, 0)]).insert(db.Box(0, 0, 100, 100))
    ring = [db.Point(round(50000 * math.cos(t)), round(50000 * math.sin(t))) for t in np.linspace(0, 6.28, 7000)]
    top.shapes(li[(2, 0)]).insert(db.Polygon(ring))
    for i in range(100_000):
        top.insert(db.CellInstArray(unit.cell_index(), db.Trans(i % 4, False, i * 10, i)))
    for i in range(15_000):
        c = ly.create_cell(f"c{i}")
        c.shapes(li[(3, 0)]).insert(db.Box(0, 0, 10 + i % 7, 10))
        top.insert(db.CellInstArray(c.cell_index(), db.Trans(0, -i * 20)))
    for output in (Output.CELL, Output.LAYER):
        assert_same(fast(ly, output, curve_tolerance=None), literal(ly, output, curve_tolerance=None))
    scene = fast(ly, Output.CELL)
    unit_leaf = scene["parts"][0]["parts"][1]["parts"][0]
    assert unit_leaf["shape"]["matrices"].shape == (600_000,)
    assert 3 <= len(scene["instances"][1]) // 2 < 7000


def test_deep_hierarchy_exports_or_raises():
    ly, li = new_layout()
    cells = [ly.create_cell(f"d{i}") for i in range(10_000)]
    for parent, child in itertools.pairwise(cells):
        parent.insert(db.CellInstArray(child.cell_index(), db.Trans(1, False, 10, 0)))
    cells[-1].shapes(li[(1, 0)]).insert(db.Box(0, 0, 10, 10))
    scene = fast(ly, Output.LAYER, as_dict=True)
    depth, node = 0, scene["parts"][0]
    while "parts" in node:
        node, depth = node["parts"][-1], depth + 1
    assert depth == 10_001 and node["shape"]["matrices"].shape == (6,)
    assert sp.numpy_to_buffer_json({"small": 1}) == {"small": 1}
    with pytest.raises(RecursionError):
        sp.numpy_to_buffer_json(scene)
    with pytest.raises(RecursionError):
        literal(ly, Output.CELL)
