"""The core calls that exits are tried in, with their inputs.

The exit sweep (exit_sweep.py) ends a thread at chosen points of these calls; the benchmark
bench/exit_loop.py loops on them while the main thread exits. Both build them here, so that
the two try the same calls on the same kind of input; each says how large an input it wants.
Every import is made in the builder that needs it: a child imports only what its call does.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable
from pathlib import Path

Calls = dict[str, Callable[[], object]]

# A cell of two placed straights, to freeze; written into a project's package and imported.
TWO_STRAIGHTS = '''
import brelvane as bv


@bv.cell
def two_straights(length: float = 5.0) -> bv.Component:
    """Two straights in a row."""
    c = bv.Component()
    first = c.add_ref(bv.get_component("straight", length=length), name="first")
    second = c.add_ref(bv.get_component("straight", length=length), name="second").connect("o1", first.ports["o2"])
    c.add_port("o1", first.ports["o1"])
    c.add_port("o2", second.ports["o2"])
    return c
'''

# A schematic, and a layout made from it with one straight moved and another one too many:
# the comparison finds a missing net, a missing and an unknown instance.
SCHEMATIC = """\
instances:
  s1: {component: straight, settings: {length: 10}}
  s2: {component: straight, settings: {length: 10}}
  s4: {component: straight}
placements:
  s2: {x: 10}
  s4: {x: 30}
ports:
  o1: s1,o1
nets:
  - {p1: "s1,o2", p2: "s2,o1"}
"""
LAYOUT = SCHEMATIC.replace("s4", "s3").replace("s2: {x: 10}", "s2: {x: 12}")

NETLIST = {
    "instances": {
        "split": {"component": "mmi1x2", "settings": {"gap_mmi": 0.3}},
        "arm": {"component": "straight", "settings": {"length": 20, "cross_section": "rib"}},
    },
    "placements": {"arm": {"x": 20, "y": 1.0}},
    "connections": {"split,o2": "arm,o1"},
    "ports": {"o1": "split,o1", "o2": "arm,o2"},
}


class LayoutSource:
    """A component as the 3D export takes one: it writes its layout."""

    name = "source"

    def __init__(self, layout: object) -> None:
        self.layout = layout

    def write_gds(self, path: object) -> None:
        self.layout.write(str(path))


def technology() -> tuple[object, object]:
    """The generic fabkit's layer stack and layer views."""
    from brelvane.generic_tech import layer_stack, layer_views

    return layer_stack(), layer_views()


def export_3d_calls(layout: object) -> Calls:
    """Both roads of the 3D export of `layout`: the step-by-step parser and to_3D_viewer."""
    from vantorix.core import spatiora

    stack, views = technology()
    source = LayoutSource(layout)

    def steps() -> object:
        parser = spatiora.ParseGDS(layout, spatiora.get_layer_properties(stack, views))
        parser.export_layers()
        by_layer = parser.to_viewer(spatiora.Output.LAYER)
        parser.export_cells()
        by_cell = parser.to_viewer(spatiora.Output.CELL)
        return parser.create_json(by_layer), parser.asdict(by_cell)

    return {
        "steps": steps,
        "to_3D_viewer": lambda: spatiora.to_3D_viewer(source, spatiora.Output.CELL, views, stack, as_dict=True),
    }


def write_lvs(folder: Path) -> tuple[Path, Path]:
    """The schematic and the layout in `folder`: their paths."""
    schematic, layout = folder / "schematic.pic.yml", folder / "layout.pic.yml"
    schematic.write_text(SCHEMATIC)
    layout.write_text(LAYOUT)
    return schematic, layout


def read_layout(layout: Path) -> object:
    """The layout's cell, read in the active fabkit."""
    import brelvane as bv

    from vantorix.core import tessaly

    tessaly.get_tessaly()
    return bv.read.from_yaml(layout)


def lvs_calls(folder: Path) -> Calls:
    """The comparison of the files write_lvs wrote in `folder`, built in."""
    from vantorix.core import qorra

    cell = read_layout(folder / "layout.pic.yml")
    reference = str(folder / "schematic.pic.yml")
    return {"run_qorra": lambda: qorra.run_qorra(cell, ref=reference, engine="norvelt")}


def schema_calls() -> Calls:
    from vantorix.core import schema

    return {
        "get_base_schema": schema.get_base_schema,
        "wirepull_schema": lambda: schema.wirepull_schema(NETLIST),
        "get_ports": lambda: schema.get_ports("mmi1x2"),
    }


def add_two_straights(package: Path) -> Callable[..., object]:
    """The cell of two straights, written into the project's `package` (importable) and put in
    the active fabkit."""
    import brelvane as bv

    from vantorix.core import tessaly

    (package / "frozen.py").write_text(TWO_STRAIGHTS)
    tessaly.get_tessaly()
    cell = importlib.import_module(f"{package.name}.frozen").two_straights
    bv.tessaly.get_active_tessaly().cells["two_straights"] = cell
    return cell


def freeze_calls() -> Calls:
    """Freezing the cell add_two_straights put in the fabkit."""
    from vantorix.core import freeze

    return {
        "freeze": lambda: freeze.freeze("two_straights", length=3.0),
        "freeze_recursive": lambda: freeze.freeze_recursive("two_straights"),
    }


def wirepull_calls(gds: Path) -> Calls:
    from vantorix.core import tessaly, wirepull

    tessaly.get_tessaly()  # the technology comes from the active fabkit
    return {"wirepull": lambda: wirepull.wirepull(str(gds), include_labels=True)}


def shared_calls(printed: Path) -> Calls:
    """The shared helpers that redirect the prints, and the print to the file `printed`."""
    from vantorix.core import shared

    def cli_environment() -> None:
        with shared.cli_environment(no_stdout=True, no_stderr=False):
            print("hidden")

    def ignore_prints() -> None:
        with shared.ignore_prints(stdout=True, stderr=True):
            print("hidden")

    return {
        "cli_environment": cli_environment,
        "ignore_prints": ignore_prints,
        "print_to_file": lambda: shared.print_to_file(str(printed), "printed"),
    }
