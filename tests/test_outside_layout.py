"""The layout stand-ins against real KLayout layouts and GDS files."""

import importlib
import shutil

import klayout.db as kdb
import pytest
import yaml

import brelvane as bv
import norvelt as nv
from brelvane import generic_tech


@pytest.fixture
def fabkit(generic_fabkit):
    return generic_fabkit


def read_gds(path):
    layout = kdb.Layout()
    layout.read(str(path))
    return layout


def region(layout, cell, layer, datatype):
    """All shapes of a layer below a cell, flattened and merged, in database units."""
    index = layout.find_layer(layer, datatype)
    if index is None:
        return kdb.Region()
    return kdb.Region(cell.begin_shapes_rec(index)).merged()


# GDS output


@pytest.mark.parametrize("with_metadata", [True, False])
def test_write_gds_holds_cells_layers_and_shapes(fabkit, tmp_path, with_metadata):
    ring = fabkit.get_component("ring_single", radius=7.0, cross_section="rib")
    path = ring.write_gds(tmp_path / "ring.gds", with_metadata=with_metadata)

    layout = read_gds(path)
    top = layout.top_cell()
    assert top.name == ring.name
    assert sorted(c.name for c in layout.each_cell()) == sorted([ring.name, ring.insts["bus"].cell.name])
    assert sorted((i.layer, i.datatype) for i in layout.layer_infos()) == [(1, 0), (3, 0)]
    # The bus is a 14 um rib straight: a 0.5 um core and a 6 um slab.
    slab = region(layout, top, 3, 0)
    assert slab.bbox() == kdb.DBox(0, -3, 14, 3).to_itype(layout.dbu)
    core = region(layout, top, 1, 0)
    assert core.count() == 2  # bus and ring
    ring_shape = next(p for p in core.each() if p.holes() == 1)
    assert ring_shape.bbox().to_dtype(layout.dbu).width() == pytest.approx(14.5, abs=0.01)

    settings = top.meta_info_value("settings")
    if with_metadata:
        assert settings == {"radius": 7.0, "gap": 0.2, "cross_section": "rib"}
        assert [p["name"] for p in top.meta_info_value("ports")] == ["o1", "o2"]
        assert top.meta_info_value("factory_name") == "ring_single"
    else:
        assert settings is None
        assert top.meta_info_value("ports") is None


def test_import_gds_round_trips(fabkit, tmp_path):
    mmi = fabkit.get_component("mmi1x2", length_mmi=7.0)
    path = mmi.write_gds(tmp_path / "mmi.gds")

    imported = bv.import_gds(path)

    assert imported.cell_index() != mmi.cell_index()
    assert imported.name.startswith(mmi.name)
    assert imported.settings == mmi.settings
    assert [(p.name, p.center, p.orientation, p.width) for p in imported.ports] == [
        (p.name, p.center, p.orientation, p.width) for p in mmi.ports
    ]
    layout = bv.celdex.layout
    wg = bv.get_layer("WG")
    original = kdb.Region(mmi.kdb_cell.begin_shapes_rec(wg))
    copy = kdb.Region(imported.kdb_cell.begin_shapes_rec(wg))
    assert not original.is_empty()
    assert (original ^ copy).is_empty()
    assert imported.cell_index() in bv.celdex.tkcells
    assert layout.cell(imported.cell_index()).name == imported.name


def test_import_gds_refuses_several_top_cells(tmp_path):
    layout = kdb.Layout()
    layout.create_cell("a")
    layout.create_cell("b")
    layout.write(str(tmp_path / "two.gds"))
    with pytest.raises(ValueError, match="2 top cells"):
        bv.import_gds(tmp_path / "two.gds")


# Schematics


SCHEMATIC = """
instances:
  left:
    component: straight
    settings: {length: 12}
  right: bend_circular
  pad1:
    component: pad
placements:
  right: {x: 12, y: 0}
  pad1: {x: -80, y: 0, rotation: 90}
ports:
  in: left,o1
  out: right,o2
"""


