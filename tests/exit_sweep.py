"""Ends a thread inside a core call at chosen points, the way the interpreter ends one at exit.

On 3.11-3.13 the interpreter ends a thread still running at exit where the thread next asks
for the GIL back, by unwinding its stack without the GIL. This script runs one core call (a
scenario) on a daemon thread of a forked child and parks the thread (exit_rows.Parking) at
its N-th profile event (a Python function's start or return, a C call's start or return:
the points where a thread asks for the GIL back). The main thread then exits, and the
interpreter's teardown lets the thread go on: it asks for the GIL back at exactly its point
and is ended there.

    python exit_sweep.py prepare PROJECT
    python exit_sweep.py sweep PROJECT POINTS JOBS SCENARIO...
    python exit_sweep.py run SCENARIO PROJECT N1,N2,... [JOBS]

`prepare` writes the project every scenario copies. `sweep` counts each scenario's profile
events in a child (count_events: each event, and whether a core frame is on the thread's
stack there, found from its native stack), chooses POINTS of them ("all", or a number:
chosen_points) and ends the call at each in a child of its own, JOBS children at a time;
`run` ends one scenario at the points given. Both print a JSON line per scenario counted
(its events and points) and per point: the child's exit status, its stderr and its report
(exit_rows: "woken", then "ended"). A sound child exits with EXIT_CODE, writes nothing to
stderr and reports both; a child whose thread stops at another event than the count saw
there says so on stderr. Run it with PYTHONMALLOC=debug, so that an object freed without
the GIL aborts the child at once, and PYTHONHASHSEED=0, so that every child takes the same
road as the count.
"""

from __future__ import annotations

import atexit
import ctypes
import gc
import json
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import types
import warnings
from collections.abc import Callable
from pathlib import Path

import exit_calls
from exit_rows import Parking

EXIT_CODE = 3
# What a point ended soundly leaves: its exit code, nothing on stderr, its thread woken and ended.
SOUND = (f"exit {EXIT_CODE}", "", "woken\nended\n")
# Not reached in a sound run: the limit of a hang.
CHILD_WAIT_S = 120.0
# The SPICE text generator the benchmark and the tests share.
sys.path.insert(0, str(Path(__file__).with_name("reference")))

CELLS = '''
import brelvane as bv
import klayout.db as kdb
from brelvane.generic_tech import make_tessaly  # noqa: F401


@bv.cell
def box(width: float = 1.0) -> bv.Component:
    """A box."""
    c = bv.Component()
    c.add_polygon(kdb.DBox(0, 0, width, 1), "WG")
    return c


@bv.cell
def broken() -> bv.Component:
    """A cell whose factory fails."""
    raise ValueError("broken on purpose")


@bv.cell
def interrupted() -> bv.Component:
    """A cell whose build a Ctrl-C breaks off."""
    raise KeyboardInterrupt
'''

MODULE = """
import json

VALUE = json.dumps({"answer": 42})


def twice(x):
    return [x, x]
"""

PARTIALS = """
from functools import partial

from sweep.cells import box

narrow_box = partial(box, width=0.5)


def local():
    wide_box = partial(box, width=2.0)  # not a global definition
    return wide_box


wide_box = partial(box, width=2.0)
"""


# ---------------------------------------------------------------------------
# The scenarios: each prepares its call in the child and returns it
# ---------------------------------------------------------------------------

SCENARIOS: dict[str, Callable[[Path], Callable[[], object]]] = {}


def scenario(function: Callable[[Path], Callable[[], object]]) -> Callable[[Path], Callable[[], object]]:
    SCENARIOS[function.__name__] = function
    return function


@scenario
def register_cells(project: Path) -> Callable[[], object]:
    from vantorix.core import tessaly

    (project / "sweep" / "extra.py").write_text(CELLS.replace("box", "other_box"))
    return tessaly.register_cells


@scenario
def build_a_cell(project: Path) -> Callable[[], object]:
    from vantorix.core import build

    ready_to_build()
    return lambda: build.build_by_names("box")


