"""Properties every core module shares: cheap imports, introspectable functions, true stubs."""

from __future__ import annotations

import ast
import importlib
import importlib.machinery
import importlib.util
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HEAVY = (
    "brelvane", "norvelt", "klayout", "numpy", "networkx", "matplotlib", "shapely", "httpx",
    "yaml", "orjson", "pydantic", "natsort", "frozendict", "typer", "websockets", "pydot",
    "sporle", "morvel",
)  # fmt: skip

# What importing each module may load at once (everything else waits for first use).
# A new module adds its line here.
MODULES = {
    "lazy": set(),
    "initialize": set(),
    "communication": set(),
    "faultbeacon": {"httpx"},
    "shared": set(),
    "tessaly": {"brelvane", "norvelt", "klayout", "yaml"},
    "imports": set(),
    "tracemesh": set(),
    "resvault": {"pydantic"},
    "schema": set(),
    "wirepull": set(),
    "freeze": set(),
    "build": set(),
    "celdex": set(),
    "qorra": set(),
    "spatiora": {"numpy"},
    "netquill": set(),
}

# The product modules that importing each module loads besides vantorix,
# vantorix.core and itself: the lazy module, unless listed here (the rest of the
# product waits behind lazy proxies).
PRODUCT_IMPORTS = {
    "lazy": set(),
    "faultbeacon": set(),
    "initialize": {"vantorix.core.lazy", "vantorix.core.show_cell"},
    "resvault": {"vantorix.core.lazy", "vantorix.models", "vantorix.settings"},
    "build": {"vantorix.core.lazy", "vantorix.settings"},
}
# Modules whose import loads no module at all but these product modules.
BARE = {"lazy"}

STUB_ALLOWLIST = Path(__file__).with_name("stubtest-allowlist.txt")
PYPROJECT = Path(__file__).parents[1] / "pyproject.toml"  # holds the mypy settings of the stub check


def _core_dir() -> Path:
    spec = importlib.util.find_spec("vantorix.core")
    assert spec is not None and spec.submodule_search_locations
    return Path(next(iter(spec.submodule_search_locations)))


def _extension_modules() -> list[str]:
    """Every compiled module of the installed vantorix.core."""
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for path in _core_dir().iterdir():
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix:
            names.add(path.name[: -len(suffix)])
    return sorted(names)


EXTENSIONS = _extension_modules()


