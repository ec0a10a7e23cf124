"""3D viewer export against the work it cannot avoid.

Two generated layouts, each written to a GDS file once:

- "mixed": 4 mapped layers, 60 cells, a top with 2,000 single instances and 10
  arrays of 100x100, a cell placing a child 200 times, about 30,000 unique
  outlines of 8 to 128 vertices;
- "chip": a chip of 15,000 cells (150 blocks of 100 cells, each block placed
  4 times; 60,000 placement paths), and "chip x64", the same chip placed 64
  times by the top (3.84 million placement paths);
- "placements": about 23,000 placements and little geometry: 40 leaf cells
  with a box and a 16-gon each, 20 middle cells placing 100 leaves each
  (quarter turns, mirrors), a top with 21,000 single placements and 10 small
  arrays; and four variants, each changing one thing: one of the top's
  placements turned by 45°, or magnified x2, the database unit 0.0005 um, or
  20,000 more placements as 2x1 arrays.

For each, in a fresh process per measurement (peak memory is the process's
resident high-water mark above a process that only imported the libraries):

- floor: KLayout reading the GDS file, Shapely simplifying every unique outline
  (vectorised), and NumPy writing the scene's placement matrices as float32;
  "floor+b64" adds their base64 encoding, the floor of the editor message;
  on "placements" the floor is KLayout's read, the outline extraction (a
  Python loop over the hull points) and the simplification ("floor-extract");
- fast: the scene as `to_3D_viewer` builds it (cell and layer organisation),
  from reading the file to the finished mapping;
- steps: the same scene through the step-by-step parser methods (not run on
  "chip x64", where it takes minutes and gigabytes, nor on the placement
  variants; BENCH_FULL=1 runs them);
- spatiora: the whole entry point for the cell scene, from the component
  writing its file to the editor message (no editor listens).

Prints times (best of a few repeats, the machine is noisy), peak memory and
the ratios fast/floor and steps/fast.
"""

from __future__ import annotations

import json
import math
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPEATS = 3

PROPS = "{(1, 0): TessalyLayer('WG', 0.22, 0.0, '#ff0000'), (2, 0): TessalyLayer('SLAB', 0.09, 0.0, '#ffa500'), " \
        "(41, 0): TessalyLayer('M1', 0.7, 1.2, '#0000ff'), (45, 0): TessalyLayer('M2', 0.7, 2.4, '#00ffff')}"  # fmt: skip
LAYERS = [(1, 0), (2, 0), (41, 0), (45, 0)]


def blank_layout():
    """A layout of 0.001 um units with the mapped layers: (layout, layer indexes)."""
    from klayout import db

    ly = db.Layout()
    ly.dbu = 0.001
    return ly, [ly.layer(*spec) for spec in LAYERS]


def regular(n: int, radius: int, cx: int = 0, cy: int = 0):
    from klayout import db

    return db.Polygon(
        [
            db.Point(
                cx + round(radius * math.cos(2 * math.pi * k / n)), cy + round(radius * math.sin(2 * math.pi * k / n))
            )
            for k in range(n)
        ]
    )


def outline(r: random.Random, cx: int, cy: int):
    n = r.randint(8, 128)
    return regular(n, r.randint(200, 2000), cx, cy)


def mixed(path: Path) -> None:
    from klayout import db

    r = random.Random(1)
    ly, li = blank_layout()
    top = ly.create_cell("top")
    cells = [ly.create_cell(f"cell{i}") for i in range(58)]
    for c in cells:
        for k in range(517):
            c.shapes(li[k % 4]).insert(outline(r, r.randint(-50000, 50000), r.randint(-50000, 50000)))
    holder = ly.create_cell("holder")
    for k in range(200):
        holder.insert(db.CellInstArray(cells[0].cell_index(), db.Trans(k % 4, k % 3 == 0, k * 3000, 0)))
    top.insert(db.CellInstArray(holder.cell_index(), db.Trans(0, 200000)))
    for k in range(2000):
        c = cells[k % len(cells)]
        top.insert(
            db.CellInstArray(
                c.cell_index(), db.Trans(k % 4, k % 7 == 0, r.randint(-(10**6), 10**6), r.randint(-(10**6), 10**6))
            )
        )
    for k in range(10):
        c = cells[(k * 5) % len(cells)]
        top.insert(db.CellInstArray(c.cell_index(), db.Trans(k % 4, k % 2 == 1, 0, -k * 10**7), db.Vector(100000, 0),
                                    db.Vector(0, 100000), 100, 100))  # fmt: skip
    ly.write(str(path))


# What the "placements" variants change of it (each alone).
VARIANTS = {
    "placements": {},
    "placements, one 45° placement": {"angle": 45},
    "placements, one x2 magnification": {"mag": 2},
    "placements, dbu 0.0005": {"dbu": 0.0005},
    "placements, 20,000 extra 2x1 arrays": {"arrays": 20000},
}