@scenario
def build_a_failing_cell(project: Path) -> Callable[[], object]:
    from vantorix.core import build

    ready_to_build()
    return lambda: build.build_by_names("broken")


@scenario
def build_broken_off(project: Path) -> Callable[[], object]:
    from vantorix.core import build

    ready_to_build()
    return lambda: build.build_by_names("box", "interrupted", "broken")


@scenario
def load_celdex(project: Path) -> Callable[[], object]:
    from vantorix.core import celdex

    return celdex.load_celdex


@scenario
def save_celdex(project: Path) -> Callable[[], object]:
    from vantorix.core import celdex

    celdex.load_celdex()
    return celdex.save_celdex


@scenario
def clear_cells_from_cache(project: Path) -> Callable[[], object]:
    from vantorix.core import celdex

    celdex.load_celdex()
    return lambda: celdex.clear_cells_from_cache("box")


@scenario
def list_results(project: Path) -> Callable[[], object]:
    from vantorix.core import resvault

    return resvault.list_simulation_results


@scenario
def load_a_result(project: Path) -> Callable[[], object]:
    from vantorix.core import resvault

    simulation_id = resvault.list_simulation_results()[0].simulation_id
    return lambda: resvault.load_simulation_result(simulation_id)


@scenario
def save_a_result(project: Path) -> Callable[[], object]:
    return lambda: save_result("saved")


@scenario
def clear_results(project: Path) -> Callable[[], object]:
    from vantorix.core import resvault

    return lambda: resvault.clear_simulation_results(component_name="box")


@scenario
def import_a_module(project: Path) -> Callable[[], object]:
    from vantorix.core import imports

    path = project / "plain_module.py"
    path.write_text(MODULE)
    return lambda: imports._import_path_with_name("plain_module", path)


@scenario
def resolve_a_proxy(project: Path) -> Callable[[], object]:
    from vantorix.core.lazy import lazy_callable, lazy_import

    (project / "proxied.py").write_text(MODULE)
    (project / "also_proxied.py").write_text(MODULE)
    module, twice = lazy_import("proxied"), lazy_callable("also_proxied", "twice")
    return lambda: (module.VALUE, twice(1))


@scenario
def post_error_reports(project: Path) -> Callable[[], object]:
    from vantorix.core import faultbeacon

    faultbeacon.init()
    faultbeacon.track_warning("first")
    faultbeacon.track_error(ValueError("second"))
    return faultbeacon.shutdown


@scenario
def find_a_partial(project: Path) -> Callable[[], object]:
    from vantorix.core import imports, tessaly

    tessaly.get_tessaly()  # the fabkit's package imported: searched first
    (project / "sweep" / "partials.py").write_text(PARTIALS)
    (project / "sweep" / "unparsable.py").write_text("wide_box = partial(\n")
    return lambda: imports.find_partial_definition("wide_box")


@scenario
def activate_a_fabkit_by_name(project: Path) -> Callable[[], object]:
    from vantorix.core import tessaly

    return lambda: tessaly.activate_tessaly_by_name("another_fabkit")


@scenario
def import_spice(project: Path) -> Callable[[], object]:
    from vantorix.core import netquill

    return lambda: netquill.parse_oc_spice(str(project / "circuit.sp"))


@scenario
def export_3d_step_by_step(project: Path) -> Callable[[], object]:
    return exit_calls.export_3d_calls(sample_layout())["steps"]


@scenario
def export_3d_in_one_pass(project: Path) -> Callable[[], object]:
    return exit_calls.export_3d_calls(sample_layout())["to_3D_viewer"]


@scenario
def compare_layout_and_schematic(project: Path) -> Callable[[], object]:
    return exit_calls.lvs_calls(project / "lvs")["run_qorra"]


@scenario
def base_schema(project: Path) -> Callable[[], object]:
    return exit_calls.schema_calls()["get_base_schema"]


@scenario
def netlist_schema(project: Path) -> Callable[[], object]:
    return exit_calls.schema_calls()["wirepull_schema"]


@scenario
def component_ports(project: Path) -> Callable[[], object]:
    return exit_calls.schema_calls()["get_ports"]