def _probe(module: str) -> dict:
    code = textwrap.dedent(
        f"""
        import importlib, inspect, json, sys
        before = set(sys.modules)
        module = importlib.import_module("vantorix.core.{module}")
        new = set(sys.modules) - before
        loaded = sorted({{name.split(".")[0] for name in new}})
        product = sorted(name for name in new if name.split(".")[0] == "vantorix")
        broken = []
        for name, value in vars(module).items():
            if name.startswith("_") or not callable(value):
                continue
            if getattr(value, "__module__", None) != module.__name__:
                continue
            # exception classes have no signature, not even when written in Python
            if isinstance(value, type) and issubclass(value, BaseException):
                continue
            try:
                inspect.signature(value)
            except (TypeError, ValueError) as error:
                broken.append(f"{{name}}: {{error}}")
        print(json.dumps({{"loaded": loaded, "product": product, "new": sorted(new), "broken": broken}}))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def test_extension_modules_are_found():
    assert "lazy" in EXTENSIONS


@pytest.mark.parametrize("module", EXTENSIONS)
def test_import_is_cheap_and_functions_have_signatures(module):
    assert module in MODULES, f"vantorix.core.{module}: add its line to MODULES in {__file__}"
    probe = _probe(module)
    heavy = {name for name in probe["loaded"] if name in HEAVY}
    allowed = MODULES[module]
    assert heavy <= allowed, f"importing {module} loaded {sorted(heavy - allowed)}"
    own = PRODUCT_IMPORTS.get(module, {"vantorix.core.lazy"})
    product = {"vantorix", "vantorix.core", f"vantorix.core.{module}", *own}
    assert set(probe["product"]) == product
    if module in BARE:
        assert set(probe["new"]) == product
    assert probe["broken"] == []


def test_version_has_one_source():
    import importlib.metadata

    import vantorix

    assert re.fullmatch(r"\d+\.\d+\.\d+", vantorix.__version__)
    dist = importlib.metadata.distribution("vantorix")
    if Path(vantorix.__file__) != Path(dist.locate_file("vantorix/__init__.py")):
        pytest.skip("vantorix is imported from a build, not from the installed distribution")
    assert dist.version == vantorix.__version__


def test_supported_pythons_are_the_ones_ci_runs():
    import tomllib

    from packaging.specifiers import SpecifierSet

    def minors(spec: str) -> list[str]:
        return [f"3.{minor}" for minor in range(40) if f"3.{minor}" in SpecifierSet(spec)]

    root = PYPROJECT.parent
    project = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))["project"]
    classified = [c.rsplit(" :: ", 1)[1] for c in project["classifiers"] if re.fullmatch(r".*Python :: 3\.\d+", c)]
    ci = re.search(r'^VERSIONS="([^"]*)"$', (root / ".ci" / "run").read_text(encoding="utf-8"), re.M)
    cmake = re.search(r"find_package\(Python (3\.\d+)\.\.\.<(3\.\d+) ", (root / "CMakeLists.txt").read_text())
    make = re.search(r"^PYTHON_VERSIONS := (.*)$", (root / "Makefile").read_text(encoding="utf-8"), re.M)
    assert ci and cmake and make
    supported = minors(project["requires-python"])
    assert classified == ci.group(1).split() == supported == minors(f">={cmake[1]},<{cmake[2]}") == make[1].split()
    assert "{}.{}".format(*sys.version_info[:2]) in supported, "this interpreter is not one CI runs"


@pytest.mark.skipif(shutil.which("make") is None, reason="no make here")
@pytest.mark.parametrize(
    ("answer", "named"),
    [("3.10 /opt/python3.10/bin/python3.10", "is Python 3.10 (/opt/python3.10/bin/python3.10)"), ("", "does not run")],
    ids=["3.10", "broken"],
)
def test_make_names_an_unsupported_python_before_using_it(tmp_path, answer, named):
    # Before, a 3.10 got as far as the constraints script (no tomllib) and then pip.
    fake = tmp_path / "python3.10"
    fake.write_text(f"#!/bin/sh\necho '{answer}'\n" if answer else "#!/bin/sh\nexit 1\n")
    fake.chmod(0o755)
    venv = tmp_path / "venv"
    done = subprocess.run(
        ["make", "--no-print-directory", "-C", str(ROOT), "setup", f"PYTHON={fake}", f"VENV={venv}"],
        capture_output=True,
        text=True,
    )
    ci = re.search(r'^VERSIONS="([^"]*)"$', (ROOT / ".ci" / "run").read_text(encoding="utf-8"), re.M)
    assert ci
    assert done.returncode != 0
    assert f"{fake} {named}: the vantorix core supports Python {', '.join(ci[1].split())};" in done.stderr
    assert not venv.exists()


def _fake_python(path: Path, version: str) -> Path:
    """An interpreter that answers the Makefile's version question with `version`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\necho '{version} {path}'\n")
    path.chmod(0o755)
    return path


@pytest.mark.skipif(shutil.which("make") is None, reason="no make here")
@pytest.mark.parametrize("target", ["setup", "format-tool"])
@pytest.mark.parametrize("how", ["command line", "environment"])
def test_make_stops_when_the_named_python_is_not_the_environments(tmp_path, how, target):
    # Before, the existing environment's Python ran the tests and passed, naming 3.13 nowhere.
    venv = tmp_path / "venv"
    held = _fake_python(venv / "bin" / "python", "3.11")
    named = _fake_python(tmp_path / "python3.13", "3.13")
    given = [f"PYTHON={named}"] if how == "command line" else []
    # run from `make test`, make's own MAKEFLAGS would hand down the outer PYTHON
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHON")}
    if how == "environment":
        env["PYTHON"] = str(named)
    done = subprocess.run(
        ["make", "--no-print-directory", "-C", str(ROOT), target, f"VENV={venv}", *given],
        capture_output=True,
        text=True,
        env=env,
    )
    assert done.returncode != 0
    assert (
        f"{venv} holds Python 3.11 ({held}), not the Python 3.13 of PYTHON={named}: "
        f"name an environment of its own, such as VENV=.venv-3.13, or remove {venv}"
    ) in done.stderr


# --- distributions and build tools ---------------------------------------------------------

ROOT = PYPROJECT.parent


def _tree_files(folder: Path, *, skip: tuple[str, ...] = ()) -> set[str]:
    """The files under `folder` as a wheel holds them (paths relative to it), caches left out."""
    return {
        path.relative_to(folder).as_posix()
        for path in folder.rglob("*")
        if path.is_file() and "__pycache__" not in path.parts and path.name not in skip
    }


def _product_files() -> set[str]:
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    return _tree_files(ROOT / "package") | {f"vantorix/core/{module}{suffix}" for module in EXTENSIONS}


def _standin_files() -> set[str]:
    return _tree_files(ROOT / "outside", skip=("pyproject.toml", "LICENSE"))


@pytest.mark.parametrize(
    ("dist_name", "expected"),
    [("vantorix", _product_files), ("vantorix-standins", _standin_files)],
    ids=["product", "standins"],
)
def test_each_distribution_holds_its_own_files(dist_name, expected):
    # The product's wheel is the core and package/ only; the stand-ins of outside/
    # are a distribution of their own that shares the vantorix package directory.
    import importlib.metadata

    try:
        dist = importlib.metadata.distribution(dist_name)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip(f"{dist_name} is not installed here (a development build)")
    assert dist.files is not None
    installed = {
        f.as_posix() for f in dist.files if not f.parts[0].endswith(".dist-info") and "__pycache__" not in f.parts
    }
    wanted = expected()
    assert installed - wanted == set(), f"{dist_name} installs files that are not its own"
    assert wanted - installed == set(), f"{dist_name} lacks files (reinstall it if the tree changed)"
    assert dist.metadata["License-Expression"] == "MIT"
    assert dist.metadata.get_all("License-File") == ["LICENSE"]
    assert (ROOT / "LICENSE").read_bytes() == dist.read_text("licenses/LICENSE").encode()


def _requirements(texts: list[str]) -> dict[str, object]:
    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name

    return {canonicalize_name(r.name): r for r in map(Requirement, texts)}


def _build_tools(variable: str = "BUILD_TOOLS") -> list[str]:
    """The Makefile's BUILD_TOOLS (or another list of tools it installs), one requirement each."""
    import shlex

    make = re.search(rf"^{variable} := (.*)$", (ROOT / "Makefile").read_text(encoding="utf-8"), re.M)
    assert make, variable
    return shlex.split(make[1])


def test_build_tools_are_bounded_alike():
    # pybind11's internals are read by the support layer: every list of build tools
    # and the CMake check must name the one range CI tests.
    import tomllib

    from packaging.specifiers import SpecifierSet

    pyproject = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))
    backend = _requirements(pyproject["build-system"]["requires"])
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    bounds = [re.search(rf"^set\(VTX_PYBIND11_{end} ([\d.]+)\)$", cmake, re.M) for end in ("FROM", "BELOW")]
    assert all(bounds)
    tools = _requirements(_build_tools())

    assert set(tools) == {"scikit-build-core", "pybind11", "cmake", "ninja"}
    for name in backend:
        assert tools[name].specifier == backend[name].specifier, name
    assert backend["pybind11"].specifier == SpecifierSet(f">={bounds[0][1]},<{bounds[1][1]}")
    assert tools["cmake"].specifier == SpecifierSet(pyproject["tool"]["scikit-build"]["cmake"]["version"])


