"""The static factory call graph: library paths, graph build, static records, plot."""

from __future__ import annotations

import functools
import inspect
import logging
import sys
import textwrap
import types
from pathlib import Path

import networkx as nx
import pytest
from conftest import log_messages as messages
from conftest import run_python
from conftest import write_files as write

import vantorix.core.tracemesh as tm
from vantorix import models as m

# ---------------------------------------------------------------------------
# fixtures
# ---------------------------------------------------------------------------


@pytest.fixture
def project(new_project):
    """A project "proj" whose pics package is proj/ and whose fabkit is kitA; called, it rewrites the settings."""
    proj = new_project("proj", root="project", found_by="cwd", pics="package", tessaly="kitA")

    def make(**options) -> Path:
        proj.configure(**{"tessaly": "kitA", **options})
        return proj.root

    make.root = proj.root
    make.pics = proj.pics
    return make


@pytest.fixture
def site(tmp_path, monkeypatch):
    """An import path for libraries written by the test; their modules are forgotten afterwards."""
    path = tmp_path / "site"
    path.mkdir()
    monkeypatch.syspath_prepend(str(path))
    yield path
    for name, module in list(sys.modules.items()):
        places = [getattr(module, "__file__", None) or "", *getattr(module, "__path__", [])]
        if any(str(place).startswith(str(path)) for place in places):
            del sys.modules[name]


def cells_from(*modules: str) -> types.SimpleNamespace:
    """A stand-in base fabkit whose cells come from the given modules."""
    cells = {}
    for i, module in enumerate(modules):
        if module == "<partial>":
            cells[f"c{i}"] = functools.partial(print)
            continue

        def cell():
            pass

        cell.__module__ = module
        cells[f"c{i}"] = cell
    return types.SimpleNamespace(cells=cells)


@pytest.fixture
def base_tessaly(monkeypatch):
    # the fabkit module is another deliverable: only the lazy binding is replaced
    def use(*modules: str) -> None:
        monkeypatch.setattr(tm, "get_base_tessaly", lambda: cells_from(*modules))

    use()
    return use


@pytest.fixture
def fake_bv(tmp_path, monkeypatch):
    path = tmp_path / "libs" / "brelvane" / "__init__.py"
    bv = types.SimpleNamespace(__file__=str(path), __name__="brelvane")
    monkeypatch.setattr(tm, "bv", bv)
    return bv


# ---------------------------------------------------------------------------
# module surface
# ---------------------------------------------------------------------------


def test_module_bindings():
    names = [n for n in vars(tm) if not n.startswith("__")]
    functions = [
        "default_lib_paths", "create_tracemesh", "get_static_records", "plot_tracemesh", "_get_errors",
        "_is_valid_node", "_int_hash", "_color_map", "_find_lib_root", "_find_lib_name",
        "_extract_module_names", "_is_submodule_of",
    ]  # fmt: skip
    assert names[-len(functions) :] == functions
    assert not hasattr(tm, "__all__")
    lazy = sys.modules["vantorix.core.lazy"]
    for name, target in [
        ("get_base_tessaly", ("vantorix.core.tessaly", "get_base_tessaly")),
        ("log", ("vantorix.logger", "get_logger")),
        ("generate_call_graph", ("vantorix.vantorix", "generate_call_graph")),
    ]:
        assert lazy.CACHE[target] is vars(tm)[name] or lazy.unlazy(vars(tm)[name]) is lazy.CACHE[target]
    for name, module in [("bv", "brelvane"), ("m", "vantorix.models"), ("settings", "vantorix.settings"),
                         ("nx", "networkx"), ("plt", "matplotlib.pyplot")]:  # fmt: skip
        assert lazy.unlazy(vars(tm)[name]) is lazy.unlazy(lazy.lazy_import(module))
    assert tm.Path is Path and tm.TYPE_CHECKING is False


@pytest.mark.parametrize(
    ("name", "signature", "doc_start"),
    [
        ("default_lib_paths", "()", "Return default library paths."),
        ("create_tracemesh", "(graph_data=None, /, *, lib_paths=None)", "Create a directed graph from the call graph data."),
        ("get_static_records", "(G=None, /, *, paths=())", "Get static records from a call graph."),
        ("plot_tracemesh", "(G, /, *, prog='neato', show=True)", "Plot a call graph."),
        ("_find_lib_root", "(lib_path)", "Find the root of a library given its path."),
        ("_find_lib_name", "(lib_path)", "Find the name of a library given its path."),
        ("_is_valid_node", "(func_info)", None),
        ("_get_errors", "(graph_data, module)", None),
        ("_is_submodule_of", "(module_name, parent_name)", None),
        ("_int_hash", "(s)", None),
        ("_color_map", "(G)", None),
        ("_extract_module_names", "(tessaly)", None),
    ],
)  # fmt: skip
def test_signatures_and_docstrings(name, signature, doc_start):
    function = getattr(tm, name)
    assert str(inspect.signature(function)) == signature
    if doc_start is None:
        assert function.__doc__ is None
    else:
        assert function.__doc__.startswith(doc_start)


def test_plot_docstring():
    assert tm.plot_tracemesh.__doc__ == (
        "Plot a call graph.\n\n"
        "Args:\n"
        "    G: the call graph to plot\n"
        "    prog: the graphviz program to use for layout (e.g., 'neato', 'dot')\n"
        "    show: whether to show the plot"
    )


