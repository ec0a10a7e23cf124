"""Components: cells of the global cell library with ports, built in um."""

from __future__ import annotations

from collections.abc import Sequence
from os import PathLike
from pathlib import Path
from typing import Any

from klayout import db as kdb
from norvelt import DKCell, Port, Ports, TKCell, kcl

from brelvane.layers import get_layer


class ComponentReference:
    """An instance of a component inside another one."""

    def __init__(self, instance: kdb.Instance, cell: Component) -> None:
        self.instance = instance
        self.cell = cell

    @property
    def name(self) -> str | None:
        return self.instance.property("name")

    @name.setter
    def name(self, value: str) -> None:
        self.instance.set_property("name", value)

    @property
    def trans(self) -> kdb.DCplxTrans:
        return self.instance.dcplx_trans

    @property
    def ports(self) -> Ports:
        trans = self.trans
        return Ports(p.transformed(trans) for p in self.cell.ports)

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

    def add_polygon(
        self, points: Sequence[tuple[float, float]] | kdb.DPolygon | kdb.DBox, layer: Any
    ) -> None:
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
    def insts(self) -> dict[str, ComponentReference]:
        """Named instances, by name."""
        refs = {}
        for inst in self.kdb_cell.each_inst():
            name = inst.property("name")
            if name is not None:
                refs[name] = ComponentReference(inst, Component(base=self.kcl.tkcells[inst.cell_index]))
        return refs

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