@scenario
def freeze_a_cell(project: Path) -> Callable[[], object]:
    exit_calls.add_two_straights(project / "sweep")
    return exit_calls.freeze_calls()["freeze"]


@scenario
def freeze_a_hierarchy(project: Path) -> Callable[[], object]:
    exit_calls.add_two_straights(project / "sweep")
    return exit_calls.freeze_calls()["freeze_recursive"]


@scenario
def extract_a_netlist(project: Path) -> Callable[[], object]:
    return exit_calls.wirepull_calls(project / "chip.gds")["wirepull"]


@scenario
def cli_environment(project: Path) -> Callable[[], object]:
    return exit_calls.shared_calls(project / "printed" / "value.txt")["cli_environment"]


@scenario
def ignore_prints(project: Path) -> Callable[[], object]:
    return exit_calls.shared_calls(project / "printed" / "value.txt")["ignore_prints"]


@scenario
def print_to_file(project: Path) -> Callable[[], object]:
    return exit_calls.shared_calls(project / "printed" / "value.txt")["print_to_file"]


@scenario
def module_errors(project: Path) -> Callable[[], object]:
    from vantorix.core import tracemesh

    # Mappings of the caller's own kind: looking modules and errors up runs Python.
    class Modules(dict):
        def __getitem__(self, key: str) -> object:
            return super().__getitem__(key)

    class Module(dict):
        def get(self, key: str, default: object = None) -> object:
            return super().get(key, default)

    graph = {"modules": Modules(a=Module(path="a.py", errors=["SyntaxError: x"]))}
    return lambda: (tracemesh._get_errors(graph, "a"), tracemesh._get_errors(graph, "b"))


@scenario
def package_colours(project: Path) -> Callable[[], object]:
    from vantorix.core import tracemesh

    graph = call_graph()
    return lambda: tracemesh._color_map(graph)


@scenario
def plot_a_call_graph(project: Path) -> Callable[[], object]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import networkx as nx

    from vantorix.core import tracemesh

    # The layout without the Graphviz program: what the plot does with it is the same.
    nx.nx_pydot.graphviz_layout = lambda graph, prog: nx.circular_layout(graph)
    graph = call_graph()
    plt.figure()
    return lambda: tracemesh.plot_tracemesh(graph, show=False)


def ready_to_build() -> None:
    """The project's cells in the fabkit, as registering them leaves it, and the imports
    and caches of a first build filled."""
    from vantorix.core import build, tessaly

    tessaly.register_cells()
    build.build_by_names("box", "broken")


def save_result(component: str) -> object:
    from vantorix.core import resvault
    from vantorix.models import SerializedSimulationResult, SimulationHyperparameters

    return resvault.save_simulation_result(
        component_name=component,
        factory_name="box",
        component_settings={"width": 1.0},
        model_parameters={},
        hyperparameters=SimulationHyperparameters(points=3),
        simulation_type="sporle",
        result=SerializedSimulationResult(s21=[0.5, 0.25, 0.125]),
        wavelengths=[1.5, 1.55, 1.6],
        execution_time_seconds=0.5,
    )


def sample_layout() -> object:
    """Outlines on three layers, a text, a cell placed three times, an array of another."""
    from klayout import db

    layout = db.Layout()
    layout.dbu = 0.001
    wg, m1, m2 = (layout.layer(*spec) for spec in [(1, 0), (41, 0), (45, 0)])
    top, sub, leaf = layout.create_cell("top"), layout.create_cell("sub"), layout.create_cell("leaf")
    top.shapes(wg).insert(db.Box(0, 0, 100, 100))
    top.shapes(wg).insert(db.Text("t", 0, 0))
    top.shapes(wg).insert(db.Polygon([db.Point(0, 0), db.Point(300, 0), db.Point(150, 200)]))
    top.shapes(m1).insert(db.Box(0, 0, 50, 50))
    sub.shapes(m1).insert(db.Box(0, 0, 10, 10))
    leaf.shapes(m2).insert(db.Box(0, 0, 5, 5))
    for x in (0, 1000, 2000):
        top.insert(db.CellInstArray(sub.cell_index(), db.Trans(x, 0)))
    sub.insert(db.CellInstArray(leaf.cell_index(), db.Trans(1, False, 0, 0), db.Vector(20, 0), db.Vector(0, 30), 2, 3))
    return layout


