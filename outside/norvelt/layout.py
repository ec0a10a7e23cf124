"""The cell library: one KLayout layout plus the records and factories of its cells."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from os import PathLike
from typing import Any

from klayout import db as kdb

from norvelt.kcell import DKCell, TKCell

_READ_OPTIONS = {"register_cells", "update_celdex_meta_data", "test_merge"}


class KCLayout:
    """A library of cells over one `kdb.Layout`."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.layout = kdb.Layout()
        self.layout.dbu = 0.001
        self.tkcells: dict[int, TKCell] = {}
        self.factories: dict[str, Callable[..., Any]] = {}
        self._unnamed = 0
        # What reads brought in, for those who track which cells a process has held:
        # the number of reads with registered cells so far, and for each (factory name,
        # cell name) read in the number of the read that last brought it.
        self.reads = 0
        self.cells_read: dict[tuple[str, str], int] = {}

    # cells

    def create_tkcell(self, name: str | None = None) -> TKCell:
        if name is None:
            self._unnamed += 1
            name = f"Unnamed_{self._unnamed}"
        return self.register_cell(self.layout.create_cell(name))

    def register_cell(self, kdb_cell: kdb.Cell) -> TKCell:
        """Give a cell of the layout its record."""
        record = TKCell(kdb_cell, self)
        self.tkcells[kdb_cell.cell_index()] = record
        return record

    @property
    def kcells(self) -> dict[int, DKCell]:
        return {idx: DKCell(base=rec) for idx, rec in self.tkcells.items()}

    def __getitem__(self, index: int) -> DKCell:
        return DKCell(base=self.tkcells[index])

    def cell(self, index: int) -> kdb.Cell:
        return self.layout.cell(index)

    def top_cells(self) -> list[kdb.Cell]:
        return self.layout.top_cells()

    def top_kcell(self) -> DKCell:
        tops = self.layout.top_cells()
        if len(tops) != 1:
            raise ValueError(f"Layout {self.name!r} has {len(tops)} top cells, expected one.")
        index = tops[0].cell_index()
        return DKCell(base=self.tkcells.get(index) or self.register_cell(tops[0]))

    def delete_cells(self, indexes: Iterable[int]) -> None:
        indexes = list(indexes)
        for idx in indexes:
            self.layout.cell(idx).locked = False
            self.tkcells.pop(idx, None)
        self.layout.delete_cells(indexes)

    # layers

    def layer(self, layer: int, datatype: int) -> int:
        return self.layout.layer(layer, datatype)

    def layer_indexes(self) -> list[int]:
        return self.layout.layer_indexes()

    def layer_infos(self) -> list[kdb.LayerInfo]:
        return self.layout.layer_infos()

    def insert_layer_at(self, index: int, info: kdb.LayerInfo) -> None:
        self.layout.insert_layer_at(index, info)

    def get_info(self, index: int) -> kdb.LayerInfo:
        return self.layout.get_info(index)

    # files

    def read(self, filename: str | PathLike[str], **options: Any) -> list[int]:
        """Read a layout file into the library; the format is taken from the content.

        Cells of the same name are merged. With `register_cells=True` every cell
        read gets a record, with factory name, settings and ports from its meta info,
        and the new cells that have a factory name are entered in `cells_read`.
        Returns the indexes of the cells that were not in the library before.
        """
        unknown = set(options) - _READ_OPTIONS
        if unknown:
            raise TypeError(f"Unknown read options: {sorted(unknown)}")
        before = {c.cell_index() for c in self.layout.each_cell()}
        self.layout.read(str(filename))
        new = [c.cell_index() for c in self.layout.each_cell() if c.cell_index() not in before]
        if options.get("register_cells", False):
            overwrite = options.get("update_celdex_meta_data", "overwrite") == "overwrite"
            for cell in self.layout.each_cell():
                idx = cell.cell_index()
                if idx not in self.tkcells:
                    self.register_cell(cell).load_meta()
                elif overwrite and cell.meta_info_value("settings") is not None:
                    self.tkcells[idx].load_meta()
            self.reads += 1
            for idx in new:
                record = self.tkcells.get(idx)
                if record is not None and record.factory_name:
                    self.cells_read[(record.factory_name, record.name)] = self.reads
        return new

    def write(
        self,
        filename: str | PathLike[str],
        convert_external_cells: bool = False,
        with_metadata: bool = True,
    ) -> None:
        """Write every cell; the format follows the file suffix."""
        # All cells live in this one layout, so there are no external cells to convert.
        del convert_external_cells
        if with_metadata:
            for record in self.tkcells.values():
                record.store_meta()
        options = kdb.SaveLayoutOptions()
        options.set_format_from_filename(str(filename))
        options.write_context_info = with_metadata
        self.layout.write(str(filename), options)

    def clear(self, keep_layers: bool = True) -> None:
        """Drop every cell (and, unless `keep_layers`, every layer)."""
        infos = list(zip(self.layout.layer_indexes(), self.layout.layer_infos(), strict=True))
        # clear() keeps meta info by cell index, which new cells would then inherit.
        self.layout.clear_all_meta_info()
        self.layout.clear()
        self.layout.dbu = 0.001
        self.tkcells.clear()
        if keep_layers:
            for index, info in infos:
                self.layout.insert_layer_at(index, info)

    def __repr__(self) -> str:
        return f"KCLayout(name={self.name!r}, cells={len(self.tkcells)})"


# The process-wide cell library.
kcl = KCLayout("DEFAULT")
