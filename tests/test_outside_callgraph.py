"""The static analyser stand-in: what it reads from sources, checked on small libraries."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest
from conftest import write_files as write

from vantorix._callgraph import generate_call_graph


def analyse(root: Path, files: dict[str, str], libs: dict[str, str]) -> dict:
    write(root, files)
    return generate_call_graph({name: str(root / rel) for name, rel in libs.items()})


def warned(caplog) -> list[str]:
    """The analyser's warnings, as logged."""
    return [r.getMessage() for r in caplog.records if r.name == "vantorix._callgraph" and r.levelname == "WARNING"]


def test_module_names_and_paths(tmp_path):
    data = analyse(
        tmp_path,
        {
            "kit/__init__.py": "",
            "kit/cells/__init__.py": "",
            "kit/cells/mmi.py": "def mmi(): pass\n",
            "kit/amp.pic.yml": "instances: {}\n",
            "kit/__pycache__/junk.py": "def junk(): pass\n",
            "kit/notes.txt": "not a source\n",
            "lonely.py": "def alone(): pass\n",
        },
        {"kit": "kit", "lonely": "lonely.py", "missing": "nowhere"},
    )
    assert data["modules"] == {
        "kit": {"path": str(tmp_path / "kit/__init__.py"), "errors": []},
        "kit.amp_picyml": {"path": str(tmp_path / "kit/amp.pic.yml"), "errors": []},
        "kit.cells": {"path": str(tmp_path / "kit/cells/__init__.py"), "errors": []},
        "kit.cells.mmi": {"path": str(tmp_path / "kit/cells/mmi.py"), "errors": []},
        "lonely": {"path": str(tmp_path / "lonely.py"), "errors": []},
    }
    assert list(data["functions"]) == ["kit.amp_picyml.amp", "kit.cells.mmi.mmi", "lonely.alone"]


def test_overlapping_libraries_analyse_a_file_once(tmp_path):
    data = analyse(
        tmp_path,
        {"kit/__init__.py": "", "kit/cells/__init__.py": "", "kit/cells/mmi.py": "def mmi(): pass\n"},
        {"kit": "kit", "kit.cells": "kit/cells"},
    )
    assert list(data["functions"]) == ["kit.cells.mmi.mmi"]


@pytest.mark.parametrize("libs", [{}, {"empty": "empty"}, {"gone": "gone"}, {"txt": "empty/a.txt"}])
def test_nothing_to_analyse_gives_none(tmp_path, libs):
    write(tmp_path, {"empty/a.txt": "x"})
    assert generate_call_graph({k: str(tmp_path / v) for k, v in libs.items()}) is None


@pytest.mark.parametrize("bad", [["kit"], "kit", None])
def test_lib_paths_must_be_a_mapping(bad):
    with pytest.raises(TypeError, match="lib_paths must be a mapping"):
        generate_call_graph(bad)


@pytest.mark.parametrize(
    ("header", "decorator", "written", "resolved"),
    [
        ("import brelvane as bv", "@bv.cell", "bv.cell", "brelvane.cell"),
        ("import brelvane as bv", "@bv.cell(check=False)", "bv.cell(...)", "brelvane.cell(...)"),
        ("from brelvane import cell", "@cell", "cell", "brelvane.cell"),
        ("from brelvane._cell import cell as c", "@c()", "c(...)", "brelvane._cell.cell(...)"),
        (
            "import brelvane._cell",
            "@brelvane._cell.cell_with_module_name",
            *["brelvane._cell.cell_with_module_name"] * 2,
        ),
        ("", "@tessaly_device", "tessaly_device", "tessaly_device"),
        ("", "@registry['x']", "registry['x']", "registry['x']"),
    ],
)
def test_decorator_texts(tmp_path, header, decorator, written, resolved):
    data = analyse(tmp_path, {"p/m.py": f"{header}\n{decorator}\ndef f(): pass\n"}, {"p": "p"})
    info = data["functions"]["p.m.f"]
    assert (info["decorators"], info["resolved_decorators"]) == ([written], [resolved])


def test_tags_come_from_a_literal_decorator_argument(tmp_path):
    data = analyse(
        tmp_path,
        {
            "p/m.py": """\
                import brelvane as bv
                TAGS = ["x"]
                @bv.cell(tags=("a", "b"))
                def tagged(): pass
                @bv.cell(tags=TAGS)
                def indirect(): pass
                @bv.cell
                def plain(): pass
            """
        },
        {"p": "p"},
    )
    assert [data["functions"][f"p.m.{n}"]["tags"] for n in ("tagged", "indirect", "plain")] == [["a", "b"], [], []]