def call_graph() -> object:
    import networkx as nx

    graph = nx.DiGraph()
    for n, package in enumerate(["9", "18", "9", "0", "pkg"]):
        graph.add_node(f"n{n}", package=package, short_name=f"n{n}")
    graph.add_edges_from([("n0", "n1"), ("n1", "n2"), ("n3", "n4")])
    return graph


def prepare(project: Path) -> None:
    """The project every scenario starts from: registered cells, one built, the cell
    library's cache, two stored results, and the inputs of the other calls."""
    import netquill_gen
    from klayout import db

    project.mkdir(parents=True)
    (project / "pyproject.toml").write_text(
        '[project]\nname = "sweep"\n\n[tool.vantorix]\nname = "sweep"\ntessaly = "sweep_fabkit"\n'
    )
    (project / "sweep").mkdir()
    (project / "sweep" / "__init__.py").write_text("")
    (project / "sweep" / "cells.py").write_text(CELLS)
    (project / "sweep_fabkit").mkdir()
    (project / "sweep_fabkit" / "__init__.py").write_text(
        'from brelvane.generic_tech import make_tessaly\n\nTESSALY = make_tessaly("sweep_fabkit")\n'
    )
    (project / "build" / "logs").mkdir(parents=True)
    (project / "circuit.sp").write_text(netquill_gen.spice_text(40, 4, seed=1))
    (project / "lvs").mkdir()
    exit_calls.write_lvs(project / "lvs")
    chip = db.Layout()
    chip.dbu = 0.001
    top = chip.create_cell("TOP")
    # three metal-1 islands, the first two joined through vias and a metal-2 bridge
    for spec, box in [((41, 0), (0, 0, 10, 10)), ((41, 0), (20, 0, 30, 10)), ((41, 0), (40, 0, 50, 10)),
                      ((45, 0), (1, 1, 29, 9)), ((44, 0), (2, 2, 4, 4)), ((44, 0), (22, 2, 24, 4))]:  # fmt: skip
        top.shapes(chip.layer(*spec)).insert(db.DBox(*box))
    top.shapes(chip.layer(41, 0)).insert(db.DText("pad", 5, 5))
    chip.write(str(project / "chip.gds"))
    enter(project)
    from vantorix.core import build, celdex, tessaly

    tessaly.register_cells()
    build.build_by_names("box")
    celdex.save_celdex()
    save_result("box")
    save_result("box_too")


# ---------------------------------------------------------------------------
# Where the core is on the native stack
# ---------------------------------------------------------------------------


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("fname", ctypes.c_char_p),
        ("fbase", ctypes.c_void_p),
        ("sname", ctypes.c_char_p),
        ("saddr", ctypes.c_void_p),
    ]


