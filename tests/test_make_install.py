"""What `make install` installs again: only what a changed source feeds.

Asked with make's dry run (`-n`) and its "as if just modified" (`-W`) against
stamps dated far beyond every source, so no file's age and no clock decide it.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="no make here")

ROOT = Path(__file__).resolve().parents[1]
FAR = 4102444800  # 2100-01-01: later than any source
# What each install step's recipe says, as the dry run prints it, in the order they run.
STEPS = {
    "tools": 'pip install -q "scikit-build-core',
    "requirements": ".ci/constraints.py requirements",
    "package": "pip wheel",
    "standins": "./outside",
}


@pytest.fixture
def venv(tmp_path):
    """An environment that has everything installed: a Python answering 3.11, and
    the stamps of its build folder in the clone (removed afterwards)."""
    venv = tmp_path / f".venv-stamps{os.getpid()}"
    (venv / "bin").mkdir(parents=True)
    python = venv / "bin" / "python"
    python.write_text(f"#!/bin/sh\necho '3.11 {python}'\n")
    python.chmod(0o755)
    (venv / "pyvenv.cfg").write_text("")
    stamps = ROOT / "build" / f"wheel-stamps{os.getpid()}" / "stamps"
    stamps.mkdir(parents=True, exist_ok=True)
    for name in ("build-tools", "requirements", "package", "standins"):
        (stamps / name).touch()
        os.utime(stamps / name, (FAR, FAR))
    yield venv
    shutil.rmtree(stamps.parent)


def steps_of_install(venv: Path, *make_args: str) -> list[str]:
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHON")}
    done = subprocess.run(
        ["make", "--no-print-directory", "-n", "-C", str(ROOT), "install", f"VENV={venv}", *make_args],
        capture_output=True,
        text=True,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    return [step for step, said in STEPS.items() if said in done.stdout]


@pytest.mark.parametrize(
    ("changed", "steps"),
    [
        (None, []),
        ("core/lazy.cpp", ["package", "standins"]),
        ("core/support/errors.hpp", ["package", "standins"]),
        ("package/vantorix/__init__.py", ["package", "standins"]),
        ("tests/cpp/test_text.cpp", ["package", "standins"]),
        ("CMakeLists.txt", ["package", "standins"]),
        ("pyproject.toml", ["requirements", "package", "standins"]),
        ("constraints.txt", ["tools", "requirements", "package", "standins"]),
        ("Makefile", ["tools", "requirements", "package", "standins"]),
        ("outside/brelvane/components.py", ["standins"]),
        ("outside/pyproject.toml", ["requirements", "standins"]),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_install_redoes_only_what_a_change_feeds(venv, changed, steps):
    # Before, every install rebuilt and reinstalled the package and the stand-ins.
    assert changed is None or (ROOT / changed).exists(), changed
    assert steps_of_install(venv, *([] if changed is None else ["-W", changed])) == steps


def test_a_new_environment_installs_everything(venv):
    os.utime(venv / "pyvenv.cfg", (FAR + 60, FAR + 60))  # made again after the last install
    assert steps_of_install(venv) == list(STEPS)