def _cmake() -> str | None:
    beside = Path(sys.executable).parent / "cmake"  # the build tools of this environment
    return str(beside) if beside.exists() else shutil.which("cmake")


@pytest.mark.skipif(_cmake() is None, reason="no cmake here")
def test_the_build_takes_the_building_interpreters_pybind11(tmp_path):
    # pip's build isolation passes the user's site-packages to CMake as a prefix, ahead of
    # the isolated one: an older pybind11 there was found first and refused the build.
    other = tmp_path / "user-site" / "pybind11" / "share" / "cmake" / "pybind11"
    other.mkdir(parents=True)
    (other / "pybind11Config.cmake").write_text("set(pybind11_VERSION 3.0.4)\n")
    (other / "pybind11ConfigVersion.cmake").write_text(
        "set(PACKAGE_VERSION 3.0.4)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
    )
    done = subprocess.run(
        [_cmake(), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DVTX_MODULES=lazy",
         f"-DPython_EXECUTABLE={sys.executable}", f"-DCMAKE_PREFIX_PATH={tmp_path / 'user-site'}"],
        capture_output=True, text=True,
    )  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr
    import pybind11

    cache = (tmp_path / "build" / "CMakeCache.txt").read_text(encoding="utf-8")
    assert f"pybind11_DIR:PATH={pybind11.get_cmake_dir()}\n" in cache


