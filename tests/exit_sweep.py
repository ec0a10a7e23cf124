"""Ends a thread inside a core call at chosen points, the way the interpreter ends one at exit.

On 3.11-3.13 the interpreter ends a thread still running at exit where the thread next asks
for the GIL, by unwinding its stack without the GIL. This script runs one core call (a
scenario) on a daemon thread of a forked child and stops the thread at its N-th profile
event (a Python function's start or return, a C call's start or return: the points where
a thread asks for the GIL back), inside a lock wait that releases the GIL. The main thread
then exits, and a `__del__` that runs during the interpreter's teardown releases the wait:
the thread asks for the GIL back at exactly its point and is ended there. That `__del__`
waits until the thread is gone, or waits in the core for the process end, before the
teardown goes on.

    python exit_sweep.py prepare PROJECT
    python exit_sweep.py count SCENARIO PROJECT
    python exit_sweep.py run SCENARIO PROJECT N1,N2,... [JOBS]

`prepare` writes the project every scenario copies; `count` prints the profile events of
the scenario's call, each as [depth, event]; `run` prints one JSON line per point: the child's exit
status and its stderr. A sound child exits with EXIT_CODE and writes nothing to stderr.
Run it with PYTHONMALLOC=debug, so that an object freed without the GIL aborts the child
at once, and PYTHONHASHSEED=0, so that every child takes the same road as the count.
"""

from __future__ import annotations

import atexit
import json
import logging
import os
import platform
import shutil
import signal
import sys
import threading
import time
import types
import warnings
from pathlib import Path
from collections.abc import Callable

EXIT_CODE = 3
# Not reached in a sound run: the limits of a hang.
THREAD_END_WAIT_S = 30.0
CHILD_WAIT_S = 120.0
# The system call a thread waiting for the process end sits in (pause(); glibc makes
# it ppoll where the kernel has no pause).
PAUSE_SYSCALL = {"x86_64": 34, "aarch64": 73}.get(platform.machine())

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


def prepare(project: Path) -> None:
    """The project every scenario starts from: registered cells, one built, the cell
    library's cache, two stored results."""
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
    enter(project)
    from vantorix.core import build, celdex, tessaly

    tessaly.register_cells()
    build.build_by_names("box")
    celdex.save_celdex()
    save_result("box")
    save_result("box_too")


# ---------------------------------------------------------------------------
# A child: the call on a thread, stopped at its N-th event
# ---------------------------------------------------------------------------


def enter(project: Path) -> None:
    os.chdir(project)
    os.environ["VTX_PROJECT_DIR"] = str(project)
    if str(project) not in sys.path:
        sys.path.insert(0, str(project))
    # Logs and warnings to stdout: stderr holds only what a dying child writes.
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, force=True)
    warnings.simplefilter("ignore")
    # A thread stopped inside a handler's write holds the handler's lock, which the
    # logging module's own exit hook would wait for: not what this sweep looks at.
    atexit.unregister(logging.shutdown)


def say(text: str) -> None:
    """To stderr by the file descriptor: sys.stderr may be gone when this runs."""
    os.write(2, text.encode() + b"\n")


def count_events(call: Callable[[], object]) -> list[list[object]]:
    """Each profile event of `call` as [depth, event]: its depth is the number of Python
    frames between it and the thread's own."""
    events = []
    top = None

    def hook(frame, event, arg):
        depth = 0
        while frame is not top and frame is not None:
            frame = frame.f_back
            depth += 1
        events.append([depth, event])

    def run():
        nonlocal top
        top = sys._getframe()
        sys.setprofile(hook)
        try:
            call()
        except BaseException:
            pass
        finally:
            sys.setprofile(None)
        events.pop()  # setprofile's own call

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return events


