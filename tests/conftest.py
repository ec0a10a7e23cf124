"""Fixtures and helpers shared by several test files.

Plain helpers (classes, functions) are imported with `from conftest import ...`
(tests/ is on the import path through the pytest settings in pyproject.toml).
"""

from __future__ import annotations

import logging
import os
import queue
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types
from collections.abc import Iterable, Mapping as AnyMapping
from pathlib import Path

import pytest
import tomli_w
from websockets.sync.server import serve

# Read by the settings and the factory database; written here as text, so that
# loading the fixtures imports no product module.
PROJECT_DIR_ENV = "VTX_PROJECT_DIR"
DATABASE_ENV = "VTX_FACTORY_DB"

# ---------------------------------------------------------------------------
# Argument types: subclasses the core's exact type checks refuse
# ---------------------------------------------------------------------------


class Text(str):
    pass


class Mapping(dict):
    pass


# ---------------------------------------------------------------------------
# Projects
# ---------------------------------------------------------------------------


def write_pyproject(directory: Path, **settings: object) -> Path:
    """Writes `directory/pyproject.toml` whose [tool.vantorix] table holds `settings`."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "pyproject.toml"
    path.write_text(tomli_w.dumps({"tool": {"vantorix": settings}}))
    return path


class Project:
    """A project in a temporary directory: its pyproject.toml and its pics directory."""

    def __init__(self, root: Path, name: str) -> None:
        self.root = root
        self.name = name
        self.pics = root / name

    def configure(self, **settings: object) -> Path:
        """Rewrites the project's settings: its name and `settings`."""
        return write_pyproject(self.root, **{"name": self.name, **settings})

    def write(self, relpath: str, text: str = "", *, base: Path | None = None) -> Path:
        """Writes dedented `text` to `relpath` under the pics directory (or `base`)."""
        path = (base or self.pics) / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        return path


@pytest.fixture
def new_project(tmp_path, monkeypatch):
    """Makes the project of a test under tmp_path and points the settings at it.

    `new_project(name, root="proj", found_by="env", pics=None, **settings)`: the
    settings find the project through VTX_PROJECT_DIR (`found_by="env"`) or from the
    current directory (`"cwd"`, changed to the project); `pics` makes the pics
    directory (`"dir"`) or package (`"package"`). A factory database named by the
    environment is forgotten.
    """

    def make(name: str = "proj", *, root: str = "proj", found_by: str = "env", pics: str | None = None,
             **settings: object) -> Project:  # fmt: skip
        monkeypatch.delenv(PROJECT_DIR_ENV, raising=False)
        monkeypatch.delenv(DATABASE_ENV, raising=False)
        project = Project((tmp_path / root).resolve(), name)
        project.configure(**settings)
        if pics is not None:
            project.pics.mkdir(parents=True, exist_ok=True)
            if pics == "package":
                (project.pics / "__init__.py").write_text("")
        if found_by == "env":
            monkeypatch.setenv(PROJECT_DIR_ENV, str(project.root))
        else:
            monkeypatch.chdir(project.root)
        return project

    return make


DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo"


@pytest.fixture
def demo_project(monkeypatch) -> Path:
    """The example project as the current one, its fabkit package (demo_fabkit) importable."""
    monkeypatch.setenv(PROJECT_DIR_ENV, str(DEMO))
    monkeypatch.syspath_prepend(str(DEMO))
    return DEMO


# ---------------------------------------------------------------------------
# The active fabkit and the fabkit memos: process-wide, put back after every test
# ---------------------------------------------------------------------------

# The core's memoised fabkit builders, by (module, function).
FABKIT_MEMOS = (("vantorix.core.tessaly", "_get_tessaly"), ("vantorix.core.tessaly", "get_base_tessaly"))


def _filled_fabkit_memos() -> dict[tuple[str, str], object]:
    """The fabkit memos already imported that hold an entry (nothing is imported here)."""
    filled = {}
    for module_name, name in FABKIT_MEMOS:
        memo = getattr(sys.modules.get(module_name), name, None)
        info = getattr(memo, "cache_info", None)  # absent while a test has the memo replaced
        if info is not None and info().currsize:
            filled[(module_name, name)] = memo
    return filled


@pytest.fixture(autouse=True)
def restore_fabkit():
    """Puts back the library's active fabkit and empties the fabkit memos a test filled.

    Activating a fabkit or building the configured one through the core lasts for
    the process; left behind, a later test would get the fabkit of an earlier one.
    """
    library = sys.modules.get("brelvane.tessaly")
    active = getattr(library, "_active", None)
    filled_before = _filled_fabkit_memos()
    yield
    library = sys.modules.get("brelvane.tessaly")
    if library is not None:
        library._active = active
    for key, memo in _filled_fabkit_memos().items():
        if key not in filled_before:
            memo.cache_clear()


# ---------------------------------------------------------------------------
# Fabkits for the core: a stand-in, or the generic one, and the core's accessor
# ---------------------------------------------------------------------------


class Fabkit(types.SimpleNamespace):
    """A stand-in fabkit with only what the module under test reads: cells, models,
    cross-sections and whatever else is given.

    `get_component(name)` builds a component whose ports are `components[name]`
    and records the build in `built`; `calls` counts how often the core's accessor
    handed the fabkit out (see `serve_fabkit`).
    """

    def __init__(self, name="fake", *, cells=None, models=None, cross_sections=None, components=None, **parts):
        super().__init__(
            name=name, cells=cells or {}, models=models or {}, cross_sections=cross_sections or {}, **parts
        )
        self.components = components or {}
        self.built: list[tuple[str, dict]] = []
        self.calls = 0

    def get_component(self, name, **settings):
        self.built.append((name, settings))
        if name not in self.components:
            raise ValueError(f"Cell {name!r} not found")
        return types.SimpleNamespace(ports=self.components[name])


