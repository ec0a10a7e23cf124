"""Electrical comparison engine (stand-in): checks a GDS file against a recursive schematic netlist.

The check is deliberately small: the top cell must exist, and the number of
instances placed in it must equal the number of instances of the top schematic
(the first entry of the recursive netlist). The answer is a KLayout report database.
"""

from __future__ import annotations

from collections.abc import Mapping
from os import PathLike
from typing import Any

from klayout import db as kdb
from klayout import rdb as krdb

__version__ = "0.3.0"


def qorra_rdb(gds_path: str | PathLike[str], netlist: Mapping[str, Any], *, top_cell: str) -> krdb.ReportDatabase:
    """Compare the cell `top_cell` of the GDS file with the recursive `netlist`."""
    layout = kdb.Layout()
    layout.read(str(gds_path))
    cell = layout.cell(top_cell)
    if cell is None:
        raise ValueError(f"Cell {top_cell!r} not found in {gds_path}.")
    rdb = krdb.ReportDatabase(f"morvel - {top_cell}")
    rdb.top_cell_name = top_cell
    rcell = rdb.create_cell(top_cell)
    schematic = next(iter(netlist.values()), None) or {}
    expected = len(schematic.get("instances") or {})
    placed = cell.child_instances()
    category = rdb.create_category("Instance count")
    if placed != expected:
        item = rdb.create_item(rcell, category)
        item.add_value(f"Layout places {placed} instances, the schematic has {expected}")
    rdb.create_category("Schematics").description = ", ".join(netlist)
    return rdb