# ---------------------------------------------------------------------------
# default library paths
# ---------------------------------------------------------------------------


def test_default_lib_paths_of_a_project_on_a_fabkit(project, site, base_tessaly, fake_bv, debug_log):
    write(site, {
        "kitA/__init__.py": "", "kitA/cells/__init__.py": "", "kitA/cells/a.py": "", "kitA/cells/b.py": "",
        "shared/__init__.py": "", "shared/rings.py": "",
    })  # fmt: skip
    base_tessaly("kitA.cells.a", "kitA.cells.b", "shared.rings", "<partial>", "kitA.cells.a")
    lib_paths = tm.default_lib_paths.__wrapped__()
    assert list(lib_paths.items()) == [
        ("kitA", site / "kitA"),
        ("shared.rings", site / "shared" / "rings.py"),
        ("proj", project.pics),
        ("brelvane", Path(fake_bv.__file__).parent),
    ]
    assert messages(debug_log, logging.DEBUG) == [
        "pics_mod_name: proj",
        "extra_modules: ['kitA', 'kitA.cells', 'shared.rings']",
        f"lib_paths: {lib_paths}",
    ]


def test_default_lib_paths_of_a_fabkit_project(project, site, base_tessaly, fake_bv):
    project(tessaly="proj", is_tessaly=True)
    write(site, {"kitB/__init__.py": "", "kitB/x.py": ""})
    write(project.pics, {"cells/__init__.py": "", "cells/a.py": "", "cells/b.py": ""})
    base_tessaly("proj.cells.a", "proj.cells.b", "kitB.x")
    assert list(tm.default_lib_paths.__wrapped__()) == ["proj", "kitB.x", "brelvane"]


@pytest.mark.parametrize(
    ("pics_dir", "cell_modules", "imported"),
    [
        # a plain text prefix of the fabkit name is dropped, a longer name stays
        ("proj", ["kit.a", "kit.b", "kitA_extra.a", "kitA"], ["kitA", "kitA_extra.a"]),
        # the pics package and everything below it are never imported
        ("proj", ["proj.a", "proj.b", "projx.a"], ["kitA", "projx.a"]),
        ("proj", ["proj.sub.a"], ["kitA"]),
        # a package above the pics package is imported
        ("top/proj", ["top.a", "top.b"], ["kitA", "top"]),
        # a package whose name holds "functools" contributes nothing
        ("proj", ["<partial>", "myfunctools.a", "lib.a"], ["kitA", "lib.a"]),
        # one child under a package: the deeper name
        ("proj", ["pkg", "pkg.sub"], ["kitA", "pkg.sub"]),
        # ".cells" is removed once before the import
        ("proj", ["kitB.cells.a", "kitB.cells.b", "kitC.cells.cells.a", "kitC.cells.cells.b"], ["kitA", "kitB", "kitC.cells"]),
    ],
)  # fmt: skip
def test_default_lib_paths_imports(project, base_tessaly, fake_bv, monkeypatch, debug_log, pics_dir, cell_modules,
                                   imported):  # fmt: skip
    project(pics_dir=pics_dir)
    write(project.root, {"top/__init__.py": "", "top/proj/__init__.py": ""})
    base_tessaly(*cell_modules)
    tried = []

    def import_module(name):
        tried.append(name)
        raise ModuleNotFoundError(f"No module named {name!r}")

    monkeypatch.setattr(tm, "importlib", types.SimpleNamespace(import_module=import_module))
    lib_paths = tm.default_lib_paths.__wrapped__()
    assert tried == imported
    assert messages(debug_log, logging.WARNING) == [f"Could not import module {n}. Skipping." for n in imported]
    assert list(lib_paths) == [pics_dir.replace("/", "."), "brelvane"]


def test_default_lib_paths_skips_modules_without_file_or_name(project, site, base_tessaly, monkeypatch, debug_log):
    write(site, {"kitA/__init__.py": "", "lonely.py": "", "nofile/x.py": "", "anon.py": "__name__ = None\n"})
    base_tessaly("lonely", "nofile", "anon")  # nofile is a namespace package: no __file__
    monkeypatch.setattr(tm, "bv", types.SimpleNamespace(__file__=None, __name__="brelvane"))
    lib_paths = tm.default_lib_paths.__wrapped__()
    assert lib_paths == {"kitA": site / "kitA", "lonely": site / "lonely.py", "proj": project.pics}
    assert messages(debug_log, logging.WARNING) == []


def test_brelvane_keeps_its_earlier_place(project, site, base_tessaly, monkeypatch):
    write(site, {"kitA/__init__.py": "", "brelvane_x/__init__.py": "", "brelvane_x/cells.py": ""})
    base_tessaly("brelvane_x.cells")
    # the library's own file decides the path; the imported name only the place
    bv_file = site / "elsewhere" / "__init__.py"
    monkeypatch.setattr(tm, "bv", types.SimpleNamespace(__file__=str(bv_file), __name__="brelvane_x"))
    lib_paths = tm.default_lib_paths.__wrapped__()
    assert list(lib_paths.items()) == [
        ("kitA", site / "kitA"),
        ("brelvane_x", site / "elsewhere"),
        ("proj", project.pics),
    ]


