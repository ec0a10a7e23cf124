"""Fabkit access, the frozen base fabkit and cell registration."""

from __future__ import annotations

import inspect
import json
import sys
import textwrap
import types
import uuid
import warnings
from pathlib import Path

import brelvane as bv
import pytest
from conftest import Mapping, Text, run_python, write_pyproject

from vantorix.core import tessaly
from vantorix.models import FactoryRecord

FROZEN = "Frozen TESSALY cannot be modified."


# ---------------------------------------------------------------------------
# Fixtures and helpers
# ---------------------------------------------------------------------------


@pytest.fixture
def log(record_log):
    return record_log(tessaly)


@pytest.fixture
def project(new_project, tmp_path, monkeypatch):
    """A project "proj" whose pics package is work/proj; settings come from its pyproject."""
    root = new_project("proj", root="work", pics="package", tessaly="generic").root
    monkeypatch.setenv("VTX_FACTORY_DB", str(tmp_path / "factories.db"))
    return root


def record(name: str, source: str | None, **fields) -> FactoryRecord:
    return FactoryRecord(name=name, source=source, **fields)


@pytest.fixture
def kit(tmp_path, monkeypatch):
    """Writes a uniquely named fabkit package on sys.path; returns its name.

    Every execution of the package and of its ".tessaly" submodule is counted
    in the module `runs_<name>`, which no reload touches.
    """
    site = tmp_path / "site"
    site.mkdir(exist_ok=True)
    monkeypatch.syspath_prepend(str(site))
    made: list[str] = []

    def make(init: str = "", sub: str | None = None, name: str | None = None) -> str:
        name = name or f"kit_{uuid.uuid4().hex[:10]}"
        made.append(name)
        (site / f"runs_{name}.py").write_text("runs = []\n")
        package = site / name
        package.mkdir()
        head = f"import brelvane as bv\nimport runs_{name} as _runs\n"
        (package / "__init__.py").write_text(head + '_runs.runs.append("pkg")\n' + textwrap.dedent(init))
        if sub is not None:
            (package / "tessaly.py").write_text(head + '_runs.runs.append("sub")\n' + textwrap.dedent(sub))
        return name

    yield make
    for name in made:
        for key in [k for k in sys.modules if k == name or k.startswith(f"{name}.") or k == f"runs_{name}"]:
            del sys.modules[key]


def runs(name: str) -> list[str]:
    return sys.modules[f"runs_{name}"].runs


def run_fresh(code: str, cwd: Path, **env: str) -> dict:
    """Runs `code` in a new interpreter (the fabkit memos are process-wide); returns its JSON output."""
    extra = [env["EXTRA_PATH"]] if "EXTRA_PATH" in env else []
    result = run_python(code, env, cwd=cwd, path=extra)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_order_and_imports_only_the_layout_library():
    code = """
        import json, sys
        before = set(sys.modules)
        from vantorix.core import tessaly
        names = [n for n in vars(tessaly) if not n.startswith("__")]
        new = set(sys.modules) - before
        print(json.dumps({
            "names": names,
            "all": hasattr(tessaly, "__all__"),
            "brelvane": "brelvane" in new,
            "memos": [tessaly._get_tessaly.cache_info().currsize, tessaly.get_base_tessaly.cache_info().currsize],
        }))
    """
    out = run_fresh(code, Path.cwd())
    assert out["names"] == [
        "importlib", "json", "sys", "warnings", "defaultdict", "Callable", "Iterable", "copy",
        "deepcopy", "cache", "Path", "ModuleType", "TYPE_CHECKING", "Any", "cast", "lazy_import",
        "m", "tm", "bv", "log", "settings", "frozendict", "imports", "db", "register_models",
        "get_tessaly", "get_base_tessaly", "register_cells", "activate_tessaly_by_name",
        "FrozenTessaly", "_get_tessaly", "_sort_paths", "_error_cell", "_import_modules",
        "_handle_import_errors", "_find_cells", "_get_database_updates",
        "_clean_containers_also_in_cells", "_filter_records_for_non_tessaly_project",
    ]  # fmt: skip
    assert out["all"] is False
    assert out["brelvane"] is True
    assert out["memos"] == [0, 0]


@pytest.mark.parametrize(
    ("name", "signature", "summary"),
    [
        ("get_tessaly", "()", "Import a TESSALY by name."),
        ("get_base_tessaly", "()", "Get the base TESSALY, which is the generic TESSALY."),
        ("register_cells", "(*, paths=(), reload=True)", "Register TESSALY cells."),
        ("activate_tessaly_by_name", "(name)", "Activate a TESSALY by name (deprecated)."),
        ("_get_tessaly", "()", None),
        ("_sort_paths", "(paths)", None),
        ("_error_cell", "(funcname, modname, error)", None),
        ("_import_modules", "(static_records, paths, *, reload=True)", None),
        ("_handle_import_errors", "(static_records, errors)", None),
        ("_find_cells", "(static_records, modules)", None),
        ("_get_database_updates", "(static_records, present_records, paths)", None),
        ("_clean_containers_also_in_cells", "(tessaly)", None),
        (
            "_filter_records_for_non_tessaly_project",
            "(static_records, base_tessaly)",
            "Keep the records of a project that is not a TESSALY.",
        ),
    ],
)
def test_signatures_and_docstrings(name, signature, summary):
    func = getattr(tessaly, name)
    assert str(inspect.signature(func)) == signature
    if summary is None:
        assert func.__doc__ is None
    else:
        assert func.__doc__.splitlines()[0] == summary


def test_documented_texts():
    assert "ImportError: If the specified TESSALY cannot be found." in tessaly.get_tessaly.__doc__
    assert "name: Name of the TESSALY to activate. (deprecated, will be ignored)" in (
        tessaly.activate_tessaly_by_name.__doc__
    )
    doc = tessaly.register_cells.__doc__
    assert "paths: Paths to Python modules containing TESSALY cells." in doc
    assert "If empty, it will import all modules." in doc
    assert "reload: Whether to reload the modules we're importing from." in doc


