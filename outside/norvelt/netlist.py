"""Netlists of cells: port references, nets, instances, and merging of equivalent ports."""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any


@dataclass(frozen=True)
class PortRef:
    """A port of a named instance."""

    instance: str
    port: str

    def __str__(self) -> str:
        return f"{self.instance},{self.port}"


@dataclass(frozen=True)
class PortArrayRef(PortRef):
    """A port of one element (ia, ib) of an instance array."""

    ia: int = 0
    ib: int = 0

    def __str__(self) -> str:
        return f"{self.instance}<{self.ia}.{self.ib}>,{self.port}"


@dataclass(frozen=True)
class NetlistPort:
    """A port of the cell itself."""

    name: str

    def __str__(self) -> str:
        return self.name


Member = PortRef | NetlistPort


def _order(member: Member) -> tuple:
    if isinstance(member, PortRef):
        return (1, member.instance, member.port, getattr(member, "ia", -1), getattr(member, "ib", -1))
    return (0, member.name, "", 0, 0)


class Net:
    """A set of members that are connected. Equal nets hold the same members."""

    __slots__ = ("_members", "root")

    def __init__(self, members: Iterable[Member] = ()) -> None:
        unique = dict.fromkeys(members)
        self.root: tuple[Member, ...] = tuple(sorted(unique, key=_order))
        self._members = frozenset(unique)

    def __iter__(self) -> Iterator[Member]:
        return iter(self.root)

    def __len__(self) -> int:
        return len(self.root)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Net) and other._members == self._members

    def __hash__(self) -> int:
        return hash(self._members)

    def __str__(self) -> str:
        return "Net(" + ", ".join(str(m) for m in self.root) + ")"

    __repr__ = __str__


@dataclass
class NetlistInstance:
    """An instance in a netlist: its name, the cell (or factory) it uses and the settings."""

    name: str
    component: str
    settings: dict[str, Any] = field(default_factory=dict)


def merge_nets(groups: Iterable[Iterable[Member]]) -> list[Net]:
    """Nets from groups of members; groups that share a member become one net."""
    owner: dict[Member, int] = {}
    parent: list[int] = []
    members: list[list[Member]] = []

    def find(i: int) -> int:
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    for group in groups:
        gid = len(parent)
        parent.append(gid)
        own: list[Member] = []
        members.append(own)
        for m in group:
            other = owner.setdefault(m, gid)
            if other == gid:
                own.append(m)
            else:
                a, b = find(other), find(gid)
                if a != b:
                    parent[max(a, b)] = min(a, b)
    merged: dict[int, list[Member]] = {}
    for gid, own in enumerate(members):
        if own:
            merged.setdefault(find(gid), []).extend(own)
    return [Net(ms) for ms in merged.values() if len(ms) > 1]


class Netlist:
    """Instances by name and the nets between their ports and the cell's ports."""

    def __init__(
        self,
        instances: Mapping[str, NetlistInstance] | None = None,
        nets: Iterable[Net] = (),
    ) -> None:
        self.instances: dict[str, NetlistInstance] = dict(instances or {})
        self.nets: list[Net] = list(nets)

    def qorra_equivalent(
        self, cell_name: str, equivalent_ports: Mapping[str, Sequence[Sequence[str]]] | None = None
    ) -> Netlist:
        """This netlist with each group of equivalent ports counted as its first port.

        Groups are looked up by the instance's component for instance ports and by
        `cell_name` for the cell's own ports; nets that then share a port merge.
        """
        if not equivalent_ports:
            return Netlist(self.instances, self.nets)

        def renames(name: str) -> dict[str, str]:
            table: dict[str, str] = {}
            for group in equivalent_ports.get(name) or ():
                group = list(group)
                for port in group[1:]:
                    table[port] = group[0]
            return table

        own = renames(cell_name)
        per_instance = {n: renames(i.component) for n, i in self.instances.items()}

        def rename(m: Member) -> Member:
            if isinstance(m, PortArrayRef):
                new = per_instance.get(m.instance, {}).get(m.port)
                return m if new is None else PortArrayRef(m.instance, new, m.ia, m.ib)
            if isinstance(m, PortRef):
                new = per_instance.get(m.instance, {}).get(m.port)
                return m if new is None else PortRef(m.instance, new)
            new = own.get(m.name)
            return m if new is None else NetlistPort(new)

        return Netlist(self.instances, merge_nets([rename(m) for m in net.root] for net in self.nets))

    def __repr__(self) -> str:
        return f"Netlist(instances={len(self.instances)}, nets={len(self.nets)})"