def test_default_lib_paths_passes_other_import_errors(project, site, base_tessaly, fake_bv):
    write(site, {"kitA/__init__.py": "raise RuntimeError('broken fabkit')\n"})
    with pytest.raises(RuntimeError, match="broken fabkit"):
        tm.default_lib_paths.__wrapped__()


def test_default_lib_paths_is_cached(project, site):
    # the cache lives for the process: checked in a fresh interpreter
    write(site, {"kitA/__init__.py": ""})
    code = textwrap.dedent(
        """
        import types, vantorix.core.tracemesh as tm
        from vantorix import settings
        calls = []
        def counted(name):
            real = getattr(settings, name)
            return lambda: calls.append(name) or real()
        tm.settings = types.SimpleNamespace(**{n: counted(n) for n in ("get_pics_dir", "get_tessaly_name", "is_a_tessaly")})
        tm.bv = types.SimpleNamespace(__file__=None, __name__=None)
        fail = [False, True]
        def base():
            if fail.pop():
                raise LookupError("no fabkit yet")
            return types.SimpleNamespace(cells={})
        tm.get_base_tessaly = base
        try:
            tm.default_lib_paths()
        except LookupError:
            pass
        first = tm.default_lib_paths()
        count = len(calls)
        assert tm.default_lib_paths() is first
        print(list(first), calls.count("get_pics_dir"), count == len(calls))
        """
    )
    out = run_python(code, cwd=project.root, path=[str(site)])
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["['kitA',", "'proj']", "2", "True"]


@pytest.mark.parametrize(
    ("files", "arg", "root", "name"),
    [
        ({"pkg/__init__.py": "", "pkg/sub/__init__.py": "", "pkg/sub/mod.py": ""}, "pkg/sub/mod.py", "pkg", "pkg.sub.mod"),
        ({"pkg/__init__.py": "", "pkg/sub/__init__.py": ""}, "pkg/sub", "pkg", "pkg.sub"),
        ({"pkg/__init__.py": ""}, "pkg", "pkg", "pkg"),
        ({"plain/mod.py": ""}, "plain", "plain", "plain"),
        ({"plain/mod.py": ""}, "plain/mod.py", "plain", "plain.mod"),
        # a package inside a plain directory: the chain stops at the plain directory
        ({"plain/pkg/__init__.py": "", "plain/pkg/m.py": ""}, "plain/pkg/m.py", "plain/pkg", "pkg.m"),
    ],
)  # fmt: skip
def test_find_lib_root_and_name(tmp_path, files, arg, root, name):
    write(tmp_path, files)
    assert tm._find_lib_root(tmp_path / arg) == tmp_path / root
    assert tm._find_lib_name(tmp_path / arg) == name


def test_find_lib_name_value_errors(tmp_path, monkeypatch):
    write(tmp_path, {"pkg/__init__.py": "", "my.dir/m.py": ""})
    monkeypatch.chdir(tmp_path)
    for path in (Path("pkg"), tmp_path / "my.dir"):
        with pytest.raises(ValueError):
            tm._find_lib_name(path)


@pytest.mark.parametrize(
    ("modules", "expected"),
    [
        (["pkg.cells.a", "pkg.cells.b"], ["pkg.cells"]),
        (["pkg.cells", "pkg.samples"], ["pkg"]),
        (["pkg", "pkg.sub"], ["pkg.sub"]),
        (["b.x", "a.y", "b.z"], ["b", "a.y"]),
        (["<partial>", "functoolsx.a", "a.functools"], ["a.functools"]),
        (["", "lonely"], ["lonely"]),
        ([], []),
    ],
)
def test_extract_module_names(modules, expected):
    assert tm._extract_module_names(cells_from(*modules)) == expected


def test_extract_module_names_reads_cells_without_module():
    tessaly = types.SimpleNamespace(cells={"x": object(), "y": cells_from("kit.a").cells["c0"]})
    assert tm._extract_module_names(tessaly) == ["kit.a"]


@pytest.mark.parametrize(
    ("module_name", "parent_name", "expected"),
    [
        ("pkg", "pkg", True),
        ("pkg.sub", "pkg", True),
        ("pkg2", "pkg", False),
        ("pk", "pkg", False),
        ("a.pkg", "pkg", False),
    ],
)
def test_is_submodule_of(module_name, parent_name, expected):
    assert tm._is_submodule_of(module_name, parent_name) is expected


@pytest.mark.parametrize("args", [(None, "pkg"), ("pkg", b"pkg"), (type("S", (str,), {})("pkg"), "pkg")])
def test_is_submodule_of_wants_str(args):
    with pytest.raises(TypeError, match="has incorrect type"):
        tm._is_submodule_of(*args)


# ---------------------------------------------------------------------------
# call graph
# ---------------------------------------------------------------------------


def fn(*decorators, calls=(), gets=(), defaults=None, resolved=None, partial=False, tags=None) -> dict:
    """Function info as the analyser writes it; a cell factory unless told otherwise."""
    defaults = {} if defaults is None else defaults
    return {
        "decorators": [],
        "resolved_decorators": list(decorators or ["brelvane.cell"]),
        "parameter_defaults": defaults,
        "resolved_parameter_defaults": dict(defaults) if resolved is None else resolved,
        "resolved_calls": list(calls),
        "resolved_component_gets": list(gets),
        "is_partial": partial,
        "tags": [] if tags is None else tags,
    }