def test_from_yaml_builds_listed_instances_and_ports(fabkit, tmp_path):
    path = tmp_path / "chain.pic.yml"
    path.write_text(SCHEMATIC)

    c = bv.read.from_yaml(path)

    insts = c.insts
    assert sorted(insts.keys()) == ["left", "pad1", "right"]
    assert insts["left"].cell == fabkit.get_component("straight", length=12)
    assert insts["right"].cell == fabkit.get_component("bend_circular")
    assert insts["pad1"].trans == kdb.DCplxTrans(1, 90, False, -80, 0)
    assert [p.name for p in c.ports] == ["in", "out"]
    assert c.ports["in"].center == (0, 0)
    assert c.ports["out"].center == pytest.approx((22, 10))
    assert c.ports["out"].orientation == pytest.approx(90)


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("instances:\n  a: !!python/object/apply:os.system ['echo hacked']\n", yaml.constructor.ConstructorError),
        ("instances:\n  a: {component: nosuchcell}\n", ValueError),
        ("- just\n- a list\n", ValueError),
        ("instances: {a: straight}\nports: {o1: b,o1}\n", ValueError),
    ],
    ids=["python-tag", "unknown-cell", "not-a-mapping", "unknown-instance"],
)
def test_from_yaml_refuses_bad_schematics(fabkit, tmp_path, text, error):
    path = tmp_path / "bad.pic.yml"
    path.write_text(text)
    with pytest.raises(error):
        bv.read.from_yaml(path)


def test_get_component_names_unknown_cell(fabkit):
    with pytest.raises(ValueError, match="'nosuchcell'"):
        fabkit.get_component("nosuchcell")


# The cell decorator


def test_cell_cache_returns_same_component_for_same_settings(fabkit):
    a = bv.components.straight(13.0)
    assert bv.components.straight(length=13.0) is a
    assert bv.components.straight(length=13, cross_section="strip") is a
    assert fabkit.get_component("straight", length=13.0) is a

    b = bv.components.straight(length=14.0)
    assert b is not a
    assert (a.name, b.name) == ("straight_length13", "straight_length14")
    assert a.settings == {"length": 13.0, "cross_section": "strip"}
    assert a.factory_name == "straight"
    assert a.locked


@pytest.mark.parametrize(
    "drop",
    [lambda c: bv.celdex.delete_cells([c.cell_index()]), lambda c: bv.celdex.clear(keep_layers=False)],
    ids=["deleted", "library-cleared"],
)
def test_cell_cache_rebuilds_a_dropped_cell(fabkit, drop):
    a = bv.components.straight(length=15.0)
    drop(a)
    b = bv.components.straight(length=15.0)
    assert b is not a
    assert not b.kdb_cell._destroyed()
    assert bv.components.straight(length=15.0) is b


def test_cell_cache_is_per_function_so_redefined_code_builds_afresh(fabkit):
    """A reloaded module defines its cell again under the same name; the new code must run."""

    def define(height):
        def box(width: float = 1.0) -> bv.Component:
            c = bv.Component()
            c.add_polygon(kdb.DBox(0, 0, width, height), "M1")
            return c

        return bv.cell(box)

    old = define(1.0)()
    new = define(2.0)()
    assert new is not old and new.name == old.name == "box"
    assert new.kdb_cell.dbbox() == kdb.DBox(0, 0, 1, 2)
    assert old.kdb_cell.dbbox() == kdb.DBox(0, 0, 1, 1)


def test_cell_decorator_keeps_names_and_registers_factory(fabkit):
    def widget(width: float = 1.0) -> bv.Component:
        """A box."""
        c = bv.Component()
        c.add_polygon(kdb.DBox(0, 0, width, width), "M1")
        return c

    widget.__module__ = "some.place"
    factory = bv.cell(widget)
    assert (factory.__name__, factory.__qualname__, factory.__module__, factory.__doc__) == (
        "widget",
        widget.__qualname__,
        "some.place",
        "A box.",
    )
    assert factory.__wrapped__ is widget
    assert bv.celdex.factories["widget"] is factory
    assert factory(width=2.0).name == "widget_width2"
    assert bv._cell.cell_with_module_name(widget)(width=2.0).name == "place_widget_width2"


def test_cell_wraps_a_component_made_by_another_cell(fabkit):
    def alias():
        return bv.components.straight(length=16.0)

    c = bv.cell(alias)()
    inner = bv.components.straight(length=16.0)
    assert c is not inner and c.name == "alias"
    assert c.kdb_cell.child_cells() == 1
    assert [p.center for p in c.ports] == [p.center for p in inner.ports]


