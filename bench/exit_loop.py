"""Exits while a daemon thread loops on a core call: how many keep their own exit code.

A user's program whose daemon thread keeps calling into the core while the main thread
exits with a code of its own. For each row, RUNS fresh child interpreters (the one this
script runs under, default allocator): each prepares the row's input once in a folder of
its own (a project on the generic fabkit, a SPICE text, a layout, a GDS file...), calls
the row's calls once, starts a daemon thread calling them over and over, lets it run for a
short moment (spread over MIN_DELAY_S..MAX_DELAY_S from one child to the next, so the exits
land at different points of the calls) and exits with EXIT_CODE. The interpreter ends the
looping thread at exit; a sound run keeps EXIT_CODE and writes nothing to stderr.

Rows (each "row" loops on all its calls in turn; "row:call" on one of them):

    spice     SPICE import of 10,000 instance lines (parse_oc_spice)
    3d        3D export of 2,000 boxes, both roads (the step-by-step parser, to_3D_viewer)
    lvs       layout versus schematic with differences (run_qorra, built-in comparison)
    schema    get_base_schema, wirepull_schema, get_ports
    freeze    freeze, freeze_recursive of a cell of two placed straights
    wirepull  netlist extraction of a GDS of 400 placements
    shared    cli_environment, ignore_prints, print_to_file

and the controls, the same kind of work written in Python (spice-py: the import's Python
transcription in tests/reference; the others: the work done with the same libraries from
Python), which tell the interpreter's own share. shapely-py is apart: what the 3D export asks
of Shapely (outline simplification one by one and all at once), whose own exits a looping
thread can kill without the core, so 3d-py leaves it out.

Printed, one line per row: exits killed by a signal (and which), exits with another code,
hangs (no exit within --timeout seconds), exits with anything on stderr, sound exits, and
for the unsound ones the call the loop was in when the main thread exited.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/exit_loop.py              # 20 per row
    PYTHONPATH=build/dev/stage .venv/bin/python bench/exit_loop.py --runs 100 --rows spice,3d
    ... --stderr         also prints the end of the first stderr of each row
    ... --faulthandler   children run with -X faulthandler: a killed one says where
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import io
import logging
import mmap
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import warnings
from collections.abc import Callable
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The calls and their inputs are the exit sweep's, in tests/ (the benchmarks take the SPICE
# generator from tests/reference the same way); the pixels' layout is bench_wirepull's.
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "reference")]
import exit_calls  # noqa: E402
from exit_calls import Calls  # noqa: E402

EXIT_CODE = 7
# The default allocator, no fault handler unless asked for, no editor to talk to.
UNSET = ("PYTHONMALLOC", "PYTHONFAULTHANDLER", "PYTHONDEVMODE", "VTX_WS_PORT")
CALLING = "calling"
CALLING_SIZE = 64
MIN_DELAY_S = 0.02
MAX_DELAY_S = 0.5

# ---------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------

FREEZE_KEYS = ["instances", "connections", "ports", "placements", "routes", "nets"]
PIXELS = 400
BOXES = 2000


def enter(folder: Path) -> None:
    """A project on the generic fabkit in `folder`, current and importable; logs to stdout."""
    (folder / "loop").mkdir(parents=True)
    (folder / "loop" / "__init__.py").write_text("")
    (folder / "pyproject.toml").write_text('[project]\nname = "loop"\n\n[tool.vantorix]\nname = "loop"\n')
    (folder / "tmp").mkdir()
    os.chdir(folder)
    os.environ["VTX_PROJECT_DIR"] = str(folder)
    sys.path.insert(0, str(folder))
    tempfile.tempdir = str(folder / "tmp")
    # Expected warnings and log lines out of stderr: it should hold only what a dying exit says.
    warnings.simplefilter("ignore")
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, force=True)


def boxes_layout() -> object:
    """BOXES boxes of differing sizes on three layers: half in the top cell, half in ten
    cells placed by it."""
    from klayout import db

    rnd = random.Random(1)
    layout = db.Layout()
    layout.dbu = 0.001
    layers = [layout.layer(*spec) for spec in [(1, 0), (41, 0), (45, 0)]]
    top = layout.create_cell("top")
    children = [layout.create_cell(f"child{k}") for k in range(10)]
    for k in range(BOXES):
        cell = top if k % 2 == 0 else children[k % 10]
        x, y = rnd.randint(-50_000, 50_000), rnd.randint(-50_000, 50_000)
        cell.shapes(layers[k % 3]).insert(db.Box(x, y, x + rnd.randint(100, 5000), y + rnd.randint(100, 5000)))
    for k, child in enumerate(children):
        top.insert(db.CellInstArray(child.cell_index(), db.Trans(k % 4, k % 3 == 0, k * 200_000, 0)))
    return layout


def outlines_of(ly: object) -> tuple[list[tuple[tuple[float, float], ...]], list[dict[str, object]]]:
    """The layout's distinct outlines (um) and its cells: outline numbers per layer, placements."""
    outlines: dict[tuple[tuple[float, float], ...], int] = {}
    cells = []
    for cell in ly.each_cell():
        polygons: dict[str, list[int]] = {}
        for index in ly.layer_indexes():
            info = ly.get_info(index)
            for shape in cell.shapes(index).each():
                hull = tuple((p.x * ly.dbu, p.y * ly.dbu) for p in shape.polygon.each_point_hull())
                polygons.setdefault(f"{info.layer}/{info.datatype}", []).append(
                    outlines.setdefault(hull, len(outlines))
                )
        children = [[inst.cell_index, inst.dcplx_trans.to_s()] for inst in cell.each_inst()]
        cells.append({"name": cell.name, "polygons": polygons, "references": children})
    return list(outlines), cells