PLAIN = ["functools.lru_cache"]  # a decorator that makes no factory


def source_of(project, module: str) -> str:
    return str(project.root / (module.replace(".", "/") + ".py"))


def graph_data(project, functions: dict, *, missing=()) -> dict:
    modules = {}
    for full_name in functions:
        module = full_name.rpartition(".")[0]
        if module not in missing:
            modules[module] = {"path": source_of(project, module), "errors": []}
    return {"functions": functions, "modules": modules}


@pytest.fixture
def libs(project):
    return {"kitA": project.root / "kitA", "proj": project.pics}


def test_graph_nodes_and_edges(project, libs):
    mmi_defaults = {"length": 10, "width": 0.5}
    data = graph_data(project, {
        "kitA.cells.mmi": fn(defaults=mmi_defaults, tags=["kit"]),
        "kitA.cells.helper": fn(*PLAIN),
        "proj.cells.ring": fn("tessaly_device", calls=["kitA.cells.mmi", "kitA.cells.helper", "proj.cells.ring"],
                              partial=True),
        "proj.top.top": fn(gets=["proj.cells.ring"], calls=["nowhere.fn"]),
    })  # fmt: skip
    G = tm.create_tracemesh(data, lib_paths=libs)
    assert list(G.nodes) == ["mmi", "ring", "top"]
    assert list(G.edges) == [("ring", "mmi"), ("top", "ring")]
    assert G.nodes["mmi"] == {
        "full_name": "kitA.cells.mmi",
        "short_name": "mmi",
        "source": source_of(project, "kitA.cells"),
        "module": "kitA.cells",
        "package": "kitA",
        "has_model": False,
        "default_settings": mmi_defaults,
        "is_partial": False,
        "tessaly_type": "base_tessaly",
        "tags": ["kit"],
        "other_sources": [],
    }
    assert list(G.nodes["ring"]) == list(G.nodes["mmi"])
    assert G.nodes["mmi"]["default_settings"] is mmi_defaults
    assert (G.nodes["ring"]["tessaly_type"], G.nodes["ring"]["is_partial"]) == ("tessaly", True)
    # the graph data is only read
    assert data == graph_data(project, data["functions"])


@pytest.mark.parametrize(
    ("order", "functions", "winner", "losers"),
    [
        (["kitA", "proj"], ["kitA.cells.mmi", "proj.cells.mmi"], "kitA.cells.mmi", ["proj.cells"]),
        (["proj", "kitA"], ["kitA.cells.mmi", "proj.cells.mmi"], "proj.cells.mmi", ["kitA.cells"]),
        # the earliest library wins, then the analyser's order; losers stay in the analyser's order
        (["kitA", "proj"], ["proj.cells.mmi", "kitA.b.mmi", "kitA.a.mmi"], "kitA.b.mmi", ["proj.cells", "kitA.a"]),
        (["kitA", "proj"], ["proj.a.mmi", "proj.b.mmi"], "proj.a.mmi", ["proj.b"]),
    ],
)
def test_short_name_clashes(project, libs, order, functions, winner, losers):
    data = graph_data(project, {name: fn() for name in ["proj.top.top", *functions]})
    data["functions"]["proj.top.top"]["resolved_calls"] = [functions[-1]]
    G = tm.create_tracemesh(data, lib_paths={key: libs[key] for key in order})
    assert list(G.nodes) == ["top", "mmi"]
    assert G.nodes["mmi"]["full_name"] == winner
    assert G.nodes["mmi"]["package"] == winner.split(".")[0]
    assert G.nodes["mmi"]["other_sources"] == [source_of(project, loser) for loser in losers]
    # a call reaches the node by short name, whichever definition won
    assert list(G.edges) == [("top", "mmi")]


@pytest.mark.parametrize(
    ("keys", "functions", "nodes"),
    [
        # three or more libraries: the layout library's factories stay out
        (["kitA", "proj", "brelvane"], ["brelvane.components.straight", "kitA.a.wg"], {"wg": "kitA"}),
        (["brelvane", "kitA", "proj"], ["brelvane.components.straight"], {}),
        (["proj", "brelvane"], ["brelvane.components.straight", "brelvane.samples.demo", "proj.a.x"],
         {"straight": "brelvane", "x": "proj"}),
        (["brelvane.samples"], ["brelvane.samples.demo"], {}),
        # the library is the first key that prefixes the name, no dot needed
        (["kit", "kit_extra"], ["kit_extra.cells.ring", "kit.cells.mmi"], {"ring": "kit", "mmi": "kit"}),
        (["kitA"], ["proj.cells.x", "kitAB.y"], {"y": "kitA"}),
    ],
)  # fmt: skip
def test_libraries(project, keys, functions, nodes):
    data = graph_data(project, {name: fn() for name in functions})
    G = tm.create_tracemesh(data, lib_paths={key: project.root / key for key in keys})
    assert dict(G.nodes(data="package")) == nodes