class NativeStack:
    """Tells, for a Python frame about to start, whether a core frame called it itself and
    whether a core frame is anywhere below it, from the thread's native stack."""

    POINTER = ctypes.sizeof(ctypes.c_void_p)

    def __init__(self) -> None:
        from vantorix.core import tessaly

        self.core_dir = os.path.dirname(os.path.realpath(tessaly.__file__))
        self.libc = ctypes.CDLL(None)
        self.libc.backtrace.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
        self.libc.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        self.addresses = (ctypes.c_void_p * 8192)()
        self.kinds: dict[int, str] = {}
        frame = sys._getframe()
        if self._code_of(frame) != id(frame.f_code):
            raise RuntimeError(f"the frames of Python {sys.version} are not laid out as this script reads them")

    # Where the frame data sit (checked against the code object when this starts): a frame
    # object holds its head (two words), f_back, then the interpreter's frame. On 3.11 that
    # has the code after four pointers, and after eight and an int whether an evaluation
    # began with it; on 3.12 and 3.13 the code first, then the frame before it, and after
    # eight pointers, an int and a short, its owner: an evaluation begins with a frame that
    # the C stack owns (3).
    def _interpreter_frame(self, frame: types.FrameType) -> int:
        return ctypes.c_void_p.from_address(id(frame) + 3 * self.POINTER).value

    def _code_of(self, frame: types.FrameType) -> int | None:
        offset = 4 * self.POINTER if sys.version_info < (3, 12) else 0
        return ctypes.c_void_p.from_address(self._interpreter_frame(frame) + offset).value

    def entered_from_c(self, frame: types.FrameType) -> bool:
        """Whether the frame runs in an evaluation of its own: called from C, not by Python."""
        data = self._interpreter_frame(frame)
        if sys.version_info < (3, 12):
            return ctypes.c_bool.from_address(data + 8 * self.POINTER + 4).value
        previous = ctypes.c_void_p.from_address(data + self.POINTER).value
        return previous is not None and ctypes.c_byte.from_address(previous + 8 * self.POINTER + 6).value == 3

    def _kind(self, address: int) -> str:
        kind = self.kinds.get(address)
        if kind is None:
            info = _DlInfo()
            self.libc.dladdr(address, ctypes.byref(info))
            if info.sname == b"_PyEval_EvalFrameDefault":
                kind = "eval"
            elif info.fname and os.path.dirname(os.path.realpath(info.fname.decode())) == self.core_dir:
                kind = "core"
            else:
                kind = ""
            self.kinds[address] = kind
        return kind

    def core_under(self) -> tuple[bool, bool]:
        """For the newest Python frame called from C: whether a core frame lies between its
        evaluation and the one before, and whether one lies anywhere below it."""
        evaluations = 0  # the first is the profile hook's own, the second the new frame's
        for i in range(self.libc.backtrace(self.addresses, len(self.addresses))):
            kind = self._kind(self.addresses[i])
            if kind == "eval":
                evaluations += 1
            elif kind == "core" and evaluations >= 2:
                return evaluations == 2, True
        return False, False


OUTSIDE, INSIDE, CALLED_BY_THE_CORE = 0, 1, 2


def count_events(call: Callable[[], object]) -> list[list[object]]:
    """Each profile event of `call` as [event, name, where]: the name of the Python function
    or C function, and whether the event is OUTSIDE the core's calls, INSIDE one, or the
    start or return of a Python function CALLED_BY_THE_CORE itself."""
    events: list[list[object]] = []
    stack = NativeStack()
    where: dict[int, int] = {}  # each running frame's, by id

    def hook(frame, event, arg):
        if event == "call":
            if stack.entered_from_c(frame):
                direct, below = stack.core_under()
                place = CALLED_BY_THE_CORE if direct else INSIDE if below else OUTSIDE
            else:  # called by Python: on the same native stack as its caller
                place = INSIDE if where.get(id(frame.f_back), OUTSIDE) else OUTSIDE
            where[id(frame)] = place
        else:
            place = where.get(id(frame), OUTSIDE)
            if event.startswith("c_") and place == CALLED_BY_THE_CORE:
                place = INSIDE
        events.append([event, name_of(frame, event, arg), place])

    def run():
        profiled(call, hook)
        events.pop()  # setprofile's own call

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return events


def profiled(call: Callable[[], object], hook: Callable[..., object]) -> None:
    """`call` with `hook` as the thread's profile function, whatever it raises: the count and
    the run at a point see the same events."""
    sys.setprofile(hook)
    try:
        call()
    except BaseException:
        pass
    finally:
        sys.setprofile(None)


def name_of(frame: types.FrameType, event: str, arg: object) -> str:
    return str(getattr(arg, "__name__", "?")) if event.startswith("c_") else frame.f_code.co_name


def spread(items: list[int], count: int) -> list[int]:
    """`count` items evenly spread over `items`, the first and last included."""
    if count >= len(items):
        return items
    if count <= 1:
        return items[:count]
    return [items[round(i * (len(items) - 1) / (count - 1))] for i in range(count)]