def pixels(folder: Path) -> Path:
    """PIXELS placements of bench_wirepull's pixel cell, and a label."""
    from bench_wirepull import write_pixels

    return write_pixels(folder / "pixels.gds", PIXELS, label=True)


def spice_text() -> str:
    import netquill_gen

    return netquill_gen.spice_text(10_000, 30, seed=1)


# ---------------------------------------------------------------------------
# Rows: each prepares its input in the child and returns its calls by name
# ---------------------------------------------------------------------------

ROWS: dict[str, Callable[[Path], Calls]] = {}


def row(name: str) -> Callable[[Callable[[Path], Calls]], Callable[[Path], Calls]]:
    def register(prepare: Callable[[Path], Calls]) -> Callable[[Path], Calls]:
        ROWS[name] = prepare
        return prepare

    return register


@row("spice")
def spice(folder: Path) -> Calls:
    from vantorix.core import netquill

    text = spice_text()
    return {"parse_oc_spice": lambda: netquill.parse_oc_spice(io.StringIO(text), w0=3.0)}


@row("3d")
def export_3d(folder: Path) -> Calls:
    return exit_calls.export_3d_calls(boxes_layout())


@row("lvs")
def lvs(folder: Path) -> Calls:
    exit_calls.write_lvs(folder)
    return exit_calls.lvs_calls(folder)


@row("schema")
def schema_calls(folder: Path) -> Calls:
    return exit_calls.schema_calls()


@row("freeze")
def freeze_calls(folder: Path) -> Calls:
    exit_calls.add_two_straights(folder / "loop")
    return exit_calls.freeze_calls()


@row("wirepull")
def wirepull_calls(folder: Path) -> Calls:
    return exit_calls.wirepull_calls(pixels(folder))


@row("shared")
def shared_calls(folder: Path) -> Calls:
    return exit_calls.shared_calls(folder / "printed" / "value.txt")


# --- the controls: the same kind of work from Python ------------------------------------


@row("spice-py")
def spice_py(folder: Path) -> Calls:
    text = spice_text()
    import netquill_reference  # beside the text generator

    return {"parse_oc_spice": lambda: netquill_reference.parse_oc_spice(io.StringIO(text), w0=3.0)}