@pytest.mark.parametrize(
    ("ring", "edges"),
    [
        # calls and components fetched by name, sorted, without duplicates
        (fn(calls=["kitA.cells.wg", "kitA.cells.mmi"], gets=["kitA.cells.mmi"]), [("ring", "mmi"), ("ring", "wg")]),
        # a parameter whose resolved default names a factory
        (fn(defaults={"c": "mmi", "n": 3, "x": None}, resolved={"c": "kitA.cells.mmi", "n": 4, "x": 1}), [("ring", "mmi")]),
        (fn(defaults={"c": "kitA.cells.mmi"}, resolved={"c": "kitA.cells.mmi"}), []),
        # no self-loops, no edges to functions that make no factory or are unknown
        (fn(calls=["proj.cells.ring", "kitA.cells.helper", "nowhere.mmi"]), []),
        # a dropped definition leads to the node of the same short name
        (fn(calls=["kitA.ignored.mmi"]), [("ring", "mmi")]),
        (fn(calls=["kitA.ignored.wg_ignored"]), []),
        (fn(calls=["brelvane.samples.mmi"]), [("ring", "mmi")]),
    ],
)  # fmt: skip
def test_edges(project, libs, ring, edges):
    project(ignore=["../kitA/ignored.py"])
    data = graph_data(project, {
        "kitA.cells.mmi": fn(),
        "kitA.cells.wg": fn(),
        "kitA.cells.helper": fn(*PLAIN),
        "kitA.ignored.mmi": fn(),
        "kitA.ignored.wg_ignored": fn(),
        "brelvane.samples.mmi": fn(),
        "proj.cells.ring": ring,
    })  # fmt: skip
    G = tm.create_tracemesh(data, lib_paths=libs)
    assert sorted(G.edges) == edges


def test_dropped_functions(project, libs, debug_log, monkeypatch):
    project(ignore=["old.py"])
    data = graph_data(project, {
        "proj.old.ring": fn(),
        "proj.gone.ring": fn(),
        "proj.cells.ring": fn(),
        "kitA.cells.ring": fn(),
        "proj.cells.plain": fn(*PLAIN),
    }, missing=["proj.gone"])  # fmt: skip
    calls = []
    real = tm.settings
    monkeypatch.setattr(tm, "settings", types.SimpleNamespace(
        ignored_paths=lambda: calls.append("ignored_paths") or real.ignored_paths(),
        get_pics_dir=lambda: calls.append("get_pics_dir") or real.get_pics_dir(),
    ))  # fmt: skip
    G = tm.create_tracemesh(data, lib_paths=libs)
    assert dict(G.nodes(data="full_name")) == {"ring": "kitA.cells.ring"}
    # an ignored or unknown definition is no alternative source either
    assert G.nodes["ring"]["other_sources"] == [source_of(project, "proj.cells")]
    assert messages(debug_log, logging.DEBUG) == [
        "Module proj.gone not found in graph data for function proj.gone.ring."
    ]
    # the settings are asked again for every function
    assert calls == ["ignored_paths", "ignored_paths", "get_pics_dir", "ignored_paths", "get_pics_dir"]


def test_tessaly_type_follows_the_pics_directory(project, libs):
    data = graph_data(project, {"proj.sub.a": fn(), "kitA.b": fn()})
    data["modules"]["outside"] = {"path": str(project.root / "projx" / "c.py")}
    data["functions"]["proj.c"] = fn()
    data["modules"]["proj"] = {"path": str(project.pics / ".." / "proj" / "c.py")}
    G = tm.create_tracemesh(data, lib_paths=libs)
    assert dict(G.nodes(data="tessaly_type")) == {"a": "tessaly", "b": "base_tessaly", "c": "tessaly"}
    assert G.nodes["c"]["source"] == str(project.pics / ".." / "proj" / "c.py")


def test_library_map_and_analyser(project, libs, monkeypatch):
    calls = []
    data = graph_data(project, {"proj.a.x": fn()})
    monkeypatch.setattr(tm, "default_lib_paths", lambda: calls.append("default") or libs)
    monkeypatch.setattr(tm, "generate_call_graph", lambda mapping: calls.append(mapping) or data)
    for args, kwargs in [((data,), {}), ((), {}), ((None,), {"lib_paths": {}}), (({},), {"lib_paths": libs})]:
        calls.clear()
        G = tm.create_tracemesh(*args, **kwargs)
        assert list(G.nodes) == ["x"]
        expected = [] if kwargs.get("lib_paths") else ["default"]
        if not args or not args[0]:
            expected.append({"kitA": str(libs["kitA"]), "proj": str(libs["proj"])})
        assert calls == expected


@pytest.mark.parametrize("result", [None, {}])
def test_nothing_analysed(project, monkeypatch, result):
    monkeypatch.setattr(tm, "generate_call_graph", lambda mapping: result)
    with pytest.raises(ValueError) as info:
        tm.create_tracemesh(lib_paths={"kitA": Path("/x"), "brelvane": Path("/y")})
    assert str(info.value) == "Could not parse any static call graph data from given lib paths:\n['kitA', 'brelvane']."


def test_no_library_paths(monkeypatch):
    monkeypatch.setattr(tm, "default_lib_paths", dict)
    with pytest.raises(ValueError, match=r"^No library paths given to create tracemesh from\.$"):
        tm.create_tracemesh({"functions": {}})


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        (([],), {}, "Argument 'graph_data' has incorrect type (expected dict, got list)"),
        ((type("D", (dict,), {})(a=1),), {}, "Argument 'graph_data' has incorrect type (expected dict, got D)"),
        ((), {"lib_paths": [("kitA", "/x")]}, "Argument 'lib_paths' has incorrect type (expected dict, got list)"),
        (({}, {}), {}, None),
        ((), {"graph_data": {}}, None),
    ],
)
def test_create_tracemesh_argument_errors(monkeypatch, args, kwargs, error):
    monkeypatch.setattr(tm, "default_lib_paths", lambda: pytest.fail("ran past the argument checks"))
    with pytest.raises(TypeError) as info:
        tm.create_tracemesh(*args, **kwargs)
    if error:
        assert str(info.value) == error


