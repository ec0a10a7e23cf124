"""Layout v Schematic."""

from collections.abc import Sequence
from enum import IntEnum
from types import SimpleNamespace
from typing import Any

import norvelt as nv
from klayout import db as kdb
from klayout import rdbcore as krdb
from norvelt import netlist as nvnet

__all__: list[str] = []

class PROPID(IntEnum):
    """Mapping for GDS properties."""

    NAME = 0
    PURPOSE = 1

qorra_categories: SimpleNamespace

def run_qorra(
    cell: nv.DKCell,
    ref: str | None = None,
    equivalent_ports: dict[str, list[list[str]]] | None = None,
    engine: str | None = None,
) -> krdb.ReportDatabase:
    """Run QORRA using the configured engine.

    The engine is "norvelt" (the built-in comparison of the extracted netlist with
    the reference netlist) or "morvel" (the optional outside engine). When
    `engine` is None it is read from the project settings ("qorra", "engine").

    Args:
        cell: the layout cell to check.
        ref: path of the reference netlist (a *.pic.yml schematic); required by "morvel".
        equivalent_ports: cell name to groups of port names that count as one port
            (built-in comparison only).
        engine: the engine name, or None for the configured one.

    Returns:
        The report database of the differences."""

def _run_morvel_qorra(cell: nv.DKCell, ref: str) -> krdb.ReportDatabase:
    """Run QORRA using the morvel engine."""

def _build_recursive_netlist(ref: str) -> dict[str, Any]:
    """Build a recursive netlist by discovering sub-component schematics."""

def load_ref_netlist(
    ref: str, cell: nv.DKCell, equivalent_ports: dict[str, list[list[str]]] | None = None
) -> nvnet.Netlist:
    """Load reference netlist."""

def optical_qorra(
    cell: nv.DKCell, ref: str | None = None, equivalent_ports: dict[str, list[list[str]]] | None = None
) -> krdb.ReportDatabase:
    """Compare a cell with its reference schematic using the built-in comparison.

    Args:
        cell: the layout cell to check.
        ref: path of the reference schematic; None uses the schematic attached to the cell.
        equivalent_ports: cell name to groups of equivalent port names; None collects
            them from the factories and the cell's hierarchy.

    Returns:
        The report database of the differences."""

def extract_qorra_netlist(
    cell: nv.ProtoTKCell,
    electrical_layers: Sequence[Sequence[Any]] | None = None,
    equivalent_ports: dict[str, list[list[str]]] | None = None,
) -> nvnet.Netlist:
    """Extract the netlist of a layout cell.

    Args:
        cell: the layout cell.
        electrical_layers: connectivity entries, each a sequence of layer specs.
        equivalent_ports: cell name to groups of equivalent port names.

    Returns:
        The netlist of the cell itself."""

def find_unknown_instances(
    rdb: krdb.ReportDatabase, cell: nv.DKCell, ref_netlist: nvnet.Netlist, qorra_netlist: nvnet.Netlist
) -> None:
    """Report the layout instances that the reference netlist does not have."""

def find_missing_instances(
    rdb: krdb.ReportDatabase, cell: nv.DKCell, ref_netlist: nvnet.Netlist, qorra_netlist: nvnet.Netlist
) -> None:
    """Report the reference instances that the layout netlist does not have."""

def find_unknown_nets(
    rdb: krdb.ReportDatabase, cell: nv.DKCell, ref_netlist: nvnet.Netlist, qorra_netlist: nvnet.Netlist
) -> None:
    """Report the layout nets that the reference netlist does not have."""

def find_missing_nets(
    rdb: krdb.ReportDatabase, cell: nv.DKCell, ref_netlist: nvnet.Netlist, qorra_netlist: nvnet.Netlist
) -> None:
    """Report the reference nets that the layout netlist does not have."""

def _add_net_items(
    cell: nv.DKCell, rdb: krdb.ReportDatabase, nets: set[nvnet.Net], cat: krdb.RdbCategory, missing: bool
) -> None:
    """Add one report item per net, with its members' text and arrow markers."""

def double_arrow() -> kdb.DPolygon:
    """Double arrow polygon: two arrows on the x axis whose tips meet at the origin."""

def standard_arrow(length: float = 1.0) -> kdb.DPolygon:
    """Standard arrow polygon pointing along the +x axis.

    Args:
        length: total length of the arrow from base to tip."""
