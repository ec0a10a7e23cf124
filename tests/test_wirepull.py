"""vantorix.core.wirepull: netlists extracted from GDS files through a KLayout technology."""

from __future__ import annotations

import gc
import hashlib
import inspect
import os
import shutil
import stat
import tempfile
import types
from pathlib import Path

import pytest
from klayout import db as kdb

import brelvane as bv
from brelvane.klayout_tech import KLayoutTechnology
from vantorix.core import wirepull

M1, VIA1, M2 = (41, 0), (44, 0), (45, 0)

# Three metal-1 islands; the first two are joined through two vias and a metal-2 bridge.
CHIP = [
    (M1, (0, 0, 10, 10)),
    (M1, (20, 0, 30, 10)),
    (M1, (40, 0, 50, 10)),
    (M2, (1, 1, 29, 9)),
    (VIA1, (2, 2, 4, 4)),
    (VIA1, (22, 2, 24, 4)),
]


def write_gds(path, shapes, texts=()):
    layout = kdb.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    for pair, box in shapes:
        top.shapes(layout.layer(*pair)).insert(kdb.DBox(*box))
    for pair, text, x, y in texts:
        top.shapes(layout.layer(*pair)).insert(kdb.DText(text, x, y))
    layout.write(str(path))
    return path


def net_count(netlist) -> int:
    return sum(1 for _ in netlist.circuit_by_name("TOP").each_net())


def write_tech(path, *stacks):
    """A technology file with the given connectivity sets, each a list of (layer, via, layer)."""
    tech = kdb.Technology()
    for connections in stacks:
        stack = kdb.NetTracerConnectivity()
        for a, via, b in connections:
            stack.connection(a, via, b)
        tech.component("connectivity").add(stack)
    tech.save(str(path))
    return path


@pytest.fixture
def active(activate_fabkit):
    """A generic fabkit active for the test; `active(kit)` makes `kit` the active one instead."""
    activate_fabkit()
    return activate_fabkit


@pytest.fixture
def chip(tmp_path, active, temp_area):
    return write_gds(tmp_path / "chip.gds", CHIP)


def key_of(path) -> str:
    return hashlib.md5(str(path.resolve()).encode()).hexdigest()[:8]


def test_nets_connect_through_vias(chip):
    l2n = wirepull.get_l2n(chip, include_labels=False)
    assert isinstance(l2n, kdb.LayoutToNetlist)
    assert l2n.layer_names() == ["M1", "M2", "VIA1"]
    assert net_count(l2n.netlist()) == 2

    netlist = wirepull.wirepull(str(chip), include_labels=False)
    del l2n
    gc.collect()
    assert isinstance(netlist, kdb.Netlist)
    assert net_count(netlist) == 2


def test_label_layers(chip):
    l2n = wirepull.get_l2n(chip)
    # the texts joined to the label layers are one more layer, unnamed
    named = [name for name in l2n.layer_names() if not name.startswith("$")]
    assert named == ["M1", "M1_LABELS", "M2", "M2_LABELS", "VIA1", "VIA1_LABELS"]
    assert len(l2n.layer_names()) == len(named) + 1
    assert wirepull.get_l2n(chip, include_labels=0).layer_names() == ["M1", "M2", "VIA1"]


@pytest.mark.parametrize("tech_path", [None, ""])
def test_technology_written_to_a_private_folder(chip, temp_area, tech_path):
    wirepull.get_l2n(chip, tech_path)
    folder = temp_area / key_of(chip) / "klayout"
    loaded = kdb.Technology()
    loaded.load(str(folder / "tech.lyt"))
    stacks = list(loaded.component("connectivity").each())
    assert [(c.layer_a(), c.via_layer(), c.layer_b()) for c in stacks[0].each_connection()] == [("M1", "VIA1", "M2")]
    for path in (folder, folder.parent):
        assert stat.S_IMODE(path.stat().st_mode) == 0o700
    # written again by the next call, in the same place
    (folder / "tech.lyt").unlink()
    wirepull.get_l2n(chip)
    assert (folder / "tech.lyt").is_file()
    assert os.listdir(temp_area) == [key_of(chip)]


def test_missing_temporary_area_is_made(chip, temp_area, monkeypatch):
    area = temp_area / "not" / "yet"
    monkeypatch.setattr(tempfile, "tempdir", str(area))
    wirepull.get_l2n(chip, include_labels=False)
    assert (area / key_of(chip) / "klayout" / "tech.lyt").is_file()