def test_analyser_result_must_be_a_dict(monkeypatch):
    monkeypatch.setattr(tm, "generate_call_graph", lambda mapping: [("functions", {})])
    with pytest.raises(TypeError):
        tm.create_tracemesh(lib_paths={"kitA": Path("/x")})


@pytest.mark.parametrize(
    ("change", "error"),
    [
        (lambda d: d.pop("functions"), KeyError),
        (lambda d: d.pop("modules"), KeyError),
        (lambda d: d["modules"]["proj.a"].pop("path"), KeyError),
        (lambda d: d["functions"]["proj.a.x"].pop("tags"), KeyError),
        (lambda d: d["functions"]["proj.a.x"].pop("resolved_calls"), KeyError),
        (lambda d: d["functions"]["proj.a.x"]["resolved_parameter_defaults"].update(extra=1), KeyError),
        (lambda d: d.update(functions=None), AttributeError),
        (lambda d: d["functions"]["proj.a.x"]["resolved_calls"].extend([1, "a"]), TypeError),
        (lambda d: d["functions"].update({"proj.a.y": "not a dict"}), TypeError),
    ],
)
def test_malformed_graph_data(project, libs, change, error):
    data = graph_data(project, {"proj.a.x": fn()})
    change(data)
    with pytest.raises(error):
        tm.create_tracemesh(data, lib_paths=libs)


def test_call_graph_of_real_sources(project, site):
    write(site, {
        "kitA/__init__.py": "from kitA.cells import mmi\n",
        "kitA/cells.py": """\
            import brelvane as bv
            @bv.cell
            def mmi(length: float = 10): ...
            @bv.cell(check_ports=False)
            def wg(): ...
        """,
    })  # fmt: skip
    write(project.pics, {
        "cells.py": """\
            from functools import partial
            import brelvane as bv
            import kitA
            from kitA.cells import wg
            @bv.cell
            def ring(component=kitA.mmi):
                return helper(wg())
            def helper(c): ...
            ring_big = partial(ring, component=wg)
        """,
        "amp.pic.yml": "instances:\n  r: {component: ring}\n  m: {component: mmi}\n",
        "broken.py": "def broken(:\n",
    })  # fmt: skip
    G = tm.create_tracemesh(lib_paths={"kitA": site / "kitA", "proj": project.pics})
    assert sorted(G.nodes(data="full_name")) == [
        ("amp", "proj.amp_picyml.amp"),
        ("mmi", "kitA.cells.mmi"),
        ("ring", "proj.cells.ring"),
        ("ring_big", "proj.cells.ring_big"),
        ("wg", "kitA.cells.wg"),
    ]
    assert sorted(G.edges) == [("amp", "mmi"), ("amp", "ring"), ("ring", "mmi"), ("ring", "wg"),
                               ("ring_big", "ring"), ("ring_big", "wg")]  # fmt: skip
    assert G.nodes["ring_big"]["is_partial"] is True
    assert G.nodes["mmi"]["default_settings"] == {"length": 10}
    assert G.nodes["amp"]["source"] == str(project.pics / "amp.pic.yml")


@pytest.mark.parametrize(
    ("func_info", "expected"),
    [
        ({}, False),
        ({"resolved_decorators": ["brelvane.cell"]}, True),
        ({"decorators": ["tessaly_device"]}, True),
        ({"decorators": ["yaml"], "resolved_decorators": []}, True),
        ({"resolved_decorators": ["brelvane._cell.cell_with_module_name(...)"]}, True),
        ({"decorators": ["cell"], "resolved_decorators": ["brelvane.cell.extra", "functools.cache"]}, False),
        ({"decorators": ["bv.cell(...)"]}, False),
        # membership is Python's "in"
        ({"resolved_decorators": "xx brelvane.cell xx"}, True),
    ],
)
def test_is_valid_node(func_info, expected):
    assert tm._is_valid_node(func_info) is expected
    assert tm._is_valid_node(func_info=func_info) is expected


@pytest.mark.parametrize("bad", [None, [], type("D", (dict,), {})()])
def test_is_valid_node_wants_a_dict(bad):
    with pytest.raises(TypeError, match="Argument 'func_info' has incorrect type"):
        tm._is_valid_node(bad)


@pytest.mark.parametrize(
    ("graph_data", "errors"),
    [
        ({"modules": {"a": {"path": "a.py", "errors": ["SyntaxError: x"]}}}, ["SyntaxError: x"]),
        ({"modules": {"a": {"path": "a.py"}}}, []),
        ({"modules": {"a": {"errors": None}}}, None),
        ({"modules": {"b": {}}}, []),
        ({}, []),
    ],
)
def test_get_errors(graph_data, errors):
    assert tm._get_errors(graph_data, "a") == errors
    assert tm._get_errors(graph_data=graph_data, module="a") == errors


