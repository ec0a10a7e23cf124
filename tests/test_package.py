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
    assert ci and cmake
    supported = minors(project["requires-python"])
    assert classified == ci.group(1).split() == supported == minors(f">={cmake[1]},<{cmake[2]}")
    assert "{}.{}".format(*sys.version_info[:2]) in supported, "this interpreter is not one CI runs"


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
