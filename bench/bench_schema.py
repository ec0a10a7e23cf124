"""Netlist schema of a large fabkit: time per call beside the cost of reading the cells' signatures.

A fabkit of 500 cells with 10 parameters each (annotated, unannotated, annotations as
text, cross-sections) is generated. Measured in one run: `get_base_schema()`,
`wirepull_schema` of a netlist of 200 instances, and `inspect.signature` over the
same 500 cells, the floor of any schema built from signatures.
"""

from __future__ import annotations

import importlib
import inspect
import sys
import tempfile
import textwrap
import time
import types
from pathlib import Path

from brelvane.cross_section import CrossSection, Section
from vantorix.core import schema

CELLS = 500
INSTANCES = 200
ROUNDS = 7

BODY = """
def cell_{i}(
    length: float = {i}.5,
    width: int = 2,
    flag: bool = True,
    name: str = "wg{i}",
    gap=0.2,
    label="text",
    size: tuple[float, float] = (10.0, 20.0),
    radius: float | None = None,
    cross_section: str = "{xs}",
    layer: str = "M{layer}",
    info=None,
):
    return Component(cell_{i}.__name__)
"""

HEADER = """
from types import SimpleNamespace


def Component(name):
    ports = [SimpleNamespace(name=f"o{{n}}", orientation=90 * n) for n in range(4)]
    return SimpleNamespace(name=name, ports=ports)
"""


def write_cells(folder: Path) -> dict:
    """Two modules of cells: plain annotations, and annotations kept as text."""
    sources = {
        "bench_cells_plain": HEADER,
        "bench_cells_text": "from __future__ import annotations\n" + HEADER,
    }
    for i in range(CELLS):
        module = "bench_cells_plain" if i % 2 else "bench_cells_text"
        sources[module] += BODY.format(i=i, xs=("strip", "rib", "unknown")[i % 3], layer=i % 3)
    for module, text in sources.items():
        (folder / f"{module}.py").write_text(textwrap.dedent(text))
    sys.path.insert(0, str(folder))
    cells = {}
    for module in sources:
        loaded = importlib.import_module(module)
        cells.update({n: f for n, f in vars(loaded).items() if n.startswith("cell_")})
    return cells


def best(fn, rounds: int = ROUNDS) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        cells = write_cells(Path(folder))
        strip = CrossSection(sections=(Section(width=0.5, layer="WG"),))

        def rib() -> CrossSection:
            return CrossSection(sections=(Section(width=0.5, layer="WG"), Section(width=6.0, layer="SLAB")))

        kit = types.SimpleNamespace(
            name="bench",
            cells=cells,
            cross_sections={"strip": strip, "rib": rib},
            get_component=lambda name, **settings: cells[name](**settings),
        )
        schema.get_tessaly = lambda: kit
        names = sorted(cells)
        netlist = {"instances": {f"i{n}": {"component": names[n % len(names)]} for n in range(INSTANCES)}}

        functions = list(cells.values())
        floor = best(lambda: [inspect.signature(f) for f in functions])
        base = best(schema.get_base_schema)
        per_netlist = best(lambda: schema.wirepull_schema(netlist))

    print(f"fabkit of {CELLS} cells x 10 parameters (best of {ROUNDS})")
    print(f"  inspect.signature over the cells (floor): {floor * 1e3:8.2f} ms")
    print(f"  get_base_schema():                        {base * 1e3:8.2f} ms   {base / floor:5.2f}x the floor")
    print(
        f"  wirepull_schema({INSTANCES} instances):         {per_netlist * 1e3:8.2f} ms   "
        f"{per_netlist / floor:5.2f}x the floor"
    )
    print(f"  per cell: {base / CELLS * 1e6:.1f} us (signature alone {floor / CELLS * 1e6:.1f} us)")


if __name__ == "__main__":
    main()
