"""Project importer, schematic modules, cell-name scan and partial-definition search."""

from __future__ import annotations

import ast
import inspect
import subprocess
import sys
import textwrap
import types
import uuid
from pathlib import Path

import exit_rows
import pytest
import yaml
from conftest import Text, run_python
from conftest import log_messages as log_lines

from vantorix.core import imports


@pytest.fixture
def project(new_project, tmp_path):
    """An empty project whose pics directory has a name nothing else uses."""
    yield new_project(f"pics_{uuid.uuid4().hex[:10]}", pics="dir")
    # forget every module this test loaded from its temporary files
    base = str(tmp_path.resolve())
    for key, module in list(sys.modules.items()):
        if str(getattr(module, "__file__", None) or "").startswith(base):
            del sys.modules[key]


def runs(counter: Path) -> int:
    return len(counter.read_text()) if counter.exists() else 0


def counting(counter: Path, extra: str = "") -> str:
    """Module text that records each execution in `counter`."""
    return f"with open({str(counter)!r}, 'a') as _runs:\n    _runs.write('x')\n{textwrap.dedent(extra)}"


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_fresh_module_binds_proxies():
    code = textwrap.dedent(
        """
        from vantorix.core import imports, lazy
        print(type(imports.bv).__name__, type(imports.yaml).__name__, type(imports.settings).__name__,
              type(imports.log).__name__, imports.lazy_import is lazy.lazy_import, imports.TYPE_CHECKING)
        print(hasattr(imports, "__all__"))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == ["LazyModule LazyModule LazyModule LazyCallable True False", "False"]


@pytest.mark.parametrize(
    "name, signature, summary",
    [
        (
            "import_modules",
            "(*, reload=False, paths=(), from_project=True)",
            "Import all modules from a given directory.",
        ),
        ("import_path", "(path, *, reload=False)", "Import a module from a given path."),
        ("resolve_modname", "(path)", "Resolve the module name from a given path."),
        ("import_picyml", "(path, module_name=None, *, reload=False)", "Import a yaml file as a module."),
        ("get_cells_from_regex", "(path)", "Find all cells in a python file decorated with @cell using a regex."),
        ("find_partial_definition", "(partial_name)", "Find a partial function definition."),
        ("_import_path_with_name", "(module_name, path, *, reload=False)", None),
        ("_find_decorator_lines", "(path)", None),
        ("_extract_function_name", "(def_line)", None),
        ("_find_partial_definition_in_base_tessaly", "(partial_name)", None),
        ("_find_partial_definition_in_project", "(partial_name)", None),
        ("_find_partial_definition", "(partial_name, glob)", None),
        ("_is_global_assignment", "(tree, node)", None),
        ("_contains_partial_call", "(node, partial_name)", None),
    ],
)
def test_signatures_and_docstrings(name, signature, summary):
    func = getattr(imports, name)
    assert str(inspect.signature(func)) == signature
    if summary is None:
        assert func.__doc__ is None
    else:
        assert func.__doc__.splitlines()[0] == summary


def test_docstrings_document_arguments():
    assert "Args:\n    path: the path to the python file." in imports.get_cells_from_regex.__doc__
    doc = imports.find_partial_definition.__doc__
    assert "partial_name: Name of the partial function to find." in doc
    assert "Path to the file containing the partial definition, or None if not found." in doc


def test_base_fabkit_search_is_a_functools_cache():
    cached = imports._find_partial_definition_in_base_tessaly
    assert callable(cached.cache_clear) and callable(cached.cache_info)
    assert cached.__wrapped__.__name__ == "_find_partial_definition_in_base_tessaly"


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: imports._import_path_with_name(Text("a"), "a.py"),
            "Argument 'module_name' has incorrect type (expected str, got Text)",
        ),
        (
            lambda: imports._import_path_with_name(None, "a.py"),
            "Argument 'module_name' has incorrect type (expected str, got NoneType)",
        ),
        (
            lambda: imports.import_picyml("a.pic.yml", 3),
            "Argument 'module_name' has incorrect type (expected str, got int)",
        ),
        (
            lambda: imports._extract_function_name(b"def f():"),
            "Argument 'def_line' has incorrect type (expected str, got bytes)",
        ),
        (
            lambda: imports.find_partial_definition(Text("p")),
            "Argument 'partial_name' has incorrect type (expected str, got Text)",
        ),
        (
            lambda: imports._contains_partial_call(ast.parse("p = partial(f)").body[0], 1),
            "Argument 'partial_name' has incorrect type (expected str, got int)",
        ),
    ],
)
def test_argument_types_are_exact(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: imports.import_modules(()),
        lambda: imports.import_picyml(),
        lambda: imports.import_picyml("a.pic.yml", None, False),
        lambda: imports.import_path("a.py", False),
    ],
)
def test_positional_arity_is_checked(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------------------
# Module names and import_path
# ---------------------------------------------------------------------------


@pytest.fixture
def tree(tmp_path):
    """proj/ (no __init__.py) holding pkg/ and pkg/sub/ packages."""
    root = tmp_path / "w" / "proj"
    for d in (root / "pkg" / "sub",):
        d.mkdir(parents=True)
    (root / "pkg" / "__init__.py").write_text("")
    (root / "pkg" / "sub" / "__init__.py").write_text("")
    return root


@pytest.mark.parametrize(
    "relpath, expected",
    [
        ("pkg/sub/mod.py", "pkg.sub.mod"),
        ("pkg/sub/amp.pic.yml", "pkg.sub.amp_picyml"),
        ("pkg/sub/__init__.py", "pkg.sub"),
        ("pkg/sub", "pkg.sub"),
        ("pkg/sub/__main__.py", "pkg.sub"),
        ("pkg/sub/data.tar.gz", "pkg.sub.data.tar"),
        ("tool.py", "tool"),
        ("top.pic.yml", "top_picyml"),
        ("pkg/sub/../sub/mod.py", "pkg.sub.mod"),
    ],
)
def test_resolve_modname(tree, relpath, expected):
    # the files need not exist: only the "__init__.py" entries are looked at
    assert imports.resolve_modname(str(tree / relpath)) == expected


def test_resolve_modname_follows_symbolic_links(tree, tmp_path):
    (tree / "pkg" / "sub" / "mod.py").write_text("")
    link = tmp_path / "link.py"
    link.symlink_to(tree / "pkg" / "sub" / "mod.py")
    assert imports.resolve_modname(link) == "pkg.sub.mod"


def test_package_walk_stops_at_the_file_system_root(monkeypatch):
    class EveryDirectoryIsAPackage(type(Path())):
        def exists(self):
            return self.name == "__init__.py" or super().exists()

    monkeypatch.setattr(imports, "Path", EveryDirectoryIsAPackage)
    assert imports.resolve_modname("/a/b/c.py") == "a.b.c"


@pytest.fixture
def packages(project):
    """A uniquely named package with a sub-package and a module, outside any sys.path entry."""
    top = f"pkg_{uuid.uuid4().hex[:10]}"
    base = project.root / "lib"
    project.write(f"{top}/__init__.py", "", base=base)
    project.write(f"{top}/sub/__init__.py", "", base=base)
    mod = project.write(f"{top}/sub/mod.py", "VALUE = 3\n", base=base)
    return top, mod


def test_import_path_imports_the_packages_above_the_file(packages):
    top, mod = packages
    module = imports.import_path(str(mod))
    assert module.__name__ == f"{top}.sub.mod"
    assert module.VALUE == 3
    assert sys.modules[f"{top}.sub.mod"] is module
    assert sys.modules[f"{top}.sub"].__file__ == str(mod.parent / "__init__.py")
    assert sys.modules[top].__file__ == str(mod.parent.parent / "__init__.py")
    # entered in sys.modules only, not as attributes of the parents
    assert not hasattr(sys.modules[f"{top}.sub"], "mod")
    assert not hasattr(sys.modules[top], "sub")


def test_import_path_sets_the_module_attributes(packages):
    top, mod = packages
    module = imports.import_path(mod)
    assert module.__file__ == str(mod.resolve())
    assert module.__spec__.name == f"{top}.sub.mod"
    assert module.__spec__.origin == str(mod.resolve())
    assert module.__loader__ is module.__spec__.loader
    assert module.__package__ == f"{top}.sub"


def test_import_path_reuses_or_reloads(packages, project):
    top, mod = packages
    counter = project.root / "runs.txt"
    package_counter = project.root / "package_runs.txt"
    mod.write_text(counting(counter))
    (mod.parent / "__init__.py").write_text(counting(package_counter))

    first = imports.import_path(mod)
    parent = sys.modules[f"{top}.sub"]
    assert imports.import_path(mod) is first
    assert runs(counter) == 1

    second = imports.import_path(mod, reload=True)
    assert second is not first
    assert sys.modules[f"{top}.sub.mod"] is second
    assert runs(counter) == 2
    # the parent packages are reused, not executed again
    assert sys.modules[f"{top}.sub"] is parent
    assert runs(package_counter) == 1


def test_import_path_failure_in_a_package_keeps_the_packages_above(packages):
    top, mod = packages
    (mod.parent / "__init__.py").write_text("raise RuntimeError('sub fails')\n")
    with pytest.raises(RuntimeError, match="sub fails"):
        imports.import_path(mod)
    assert top in sys.modules
    assert f"{top}.sub" not in sys.modules
    assert f"{top}.sub.mod" not in sys.modules


def test_import_path_without_a_module(monkeypatch, packages):
    _, mod = packages
    monkeypatch.setattr(imports, "_import_path_with_name", lambda *a, **k: None)
    with pytest.raises(ImportError) as info:
        imports.import_path(mod)
    assert str(info.value) == f"Could not import path {mod.resolve()!r}"


def test_import_path_routes_schematics(monkeypatch, packages):
    top, mod = packages
    schematic = mod.parent / "amp.pic.yml"
    schematic.write_text("instances: {}\n")
    calls = []
    monkeypatch.setattr(imports, "import_picyml", lambda *a, **k: calls.append((a, k)) or types.ModuleType("x"))
    imports.import_path(schematic, reload=True)
    assert calls == [((schematic.resolve(),), {"module_name": f"{top}.sub.amp_picyml", "reload": True})]


# ---------------------------------------------------------------------------
# _import_path_with_name
# ---------------------------------------------------------------------------


def test_a_registered_module_from_another_file_is_replaced(project):
    name = f"tool_{uuid.uuid4().hex[:10]}"
    installed = types.ModuleType(name)
    installed.__file__ = str(project.root / "elsewhere" / "tool.py")
    sys.modules[name] = installed
    path = project.write("tool.py", "VALUE = 'project'\n")
    module = imports._import_path_with_name(name, path)
    assert module is not installed
    assert module.VALUE == "project"
    assert sys.modules[name] is module


def test_reuse_test_needs_a_file_attribute(project):
    name = f"nofile_{uuid.uuid4().hex[:10]}"
    sys.modules[name] = types.ModuleType(name)
    try:
        with pytest.raises(AttributeError):
            imports._import_path_with_name(name, project.write("x.py"))
    finally:
        del sys.modules[name]


def test_a_directory_means_its_init_file(project):
    pkg = project.write("pkg/__init__.py", "VALUE = 1\n").parent
    name = f"p_{uuid.uuid4().hex[:10]}"
    module = imports._import_path_with_name(name, pkg)
    assert module.__file__ == str(pkg.resolve() / "__init__.py")


def test_the_module_is_registered_while_it_runs(project):
    # a data class in a module with postponed annotations looks its module up
    # in sys.modules while the class is created
    path = project.write(
        "shapes.py",
        """
        from __future__ import annotations
        import dataclasses
        import sys

        @dataclasses.dataclass
        class Ring:
            radius: float = 10.0

        SEEN = sys.modules[__name__]
        """,
    )
    name = f"shapes_{uuid.uuid4().hex[:10]}"
    module = imports._import_path_with_name(name, path)
    assert module.SEEN is module
    assert module.Ring().radius == 10.0


@pytest.mark.parametrize("previous", [True, False], ids=["restored", "removed"])
@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_a_failing_module_leaves_the_registry_as_it_was(project, previous, error):
    name = f"broken_{uuid.uuid4().hex[:10]}"
    old = types.ModuleType(name)
    old.__file__ = str(project.root / "old.py")
    if previous:
        sys.modules[name] = old
    path = project.write(
        "broken.py", f"import sys\nassert sys.modules[__name__].__file__ == __file__\nraise {error.__name__}('x')\n"
    )
    try:
        with pytest.raises(error):
            imports._import_path_with_name(name, path)
        if previous:
            assert sys.modules[name] is old
        else:
            assert name not in sys.modules
    finally:
        sys.modules.pop(name, None)


@pytest.mark.skipif(not exit_rows.CAN_PARK, reason="needs /proc/self/task on x86_64 or aarch64")
def test_a_thread_ended_at_exit_in_a_module_body_leaves_the_exit_as_it_was(tmp_path):
    # 3.11-3.13 end a thread still running at exit where it next takes the GIL
    # back, by unwinding its stack without the GIL; the debug allocator aborts
    # on any object released there. The thread waits inside the module body
    # until the interpreter tears its modules down, and is let go from that
    # teardown (exit_rows), so that it is ended exactly there.
    body = tmp_path / "parked_body.py"
    body.write_text("import __main__\n__main__.park()\n")
    code = f"""
        import sys, threading
        from exit_rows import Parking
        from vantorix.core import imports

        parking = Parking()
        park = parking.park

        def run():
            imports._import_path_with_name("parked_body", {str(body)!r})
            parking.failed("the import returned")

        threading.Thread(target=run, daemon=True).start()
        parking.wait_until_parked()
        sys.exit(3)
    """
    result = run_python(code, PYTHONMALLOC="debug")
    assert (result.returncode, result.stdout, result.stderr) == (3, "woken\nended\n", "")


def test_file_without_a_specification(project):
    path = project.write("data.txt", "x")
    with pytest.raises(ImportError) as info:
        imports._import_path_with_name("data", path)
    assert type(info.value) is ImportError
    assert str(info.value) == f"Could not find a module specification for 'data' at {path.resolve()!r}"


def test_specification_without_a_loader(monkeypatch, project):
    path = project.write("x.py")
    fake_util = types.SimpleNamespace(spec_from_file_location=lambda name, p: types.SimpleNamespace(loader=None))
    monkeypatch.setattr(imports, "importlib", types.SimpleNamespace(util=fake_util))
    with pytest.raises(ModuleNotFoundError) as info:
        imports._import_path_with_name("x_mod", path)
    assert str(info.value) == f"Could not find a loader specification for 'x_mod' at {path.resolve()!r}"


# ---------------------------------------------------------------------------
# import_modules
# ---------------------------------------------------------------------------


def test_discovers_python_files_and_schematics(project, debug_log):
    for rel in ("a.py", "b/__init__.py", "b/c.py"):
        project.write(rel, f"WHO = {rel!r}\n")
    project.write("d.pic.yml", "instances: {}\n")
    modules, errors = imports.import_modules()
    assert errors == {}
    pics = project.pics.resolve()
    assert {k: m.__name__ for k, m in modules.items()} == {
        pics / "a.py": "a",
        pics / "b" / "__init__.py": "b",
        pics / "b" / "c.py": "b.c",
        pics / "d.pic.yml": "d_picyml",
    }
    assert hasattr(modules[pics / "d.pic.yml"], "d")
    assert f"Imported module 'b.c' from {pics / 'b' / 'c.py'}" in log_lines(debug_log)


@pytest.mark.parametrize(
    "paths, discovers",
    [((), True), ([], True), (iter([]), False), ((p for p in ()), False)],
    ids=["empty-tuple", "empty-list", "empty-iterator", "empty-generator"],
)
def test_only_falsy_paths_discover(project, paths, discovers):
    project.write("a.py")
    modules, errors = imports.import_modules(paths=paths)
    assert (len(modules) == 1) is discovers
    assert errors == {}


@pytest.mark.parametrize("from_project", [True, False])
def test_missing_pics_directory(project, from_project):
    other = project.write("elsewhere/x.py", base=project.root)
    project.pics.rmdir()
    with pytest.raises(NotADirectoryError) as info:
        imports.import_modules(paths=[other], from_project=from_project)
    assert str(info.value) == f"Given path should be a directory. Got: '{project.pics}'."


def test_from_project_filters_paths_outside_the_pics_directory(project, monkeypatch, debug_log):
    outside = project.write("outside_mod.py", "X = 1\n", base=project.root)
    assert imports.import_modules(paths=[outside]) == ({}, {})
    assert log_lines(debug_log) == []

    # without the filter the file is imported and the ignore setting is not read
    def no_settings():
        raise AssertionError("settings read")

    monkeypatch.setattr(imports.settings, "get_settings", no_settings)
    modules, errors = imports.import_modules(paths=[str(outside)], from_project=False)
    assert [m.__name__ for m in modules.values()] == ["outside_mod"]
    assert errors == {}


@pytest.mark.parametrize(
    "ignore, skipped",
    [(["sub/skip.py"], True), (["sub"], False), (["./sub/skip.py"], False), ([], False)],
)
def test_ignored_files(project, debug_log, ignore, skipped):
    project.configure(ignore=ignore)
    path = project.write("sub/skip.py", "X = 1\n")
    modules, errors = imports.import_modules(paths=[path])
    line = f"Skipping ignored path: {path.resolve()}"
    assert (line in log_lines(debug_log)) is skipped
    assert (modules == {}) is skipped
    assert errors == {}


def test_failures_are_collected_per_file(project, debug_log):
    good = project.write("good.py", "X = 1\n")
    bad = project.write("pkg/bad.py", "def broken(:\n")
    project.write("pkg/__init__.py")
    raising = project.write("raising.py", "raise RuntimeError('boom')\n")
    modules, errors = imports.import_modules(paths=[bad, good, raising])
    assert list(modules) == [good.resolve()]
    assert list(errors) == [bad.resolve(), raising.resolve()]
    name, error = errors[bad.resolve()]
    assert name == "pkg.bad"
    assert isinstance(error, SyntaxError)
    name, error = errors[raising.resolve()]
    assert name == "raising"
    assert isinstance(error, RuntimeError) and str(error) == "boom"
    assert error.__traceback__ is not None
    assert f"Failed to import module from {raising.resolve()}" in log_lines(debug_log)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_pass_through(project, error):
    path = project.write("stop.py", f"raise {error.__name__}()\n")
    with pytest.raises(error):
        imports.import_modules(paths=[path])


def test_reload_is_handed_to_the_file_only(project):
    counter = project.root / "runs.txt"
    path = project.write("counted.py", counting(counter))
    first = imports.import_modules(paths=[path])[0][path.resolve()]
    assert imports.import_modules(paths=[path])[0][path.resolve()] is first
    assert runs(counter) == 1
    second = imports.import_modules(paths=[path], reload=True)[0][path.resolve()]
    assert second is not first
    assert runs(counter) == 2


def test_package_directory_keys(project):
    pkg = project.write("pkg/__init__.py", "X = 1\n").parent
    broken = project.write("broken/__init__.py", "raise ValueError('no')\n").parent
    modules, errors = imports.import_modules(paths=[pkg, broken])
    assert list(modules) == [pkg.resolve() / "__init__.py"]
    assert list(errors) == [broken.resolve()]
    assert errors[broken.resolve()][0] == "broken"


def test_the_same_file_twice_gives_one_entry(project):
    path = project.write("twice.py")
    modules, _ = imports.import_modules(paths=[path, str(path)], reload=True)
    assert list(modules) == [path.resolve()]
    assert modules[path.resolve()] is sys.modules["twice"]


def test_modules_are_ordered_project_first(tmp_path, monkeypatch):
    pics = tmp_path / "lib"
    pics.mkdir()
    monkeypatch.setattr(imports.settings, "get_pics_dir", lambda: pics)
    names = ["zz", "lib.b", "aa.x", "lib", "lib.a.c", "lib.a"]

    def fake_import(p, *, reload=False):
        module = types.ModuleType(Path(p).name)
        module.__file__ = str(p)
        return module

    monkeypatch.setattr(imports, "import_path", fake_import)
    modules, _ = imports.import_modules(paths=[tmp_path / n for n in names], from_project=False)
    assert [m.__name__ for m in modules.values()] == ["lib", "lib.b", "lib.a", "lib.a.c", "aa.x", "zz"]


@pytest.mark.parametrize("failing", ["logger", "resolve_modname"])
def test_recording_a_failure_can_fail(project, monkeypatch, failing):
    path = project.write("bad.py", "raise ValueError('x')\n")

    def boom(*args, **kwargs):
        raise LookupError(failing)

    if failing == "logger":
        monkeypatch.setattr(imports, "log", lambda: types.SimpleNamespace(debug=boom))
    else:
        monkeypatch.setattr(imports, "resolve_modname", boom)
    with pytest.raises(LookupError, match=failing):
        imports.import_modules(paths=[path])


# ---------------------------------------------------------------------------
# import_picyml
# ---------------------------------------------------------------------------

AMP = "instances: {}\nports: {}\n"


def test_schematic_module(project):
    path = project.write("amp.pic.yml", AMP)
    module = imports.import_picyml(str(path))
    assert module.__name__ == "amp_picyml"
    assert module.__doc__ == AMP
    assert module.__file__ == str(path.resolve())
    assert module.__spec__ is None and module.__loader__ is None and module.__package__ is None
    assert sys.modules["amp_picyml"] is module

    factory = module.amp
    assert (factory.__name__, factory.__qualname__, factory.__module__) == ("amp", "amp", "amp_picyml")
    inner = factory.__wrapped__  # what the cell decorator was given
    assert (inner.__name__, inner.__qualname__, inner.__module__, inner.__doc__) == ("amp", "amp", "amp_picyml", AMP)
    sig = inspect.signature(inner)
    assert sig.parameters == {}
    assert sig.return_annotation is imports.bv.Component


@pytest.mark.parametrize(
    "filename, module_name, expected_module, expected_cell",
    [
        ("amp.pic.yml", None, "amp_picyml", "amp"),
        ("amp.pic.yml", "", "amp_picyml", "amp"),
        ("amp.pic.yml", "pkg.sub.amp_picyml", "pkg.sub.amp_picyml", "amp"),
        ("amp.yml", None, "amp_picyml", "amp"),
    ],
)
def test_schematic_names(project, filename, module_name, expected_module, expected_cell):
    path = project.write(filename, AMP)
    module = imports.import_picyml(path, module_name)
    assert module.__name__ == expected_module
    assert getattr(module, expected_cell).__module__ == expected_module
    assert getattr(module, expected_cell).__name__ == expected_cell
    assert sys.modules[expected_module] is module


def test_schematic_reuse_and_reload(project):
    path = project.write("amp.pic.yml", AMP)
    first = imports.import_picyml(path)
    path.write_text("instances: {}  # changed\n")
    assert imports.import_picyml(path) is first
    assert first.__doc__ == AMP
    second = imports.import_picyml(path, reload=True)
    assert second is not first
    assert second.__doc__ == "instances: {}  # changed\n"
    assert first.__doc__ == AMP
    assert sys.modules["amp_picyml"] is second


def test_same_schematic_name_in_another_folder_is_not_shared(project):
    left = project.write("left/amp.pic.yml", "# left\n")
    right = project.write("right/amp.pic.yml", "# right\n")
    a = imports.import_picyml(left)
    b = imports.import_picyml(right)
    assert b is not a
    assert (a.__doc__, b.__doc__) == ("# left\n", "# right\n")
    assert b.__file__ == str(right.resolve())
    assert sys.modules["amp_picyml"] is b


def test_unreadable_schematic_registers_nothing(project):
    with pytest.raises(FileNotFoundError):
        imports.import_picyml(project.pics / "ghost.pic.yml")
    assert "ghost_picyml" not in sys.modules


@pytest.fixture
def recorded_reader(monkeypatch):
    """The layout library replaced by a recorder; the decorator returns the function itself."""
    calls = []

    def from_yaml(path):
        calls.append(path)
        return f"component {len(calls)}"

    fake = types.SimpleNamespace(cell=lambda f: f, read=types.SimpleNamespace(from_yaml=from_yaml), Component=object)
    monkeypatch.setattr(imports, "bv", fake)
    return calls


def test_every_run_reads_the_schematic_again(project, recorded_reader, tmp_path):
    path = project.write("amp.pic.yml", AMP)
    link = tmp_path / "link.pic.yml"
    link.symlink_to(path)
    factory = imports.import_picyml(link).amp  # named after the resolved file
    assert (factory(), factory()) == ("component 1", "component 2")
    assert recorded_reader == [path.resolve(), path.resolve()]


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("a: !!python/object:os.system {}\n", SyntaxError, "Syntax error in YAML netlist."),
        ("instances: [unclosed\n", yaml.YAMLError, None),
        ("- just\n- a list\n", ValueError, None),
    ],
    ids=["constructor-error", "scanner-error", "not-a-mapping"],
)
def test_factory_errors_surface_when_called(project, text, error, message):
    path = project.write("amp.pic.yml", text)
    module = imports.import_picyml(path)  # imports without complaint
    with pytest.raises(error) as info:
        module.amp()
    if message is not None:
        assert str(info.value) == message
        assert isinstance(info.value.__cause__, yaml.constructor.ConstructorError)
    else:
        assert not isinstance(info.value, SyntaxError)


# ---------------------------------------------------------------------------
# Cell names from source text
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, cells",
    [
        ("@bv.cell\ndef straight(length: float = 10):\n    pass\n", ["straight"]),
        ("@cell\n@other\ndef mmi():\n    pass\n", [""]),
        ("@cell(\n    check=True,\n)\ndef ring():\n    pass\n", [""]),
        ("def outer():\n    @cell\n    def inner():\n        pass\n", [""]),
        ("# see @cell below\ndef f():\n    pass\n", []),
        ("@lru_cache  # not a cell\ndef f():\n    pass\n", ["f"]),
        ("@Cell\ndef f():\n    pass\n", []),
        ("@cells.register\ndef g():\n    pass\n", ["g"]),
        ("@cell\n@cell_with_module_name\ndef h():\n    pass\n", ["", "h"]),
        ("@cell\nasync def a():\n    pass\n", [""]),
        ("@cell\ndef a():\n    pass\n@cell\ndef a():\n    pass\n", ["a", "a"]),
        ("x = 1\n@cell", [""]),
        ("@cell\r\ndef crlf():\r\n    pass\r\n", ["crlf"]),
        ("@cell\rdef cr():\r    pass\r", ["cr"]),
        ("@cell\x0c\ndef ff():\n", [""]),
        ("@cell\u2028def ls():\n", ["ls"]),
        ("@cell\x1cdef fs():\n", ["fs"]),
        ("", []),
    ],
    ids=[
        "plain",
        "stacked-other",
        "multiline-call",
        "indented",
        "comment",
        "lru-cache-comment",
        "capital",
        "cells-register",
        "two-cell-decorators",
        "async",
        "duplicates",
        "last-line",
        "crlf",
        "cr",
        "form-feed-blank-line",
        "line-separator",
        "file-separator",
        "empty",
    ],
)
def test_cells_from_source_text(tmp_path, source, cells):
    path = tmp_path / "cells.py"
    path.write_bytes(source.encode())
    assert imports.get_cells_from_regex(path) == cells


def test_decorator_line_numbers_and_log(tmp_path, debug_log):
    path = tmp_path / "cells.py"
    path.write_text("import bv\n\n@bv.cell\ndef straight():\n    pass\n\n  @cell\ndef bend():\n")
    assert imports._find_decorator_lines(path) == [3, 7]
    assert imports.get_cells_from_regex(path) == ["straight", "bend"]
    assert log_lines(debug_log) == ["cells.py: found cells with regex: ['straight', 'bend']"]


@pytest.mark.parametrize("name", ["cells.PY", "cells.txt", "cells"])
def test_only_python_files_are_scanned(tmp_path, name):
    path = tmp_path / name  # never created: nothing is read
    with pytest.raises(ValueError) as info:
        imports.get_cells_from_regex(path)
    assert str(info.value) == f"Expected a Python file, got {path!r}"


def test_missing_file_error_passes(tmp_path):
    with pytest.raises(FileNotFoundError):
        imports.get_cells_from_regex(tmp_path / "ghost.py")


@pytest.mark.parametrize(
    "line, name",
    [
        ("def straight(length=10):", "straight"),
        ("def\t_x1 ():", "_x1"),
        ("def ring_\u00e9():", "ring_\u00e9"),
        ("    def inner():", ""),
        ("async def a():", ""),
        ("define = 1", ""),
        ("def (x):", ""),
    ],
)
def test_extract_function_name(line, name):
    assert imports._extract_function_name(line) == name


# ---------------------------------------------------------------------------
# Partial-definition search
# ---------------------------------------------------------------------------


@pytest.fixture
def partial_name():
    # the base-fabkit search is memoised per name for the process
    return f"part_{uuid.uuid4().hex[:10]}"


@pytest.fixture
def fabkit(project, monkeypatch):
    """An imported fabkit package, named by the project settings."""
    name = f"kit_{uuid.uuid4().hex[:10]}"
    base = project.root / "site"
    project.write(f"{name}/__init__.py", "", base=base)
    project.configure(tessaly=name)
    monkeypatch.syspath_prepend(str(base))
    __import__(name)
    return base / name


def test_fabkit_definition_wins(project, fabkit, partial_name):
    text = f"from functools import partial\n{partial_name} = partial(print)\n"
    in_kit = project.write("cells/x.py", text, base=fabkit)
    project.write("y.py", text)
    assert imports.find_partial_definition(partial_name) == in_kit.resolve()


def test_fabkit_is_searched_once_per_name(project, fabkit, partial_name, monkeypatch):
    project.write("y.py", "z = 1\n")
    searched = []
    original = imports._find_partial_definition

    def recording(name, glob):
        files = list(glob)
        searched.append(sorted(p.parent.name for p in files))
        return original(name, files)

    monkeypatch.setattr(imports, "_find_partial_definition", recording)
    assert imports.find_partial_definition(partial_name) is None
    assert imports.find_partial_definition(partial_name) is None
    assert searched == [[fabkit.name], [project.name], [project.name]]


def test_fabkit_not_imported_means_project_only(project, partial_name, monkeypatch):
    project.configure(tessaly=f"absent_{uuid.uuid4().hex[:10]}")
    found = project.write("deep/er/p.py", f"import functools\n{partial_name} = functools.partial(print)\n")
    assert imports.find_partial_definition(partial_name) == found.resolve()


@pytest.mark.parametrize(
    "body",
    [
        "def f():\n    {n} = partial(print)\n",
        "if True:\n    pass\nelse:\n    {n} = partial(print)\n",
        "if True:\n    {n} = partial(print)\n",
        "{n}: object = partial(print)\n",
        "class C:\n    {n} = partial(print)\n",
        "try:\n    pass\nfinally:\n    {n} = partial(print)\n",
        "for i in ():\n    pass\nelse:\n    {n} = partial(print)\n",
        "{n} = print\n",
        "other = partial(print)\n",
    ],
    ids=[
        "in-function",
        "if-else",
        "if-body",
        "annotated",
        "in-class",
        "finally",
        "for-else",
        "no-partial",
        "other-name",
    ],
)
def test_not_a_module_level_partial(project, partial_name, body):
    project.write("p.py", "from functools import partial\n" + body.format(n=partial_name))
    assert imports.find_partial_definition(partial_name) is None


def test_unreadable_files_are_skipped(project, partial_name):
    (project.pics / "bad_bytes.py").write_bytes(b"x = '\xff\xfe'\n")
    project.write("bad_syntax.py", "def (:\n")
    (project.pics / "folder.py").mkdir()  # reading a directory fails with an OSError
    good = project.write("good.py", f"{partial_name} = partial(print)\n")
    assert imports.find_partial_definition(partial_name) == good.resolve()


@pytest.mark.parametrize(
    "source, expected",
    [
        ("p = partial(f)", True),
        ("p = functools.partial(f, 1)", True),
        ("q = p = partial(f)", True),
        ("p = partial", False),
        ("p = f(1)", False),
        ("q = partial(f)", False),
        ("obj.p = partial(f)", False),
        ("p, q = partial(f), partial(g)", False),
    ],
)
def test_contains_partial_call(source, expected):
    assert imports._contains_partial_call(ast.parse(source).body[0], "p") is expected


def test_is_global_assignment():
    tree = ast.parse("a = 1\nif x:\n    b = 2\nelse:\n    c = 3\ndef f():\n    d = 4\n")
    assigns = {node.targets[0].id: node for node in ast.walk(tree) if isinstance(node, ast.Assign)}
    assert {k: imports._is_global_assignment(tree, v) for k, v in assigns.items()} == {
        "a": True,
        "b": False,
        "c": False,
        "d": False,
    }
    # an equal but distinct node is not a statement of the tree
    assert imports._is_global_assignment(tree, ast.parse("a = 1").body[0]) is False
    assert imports._is_global_assignment(ast.parse("lambda: 0", mode="eval"), assigns["a"]) is False