def port(name, orientation=None):
    """A port as the core reads it from a built component."""
    return types.SimpleNamespace(name=name, orientation=orientation)


@pytest.fixture
def serve_fabkit(monkeypatch):
    """Makes a core module's fabkit accessor hand out `kit` for the test; returns `kit`.

    `serve_fabkit(module, kit)` replaces `module.get_tessaly`;
    `serve_fabkit(module, kit, via="tessaly")` replaces the fabkit module that
    `module` binds under that name by one whose `get_tessaly` hands out `kit`.
    """

    def serve(module, kit, *, via: str | None = None):
        def get_tessaly():
            if isinstance(kit, Fabkit):
                kit.calls += 1
            return kit

        if via is None:
            monkeypatch.setattr(module, "get_tessaly", get_tessaly)
        else:
            monkeypatch.setattr(module, via, types.SimpleNamespace(get_tessaly=get_tessaly))
        return kit

    return serve


@pytest.fixture
def activate_fabkit(monkeypatch):
    """Makes a fabkit the component library's active one for the test; returns it.

    `activate_fabkit(kit)` activates `kit`; `activate_fabkit(name="test")` a fresh
    generic fabkit of that name (default "generic").
    """

    def activate(kit=None, *, name: str = "generic"):
        import brelvane as bv
        from brelvane.generic_tech import make_tessaly

        kit = kit or make_tessaly(name)
        monkeypatch.setattr(bv.tessaly, "_active", kit)
        return kit

    return activate


@pytest.fixture
def generic_fabkit(activate_fabkit):
    """A fresh generic fabkit, active for the test."""
    return activate_fabkit()


# ---------------------------------------------------------------------------
# A fresh interpreter, for state that lives once per process
# ---------------------------------------------------------------------------


def run_python(
    code: str,
    env: AnyMapping[str, str] | None = None,
    timeout: float = 60,
    *,
    cwd: Path | None = None,
    path: Iterable[str] = (),
    **variables: str,
) -> subprocess.CompletedProcess[str]:
    """Runs dedented `code` in a new interpreter that imports what this one does.

    The child gets this process's environment with `env` and `variables` added,
    `path` before this import path, and no VTX_WS_PORT unless given.
    """
    environ = {k: v for k, v in os.environ.items() if k != "VTX_WS_PORT"}
    environ["PYTHONPATH"] = os.pathsep.join([*path, *(p for p in sys.path if p)])
    environ.update(env or {})
    environ.update(variables)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=environ,
        timeout=timeout,
    )


# ---------------------------------------------------------------------------
# The product logger
# ---------------------------------------------------------------------------


@pytest.fixture
def debug_log(caplog):
    """caplog, recording the product logger from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger="vantorix")
    return caplog


class LogRecorder:
    """Stands in for the product logger: keeps (level, text) pairs."""

    def __init__(self) -> None:
        self.lines: list[tuple[str, str]] = []

    def __getattr__(self, level: str):
        return lambda text, **_: self.lines.append((level, text))


@pytest.fixture
def record_log(monkeypatch):
    """Replaces a core module's logger by a LogRecorder: `record_log(module)` returns its lines."""

    def record(module) -> list[tuple[str, str]]:
        recorder = LogRecorder()
        monkeypatch.setattr(module, "log", lambda: recorder)
        return recorder.lines

    return record


def log_messages(caplog, level: int | str | None = None) -> list[str]:
    """Texts the product logger recorded, only those at `level` when given."""
    if isinstance(level, str):
        level = logging.getLevelName(level)
    return [r.getMessage() for r in caplog.records if r.name == "vantorix" and (level is None or r.levelno == level)]


@pytest.fixture
def temp_area(tmp_path, monkeypatch):
    """The system temporary area moved into the test's own folder: what other processes leave there
    is not counted, and nothing of theirs is touched."""
    area = tmp_path / "temp"
    area.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(area))
    return area


# ---------------------------------------------------------------------------
# Files and waiting
# ---------------------------------------------------------------------------


def write_files(root: Path, files: AnyMapping[str, str]) -> Path:
    """Writes each dedented text of `files` under `root` at its relative path; returns `root`."""
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root


def wait_until(predicate, timeout: float = 30) -> None:
    """Polls `predicate` until it holds; the bound is never reached when things work."""
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)


# ---------------------------------------------------------------------------
# The editor peer
# ---------------------------------------------------------------------------


class EditorPeer:
    """A websocket server on 127.0.0.1 standing for the editor; records every text it gets."""

    def __init__(self) -> None:
        self._received: queue.Queue[str | bytes] = queue.Queue()
        self._server = serve(self._handle, "127.0.0.1", 0)
        self.port: int = self._server.socket.getsockname()[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _handle(self, conn) -> None:
        for message in conn:
            self._received.put(message)

    def next_message(self) -> str | bytes:
        # Bounded so that a lost message fails the test instead of hanging it.
        return self._received.get(timeout=10)

    def stop(self) -> None:
        self._server.shutdown()
        self._thread.join()


@pytest.fixture
def new_editor_peer():
    """Starts editor peers on demand; all are stopped after the test."""
    peers: list[EditorPeer] = []

    def start() -> EditorPeer:
        peers.append(EditorPeer())
        return peers[-1]

    yield start
    for peer in peers:
        peer.stop()


@pytest.fixture
def editor_peer(new_editor_peer) -> EditorPeer:
    return new_editor_peer()
