"""Cells of the framework: the record behind a KLayout cell, its ports and its views."""

from __future__ import annotations

from os import PathLike
from typing import TYPE_CHECKING, Any

from klayout import db as kdb

if TYPE_CHECKING:
    from norvelt.layout import KCLayout


class Port:
    """A connection point of a cell: position in um, orientation in degrees."""

    def __init__(
        self,
        name: str | None,
        center: tuple[float, float],
        orientation: float,
        width: float,
        layer: int,
    ) -> None:
        self.name = name
        self.center = (float(center[0]), float(center[1]))
        self.orientation = float(orientation) % 360
        self.width = float(width)
        self.layer = layer

    def transformed(self, trans: kdb.DCplxTrans, name: str | None = None) -> Port:
        """This port as seen through an instance transformation."""
        p = trans * kdb.DPoint(*self.center)
        o = -self.orientation if trans.is_mirror() else self.orientation
        return Port(
            self.name if name is None else name,
            (p.x, p.y),
            o + trans.angle,
            self.width * trans.mag,
            self.layer,
        )

    @property
    def dcplx_trans(self) -> kdb.DCplxTrans:
        """Placement of the port: rotation by its orientation, then shift to its centre."""
        return kdb.DCplxTrans(1.0, self.orientation, False, self.center[0], self.center[1])

    def __repr__(self) -> str:
        x, y = self.center
        return (
            f"Port(name={self.name!r}, center=({x:g}, {y:g}), "
            f"orientation={self.orientation:g}, width={self.width:g}, layer={self.layer})"
        )


class Ports(list):
    """List of ports that can also be indexed by port name."""

    def __getitem__(self, key):  # type: ignore[override]
        if isinstance(key, str):
            for port in self:
                if port.name == key:
                    return port
            raise KeyError(f"No port named {key!r}; ports: {[p.name for p in self]}")
        return super().__getitem__(key)


def _meta_value(value: Any) -> Any:
    """Reduce a setting to what KLayout meta info can persist."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [_meta_value(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _meta_value(v) for k, v in value.items()}
    return format(value, "")


class TKCell:
    """The record behind a cell: its KLayout cell plus what its factory knew."""

    def __init__(self, kdb_cell: kdb.Cell, kcl: KCLayout) -> None:
        self.kdb_cell = kdb_cell
        self.kcl = kcl
        self.factory_name: str | None = None
        self.settings: dict[str, Any] = {}
        self.info: dict[str, Any] = {}
        self.ports = Ports()
        # what layout versus schematic reads: the attached schematic and groups of
        # port names that count as one port
        self.schematic: Any = None
        self.qorra_equivalent_ports: list[list[str]] | None = None

    @property
    def name(self) -> str:
        return self.kdb_cell.name

    @property
    def locked(self) -> bool:
        return self.kdb_cell.locked

    @locked.setter
    def locked(self, value: bool) -> None:
        self.kdb_cell.locked = value

    def store_meta(self) -> None:
        """Copy factory name, settings and ports into the cell's persisted meta info."""
        cell = self.kdb_cell
        ports = []
        for p in self.ports:
            info = self.kcl.get_info(p.layer)
            ports.append(
                {
                    "name": p.name,
                    "center": list(p.center),
                    "orientation": p.orientation,
                    "width": p.width,
                    "layer": [info.layer, info.datatype],
                }
            )
        meta = {"settings": _meta_value(self.settings), "ports": ports}
        if self.factory_name is not None:
            meta["factory_name"] = self.factory_name
        for key, value in meta.items():
            cell.add_meta_info(kdb.LayoutMetaInfo(key, value, None, True))

    def load_meta(self) -> None:
        """Take factory name, settings and ports back from the cell's meta info."""
        cell = self.kdb_cell
        self.factory_name = cell.meta_info_value("factory_name")
        self.settings = dict(cell.meta_info_value("settings") or {})
        self.ports = Ports(
            Port(
                p["name"],
                tuple(p["center"]),
                p["orientation"],
                p["width"],
                self.kcl.layout.layer(*p["layer"]),
            )
            for p in cell.meta_info_value("ports") or []
        )