class Undecided:
    def __bool__(self):
        raise LookupError("undecided")


def test_include_labels_asked_when_the_layers_are_made(chip, temp_area):
    with pytest.raises(LookupError, match=r"^undecided$"):
        wirepull.get_l2n(chip, include_labels=Undecided())
    # the technology came first
    assert (temp_area / key_of(chip) / "klayout" / "tech.lyt").is_file()


def test_relative_and_linked_paths_share_the_folder(chip, temp_area, monkeypatch):
    link = chip.parent / "link.gds"
    link.symlink_to(chip)
    monkeypatch.chdir(chip.parent)
    wirepull.get_l2n("chip.gds")
    wirepull.get_l2n(link)
    assert os.listdir(temp_area) == [key_of(chip)]


def test_existing_folder_of_this_user_is_made_private(chip, temp_area):
    folder = temp_area / key_of(chip)
    folder.mkdir(mode=0o755)
    folder.chmod(0o755)
    wirepull.get_l2n(chip)
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert (folder / "klayout" / "tech.lyt").is_file()


def planted_link(folder, tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    folder.symlink_to(victim, target_is_directory=True)
    return victim


def planted_open_folder(folder, tmp_path):
    folder.mkdir()
    folder.chmod(0o777)
    return folder


def planted_foreign_folder(folder, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("only root can give a folder to another user")
    folder.mkdir()
    os.chown(folder, 65534, 65534)
    return folder


@pytest.fixture
def tech_writes(active, monkeypatch):
    """Records every folder the active fabkit's technology is written to, with its mode then."""
    seen = []
    technology = bv.get_active_tessaly().klayout_technology
    write = technology.write_tech

    def recording(folder):
        seen.append((Path(folder), stat.S_IMODE(os.stat(folder).st_mode)))
        return write(folder)

    monkeypatch.setattr(technology, "write_tech", recording)
    return seen


def fresh_folders(temp_area, chip) -> list[Path]:
    return [p for p in temp_area.iterdir() if p.name.startswith(f"{key_of(chip)}-klayout-")]


@pytest.mark.parametrize("plant", [planted_link, planted_open_folder, planted_foreign_folder])
@pytest.mark.parametrize("level", ["key", "klayout"])
def test_planted_folders_are_not_used(chip, temp_area, tmp_path, tech_writes, plant, level):
    folder = temp_area / key_of(chip)
    if level == "klayout":
        folder.mkdir(mode=0o700)
        folder = folder / "klayout"
    planted = plant(folder, tmp_path)
    for _ in range(3):
        l2n = wirepull.get_l2n(chip, include_labels=False)
        assert net_count(l2n.netlist()) == 2
    assert not (planted / "tech.lyt").exists()
    # a private folder of its own each time, removed once the technology is read
    assert [(p.parent, p.name.startswith(f"{key_of(chip)}-klayout-"), mode) for p, mode in tech_writes] == [
        (temp_area, True, 0o700)
    ] * 3
    assert fresh_folders(temp_area, chip) == []


def write_fails(monkeypatch, folder):
    raise OSError("no space left")


def broken_technology(monkeypatch, folder):
    (Path(folder) / "tech.lyt").write_text("<<<")


def removal_failing(error):
    """The technology is written, but removing the folder afterwards raises `error`."""

    def mishap(monkeypatch, folder):
        def rmtree(path, ignore_errors=False, **kwargs):
            raise error

        monkeypatch.setattr(shutil, "rmtree", rmtree)
        KLayoutTechnology("generic", [("M1", "VIA1", "M2")]).write_tech(folder)

    return mishap


@pytest.mark.parametrize(
    "mishap, raised, error, left",
    [
        (write_fails, (OSError, RuntimeError), "^no space left$", 0),
        (broken_technology, (OSError, RuntimeError), "XML parser error", 0),
        # the extraction still succeeds; only the folder stays
        (removal_failing(PermissionError("refused")), None, None, 1),
        # an interrupt is not a failure to remove: it reaches the caller
        (removal_failing(KeyboardInterrupt()), KeyboardInterrupt, None, 1),
    ],
    ids=["write-fails", "broken-technology", "removal-refused", "removal-interrupted"],
)
def test_own_folder_removed_on_every_exit(chip, temp_area, tmp_path, active, monkeypatch, mishap, raised, error, left):
    planted_open_folder(temp_area / key_of(chip), tmp_path)
    technology = bv.get_active_tessaly().klayout_technology
    monkeypatch.setattr(technology, "write_tech", lambda folder: mishap(monkeypatch, folder))
    if raised is None:
        assert net_count(wirepull.get_l2n(chip, include_labels=False).netlist()) == 2
    else:
        with pytest.raises(raised, match=error):
            wirepull.get_l2n(chip)
    assert len(fresh_folders(temp_area, chip)) == left


def test_a_file_in_place_of_the_folder_fails(chip, temp_area):
    (temp_area / key_of(chip)).write_text("")
    with pytest.raises(FileExistsError):
        wirepull.get_l2n(chip)


def test_layer_named_after_the_connectivity(tmp_path, active, temp_area):
    layer = types.SimpleNamespace
    layers = [layer(name="METAL", layer=41, datatype=0), layer(name="M1", layer=41, datatype=0),
              layer(name="VIA1", layer=44, datatype=0), layer(name="M2", layer=45, datatype=0),
              layer(name="TOP_METAL", layer=45, datatype=0)]  # fmt: skip
    kit = bv.Tessaly(
        "custom",
        layers=layers,
        klayout_technology=KLayoutTechnology("custom", [("M1", "VIA1", "M2")]),
    )
    active(kit)
    l2n = wirepull.get_l2n(write_gds(tmp_path / "chip.gds", CHIP), include_labels=False)
    assert l2n.layer_names() == ["M1", "M2", "VIA1"]
    assert net_count(l2n.netlist()) == 2


@pytest.mark.parametrize(
    "stacks, nets",
    [
        ([[("M1", "VIA1", "M2")]], 2),
        ([[("M1", "OTHER", "M2")], [("M1", "VIA1", "M2")]], 6),  # only the first set counts
        ([], 6),
        ([[("M1", "NOVIA", "M2")]], 6),  # no via layer: neither link
        ([[("NOPE", "VIA1", "M2")]], 4),  # the via still meets metal 2
        ([[("M1", "VIA1", "NOPE")]], 4),  # metal 1 still meets the via
    ],
)
def test_connectivity_of_a_given_technology(chip, tmp_path, temp_area, stacks, nets):
    tech = write_tech(tmp_path / "given.lyt", *stacks)
    netlist = wirepull.wirepull(chip, klayout_tech_path=tech, include_labels=False)
    assert net_count(netlist) == nets
    assert os.listdir(temp_area) == []  # nothing written for a given technology


def test_layer_unknown_to_the_fabkit(tmp_path, active, temp_area):
    gds = write_gds(tmp_path / "odd.gds", [*CHIP, ((99, 0), (0, 0, 1, 1))])
    with pytest.raises(KeyError) as caught:
        wirepull.get_l2n(gds)
    assert caught.value.args == ((99, 0),)


def test_arguments(chip):
    with pytest.raises(TypeError):
        wirepull.wirepull(chip, labels=False)
    with pytest.raises(TypeError):
        wirepull.get_l2n(chip, None, True)
    with pytest.raises(TypeError):
        wirepull.get_l2n()
    assert str(inspect.signature(wirepull.get_l2n)) == "(gdspath, klayout_tech_path=None, *, include_labels=True)"
    assert str(inspect.signature(wirepull.wirepull)) == "(gdspath, **kwargs)"


def test_module_names():
    assert wirepull.__all__ == []
    assert wirepull.get_l2n.__doc__.startswith(
        "Get the layout to netlist object from a given GDS and klayout technology file.\n"
    )
    assert "include_labels: Whether to include labels in the netlist connected as nets." in wirepull.get_l2n.__doc__
    assert wirepull.wirepull.__doc__.startswith(
        "Returns the SPICE netlist from a given GDS and klayout technology file."
    )
    assert "kwargs: kwargs for get_l2n" in wirepull.wirepull.__doc__


def test_extract_a_built_component(tmp_path, active, temp_area):
    """A component of the library written to GDS: two metal-1 pads joined over metal 2."""
    c = bv.Component()
    for x in (0, 40):
        c.add_polygon(kdb.DBox(x, 0, x + 10, 10), "M1")
        c.add_polygon(kdb.DBox(x + 4, 4, x + 6, 6), "VIA1")
    c.add_polygon(kdb.DBox(2, 2, 48, 8), "M2")
    c.add_polygon(kdb.DBox(100, 0, 110, 10), "M1")
    path = c.write_gds(tmp_path / "bridge.gds")
    netlist = wirepull.wirepull(path, include_labels=False)
    assert sum(1 for _ in netlist.circuit_by_name(c.name).each_net()) == 2


def test_label_layers_take_the_texts_of_layer_index_0(tmp_path, active, temp_area):
    # M1 is the file's first layer (index 0); the label layers are copies of the layers, all
    # joined to M1's texts, so the M2 copy under "Y" stays unnamed while the M1 copy is "X"
    texts = [(M1, "X", 0.5, 0.5), (M2, "Y", 15, 5)]
    gds = write_gds(tmp_path / "labelled.gds", CHIP, texts)

    def names(include_labels):
        netlist = wirepull.wirepull(gds, include_labels=include_labels)  # kept: its circuits live with it
        return sorted(net.expanded_name() for net in netlist.circuit_by_name("TOP").each_net())

    plain, labelled = names(False), names(True)
    # a net of its own per shape copy: three of M1, one of M2, two of VIA1
    assert len(labelled) == len(plain) + 6
    named = [name for name in labelled if not name.startswith("$")]
    assert named == ["X", *[name for name in plain if not name.startswith("$")]]


# ---------------------------------------------------------------------------
# The copy wirepull returns
# ---------------------------------------------------------------------------


def shape(netlist) -> list:
    """Everything a netlist copy keeps, object by object and in KLayout's order."""

    def props(o):
        return sorted((repr(k), repr(o.property(k))) for k in o.property_keys())

    rows: list = [(netlist.is_case_sensitive(), [(d.name, type(d).__name__) for d in netlist.each_device_class()])]
    for c in netlist.each_circuit():
        rows.append(("circuit", c.name, c.cell_index, str(c.boundary), c.dont_purge, props(c)))
        rows += [("pin", p.name(), p.expanded_name(), p.id(), props(p)) for p in c.each_pin()]
        for n in c.each_net():
            rows.append(("net", n.name, n.expanded_name(), n.cluster_id, props(n),
                         [r.pin_id() for r in n.each_pin()],
                         [(r.subcircuit().id(), r.pin_id()) for r in n.each_subcircuit_pin()],
                         [(r.device().id(), r.terminal_id()) for r in n.each_terminal()]))  # fmt: skip
        rows += [("subcircuit", s.name, s.expanded_name(), s.id(), str(s.trans), s.circuit_ref().name, props(s))
                 for s in c.each_subcircuit()]  # fmt: skip
        for d in c.each_device():
            parameters = [(p.name, d.parameter(p.id())) for p in d.device_class().parameter_definitions()]
            rows.append(("device", d.name, d.id(), str(d.trans), d.device_class().name, parameters, props(d)))
    return rows


def circuit(netlist, name, pins=()):
    c = kdb.Circuit()
    c.name = name
    netlist.add(c)
    for pin in pins:
        c.create_pin(pin)
    return c


def hierarchy():
    """Three levels, the top listed first; names needing quotes or looking unnamed, unnamed
    objects, nets joined out of order, a floating net, removed objects, properties."""
    nl = kdb.Netlist()
    nl.case_sensitive = False
    top = circuit(nl, "TOP")
    leaf = circuit(nl, "LEAF", ["a", "", "$7"])
    leaf.boundary = kdb.DPolygon(kdb.DBox(0, 0, 2, 1))
    leaf.cell_index = 3
    leaf.set_property("kind", "leaf")
    leaf.pin_by_id(0).set_property(1, 2.5)
    leaf.connect_pin(0, leaf.create_net("a,b\\c'd"))
    anonymous = leaf.create_net("")
    anonymous.cluster_id = 42
    leaf.connect_pin(1, anonymous)
    leaf.create_net("$1").set_property("dropped", True)  # floating, and named like an unnamed net
    mid = circuit(nl, "MID 1", ["x", "y"])
    mid.dont_purge = True
    u = [mid.create_subcircuit(leaf, name) for name in ("u1", "", "$3", "u4", "")]
    mid.remove_subcircuit(u.pop(3))
    u[0].trans = kdb.DCplxTrans(2, 90, True, 1.5, -3)
    u[2].set_property("sp", [1, "two"])
    x = mid.create_net("X")
    mid.connect_pin(0, x)
    for sub, pin in ((u[2], 0), (u[0], 2), (u[1], 0), (u[3], 1)):
        sub.connect_pin(pin, x)
    u[0].connect_pin(0, mid.create_net(""))
    gone = mid.create_net("gone")
    mid.remove_net(gone)
    m = top.create_subcircuit(mid, "m")
    m.connect_pin(1, top.create_net("t"))
    top.create_subcircuit(leaf, "")
    return nl


def devices():
    nl = hierarchy()
    res = kdb.DeviceClassResistor()
    res.name = "RES"
    nl.add(res)
    leaf = nl.circuit_by_name("LEAF")
    r = leaf.create_device(res, "R1")
    r.set_parameter("R", 12.5)
    r.trans = kdb.DCplxTrans(1, 2)
    r.set_property("p", "q")
    r.connect_terminal("A", leaf.net_by_name("a,b\\c'd"))
    return nl


def pin_gap():
    nl = hierarchy()
    nl.circuit_by_name("TOP").create_pin("gone")
    nl.circuit_by_name("TOP").create_pin("kept")
    nl.circuit_by_name("TOP").remove_pin(0)
    return nl


def write_array_gds(path, side):
    """`side` x `side` pixels on metal 1 with a via each, joined per column by metal 2; labelled."""
    layout = kdb.Layout()
    layout.dbu = 0.001
    pixel = layout.create_cell("PIXEL")
    pixel.shapes(layout.layer(*M1)).insert(kdb.Box(0, 0, 800, 800))
    pixel.shapes(layout.layer(*VIA1)).insert(kdb.Box(300, 300, 500, 500))
    pixel.shapes(layout.layer(*M1)).insert(kdb.Text("p", 100, 100))
    top = layout.create_cell("TOP")
    for i in range(side):
        for j in range(side):
            top.insert(kdb.CellInstArray(pixel.cell_index(), kdb.Trans(i * 1000, j * 1000)))
        top.shapes(layout.layer(*M2)).insert(kdb.Box(i * 1000 + 200, 0, i * 1000 + 600, side * 1000))
        top.shapes(layout.layer(*M1)).insert(kdb.Text(f"col {i}", i * 1000 + 100, 100))
    layout.write(str(path))
    return path


def made(build):
    netlist = build()
    return lambda tmp_path: types.SimpleNamespace(netlist=lambda: netlist)


def extracted(gds, **kwargs):
    return lambda tmp_path: wirepull.get_l2n(gds(tmp_path), **kwargs)


@pytest.mark.parametrize(
    "source, rebuilt",
    [
        pytest.param(made(kdb.Netlist), True, id="empty"),
        pytest.param(made(hierarchy), True, id="hierarchy"),
        pytest.param(extracted(lambda d: write_gds(d / "chip.gds", CHIP, [(M1, "X", 0.5, 0.5)])), True, id="flat"),
        pytest.param(extracted(lambda d: write_array_gds(d / "array.gds", 4)), True, id="array"),
        pytest.param(extracted(lambda d: write_array_gds(d / "a.gds", 4), include_labels=False), True, id="unlabelled"),
        # what KLayout's API cannot make again is left to dup()
        pytest.param(made(devices), False, id="devices"),
        pytest.param(made(pin_gap), False, id="pin-gap"),
    ],
)
def test_copy_equals_dup(tmp_path, active, temp_area, monkeypatch, source, rebuilt):
    l2n = source(tmp_path)
    original = l2n.netlist()
    expected = original.dup()
    dups = []
    dup = kdb.Netlist.dup
    monkeypatch.setattr(kdb.Netlist, "dup", lambda self: dups.append(self) or dup(self))
    monkeypatch.setattr(wirepull, "get_l2n", lambda **kwargs: l2n)

    copy = wirepull.wirepull("any.gds")

    assert len(dups) == (0 if rebuilt else 1)
    assert shape(copy) == shape(expected)
    assert copy.to_s() == expected.to_s()
    # independent of the extracted netlist
    text = original.to_s()
    for c in list(copy.each_circuit()):
        c.create_subcircuit(c, "more")
    assert original.to_s() == text