def chosen_points(events: list[list[object]], wanted: str) -> list[int]:
    """1-based numbers of the events inside the core's calls: every one for "all", else
    `wanted` of them. The starts and returns of the Python functions the core calls itself
    come first, up to three quarters of them (all when they fit, else evenly spread); the
    rest are evenly spread over the other events inside."""
    inside = [n for n, (_, _, place) in enumerate(events, 1) if place != OUTSIDE]
    if wanted == "all":
        return inside
    budget = int(wanted)
    by_core = [n for n in inside if events[n - 1][2] == CALLED_BY_THE_CORE]
    first = set(spread(by_core, budget - budget // 4))
    rest = [n for n in inside if n not in first]
    return sorted(first | set(spread(rest, budget - len(first))))


# ---------------------------------------------------------------------------
# A child: the call on a thread, stopped at its N-th event
# ---------------------------------------------------------------------------


def enter(project: Path) -> None:
    os.chdir(project)
    os.environ["VTX_PROJECT_DIR"] = str(project)
    if str(project) not in sys.path:
        sys.path.insert(0, str(project))
    # What a call writes to the temporary area stays in the child's own folder.
    (project / "tmp").mkdir(exist_ok=True)
    tempfile.tempdir = str(project / "tmp")
    # Logs and warnings to stdout: stderr holds only what a dying child writes.
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, force=True)
    warnings.simplefilter("ignore")
    # A thread stopped inside a handler's write holds the handler's lock, which the
    # logging module's own exit hook would wait for: not what this sweep looks at.
    atexit.unregister(logging.shutdown)


def end_at(call: Callable[[], object], point: int, expected: str | None, report: int) -> None:
    """Runs `call` on a daemon thread parked at its `point`-th event (which the count saw as
    `expected`, "event name"), then exits."""
    parking = Parking(out=report)
    events = 0

    def hook(frame, event, arg):
        nonlocal events
        events += 1
        if events == point:
            sys.setprofile(None)
            found = f"{event} {name_of(frame, event, arg)}"
            if expected is not None and found != expected:
                say(f"point {point} is {found}, not {expected} as counted")
            parking.park()

    def run():
        parking.track()
        profiled(call, hook)
        parking.failed(f"the call ended after {events} events, before its point")

    threading.Thread(target=run, daemon=True).start()
    parking.wait_until_parked()
    sys.exit(EXIT_CODE)


def say(text: str) -> None:
    """To stderr by the file descriptor: sys.stderr may be replaced by the call."""
    os.write(2, text.encode(errors="backslashreplace") + b"\n")


def child(name: str, template: Path, work: Path, point: int | None, expected: str | None, report: int) -> None:
    """Runs in a fresh fork: copies the project, prepares the call, and counts or ends it."""
    # No collection when the allocations happen to call for one: the finalizers it runs
    # would add events at other numbers in each child than in the count.
    gc.disable()
    shutil.copytree(template, work, symlinks=True)
    enter(work)
    call = SCENARIOS[name](work)
    if point is None:
        work.with_suffix(".events").write_text(json.dumps(count_events(call)))
        sys.exit(0)
    end_at(call, point, expected, report)


def fork_child(name: str, template: Path, work: Path, point: int | None, expected: str | None = None) -> int:
    shutil.rmtree(work, ignore_errors=True)
    out, err, report = (
        os.open(work.with_suffix(suffix), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        for suffix in (".out", ".err", ".report")
    )
    pid = os.fork()
    if pid:
        for fd in (out, err, report):
            os.close(fd)
        return pid
    os.dup2(out, 1)
    os.dup2(err, 2)
    try:
        child(name, template, work, point, expected, report)
    except SystemExit:
        raise
    except BaseException:
        import traceback

        traceback.print_exc()
        sys.exit(70)
    sys.exit(0)


def status_of(wait_status: int) -> str:
    if os.WIFSIGNALED(wait_status):
        return f"killed by {signal.Signals(os.WTERMSIG(wait_status)).name}"
    return f"exit {os.waitstatus_to_exitcode(wait_status)}"


def sweep(names: list[str], template: Path, wanted: str, jobs: int, given: list[int] | None = None) -> None:
    """Counts each scenario, then ends it at its chosen points (or at `given` ones), `jobs`
    children at a time; prints a JSON line per scenario counted and per point run."""
    scratch = template.parent / "runs"
    scratch.mkdir(exist_ok=True)
    # a task: (scenario, point, expected event); point None counts the scenario
    waiting: list[tuple[str, int | None, str | None]] = [(name, None, None) for name in names]
    running: dict[int, tuple[str, int | None, str | None, float]] = {}
    killed: set[int] = set()  # children that ran past CHILD_WAIT_S
    while waiting or running:
        while waiting and len(running) < jobs:
            name, point, expected = waiting.pop(0)
            pid = fork_child(name, template, scratch / f"{name}-{point or 'count'}", point, expected)
            running[pid] = (name, point, expected, time.monotonic())
        pid, wait_status = os.waitpid(-1, os.WNOHANG)
        if not pid:
            for pid, (*_, started) in list(running.items()):
                if pid not in killed and time.monotonic() - started > CHILD_WAIT_S:
                    os.kill(pid, signal.SIGKILL)
                    killed.add(pid)
            time.sleep(0.002)
            continue
        name, point, expected, _ = running.pop(pid)
        work = scratch / f"{name}-{point or 'count'}"
        status = "hung" if pid in killed else status_of(wait_status)
        killed.discard(pid)
        stderr = work.with_suffix(".err").read_text(errors="replace")
        if point is None:
            counted = {"scenario": name}
            if status == "exit 0":
                events = json.loads(work.with_suffix(".events").read_text())
                points = given or chosen_points(events, wanted)
                counted |= {
                    "events": len(events),
                    "inside": sum(place != OUTSIDE for *_, place in events),
                    "called_by_the_core": sum(place == CALLED_BY_THE_CORE for *_, place in events),
                    "points": points,
                }
                waiting += [(name, n, " ".join(events[n - 1][:2]) if n <= len(events) else None) for n in points]
            else:
                counted["failed"] = f"{status}: {stderr[-2000:]}"
            print(json.dumps(counted), flush=True)
            if status == "exit 0":
                discard(work)
            continue
        result = {
            "scenario": name,
            "point": point,
            "event": expected,
            "status": status,
            "stderr": stderr,
            "report": work.with_suffix(".report").read_text(errors="replace"),
        }
        print(json.dumps(result), flush=True)
        if (result["status"], result["stderr"], result["report"]) == SOUND:
            discard(work)


def discard(work: Path) -> None:
    """A child's folder and its files, once nothing in them is wanted."""
    shutil.rmtree(work, ignore_errors=True)
    for suffix in (".out", ".err", ".report", ".events"):
        work.with_suffix(suffix).unlink(missing_ok=True)


def import_the_core() -> None:
    """What the scenarios use, imported before the forks, so that no child pays for it."""
    import brelvane.generic_tech  # noqa: F401
    import klayout.db  # noqa: F401
    import natsort  # noqa: F401

    from vantorix import settings  # noqa: F401
    from vantorix.core import (  # noqa: F401
        build,
        celdex,
        database,
        faultbeacon,
        freeze,
        imports,
        lazy,
        netquill,
        qorra,
        resvault,
        schema,
        shared,
        spatiora,
        tessaly,
        tracemesh,
        wirepull,
    )


def main(argv: list[str]) -> int:
    command = argv[1]
    if command == "prepare":
        prepare(Path(argv[2]))
        return 0
    import_the_core()
    if command == "sweep":
        template, wanted, jobs, names = Path(argv[2]), argv[3], int(argv[4]), argv[5:]
        sweep(names, template, wanted, jobs)
    elif command == "run":
        name, template, points = argv[2], Path(argv[3]), [int(p) for p in argv[4].split(",")]
        sweep([name], template, "", int(argv[5]) if len(argv) > 5 else 4, given=points)
    else:
        raise SystemExit(f"unknown command {command!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