@row("3d-py")
def export_3d_py(folder: Path) -> Calls:
    import json

    from klayout import db

    layout = boxes_layout()
    gds = folder / "boxes.gds"

    def scene(ly: object) -> str:
        outlines, cells = outlines_of(ly)
        return json.dumps({"instances": [list(o) for o in outlines], "cells": cells}, indent=2)

    def fast() -> str:
        layout.write(str(gds))
        read = db.Layout()
        read.read(str(gds))
        return scene(read)

    return {"steps": lambda: scene(layout), "to_3D_viewer": fast}


@row("shapely-py")
def shapely_py(folder: Path) -> Calls:
    """What both roads of the 3D export ask of Shapely: the outlines simplified one by one
    (the step-by-step parser) and all at once (to_3D_viewer)."""
    import numpy as np
    import shapely

    outlines, _ = outlines_of(boxes_layout())

    def one_by_one() -> list[object]:
        return [list(shapely.Polygon(o).simplify(0.01, True).exterior.coords) for o in outlines]

    def all_at_once() -> tuple[object, object]:
        xy = np.array([p for o in outlines for p in o], dtype=float)
        owner = np.repeat(np.arange(len(outlines)), [len(o) for o in outlines])
        rings = shapely.linearrings(xy, indices=owner)
        simple = shapely.simplify(shapely.polygons(rings), 0.01, preserve_topology=True)
        return shapely.get_coordinates(shapely.get_exterior_ring(simple), return_index=True)

    return {"one_by_one": one_by_one, "all_at_once": all_at_once}


@row("lvs-py")
def lvs_py(folder: Path) -> Calls:
    import yaml
    from klayout import rdbcore as krdb

    schematic, layout = exit_calls.write_lvs(folder)
    cell = exit_calls.read_layout(layout)

    def compare() -> object:
        copy = cell.dup()
        try:
            reference = yaml.safe_load(schematic.read_text())
            rdb = krdb.ReportDatabase(f"Diff - {cell.name}")
            rdb_cell = rdb.create_cell(copy.name)
            unknown = rdb.create_category("Unknown Instances")
            missing = rdb.create_category("Missing Instances")
            names = {inst.name: inst for inst in copy.insts}
            for name in sorted(set(names) - set(reference["instances"])):
                item = rdb.create_item(rdb_cell, unknown)
                item.add_value(f"Instance {name!r} is not present in the reference netlist")
                item.add_value(names[name].dbbox().to_s())
            for name in sorted(set(reference["instances"]) - set(names)):
                rdb.create_item(rdb_cell, missing).add_value(f"Instance {name!r} not found in the netlist")
            return rdb
        finally:
            copy.delete()

    return {"run_qorra": compare}


@row("schema-py")
def schema_py(folder: Path) -> Calls:
    import inspect

    from vantorix.core import tessaly

    kit = tessaly.get_tessaly()

    def setting(parameter: inspect.Parameter) -> dict[str, object]:
        default = parameter.default
        kind = {bool: "boolean", int: "number", float: "number", str: "string"}.get(type(default))
        return {"description": parameter.name, **({"type": kind, "default": default} if kind else {})}

    def base_schema() -> dict[str, object]:
        cells = {}
        for name, cell in sorted(kit.cells.items()):
            parameters = inspect.signature(cell).parameters.values()
            cells[name] = {"properties": {"settings": {"properties": {p.name: setting(p) for p in parameters}}}}
        return {"type": "object", "properties": {"instances": {"allOf": list(cells.values())}}}

    def netlist_schema() -> dict[str, object]:
        used = {instance["component"] for instance in exit_calls.NETLIST["instances"].values()}
        return {n: inspect.signature(kit.cells[n]).parameters.keys() for n in sorted(used)}

    def ports() -> dict[str, str]:
        component = kit.get_component("mmi1x2")
        return {p.name: "in" if (p.orientation or 0) % 360 == 180 else "out" for p in component.ports}

    return {"get_base_schema": base_schema, "wirepull_schema": netlist_schema, "get_ports": ports}


