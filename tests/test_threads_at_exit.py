"""A thread the interpreter ends at exit, at any point of a core call, leaves the process's
own exit: no signal, no hang, nothing on stderr.

Each scenario of exit_sweep.py (a call of each core module's public functions) is counted
first: its profile events, each a point where the thread asks for the GIL back, and for
each whether a core frame is on the thread's stack there. Then the thread is ended at
chosen points inside the core's calls, each in a child of its own run with the debug
allocator, which aborts on any object freed without the GIL. Every point checks that its
thread was ended there (exit_rows): the teardown let it go on, and it is gone or waits in
the core for the process end; it stopped at the event the count saw at that number; and
it never ran past it.

The points of a call (VTX_EXIT_SWEEP_POINTS, 32 by default; "all" ends the thread at every
event inside): first the starts and returns of the Python functions that a core frame calls
itself, where the core's own frames hold what they hold across the call, up to three
quarters of the points (all of them when they fit, else evenly spread over them); the rest
evenly spread over the other events inside the core's calls. A call with more events than
that is sampled so: register_cells, 600,000-670,000 events inside (about 1,000 of them the
starts and returns of the core's own calls into Python), runs 24 points among those and 8
over the rest. Each test prints the points its call runs (`pytest -s`).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import exit_rows
import pytest
from conftest import run_python
from exit_sweep import CALLED_BY_THE_CORE, INSIDE, OUTSIDE, SCENARIOS, SOUND, chosen_points, count_events

from vantorix.core import shared

SWEEP = Path(__file__).with_name("exit_sweep.py")
POINTS = os.environ.get("VTX_EXIT_SWEEP_POINTS", "32")
JOBS = "4"

# In the sanitizer build the null-reference check stops an ended thread's unwind in
# pybind11's own catch of it, a frame the core cannot mark.
ends_daemon_threads = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer build stops an ended thread's unwind in pybind11's dispatcher",
)


def run_sweep(*args: str, timeout: float) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONHASHSEED="0")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("VTX_WS_PORT", None)
    return subprocess.run([sys.executable, str(SWEEP), *args], capture_output=True, text=True, env=env, timeout=timeout)


def test_the_core_s_own_calls_into_python_come_first_then_an_even_spread():
    # a core call: four functions it calls itself, each calling another Python function
    own = [["call", "f", CALLED_BY_THE_CORE], ["call", "g", INSIDE], ["return", "g", INSIDE],
           ["c_call", "len", INSIDE], ["c_return", "len", INSIDE], ["return", "f", CALLED_BY_THE_CORE]]  # fmt: skip
    events = [["call", "<lambda>", OUTSIDE], ["c_call", "core", OUTSIDE], *own * 4, ["c_return", "core", OUTSIDE]]
    inside = list(range(3, 3 + len(own) * 4))
    assert chosen_points(events, "all") == inside
    assert chosen_points(events, "100") == inside
    by_core = [n for n in inside if events[n - 1][2] == CALLED_BY_THE_CORE]
    others = [n for n in inside if n not in by_core]
    # all eight of the core's own fit in three quarters of 12; the others' first and last
    points = chosen_points(events, "12")
    assert len(points) == 12 and set(by_core) | {others[0], others[-1]} <= set(points)
    # three of 4 evenly among the core's own, one for the rest
    few = chosen_points(events, "4")
    assert len(few) == 4 and [n for n in few if n in by_core] == [by_core[0], by_core[4], by_core[-1]]


def test_the_count_tells_where_the_core_calls_python_itself():
    def inner():
        return len([])

    def called(value):
        return inner()

    def negative(value):
        return -value

    wrapped = shared.try_func(called)  # its wrapper, C code of the core, calls `called`
    events = count_events(lambda: (sorted([2, 1], key=negative), wrapped(1)))
    assert [tuple(event) for event in events if event[0] != "c_return"] == [
        ("call", "<lambda>", OUTSIDE),
        ("c_call", "sorted", OUTSIDE),
        ("call", "negative", OUTSIDE),  # called from C, but not from the core's
        ("return", "negative", OUTSIDE),
        ("call", "negative", OUTSIDE),
        ("return", "negative", OUTSIDE),
        ("call", "called", CALLED_BY_THE_CORE),
        ("call", "inner", INSIDE),
        ("c_call", "len", INSIDE),
        ("return", "inner", INSIDE),
        ("return", "called", CALLED_BY_THE_CORE),
        ("return", "<lambda>", OUTSIDE),
    ]


@pytest.mark.skipif(not exit_rows.CAN_PARK, reason="needs /proc/self/task on x86_64 or aarch64")
@pytest.mark.parametrize(
    ("exit", "stdout", "stderr"),
    [
        # the process ends before the teardown: the waker never lets the thread go on
        ("os._exit(3)", "", ""),
        # the waker let go before the teardown: the thread takes the GIL back and goes on
        ("del sys.modules['_exit_rows_waker']; sys.exit(3)", "woken\nended\n", "ran past its point\n"),
        ("sys.exit(3)", "woken\nended\n", ""),
    ],
    ids=["never-woken", "woken-too-early", "ended-at-its-point"],
)
def test_a_row_tells_a_thread_ended_at_its_point_from_one_that_was_not(exit, stdout, stderr):
    code = f"""
        import os, sys, threading
        from exit_rows import Parking

        parking = Parking()
        threading.Thread(target=parking.park, daemon=True).start()
        parking.wait_until_parked()
        {exit}
    """
    result = run_python(code, PYTHONMALLOC="debug")
    assert (result.returncode, result.stdout, result.stderr) == (3, stdout, stderr)


@pytest.fixture(scope="module")
def swept(request, tmp_path_factory) -> dict[str, dict]:
    """Every scenario the session runs, swept in one run, its children side by side: per
    scenario its count and its points' results."""
    names = [
        item.callspec.params["scenario"]
        for item in request.session.items
        if item.originalname == "test_a_thread_ended_at_any_point_of_a_call_leaves_the_exit_as_it_was"
    ]
    project = tmp_path_factory.mktemp("sweep") / "project"
    prepared = run_sweep("prepare", str(project), timeout=300)
    assert prepared.returncode == 0, prepared.stderr
    done = run_sweep("sweep", str(project), POINTS, JOBS, *names, timeout=3600)
    assert done.returncode == 0, done.stderr
    found: dict[str, dict] = {}
    for line in done.stdout.splitlines():
        record = json.loads(line)
        if "point" in record:
            found[record["scenario"]]["results"].append(record)
        else:
            found[record["scenario"]] = record | {"results": []}
    return found


@ends_daemon_threads
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_a_thread_ended_at_any_point_of_a_call_leaves_the_exit_as_it_was(swept, scenario, record_property):
    counted = swept[scenario]
    assert "failed" not in counted, counted.get("failed")
    points = counted["points"]
    print(
        f"{scenario}: {len(points)} points of {counted['inside']} events inside the core's calls "
        f"({counted['called_by_the_core']} where the core calls Python)"
    )
    record_property("points", len(points))
    assert points  # a call the core never lets go of the GIL in has nothing to sweep
    results = counted["results"]
    assert sorted(r["point"] for r in results) == points
    failed = {
        r["point"]: (r["event"], r["status"], r["stderr"][-600:], r["report"])
        for r in results
        if (r["status"], r["stderr"], r["report"]) != SOUND
    }
    assert failed == {}