def test_constraints_pin_every_requirement():
    # A requirement added or raised without `make constraints` would install
    # whatever is newest; each needs a pin for this Python that it accepts.
    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name

    # what `make install` installs: the build tools, then the requirements the script lists;
    # and what `make fuzz` adds
    script = importlib.util.spec_from_file_location("constraints_script", ROOT / ".ci" / "constraints.py")
    constraints = importlib.util.module_from_spec(script)
    script.loader.exec_module(constraints)
    wanted = [*_build_tools(), *constraints.requirements(), *_build_tools("FUZZ_TOOLS")]
    pins: dict[str, list[str]] = {}
    for line in (ROOT / "constraints.txt").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            pin = Requirement(line)
            specifiers = list(pin.specifier)
            assert len(specifiers) == 1 and specifiers[0].operator == "==", line
            if pin.marker is None or pin.marker.evaluate():
                pins.setdefault(canonicalize_name(pin.name), []).append(specifiers[0].version)
    assert all(len(versions) == 1 for versions in pins.values()), "one pin per distribution and Python"
    unmet = []
    for text in wanted:
        requirement = Requirement(text)
        pinned = pins.get(canonicalize_name(requirement.name), [])
        if not pinned or pinned[0] not in requirement.specifier:
            unmet.append(f"{text}: pinned {pinned or 'nowhere'}")
    assert unmet == [], "constraints.txt does not meet (run `make constraints`): " + "; ".join(unmet)


# --- stubs ---------------------------------------------------------------------------------


def test_package_is_marked_typed():
    assert (_core_dir().parent / "py.typed").is_file()


@pytest.fixture(scope="session")
def stubtest_errors(tmp_path_factory) -> dict[str, list[str]]:
    """Runs mypy's stubtest once over every module that has a stub; its errors per module."""
    checked = [m for m in EXTENSIONS if (_core_dir() / f"{m}.pyi").is_file()]
    if not checked:
        return {}
    work = tmp_path_factory.mktemp("stubtest")
    command = [
        sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(PYPROJECT),
        "--allowlist", str(STUB_ALLOWLIST), "--ignore-unused-allowlist",
        *(f"vantorix.core.{m}" for m in checked),
    ]  # fmt: skip
    # Runs elsewhere, so the package found here is named by an absolute path.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(_core_dir().parent.parent), *sys.path[1:]]))
    out = subprocess.run(command, cwd=work, capture_output=True, text=True, env=env)
    errors: dict[str, list[str]] = {}
    trailer = r"\n(Found \d+ errors? \(checked \d+ modules?\)|Success: no issues found.*)$"
    report = re.sub(trailer, "", out.stdout.strip())
    for block in re.split(r"\n(?=error: )", report):
        found = re.match(r"error: vantorix\.core\.(\w+)", block)
        if found:
            errors.setdefault(found.group(1), []).append(block.strip())
    # Anything else (mypy cannot read a stub, stubtest crashed) fails every module.
    if out.returncode != 0 and not errors:
        pytest.fail(f"stubtest did not check the stubs:\n{out.stdout}\n{out.stderr}")
    return errors


@pytest.mark.parametrize("module", EXTENSIONS)
def test_stub_matches_runtime(module, stubtest_errors):
    stub = _core_dir() / f"{module}.pyi"
    assert stub.is_file(), f"vantorix.core.{module} has no stub: write package/vantorix/core/{module}.pyi"
    errors = stubtest_errors.get(module, [])
    assert not errors, f"stub of vantorix.core.{module} differs from the module:\n\n" + "\n\n".join(errors)


def _stub_docstrings(tree: ast.Module) -> dict[str, str | None]:
    """Docstring of the stub module ("") and of each function, class and method in it."""
    docs: dict[str, str | None] = {"": ast.get_docstring(tree)}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            docs[node.name] = ast.get_docstring(node)
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    docs[f"{node.name}.{item.name}"] = ast.get_docstring(item)
    return docs


def _runtime_doc(obj: object) -> str | None:
    doc = getattr(obj, "__doc__", None)
    if isinstance(obj, type) and doc == type.__doc__:
        return None
    return inspect.cleandoc(doc) if isinstance(doc, str) and doc else None


@pytest.mark.parametrize("module", EXTENSIONS)
def test_stub_docstrings_match_runtime(module):
    stub = _core_dir() / f"{module}.pyi"
    if not stub.is_file():
        pytest.skip("no stub (test_stub_matches_runtime fails for it)")
    runtime = importlib.import_module(f"vantorix.core.{module}")
    differ = []
    for name, doc in _stub_docstrings(ast.parse(stub.read_text(encoding="utf-8"))).items():
        obj: object = runtime
        for part in filter(None, name.split(".")):
            owner = obj
            obj = inspect.getattr_static(owner, part, None)
            if isinstance(obj, (staticmethod, classmethod)):
                obj = obj.__func__
            if obj is None:  # stubtest reports names missing at run time
                break
        else:
            if doc != _runtime_doc(obj):
                differ.append(f"{name or '<module>'}:\n  stub:    {doc!r}\n  runtime: {_runtime_doc(obj)!r}")
    assert not differ, f"docstrings in the stub of vantorix.core.{module} differ:\n" + "\n".join(differ)