@pytest.mark.parametrize(
    "args",
    [({"modules": {"a": {"errors": ("x",)}}}, "a"), ({"modules": []}, "a"), ([], "a"), ({}, None)],
)
def test_get_errors_type_errors(args):
    with pytest.raises(TypeError):
        tm._get_errors(*args)


# ---------------------------------------------------------------------------
# static records
# ---------------------------------------------------------------------------


@pytest.fixture
def chain(project):
    """Factories a -> b -> c, each in its own file; b also has an older definition in old_b.py."""
    G = nx.DiGraph()
    pics = project.pics
    for name, others in [("a", []), ("b", [str(pics / "old_b.py")]), ("c", [])]:
        G.add_node(name, short_name=name, source=str(pics / f"{name}.py"), tessaly_type="tessaly",
                   other_sources=others)  # fmt: skip
    G.add_edges_from([("a", "b"), ("b", "c")])
    return G


def test_static_records_come_callees_first(project, chain):
    records = tm.get_static_records(chain)
    assert list(records) == ["c", "b", "a"]
    assert records["b"] == m.FactoryRecord.from_tracemesh(chain, "b")
    assert records["b"].source == "proj/b.py"


@pytest.mark.parametrize(
    ("paths", "names"),
    [
        ((), ["c", "b", "a"]),
        ([], ["c", "b", "a"]),
        # an iterator is a filter even when it is empty
        (iter(()), []),
        ((p for p in ()), []),
        (["proj/b.py"], ["b"]),
        # an alternative definition in the file is enough
        (["proj/old_b.py"], ["b"]),
        (("proj/c.py", Path("proj/a.py"), "proj/none.py"), ["c", "a"]),
        (["link/a.py"], ["a"]),
    ],
)
def test_static_records_filtered_by_path(project, chain, paths, names):
    (project.root / "link").symlink_to(project.pics)
    assert list(tm.get_static_records(chain, paths=paths)) == names


def test_static_records_build_the_graph_when_none_is_given(project, chain, monkeypatch):
    built = []
    monkeypatch.setattr(tm, "create_tracemesh", lambda *a, **k: built.append((a, k)) or chain)
    assert list(tm.get_static_records()) == ["c", "b", "a"]
    assert list(tm.get_static_records(None, paths=["proj/a.py"])) == ["a"]
    assert built == [((), {}), ((), {})]
    tm.get_static_records(chain)
    assert len(built) == 2


def test_static_records_of_a_cycle(project, chain):
    chain.add_node("d", source=str(project.pics / "d.py"), other_sources=[])
    chain.add_edges_from([("c", "d"), ("d", "b")])
    with pytest.raises(nx.NetworkXUnfeasible):
        tm.get_static_records(chain)


@pytest.mark.parametrize(
    ("node", "error"),
    [
        ({"source": "a.py"}, KeyError),
        ({"other_sources": []}, KeyError),
        ({"source": None, "other_sources": []}, TypeError),
    ],
)
def test_static_records_of_incomplete_nodes(project, node, error):
    G = nx.DiGraph()
    G.add_node("a", **node)
    with pytest.raises(error):
        tm.get_static_records(G)


@pytest.mark.parametrize(("args", "kwargs"), [((None, ()), {}), ((), {"G": None}), ((), {"path": ()})])
def test_static_records_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        tm.get_static_records(*args, **kwargs)


# ---------------------------------------------------------------------------
# plot
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("s", "digit"),
    [("ab", 6), ("a1", 8), ("42", 6), ("7", 7), ("0", 0), ("18", 9), ("999999999999", 9),
     ("\u0663", 3), ("\u0661\u0662", 3), ("brelvane", 1), ("", 0), ("a", 7), ("\U0001f600", 1)],
)  # fmt: skip
def test_int_hash(s, digit):
    assert tm._int_hash(s) == digit


@pytest.mark.parametrize("bad", [None, 12, b"ab", type("S", (str,), {})("ab")])
def test_int_hash_wants_str(bad):
    with pytest.raises(TypeError, match="Argument 's' has incorrect type"):
        tm._int_hash(bad)


def graph_of_packages(*packages: str) -> nx.DiGraph:
    G = nx.DiGraph()
    for i, package in enumerate(packages):
        G.add_node(f"n{i}", package=package, short_name=f"n{i}")
    return G


@pytest.mark.parametrize(
    ("packages", "colors"),
    [
        # digits 9, 9, 0: the second moves on from C9 to C0, the third from C0 to C1
        (["9", "18", "0"], ["C9", "C0", "C1"]),
        # a package met again keeps its place and colour
        (["9", "18", "9", "0"], ["C9", "C0", "C1"]),
        # nine packages of one digit: nine consecutive colours
        (["3", "12", "21", "30", "111", "102", "120", "201", "210"], ["C3", "C4", "C5", "C6", "C7", "C8", "C9", "C0", "C1"]),
        # ten or more: the plain digits, repeats allowed
        ([str(i) for i in range(9)] + ["18", "10"], [f"C{i}" for i in range(9)] + ["C9", "C1"]),
    ],
)  # fmt: skip
def test_color_map(packages, colors):
    assert list(tm._color_map(graph_of_packages(*packages)).items()) == list(
        zip(dict.fromkeys(packages), colors, strict=True)
    )