def test_parameter_defaults(tmp_path):
    data = analyse(
        tmp_path,
        {
            "p/__init__.py": "from .mmi import mmi\n",
            "p/mmi.py": "def mmi(): pass\n",
            "p/m.py": """\
                import functools
                from functools import partial
                from .mmi import mmi
                import brelvane as bv
                import p
                def f(a, b=1.5, /, c=-2, *args, d="mmi", e=mmi, g=partial(mmi, w=2),
                      h=functools.partial(bv.components.straight), i=(1, "x"), j=None,
                      k=unknown, l=mmi(), m=[mmi], n=p.mmi, **kw):
                    pass
            """,
        },
        {"p": "p"},
    )
    info = data["functions"]["p.m.f"]
    assert info["parameter_defaults"] == {
        "b": 1.5, "c": -2, "d": "mmi", "e": "mmi", "g": "partial(mmi, w=2)",
        "h": "functools.partial(bv.components.straight)", "i": (1, "x"), "j": None,
        "k": "unknown", "l": "mmi()", "m": "[mmi]", "n": "p.mmi",
    }  # fmt: skip
    assert info["resolved_parameter_defaults"] == {
        **info["parameter_defaults"],
        "e": "p.mmi.mmi",
        "g": "p.mmi.mmi",
        "h": "brelvane.components.straight",
        # written as a dotted name: resolved through the package's re-export
        "n": "p.mmi.mmi",
    }


def test_calls_resolve_through_imports_and_reexports(tmp_path):
    data = analyse(
        tmp_path,
        {
            "kit/__init__.py": "from kit.cells import mmi\n",
            "kit/cells/__init__.py": "from .mmi import mmi\nfrom . import ring\n",
            "kit/cells/mmi.py": "def mmi(): pass\n",
            "kit/cells/ring.py": """\
                from ..cells.mmi import mmi as m
                from .. import cells
                def ring(): m(); cells.mmi()
            """,
            "proj/__init__.py": "",
            "proj/top.py": """\
                import kit
                import kit.cells.ring
                import brelvane as bv
                from kit import mmi as shadowed
                def helper(): pass
                def top(shadowed, *args, **kwargs):
                    helper()
                    kit.mmi()
                    kit.cells.ring.ring()
                    bv.components.straight(length=len(args))
                    shadowed()
                    local = helper
                    local()
                    def inner():
                        from kit.cells.mmi import mmi as late
                        late()
                    print(kwargs)
            """,
        },
        {"kit": "kit", "proj": "proj"},
    )
    functions = data["functions"]
    assert functions["kit.cells.ring.ring"]["resolved_calls"] == ["kit.cells.mmi.mmi"]
    # parameters, local names, builtins and calls inside nested functions' own imports
    assert functions["proj.top.top"]["resolved_calls"] == [
        "proj.top.helper",
        "kit.cells.mmi.mmi",
        "kit.cells.ring.ring",
        "brelvane.components.straight",
    ]


def test_import_cycle_between_modules_ends(tmp_path):
    data = analyse(
        tmp_path,
        {
            "p/__init__.py": "",
            "p/a.py": "from p.b import x\ndef f(): x()\n",
            "p/b.py": "from p.a import x\n",
        },
        {"p": "p"},
    )
    assert data["functions"]["p.a.f"]["resolved_calls"] in (["p.a.x"], ["p.b.x"])


def test_component_gets(tmp_path):
    data = analyse(
        tmp_path,
        {
            "kit/__init__.py": "",
            "kit/mmi.py": "def mmi(): pass\ndef ring(): pass\n",
            "proj/__init__.py": "",
            "proj/mmi.py": "def mmi(): pass\n",
            "proj/top.py": """\
                def top(t):
                    t.get_component("mmi")
                    get_component("ring")
                    t.get_component(name)
                    t.get_component("nothing")
            """,
            "proj/amp.pic.yml": """\
                instances:
                  a: {component: mmi}
                  b: ring
                  c: {component: {nested: 1}}
                  d: {settings: {}}
            """,
        },
        {"kit": "kit", "proj": "proj"},
    )
    functions = data["functions"]
    assert functions["proj.top.top"]["resolved_component_gets"] == ["proj.mmi.mmi", "kit.mmi.ring"]
    assert functions["proj.amp_picyml.amp"]["resolved_component_gets"] == ["proj.mmi.mmi", "kit.mmi.ring"]
    assert functions["kit.mmi.mmi"]["resolved_component_gets"] == []


def test_schematic_function(tmp_path):
    data = analyse(tmp_path, {"p/sub/amp.pic.yml": "instances: {}\n"}, {"p": "p"})
    assert data["functions"] == {
        "p.sub.amp_picyml.amp": {
            "decorators": ["yaml"],
            "resolved_decorators": ["yaml"],
            "parameter_defaults": {},
            "resolved_parameter_defaults": {},
            "resolved_calls": [],
            "resolved_component_gets": [],
            "is_partial": False,
            "tags": [],
        }
    }


