"""Netlist extraction and the copy of its netlist that `wirepull` returns.

A layout of one pixel cell placed N times on a square grid, generated with
klayout.db: each pixel holds a metal-1 pad with a via up to metal 2 and a
metal-1 strip along its lower edge that meets its neighbours' strips, so the
extracted netlist has N subcircuits of two pins each, a row net per grid row
(joined through the strips) and a column net per grid column (a metal-2 bus of
the top cell over the vias). Labels are left out here (exit_loop.py asks for one).

Measured in one run, each time the best of a few repeats:

- the extraction (`get_l2n`: technology, reading, extraction);
- the copy `wirepull` makes of the extracted netlist (`wirepull` with its
  `get_l2n` handing back the extraction already made);
- KLayout's `Netlist.dup()` of the same netlist, once, up to DUP_UP_TO
  placements (it grows much faster than the number of subcircuits).

Printed: the times, copy / extraction and dup() / copy.
"""

from __future__ import annotations

import math
import tempfile
import time
from pathlib import Path

from klayout import db as kdb

SIZES = (5_000, 20_000, 100_000)
DUP_UP_TO = 20_000  # about 15 s for 20,000 placements
REPEATS = 3
PITCH = 1000  # database units


def write_pixels(path: Path, count: int, *, label: bool = False) -> Path:
    layout = kdb.Layout()
    layout.dbu = 0.001
    m1, via1, m2 = layout.layer(41, 0), layout.layer(44, 0), layout.layer(45, 0)
    pixel = layout.create_cell("PIXEL")
    pixel.shapes(m1).insert(kdb.Box(200, 300, 800, 900))
    pixel.shapes(via1).insert(kdb.Box(400, 500, 600, 700))
    pixel.shapes(m1).insert(kdb.Box(0, 0, PITCH, 100))
    top = layout.create_cell("TOP")
    side = math.ceil(math.sqrt(count))
    for k in range(count):
        i, j = divmod(k, side)
        top.insert(kdb.CellInstArray(pixel.cell_index(), kdb.Trans(i * PITCH, j * PITCH)))
    for i in range(side):
        top.shapes(m2).insert(kdb.Box(i * PITCH + 350, 0, i * PITCH + 650, side * PITCH))
    if label:
        top.shapes(m1).insert(kdb.Text("pad", 500, 50))
    layout.write(str(path))
    return path


def best(fn, repeats: int = REPEATS) -> tuple[float, object]:
    times, result = [], None
    for _ in range(repeats):
        result = None
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main() -> None:
    # Imported here: bench/exit_loop.py's Python control takes write_pixels without the core.
    from brelvane.generic_tech import get_generic_tessaly
    from vantorix.core import wirepull

    get_generic_tessaly().activate()
    extract = wirepull.get_l2n
    with tempfile.TemporaryDirectory() as folder:
        for count in SIZES:
            gds = write_pixels(Path(folder) / f"pixels{count}.gds", count)
            extraction, l2n = best(lambda: extract(gds, include_labels=False))
            netlist = l2n.netlist()
            top = netlist.circuit_by_name("TOP")
            subcircuits = sum(1 for _ in top.each_subcircuit())
            nets = sum(1 for _ in top.each_net())

            wirepull.get_l2n = lambda **kwargs: l2n
            try:
                copying, copy = best(lambda: wirepull.wirepull(gds))
            finally:
                wirepull.get_l2n = extract
            assert copy.to_s() == netlist.to_s()

            line = (
                f"{count:>7} placements ({subcircuits} subcircuits, {nets} top nets): "
                f"extraction {extraction:.3f} s, copy {copying:.3f} s, copy / extraction {copying / extraction:.2f}"
            )
            if count <= DUP_UP_TO:
                duplicating, _ = best(netlist.dup, 1)
                line += f", dup() {duplicating:.2f} s = {duplicating / copying:.0f}x the copy"
            print(line, flush=True)


if __name__ == "__main__":
    main()