def test_color_map_uses_the_module_hash(monkeypatch):
    monkeypatch.setattr(tm, "_int_hash", lambda s: 13)
    assert tm._color_map(graph_of_packages("a", "b")) == {"a": "C3", "b": "C4"}


@pytest.fixture
def pyplot(monkeypatch):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(a))
    plt.figure()
    yield shown
    plt.close("all")


@pytest.mark.parametrize(("prog", "show"), [("neato", True), ("dot", False), ("neato", 0), ("dot", "yes")])
def test_plot(pyplot, prog, show):
    import shutil

    import matplotlib.pyplot as plt

    if shutil.which(prog) is None:
        pytest.skip(f"Graphviz program {prog!r} is not installed")
    G = graph_of_packages("9", "18", "9", "0")
    G.add_edges_from([("n0", "n1"), ("n1", "n2")])
    kwargs = {"prog": prog, "show": show} if prog != "neato" else {"show": show}
    assert tm.plot_tracemesh(G, **kwargs) is None
    assert len(pyplot) == (1 if show else 0)
    axes = plt.gca()
    legend = [text.get_text() for text in axes.get_legend().get_texts()]
    assert legend == ["9", "18", "0"]
    labels = sorted(text.get_text() for text in axes.texts)
    assert labels == ["n0", "n1", "n2", "n3"]


def test_plot_calls(monkeypatch):
    calls = []

    def recorder(name, result=None):
        return lambda *a, **k: calls.append((name, a, k)) or result

    G = graph_of_packages("9", "18")
    G.nodes["n1"].pop("short_name")
    pos = {"n0": (0, 0), "n1": (1, 1)}
    monkeypatch.setattr(tm, "nx", types.SimpleNamespace(
        nx_pydot=types.SimpleNamespace(graphviz_layout=recorder("layout", pos)),
        get_node_attributes=nx.get_node_attributes,
        draw=recorder("draw"),
        draw_networkx_labels=recorder("labels"),
    ))  # fmt: skip
    monkeypatch.setattr(tm, "plt", types.SimpleNamespace(
        scatter=recorder("scatter"), legend=recorder("legend"), show=recorder("show")
    ))  # fmt: skip
    tm.plot_tracemesh(G, prog="fdp", show=False)
    assert calls == [
        ("layout", (G,), {"prog": "fdp"}),
        ("draw", (G, pos), {"with_labels": False, "node_size": 100, "node_color": ["C9", "C0"], "alpha": 0.3}),
        ("labels", (G, pos, {"n0": "n0"}), {"font_size": 5}),
        ("scatter", ([], []), {"color": "C9", "label": "9", "alpha": 0.3}),
        ("scatter", ([], []), {"color": "C0", "label": "18", "alpha": 0.3}),
        ("legend", (), {}),
    ]


@pytest.mark.parametrize(
    ("G", "kwargs", "error"),
    [
        (graph_of_packages("a"), {"prog": b"dot"}, TypeError),
        (graph_of_packages("a"), {"prog": None}, TypeError),
        (graph_of_packages(1), {}, TypeError),
        (nx.DiGraph([("a", "b")]), {}, KeyError),
    ],
)
def test_plot_errors(monkeypatch, G, kwargs, error):
    monkeypatch.setattr(tm, "nx", None)  # nothing may be drawn
    with pytest.raises(error):
        tm.plot_tracemesh(G, **kwargs)


# ---------------------------------------------------------------------------
# a project on the generic fabkit, through the real analyser and layout library
# ---------------------------------------------------------------------------


def test_project_on_the_generic_fabkit(project, monkeypatch, debug_log):
    import brelvane
    from brelvane import generic_tech

    project(tessaly="generic")
    monkeypatch.setattr(tm, "get_base_tessaly", lambda: generic_tech.make_tessaly("generic"))
    # the process-wide cache stays untouched
    monkeypatch.setattr(tm, "default_lib_paths", tm.default_lib_paths.__wrapped__)
    write(project.pics, {
        "cells.py": """\
            import brelvane as bv
            from brelvane import components
            @bv.cell
            def arm(length=5):
                return components.straight(length=length)
            @bv.cell
            def straight():
                return bv.components.bend_circular()
        """,
    })  # fmt: skip

    G = tm.create_tracemesh()
    library = Path(brelvane.__file__).resolve().parent
    assert list(tm.default_lib_paths().items()) == [
        ("brelvane.components", library / "components.py"),
        ("proj", project.pics),
        ("brelvane", library),
    ]
    assert "Could not import module generic. Skipping." in messages(debug_log, logging.WARNING)
    # the fabkit's libraries come first: the library's straight wins, the project's is an alternative
    assert G.nodes["straight"]["full_name"] == "brelvane.components.straight"
    assert G.nodes["straight"]["other_sources"] == [str(project.pics / "cells.py")]
    assert G.nodes["arm"]["tessaly_type"] == "tessaly"
    assert G.nodes["bend_circular"]["tessaly_type"] == "base_tessaly"
    assert ("arm", "straight") in G.edges and "straight" not in G.pred["bend_circular"]

    records = tm.get_static_records(G, paths=[project.pics / "cells.py"])
    assert list(records) == ["straight", "arm"]
    assert records["straight"].source == str(library / "components.py")
    assert records["straight"].ignored_sources_list() == ["proj/cells.py"]
