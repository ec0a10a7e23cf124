"""Cell registration from source files to fabkit, factory database and model registry.

Everything runs in a fresh interpreter: the fabkit and the library map are
cached for the life of a process.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

GOOD = """
import brelvane as bv
from brelvane.components import straight


@bv.cell
def ring(radius: float = 10.0) -> bv.Component:
    c = bv.Component()
    ref = c.add_ref(straight(length=radius))
    c.add_port("o1", ref.ports["o1"])
    return c


@bv.cell
def wide() -> bv.Component:
    c = bv.Component()
    c.add_ref(ring(radius=20.0))
    return c
"""

GOOD_CHANGED = """
import brelvane as bv
from brelvane.components import straight


@bv.cell
def ring(radius: float = 5.0) -> bv.Component:
    c = bv.Component()
    ref = c.add_ref(straight(length=radius))
    c.add_port("o1", ref.ports["o1"])
    return c


@bv.cell
def extra() -> bv.Component:
    return ring()
"""

BROKEN = """
import brelvane as bv

my_cell = bv.cell


@bv.cell
def broken_a() -> bv.Component:
    return bv.Component()


@my_cell
def helper() -> bv.Component:
    return bv.Component()


@bv.cell
def broken_b() -> bv.Component:
    return bv.Component()


raise RuntimeError("broken on purpose")
"""

INCOMPLETE = """
import brelvane as bv


@bv.cell
def kept() -> bv.Component:
    return bv.Component()


@bv.cell
def deleted() -> bv.Component:
    return bv.Component()


del deleted
"""

IGNORED = """
import brelvane as bv


@bv.cell
def scratch() -> bv.Component:
    return bv.Component()


raise SystemExit("an ignored file must not run")
"""

SCHEMATIC = """
instances:
  r1:
    component: ring
ports:
  o1: r1,o1
"""

SCRIPT = r"""
import json, logging, sys
from pathlib import Path

import networkx as nx
from vantorix import settings
from vantorix.core import database as db
from vantorix.core import models as registry
from vantorix.core import tessaly

lines = []

