"""Stand-ins behind the netlist modules: the component's netlist method and the KLayout technology."""

from __future__ import annotations

import pytest
from klayout import db as kdb

import brelvane as bv
from brelvane.generic_tech import LAYER
from brelvane.klayout_tech import KLayoutTechnology


@pytest.fixture(autouse=True)
def generic(generic_fabkit):
    return generic_fabkit


def star(arms: int, *, loose: bool = False) -> bv.Component:
    """`arms` straights whose o1 ports all meet at the origin; with `loose`, one more far away."""
    c = bv.Component()
    wg = bv.get_component("straight", length=2.0)
    for i in range(arms):
        c.add_ref(wg, name=f"s{i}", trans=kdb.DCplxTrans(1.0, 180 * (i % 2), False, 0, 0))
    if loose:
        c.add_ref(wg, name="far", trans=kdb.DCplxTrans(100, 100))
    return c


def test_two_ports_face_to_face_connect():
    netlist = star(2).wirepull()
    assert netlist["connections"] == {"s0,o1": "s1,o1"}
    # the far ends are neither connected nor exposed
    assert netlist["warnings"] == {"dangling_port": {"s0,o2": "not connected", "s1,o2": "not connected"}}
    assert star(2).wirepull(on_dangling_port="ignore")["warnings"] == {}


def test_three_ports_at_one_place():
    assert star(3).wirepull(on_dangling_port="ignore")["warnings"] == {
        "multi_connect": {"s0,o1": "ports s0,o1, s1,o1, s2,o1 meet at one place"}
    }
    assert star(3).wirepull(on_multi_connect="ignore", on_dangling_port="ignore")["warnings"] == {}
    with pytest.raises(ValueError, match=r"^multi_connect at s0,o1"):
        star(3).wirepull(on_multi_connect="error")
    with pytest.raises(ValueError, match="on_dangling_port must be one of"):
        star(2).wirepull(on_dangling_port="loud")


def test_recursive_netlist_covers_the_hierarchy():
    c = star(2, loose=True)
    netlists = c.wirepull(recursive=True)
    assert list(netlists) == [c.name, "straight_length2"]
    assert set(netlists[c.name]["instances"]) == {"s0", "s1", "far"}
    assert netlists["straight_length2"]["instances"] == {}


def test_technology_file_holds_the_connectivity(tmp_path):
    tech = KLayoutTechnology("kit", [(LAYER.M1, LAYER.VIA1, LAYER.M2), ("M2", "VIA2", "M3")])
    path = tech.write_tech(tmp_path)
    assert path == tmp_path / "tech.lyt"
    loaded = kdb.Technology()
    loaded.load(str(path))
    stacks = list(loaded.component("connectivity").each())
    assert len(stacks) == 1
    assert [(c.layer_a(), c.via_layer(), c.layer_b()) for c in stacks[0].each_connection()] == [
        ("M1", "VIA1", "M2"),
        ("M2", "VIA2", "M3"),
    ]
    with pytest.raises(ValueError, match="needs"):
        KLayoutTechnology("kit", [("M1", "M2")])


def test_generic_fabkit_has_its_technology(generic):
    assert generic.klayout_technology.connectivity == [("M1", "VIA1", "M2")]


def test_top_cell_iterates_shapes_and_knows_its_library(tmp_path):
    c = bv.Component()
    c.add_polygon(kdb.DBox(0, 0, 1, 1), "M1")
    c.add_ref(bv.get_component("pad"))
    c.write_gds(tmp_path / "top.gds")
    kcl = bv.celdex.__class__("read")
    kcl.read(tmp_path / "top.gds")
    top = kcl.top_kcell()
    assert top.celdex is kcl
    m1 = kcl.layer(*LAYER.M1.value)
    m2 = kcl.layer(*LAYER.M2.value)
    assert sum(1 for _ in top.begin_shapes_rec(m1).each()) == 1
    assert sum(1 for _ in top.begin_shapes_rec(m2).each()) == 1  # inside the pad