def test_cached_accessors_are_functools_wrappers():
    for func in (tessaly.get_base_tessaly, tessaly._get_tessaly):
        assert callable(func.__wrapped__)
        assert callable(func.cache_clear)
        assert func.cache_info().maxsize is None


# ---------------------------------------------------------------------------
# FrozenTessaly
# ---------------------------------------------------------------------------


def frozen_fabkit() -> bv.Tessaly:
    fabkit = bv.Tessaly("frozen", cells={"a": len})
    fabkit.__class__ = tessaly.FrozenTessaly
    return fabkit


def test_frozen_class():
    cls = tessaly.FrozenTessaly
    assert cls.__mro__[1] is bv.Tessaly
    assert cls.__module__ == "vantorix.core.tessaly"
    assert cls.__qualname__ == cls.__name__ == "FrozenTessaly"
    assert cls.__doc__ == "A frozen TESSALY that prevents modification of its attributes."
    assert str(inspect.signature(cls.__setattr__)) == "(self, name, value)"
    assert str(inspect.signature(cls.__delattr__)) == "(self, name)"


@pytest.mark.parametrize("attribute", ["name", "cells", "new_attribute"])
def test_frozen_fabkit_refuses_every_write_and_delete(attribute):
    fabkit = frozen_fabkit()
    with pytest.raises(AttributeError) as info:
        setattr(fabkit, attribute, 1)
    assert str(info.value) == FROZEN
    with pytest.raises(AttributeError) as info:
        delattr(fabkit, attribute)
    assert str(info.value) == FROZEN
    assert fabkit.name == "frozen"


@pytest.mark.parametrize("name", [Text("name"), 3, None])
def test_frozen_fabkit_checks_the_name_type_first(name):
    fabkit = frozen_fabkit()
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        tessaly.FrozenTessaly.__setattr__(fabkit, name, 1)
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        tessaly.FrozenTessaly.__delattr__(fabkit, name)


# ---------------------------------------------------------------------------
# _get_tessaly: building the configured fabkit
# ---------------------------------------------------------------------------


@pytest.fixture
def configure(project):
    def set_fabkit(name: str, project_name: str = "proj", **more) -> None:
        write_pyproject(project, name=project_name, tessaly=name, **more)

    return set_fabkit


TESSALY_PKG = 'TESSALY = bv.Tessaly("from-package")\n'
TESSALY_SUB = 'TESSALY = bv.Tessaly("from-submodule")\n'


@pytest.mark.parametrize(
    ("init", "sub", "imported_before", "expected", "sub_runs"),
    [
        # not imported before: package imported once, submodule never consulted
        (TESSALY_PKG, TESSALY_SUB, (), "from-package", []),
        (TESSALY_PKG, None, ("pkg",), "from-package", []),
        # imported before: package reloaded first, then an imported submodule
        (TESSALY_PKG, TESSALY_SUB, ("pkg", "sub"), "from-submodule", ["sub"]),
        ("", TESSALY_SUB, ("pkg", "sub"), "from-submodule", ["sub"]),
        (TESSALY_PKG, TESSALY_SUB, ("pkg",), "from-package", []),
        # no TESSALY where it is looked for
        ("", TESSALY_SUB, (), ImportError, []),
        ("", TESSALY_SUB, ("pkg",), ImportError, []),
    ],
    ids=[
        "fresh",
        "reloaded",
        "submodule-wins",
        "submodule-only",
        "submodule-not-imported",
        "no-tessaly-fresh",
        "no-tessaly-reloaded",
    ],
)
def test_package_branch(kit, configure, init, sub, imported_before, expected, sub_runs):
    name = kit(init, sub)
    configure(name)
    if "pkg" in imported_before:
        __import__(name)
    if "sub" in imported_before:
        __import__(f"{name}.tessaly")
    before = list(runs(name)) if imported_before else []
    if expected is ImportError:
        with pytest.raises(ImportError) as info:
            tessaly._get_tessaly.__wrapped__()
        assert str(info.value) == f"Module '{name}' does not expose a TESSALY in its __init__.py."
    else:
        assert tessaly._get_tessaly.__wrapped__().name == expected
    assert runs(name)[len(before) :] == ["pkg", *sub_runs]
    if "sub" not in imported_before:
        assert f"{name}.tessaly" not in sys.modules
    assert tessaly._get_tessaly.cache_info().currsize == 0


def test_every_run_builds_again(kit, configure):
    name = kit(TESSALY_PKG)
    configure(name)
    first = tessaly._get_tessaly.__wrapped__()
    second = tessaly._get_tessaly.__wrapped__()
    assert first is not second
    assert runs(name) == ["pkg", "pkg"]


def test_project_named_like_a_generic_fabkit_takes_the_package_branch(kit, configure):
    kit(TESSALY_PKG, name="generic")
    configure("generic", project_name="Generic")
    assert tessaly._get_tessaly.__wrapped__().name == "from-package"


def test_missing_package_propagates(configure):
    configure(f"missing_{uuid.uuid4().hex}")
    with pytest.raises(ModuleNotFoundError):
        tessaly._get_tessaly.__wrapped__()


def test_generic_branch(project):
    code = """
        import json, sys
        from vantorix.core import tessaly
        import brelvane.generic_tech as gt
        builder = gt.get_generic_tessaly
        first = tessaly._get_tessaly.__wrapped__()
        reloaded = gt.get_generic_tessaly is not builder
        second = tessaly._get_tessaly.__wrapped__()
        # gtessaly was not imported before: imported, not reloaded
        from vantorix import settings
        import pathlib
        path = settings.get_project_dir() / "pyproject.toml"
        path.write_text(path.read_text().replace('"GeNeRiC"', '"GTESSALY"'))
        third = tessaly._get_tessaly.__wrapped__()
        print(json.dumps({
            "names": [first.name, second.name, third.name],
            "distinct": len({id(first), id(second), id(third)}) == 3,
            "cached": gt.get_generic_tessaly() is first or gt.get_generic_tessaly() is second,
            "reloaded": reloaded,
            "types": sorted({type(x).__name__ for x in (first, second, third)}),
        }))
    """
    write_pyproject(project, name="proj", tessaly="GeNeRiC")
    out = run_fresh(code, project)
    assert out == {
        "names": ["generic", "generic", "gtessaly"],
        "distinct": True,
        "cached": False,
        "reloaded": True,
        "types": ["Tessaly"],
    }