# Fabkits


@pytest.mark.parametrize("module_name", ["brelvane.generic_tech", "brelvane.gtessaly"])
def test_generic_fabkit_modules_build_new_fabkits_and_reload(module_name):
    module = importlib.reload(importlib.import_module(module_name))
    first = module.get_generic_tessaly.__wrapped__()
    second = module.get_generic_tessaly.__wrapped__()
    assert first is not second
    assert module.get_generic_tessaly() is module.get_generic_tessaly()
    assert set(first.cells) == {"straight", "bend_circular", "mmi1x2", "ring_single", "pad"}
    assert {f.__module__ for f in first.cells.values()} == {"brelvane.components"}
    assert set(first.cross_sections) == {"strip", "rib"}
    assert [layer.name for layer in first.layers] == ["WG", "SLAB", "M1", "VIA1", "M2"]


def test_fabkit_works_once_frozen(fabkit):
    """Re-classed to a class that refuses attribute writes, the fabkit still activates and builds."""

    class Frozen(bv.Tessaly):
        def __setattr__(self, name, value):
            raise AttributeError("frozen")

        def __delattr__(self, name):
            raise AttributeError("frozen")

    base = generic_tech.get_generic_tessaly.__wrapped__()
    base.__dict__.update({k: tuple(v) if isinstance(v, list) else v for k, v in base.__dict__.items()})
    base.__class__ = Frozen
    base.activate()
    assert bv.get_active_tessaly() is base
    assert base.get_component("pad").ports["e1"].width == 100


@pytest.mark.parametrize(
    ("spec", "info"),
    [(generic_tech.LAYER.M2, (45, 0)), ((7, 3), (7, 3)), ("SLAB", (3, 0))],
)
def test_get_layer_gives_library_layer_index(fabkit, spec, info):
    index = bv.get_layer(spec)
    got = bv.celdex.get_info(index)
    assert (got.layer, got.datatype) == info


def test_cross_section_is_hashable_and_readable():
    xs = bv.CrossSection(sections=[{"width": 0.5, "layer": "WG"}])
    assert xs == bv.CrossSection(sections=(bv.Section(width=0.5, layer="WG"),))
    assert hash(xs) == hash(bv.CrossSection(sections=(bv.Section(width=0.5, layer="WG"),)))
    assert isinstance(xs.sections, tuple)
    assert "width=0.5" in format(xs, "") and "'WG'" in format(xs, "")


# The cell library


def test_cell_library_reads_its_file_back_under_an_oas_name(fabkit, tmp_path):
    lib = nv.KCLayout("scratch")
    plain = nv.DKCell("plain", lib)
    made = nv.DKCell("made", lib)
    made.base.factory_name = "maker"
    made.base.settings = {"size": 3}
    layer = lib.layer(5, 0)
    made.shapes(layer).insert(kdb.DBox(0, 0, 3, 3))
    lib.write(tmp_path / "lib.gds")
    shutil.move(tmp_path / "lib.gds", tmp_path / "lib.oas")

    lib.clear(keep_layers=False)
    assert lib.tkcells == {} and lib.layer_indexes() == []
    lib.insert_layer_at(2, kdb.LayerInfo(9, 0))
    lib.read(tmp_path / "lib.oas", update_celdex_meta_data="overwrite", register_cells=True, test_merge=False)

    assert lib.get_info(2).layer == 9
    names = {rec.name: idx for idx, rec in lib.tkcells.items()}
    assert set(names) == {"plain", "made"}
    assert lib.kcells[names["made"]].factory_name == "maker"
    assert lib[names["made"]].settings == {"size": 3}
    with pytest.raises(ValueError, match="'plain'"):
        lib.kcells[names["plain"]].factory_name
    assert plain.kdb_cell._destroyed()


def test_cell_library_clear_keeps_layer_indexes():
    lib = nv.KCLayout("scratch")
    lib.insert_layer_at(0, kdb.LayerInfo(1, 0))
    lib.insert_layer_at(5, kdb.LayerInfo(2, 0))
    nv.DKCell("a", lib)
    lib.clear()
    assert lib.tkcells == {} and list(lib.layout.each_cell()) == []
    assert [(i, info.layer) for i, info in zip(lib.layer_indexes(), lib.layer_infos(), strict=True)] == [(0, 1), (5, 2)]