class ProtoTKCell:
    """A view of a cell through its record; views of one record are equal."""

    def __init__(self, base: TKCell) -> None:
        self.base = base

    @property
    def kcl(self) -> KCLayout:
        return self.base.kcl

    @property
    def kdb_cell(self) -> kdb.Cell:
        return self.base.kdb_cell

    @property
    def name(self) -> str:
        return self.base.kdb_cell.name

    @name.setter
    def name(self, value: str) -> None:
        self.base.kdb_cell.name = value

    @property
    def settings(self) -> dict[str, Any]:
        return self.base.settings

    @property
    def info(self) -> dict[str, Any]:
        return self.base.info

    @property
    def ports(self) -> Ports:
        return self.base.ports

    @property
    def locked(self) -> bool:
        return self.base.locked

    @property
    def factory_name(self) -> str:
        if self.base.factory_name is None:
            raise ValueError(f"Cell {self.name!r} was not made by a factory.")
        return self.base.factory_name

    def cell_index(self) -> int:
        return self.base.kdb_cell.cell_index()

    def shapes(self, layer: int) -> kdb.Shapes:
        return self.base.kdb_cell.shapes(layer)

    def begin_shapes_rec(self, layer: int) -> kdb.RecursiveShapeIterator:
        """Shapes of one layer in this cell and every cell below it."""
        return self.base.kdb_cell.begin_shapes_rec(layer)

    @property
    def celdex(self) -> KCLayout:
        """The cell library this cell belongs to."""
        return self.base.kcl

    @property
    def insts(self) -> Any:
        """The instances: iterating yields each one, indexing by name finds one."""
        from norvelt.instance import Instances

        return Instances(self)

    def called_cells(self) -> list[int]:
        """Indexes of every cell used by this one, directly or further down."""
        return self.base.kdb_cell.called_cells()

    def has_factory_name(self) -> bool:
        return self.base.factory_name is not None

    @property
    def schematic(self) -> Any:
        return self.base.schematic

    @schematic.setter
    def schematic(self, value: Any) -> None:
        self.base.schematic = value

    @property
    def qorra_equivalent_ports(self) -> list[list[str]] | None:
        return self.base.qorra_equivalent_ports

    @qorra_equivalent_ports.setter
    def qorra_equivalent_ports(self, value: list[list[str]] | None) -> None:
        self.base.qorra_equivalent_ports = value

    def dup(self) -> DKCell:
        """An unlocked copy in the same library (named like KLayout names copies), same record data."""
        kdb_copy = self.base.kdb_cell.dup()
        kdb_copy.locked = False
        record = self.base.kcl.register_cell(kdb_copy)
        record.factory_name = self.base.factory_name
        record.settings = dict(self.base.settings)
        record.info = dict(self.base.info)
        record.ports = Ports(p.transformed(kdb.DCplxTrans()) for p in self.base.ports)
        record.schematic = self.base.schematic
        record.qorra_equivalent_ports = self.base.qorra_equivalent_ports
        return DKCell(base=record)

    def delete(self) -> None:
        """Remove this cell from its library."""
        self.base.kcl.delete_cells([self.cell_index()])

    def write(self, filename: str | PathLike[str]) -> None:
        """Write this cell and the cells it uses to a layout file (format from the suffix)."""
        options = kdb.SaveLayoutOptions()
        options.set_format_from_filename(str(filename))
        options.clear_cells()
        options.add_cell(self.cell_index())
        self.base.kcl.layout.write(str(filename), options)

    def netlist(
        self,
        connectivity: Any = (),
        equivalent_ports: dict[str, list[list[str]]] | None = None,
        ignore_unnamed: bool = False,
    ) -> dict[str, Any]:
        """Netlists of this cell and the cells below it, by cell name (see `norvelt.netlist.extract`)."""
        from norvelt.netlist import extract

        return extract(self, connectivity, equivalent_ports, ignore_unnamed)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, ProtoTKCell) and other.base is self.base

    def __hash__(self) -> int:
        return id(self.base)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, index={self.cell_index()})"


class DKCell(ProtoTKCell):
    """A cell with coordinates in um; makes a new cell unless given a record."""

    def __init__(self, name: str | None = None, kcl: KCLayout | None = None, *, base: TKCell | None = None) -> None:
        if base is None:
            if kcl is None:
                from norvelt.layout import kcl
            base = kcl.create_tkcell(name)
        super().__init__(base)