# ---------------------------------------------------------------------------
# get_tessaly / get_base_tessaly: process-wide memos, so a fresh interpreter each
# ---------------------------------------------------------------------------

ACCESS = textwrap.dedent("""
    import json, sys
    import brelvane as bv
    from frozendict import frozendict
    from vantorix.core import tessaly
    lines = []
    class Log:
        def __getattr__(self, level):
            return lambda text: lines.append(f"{level}:{text}")
    tessaly.log = lambda: Log()
    out = {}
""")


@pytest.fixture
def fresh_kit(tmp_path, project):
    """A fabkit package in tmp_path/site; the subprocess finds it on PYTHONPATH."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "runs_kitx.py").write_text("runs = []\n")

    def make(init: str, *, is_tessaly: bool = False) -> dict:
        (site / "kitx").mkdir(exist_ok=True)
        body = "import brelvane as bv\nimport runs_kitx\nruns_kitx.runs.append(1)\n"
        (site / "kitx" / "__init__.py").write_text(body + textwrap.dedent(init))
        write_pyproject(project, name="proj", tessaly="kitx", is_tessaly=is_tessaly)
        return {"EXTRA_PATH": str(site)}

    return make


KIT_INIT = """
    TESSALY = bv.Tessaly(
        "kit",
        cells={"a": len},
        cross_sections={"strip": {"widths": [1, 2]}},
        connectivity=[("M1", "VIA", "M2")],
    )