class Capture(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.INFO:
            lines.append([record.levelname, record.getMessage()])

logger = logging.getLogger("vantorix")
logger.addHandler(Capture())
logger.setLevel(logging.DEBUG)
logger.propagate = False

project = settings.get_project_dir()
pics = settings.get_pics_dir()
out = {}

def dump():
    return {name: r.model_dump() for name, r in db.get_all_factories().items()}

def call(cell):
    try:
        cell()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return "ok"

out["first"] = tessaly.register_cells()
out["first_lines"] = list(lines)
out["records"] = dump()
fabkit = tessaly.get_tessaly()
out["calls"] = {n: call(fabkit.cells[n]) for n in ("broken_a", "helper", "deleted", "amp", "wide")}
out["cell_modules"] = {n: fabkit.cells[n].__module__ for n in ("broken_a", "helper", "deleted", "ring")}
out["base_cells"] = sorted(tessaly.get_base_tessaly().cells)
graph, reload = registry.CALLS[-1]
out["models"] = {
    "calls": len(registry.CALLS), "reload": reload, "nodes": sorted(graph.nodes),
    "edges": sorted(map(list, graph.edges)), "is_graph": isinstance(graph, nx.DiGraph),
}
out["ignored_imported"] = "proj.scratch" in sys.modules

lines.clear()
out["second"] = tessaly.register_cells()
out["second_lines"] = list(lines)
out["second_records"] = dump()

good = project / "proj" / "good.py"
good.write_text(sys.argv[1])
lines.clear()
out["third"] = tessaly.register_cells(paths=[good])
out["third_lines"] = list(lines)
out["third_records"] = dump()
out["third_cells"] = sorted(fabkit.cells)
out["third_models"] = len(registry.CALLS)
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("e2e")
    root = tmp_path / "work"
    pics = root / "proj"
    pics.mkdir(parents=True)
    (root / "pyproject.toml").write_text('[tool.vantorix]\nname = "proj"\ntessaly = "kitx"\nignore = ["scratch.py"]\n')
    files = {
        "__init__.py": "",
        "good.py": GOOD,
        "broken.py": BROKEN,
        "incomplete.py": INCOMPLETE,
        "scratch.py": IGNORED,
        "amp.pic.yml": SCHEMATIC,
    }
    for name, text in files.items():
        (pics / name).write_text(textwrap.dedent(text).lstrip())
    site = tmp_path / "site"
    (site / "kitx").mkdir(parents=True)
    (site / "kitx" / "__init__.py").write_text(
        "from brelvane.generic_tech import make_tessaly\nTESSALY = make_tessaly('kitx')\n"
    )
    return root, site


@pytest.fixture(scope="module")
def run(project):
    root, site = project
    tmp_path = root.parent
    env = {
        **os.environ,
        "VTX_PROJECT_DIR": str(root),
        "VTX_FACTORY_DB": str(tmp_path / "factories.db"),
        "PYTHONPATH": os.pathsep.join([str(site), *[p for p in sys.path if p]]),
    }
    result = subprocess.run(
        [sys.executable, "-c", SCRIPT, textwrap.dedent(GOOD_CHANGED).lstrip()],
        capture_output=True,
        text=True,
        cwd=root,
        env=env,
    )
    assert result.returncode == 0, result.stderr
    return root, json.loads(result.stdout.strip().splitlines()[-1])


BASE_CELLS = ["bend_circular", "mmi1x2", "pad", "ring_single", "straight"]


def test_first_registration(run):
    root, out = run
    pics = root / "proj"
    broken, incomplete = pics / "broken.py", pics / "incomplete.py"
    added, removed = out["first"]
    project_cells = ["amp", "broken_a", "broken_b", "deleted", "helper", "kept", "ring", "wide"]
    assert added == sorted(project_cells + BASE_CELLS)
    assert removed == []

    records = out["records"]
    assert sorted(records) == added
    status = {name: (r["status"], r["message"]) for name, r in records.items()}
    assert status["broken_a"] == status["broken_b"] == status["helper"] == ("ERROR", "broken on purpose")
    assert status["deleted"] == ("ERROR", f"Cell 'deleted' not found in '{incomplete}'.")
    for name in ["amp", "kept", "ring", "wide", *BASE_CELLS]:
        assert status[name] == ("UNKNOWN", None)
    sources = {name: r["source"] for name, r in records.items()}
    assert sources["ring"] == sources["wide"] == "proj/good.py"
    assert sources["amp"] == "proj/amp.pic.yml"
    # a cell the analyser does not take for one, known from the file's text alone
    assert sources["helper"] == str(broken)
    assert {records[n]["tessaly_type"] for n in BASE_CELLS} == {"base_tessaly"}
    assert {records[n]["tessaly_type"] for n in project_cells} == {"tessaly"}

    assert out["ignored_imported"] is False
    assert out["calls"]["broken_a"] == ["RuntimeError", "broken on purpose"]
    assert out["calls"]["helper"] == ["RuntimeError", "broken on purpose"]
    assert out["calls"]["deleted"] == ["ImportError", f"Cell 'deleted' not found in '{incomplete}'."]
    assert out["calls"]["amp"] == out["calls"]["wide"] == "ok"
    assert out["cell_modules"] == {
        "broken_a": "proj.broken",
        "helper": "proj.broken",
        "deleted": "incomplete.py",
        "ring": "proj.good",
    }
    # the frozen base fabkit does not follow the registration
    assert out["base_cells"] == BASE_CELLS

    warnings = [line for line in out["first_lines"] if line[0] == "WARNING"]
    assert warnings == [
        ["WARNING", "broken.py: broken on purpose"],
        ["WARNING", f"Cell 'deleted' not found in '{incomplete}'."],
    ]
    assert [line for line in out["first_lines"] if line[0] == "INFO"] == [
        ["INFO", f"new factories: {added}"],
        ["INFO", "updated factories: []"],
        ["INFO", "removed factories: []"],
    ]
    assert str(broken) not in str(out["first_lines"])  # warnings name the file only

    models = out["models"]
    assert models["calls"] == 1 and models["reload"] is True and models["is_graph"]
    assert {"ring", "wide", "amp", "broken_a", "deleted", "straight"} <= set(models["nodes"])
    assert ["wide", "ring"] in models["edges"] and ["ring", "straight"] in models["edges"]
    assert ["amp", "ring"] in models["edges"]


def test_second_registration_changes_nothing(run):
    _, out = run
    assert out["second"] == [[], []]
    assert out["second_records"] == out["records"]
    assert [line for line in out["second_lines"] if line[0] == "INFO"] == [
        ["INFO", "new factories: []"],
        ["INFO", "updated factories: []"],
        ["INFO", "removed factories: []"],
    ]


def test_changed_file_touches_only_its_records(run):
    _, out = run
    assert out["third"] == [["extra", "ring"], ["wide"]]
    before, after = out["second_records"], out["third_records"]
    assert sorted(after) == sorted(set(before) - {"wide"} | {"extra"})
    assert {n: r for n, r in after.items() if n not in ("extra", "ring")} == {
        n: r for n, r in before.items() if n not in ("extra", "ring", "wide")
    }
    assert after["extra"]["source"] == after["ring"]["source"] == "proj/good.py"
    assert "wide" not in out["third_cells"] and "extra" in out["third_cells"]
    # the file was not broken, so no warning; only the summary lines
    assert out["third_lines"] == [
        ["INFO", "new factories: ['extra']"],
        ["INFO", "updated factories: ['ring']"],
        ["INFO", "removed factories: ['wide']"],
    ]
    assert out["third_models"] == 3