# ---------------------------------------------------------------------------
# Extraction from a layout cell
# ---------------------------------------------------------------------------


def extract(
    cell: Any,
    connectivity: Sequence[Sequence[Any]] = (),
    equivalent_ports: Mapping[str, Sequence[Sequence[str]]] | None = None,
    ignore_unnamed: bool = False,
) -> dict[str, Netlist]:
    """The netlist of `cell` and of every cell it uses, by cell name.

    Ports that lie on the same point are connected; so are ports on the layers
    of one connectivity entry whose shapes (merged over those layers) hold them.
    """
    from klayout import db as kdb

    kcl = cell.kcl
    indexes = [cell.cell_index(), *cell.kdb_cell.called_cells()]
    electrical = []
    for entry in connectivity or ():
        layers = []
        for info in entry:
            idx = kcl.layout.find_layer(info)
            if idx is not None:
                layers.append(idx)
        electrical.append(layers)

    result: dict[str, Netlist] = {}
    for idx in indexes:
        kdb_cell = kcl.layout.cell(idx)
        netlist = _cell_netlist(kcl, kdb_cell, electrical, ignore_unnamed, kdb)
        if equivalent_ports:
            netlist = netlist.qorra_equivalent(kdb_cell.name, equivalent_ports)
        result[kdb_cell.name] = netlist
    return result


def _cell_netlist(kcl: Any, kdb_cell: Any, electrical: list[list[int]], ignore_unnamed: bool, kdb: Any) -> Netlist:
    instances: dict[str, NetlistInstance] = {}
    # (member, x in dbu, y in dbu, layer index)
    placed: list[tuple[Member, int, int, int]] = []
    record = kcl.tkcells.get(kdb_cell.cell_index())
    if record is not None:
        for port in record.ports:
            x, y = port.center
            placed.append((NetlistPort(port.name), round(x * 1000), round(y * 1000), port.layer))
    unnamed = 0
    for inst in kdb_cell.each_inst():
        name = inst.property("name")
        if name is None:
            if ignore_unnamed:
                continue
            unnamed += 1
            name = f"unnamed_{unnamed}"
        child = kcl.tkcells.get(inst.cell_index)
        child_name = kcl.layout.cell(inst.cell_index).name
        instances[name] = NetlistInstance(name, child_name, dict(child.settings) if child else {})
        if child is None or not child.ports:
            continue
        trans = inst.dcplx_trans
        array = inst.is_regular_array()
        na, nb = (inst.na, inst.nb) if array else (1, 1)
        da, db = (inst.da, inst.db) if array else (kdb.DVector(), kdb.DVector())
        for ia in range(na):
            for ib in range(nb):
                t = kdb.DCplxTrans(da * ia + db * ib) * trans
                for port in child.ports:
                    p = t * kdb.DPoint(*port.center)
                    ref = PortArrayRef(name, port.name, ia, ib) if array else PortRef(name, port.name)
                    placed.append((ref, round(p.x * 1000), round(p.y * 1000), port.layer))

    groups: dict[tuple[int, int], list[Member]] = {}
    for member, x, y, _ in placed:
        groups.setdefault((x, y), []).append(member)
    connected: list[list[Member]] = list(groups.values())

    for layers in electrical:
        on_layers = [(m, x, y) for m, x, y, layer in placed if layer in layers]
        if not on_layers:
            continue
        region = kdb.Region()
        for layer in layers:
            region.insert(kdb.Region(kdb_cell.begin_shapes_rec(layer)))
        for polygon in region.merged().each():
            inside = [m for m, x, y in on_layers if polygon.inside(kdb.Point(x, y))]
            if len(inside) > 1:
                connected.append(inside)
    return Netlist(instances, merge_nets(connected))
