"""Project settings, read from ``[tool.vantorix]`` of the project's ``pyproject.toml``.

The project directory is the nearest directory, from the current directory upwards,
that holds a ``pyproject.toml``. The environment variable ``VTX_PROJECT_DIR`` names
the project directory directly instead (its ``pyproject.toml`` must exist). The file
is looked up and read at every call (the parsed table is reused while the file is
unchanged), so changing directory or editing the file takes effect at once.

=================  ==============================  ==========================================
Key                Default                         Meaning
=================  ==============================  ==========================================
``name``           the project directory's name    the project's package name
``tessaly``        ``"generic"``                   importable package name of the fabkit
``is_tessaly``     ``false``                       the project is itself a fabkit
``pics_dir``       ``<name>``                      directory of the project's cell sources
``ignore``         ``[]``                          files the importer skips, as paths
                                                   relative to ``pics_dir`` ("a/b.py")
``qorra.engine``   none (built-in comparison)      layout-versus-schematic engine name
``api.host``       none (the caller's default)     base URL of the product's API
``build_dir``      ``build``                       build outputs, factory database
``gds_dir``        ``<build_dir>/gds``             GDS files of built cells
``log_dir``        ``<build_dir>/logs``            stack-trace logs (not created here)
``simulations_dir``  ``<build_dir>/simulations``   stored simulation results
=================  ==============================  ==========================================

Relative directories are taken relative to the project directory. A missing
``pyproject.toml``, a file that is not valid TOML or a key of the wrong type raises
an error that names the file.
"""

from __future__ import annotations

import os
import stat
import tomllib
from functools import lru_cache
from pathlib import Path
from typing import Any

PYPROJECT = "pyproject.toml"
PROJECT_DIR_ENV = "VTX_PROJECT_DIR"


@lru_cache(maxsize=16)
def _resolved_pyproject(project_dir: str) -> tuple[Path, str]:
    path = Path(project_dir).resolve() / PYPROJECT
    return path, str(path)


def _stat_file(path: str) -> os.stat_result | None:
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        # Only a missing file is absent: any other failure (no permission, a
        # signal handler's exception raised in the call) is the caller's to see,
        # not a reason to look further up or to say there is no file.
        return None
    return st if stat.S_ISREG(st.st_mode) else None


def _locate() -> tuple[Path, str, os.stat_result]:
    # Called for nearly every setting the core reads, so it stays on plain
    # string paths (os.getcwd() is already absolute with symlinks resolved),
    # and the one stat that finds the file also keys the cached settings.
    override = os.environ.get(PROJECT_DIR_ENV)
    if override:
        path, text = _resolved_pyproject(override)
        st = _stat_file(text)
        if st is None:
            raise FileNotFoundError(f"{path} not found (named by {PROJECT_DIR_ENV}).")
        return path, text, st
    start = directory = os.getcwd()
    while True:
        candidate = os.path.join(directory, PYPROJECT)
        st = _stat_file(candidate)
        if st is not None:
            return Path(candidate), candidate, st
        parent = os.path.dirname(directory)
        if parent == directory:
            raise FileNotFoundError(f"No {PYPROJECT} found in {start} or any directory above it.")
        directory = parent


def _find_pyproject() -> Path:
    return _locate()[0]


@lru_cache(maxsize=16)
def _parse(path: str, mtime_ns: int, size: int) -> dict[str, Any]:
    # keyed on the file's stat so an edited file is read again
    try:
        with open(path, "rb") as f:
            data = tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        raise ValueError(f"{path} is not valid TOML: {e}") from e
    tool = data.get("tool", {}).get("vantorix", {})
    if not isinstance(tool, dict):
        raise ValueError(f"{path}: [tool.vantorix] must be a table.")
    return tool


def _get(path: Path, table: dict[str, Any], key: str, kind: type, default: Any, where: str = "") -> Any:
    value = table.get(key, default)
    if value is not default and not isinstance(value, kind):
        raise ValueError(f"{path}: [tool.vantorix{where}] '{key}' must be of type {kind.__name__}.")
    return value


def get_settings() -> dict[str, Any]:
    """All settings, defaults filled in; directories as absolute paths."""
    settings = _current()
    # callers get their own copy of the mutable parts
    copy = dict(settings, ignore=list(settings["ignore"]), qorra=dict(settings["qorra"]))
    if "api" in settings:
        copy["api"] = dict(settings["api"])
    return copy


def _current() -> dict[str, Any]:
    """The cached settings of the project file in effect now (not to be mutated)."""
    _, text, st = _locate()
    return _settings(text, st.st_mtime_ns, st.st_size)


@lru_cache(maxsize=16)
def _settings(path_text: str, mtime_ns: int, size: int) -> dict[str, Any]:
    path = Path(path_text)
    table = _parse(path_text, mtime_ns, size)
    project_dir = path.parent
    name = _get(path, table, "name", str, project_dir.name)
    ignore = _get(path, table, "ignore", list, [])
    if not all(isinstance(item, str) for item in ignore):
        raise ValueError(f"{path}: [tool.vantorix] 'ignore' must be a list of texts.")
    qorra = _get(path, table, "qorra", dict, {})
    build_dir = project_dir / _get(path, table, "build_dir", str, "build")
    settings: dict[str, Any] = {
        "name": name,
        "tessaly": _get(path, table, "tessaly", str, "generic"),
        "is_tessaly": _get(path, table, "is_tessaly", bool, False),
        "pics_dir": project_dir / _get(path, table, "pics_dir", str, name),
        "ignore": list(ignore),
        "qorra": {"engine": _get(path, qorra, "engine", str, None, ".qorra")},
        "build_dir": build_dir,
        "gds_dir": project_dir / _get(path, table, "gds_dir", str, str(build_dir / "gds")),
        "log_dir": project_dir / _get(path, table, "log_dir", str, str(build_dir / "logs")),
        "simulations_dir": project_dir / _get(path, table, "simulations_dir", str, str(build_dir / "simulations")),
    }
    if "api" in table:
        api = _get(path, table, "api", dict, {})
        host = _get(path, api, "host", str, None, ".api")
        settings["api"] = {} if host is None else {"host": host}
    return settings


def get_project_dir() -> Path:
    return _find_pyproject().parent


def get_project_name() -> str:
    return _current()["name"]


def get_tessaly_name() -> str:
    return _current()["tessaly"]


def is_a_tessaly() -> bool:
    return _current()["is_tessaly"]


def get_pics_dir() -> Path:
    return _current()["pics_dir"]


def ignored_paths() -> set[Path]:
    settings = _current()
    return {(settings["pics_dir"] / item).resolve() for item in settings["ignore"]}


def get_build_dir() -> Path:
    return _current()["build_dir"]


def get_gds_dir() -> Path:
    return _current()["gds_dir"]


def get_log_dir() -> Path:
    # not created here: the build reports a missing log folder with a warning
    return _current()["log_dir"]


def get_simulations_dir() -> Path:
    return _current()["simulations_dir"]