@row("freeze-py")
def freeze_py(folder: Path) -> Calls:
    cell = exit_calls.add_two_straights(folder / "loop")

    def freeze(**options: object) -> dict[str, object]:
        netlist = cell(length=3.0).wirepull(**options)
        for kind, found in (netlist.get("warnings") or {}).items():
            for what, text in found.items():
                logging.getLogger("vantorix").warning(f"{kind} {what}: {text}")
        return {key: netlist.get(key, {}) for key in FREEZE_KEYS}

    return {"freeze": freeze, "freeze_recursive": lambda: cell().wirepull(recursive=True)}


@row("wirepull-py")
def wirepull_py(folder: Path) -> Calls:
    from klayout import db

    gds = pixels(folder)

    def extract() -> object:
        layout = db.Layout()
        layout.read(str(gds))
        l2n = db.LayoutToNetlist(db.RecursiveShapeIterator(layout, layout.top_cell(), []))
        m1, via1, m2 = (l2n.make_layer(layout.layer(*spec), name) for spec, name in
                        [((41, 0), "m1"), ((44, 0), "via1"), ((45, 0), "m2")])  # fmt: skip
        labels = l2n.make_text_layer(layout.layer(41, 0), "labels")
        for layer in (m1, via1, m2):
            l2n.connect(layer)
        l2n.connect(m1, via1)
        l2n.connect(via1, m2)
        l2n.connect(m1, labels)
        l2n.extract_netlist()
        return l2n.netlist().to_s()

    return {"wirepull": extract}


@row("shared-py")
def shared_py(folder: Path) -> Calls:
    import contextlib

    def quiet(stdout: bool, stderr: bool) -> contextlib.ExitStack:
        stack = contextlib.ExitStack()
        null = stack.enter_context(open(os.devnull, "w"))  # noqa: SIM115
        if stdout:
            stack.enter_context(contextlib.redirect_stdout(null))
        if stderr:
            stack.enter_context(contextlib.redirect_stderr(null))
        return stack

    def cli_environment() -> None:
        with warnings.catch_warnings(), quiet(True, False):
            warnings.simplefilter("ignore")
            print("hidden")

    def ignore_prints() -> None:
        with quiet(True, True):
            print("hidden")

    printed = folder / "printed" / "value.txt"

    def print_to_file() -> None:
        printed.parent.mkdir(parents=True, exist_ok=True)
        with printed.open("w") as f:
            print("printed", file=f)

    return {"cli_environment": cli_environment, "ignore_prints": ignore_prints, "print_to_file": print_to_file}


# ---------------------------------------------------------------------------
# The child: prepare, loop on a daemon thread, exit
# ---------------------------------------------------------------------------


def child(spec: str, folder: Path, delay: float, first: int) -> None:
    name, _, only = spec.partition(":")
    enter(folder)
    calls = ROWS[name](folder)
    chosen = [(only, calls[only])] if only else list(calls.items())
    # Children start the loop at different calls: a long first call would hide the others.
    first %= len(chosen)
    chosen = chosen[first:] + chosen[:first]
    for _, call in chosen:  # once, so that imports and caches are done before the loop
        call()
    # The call the loop is in, for the parent to read if the exit dies.
    with open(folder / CALLING, "wb") as f:
        f.write(bytes(CALLING_SIZE))
    with open(folder / CALLING, "r+b") as f:
        calling = mmap.mmap(f.fileno(), CALLING_SIZE)
    labels = [(n.encode() + bytes(CALLING_SIZE))[:CALLING_SIZE] for n, _ in chosen]

    def loop() -> None:
        while True:
            for label, (_, call) in zip(labels, chosen, strict=True):
                calling[:] = label
                call()

    threading.Thread(target=loop, daemon=True).start()
    time.sleep(delay)
    sys.exit(EXIT_CODE)


# ---------------------------------------------------------------------------
# The parent: children per row, counted
# ---------------------------------------------------------------------------


