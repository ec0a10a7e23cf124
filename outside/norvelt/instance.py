"""Instances of cells inside a cell, looked up by their names."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

from klayout import db as kdb

from norvelt.kcell import Port, Ports

if TYPE_CHECKING:
    from norvelt.kcell import ProtoTKCell


class Instance:
    """One placed cell; its name is the instance property "name"."""

    def __init__(self, instance: kdb.Instance, cell: ProtoTKCell) -> None:
        self.instance = instance
        self.cell = cell

    @property
    def name(self) -> str | None:
        return self.instance.property("name")

    @name.setter
    def name(self, value: str | None) -> None:
        self.instance.set_property("name", value)

    @property
    def dcplx_trans(self) -> kdb.DCplxTrans:
        return self.instance.dcplx_trans

    @property
    def ports(self) -> Ports:
        trans = self.dcplx_trans
        return Ports(p.transformed(trans) for p in self.cell.ports)

    def dbbox(self) -> kdb.DBox:
        """Bounding box in um."""
        return self.instance.dbbox()

    def __getitem__(self, key: str | tuple[str, int, int]) -> Port:
        """A port by name, or by (name, ia, ib) for an element of an instance array."""
        if isinstance(key, tuple):
            name, ia, ib = key
            inst = self.instance
            na, nb = (inst.na, inst.nb) if inst.is_regular_array() else (1, 1)
            if not (0 <= ia < na and 0 <= ib < nb):
                raise IndexError(f"Array element ({ia}, {ib}) out of range ({na} x {nb}).")
            shift = kdb.DCplxTrans(inst.da * ia + inst.db * ib) if inst.is_regular_array() else kdb.DCplxTrans()
            return self.cell.ports[name].transformed(shift * self.dcplx_trans)
        return self.cell.ports[key].transformed(self.dcplx_trans)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, cell={self.cell.name!r})"


class Instances:
    """The instances of a cell: iterating yields them all, indexing finds one by name."""

    def __init__(self, parent: ProtoTKCell, make: Callable[[kdb.Instance, Any], Any] | None = None) -> None:
        self._parent = parent
        self._make = make or (lambda inst, cell: Instance(inst, cell))
        self._by_name: dict[str, kdb.Instance] | None = None

    def _wrap(self, inst: kdb.Instance) -> Any:
        from norvelt.kcell import DKCell

        kcl = self._parent.kcl
        record = kcl.tkcells.get(inst.cell_index) or kcl.register_cell(kcl.cell(inst.cell_index))
        return self._make(inst, DKCell(base=record))

    def __iter__(self) -> Iterator[Any]:
        for inst in list(self._parent.kdb_cell.each_inst()):
            yield self._wrap(inst)

    def __len__(self) -> int:
        return self._parent.kdb_cell.child_instances()

    def _names(self) -> dict[str, kdb.Instance]:
        if self._by_name is None:
            self._by_name = {}
            for inst in self._parent.kdb_cell.each_inst():
                name = inst.property("name")
                if name is not None:
                    self._by_name.setdefault(name, inst)
        return self._by_name

    def __getitem__(self, name: str) -> Any:
        inst = self._names().get(name)
        if inst is None:
            raise KeyError(f"No instance named {name!r} in cell {self._parent.name!r}.")
        return self._wrap(inst)

    def __contains__(self, name: object) -> bool:
        return name in self._names()

    def keys(self) -> list[str]:
        return list(self._names())

    def __repr__(self) -> str:
        return f"Instances(cell={self._parent.name!r}, count={len(self)})"
