"""Components from schematic files and GDS files."""

from __future__ import annotations

from os import PathLike
from pathlib import Path

import yaml
from klayout import db as kdb
from norvelt import kcl

from brelvane.component import Component
from brelvane.tessaly import get_active_tessaly


def from_yaml(path: str | PathLike[str]) -> Component:
    """Build a component from a `*.pic.yml` schematic: instances, placements and ports.

    Instances are cells of the active fabkit. The file is read with the safe
    loader, so tags that would construct Python objects are refused.
    """
    path = Path(path)
    netlist = yaml.safe_load(path.read_text())
    if not isinstance(netlist, dict):
        raise ValueError(f"{path.name}: a schematic must be a mapping, not {type(netlist).__name__}.")
    tessaly = get_active_tessaly()
    placements = netlist.get("placements") or {}
    c = Component()
    refs = {}
    for name, instance in (netlist.get("instances") or {}).items():
        if isinstance(instance, str):
            component, settings = instance, {}
        else:
            component, settings = instance["component"], instance.get("settings") or {}
        p = placements.get(name) or {}
        trans = kdb.DCplxTrans(
            1.0,
            float(p.get("rotation", 0)),
            bool(p.get("mirror", False)),
            float(p.get("x", 0)),
            float(p.get("y", 0)),
        )
        refs[name] = c.add_ref(tessaly.get_component(component, **settings), name=name, trans=trans)
    for port_name, target in (netlist.get("ports") or {}).items():
        instance, _, port = str(target).partition(",")
        if instance not in refs:
            raise ValueError(f"{path.name}: port {port_name!r} names unknown instance {instance!r}.")
        c.add_port(port_name, refs[instance].ports[port])
    return c


def import_gds(gdspath: str | PathLike[str]) -> Component:
    """A component holding the top cell of a GDS file (with its ports and settings if stored)."""
    source = kdb.Layout()
    source.read(str(gdspath))
    tops = source.top_cells()
    if len(tops) != 1:
        raise ValueError(f"{Path(gdspath).name} has {len(tops)} top cells, expected one.")
    top = tops[0]
    c = Component(top.name)
    c.kdb_cell.copy_tree(top)
    c.kdb_cell.copy_meta_info(top)
    c.base.load_meta()
    for idx in c.kdb_cell.called_cells():
        if idx not in kcl.tkcells:
            kcl.register_cell(kcl.cell(idx))
    return c