def run_one(spec: str, k: int, folder: Path, delay: float, timeout: float, faulthandler: bool) -> tuple[str, str, str]:
    """(status, stderr, call the loop was in) of one child; status "exit N", "signal NAME" or "hang"."""
    env = {key: value for key, value in os.environ.items() if key not in UNSET}
    command = [sys.executable, *(["-X", "faulthandler"] if faulthandler else []), __file__]
    command += ["--child", spec, "--folder", str(folder), "--delay", f"{delay:.4f}", "--first", str(k)]
    try:
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, timeout=timeout)
        status = f"exit {done.returncode}"
        if done.returncode < 0:
            status = f"signal {signal.Signals(-done.returncode).name}"
        stderr = done.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as hung:
        status, stderr = "hang", (hung.stderr or b"").decode(errors="replace")
    try:
        call = (folder / CALLING).read_bytes().rstrip(b"\0").decode()
    except OSError:
        call = ""
    shutil.rmtree(folder, ignore_errors=True)
    return status, stderr, call


def measure(spec: str, args: argparse.Namespace, scratch: Path) -> list[tuple[str, str, str]]:
    rnd = random.Random(f"{spec}-{args.seed}")
    # One delay in each of RUNS equal slices of the range, shuffled: exits spread over it.
    delays = [MIN_DELAY_S + (MAX_DELAY_S - MIN_DELAY_S) * (k + rnd.random()) / args.runs for k in range(args.runs)]
    rnd.shuffle(delays)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = [
            pool.submit(
                run_one, spec, k, scratch / f"{spec.replace(':', '-')}-{k}", delay, args.timeout, args.faulthandler
            )
            for k, delay in enumerate(delays)
        ]
        return [f.result() for f in futures]


def line(spec: str, results: list[tuple[str, str, str]]) -> str:
    signals = collections.Counter(s.split()[1] for s, _, _ in results if s.startswith("signal"))
    killed = sum(signals.values())
    other = sum(s.startswith("exit") and s != f"exit {EXIT_CODE}" for s, _, _ in results)
    hangs = sum(s == "hang" for s, _, _ in results)
    noisy = sum(bool(err.strip()) for _, err, _ in results)
    sound = sum(s == f"exit {EXIT_CODE}" and not err.strip() for s, err, _ in results)
    unsound = collections.Counter(c or "preparing" for s, err, c in results if s != f"exit {EXIT_CODE}" or err.strip())
    named = ", ".join(f"{n} {c}" for n, c in sorted(signals.items()))
    where = ", ".join(f"{n} {c}" for n, c in sorted(unsound.items()))
    return (
        f"{spec:<28} {len(results):>5} {killed:>7} {other:>6} {hangs:>6} {noisy:>7} {sound:>6}"
        + (f"  {named}" if named else "")
        + (f"; in {where}" if where else "")
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20, help="children per row (default 20)")
    parser.add_argument("--jobs", type=int, default=4, help="children at a time (default 4)")
    parser.add_argument("--rows", default=",".join(ROWS), help="rows to run, comma-separated (row or row:call)")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before a child counts as hung")
    parser.add_argument("--seed", type=int, default=0, help="seed of the delays")
    parser.add_argument("--stderr", action="store_true", help="print the end of the first stderr of each row")
    parser.add_argument("--faulthandler", action="store_true", help="children run with -X faulthandler")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--folder", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--delay", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--first", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.folder, args.delay, args.first)
        return 0

    specs = [s.strip() for s in args.rows.split(",") if s.strip()]
    for spec in specs:
        name = spec.partition(":")[0]
        if name not in ROWS:
            parser.error(f"unknown row {name!r}; rows: {', '.join(ROWS)}")
    version = ".".join(map(str, sys.version_info[:3]))
    print(f"Python {version} ({sys.executable}); exit code {EXIT_CODE}; delays {MIN_DELAY_S}-{MAX_DELAY_S} s")
    print(f"{'row':<28} {'runs':>5} {'killed':>7} {'other':>6} {'hangs':>6} {'stderr':>7} {'sound':>6}")
    with tempfile.TemporaryDirectory(prefix="exit-loop-") as scratch:
        for spec in specs:
            results = measure(spec, args, Path(scratch))
            print(line(spec, results), flush=True)
            if args.stderr:
                first = next((err for _, err, _ in results if err.strip()), "")
                if first:
                    print(textwrap.indent("\n".join(first.strip().splitlines()[-8:]), "    "), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