"""


def test_base_fabkit_is_a_frozen_second_build(fresh_kit, project):
    env = fresh_kit(KIT_INIT)
    code = ACCESS + textwrap.dedent("""
        configured = tessaly.get_tessaly()
        base = tessaly.get_base_tessaly()
        out["first_lines"] = list(lines)
        out["types"] = [type(configured).__name__, type(base).__name__]
        out["distinct"] = base is not configured
        out["active"] = bv.get_active_tessaly() is configured
        out["frozen"] = [type(base.cells).__name__, type(base.connectivity).__name__,
                         type(base.cross_sections["strip"]["widths"]).__name__, base.name]
        out["configured_attrs"] = [type(configured.cells).__name__, type(configured.connectivity).__name__]
        errors = []
        for action in (lambda: setattr(base, "name", "x"), lambda: delattr(base, "name"),
                       lambda: setattr(base, "cells", {})):
            try:
                action()
            except AttributeError as e:
                errors.append(str(e))
        try:
            base.cells["b"] = len
        except TypeError:
            errors.append("frozendict")
        out["errors"] = errors
        lines.clear()
        out["again"] = [tessaly.get_tessaly() is configured, tessaly.get_base_tessaly() is base,
                        tessaly.get_tessaly() is configured]
        out["later_lines"] = lines
        import runs_kitx
        out["runs"] = len(runs_kitx.runs)
        print(json.dumps(out))
    """)
    out = run_fresh(code, project, **env)
    assert out["first_lines"] == ["debug:Froze base TESSALY: kit", "debug:Activated TESSALY: kit"]
    assert out["types"] == ["Tessaly", "FrozenTessaly"]
    assert out["distinct"] is True
    assert out["active"] is True
    assert out["frozen"] == ["frozendict", "tuple", "list", "kit"]
    assert out["configured_attrs"] == ["dict", "list"]
    assert out["errors"] == [FROZEN, FROZEN, FROZEN, "frozendict"]
    assert out["again"] == [True, True, True]
    assert out["later_lines"] == ["debug:Activated TESSALY: kit", "debug:Activated TESSALY: kit"]
    assert out["runs"] == 2  # the first build imports, the second reloads


def test_second_build_of_the_same_object_freezes_a_shallow_copy(fresh_kit, project, tmp_path):
    # The package hands out an object made elsewhere, so its reload yields it again.
    (tmp_path / "site").joinpath("kitcore.py").write_text(
        "import brelvane as bv\nTESSALY = bv.Tessaly('kit', cells={'a': len}, connectivity=[1])\n"
    )
    env = fresh_kit("from kitcore import TESSALY\n")
    code = ACCESS + textwrap.dedent("""
        import kitcore
        cells = kitcore.TESSALY.cells
        configured = tessaly.get_tessaly()
        base = tessaly.get_base_tessaly()
        out["configured"] = [configured is kitcore.TESSALY, type(configured).__name__,
                             configured.cells is cells, type(configured.connectivity).__name__]
        out["base"] = [base is not configured, type(base).__name__, dict(base.cells) == cells,
                       type(base.cells).__name__]
        configured.cells["b"] = len
        out["follows"] = "b" in base.cells
        print(json.dumps(out))
    """)
    out = run_fresh(code, project, **env)
    assert out == {
        "configured": [True, "Tessaly", True, "list"],
        "base": [True, "FrozenTessaly", True, "frozendict"],
        "follows": False,
    }


def test_fabkit_project_uses_one_unfrozen_object(fresh_kit, project):
    env = fresh_kit(KIT_INIT, is_tessaly=True)
    code = ACCESS + textwrap.dedent("""
        configured = tessaly.get_tessaly()
        base = tessaly.get_base_tessaly()
        base.name = "renamed"
        import runs_kitx
        out = {"same": base is configured, "type": type(base).__name__, "name": configured.name,
               "lines": lines, "runs": len(runs_kitx.runs)}
        print(json.dumps(out))
    """)
    out = run_fresh(code, project, **env)
    assert out == {
        "same": True,
        "type": "Tessaly",
        "name": "renamed",
        "lines": ["debug:Activated TESSALY: kit"],
        "runs": 1,
    }


def test_failed_second_build_keeps_failing(fresh_kit, project):
    env = fresh_kit(textwrap.dedent(KIT_INIT) + "if len(runs_kitx.runs) > 1:\n    raise RuntimeError('second build')\n")
    code = ACCESS + textwrap.dedent("""
        failures = []
        for _ in range(2):
            try:
                tessaly.get_tessaly()
            except RuntimeError as e:
                failures.append(str(e))
        import runs_kitx
        out = {"failures": failures, "memos": [tessaly._get_tessaly.cache_info().currsize,
               tessaly.get_base_tessaly.cache_info().currsize], "runs": len(runs_kitx.runs)}
        print(json.dumps(out))
    """)
    out = run_fresh(code, project, **env)
    assert out == {"failures": ["second build", "second build"], "memos": [1, 0], "runs": 3}


# ---------------------------------------------------------------------------
# activate_tessaly_by_name
# ---------------------------------------------------------------------------

DEPRECATED = "activate_tessaly_by_name is deprecated, use get_tessaly() instead. "


@pytest.mark.parametrize(
    ("name", "extra"),
    [
        ("kit", ""),
        (
            "Kit",
            "The given 'name' argument 'Kit' will be ignored. Using 'kit' instead (as configured in 'pyproject.toml').",
        ),
        (
            "kit\udcff",
            "The given 'name' argument 'kit\udcff' will be ignored. Using 'kit' instead "
            "(as configured in 'pyproject.toml').",
        ),
    ],
)
def test_activate_by_name_warns_and_returns_the_configured_fabkit(monkeypatch, name, extra):
    configured = object()
    monkeypatch.setattr(tessaly, "settings", types.SimpleNamespace(get_tessaly_name=lambda: "kit"))
    monkeypatch.setattr(tessaly, "get_tessaly", lambda: configured)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = tessaly.activate_tessaly_by_name(name)  # the warning points here
    line = inspect.currentframe().f_lineno - 1
    assert result is configured
    assert [(w.category, str(w.message), w.filename, w.lineno) for w in caught] == [
        (DeprecationWarning, DEPRECATED + extra, __file__, line)
    ]


@pytest.mark.parametrize("name", [Text("kit"), None, 1])
def test_activate_by_name_checks_the_type_first(monkeypatch, name):
    def unexpected():
        raise AssertionError("settings read")

    monkeypatch.setattr(tessaly, "settings", types.SimpleNamespace(get_tessaly_name=unexpected))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            tessaly.activate_tessaly_by_name(name)
    assert caught == []


# ---------------------------------------------------------------------------
# Error cells
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("error", ["it broke", ValueError("it broke"), KeyError("k")])
def test_error_cell(error):
    cell = tessaly._error_cell("ring", "proj.rings", error)
    assert (cell.__name__, cell.__qualname__, cell.__module__) == ("ring", "ring", "proj.rings")
    assert cell.__annotations__ == {"args": tessaly.Any, "kwargs": tessaly.Any, "return": bv.Component}
    assert str(inspect.signature(cell)) == "(*args: Any, **kwargs: Any) -> brelvane.component.Component"
    raised = []
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"width": 1}), ((1,), {"a": 2, "b": 3})]:
        with pytest.raises(Exception) as info:
            cell(*args, **kwargs)
        raised.append(info.value)
    assert all(e is raised[0] for e in raised)
    if isinstance(error, str):
        assert type(raised[0]) is RuntimeError and str(raised[0]) == "it broke"
    else:
        assert raised[0] is error


@pytest.mark.parametrize(
    ("funcname", "modname", "argument"),
    [(Text("a"), "m", "funcname"), (None, "m", "funcname"), ("a", Text("m"), "modname"), ("a", 1, "modname")],
)
def test_error_cell_checks_its_names(funcname, modname, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        tessaly._error_cell(funcname, modname, "x")


# ---------------------------------------------------------------------------
# _handle_import_errors
# ---------------------------------------------------------------------------


class FakeImports:
    """The importer as the registry sees it: canned scan results and imports."""

    def __init__(self, scans=None, modules=None):
        self.scans = scans or {}
        self.modules = modules or {}
        self.calls: list[tuple] = []

    def get_cells_from_regex(self, path):
        self.calls.append(("scan", path))
        result = self.scans.get(Path(path), [])
        if isinstance(result, BaseException):
            raise result
        return result

    def import_modules(self, *, paths=(), reload=False, from_project=True):
        paths = list(paths)
        self.calls.append(("import", paths, reload, from_project))
        found = {p: self.modules[p] for p in paths if p in self.modules}
        return found, {}


def test_handle_import_errors(project, log, monkeypatch):
    pics = project / "proj"
    broken, empty, schematic = (pics / n for n in ("broken.py", "empty.py", "amp.pic.yml"))
    static = {
        "a": record("a", "proj/broken.py"),
        "b": record("b", "proj/broken.py"),
        "c": record("c", "proj/good.py"),
        "x": record("x", "proj/other.py"),
        "amp": record("amp", "proj/amp.pic.yml"),
    }
    snapshot = {k: v.model_copy() for k, v in static.items()}
    fake = FakeImports(scans={broken: ["a", "new", "", "x", "a"], schematic: ValueError("Expected a Python file")})
    monkeypatch.setattr(tessaly, "imports", fake)
    error = ValueError("bad line")
    errors = {
        broken: ("proj.broken", error),
        empty: ("proj.empty", SyntaxError("nothing")),
        schematic: ("proj.amp_picyml", "yaml broke"),
    }
    cells, records = tessaly._handle_import_errors(static, errors)

    assert log == [("warning", "broken.py: bad line"), ("warning", "empty.py: nothing"),
                   ("warning", "amp.pic.yml: yaml broke")]  # fmt: skip
    assert sorted(cells) == sorted(records) == ["", "a", "amp", "b", "new", "x"]
    assert static == snapshot  # the static records are not touched
    for name in ["a", "b", "x"]:
        assert records[name] is not static[name]
        assert records[name] == static[name].model_copy(update={"status": "ERROR", "message": "bad line"})
    for name in ["new", ""]:
        assert records[name] == record(name, str(broken), status="ERROR", message="bad line")
    assert records["amp"] == static["amp"].model_copy(update={"status": "ERROR", "message": "yaml broke"})
    assert cells["a"].__module__ == "proj.broken" and cells["amp"].__module__ == "proj.amp_picyml"
    with pytest.raises(ValueError) as info:
        cells["x"]()
    assert info.value is error
    with pytest.raises(RuntimeError, match="yaml broke"):
        cells["amp"]()


def test_later_failed_file_replaces_earlier_entries(project, log, monkeypatch):
    first, second = project / "proj" / "one.py", project / "proj" / "two.py"
    monkeypatch.setattr(tessaly, "imports", FakeImports(scans={first: ["dup"], second: ["dup"]}))
    cells, records = tessaly._handle_import_errors({}, {first: ("proj.one", "one"), second: ("proj.two", "two")})
    assert records["dup"].source == str(second) and records["dup"].message == "two"
    assert cells["dup"].__module__ == "proj.two"


def test_scan_lets_interrupts_through(project, log, monkeypatch):
    path = project / "proj" / "x.py"
    monkeypatch.setattr(tessaly, "imports", FakeImports(scans={path: KeyboardInterrupt()}))
    with pytest.raises(KeyboardInterrupt):
        tessaly._handle_import_errors({}, {path: ("proj.x", "bad")})


@pytest.mark.parametrize(
    ("func", "args", "argument"),
    [
        ("_handle_import_errors", (Mapping(), {}), "static_records"),
        ("_handle_import_errors", ({}, Mapping()), "errors"),
        ("_find_cells", (Mapping(), {}), "static_records"),
        ("_find_cells", ({}, None), "modules"),
        ("_import_modules", (Mapping(), []), "static_records"),
        ("_import_modules", ({}, ()), "paths"),
        ("_get_database_updates", ({}, Mapping(), []), "present_records"),
        ("_get_database_updates", ({}, {}, (1,)), "paths"),
        ("_filter_records_for_non_tessaly_project", (None, None), "static_records"),
    ],
)
def test_private_steps_check_their_argument_types(func, args, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        getattr(tessaly, func)(*args)


# ---------------------------------------------------------------------------
# _find_cells
# ---------------------------------------------------------------------------


def test_find_cells(project, log, monkeypatch):
    pics = project / "proj"
    good, retry, gone = pics / "good.py", pics / "retry.py", pics / "gone.py"

    def factory():
        pass

    good_module = types.SimpleNamespace(u1=factory, u3=None)
    retry_module = types.SimpleNamespace(r1=factory, r2=factory)
    static = {
        "u1": record("u1", "proj/good.py"),
        "u2": record("u2", "proj/good.py"),
        "u3": record("u3", "proj/good.py"),
        "e": record("e", "proj/good.py", status="ERROR", message="earlier"),
        "s": record("s", "proj/good.py", status="SUCCESS"),
        "b": record("b", "proj/good.py", status="BUSY"),
        "r1": record("r1", "proj/retry.py"),
        "r2": record("r2", "proj/retry.py"),
        "g1": record("g1", "proj/gone.py"),
        "g2": record("g2", "proj/gone.py"),
    }
    fake = FakeImports(modules={retry: retry_module})
    monkeypatch.setattr(tessaly, "imports", fake)
    modules = {good: good_module}
    cells = tessaly._find_cells(static, modules)

    assert list(cells) == ["u1", "u2", "u3", "r1", "r2", "g1", "g2"]
    assert cells["u1"] is cells["r1"] is cells["r2"] is factory
    assert modules == {good: good_module, retry: retry_module}
    # one retry for the file that comes back, one per record for the one that does not
    assert fake.calls == [
        ("import", [retry], False, False),
        ("import", [gone], False, False),
        ("import", [gone], False, False),
    ]
    missing_cell = f"Cell 'u2' not found in '{good}'."
    none_cell = f"Cell 'u3' not found in '{good}'."
    missing_module = f"Module for cell 'g1' with path {gone} not found."
    assert (static["u2"].status, static["u2"].message) == ("ERROR", missing_cell)
    assert (static["u3"].status, static["u3"].message) == ("ERROR", none_cell)
    assert (static["g1"].status, static["g1"].message) == ("ERROR", missing_module)
    assert [static[n].status for n in ("u1", "e", "s", "b", "r1")] == ["UNKNOWN", "ERROR", "SUCCESS", "BUSY", "UNKNOWN"]
    assert static["e"].message == "earlier"
    assert log == [
        ("warning", missing_cell),
        ("warning", none_cell),
        ("warning", missing_module),
        ("warning", f"Module for cell 'g2' with path {gone} not found."),
    ]
    for name, kind, message, module in [
        ("u2", ImportError, missing_cell, "good.py"),
        ("g1", ModuleNotFoundError, missing_module, "gone.py"),
    ]:
        assert cells[name].__module__ == module
        with pytest.raises(kind) as info:
            cells[name]()
        assert type(info.value) is kind and str(info.value) == message


@pytest.mark.parametrize(
    ("imported", "kind", "message"),
    [
        (False, ModuleNotFoundError, "Module for cell 'caf\udce9' with path {path} not found."),
        (True, ImportError, "Cell 'caf\udce9' not found in '{path}'."),
    ],
)
def test_find_cells_reports_undecodable_file_names(project, log, monkeypatch, imported, kind, message):
    # A file name with bytes the file system encoding cannot decode reaches
    # Python as text with surrogates.
    path = project / "proj" / "caf\udce9.py"
    static = {"caf\udce9": record("caf\udce9", "proj/caf\udce9.py")}
    monkeypatch.setattr(tessaly, "imports", FakeImports())
    cells = tessaly._find_cells(static, {path: types.SimpleNamespace()} if imported else {})
    message = message.format(path=path)
    assert (static["caf\udce9"].status, static["caf\udce9"].message) == ("ERROR", message)
    assert log == [("warning", message)]
    with pytest.raises(kind) as info:
        cells["caf\udce9"]()
    assert type(info.value) is kind and str(info.value) == message


# ---------------------------------------------------------------------------
# _import_modules and _sort_paths
# ---------------------------------------------------------------------------


def test_sort_paths(tmp_path, monkeypatch):
    assert tessaly._sort_paths([Path("/p/b.py"), "/p/a/x.py", Path("/p/c.py")]) == [
        Path("/p/b.py"),
        Path("/p/c.py"),
        Path("/p/a/x.py"),
    ]
    monkeypatch.chdir(tmp_path)
    assert tessaly._sort_paths(iter(["z/../bb.py", "a.py"])) == [tmp_path / "a.py", tmp_path / "bb.py"]


class RecordingImporter:
    def __init__(self, modules, errors):
        self.result = (modules, errors)
        self.calls: list[dict] = []

    def import_modules(self, **kwargs):
        self.calls.append(kwargs)
        return self.result


@pytest.fixture
def sources(project):
    pics = project / "proj"
    return {n: pics / f"{n}.py" for n in ("a", "b", "c")} | {"deep": pics / "sub" / "deep.py"}


def test_import_modules_imports_each_source_once_and_keys_by_record_source(project, sources, monkeypatch):
    static = {
        "d1": record("d1", "proj/sub/deep.py"),
        "a1": record("a1", "proj/a.py"),
        "a2": record("a2", "proj/a.py"),
        "b1": record("b1", "proj/b.py"),
        "c1": record("c1", "proj/c.py"),
    }
    module_a, module_deep = types.ModuleType("proj.a"), types.ModuleType("proj.sub.deep")
    failure = ("proj.b", SyntaxError("x"))
    importer = RecordingImporter(
        {sources["a"]: module_a, sources["deep"]: module_deep, project / "elsewhere.py": module_a},
        {sources["b"]: failure, project / "other.py": ("other", ValueError())},
    )
    monkeypatch.setattr(tessaly, "imports", importer)
    modules, errors = tessaly._import_modules(static, [], reload=0)
    assert importer.calls == [
        {"paths": [sources["a"], sources["b"], sources["c"], sources["deep"]], "reload": False, "from_project": False}
    ]
    assert list(modules.items()) == [(sources["deep"], module_deep), (sources["a"], module_a)]
    assert errors == {sources["b"]: failure}


def test_import_modules_keeps_the_requested_sources(project, sources, monkeypatch):
    static = {"a1": record("a1", "proj/a.py"), "b1": record("b1", "proj/b.py")}
    importer = RecordingImporter({sources["b"]: types.ModuleType("b")}, {})
    monkeypatch.setattr(tessaly, "imports", importer)
    modules, errors = tessaly._import_modules(static, [sources["b"], sources["c"]])
    assert importer.calls == [{"paths": [sources["b"]], "reload": True, "from_project": False}]
    assert list(modules) == [sources["b"]] and errors == {}


@pytest.mark.parametrize(
    "static_names",
    [[], ["a1"]],
    ids=["no records", "no record in the given files"],
)
def test_import_modules_without_sources_imports_nothing(project, sources, monkeypatch, static_names):
    static = {n: record(n, "proj/a.py") for n in static_names}
    importer = RecordingImporter({sources["a"]: types.ModuleType("a")}, {})
    monkeypatch.setattr(tessaly, "imports", importer)
    assert tessaly._import_modules(static, [sources["c"]]) == ({}, {})
    assert importer.calls == []


# ---------------------------------------------------------------------------
# _get_database_updates
# ---------------------------------------------------------------------------


def updates_log(new, updated, removed):
    return [
        ("info", f"new factories: {new}"),
        ("info", f"updated factories: {updated}"),
        ("info", f"removed factories: {removed}"),
    ]


def test_database_updates(project, log):
    static = {"b": record("b", "proj/b.py"), "a": record("a", "proj/a.py")}
    present = {"b": record("b", "proj/b.py"), "c": record("c", "proj/c.py")}
    add, remove = tessaly._get_database_updates(static, present, [])
    assert add == [static["a"]] and add[0] is static["a"]
    assert remove == ["c"]
    assert log == updates_log(["a"], [], ["c"])


def test_database_updates_for_requested_paths(project, log):
    static = {"b": record("b", "proj/b.py"), "a": record("a", "proj/a.py")}
    present = {"b": record("b", "proj/b.py", status="SUCCESS", message="m"), "c": record("c", "proj/c.py")}
    add, remove = tessaly._get_database_updates(static, present, [project / "proj" / "b.py"])
    assert [r.name for r in add] == ["a", "b"]
    assert remove == ["c"]
    assert (add[1].status, add[1].message) == ("UNKNOWN", None)  # keeps its own status
    assert log == updates_log(["a"], ["b"], ["c"])


@pytest.mark.parametrize(
    ("static_record", "present_record", "updated", "status"),
    [
        # nothing differs but the status: the stored status wins, not updated
        (dict(status="ERROR", message="import"), dict(status="SUCCESS", message=None), False, "SUCCESS"),
        # moved to another file: updated with its own status
        (dict(source="proj/new.py", status="ERROR", message="x"), dict(status="SUCCESS"), True, "ERROR"),
        # another field differs
        (dict(tessaly_type="base_tessaly"), dict(status="SUCCESS"), True, "SUCCESS"),
    ],
)
def test_database_updates_of_common_records(project, log, static_record, present_record, updated, status):
    static = {"r": record("r", static_record.pop("source", "proj/r.py"), **static_record)}
    present = {"r": record("r", "proj/r.py", **present_record)}
    add, remove = tessaly._get_database_updates(static, present, [])
    assert add == ([static["r"]] if updated else []) and remove == []
    assert static["r"].status == status


def test_database_updates_sort_by_name(project, log):
    static = {n: record(n, f"proj/{n}.py") for n in ["m", "z", "a", "k"]}
    present = {n: record(n, "proj/old.py") for n in ["k", "z", "q", "b"]}
    add, remove = tessaly._get_database_updates(static, present, [])
    assert [r.name for r in add] == ["a", "k", "m", "z"]
    assert remove == ["b", "q"]
    assert log == updates_log(["a", "m"], ["k", "z"], ["b", "q"])


# ---------------------------------------------------------------------------
# _clean_containers_also_in_cells
# ---------------------------------------------------------------------------


def factory_in(module: str | None):
    def f():
        pass

    if module is None:
        del f.__module__
    else:
        f.__module__ = module
    return f


@pytest.mark.parametrize(
    ("container_module", "cell_module", "stays_in"),
    [
        ("same", "same", "containers"),  # one object in both tables
        ("", "proj.cells", "cells"),
        (None, "proj.cells", "cells"),
        ("proj.cells", "", "containers"),
        ("proj.cells", "other.lib", "containers"),
        ("other.lib", "proj.cells", "cells"),
        ("other.lib", "proj", "cells"),  # "proj" alone lacks the dot of the prefix
        ("lib.a", "lib.b", "cells"),
    ],
)
def test_clean_containers(project, container_module, cell_module, stays_in):
    if container_module == "same":
        container = cell = factory_in("proj.x")
    else:
        container, cell = factory_in(container_module), factory_in(cell_module)
    keep = factory_in("proj.keep")
    fabkit = bv.Tessaly("t", cells={"dup": cell, "only_cell": keep}, containers={"dup": container, "only_box": keep})
    assert tessaly._clean_containers_also_in_cells(fabkit) is None
    assert set(fabkit.cells) == ({"dup", "only_cell"} if stays_in == "cells" else {"only_cell"})
    assert set(fabkit.containers) == ({"dup", "only_box"} if stays_in == "containers" else {"only_box"})
    table = fabkit.cells if stays_in == "cells" else fabkit.containers
    assert table["dup"] is (cell if stays_in == "cells" else container)


# ---------------------------------------------------------------------------
# _filter_records_for_non_tessaly_project
# ---------------------------------------------------------------------------


def test_filter_records_for_a_project_that_is_no_fabkit(project):
    base = bv.Tessaly("base", cells={"straight": len})
    outside = str(project.parent / "lib" / "x.py")
    static = {
        "mine": record("mine", "proj/mine.py"),
        "straight": record("straight", outside),
        "moved": record(
            "moved",
            outside,
            ignored_sources=json.dumps(["../elsewhere.py", "proj/sub/moved.py", "proj/second.py", "lib/y.py"]),
            tessaly_type="base_tessaly",
        ),
        "dropped": record("dropped", outside, ignored_sources=json.dumps(["lib/z.py"])),
        "sibling": record("sibling", "projector/a.py"),  # a sibling directory is not the package
    }
    original = static["moved"].model_copy()
    kept = tessaly._filter_records_for_non_tessaly_project(static, base)
    assert list(kept) == ["mine", "straight", "moved"]
    assert kept["mine"] is static["mine"] and kept["straight"] is static["straight"]
    assert kept["moved"] == original.model_copy(
        update={
            "source": "proj/sub/moved.py",
            "ignored_sources": '["../elsewhere.py", "proj/second.py", "lib/y.py"]',
            "tessaly_type": "tessaly",
        }
    )
    assert static["moved"] == original


def test_filter_records_needs_a_source(project):
    with pytest.raises(AttributeError):
        tessaly._filter_records_for_non_tessaly_project({"x": record("x", None)}, bv.Tessaly("b"))


# ---------------------------------------------------------------------------
# register_cells, driven through stand-ins for the call graph, importer and database
# ---------------------------------------------------------------------------


class FakeTracemesh:
    def __init__(self, records: dict[str, FactoryRecord]):
        self.records = records
        self.graph = object()
        self.calls: list[tuple] = []

    def create_tracemesh(self, *args, **kwargs):
        self.calls.append(("create_tracemesh", args, kwargs))
        return self.graph

    def get_static_records(self, G, *, paths=()):
        self.calls.append(("get_static_records", G, paths))
        wanted = [Path(p).resolve() for p in paths]
        return {
            name: r.model_copy()
            for name, r in self.records.items()
            if not paths or r.absolute_source().resolve() in wanted
        }


class FakeImporter(FakeImports):
    def __init__(self, scans=None, modules=None, errors=None):
        super().__init__(scans, modules)
        self.errors = errors or {}

    def import_modules(self, *, paths=(), reload=False, from_project=True):
        paths = list(paths)
        self.calls.append(("import", paths, reload, from_project))
        return (
            {p: self.modules[p] for p in paths if p in self.modules},
            {p: self.errors[p] for p in paths if p in self.errors},
        )


class FakeDatabase:
    def __init__(self, stored: dict[str, FactoryRecord], by_source=None):
        self.stored = dict(stored)
        self.by_source = by_source
        self.calls: list[tuple] = []

    def get_factories_by_name(self, *names):
        self.calls.append(("get_factories_by_name", names))
        return {n: self.stored[n].model_copy() for n in names if n in self.stored}

    def get_factories_by_source(self, *paths):
        self.calls.append(("get_factories_by_source", paths))
        if self.by_source is not None:
            return self.by_source
        return {p: sorted(n for n, r in self.stored.items() if r.absolute_source() == p) for p in paths}

    def get_all_factories(self):
        self.calls.append(("get_all_factories",))
        return {n: r.model_copy() for n, r in self.stored.items()}

    def update_factories(self, add=(), remove=()):
        self.calls.append(("update_factories", [r.name for r in add], list(remove)))
        for r in add:
            self.stored[r.name] = r
        for n in remove:
            self.stored.pop(n, None)


@pytest.fixture
def registry(project, log, monkeypatch):
    """The driver's neighbours replaced; returns them for the test to fill and inspect."""
    pics = project / "proj"
    lib = project.parent / "lib" / "straights.py"

    def ring():
        pass

    def straight():
        pass

    ring.__module__, straight.__module__ = "proj.good", "lib.straights"
    paths = types.SimpleNamespace(good=pics / "good.py", broken=pics / "broken.py", other=pics / "other.py", lib=lib)
    static = {
        "straight": record("straight", str(lib)),
        "ring": record("ring", "proj/good.py"),
        "mmi": record("mmi", "proj/good.py"),
        "bad1": record("bad1", "proj/broken.py"),
        "foreign": record("foreign", str(project.parent / "lib" / "foreign.py")),
    }
    fabkit = bv.Tessaly("kit", cells={"old": len, "foreign": len}, containers={"ring": factory_in("other.lib")})
    base = bv.Tessaly("base", cells={"straight": straight})
    importer = FakeImporter(
        scans={paths.broken: ["bad1", "extra"]},
        modules={paths.good: types.SimpleNamespace(ring=ring), lib: types.SimpleNamespace(straight=straight)},
        errors={paths.broken: ("proj.broken", ValueError("broken at import"))},
    )
    models: list[tuple] = []
    ns = types.SimpleNamespace(
        paths=paths, fabkit=fabkit, base=base, ring=ring, straight=straight, importer=importer,
        tm=FakeTracemesh(static), db=FakeDatabase({}), models=models, log=log,
    )  # fmt: skip
    monkeypatch.setattr(tessaly, "get_tessaly", lambda: fabkit)
    monkeypatch.setattr(tessaly, "get_base_tessaly", lambda: base)
    monkeypatch.setattr(tessaly, "tm", ns.tm)
    monkeypatch.setattr(tessaly, "imports", importer)
    monkeypatch.setattr(tessaly, "register_models", lambda G, **kw: models.append((G, kw)))

    def use_db(db: FakeDatabase) -> None:
        ns.db = db
        monkeypatch.setattr(tessaly, "db", db)

    ns.use_db = use_db
    use_db(ns.db)
    return ns


