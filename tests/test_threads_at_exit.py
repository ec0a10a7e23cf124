"""A thread the interpreter ends at exit, at any point of a core call, leaves the process's
own exit: no signal, no hang, nothing on stderr.

Each scenario of exit_sweep.py is counted first (its profile events, each a point where the
thread asks for the GIL back), then ended at chosen points, each in a child of its own run
with the debug allocator, which aborts on any object freed without the GIL.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

SWEEP = Path(__file__).with_name("exit_sweep.py")
SCENARIOS = [
    "register_cells",
    "build_a_cell",
    "build_a_failing_cell",
    "build_broken_off",
    "load_celdex",
    "save_celdex",
    "clear_cells_from_cache",
    "list_results",
    "load_a_result",
    "save_a_result",
    "clear_results",
    "import_a_module",
    "resolve_a_proxy",
    "post_error_reports",
]
# Points per scenario: half among the events of the functions the core calls itself (where
# the core's own frames differ from one point to the next), half spread over all events.
# VTX_EXIT_SWEEP_POINTS=all ends the thread at every event.
POINTS = os.environ.get("VTX_EXIT_SWEEP_POINTS", "32")
JOBS = "4"


def run_sweep(*args: str, timeout: float) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONHASHSEED="0")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("VTX_WS_PORT", None)
    return subprocess.run([sys.executable, str(SWEEP), *args], capture_output=True, text=True, env=env, timeout=timeout)


def spread(items: list[int], count: int) -> list[int]:
    """`count` items evenly spread over `items`, the first and last included."""
    if count >= len(items):
        return items
    if count <= 1:
        return items[:count]
    return [items[round(i * (len(items) - 1) / (count - 1))] for i in range(count)]


def chosen_points(events: list[list[object]], wanted: str) -> list[int]:
    """1-based numbers of events inside the core's call: every one for "all", else about
    `wanted` of them."""
    # The core's own call is the first C call; the functions it calls lie one frame deeper.
    # Only the events between its start and its return (or raise) are inside it.
    first = next(n for n, (_, event) in enumerate(events) if event == "c_call")
    core_depth = events[first][0]
    last = max(
        n for n, (depth, event) in enumerate(events) if depth == core_depth and event in ("c_return", "c_exception")
    )
    every = list(range(first + 2, last + 1))
    if wanted == "all":
        return every
    direct = [n for n in every if events[n - 1][0] <= core_depth + 1]
    half = int(wanted) // 2
    return sorted(set(spread(direct, half)) | set(spread(every, int(wanted) - half)))


@pytest.fixture(scope="module")
def project(tmp_path_factory) -> Path:
    where = tmp_path_factory.mktemp("sweep") / "project"
    prepared = run_sweep("prepare", str(where), timeout=300)
    assert prepared.returncode == 0, prepared.stderr
    return where


def test_points_are_spread_over_the_call_and_the_core_s_own_calls():
    inside = [[1, "call"], [2, "call"], [2, "return"], [1, "return"]] * 10
    events = [[0, "call"], [0, "c_call"], *inside, [0, "c_return"], [0, "return"]]
    points = chosen_points(events, "8")
    assert points[0] == 3 and points[-1] == len(events) - 2  # the first and last events inside the call
    assert sum(events[n - 1][0] <= 1 for n in points) >= 4
    assert chosen_points(events, "all") == list(range(3, len(events) - 1))


# In the sanitizer build the null-reference check stops an ended thread's unwind in
# pybind11's own catch of it, a frame the core cannot mark.
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer build stops an ended thread's unwind in pybind11's dispatcher",
)
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_a_thread_ended_at_any_point_of_a_call_leaves_the_exit_as_it_was(project, scenario):
    counted = run_sweep("count", scenario, str(project), timeout=300)
    assert counted.returncode == 0, counted.stderr
    points = chosen_points(json.loads(counted.stdout), POINTS)
    swept = run_sweep("run", scenario, str(project), ",".join(map(str, points)), JOBS, timeout=3600)
    assert swept.returncode == 0, swept.stderr
    results = [json.loads(line) for line in swept.stdout.splitlines()]
    assert sorted(r["point"] for r in results) == points
    failed = {
        r["point"]: (r["status"], r["stderr"][-600:]) for r in results if (r["status"], r["stderr"]) != ("exit 3", "")
    }
    assert failed == {}