def placements(path: Path, angle: float = 0, mag: float = 1, dbu: float = 0.001, arrays: int = 0) -> None:
    from klayout import db

    r = random.Random(3)
    ly, li = blank_layout()
    ly.dbu = dbu
    top = ly.create_cell("top")
    leaves = []
    for k in range(40):
        leaf = ly.create_cell(f"leaf{k}")
        leaf.shapes(li[k % 4]).insert(db.Box(0, 0, 1000 + 10 * k, 500))
        leaf.shapes(li[(k + 1) % 4]).insert(regular(16, 300 + 5 * k))
        leaves.append(leaf)
    mids = []
    for k in range(20):
        mid = ly.create_cell(f"mid{k}")
        for _ in range(100):
            t = db.Trans(r.randint(0, 3), r.random() < 0.5, r.randint(-(10**5), 10**5), r.randint(-(10**5), 10**5))
            mid.insert(db.CellInstArray(r.choice(leaves).cell_index(), t))
        mids.append(mid)
    for j in range(21000):
        child = mids[j % 20] if j % 210 == 0 else r.choice(leaves)
        t = db.Trans(r.randint(0, 3), r.random() < 0.5, r.randint(-(10**7), 10**7), r.randint(-(10**7), 10**7))
        if j == 10500 and (angle or mag != 1):
            t = db.ICplxTrans(mag, angle, False, t.disp.x, t.disp.y)
        top.insert(db.CellInstArray(child.cell_index(), t))
    for _ in range(arrays):
        t = db.Trans(r.randint(0, 3), r.random() < 0.5, r.randint(-(10**7), 10**7), r.randint(-(10**7), 10**7))
        top.insert(db.CellInstArray(r.choice(leaves).cell_index(), t, db.Vector(5000, 0), db.Vector(0, 0), 2, 1))
    for j in range(10):
        top.insert(db.CellInstArray(r.choice(leaves).cell_index(), db.Trans(j % 4, j % 2 == 1, 0, -j * 10**6),
                                    db.Vector(5000, 0), db.Vector(0, 5000), 4, 3))  # fmt: skip
    ly.write(str(path))


def chip(path: Path, copies: int = 8) -> None:
    from klayout import db

    r = random.Random(2)
    ly, li = blank_layout()
    top, chip = ly.create_cell("top"), ly.create_cell("chip")
    for b in range(150):
        block = ly.create_cell(f"block{b}")
        for k in range(99):
            leaf = ly.create_cell(f"leaf{b}_{k}")
            leaf.shapes(li[k % 4]).insert(outline(r, 0, 0))
            leaf.shapes(li[(k + 1) % 4]).insert(db.Box(0, 0, 1000 + k, 500))
            block.insert(db.CellInstArray(leaf.cell_index(), db.Trans(k % 4, False, k * 5000, b)))
        for k in range(4):
            chip.insert(db.CellInstArray(block.cell_index(), db.Trans(k, False, b * 600000, k * 600000)))
    top.insert(
        db.CellInstArray(chip.cell_index(), db.Trans(), db.Vector(10**8, 0), db.Vector(0, 10**8), copies, copies)
    )
    ly.write(str(path))


# One measurement, run in a fresh interpreter; prints JSON {"seconds", "peak_mb", ...}.
MEASURE = r"""
import base64, json, resource, sys, time
import numpy as np, shapely, orjson
from klayout import db
from vantorix.core import spatiora as sp
from vantorix.core.spatiora import Output, ParseGDS, TessalyLayer
kind, path, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
ENCODED = kind == "floor+b64"
EXTRACT = kind == "floor-extract"
props = PROPS
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

def read():
    ly = db.Layout()
    ly.read(path)
    return ly

def floor():
    # timed: reading the file, simplifying every unique outline in one Shapely
    # call, and writing the scene's placement matrices as float32; getting the
    # outlines out of KLayout is timed only by "floor-extract", which writes
    # no matrices
    t = time.perf_counter()
    ly = read()
    spent = time.perf_counter() - t
    t = time.perf_counter()
    rings, owners, count = [], [], 0
    for cell in ly.each_cell():
        for li in ly.layer_indices():
            for shape in cell.shapes(li).each():
                pts = [(p.x / 1000, p.y / 1000) for p in shape.polygon.each_point_hull()]
                rings.extend(pts)
                owners.extend([count] * len(pts))
                count += 1
    coords, index = np.array(rings), np.array(owners)
    if not EXTRACT:
        t = time.perf_counter()
    polys = shapely.polygons(shapely.linearrings(coords, indices=index))
    shapely.simplify(polys, 0.01, preserve_topology=True)
    if not EXTRACT:
        matrices = np.zeros((MATRICES, 6), dtype=np.float64).astype(np.float32)
        if ENCODED:
            base64.b64encode(matrices.tobytes())
    return spent + time.perf_counter() - t

def fast(output):
    return sp._fast_scene(read(), props, output, as_dict=True)

def steps(output):
    p = ParseGDS(read(), props)
    (p.export_cells if output == Output.CELL else p.export_layers)(combine=True)
    return p.asdict(p.to_viewer(output))

def message():
    # the whole entry point; the fabkit is this layout's, the component copies
    # the file, and no editor listens (the message is made, then dropped)
    import shutil, types
    from brelvane import technology as bvt
    from norvelt import LayerEnum

    class Layer(LayerEnum):
        WG = (1, 0)
        SLAB = (2, 0)
        M1 = (41, 0)
        M2 = (45, 0)

    stack = bvt.LayerStack({n: bvt.LayerLevel(bvt.LogicalLayer(m), thickness=0.5, zmin=1.0)
                            for n, m in Layer.__members__.items()})
    views = bvt.LayerViews([bvt.LayerView(n, m, "#ff0000") for n, m in Layer.__members__.items()])
    fab = types.SimpleNamespace(layer_stack=stack, layer_views=views)
    sp.vtx_tessaly = types.SimpleNamespace(get_tessaly=lambda: fab)

    class Source:
        name = "bench"

        def write_gds(self, target):
            shutil.copyfile(path, target)

    return sp.spatiora(Source(), Output.CELL)

run = {
    "floor": floor,
    "floor+b64": floor,
    "floor-extract": floor,
    "fast-cell": lambda: fast(Output.CELL),
    "fast-layer": lambda: fast(Output.LAYER),
    "steps-cell": lambda: steps(Output.CELL),
    "steps-layer": lambda: steps(Output.LAYER),
    "spatiora": message,
}[kind]
best = None
for _ in range(repeats):
    t = time.perf_counter()
    result = run()
    elapsed = result if kind.startswith("floor") else time.perf_counter() - t
    del result
    best = elapsed if best is None else min(best, elapsed)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": best, "peak_mb": (peak - base) / 1024}))
"""