def test_complete_registration(registry, project):
    r = registry
    r.use_db(
        FakeDatabase(
            {
                "ring": record("ring", "proj/good.py", status="SUCCESS"),
                "old": record("old", "proj/old.py", status="SUCCESS"),
            }
        )
    )
    added, removed = tessaly.register_cells()

    assert (added, removed) == (["bad1", "extra", "mmi", "straight"], ["old"])
    assert r.tm.calls == [("create_tracemesh", (), {}), ("get_static_records", r.tm.graph, [])]
    # each source imported once, shallow paths first
    assert r.importer.calls[0] == ("import", [r.paths.lib, r.paths.good, r.paths.broken], True, False)
    assert ("scan", r.paths.broken) in r.importer.calls
    assert r.db.calls == [("get_all_factories",), ("update_factories", added, removed)]
    stored = r.db.stored
    assert sorted(stored) == ["bad1", "extra", "mmi", "ring", "straight"]
    assert (stored["bad1"].status, stored["bad1"].message) == ("ERROR", "broken at import")
    assert stored["extra"] == record("extra", str(r.paths.broken), status="ERROR", message="broken at import")
    assert (stored["mmi"].status, stored["mmi"].message) == ("ERROR", f"Cell 'mmi' not found in '{r.paths.good}'.")
    assert stored["ring"].status == "SUCCESS"  # unchanged, so not written again
    # the fabkit: found cells, error cells, the removed and the foreign names gone, the
    # duplicate container from outside the project dropped
    cells = r.fabkit.cells
    assert sorted(cells) == ["bad1", "extra", "foreign", "mmi", "ring", "straight"]
    assert cells["ring"] is r.ring and cells["straight"] is r.straight
    assert cells["foreign"] is len  # never in the records, so neither put nor removed
    with pytest.raises(ValueError, match="broken at import"):
        cells["extra"]()
    assert r.fabkit.containers == {}
    assert r.models == [(r.tm.graph, {"reload": True})]
    assert r.log == [
        ("warning", "broken.py: broken at import"),
        ("warning", f"Cell 'mmi' not found in '{r.paths.good}'."),
        ("info", "new factories: ['bad1', 'extra', 'mmi', 'straight']"),
        ("info", "updated factories: []"),
        ("info", "removed factories: ['old']"),
    ]


