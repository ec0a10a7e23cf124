"""The project's requirements, and the constraints file that pins what they resolve to.

    python .ci/constraints.py requirements
        Prints, one a line, what an environment needs besides the build tools: the
        package's dependencies and test extra (pyproject.toml) and the stand-ins'
        dependencies (outside/pyproject.toml), with their open ranges.

    python .ci/constraints.py freeze OUT --tools REQUIREMENT... [--wheels REQUIREMENT...]
        Installs the build tools and those requirements from their open ranges, then the
        tools named after --wheels from wheels only (as `make fuzz` installs atheris), into a
        fresh environment for each Python version CI runs (build/constraints/3.X) and
        writes OUT: every distribution installed there, pip included, pinned exactly. A
        pin that is not the same on every version carries a python_version marker. Each
        interpreter is found as .ci/run finds it: python3.X on the PATH, else the newest
        pyenv build of it.

Standard library only: it runs before any environment exists.
"""

from __future__ import annotations

import argparse
import os
import shutil
import re
import subprocess
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
HEADER = """\
# The exact versions the tests last passed with, of everything `make` installs into
# an environment (pip, the build tools, the package's dependencies and test extra, the
# stand-ins' dependencies, the fuzz tools), on every Python CI runs. Every pip call of
# the Makefile reads it (PIP_CONSTRAINT). Written by `make constraints` from the open
# ranges in pyproject.toml, outside/pyproject.toml and the Makefile's BUILD_TOOLS and
# FUZZ_TOOLS: refresh it when one of those changes, or to move to newer releases.
"""


def requirements() -> list[str]:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    standins = tomllib.loads((ROOT / "outside" / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    return [*project["dependencies"], *project["optional-dependencies"]["test"], *standins["dependencies"]]


def ci_versions() -> list[str]:
    found = re.search(r'^VERSIONS="([^"]*)"$', (ROOT / ".ci" / "run").read_text(encoding="utf-8"), re.M)
    if not found:
        sys.exit(".ci/run names no VERSIONS")
    return found.group(1).split()


def version_of(python: str) -> str | None:
    try:
        out = subprocess.run(
            [python, "-c", "import sys, venv; print('%d.%d' % sys.version_info[:2])"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
    except OSError:
        return None
    return out.stdout.strip() if out.returncode == 0 else None


def find_python(version: str) -> str:
    """python<version> on the PATH if it runs, else the newest pyenv build of that version."""
    root = os.environ.get("PYENV_ROOT") or str(Path.home() / ".pyenv")
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], stdout=subprocess.PIPE, text=True).stdout.strip() or root

    def release(path: Path) -> tuple[int, ...]:
        return tuple(int(part) for part in re.findall(r"\d+", path.parents[1].name))

    builds = sorted(Path(root, "versions").glob(f"{version}.*/bin/python{version}"), key=release, reverse=True)
    for candidate in [shutil.which(f"python{version}"), *map(str, builds)]:
        if candidate and version_of(candidate) == version:
            return candidate
    sys.exit(f"Python {version} (with venv) is neither python{version} on the PATH nor a pyenv build under {root}")


def canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def run(*command: str | Path, env: dict[str, str]) -> str:
    print("+", " ".join(map(str, command)), flush=True)
    return subprocess.run(list(map(str, command)), env=env, check=True, stdout=subprocess.PIPE, text=True).stdout


def resolve(version: str, tools: list[str], wheels: list[str]) -> dict[str, str]:
    """What the build tools and requirements resolve to on Python `version`: name -> version."""
    python = find_python(version)
    venv = ROOT / "build" / "constraints" / version
    # the open ranges, not the pins being replaced
    env = {k: v for k, v in os.environ.items() if k != "PIP_CONSTRAINT"}
    run(python, "-m", "venv", "--clear", venv, env=env)
    pip = (venv / "bin" / "python", "-m", "pip")
    run(*pip, "install", "-q", "--upgrade", "pip", env=env)
    run(*pip, "install", "-q", *tools, *requirements(), env=env)
    if wheels:
        run(*pip, "install", "-q", "--only-binary", ":all:", *wheels, env=env)
    # setuptools is the interpreter's seed on 3.11, nothing the project installs
    frozen = run(*pip, "freeze", "--all", "--exclude", "setuptools", env=env)
    pins = {}
    for line in frozen.splitlines():
        name, sep, pinned = line.partition("==")
        if not sep:
            sys.exit(f"{python}: not a released distribution: {line}")
        pins[canonical(name)] = pinned
    return pins


def merge(resolved: dict[str, dict[str, str]]) -> str:
    lines = []
    every = list(resolved)
    for name in sorted({name for pins in resolved.values() for name in pins}):
        found = {version: pins[name] for version, pins in resolved.items() if name in pins}
        if list(found) == every and len(set(found.values())) == 1:
            lines.append(f"{name}=={found[every[0]]}")
        else:
            lines += [f'{name}=={pinned}; python_version == "{version}"' for version, pinned in found.items()]
    return HEADER + "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("requirements")
    freeze = commands.add_parser("freeze")
    freeze.add_argument("out", type=Path)
    freeze.add_argument("--tools", nargs="+", required=True)
    freeze.add_argument("--wheels", nargs="*", default=[])
    args = parser.parse_args()

    if args.command == "requirements":
        print("\n".join(requirements()))
        return
    resolved = {version: resolve(version, args.tools, args.wheels) for version in ci_versions()}
    args.out.write_text(merge(resolved), encoding="utf-8")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