def end_at(call: Callable[[], object], point: int) -> None:
    """Runs `call` on a daemon thread stopped at its `point`-th event, then exits."""
    arrived = threading.Lock()
    arrived.acquire()
    gate = threading.Lock()
    gate.acquire()
    state = types.SimpleNamespace(events=0, stopped=False, native_id=None)

    def hook(frame, event, arg):
        state.events += 1
        if state.events == point:
            sys.setprofile(None)
            state.stopped = True
            arrived.release()
            gate.acquire()  # the interpreter ends the thread as this returns
            say(f"the thread ran past its point ({event})")

    def run():
        state.native_id = threading.get_native_id()
        sys.setprofile(hook)
        try:
            call()
        except BaseException:
            pass
        finally:
            sys.setprofile(None)
        if not state.stopped:
            say(f"the call ended after {state.events} events, before its point")
            arrived.release()

    class Waker:
        def __del__(self):
            gate.release()
            task = Path(f"/proc/self/task/{state.native_id}")
            deadline = time.monotonic() + THREAD_END_WAIT_S
            while time.monotonic() < deadline:
                try:
                    now = task.joinpath("syscall").read_text().split()[0]
                    # "running": still unwinding, keep waiting
                    if now != "running" and int(now) == PAUSE_SYSCALL:
                        return  # ended where it cannot unwind: waits for the process end
                except (OSError, IndexError):
                    return  # gone
                time.sleep(0.001)
            say("the thread neither ended nor waits for the process end")

    # Only the interpreter's teardown lets go of this module.
    waker = types.ModuleType("_exit_sweep_waker")
    waker.waker = Waker()
    sys.modules[waker.__name__] = waker
    del waker
    threading.Thread(target=run, daemon=True).start()
    arrived.acquire()
    sys.exit(EXIT_CODE)


def child(name: str, template: Path, work: Path, point: int | None) -> None:
    """Runs in a fresh fork: copies the project, prepares the call, and counts or ends it."""
    shutil.copytree(template, work, symlinks=True)
    enter(work)
    call = SCENARIOS[name](work)
    if point is None:
        (work / "events").write_text(json.dumps(count_events(call)))
        sys.exit(0)
    end_at(call, point)


def fork_child(name: str, template: Path, work: Path, point: int | None) -> int:
    shutil.rmtree(work, ignore_errors=True)
    out = os.open(work.with_suffix(".out"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    err = os.open(work.with_suffix(".err"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    pid = os.fork()
    if pid:
        os.close(out)
        os.close(err)
        return pid
    os.dup2(out, 1)
    os.dup2(err, 2)
    try:
        child(name, template, work, point)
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


def sweep(name: str, template: Path, points: list[int], jobs: int) -> None:
    scratch = template.parent / f"{name}.runs"
    scratch.mkdir(exist_ok=True)
    waiting = list(points)
    running: dict[int, tuple[int, float]] = {}
    while waiting or running:
        while waiting and len(running) < jobs:
            point = waiting.pop(0)
            pid = fork_child(name, template, scratch / str(point), point)
            running[pid] = (point, time.monotonic())
        pid, wait_status = os.waitpid(-1, os.WNOHANG)
        if not pid:
            for pid, (_, started) in list(running.items()):
                if time.monotonic() - started > CHILD_WAIT_S:
                    os.kill(pid, signal.SIGKILL)
            time.sleep(0.002)
            continue
        point, started = running.pop(pid)
        hung = time.monotonic() - started > CHILD_WAIT_S
        work = scratch / str(point)
        report = {
            "point": point,
            "status": "hung" if hung else status_of(wait_status),
            "stderr": work.with_suffix(".err").read_text(errors="replace"),
        }
        print(json.dumps(report), flush=True)
        if report["status"] == f"exit {EXIT_CODE}" and not report["stderr"]:
            shutil.rmtree(work, ignore_errors=True)


def import_the_core() -> None:
    """What the scenarios use, imported before the forks, so that no child pays for it."""
    import brelvane.generic_tech  # noqa: F401
    import klayout.db  # noqa: F401
    import natsort  # noqa: F401

    from vantorix import settings  # noqa: F401
    from vantorix.core import build, celdex, database, faultbeacon, imports, lazy, resvault, tessaly  # noqa: F401


def main(argv: list[str]) -> int:
    command = argv[1]
    if command == "prepare":
        prepare(Path(argv[2]))
        return 0
    name, template = argv[2], Path(argv[3])
    import_the_core()
    if command == "count":
        work = template.parent / f"{name}.count"
        shutil.rmtree(work, ignore_errors=True)
        _, wait_status = os.waitpid(fork_child(name, template, work, None), 0)
        if status_of(wait_status) != "exit 0":
            sys.stderr.write(work.with_suffix(".err").read_text())
            return 1
        print((work / "events").read_text())
        return 0
    points = [int(p) for p in argv[4].split(",")]
    sweep(name, template, points, int(argv[5]) if len(argv) > 5 else 4)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
