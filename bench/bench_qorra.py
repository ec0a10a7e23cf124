"""Layout versus schematic on a layout of 10,000 instances and about 20,000 nets.

The layout is a 100 x 100 grid of instances of two small cells whose ports meet
their neighbours' ports: east/west ports make nets of 2 members, the corner
ports nets of 3 or 4 (one cell lacks a corner port), border corners nets of 2.
Its schematic is attached to the cell: the layout's own connections with 5% of
the nets changed (a member dropped, or the net left out) and 1% of the
instances differing (50 instances of the schematic that the layout lacks, 50
instances of the layout that the schematic lacks).

Measured in one run (best of a few repeats, the machine is noisy):

- `optical_qorra` end to end: duplication, reference and layout netlists, the
  four passes, removal of the copy;
- the net-item pass alone (`_add_net_items` over the differing nets);
- each again with KLayout's part taken out (report database and marker
  geometry replaced by objects that do nothing), which gives the share of the
  time spent in KLayout calls made by the comparison itself (end to end, the
  KLayout time of the net items, since the rest is lost in the noise of the
  framework's netlists);
- the framework's two netlists on their own (the stand-in is Python), so the
  comparison's own part of the end-to-end time can be told apart.

Printed: the times, the time per reported item and the KLayout share.
"""

from __future__ import annotations

import gc
import itertools
import random
import time
from types import SimpleNamespace

from klayout import db as kdb
from klayout import rdbcore as krdb

import brelvane as bv
from brelvane.generic_tech import get_generic_tessaly
from norvelt import DSchema
from norvelt.netlist import NetlistPort, PortRef
from vantorix.core import qorra

N = 100  # grid side: N * N instances
PITCH = 10.0
CHANGED_NETS = 0.05
GHOSTS = 50  # schematic instances the layout lacks
UNLISTED = 50  # layout instances the schematic lacks
REPEATS = 5

PORTS = {
    "E": (5, 0, 0),
    "W": (-5, 0, 180),
    "NE": (5, 5, 45),
    "NW": (-5, 5, 135),
    "SE": (5, -5, -45),
    "SW": (-5, -5, -135),
}


def node(name: str, ports: dict) -> bv.Component:
    c = bv.Component(name)
    c.add_polygon(kdb.DBox(-4, -4, 4, 4), "WG")
    for port, (x, y, angle) in ports.items():
        c.add_port(port, center=(x, y), orientation=angle, width=0.5, layer="WG")
    return c


def make_layout() -> bv.Component:
    full = node("bench_node", PORTS)
    three = node("bench_node3", {k: v for k, v in PORTS.items() if k != "SW"})
    top = bv.Component("bench_top")
    for a in range(N):
        for b in range(N):
            cell = three if (a * N + b) % 3 == 0 else full
            top.add_ref(cell, name=f"n{a}_{b}", trans=kdb.DCplxTrans(a * PITCH, b * PITCH))
    return top


def attach_schematic(top: bv.Component, fabkit) -> dict:
    """The schematic: the layout's nets with 5% changed, 1% of instances differing."""
    layout = qorra.extract_qorra_netlist(top, electrical_layers=fabkit.connectivity)
    rng = random.Random(7)
    names = list(layout.instances)
    unlisted = set(rng.sample(names, UNLISTED))
    nets = [n for n in layout.nets]
    rng.shuffle(nets)
    changed = set(range(int(len(nets) * CHANGED_NETS)))

    schema = DSchema()
    for name, inst in layout.instances.items():
        if name not in unlisted:
            schema.instances[name] = inst
    for i in range(GHOSTS):
        schema.instances[f"ghost{i}"] = SimpleNamespace(name=f"ghost{i}", component="bench_node", settings={})
    for index, net in enumerate(nets):
        members = [m for m in net.root if isinstance(m, PortRef) and m.instance not in unlisted]
        if index in changed:
            members = members[:-1] if len(members) > 2 else []
        for a, b in itertools.pairwise(members):
            schema.create_connection(a, b)
        for m in net.root:
            if isinstance(m, NetlistPort):
                schema.ports[m.name] = members[0]
    top.schematic = schema
    return {"nets": len(layout.nets), "instances": len(layout.instances)}


class NoRdb:
    """A report database that keeps nothing."""

    class _Item:
        def add_value(self, value):
            pass

    def __init__(self, name=""):
        pass

    def category_by_path(self, name):
        return self

    def cell_by_qname(self, name):
        return self

    def create_item(self, cell, cat):
        return self._Item()


class NoPolygon:
    def transformed(self, trans):
        return self


# The centre stays a real point: the ports' own vectors are added to it and
# measure their distance from it.
NO_KDB = SimpleNamespace(DVector=lambda x, y: None, DCplxTrans=lambda *a: None, DPoint=kdb.DPoint)