def test_registration_of_given_files(registry, project):
    r = registry
    r.use_db(
        FakeDatabase(
            {
                "ring": record("ring", "proj/good.py", status="SUCCESS"),
                "gone": record("gone", "proj/good.py", status="SUCCESS"),
                "other": record("other", "proj/other.py"),
            }
        )
    )
    r.fabkit.cells["gone"] = len
    added, removed = tessaly.register_cells(paths=iter([r.paths.good]), reload=[])

    assert (added, removed) == (["mmi", "ring"], ["gone"])
    assert r.tm.calls[1] == ("get_static_records", r.tm.graph, [r.paths.good])
    assert r.importer.calls == [("import", [r.paths.good], False, False)]
    assert r.db.calls == [
        ("get_factories_by_name", ("ring", "mmi")),
        ("get_factories_by_source", (r.paths.good,)),
        ("get_factories_by_name", ("gone",)),
        ("update_factories", ["mmi", "ring"], ["gone"]),
    ]
    assert r.db.stored["ring"].status == "UNKNOWN"  # a named file is written again as it is now
    assert "other" in r.db.stored
    assert "gone" not in r.fabkit.cells
    assert r.models == []  # no reload, no model registry
    assert r.fabkit.containers == {}  # containers are cleaned all the same


def test_registration_of_files_without_records(registry, project):
    r = registry
    nothing = project / "proj" / "nothing.py"
    r.use_db(FakeDatabase({"x": record("x", "proj/x.py")}, by_source={"a": ["x", "y"], "b": ["y"]}))
    # x is stored under a given file and defined nowhere now: removed
    assert tessaly.register_cells(paths=[nothing, r.paths.other]) == ([], ["x"])
    assert r.importer.calls == []  # nothing to import, so nothing is imported
    assert r.db.calls == [
        ("get_factories_by_source", (nothing, r.paths.other)),
        ("get_factories_by_name", ("x", "y", "y")),
        ("update_factories", [], ["x"]),
    ]


def test_fabkit_project_keeps_every_record(registry, project):
    r = registry
    write_pyproject(project, name="proj", tessaly="generic", is_tessaly=True)
    r.importer.modules[project.parent / "lib" / "foreign.py"] = types.SimpleNamespace(foreign=len)
    added, _ = tessaly.register_cells()
    assert added == ["bad1", "extra", "foreign", "mmi", "ring", "straight"]
    assert r.fabkit.cells["foreign"] is len


def test_registration_stops_at_the_first_failure(registry):
    r = registry

    class Broken(FakeDatabase):
        def get_all_factories(self):
            raise OSError("database is gone")

    r.use_db(Broken({}))
    with pytest.raises(OSError, match="database is gone"):
        tessaly.register_cells()
    assert r.fabkit.cells["ring"] is r.ring  # the cells were put in before the database was read
    assert r.models == []