def matrices_of(path: Path) -> int:
    """Placement matrices of the cell scene (one per placement path and layer leaf)."""
    code = (
        "import sys; from klayout import db; from vantorix.core import spatiora as sp; "
        "from vantorix.core.spatiora import Output, TessalyLayer; "
        f"ly = db.Layout(); ly.read(sys.argv[1]); s = sp._fast_scene(ly, {PROPS}, Output.CELL, as_dict=True)\n"
        "def walk(n):\n"
        "    t = 0\n"
        "    for p in n.get('parts', []):\n"
        "        t += len(p['shape']['matrices']) // 6 if 'shape' in p else walk(p)\n"
        "    return t\n"
        "print(walk(s))"
    )
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, check=True)
    return int(out.stdout)


def measure(kind: str, path: Path, matrices: int, repeats: int = REPEATS) -> dict:
    code = MEASURE.replace("PROPS", PROPS).replace("MATRICES", str(matrices))
    out = subprocess.run([sys.executable, "-c", code, kind, str(path), str(repeats)], capture_output=True, text=True)
    if out.returncode:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else f"exit {out.returncode}"}
    return json.loads(out.stdout)


def show(name: str, result: dict, floor: dict | None = None, fast: dict | None = None) -> None:
    if "error" in result:
        print(f"  {name:<12} failed: {result['error']}")
        return
    line = f"  {name:<12} {result['seconds']:8.4f} s  peak {result['peak_mb']:8.1f} MB"
    if floor:
        line += f"   x{result['seconds'] / floor['seconds']:.2f} of the floor"
    if fast:
        line += f"   x{result['seconds'] / fast['seconds']:.1f} of fast"
    print(line)


def main() -> int:
    full = os.environ.get("BENCH_FULL") == "1"
    with tempfile.TemporaryDirectory() as tmp:
        cases = (
            ("mixed", mixed, True),
            ("chip", lambda p: chip(p, 1), True),
            ("chip x64", chip, full),
            *((name, lambda p, v=variant: placements(p, **v), True) for name, variant in VARIANTS.items()),
        )
        for name, build, steps in cases:
            path = Path(tmp) / f"{''.join(c for c in name if c.isalnum())}.gds"
            t = time.perf_counter()
            build(path)
            matrices = matrices_of(path)
            print(f"{name}: {path.stat().st_size / 1e6:.1f} MB GDS, {matrices} placement matrices in the cell scene "
                  f"(generated in {time.perf_counter() - t:.1f} s)")  # fmt: skip
            if name.startswith("placements"):
                floor = measure("floor-extract", path, matrices, repeats=7)
                show("floor", floor)
                for kind in ("fast-cell", "fast-layer"):
                    show(kind, measure(kind, path, matrices, repeats=7), floor=floor)
                if name == "placements" or full:
                    for kind in ("steps-cell", "steps-layer"):
                        show(kind, measure(kind, path, matrices, repeats=1))
                continue
            floor = measure("floor", path, matrices)
            show("floor", floor)
            encoded = measure("floor+b64", path, matrices)
            show("floor+b64", encoded)
            fast = {}
            for kind in ("fast-cell", "fast-layer", "spatiora"):
                fast[kind] = measure(kind, path, matrices)
                show(kind, fast[kind], floor=encoded if kind == "spatiora" else floor)
            if steps:
                for kind in ("steps-cell", "steps-layer"):
                    show(kind, measure(kind, path, matrices, repeats=1), fast=fast["fast-" + kind.split("-")[1]])
            else:
                print("  steps        skipped (BENCH_FULL=1 runs them)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