def without_klayout():
    """Swaps the comparison's own KLayout calls for objects that do nothing; returns the undo."""
    saved = {k: vars(qorra)[k] for k in ("krdb", "nv", "standard_arrow", "double_arrow")}
    shape = NoPolygon()
    qorra.krdb = SimpleNamespace(ReportDatabase=NoRdb)
    qorra.nv = SimpleNamespace(kdb=NO_KDB)
    qorra.standard_arrow = lambda length=1.0: shape
    qorra.double_arrow = lambda: shape

    def undo():
        for k, v in saved.items():
            setattr(qorra, k, v)

    return undo


def best(fn, repeats=REPEATS) -> tuple[float, object]:
    times, result = [], None
    for _ in range(repeats):
        result = None
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            result = fn()
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(times), result


def main() -> None:
    fabkit = get_generic_tessaly()
    fabkit.activate()
    qorra.get_tessaly = lambda: fabkit
    start = time.perf_counter()
    top = make_layout()
    sizes = attach_schematic(top, fabkit)
    print(
        f"layout: {sizes['instances']} instances, {sizes['nets']} nets (built in {time.perf_counter() - start:.1f} s)"
    )

    end_to_end, rdb = best(lambda: qorra.optical_qorra(top, equivalent_ports={}))
    counts = {c.name(): c.num_items() for c in rdb.each_category()}
    items = sum(counts.values())
    print("reported: " + ", ".join(f"{v} {k}" for k, v in counts.items()))

    copy = top.dup()
    try:
        ref = top.schematic.netlist().qorra_equivalent(copy.name, equivalent_ports={})
        layout = qorra.extract_qorra_netlist(copy, electrical_layers=fabkit.connectivity, equivalent_ports={})
        unknown = set(layout.nets) - set(ref.nets)
        missing = set(ref.nets) - set(layout.nets)
        net_items = len(unknown) + len(missing)

        def net_pass(rdb_class=krdb.ReportDatabase):
            db = rdb_class("bench")
            cat = qorra.qorra_categories
            qorra._add_net_items(
                cell=copy,
                rdb=db,
                nets=unknown,
                cat=db.create_category(cat.unknown_nets) if isinstance(db, krdb.ReportDatabase) else db,
                missing=False,
            )
            qorra._add_net_items(
                cell=copy,
                rdb=db,
                nets=missing,
                cat=db.create_category(cat.missing_nets) if isinstance(db, krdb.ReportDatabase) else db,
                missing=True,
            )

        # full and bare runs alternate, so both see the same load of the machine
        net_time = net_bare = float("inf")
        for _ in range(3 * REPEATS):
            net_time = min(net_time, best(net_pass, 1)[0])
            undo = without_klayout()
            try:
                net_bare = min(net_bare, best(lambda: net_pass(NoRdb), 1)[0])
            finally:
                undo()
        # what the cell framework's stand-in spends (Python): the two netlists
        # measured alternating with the end-to-end run, for the same reason
        reference_time = extract_time = float("inf")
        for _ in range(REPEATS):
            end_to_end = min(end_to_end, best(lambda: qorra.optical_qorra(top, equivalent_ports={}), 1)[0])
            reference_time = min(
                reference_time,
                best(lambda: top.schematic.netlist().qorra_equivalent(copy.name, equivalent_ports={}), 1)[0],
            )
            extract_time = min(
                extract_time,
                best(
                    lambda: qorra.extract_qorra_netlist(
                        copy, electrical_layers=fabkit.connectivity, equivalent_ports={}
                    ),
                    1,
                )[0],
            )
    finally:
        copy.delete()

    print(
        f"optical_qorra end to end: {end_to_end * 1e3:8.1f} ms, {end_to_end / items * 1e6:7.1f} us per reported item "
        f"({items} items); KLayout share {(net_time - net_bare) / end_to_end:5.1%}"
    )
    print(
        f"net-item pass alone:      {net_time * 1e3:8.1f} ms, {net_time / net_items * 1e6:7.1f} us per net item "
        f"({net_items} items); KLayout share {1 - net_bare / net_time:5.1%}"
    )
    framework = reference_time + extract_time
    print(
        f"  of which the framework's two netlists: {framework * 1e3:8.1f} ms (reference "
        f"{reference_time * 1e3:.1f}, extraction {extract_time * 1e3:.1f}); the comparison's own part "
        f"{(end_to_end - framework) * 1e3:.1f} ms, {(end_to_end - framework) / items * 1e6:.1f} us per item"
    )
    print(f"ratio net-item pass / end to end: {net_time / end_to_end:.2f}")


if __name__ == "__main__":
    main()
