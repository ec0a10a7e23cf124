"""Components: cells of the global cell library with ports, built in um."""

from __future__ import annotations

from collections.abc import Sequence
from os import PathLike
from pathlib import Path
from typing import Any

from klayout import db as kdb
from norvelt import DKCell, Port, TKCell, kcl
from norvelt.instance import Instance, Instances

from brelvane.layers import get_layer


class ComponentReference(Instance):
    """An instance of a component inside another one."""

    cell: Component

    @property
    def trans(self) -> kdb.DCplxTrans:
        return self.dcplx_trans

    def connect(self, port: str, destination: Port) -> ComponentReference:
        """Move this instance so that its `port` meets `destination` face to face."""
        own = self.cell.ports[port]
        angle = destination.orientation + 180 - own.orientation
        moved = kdb.DCplxTrans(1.0, angle, False, 0, 0) * kdb.DPoint(*own.center)
        dx = destination.center[0] - moved.x
        dy = destination.center[1] - moved.y
        self.instance.dcplx_trans = kdb.DCplxTrans(1.0, angle, False, dx, dy)
        return self

    def __repr__(self) -> str:
        return f"ComponentReference(name={self.name!r}, cell={self.cell.name!r}, trans={self.trans})"


class Component(DKCell):
    """A cell of the global cell library `celdex`."""

    def __init__(self, name: str | None = None, *, base: TKCell | None = None) -> None:
        super().__init__(name, kcl, base=base)

    def add_polygon(self, points: Sequence[tuple[float, float]] | kdb.DPolygon | kdb.DBox, layer: Any) -> None:
        """Draw a polygon (um coordinates) on a layer spec."""
        if not isinstance(points, (kdb.DPolygon, kdb.DBox)):
            points = kdb.DPolygon([kdb.DPoint(x, y) for x, y in points])
        self.shapes(get_layer(layer)).insert(points)

    def add_ref(
        self, component: Component, name: str | None = None, trans: kdb.DCplxTrans | None = None
    ) -> ComponentReference:
        """Place `component` in this one."""
        array = kdb.DCellInstArray(component.cell_index(), trans or kdb.DCplxTrans())
        ref = ComponentReference(self.kdb_cell.insert(array), component)
        if name is not None:
            ref.name = name
        return ref

    @property
    def insts(self) -> Instances:
        """The instances: iterating yields each one, indexing by name finds one."""
        return Instances(self, lambda inst, cell: ComponentReference(inst, Component(base=cell.base)))

    def add_port(
        self,
        name: str | None,
        port: Port | None = None,
        *,
        center: tuple[float, float] = (0.0, 0.0),
        width: float = 0.5,
        orientation: float = 0.0,
        layer: Any = "WG",
    ) -> Port:
        """Add a port, copied from `port` or made from the keywords."""
        if port is not None:
            new = port.transformed(kdb.DCplxTrans(), name=name)
        else:
            new = Port(name, center, orientation, width, get_layer(layer))
        self.ports.append(new)
        return new

    def wirepull(
        self,
        recursive: bool = False,
        on_multi_connect: str = "warn",
        on_dangling_port: str = "warn",
    ) -> dict[str, Any]:
        """The schematic netlist of this component, read from its instances and ports.

        Two instance ports at the same place facing each other are connected; a
        top-level port lying on an instance port with the same direction exposes
        it. More than two ports at one place ("multi_connect") and instance ports
        neither connected nor exposed ("dangling_port") are handled as the options
        say: "ignore", "warn" (an entry under "warnings") or "error" (ValueError).
        With `recursive`, a mapping cell name -> netlist over the whole hierarchy.
        """
        for option, value in (("on_multi_connect", on_multi_connect), ("on_dangling_port", on_dangling_port)):
            if value not in _NETLIST_POLICIES:
                raise ValueError(f"{option} must be one of {_NETLIST_POLICIES}, got {value!r}.")
        if recursive:
            netlists = {self.name: self.wirepull(False, on_multi_connect, on_dangling_port)}
            for idx in self.kdb_cell.called_cells():
                record = self.kcl.tkcells.get(idx)
                if record is not None:
                    netlists[record.name] = Component(base=record).wirepull(False, on_multi_connect, on_dangling_port)
            return netlists

        instances: dict[str, Any] = {}
        placements: dict[str, Any] = {}
        by_place: dict[tuple[float, float], list[tuple[str, Port]]] = {}
        for n, inst in enumerate(self.kdb_cell.each_inst()):
            record = self.kcl.tkcells.get(inst.cell_index)
            if record is None:
                continue
            name = inst.property("name") or f"{record.name}_{n}"
            instances[name] = {"component": record.factory_name or record.name, "settings": dict(record.settings)}
            t = inst.dcplx_trans
            placements[name] = {"x": t.disp.x, "y": t.disp.y, "rotation": t.angle, "mirror": t.is_mirror()}
            for port in ComponentReference(inst, Component(base=record)).ports:
                if port.name is not None:
                    by_place.setdefault(_place(port), []).append((f"{name},{port.name}", port))

        ports: dict[str, str] = {}
        for port in self.ports:
            for ref, inner in by_place.get(_place(port), ()):
                if _angle_apart(port, inner, 0):
                    ports[port.name] = ref
                    break
        exposed = set(ports.values())

        connections: dict[str, str] = {}
        warnings: dict[str, dict[str, str]] = {}
        for group in by_place.values():
            free = [(ref, port) for ref, port in group if ref not in exposed]
            if len(free) > 2:
                names = ", ".join(ref for ref, _ in free)
                _report(warnings, on_multi_connect, "multi_connect", free[0][0], f"ports {names} meet at one place")
            pairs = [(a, b) for i, (a, pa) in enumerate(free) for b, pb in free[i + 1 :] if _angle_apart(pa, pb, 180)]
            if pairs:
                connections[pairs[0][0]] = pairs[0][1]
        connected = set(connections) | set(connections.values()) | exposed
        for group in by_place.values():
            for ref, _ in group:
                if ref not in connected:
                    _report(warnings, on_dangling_port, "dangling_port", ref, "not connected")
        return {
            "instances": instances,
            "connections": connections,
            "ports": ports,
            "placements": placements,
            "warnings": warnings,
        }

    def write_gds(self, gdspath: str | PathLike[str], with_metadata: bool = True) -> Path:
        """Write this component and the cells it uses to a GDS file."""
        path = Path(gdspath)
        options = kdb.SaveLayoutOptions()
        options.format = "GDS2"
        options.write_context_info = bool(with_metadata)
        options.clear_cells()
        options.add_cell(self.cell_index())
        if with_metadata:
            for idx in (self.cell_index(), *self.kdb_cell.called_cells()):
                record = self.kcl.tkcells.get(idx)
                if record is not None:
                    record.store_meta()
        self.kcl.layout.write(str(path), options)
        return path


_NETLIST_POLICIES = ("ignore", "warn", "error")


def _place(port: Port) -> tuple[float, float]:
    # Ports meet on the database grid (1 nm).
    return (round(port.center[0], 3), round(port.center[1], 3))


def _angle_apart(a: Port, b: Port, degrees: float) -> bool:
    return abs((a.orientation - b.orientation - degrees + 180) % 360 - 180) < 1e-3


def _report(warnings: dict[str, dict[str, str]], policy: str, kind: str, ref: str, text: str) -> None:
    if policy == "error":
        raise ValueError(f"{kind} at {ref}: {text}")
    if policy == "warn":
        warnings.setdefault(kind, {})[ref] = text