def test_partial_assignments_become_partial_functions(tmp_path):
    data = analyse(
        tmp_path,
        {
            "p/__init__.py": "",
            "p/m.py": """\
                import functools
                from functools import partial
                import brelvane as bv
                @bv.cell(tags=["t"])
                def ring(radius=5, gap=0.2): pass
                big = partial(ring, radius=20)
                bigger = functools.partial(big, gap=GAP)
                foreign = partial(bv.components.straight)
                not_partial = dict(a=1)
                inside_if = 1
                if True:
                    hidden = partial(ring)
            """,
        },
        {"p": "p"},
    )
    functions = data["functions"]
    assert list(functions) == ["p.m.ring", "p.m.big", "p.m.bigger", "p.m.foreign"]
    assert functions["p.m.big"] == {
        "decorators": ["bv.cell(...)"],
        "resolved_decorators": ["brelvane.cell(...)"],
        "parameter_defaults": {"radius": 20, "gap": 0.2},
        "resolved_parameter_defaults": {"radius": 20, "gap": 0.2},
        "resolved_calls": ["p.m.ring"],
        "resolved_component_gets": [],
        "is_partial": True,
        "tags": ["t"],
    }
    assert functions["p.m.bigger"]["parameter_defaults"] == {"radius": 20, "gap": "GAP"}
    assert functions["p.m.bigger"]["resolved_calls"] == ["p.m.big"]
    assert functions["p.m.foreign"]["decorators"] == []
    assert functions["p.m.foreign"]["resolved_calls"] == ["brelvane.components.straight"]


@pytest.mark.parametrize(
    ("name", "text", "error"),
    [
        ("bad.py", "def broken(:\n    pass\n", "SyntaxError: "),
        ("bad.py", b"x = '\xff'\n", "UnicodeDecodeError: "),
        ("bad.py", None, "FileNotFoundError: "),  # a link to nowhere: unreadable even to root
        ("bad.pic.yml", "instances: [unclosed\n", "ParserError: "),
    ],
)
def test_unreadable_files_are_modules_with_errors(tmp_path, caplog, name, text, error):
    path = tmp_path / "p" / name
    path.parent.mkdir()
    if text is None:
        path.symlink_to(tmp_path / "nowhere.py")
    else:
        path.write_bytes(text if isinstance(text, bytes) else text.encode())
    (tmp_path / "p/good.py").write_text("def good(): pass\n")
    data = generate_call_graph({"p": str(tmp_path / "p")})
    module = data["modules"]["p.bad_picyml" if name.endswith(".yml") else "p.bad"]
    assert module["path"] == str(path)
    assert len(module["errors"]) == 1 and module["errors"][0].startswith(error)
    assert warned(caplog) == [f"Could not analyse {path}: {module['errors'][0]}"]
    assert "p.good.good" in data["functions"]
    # a broken schematic still names its cell; a broken Python file names none
    assert ("p.bad_picyml.bad" in data["functions"]) == name.endswith(".yml")


DEEP = 3000  # nesting levels: far past what the parser or a recursive walk takes


@pytest.mark.parametrize(
    "text",
    [
        "x = 1" + " + 1" * 100_000 + "\n",  # too deep for the parser
        "def bad(a=" + "1 + " * DEEP + "1):\n    pass\n",  # parses, too deep for the analysis
        "import bv\n\n@bv" + ".x" * DEEP + "\ndef bad():\n    pass\n",
        "from functools import partial\n\ndef base(a=1):\n    pass\n\nbad = partial(base, a=" + "1 + " * 700 + "1)\n",
    ],
    ids=["expression", "default", "decorator", "partial"],
)
def test_sources_nested_too_deeply_are_dropped_like_syntax_errors(tmp_path, caplog, text):
    write(tmp_path, {"p/bad.py": text, "p/good.py": "def good(): pass\n"})
    data = generate_call_graph({"p": str(tmp_path / "p")})
    [error] = data["modules"]["p.bad"]["errors"]
    assert error.startswith("RecursionError: ")
    assert warned(caplog) == [f"Could not analyse {tmp_path / 'p/bad.py'}: {error}"]
    assert list(data["functions"]) == ["p.good.good"]


def test_memory_error_while_parsing_drops_the_file(tmp_path, caplog, monkeypatch):
    write(tmp_path, {"p/bad.py": "def bad(): pass\n", "p/good.py": "def good(): pass\n"})
    parse = ast.parse

    def parse_or_fail(text, filename="<unknown>", *args, **kwargs):
        if str(filename).endswith("bad.py"):
            raise MemoryError
        return parse(text, filename, *args, **kwargs)

    monkeypatch.setattr(ast, "parse", parse_or_fail)
    data = generate_call_graph({"p": str(tmp_path / "p")})
    assert data["modules"]["p.bad"]["errors"] == ["MemoryError: "]
    assert warned(caplog) == [f"Could not analyse {tmp_path / 'p/bad.py'}: MemoryError: "]
    assert list(data["functions"]) == ["p.good.good"]


def test_a_broken_file_is_warned_about_once_in_each_analysis(tmp_path, caplog):
    # reached through two overlapping libraries, analysed twice: the registry
    # analyses afresh at each registration and drops the file's cells each time
    write(tmp_path, {"p/__init__.py": "", "p/sub/bad.py": "def bad(:\n", "p/sub/good.py": "def good(): pass\n"})
    libs = {"p": str(tmp_path / "p"), "p.sub": str(tmp_path / "p/sub")}
    [error] = generate_call_graph(libs)["modules"]["p.sub.bad"]["errors"]
    message = f"Could not analyse {tmp_path / 'p/sub/bad.py'}: {error}"
    assert warned(caplog) == [message]
    generate_call_graph(libs)
    assert warned(caplog) == [message, message]
