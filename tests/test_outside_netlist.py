"""Stand-ins behind layout versus schematic: nets, netlists, schematics, named instances,
cell copies, extraction and the small outside engine."""

from __future__ import annotations

import pytest
from klayout import db as kdb

import brelvane as bv
import morvel
from norvelt import DSchema
from norvelt.netlist import Net, Netlist, NetlistInstance, NetlistPort, PortArrayRef, PortRef, merge_nets
from norvelt.schema import SchemaError


@pytest.fixture(autouse=True)
def fabkit(generic_fabkit):
    return generic_fabkit


A1, A2, B1, B2, C1 = PortRef("a", "o1"), PortRef("a", "o2"), PortRef("b", "o1"), PortRef("b", "o2"), PortRef("c", "o1")


def test_nets_compare_by_members():
    assert Net([A1, B1]) == Net([B1, A1, A1]) and hash(Net([A1, B1])) == hash(Net([B1, A1]))
    assert Net([A1, B1]) != Net([A1, B2])
    assert PortArrayRef("a", "o1", 0, 0) != A1
    assert list(Net([B1, NetlistPort("o1"), A1])) == [NetlistPort("o1"), A1, B1]
    assert str(Net([A1, PortArrayRef("r", "o2", 1, 2)])) == "Net(a,o1, r<1.2>,o2)"


def test_merge_nets_joins_groups_sharing_a_member():
    nets = merge_nets([[A1, B1], [C1], [B1, C1], [A2, B2], [A2]])
    assert set(nets) == {Net([A1, B1, C1]), Net([A2, B2])}
    assert merge_nets([[A1], [A1]]) == []


def test_equivalent_ports_merge_nets():
    netlist = Netlist(
        {"a": NetlistInstance("a", "pad"), "b": NetlistInstance("b", "wire")},
        [Net([A1, B1]), Net([A2, B2]), Net([NetlistPort("e2"), C1])],
    )
    merged = netlist.qorra_equivalent("top", equivalent_ports={"pad": [["o1", "o2"]], "top": [["e1", "e2"]]})
    assert set(merged.nets) == {Net([A1, B1, B2]), Net([NetlistPort("e1"), C1])}
    assert set(netlist.qorra_equivalent("top", equivalent_ports={}).nets) == set(netlist.nets)


def test_schema_from_a_schematic():
    schema = DSchema.model_validate(
        {
            "instances": {"a": "pad", "b": {"component": "wire", "settings": {"w": 1}}},
            "connections": {"a,o1": "b,o1"},
            "ports": {"in": "a,o2"},
            "nets": [{"p1": "x,y", "p2": "z,w"}],
        }
    )
    schema.create_connection(B2, PortRef("a", "o3"))
    netlist = schema.netlist()
    assert {n: (i.component, i.settings) for n, i in netlist.instances.items()} == {
        "a": ("pad", {}),
        "b": ("wire", {"w": 1}),
    }
    assert set(netlist.nets) == {Net([A1, B1]), Net([B2, PortRef("a", "o3")]), Net([NetlistPort("in"), A2])}


@pytest.mark.parametrize(
    "data",
    [None, [], {"instances": {"a": {}}}, {"instances": {"a": "pad"}, "connections": {"a,o1": "ghost,o1"}},
     {"instances": {"a": "pad"}, "ports": {"p": "a-o1"}}],
)  # fmt: skip
def test_schema_refuses(data):
    with pytest.raises(SchemaError):
        DSchema.model_validate(data)
    with pytest.raises(ValueError):
        DSchema().create_connection(A1, B1)


def test_named_instances_and_copies():
    c = bv.Component()
    s = bv.get_component("straight")
    c.add_ref(s, name="w1")
    c.add_ref(s, trans=kdb.DCplxTrans(0, 20))
    insts = c.insts
    assert {i.name for i in insts} == {"w1", None} and len(insts) == 2
    assert "w1" in insts and insts.keys() == ["w1"]
    assert insts["w1"]["o2"].center == (10.0, 0.0) and insts["w1"].dbbox() == kdb.DBox(0, -0.25, 10, 0.25)
    with pytest.raises(KeyError):
        insts["nope"]
    c.schematic = object()
    c.qorra_equivalent_ports = [["o1", "o2"]]
    copy = c.dup()
    assert copy.name == f"{c.name}$1" and not copy.locked
    assert copy.schematic is c.schematic and copy.qorra_equivalent_ports == [["o1", "o2"]]
    assert {i.name for i in copy.insts} == {"w1", None}
    index = copy.cell_index()
    copy.delete()
    assert index not in bv.celdex.tkcells


def test_extraction_of_arrays_cell_ports_and_unnamed(fabkit):
    s = bv.get_component("straight")
    top = bv.Component()
    array = kdb.DCellInstArray(s.cell_index(), kdb.DTrans(), kdb.DVector(10, 0), kdb.DVector(0, 5), 3, 1)
    top.kdb_cell.insert(array).set_property("name", "arr")
    top.add_ref(s, trans=kdb.DCplxTrans(30, 0))  # unnamed: its port on 30,0 joins nothing when ignored
    top.add_port("in", center=(0, 0))
    nets = top.netlist(ignore_unnamed=True)[top.name].nets
    assert set(nets) == {
        Net([NetlistPort("in"), PortArrayRef("arr", "o1", 0, 0)]),
        Net([PortArrayRef("arr", "o2", 0, 0), PortArrayRef("arr", "o1", 1, 0)]),
        Net([PortArrayRef("arr", "o2", 1, 0), PortArrayRef("arr", "o1", 2, 0)]),
    }
    with_unnamed = top.netlist()[top.name]
    assert Net([PortArrayRef("arr", "o2", 2, 0), PortRef("unnamed_1", "o1")]) in with_unnamed.nets
    assert s.name in top.netlist()


def test_outside_engine(tmp_path):
    c = bv.Component()
    c.add_ref(bv.get_component("straight"), name="w")
    path = tmp_path / "c.gds"
    c.write(path)
    rdb = morvel.qorra_rdb(str(path), {"top": {"instances": {"w": {}, "v": {}}}, "sub": {}}, top_cell=c.name)
    assert rdb.top_cell_name == c.name
    assert [v.string() for item in rdb.each_item() for v in item.each_value()] == [
        "Layout places 1 instances, the schematic has 2"
    ]
    with pytest.raises(ValueError, match="not found"):
        morvel.qorra_rdb(str(path), {}, top_cell="absent")
