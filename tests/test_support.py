"""The support layer every core module is written on: no failure is swallowed or retyped."""

from __future__ import annotations

import dataclasses
import importlib
import importlib.util
import inspect
import operator
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import traceback
import types
import uuid
from pathlib import Path

import exit_rows
import pybind11
import pytest

from conftest import run_python

ROOT = Path(__file__).resolve().parents[1]
CORE = ROOT / "core"

# ---------------------------------------------------------------------------
# Sources: pybind11's lookups that clear every error must not come back
# ---------------------------------------------------------------------------

# getattr with a default and hasattr in pybind11, and CPython's hasattr
# functions, clear KeyboardInterrupt and SystemExit along with AttributeError.
SWALLOWING_CALL = re.compile(r"\b(?:py|pybind11)::(getattr|hasattr)\s*\(|\b(PyObject_HasAttr(?:String)?)\s*\(")


def _arguments(text: str, start: int) -> list[str]:
    """The top-level arguments of the call whose '(' is at text[start]."""
    depth, args, current = 0, [], []
    for char in text[start:]:
        if char in "([{":
            depth += 1
            if depth == 1:
                continue
        elif char in ")]}":
            depth -= 1
            if depth == 0:
                args.append("".join(current))
                return args
        elif char == "," and depth == 1:
            args.append("".join(current))
            current = []
            continue
        current.append(char)
    return args


def swallowing_uses(text: str) -> list[str]:
    found = []
    for match in SWALLOWING_CALL.finditer(text):
        name = match.group(1) or match.group(2)
        if name == "getattr" and len(_arguments(text, match.end() - 1)) < 3:
            continue  # the two-argument form raises
        line = text.count("\n", 0, match.start()) + 1
        found.append(f"{line}: {text.splitlines()[line - 1].strip()}")
    return found


def test_the_scan_finds_each_swallowing_form():
    text = textwrap.dedent(
        """
        py::object a = py::getattr(obj, "x");
        py::object b = py::getattr(obj, "x", py::none());
        py::object c = pybind11::getattr(f(obj, 1), name, g(2, 3));
        bool d = py::hasattr(obj, "x");
        int e = PyObject_HasAttrString(obj, "x");
        bool f = vtx::hasattr(obj, "x") && vtx::getattr_or(obj, "x", py::none());
        """
    )
    assert [use.split(":")[0] for use in swallowing_uses(text)] == ["3", "4", "5", "6"]


# Every C++ source and header of the core, module folders included.
SOURCES = sorted([*CORE.glob("**/*.cpp"), *CORE.glob("**/*.hpp")])


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(CORE)))
def test_core_uses_no_lookup_that_swallows_interrupts(source):
    assert swallowing_uses(source.read_text()) == []


# PyDict_GetItem and PyDict_GetItemString clear any error of the key's hash or
# comparison (KeyboardInterrupt included) and report the key as absent.
SWALLOWING_DICT = re.compile(r"\bPyDict_GetItem(?:String)?\s*\(")


def test_the_scan_finds_dict_lookups_that_swallow():
    text = 'a = PyDict_GetItem(d, k); b = PyDict_GetItemString(d, "k"); c = PyDict_GetItemWithError(d, k);'
    assert [m.group(0) for m in SWALLOWING_DICT.finditer(text)] == ["PyDict_GetItem(", "PyDict_GetItemString("]


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(CORE)))
def test_core_uses_no_dict_lookup_that_swallows_errors(source):
    text = source.read_text()
    assert [text.count("\n", 0, m.start()) + 1 for m in SWALLOWING_DICT.finditer(text)] == []


# Only Linux and CPython 3.11-3.13 are built: a branch for another platform or
# Python is code nobody compiles or tests.
PLATFORM_BRANCH = re.compile(
    r"\b(?:_WIN32|_WIN64|_MSC_VER|__MINGW32__|__MINGW64__|__CYGWIN__|__APPLE__|__MACH__|__FreeBSD__|__NetBSD__"
    r"|__OpenBSD__|__DragonFly__|__sun|_AIX|__hpux|__ANDROID__|__EMSCRIPTEN__|__linux__|__linux|__gnu_linux__"
    r"|__unix__|__unix)\b"
)
VERSION_TEST = re.compile(
    r"\bPY_VERSION_HEX\s*([<>]=?|[!=]=)\s*(0x[0-9A-Fa-f]+)|(0x[0-9A-Fa-f]+)\s*([<>]=?|[!=]=)\s*PY_VERSION_HEX\b"
)
COMPARE = {
    "<": operator.lt,
    "<=": operator.le,
    ">": operator.gt,
    ">=": operator.ge,
    "==": operator.eq,
    "!=": operator.ne,
}
FLIPPED = {"<": ">", "<=": ">=", ">": "<", ">=": "<=", "==": "==", "!=": "!="}  # `b op v` is `v FLIPPED[op] b`
OLDEST_PYTHON, NEWEST_PYTHON = 0x030B0000, 0x030DFFFF  # 3.11.0a0 .. every 3.13


def unsupported_branches(text: str) -> list[int]:
    """Lines that test for another platform, or for a Python outside 3.11-3.13."""
    lines = [text.count("\n", 0, m.start()) + 1 for m in PLATFORM_BRANCH.finditer(text)]
    for match in VERSION_TEST.finditer(text):
        op, bound = (match.group(1), match.group(2)) if match.group(1) else (FLIPPED[match.group(4)], match.group(3))
        compare, bound = COMPARE[op], int(bound, 16)
        # a test that holds for every supported version, or for none, only branches for others
        near = [v for v in (bound - 1, bound, bound + 1) if OLDEST_PYTHON <= v <= NEWEST_PYTHON]
        if len({compare(v, bound) for v in (OLDEST_PYTHON, NEWEST_PYTHON, *near)}) == 1:
            lines.append(text.count("\n", 0, match.start()) + 1)
    return sorted(set(lines))


def test_the_branch_scan_finds_other_platforms_and_pythons():
    text = textwrap.dedent(
        """
        #if defined(_WIN32) || defined(__APPLE__)
        #ifdef _MSC_VER
        #elif defined(__FreeBSD__)
        #if PY_VERSION_HEX >= 0x030E0000
        #if PY_VERSION_HEX < 0x030B0000
        #if 0x030A0000 <= PY_VERSION_HEX
        #if defined(__linux__)
        #if PY_VERSION_HEX >= 0x030D0000 && defined(__x86_64__) && defined(__SANITIZE_ADDRESS__)
        #if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX == 0x030D00F0 || 0x030D0000 > PY_VERSION_HEX
        #if PY_VERSION_HEX >= 0x030B0000
        """
    )
    assert unsupported_branches(text) == [2, 3, 4, 5, 6, 7, 8, 11]


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(CORE)))
def test_core_has_no_branch_for_an_unsupported_platform_or_python(source):
    assert unsupported_branches(source.read_text()) == []


# ---------------------------------------------------------------------------
# A KeyboardInterrupt raised by a user object reaches the caller
# ---------------------------------------------------------------------------


class Interrupting:
    """Raises `error` from every attribute the test names."""

    def __init__(self, error: type[BaseException], **values):
        self.error, self.values = error, values

    def __getattr__(self, name):
        if name in self.values:
            return self.values[name]
        raise self.error(name)


def _raising_property(error):
    def get(self):
        raise error("from a property")

    return property(get)


def _cell_whose_module_raises(error):
    return type("Cell", (), {"__module__": _raising_property(error)})()


def _tracemesh(error):
    from vantorix.core import tracemesh

    tessaly = types.SimpleNamespace(cells={"c": _cell_whose_module_raises(error)})
    tracemesh._extract_module_names(tessaly)


def _imports(error):
    from vantorix.core import imports

    node = type("Assign", (), {"value": _raising_property(error), "targets": []})()
    imports._contains_partial_call(node, "p")


def _tessaly(error):
    from vantorix.core import tessaly

    record = types.SimpleNamespace(name="c", status="UNKNOWN", absolute_source=lambda: "p.py")
    tessaly._find_cells({"c": record}, {"p.py": Interrupting(error)})


def _shared(error):
    from vantorix.core.shared import extract_function_arguments

    default = type("Default", (), {"__call__": lambda self: None, "__name__": _raising_property(error)})()

    def func(x=default):
        return x

    extract_function_arguments(func)


def _communication(error):
    from vantorix.core.communication import send_message

    send_message(Interrupting(error))


def _lazy(error, package):
    from vantorix.core.lazy import lazy_module, lazy_setattr

    lazy_setattr(f"{package}.config.hook", error)
    lazy_module(package).config


LAZY_PACKAGE = """
class Config:
    def __setattr__(self, key, value):
        raise value("from an assignment")
config = Config()
"""


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A fresh package whose pending assignments raise what they are given."""
    monkeypatch.syspath_prepend(str(tmp_path))
    name = f"support_pkg_{uuid.uuid4().hex[:12]}"
    (tmp_path / name).mkdir()
    (tmp_path / name / "__init__.py").write_text(LAZY_PACKAGE)
    yield name
    sys.modules.pop(name, None)


CALLS = {
    "tracemesh": _tracemesh,
    "imports": _imports,
    "tessaly": _tessaly,
    "shared": _shared,
    "communication": _communication,
}


@pytest.mark.parametrize(
    "module, error",
    [
        *[(module, error) for module in [*CALLS, "lazy"] for error in (KeyboardInterrupt, RuntimeError)
          if (module, error) != ("shared", RuntimeError)],  # extract_function_arguments turns failures into {}
    ],
)  # fmt: skip
def test_errors_of_user_objects_pass_through(module, error, package):
    call = (lambda e: _lazy(e, package)) if module == "lazy" else CALLS[module]
    with pytest.raises(error):
        call(error)


def test_lazy_resolution_is_released_after_an_interrupt(package):
    import threading

    from vantorix.core.lazy import lazy_module

    with pytest.raises(KeyboardInterrupt):
        _lazy(KeyboardInterrupt, package)
    other = []
    thread = threading.Thread(target=lambda: other.append(lazy_module("json").dumps(1)))
    thread.start()
    thread.join(timeout=30)
    assert other == ["1"]


def test_initialize_lets_an_interrupt_from_the_display_module_through():
    code = """
        import sys
        class Module:
            def __getattr__(self, name):
                if name == "show_cell":
                    raise KeyboardInterrupt(name)
                raise AttributeError(name)
        sys.modules["vantorix.core.show_cell"] = Module()
        import vantorix.core.initialize
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert result.stderr.strip().splitlines()[-1] == "KeyboardInterrupt: show_cell"


# ---------------------------------------------------------------------------
# Types written in C are laid out as Python classes
# ---------------------------------------------------------------------------


def _wrapper():
    from vantorix.core.shared import try_func

    return try_func(len)


def _proxy():
    from vantorix.core.lazy import LazyCallable

    return LazyCallable("json", "dumps")


@pytest.mark.parametrize("make, name", [(_wrapper, "function"), (_proxy, "LazyCallable")])
def test_c_types_take_attributes_weak_references_and_collection(make, name):
    import gc
    import weakref

    obj = make()
    assert type(obj).__name__ == name
    assert not {"__dictoffset__", "__weaklistoffset__", "__vectorcalloffset__"} & set(vars(type(obj)))
    obj.extra = 1
    assert vars(obj)["extra"] == 1
    ref = weakref.ref(obj)
    assert ref() is obj and obj.__weakref__ is ref
    obj.cycle = obj
    del obj
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# A fresh import after `del sys.modules[name]`
# ---------------------------------------------------------------------------


class Message:
    def model_dump_json(self):
        return "text"


def _reimport_lazy(module, monkeypatch):
    cache = {}
    monkeypatch.setattr(module, "CACHE", cache)
    proxy = module.lazy_module("a_name_nobody_imports_here")
    return cache == {"a_name_nobody_imports_here": proxy}


def _reimport_communication(module, monkeypatch):
    sent = []
    monkeypatch.setattr(module, "native_send_message", sent.append)
    module.send_message(Message())
    return sent == ["text"]


def _reimport_shared(module, monkeypatch):
    monkeypatch.setattr(module, "partial", lambda *args, **kwargs: "patched")
    return module.try_func(None) == "patched"


def _reimport_imports(module, monkeypatch):
    monkeypatch.setattr(module, "_find_partial_definition_in_base_tessaly", lambda name: None)
    monkeypatch.setattr(module, "_find_partial_definition_in_project", lambda name: f"found {name}")
    return module.find_partial_definition("p") == "found p"


@pytest.mark.parametrize(
    "name, patched_call_works",
    [
        ("vantorix.core.lazy", _reimport_lazy),
        ("vantorix.core.communication", _reimport_communication),
        ("vantorix.core.shared", _reimport_shared),
        ("vantorix.core.imports", _reimport_imports),
    ],
)
def test_a_fresh_import_is_the_module_the_functions_read(name, patched_call_works, monkeypatch):
    first = importlib.import_module(name)
    parent, _, leaf = name.rpartition(".")
    monkeypatch.setattr(sys.modules[parent], leaf, first)  # the import rebinds it; put it back afterwards
    monkeypatch.delitem(sys.modules, name)
    fresh = importlib.import_module(name)
    assert fresh is not first
    assert patched_call_works(fresh, monkeypatch)


def test_functions_read_the_first_module_when_the_registered_one_is_another(monkeypatch):
    from vantorix.core import communication

    sent = []
    monkeypatch.setattr(communication, "native_send_message", sent.append)
    monkeypatch.setitem(sys.modules, "vantorix.core.communication", types.ModuleType("vantorix.core.communication"))
    communication.send_message(Message())
    assert sent == ["text"]


# A key whose own __eq__ runs while a function reads the module dict: it puts
# another fresh import in sys.modules and calls a function, so the module being
# read loses its record, its last reference, in the middle of the read.
DROPPED_MID_READ = """
    import importlib, sys, weakref

    name = "vantorix.core." + MODULE
    function = getattr(importlib.import_module(name), FUNCTION)
    del sys.modules[name]
    fresh = importlib.import_module(name)
    function(*ARGS)  # the functions read the fresh import now
    armed = False

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            global armed
            if armed:
                armed = False
                del sys.modules[name]
                importlib.import_module(name)
                function(*ARGS)
            return False

    names = vars(fresh)
    value = names.pop(LOOKED_UP)
    names[Key(LOOKED_UP)] = None  # met before the name itself
    names[LOOKED_UP] = value
    alive = weakref.ref(fresh)
    del names, value, fresh
    armed = True
    result = function(*ARGS)
    print(type(result).__name__, armed, alive())
"""


@pytest.mark.parametrize(
    "module, looked_up, function, args, result",
    [
        ("lazy", "lazy_module", "lazy_import", ("json",), "LazyModule"),  # vtx::global
        ("netquill", "_chain", "_iter_relevant_lines", ("",), "_Stage"),  # the fast road's check
        ("faultbeacon", "_enabled", "shutdown", (), "NoneType"),  # vtx::set_global
    ],
)
def test_a_module_dropped_while_its_dict_is_read_stays_until_the_read_ends(module, looked_up, function, args, result):
    code = f"MODULE, LOOKED_UP, FUNCTION, ARGS = {module!r}, {looked_up!r}, {function!r}, {args!r}\n"
    # the allocator's debug hooks overwrite freed memory at once: a read of it fails every time
    run = run_python(code + textwrap.dedent(DROPPED_MID_READ), PYTHONMALLOC="debug")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == f"{result} False None\n"


# A fresh import replaces the recorded one, and the release of that old record
# runs Python code (a weak reference's callback) that plants another module
# under the name and calls a function: neither that call nor any later one
# takes the planted module for a fresh import and reads its names.
PLANTED_WHILE_THE_RECORD_GOES = """
    import importlib, sys, types, weakref

    name = "vantorix.core." + MODULE
    function = getattr(importlib.import_module(name), FUNCTION)
    expected = function(*ARGS)
    del sys.modules[name]
    old = importlib.import_module(name)
    function(*ARGS)  # recorded: the functions read this fresh import
    planted = types.ModuleType(name)
    setattr(planted, LOOKED_UP, lambda *args, **kwargs: "planted")
    inside = []

    def released(_):
        sys.modules[name] = planted
        inside.append(function(*ARGS))

    watch = weakref.ref(old, released)
    del sys.modules[name], old
    fresh = importlib.import_module(name)
    outer = function(*ARGS)
    print(inside == [expected], outer == expected, function(*ARGS) == expected)
"""


@pytest.mark.parametrize(
    "module, looked_up, function, args",
    [
        ("netquill", "_parse_value", "_get_ir_settings", (["a=1"],)),
        ("lazy", "lazy_module", "lazy_import", ("json",)),
    ],
)
def test_a_module_planted_while_the_last_record_is_released_is_not_read(module, looked_up, function, args):
    code = f"MODULE, LOOKED_UP, FUNCTION, ARGS = {module!r}, {looked_up!r}, {function!r}, {args!r}\n"
    run = run_python(code + textwrap.dedent(PLANTED_WHILE_THE_RECORD_GOES), PYTHONMALLOC="debug")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == "True True True\n"


# ---------------------------------------------------------------------------
# The helpers themselves, through a small extension built on them
# ---------------------------------------------------------------------------

PROBE = r"""
// The probe exercises the helpers, not the rule on what bound bodies take.
#define VTX_PLAIN_BODIES
#include "support/vtx.hpp"

#include <stdexcept>

namespace {

namespace py = pybind11;

// A C slot body throwing what the test names.
PyObject* raise_in_slot(PyObject*, PyObject* kind_object) {
    return vtx::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string kind = py::str(kind_object);
        if (kind == "value_error") throw py::value_error("bad value");
        if (kind == "type_error") throw py::type_error("bad type");
        if (kind == "key_error") throw py::key_error("bad key");
        if (kind == "out_of_range") throw std::out_of_range("out of range");
        if (kind == "bad_alloc") throw std::bad_alloc();
        if (kind == "runtime_error") throw std::runtime_error("plain");
        if (kind == "interrupt") vtx::raise(PyExc_KeyboardInterrupt, "stop");
        if (kind == "int") throw 42;
        Py_RETURN_NONE;
    });
}

PyMethodDef slot_def = {"raise_in_slot", raise_in_slot, METH_O, nullptr};

py::object getattr_or(py::object obj, py::object name, py::object fallback) {
    return vtx::getattr_or(obj, name, fallback);
}
bool hasattr(py::object obj, py::object name) { return vtx::hasattr(obj, name); }
py::object concat(py::object a, py::object b) { return vtx::concat("<", a, "|", b, ">"); }
py::tuple unpack2(py::object value) {
    auto [a, b] = vtx::unpack2(value);
    return py::make_tuple(a, b);
}
py::object global(py::object name) { return vtx::global(name); }
void warn(py::object text) { vtx::warn(PyExc_UserWarning, vtx::concat("warned: ", text)); }
py::object from_import(py::object module, py::object name) {
    return vtx::from_import(module, py::str(name).cast<std::string>().c_str());
}
// finally(body, cleanup): the clean-up's calls are recorded in `log`.
py::object run_finally(py::object body, py::object cleanup) {
    return vtx::finally([&] { return body(); }, [&] { cleanup(); });
}
void run_finally_void(py::object body, py::object cleanup) {
    vtx::finally([&] { body(); }, [&] { cleanup(); });
}
// finally(body, cleanup) with a body that fails in C++.
py::object run_finally_failing_in_cpp(py::object cleanup) {
    return vtx::finally([]() -> py::object { throw std::out_of_range("the body failed in C++"); },
                        [&] { cleanup(); });
}
// A walk as deep as `value` nests lists.
size_t depth(py::handle value) {
    vtx::Depth guard(" in the probe walk");
    if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) == 0) return 0;
    return 1 + depth(PyList_GET_ITEM(value.ptr(), 0));
}
bool collector_paused_while(py::object body) {
    vtx::CollectorPause pause;
    body();
    return PyGC_IsEnabled() == 0;
}
bool is_instance(py::object obj, py::object cls) { return vtx::is_instance(obj, cls); }
py::object item(py::object obj, py::object key) {
    if (PyLong_CheckExact(key.ptr())) return vtx::item(obj, key.cast<Py_ssize_t>());
    return vtx::item(obj, key);
}
py::list drain(py::object iterable) {
    py::list out;
    py::object it = vtx::iterate(iterable);
    while (py::object value = vtx::next_item(it)) out.append(value);
    return out;
}
py::object to_tuple(py::object value) { return vtx::to_tuple(value); }
py::object steal_repr(py::object value) { return vtx::steal(PyObject_Repr(value.ptr())); }
bool is_path_part(py::str text, bool whole_name) { return vtx::is_path_part(text, whole_name); }
py::object dict_get(py::dict d, py::object key) {
    PyObject* value = vtx::dict_get(d, key);
    return value ? py::reinterpret_borrow<py::object>(value) : py::object(py::str("<absent>"));
}
py::object declared_dict(py::object value) { return vtx::declared_result(value, vtx::Exact::Dict); }
py::object declared_dict_not_none(py::object value) {
    return vtx::declared_result(value, vtx::Exact::Dict, vtx::not_none);
}
py::tuple paths(py::object base, py::object part) {
    std::filesystem::path native = vtx::fs_path(base);
    return py::make_tuple(vtx::join_path(base, part), vtx::fs_text(native.native()));
}
// The binding of a def with these parameters as {name: value or None}, and
// "rest" for the unknown keywords when `collect`; the values held, or borrowed.
py::dict bind(std::string function, py::list names, size_t positional, size_t required, bool collect, bool borrowed,
              py::tuple args, py::dict kwargs) {
    std::vector<std::string> texts;
    for (auto name : names) texts.push_back(name.cast<std::string>());
    vtx::Params p{function.c_str(), {}, positional, required};
    for (auto& text : texts) p.names.push_back(text.c_str());
    py::dict rest, out;
    std::vector<py::object> values;
    if (borrowed)
        for (py::handle value : vtx::bind_borrowed(p, args, kwargs, collect ? &rest : nullptr))
            values.push_back(py::reinterpret_borrow<py::object>(value));
    else
        for (vtx::Ref<>& value : vtx::bind_arguments(p, args, kwargs, collect ? &rest : nullptr))
            values.push_back(value);
    for (size_t k = 0; k < values.size(); ++k) out[py::str(texts[k])] = values[k] ? values[k] : py::object(py::none());
    if (collect) out["rest"] = rest;
    return out;
}
// fn(positional, key=keyword) and obj.name(positional, key=keyword) on the C stack.
py::tuple vector_calls(py::object fn, py::object obj, py::str name, py::object positional, py::object keyword) {
    PyObject* names = vtx::kwnames<"key">();
    py::object direct = vtx::steal(vtx::vector_call(fn.ptr(), {positional.ptr(), keyword.ptr()}, names));
    py::object method =
        vtx::steal(vtx::vector_call_method(obj.ptr(), name.ptr(), {positional.ptr(), keyword.ptr()}, names));
    py::object bare = vtx::steal(vtx::vector_call_method(obj.ptr(), name.ptr(), {positional.ptr()}));
    return py::make_tuple(direct, method, bare, py::handle(names));
}
// fn(b=second, a=first) by the names beside the values; fn(first, **kwargs); fn(first, second).
py::tuple keyword_calls(py::object fn, py::object first, py::object second, py::dict kwargs) {
    py::object named = vtx::call_by_keyword(fn, vtx::kw<"b">(second), vtx::kw<"a">(first));
    py::object spread = vtx::call_with_kwargs(fn, {first.ptr()}, kwargs.ptr());
    py::object bare = vtx::call_with_kwargs(fn, {first.ptr(), second.ptr()}, nullptr);
    return py::make_tuple(named, spread, bare);
}
// Calls naming more keywords than they pass values.
void short_vector_call(py::object fn, bool method) {
    PyObject* names = vtx::kwnames<"key">();
    if (method) vtx::steal(vtx::vector_call_method(fn.ptr(), vtx::name<"__call__">(), {}, names));
    else vtx::steal(vtx::vector_call(fn.ptr(), {}, names));
}
// fn() from a module function, and from a C slot.
py::object call(py::object fn) { return fn(); }
// args[0](*args[1:], **kwargs): a function for which pybind11 builds the tuple and the dict.
py::object call_with(py::args args, py::kwargs kwargs) {
    vtx::Ref<> rest = vtx::Ref<>::steal(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
    return vtx::Ref<>::steal(PyObject_Call(PyTuple_GET_ITEM(args.ptr(), 0), rest.ptr(), kwargs.ptr()));
}
// fn() inside a recursive walk.
void deep_call(py::object fn) {
    vtx::Depth guard(" in the probe call");
    vtx::call(fn);
}
// A failure of plain C++ work done without the GIL, once it has written to
// `ready` and read from `go` (descriptors, or -1: no wait).
void fail_without_gil(int ready, int go) {
    vtx::without_gil([&] {
        char byte = 0;
        if (ready >= 0 && ::write(ready, &byte, 1) != 1) throw std::runtime_error("no ready");
        if (go >= 0 && ::read(go, &byte, 1) != 1) throw std::runtime_error("no go");
        throw std::runtime_error("failed without the GIL");
    });
}
// A holder let go inside plain C++ work without the GIL: a bug the layer reports.
void let_go_without_gil(py::handle value) {
    vtx::Ref<> held = vtx::Ref<>::borrow(value.ptr());
    vtx::without_gil([&] { vtx::Ref<> gone = std::move(held); });
}
void rename_over(py::object os, py::object temp, py::object target) { vtx::rename_over(os, temp, target); }
// fn()'s Python error raised again: rethrown in its handler, or taken out of
// the handler (error_of, or current_error in a catch-all) and raised after it.
py::object rethrown(py::object fn) {
    try {
        return vtx::call(fn);
    } catch (py::error_already_set&) {
        throw;
    }
}
py::object taken_out(py::object fn) {
    vtx::Ref<> error;
    try {
        return vtx::call(fn);
    } catch (py::error_already_set& e) {
        error = vtx::error_of(e);
    }
    vtx::reraise(error);
}
py::object taken_out_of_catch_all(py::object fn) {
    vtx::Ref<> error;
    try {
        return vtx::call(fn);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        error = vtx::current_error();
    }
    vtx::reraise(error);
}
PyObject* call_in_slot(PyObject*, PyObject* fn) {
    return vtx::guarded<PyObject*>(nullptr, [&] { return vtx::steal(PyObject_CallNoArgs(fn)).release().ptr(); });
}
PyMethodDef call_in_slot_def = {"call_in_slot", call_in_slot, METH_O, nullptr};
// The binding of a def with these parameters: {name: value or None}, and
// "**" for the keywords **kwargs takes.
py::dict bind_shape(py::str qualname, std::string params, py::tuple args, py::dict kwargs) {
    vtx::Shape shape(qualname, params);
    std::vector<PyObject*> slots(shape.size());
    py::dict rest, out;
    vtx::bind_call(shape.call(), &PyTuple_GET_ITEM(args.ptr(), 0), args.size(), kwargs.ptr(), slots.data(),
                   rest.ptr());
    for (size_t k = 0; k < shape.size(); ++k)
        out[py::str(shape.name(k))] = slots[k] ? py::handle(slots[k]) : py::handle(Py_None);
    if (shape.varkw()) out["**"] = rest;
    return out;
}
// A function whose declared parameters are not those of its C++ binding.
py::object mismatched() {
    return vtx::local_function("f", py::str("f"), "(a, b)", nullptr, [](py::object a) { return a; }, py::arg("a"));
}
py::object make_counter() {
    py::object cls = vtx::make_class("Counter", py::tuple());
    vtx::add_method(
        cls, "__init__", "(self, start=0)",
        [](py::object self, py::object start) { self.attr("count") = start; }, "Start counting.",
        py::arg("start") = 0);
    return cls;
}

// A keyword-only data class with a default, a default factory and its own __repr__.
py::object make_point() {
    py::object builtins = py::module_::import("builtins");
    return vtx::make_dataclass(
        "Point", py::tuple(), "A point.",
        {{"x", py::str("int")},
         {"y", builtins.attr("int"), py::int_(0)},
         {"tags", builtins.attr("list"), {}, builtins.attr("list")}},
        true, [](py::object& cls) {
            vtx::add_method(cls, "__repr__", "(self, /)", [](py::object) { return py::str("<point>"); });
        });
}

}  // namespace

VTX_MODULE(vtx_probe, m) {
    m.attr("raise_in_slot") = py::reinterpret_steal<py::object>(PyCFunction_New(&slot_def, nullptr));
    m.attr("VALUE") = 1;
    m.attr("warnings") = py::module_::import("warnings");
    vtx::def(m, "getattr_or", "(obj, name, fallback)", nullptr, &getattr_or, py::arg("obj"), py::arg("name"),
             py::arg("fallback"));
    vtx::def(m, "hasattr", "(obj, name)", nullptr, &hasattr, py::arg("obj"), py::arg("name"));
    vtx::def(m, "concat", "(a, b)", nullptr, &concat, py::arg("a"), py::arg("b"));
    vtx::def(m, "unpack2", "(value)", nullptr, &unpack2, py::arg("value"));
    vtx::def(m, "global_", "(name)", nullptr, &global, py::arg("name"));
    vtx::def(m, "warn", "(text)", nullptr, &warn, py::arg("text"));
    vtx::def(m, "from_import", "(module, name)", nullptr, &from_import, py::arg("module"), py::arg("name"));
    vtx::def(m, "run_finally", "(body, cleanup)", nullptr, &run_finally, py::arg("body"), py::arg("cleanup"));
    vtx::def(m, "run_finally_void", "(body, cleanup)", nullptr, &run_finally_void, py::arg("body"),
             py::arg("cleanup"));
    vtx::def(m, "run_finally_failing_in_cpp", "(cleanup)", nullptr, &run_finally_failing_in_cpp, py::arg("cleanup"));
    vtx::def(m, "depth", "(value)", nullptr, [](py::object v) { return depth(v); }, py::arg("value"));
    vtx::def(m, "collector_paused_while", "(body)", nullptr, &collector_paused_while, py::arg("body"));
    vtx::def(m, "is_instance", "(obj, cls)", nullptr, &is_instance, py::arg("obj"), py::arg("cls"));
    vtx::def(m, "item", "(obj, key)", nullptr, &item, py::arg("obj"), py::arg("key"));
    vtx::def(m, "drain", "(iterable)", nullptr, &drain, py::arg("iterable"));
    vtx::def(m, "declared_dict", "(value)", nullptr, &declared_dict, py::arg("value"));
    vtx::def(m, "declared_dict_not_none", "(value)", nullptr, &declared_dict_not_none, py::arg("value"));
    vtx::def(m, "is_path_part", "(text, whole_name)", nullptr, &is_path_part, py::arg("text"),
             py::arg("whole_name"));
    vtx::def(m, "dict_get", "(d, key)", nullptr, &dict_get, py::arg("d"), py::arg("key"));
    vtx::def(m, "to_tuple", "(value)", nullptr, &to_tuple, py::arg("value"));
    vtx::def(m, "steal_repr", "(value)", nullptr, &steal_repr, py::arg("value"));
    vtx::def(m, "paths", "(base, part)", nullptr, &paths, py::arg("base"), py::arg("part"));
    vtx::def(m, "bind", "(function, names, positional, required, collect, borrowed, args, kwargs)", nullptr, &bind,
             py::arg("function"), py::arg("names"), py::arg("positional"), py::arg("required"), py::arg("collect"),
             py::arg("borrowed"), py::arg("args"), py::arg("kwargs"));
    vtx::def(m, "vector_calls", "(fn, obj, name, positional, keyword)", nullptr, &vector_calls, py::arg("fn"),
             py::arg("obj"), py::arg("name"), py::arg("positional"), py::arg("keyword"));
    vtx::def(m, "keyword_calls", "(fn, first, second, kwargs)", nullptr, &keyword_calls, py::arg("fn"),
             py::arg("first"), py::arg("second"), py::arg("kwargs"));
    vtx::def(m, "short_vector_call", "(fn, method)", nullptr, &short_vector_call, py::arg("fn"),
             py::arg("method"));
    vtx::def(m, "call", "(fn)", nullptr, &call, py::arg("fn"));
    vtx::def(m, "call_with", "(*args, **kwargs)", nullptr, &call_with);
    vtx::def(m, "deep_call", "(fn)", nullptr, &deep_call, py::arg("fn"));
    vtx::def(m, "fail_without_gil", "(ready, go)", nullptr, &fail_without_gil, py::arg("ready"), py::arg("go"));
    vtx::def(m, "let_go_without_gil", "(value)", nullptr, &let_go_without_gil, py::arg("value"));
    vtx::def(m, "rename_over", "(os, temp, target)", nullptr, &rename_over, py::arg("os"), py::arg("temp"),
             py::arg("target"));
    vtx::def(m, "rethrown", "(fn)", nullptr, &rethrown, py::arg("fn"));
    vtx::def(m, "taken_out", "(fn)", nullptr, &taken_out, py::arg("fn"));
    vtx::def(m, "taken_out_of_catch_all", "(fn)", nullptr, &taken_out_of_catch_all, py::arg("fn"));
    m.attr("call_in_slot") = py::reinterpret_steal<py::object>(PyCFunction_New(&call_in_slot_def, nullptr));
    vtx::def(m, "bind_shape", "(qualname, params, args, kwargs)", nullptr, &bind_shape, py::arg("qualname"),
             py::arg("params"), py::arg("args"), py::arg("kwargs"));
    vtx::def(m, "mismatched", "()", nullptr, &mismatched);
    m.attr("Counter") = make_counter();
    vtx::register_in_sys_modules(m);  // the decorator reads the module of a str annotation
    m.attr("Point") = make_point();
    vtx::make_exception(m, "ProbeError", "Raised by the probe.", PyExc_ValueError);
}
"""


def build_probe(where, name="vtx_probe", visibility=("-fvisibility=hidden",), sources=(PROBE,), flags=(), load=True):
    """The probe, or the module of `sources` (one text per file), compiled as extension module `name` in `where`
    with the compiler's `flags` added, imported unless not `load`."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler to build the probe module")
    files = [where / f"{name}_{k}.cpp" for k in range(len(sources))]
    for file, text in zip(files, sources, strict=True):
        file.write_text(text.replace("VTX_MODULE(vtx_probe,", f"VTX_MODULE({name},").replace("probe_files", name))
    target = where / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    command = [
        compiler, "-std=c++20", "-O0", "-shared", "-fPIC", *visibility, *flags, "-Wall", "-Wextra", "-Werror",
        f"-I{CORE}", f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}",
        *map(str, files), "-o", str(target),
    ]  # fmt: skip
    environ = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    result = subprocess.run(command, capture_output=True, text=True, env=environ, timeout=300)
    assert result.returncode == 0, result.stderr
    if not load:
        return target
    # on the import path only while it is imported: the rest of the session keeps its own path
    sys.path.insert(0, str(where))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(where))


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    yield build_probe(tmp_path_factory.mktemp("probe"))


@pytest.mark.skipif(not hasattr(sys, "setdlopenflags"), reason="needs dlopen")
def test_two_modules_keep_their_own_state_whatever_the_symbol_visibility(tmp_path, monkeypatch):
    # Exported and loaded into one symbol scope, a helper with external
    # linkage would be bound to the first module's copy and read its globals.
    old = sys.getdlopenflags()
    sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
    try:
        first = build_probe(tmp_path, "vtx_probe_first", visibility=())
        second = build_probe(tmp_path, "vtx_probe_second", visibility=())
    finally:
        sys.setdlopenflags(old)
    monkeypatch.setattr(first, "VALUE", "first")
    monkeypatch.setattr(second, "VALUE", "second")
    assert (first.global_("VALUE"), second.global_("VALUE")) == ("first", "second")
    assert first.Counter is not second.Counter and second.Counter.__module__ == "vtx_probe_second"


# One module in two source files: the second reads the state that the first
# one's VTX_MODULE set up (the module it reads, the fast road it declared).
TWO_FILES = (
    r"""
#include "support/fast_road.hpp"

namespace probe_files {
pybind11::object read_global(pybind11::handle name);
bool fast_road();
}  // namespace probe_files

VTX_MODULE(vtx_probe, m) {
    m.attr("VALUE") = 1;
    vtx::def(m, "global_", "(name)", nullptr, &probe_files::read_global, pybind11::arg("name"));
    vtx::def(m, "fast_road", "()", nullptr, &probe_files::fast_road);
    vtx::declare_fast_road(m, {"VALUE"});
}
""",
    r"""
#include "support/fast_road.hpp"

namespace probe_files {
pybind11::object read_global(pybind11::handle name) { return vtx::global(name); }
bool fast_road() { return vtx::fast_road(); }
}  // namespace probe_files
""",
)


def test_the_source_files_of_one_module_share_its_state(tmp_path, monkeypatch):
    # Each file has its own copy of the helpers, yet the module has one state
    # (no two modules share it: the test above).
    module = build_probe(tmp_path, "vtx_two_files", sources=TWO_FILES)
    assert (module.global_("VALUE"), module.fast_road()) == (1, True)
    monkeypatch.setattr(module, "VALUE", 2)
    assert (module.global_("VALUE"), module.fast_road()) == (2, False)


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("value_error", ValueError, "bad value"),
        ("type_error", TypeError, "bad type"),
        ("key_error", KeyError, "'bad key'"),
        ("out_of_range", IndexError, "out of range"),
        ("bad_alloc", MemoryError, None),
        ("runtime_error", RuntimeError, "plain"),
        ("interrupt", KeyboardInterrupt, "stop"),
        ("int", RuntimeError, "Caught an unknown exception!"),
    ],
)
def test_the_slot_barrier_raises_what_pybind11_would(probe, kind, error, message):
    with pytest.raises(error) as caught:
        probe.raise_in_slot(kind)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert probe.raise_in_slot("nothing") is None


# A thread still inside a call when the interpreter exits: 3.11-3.13 end it
# where it next takes the GIL back by unwinding its stack, without the GIL. The
# thread is parked at a known point of the call (`park`, or the probe itself:
# waiting, without the GIL, for a byte on `go_r`) while the main thread exits,
# and is let go only once the interpreter is finalising (exit_rows), which then
# waits until the thread has ended or waits for the process end (in pause()).
# The debug allocator aborts on any object released on that road; a thread
# not ended where it was parked says so on stderr; the teardown says on stdout
# that it let it go and that the thread ended.
ENDED_AT_EXIT = """
    import os, sys, threading
    from exit_rows import Parking

    parking = Parking()
    park, ready_w, go_r = parking.park, parking.ready_w, parking.go_r

    def fail():
        raise ValueError("the body failed")

    class Os:
        def replace(self, temp, target):
            park()

    class Truth:
        calls = 0

        def __bool__(self):
            Truth.calls += 1
            if Truth.calls == 1:
                raise ValueError("refused, so the call is checked again")
            return park()

    def run():
        parking.track()
        {call}
        parking.failed("the call returned")

    threading.Thread(target=run, daemon=True).start()
    parking.wait_until_parked()
    sys.exit(3)
"""

SLOW_INIT = """
#include "support/vtx.hpp"
namespace probe_files {}
VTX_MODULE(vtx_probe, m) { m.attr("slow") = pybind11::module_::import("slow_body"); }
"""


@pytest.fixture(scope="module")
def released_probe_path(tmp_path_factory):
    """The probe and a module whose entry imports `slow_body`, built as the core is (NDEBUG: pybind11's debug check
    aborts on any reference dropped without the GIL, its own included)."""
    where = tmp_path_factory.mktemp("released")
    build_probe(where, flags=("-DNDEBUG",), load=False)
    build_probe(where, "vtx_slow_init", sources=(SLOW_INIT,), flags=("-DNDEBUG",), load=False)
    (where / "slow_body.py").write_text("import __main__\n__main__.park()\n")
    return where


@pytest.mark.skipif(not exit_rows.CAN_PARK, reason="needs /proc/self/task on x86_64 or aarch64")
@pytest.mark.parametrize(
    "call",
    [
        "vtx_probe.call_in_slot(park)",  # a guarded C slot
        "vtx_probe.run_finally(park, lambda: print('cleaned up'))",  # no clean-up in Python on that road
        "vtx_probe.run_finally(fail, park)",  # the clean-up of a failed body
        "vtx_probe.run_finally(lambda: [object()], park)",  # the body's result, kept across the clean-up
        pytest.param(
            "import _testcapi; _testcapi.run_in_subinterp('pass'); vtx_probe.run_finally(lambda: [object()], park)",
            marks=pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="no _testcapi"),
            id="after-a-subinterpreter",
        ),  # where PyGILState_Check says every thread holds the GIL
        "vtx_probe.is_path_part('x', Truth())",  # a wrong call checked again
        "vtx_probe.call_with(park, *range(20), **dict.fromkeys('abcdefghij'))",  # the tuple and dict pybind11 built
        "vtx_probe.collector_paused_while(park)",
        "vtx_probe.deep_call(park)",
        "vtx_probe.fail_without_gil(ready_w, go_r)",  # the GIL taken back after the work failed
        "vtx_probe.rename_over(Os(), 'temp', 'target')",  # a bound method made for the call
        "import vtx_slow_init",  # the module entry
    ],
)
def test_a_thread_ended_at_exit_inside_a_call_leaves_the_exit_as_it_was(released_probe_path, call):
    code = "import vtx_probe\n" + textwrap.dedent(ENDED_AT_EXIT).format(call=call)
    result = run_python(code, path=[str(released_probe_path)], PYTHONMALLOC="debug")
    assert (result.returncode, result.stdout, result.stderr) == (3, "woken\nended\n", "")


# Each core module imported in a subinterpreter, by each way this Python
# offers one: the import fails at once, naming the module. (3.13 runs the
# entry of a subinterpreter's import in the main interpreter: there an
# isolated subinterpreter refuses the module itself, and a legacy one, such as
# _testcapi's, is handed a copy of the module made in the main interpreter.)
IN_A_SUBINTERPRETER = {
    "_testcapi": "import _testcapi\n_testcapi.run_in_subinterp(code)",
    "_xxsubinterpreters": "import _xxsubinterpreters as i\nn = i.create()\ni.run_string(n, code)\ni.destroy(n)",
    "_interpreters": "import _interpreters as i\nn = i.create()\ni.run_string(n, code)\ni.destroy(n)",
}
IMPORT_EACH = """
import os
for name in {names!r}:
    try:
        __import__(name)
    except ImportError as error:
        os.write(1, f"{{error}}\\n".encode())
    else:
        os.write(1, f"{{name}} imported\\n".encode())
"""


def _core_modules() -> list[str]:
    folder = Path(importlib.util.find_spec("vantorix.core").submodule_search_locations[0])
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    return sorted(f"vantorix.core.{path.name[: -len(suffix)]}" for path in folder.glob(f"*{suffix}"))


@pytest.mark.parametrize("runner", IN_A_SUBINTERPRETER)
def test_a_core_module_imported_in_a_subinterpreter_fails_at_once(runner):
    if importlib.util.find_spec(runner) is None:
        pytest.skip(f"no {runner} on this Python")
    if runner == "_testcapi" and sys.version_info >= (3, 13):
        pytest.skip("3.13 hands a legacy subinterpreter a copy of the module made in the main interpreter")
    names = _core_modules()
    code = f"code = {IMPORT_EACH.format(names=names)!r}\n" + IN_A_SUBINTERPRETER[runner]
    result = run_python(code, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    if sys.version_info >= (3, 13):  # Python's own refusal names the module as its entry does, or in full
        expected = [rf"module (vantorix\.core\.)?{name.rpartition('.')[2]} does not support loading in subinterpreters"
                    for name in names]  # fmt: skip
    else:
        expected = [re.escape(f"{name} loads only in the main interpreter, not in a subinterpreter") for name in names]
    lines = result.stdout.splitlines()
    assert len(lines) == len(names) and all(map(re.fullmatch, expected, lines)), lines


class Attributes:
    present = 1

    @property
    def interrupting(self):
        raise KeyboardInterrupt

    @property
    def failing(self):
        raise RuntimeError("failing")


@pytest.mark.parametrize(
    "name, outcome",
    [("present", 1), ("absent", "fallback"), ("interrupting", KeyboardInterrupt), ("failing", RuntimeError)],
)
def test_attribute_helpers_treat_only_attribute_error_as_absence(probe, name, outcome):
    if isinstance(outcome, type):
        for call in (
            lambda: probe.getattr_or(Attributes(), name, "fallback"),
            lambda: probe.hasattr(Attributes(), name),
        ):
            with pytest.raises(outcome):
                call()
    else:
        assert probe.getattr_or(Attributes(), name, "fallback") == outcome
        assert probe.hasattr(Attributes(), name) is (name == "present")


def test_texts_are_joined_as_python_text(probe):
    undecodable = os.fsdecode(b"/tmp/\xff.py")
    assert probe.concat(undecodable, Path("p")) == f"<{undecodable}|p>"
    with pytest.warns(UserWarning) as warned:
        probe.warn(undecodable)
    assert str(warned[0].message) == f"warned: {undecodable}" and warned[0].filename == __file__

    class Failing:
        def __str__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        probe.concat(Failing(), 1)


def _unpacked_by_python(value):
    try:
        a, b = value
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    return a, b


@pytest.mark.parametrize(
    "make",
    [lambda: (1, 2), lambda: [1, 2], lambda: iter("ab"), lambda: {"k": 1, "l": 2}, lambda: (1,), lambda: [],
     lambda: (1, 2, 3), lambda: iter("abc"), lambda: iter(""), lambda: 5, lambda: None],
)  # fmt: skip
def test_unpack2_speaks_like_python(probe, make):
    try:
        got = tuple(probe.unpack2(make()))
    except (TypeError, ValueError) as error:
        got = type(error), str(error)
    assert got == _unpacked_by_python(make())


def test_global_reads_the_module_then_builtins(probe, monkeypatch):
    assert probe.global_("VALUE") == 1 and probe.global_("len") is len
    monkeypatch.setattr(probe, "VALUE", 2)
    assert probe.global_("VALUE") == 2
    with pytest.raises(NameError, match="name 'missing' is not defined"):
        probe.global_("missing")


def test_from_import_speaks_like_python(probe, monkeypatch):
    module = types.ModuleType("pkg_for_probe")
    module.present = 1
    monkeypatch.setitem(sys.modules, "pkg_for_probe.sub", "the submodule")
    assert probe.from_import(module, "present") == 1
    assert probe.from_import(module, "sub") == "the submodule"
    with pytest.raises(ImportError) as caught:
        probe.from_import(module, "missing")
    assert str(caught.value) == "cannot import name 'missing' from 'pkg_for_probe' (unknown location)"
    assert caught.value.name == "pkg_for_probe" and caught.value.path is None

    module.__file__ = os.fsdecode(b"/x/\xff.py")
    with pytest.raises(ImportError) as caught:
        probe.from_import(module, "missing")
    assert str(caught.value) == f"cannot import name 'missing' from 'pkg_for_probe' ({module.__file__})"
    assert caught.value.path == module.__file__


@pytest.mark.parametrize("returns", [True, False], ids=["value", "void"])
def test_finally_runs_the_clean_up_on_every_way_out(probe, returns):
    run = probe.run_finally if returns else probe.run_finally_void
    log = []
    assert run(lambda: log.append("body") or "result", lambda: log.append("clean")) == ("result" if returns else None)
    assert log == ["body", "clean"]

    def fail(error):
        def body():
            raise error

        return body

    for error in (ValueError("body"), KeyboardInterrupt()):
        log.clear()
        with pytest.raises(type(error)) as caught:
            run(fail(error), lambda: log.append("clean"))
        assert caught.value is error and log == ["clean"]

    # A failing clean-up wins, with the body's error as its context.
    body_error = ValueError("body")
    with pytest.raises(RuntimeError) as caught:
        run(fail(body_error), fail(RuntimeError("clean")))
    assert caught.value.__context__ is body_error
    with pytest.raises(RuntimeError) as caught:
        run(lambda: None, fail(RuntimeError("clean")))
    assert caught.value.__context__ is None

    # A C++ failure goes on as pybind11 would raise it, after the clean-up.
    log.clear()
    with pytest.raises(IndexError, match="the body failed in C"):
        probe.run_finally_failing_in_cpp(lambda: log.append("clean"))
    assert log == ["clean"]


def test_work_without_the_gil_fails_with_the_gil_back(probe):
    with pytest.raises(RuntimeError, match="failed without the GIL"):
        probe.fail_without_gil(-1, -1)
    assert probe.call(lambda: "still running") == "still running"


LET_GO = "vantorix.core: a Python object was let go without the GIL while the interpreter runs; it is leaked\n"


def test_a_holder_let_go_without_the_gil_is_reported_not_freed(probe, capfd):
    value = object()
    before = sys.getrefcount(value)
    probe.let_go_without_gil(value)
    probe.let_go_without_gil(value)
    assert sys.getrefcount(value) == before + 2  # left alone, never freed without the GIL
    assert capfd.readouterr().err == LET_GO  # said once per process


def test_a_holder_let_go_without_the_gil_stops_the_checked_build(tmp_path):
    build_probe(tmp_path, "vtx_probe_checked", flags=("-DVTX_CHECKED_HOLDERS",), load=False)
    child = subprocess.run(
        [sys.executable, "-c", "import vtx_probe_checked as p; p.let_go_without_gil(object()); print('went on')"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
    )  # fmt: skip
    assert (child.returncode, child.stdout, child.stderr) == (-6, "", LET_GO)


def _raise():
    raise ValueError("raised")


def _raise_from():
    try:
        _raise()
    except ValueError as error:
        raise KeyError("chained") from error


def _raise_again():
    # Raised a second time after an except clause stored a traceback on it:
    # on 3.11 that older traceback stays on the object while the new one grows.
    try:
        _raise()
    except ValueError as error:
        caught = error
    raise caught


def _interrupt():
    raise KeyboardInterrupt


@pytest.mark.parametrize("fn", [_raise, _raise_from, _raise_again, _interrupt])
@pytest.mark.parametrize("through", ["taken_out", "taken_out_of_catch_all"])
def test_an_error_taken_out_of_its_handler_is_raised_again_as_it_was(probe, through, fn):
    def passed(how):
        with pytest.raises(BaseException) as caught:
            getattr(probe, how)(fn)
        error = caught.value
        frames = [(frame.name, frame.lineno) for frame in traceback.extract_tb(error.__traceback__)]
        linked = [(type(other), other.args) if other else None for other in (error.__context__, error.__cause__)]
        return type(error), error.args, frames, linked

    assert passed(through) == passed("rethrown")


def test_depth_stops_a_deep_walk_with_recursion_error(probe):
    nested = []
    for _ in range(100_000):
        nested = [nested]
    assert probe.depth([[[]]]) == 2
    with pytest.raises(RecursionError, match="in the probe walk"):
        probe.depth(nested)
    assert probe.depth([[[]]]) == 2  # the guard let go of every level


def test_collector_pause_restores_what_it_found(probe):
    import gc

    assert gc.isenabled()
    assert probe.collector_paused_while(lambda: None) is True and gc.isenabled()
    with pytest.raises(KeyboardInterrupt):
        probe.collector_paused_while(lambda: (_ for _ in ()).throw(KeyboardInterrupt))
    assert gc.isenabled()
    gc.disable()
    try:
        probe.collector_paused_while(lambda: None)
        assert not gc.isenabled()
    finally:
        gc.enable()


class _ReprInterrupts:
    def __repr__(self):
        raise KeyboardInterrupt


def _interrupted():
    yield 1
    raise KeyboardInterrupt


class InterruptingCheck(type):
    def __instancecheck__(cls, obj):
        raise KeyboardInterrupt


class RefusesInstances(metaclass=InterruptingCheck):
    pass


@pytest.mark.parametrize(
    "call, outcome",
    [
        (lambda p: p.is_instance(True, int), True),
        (lambda p: p.is_instance(1, (str, bytes)), False),
        (lambda p: p.is_instance(1, RefusesInstances), KeyboardInterrupt),
        (lambda p: p.item({"a": 1}, "a"), 1),
        (lambda p: p.item([1, 2], -1), 2),
        (lambda p: p.item({"a": 1}, "b"), KeyError),
        (lambda p: p.item([1], 3), IndexError),
        (lambda p: p.item(1, 0), TypeError),
        (lambda p: p.drain(x for x in "ab"), ["a", "b"]),
        (lambda p: p.drain(1), TypeError),
        (lambda p: p.drain(_interrupted()), KeyboardInterrupt),
        (lambda p: type(p.to_tuple(type("Row", (tuple,), {})((1, 2)))).__name__, "tuple"),
        (lambda p: p.to_tuple(_interrupted()), KeyboardInterrupt),
        (lambda p: p.steal_repr("a"), "'a'"),
        (lambda p: p.steal_repr(_ReprInterrupts()), KeyboardInterrupt),
        (lambda p: p.declared_dict({}), {}),
        (lambda p: p.declared_dict(None), None),
        (lambda p: p.declared_dict_not_none({}), {}),
    ],
)
def test_python_operators_speak_like_python(probe, call, outcome):
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            call(probe)
    else:
        assert call(probe) == outcome


@pytest.mark.parametrize(
    "value, name, strict",
    [([], "list", False), (type("Table", (dict,), {})(), "Table", False), (None, "NoneType", True),
     ([], "list", True)],
)  # fmt: skip
def test_declared_result_names_the_wrong_type(probe, value, name, strict):
    with pytest.raises(TypeError, match=f"^Expected dict, got {name}$"):
        (probe.declared_dict_not_none if strict else probe.declared_dict)(value)


def test_paths_keep_undecodable_names(probe):
    undecodable = os.fsdecode(b"/tmp/\xff")
    joined, text = probe.paths(Path(undecodable), "x")
    assert joined == Path(undecodable) / "x" and text == undecodable
    for base, part in ((1, "x"), (b"/tmp", b"x")):  # no path; bytes have no "/"
        with pytest.raises(TypeError):
            probe.paths(base, part)


@pytest.mark.parametrize(
    "text, as_part, as_whole_name",
    [("a.json", True, True), ("..x", True, True), ("", True, False), (".", True, False), ("..", True, False),
     ("a/b", False, False), ("a\\b", False, False), ("a\0b", False, False), ("\udcff", True, True)],
)  # fmt: skip
def test_path_parts_cannot_leave_their_folder(probe, text, as_part, as_whole_name):
    assert probe.is_path_part(text, False) is as_part
    assert probe.is_path_part(text, True) is as_whole_name


class _HashInterrupts:
    def __hash__(self):
        raise KeyboardInterrupt


def test_dict_get_reports_absence_and_passes_errors(probe):
    assert probe.dict_get({"a": 1}, "a") == 1 and probe.dict_get({}, "a") == "<absent>"
    with pytest.raises(KeyboardInterrupt):
        probe.dict_get({"a": 1}, _HashInterrupts())


def one(x):
    return locals()


def span(a, b=None, c=None, d=None, e=None, f=None, g=None):
    return locals()


def three(a, b, c, *, d=None):
    return locals()


def collecting(a, b=None, **rest):
    return locals()


def _bound_or_message(call):
    try:
        return call()
    except TypeError as error:
        return f"TypeError: {error}"


@pytest.mark.parametrize(
    "function, args, kwargs",
    [
        (one, (), {}),
        (one, (1,), {}),
        (one, (), {"x": 1}),
        (one, (1, 2), {}),
        (one, (1,), {"x": 2}),
        (one, (1, 2), {"x": 3}),
        (one, (), {"y": 1}),
        (one, (), {"\udcff": 1}),
        (span, tuple(range(8)), {}),
        (span, (1,), {"g": 7}),
        (three, (), {}),
        (three, (1,), {}),
        (three, (1, 2, 3), {"d": 4}),
        (three, (1, 2, 3, 4), {"d": 5}),
        (three, (1, 2, 3, 4, 5), {}),
        (collecting, (1,), {"z": 2, "b": 3}),
        (collecting, (1, 2, 3), {"z": 1}),
        (collecting, (1,), {"a": 2}),
        (collecting, (), {"\udcff": 1}),
    ],
)
@pytest.mark.parametrize("borrowed", [False, True], ids=["held", "borrowed"])
def test_arguments_are_bound_as_a_def_binds_them(probe, function, args, kwargs, borrowed):
    parameters = inspect.signature(function).parameters.values()
    names = [p.name for p in parameters if p.kind is not p.VAR_KEYWORD]
    positional = sum(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters)
    required = sum(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in parameters)
    collect = len(names) < len(parameters)
    expected = _bound_or_message(lambda: function(*args, **kwargs))
    bound = _bound_or_message(
        lambda: probe.bind(function.__name__, names, positional, required, collect, borrowed, args, dict(kwargs))
    )
    assert bound == expected


def posonly(a, b=None, /, c=None, *, d, e=None):
    return locals()


def starred(a, *rest, key, **more):
    return {"a": a, "key": key, "**": more}


def plain(self, x, y=1):
    return locals()


def keywords(*, first, second, third=None):
    return locals()


@pytest.mark.parametrize(
    "function, args, kwargs",
    [
        (posonly, (1,), {"d": 4}),
        (posonly, (), {}),
        (posonly, (1, 2, 3, 4), {}),
        (posonly, (1, 2, 3, 4), {"d": 4, "e": 5}),
        (posonly, (1,), {"a": 1, "d": 4}),
        (posonly, (1,), {"a": 1, "b": 2, "d": 4}),
        (posonly, (1,), {"c": 3}),
        (posonly, (1,), {"d": 4, "dd": 5}),
        (posonly, (1,), {"d": 4, "c": 3, "x": 1}),
        (starred, (1, 2, 3), {"key": 0, "z": 1}),
        (starred, (), {"a": 1, "a2": 2}),
        (starred, (1,), {"a": 1, "key": 0}),
        (plain, (0,), {}),
        (plain, (0, 1, 2, 3), {}),
        (plain, (0, 1), {"x": 1}),
        (plain, (0,), {"ys": 1}),
        (keywords, (), {}),
        (keywords, (1,), {"first": 1}),
        (keywords, (), {"first": 1, "secnd": 2}),
        (keywords, (), {"first": 1, "\udcff": 2}),
    ],
)
def test_shapes_bind_as_a_def_binds(probe, function, args, kwargs):
    signature = str(inspect.signature(function))
    expected = _bound_or_message(lambda: function(*args, **kwargs))
    if isinstance(expected, dict):
        expected = {k: v for k, v in expected.items() if k != "rest"}
    bound = _bound_or_message(lambda: probe.bind_shape(function.__qualname__, signature, args, dict(kwargs)))
    if isinstance(bound, dict):
        bound = {k: v for k, v in bound.items() if k in expected}
    assert bound == expected


def test_declared_parameters_that_differ_from_the_binding_are_refused(probe):
    with pytest.raises(RuntimeError, match=r"^f\(a, b\): the parameter counts differ between the declared parameters"):
        probe.mismatched()


@pytest.mark.parametrize("through", ["call", "call_in_slot", "depth"])
def test_raised_recursion_limit_ends_in_recursion_error(probe, through):
    code = f"""
        import sys
        import vtx_probe as probe
        sys.setrecursionlimit(10_000_000)

        def again():
            return probe.{through}(again)

        nested = []
        for _ in range(1_000_000):
            nested = [nested]
        try:
            probe.depth(nested) if "{through}" == "depth" else again()
        except RecursionError as error:
            print(error)
    """
    result = run_python(code, path=[str(Path(probe.__file__).parent)], timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    # 3.12 and later may stop a chain of calls at their own count of C calls first
    expected = "maximum recursion depth exceeded" + (" in the probe walk" if through == "depth" else "")
    assert [line[: len(expected)] for line in result.stdout.splitlines()] == [expected]


def test_vector_calls_pass_keywords_by_the_interned_names(probe):
    class Target:
        def run(self, positional, key="unset"):
            return (self, positional, key)

    target = Target()
    direct, method, bare, names = probe.vector_calls(lambda *a, **k: (a, k), target, "run", 1, 2)
    assert direct == ((1,), {"key": 2})
    assert method == (target, 1, 2) and bare == (target, 1, "unset")
    again = probe.vector_calls(lambda *a, **k: None, target, "run", 1, 2)
    assert names == ("key",) and again[3] is names  # made once

    def fails(*args, **kwargs):
        raise KeyError("from the callee")

    with pytest.raises(KeyError, match="from the callee"):
        probe.vector_calls(fails, target, "run", 1, 2)
    with pytest.raises(AttributeError, match="missing"):
        probe.vector_calls(lambda *a, **k: None, target, "missing", 1, 2)


def test_keyword_calls_pass_each_value_by_the_name_beside_it(probe):
    named, spread, bare = probe.keyword_calls(lambda *a, **k: (a, k), 1, 2, {"c": 3})
    assert named == ((), {"b": 2, "a": 1}) and list(named[1]) == ["b", "a"]
    assert spread == ((1,), {"c": 3}) and bare == ((1, 2), {})


@pytest.mark.parametrize("method", [False, True])
def test_vector_calls_refuse_more_keyword_names_than_values(probe, method):
    called = []
    with pytest.raises(ValueError, match="more keyword names than values"):
        probe.short_vector_call(lambda *a, **k: called.append((a, k)), method)
    assert called == []


def test_data_classes_and_exceptions_are_made_as_class_statements_make_them(probe):
    first, second = probe.Point(x=1), probe.Point(x=2, y=3)
    assert (first.x, first.y, first.tags, second.y) == (1, 0, [], 3) and first.tags is not second.tags
    assert repr(first) == "<point>" and first == probe.Point(x=1)
    assert dataclasses.is_dataclass(probe.Point) and probe.Point.__annotations__["x"] == "int"
    assert (probe.Point.__module__, probe.Point.__qualname__, probe.Point.__doc__) == ("vtx_probe", "Point", "A point.")
    with pytest.raises(TypeError):
        probe.Point(1)  # keyword-only
    error = probe.ProbeError
    assert error.__bases__ == (ValueError,) and (error.__module__, error.__qualname__) == ("vtx_probe", "ProbeError")
    assert error.__doc__ == "Raised by the probe."


def test_an_initialiser_added_to_a_plain_class(probe):
    counter = probe.Counter(5)
    assert counter.count == 5 and probe.Counter().count == 0
    assert str(inspect.signature(probe.Counter.__init__)) == "(self, start=0)"
    assert probe.Counter.__init__.__doc__ == "Start counting."
    assert probe.Counter.__init__.__name__ == "__init__"


# A catch clause that takes every Python error (KeyboardInterrupt included)
# must look at it, pass it on, or keep it for later.
CATCH = re.compile(r"catch\s*\(\s*(?:(?:const\s+)?py::error_already_set\s*&\s*\w*|\.\.\.)\s*\)\s*\{")
HANDLED = re.compile(
    r"\bthrow\b|matches\s*\(|is_exception\s*\(|\.restore\s*\(|discard_as_unraisable|set_error_from_current"
    r"|try_translate_exceptions|\.value\(\)|current_exception\s*\(|PyErr_Restore|PyErr_WriteUnraisable"
    r"|error_of\s*\(|current_error\s*\("
)


def _block(text: str, start: int) -> str:
    depth = 0
    for end in range(start, len(text)):
        depth += {"{": 1, "}": -1}.get(text[end], 0)
        if depth == 0:
            return text[start : end + 1]
    return text[start:]


def unexamined_catches(text: str) -> list[int]:
    return [
        text.count("\n", 0, match.start()) + 1
        for match in CATCH.finditer(text)
        if not HANDLED.search(_block(text, match.end() - 1))
    ]


def test_the_catch_scan_finds_a_hand_written_hasattr():
    text = textwrap.dedent(
        """
        try { obj.attr("x"); return true; } catch (py::error_already_set&) { return false; }
        try { obj.attr("x"); } catch (py::error_already_set& e) { if (!e.matches(PyExc_AttributeError)) throw; }
        try { f(); } catch (...) { }
        """
    )
    assert unexamined_catches(text) == [2, 4]


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(CORE)))
def test_core_catches_no_python_error_unexamined(source):
    assert unexamined_catches(source.read_text()) == []


# A thread the interpreter ends at exit unwinds with abi::__forced_unwind; a
# catch-all that is not preceded, in its own handler chain, by a handler of
# that unwind would swallow it (the C library then aborts the process).
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)")


def catch_alls_before_the_unwind(text: str) -> list[int]:
    text = re.sub(r"//[^\n]*", "", text)
    lines = []
    for match in CATCH_ALL.finditer(text):
        chain = text[text.rfind("try", 0, match.start()) : match.start()]
        if "abi::__forced_unwind" not in chain:
            lines.append(text.count("\n", 0, match.start()) + 1)
    return lines


def test_the_unwind_scan_finds_a_catch_all_that_would_swallow_it():
    text = textwrap.dedent(
        """
        try { f(); } catch (abi::__forced_unwind&) { throw; } catch (...) { g(); throw; }
        try { f(); } catch (py::error_already_set& e) { throw; } catch (...) { g(); }
        // a comment on a catch (...)
        """
    )
    assert catch_alls_before_the_unwind(text) == [3]


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(CORE)))
def test_every_catch_all_lets_a_thread_ended_at_exit_go_on(source):
    assert catch_alls_before_the_unwind(source.read_text()) == []


# While a C++ exception is being handled, a thread the interpreter ends at
# exit cannot be let out: the next handler of its unwind ends in
# std::terminate. So no catch block calls anything that may run Python (or
# wait for the GIL): a handler takes the error out and the code after it acts.
# What a handler may call: tests of the caught error, taking it out (a C++
# one in an exception_ptr), restoring it, plain C calls, and the wait of a
# thread being ended.
HARMLESS_IN_A_HANDLER = {
    "matches", "is_exception", "error_of", "current_error", "current_exception", "restore",
    "set_error_from_current", "try_translate_exceptions", "wait_for_process_end", "unlink", "close", "os_close",
    "move",
    # keywords and casts
    "if", "while", "for", "switch", "return", "sizeof", "catch", "static_cast", "reinterpret_cast",
}  # fmt: skip
CATCH_BLOCK = re.compile(r"\bcatch\s*\(([^)]*)\)\s*\{")
CALL = re.compile(r"([A-Za-z_][A-Za-z_0-9]*)\s*\(")


def _code_only(text: str) -> str:
    """`text` with its comments and string literals blanked, lines kept."""
    text = re.sub(r"//[^\n]*", lambda m: " " * len(m.group()), text)
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group()), text, flags=re.S)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', lambda m: '"' + " " * (len(m.group()) - 2) + '"', text)


def python_in_catch_blocks(text: str) -> list[tuple[int, str]]:
    """(line, name) of each call inside a catch block that may run Python."""
    text = _code_only(text)
    found = []
    for match in CATCH_BLOCK.finditer(text):
        start = match.end() - 1
        body = _block(text, start)
        for call in CALL.finditer(body):
            if call.group(1) not in HARMLESS_IN_A_HANDLER:
                found.append((text.count("\n", 0, start + call.start()) + 1, call.group(1)))
    return found


def test_the_handler_scan_finds_python_in_a_catch_block():
    text = textwrap.dedent(
        """
        try { f(); } catch (py::error_already_set& e) { if (!e.matches(PyExc_KeyError)) throw; log.attr("x")(); }
        try { f(); } catch (abi::__forced_unwind&) { throw; } catch (...) { error = vtx::current_error(); }
        try { f(); } catch (py::error_already_set& e) { error = vtx::error_of(e); }
        if (error) { cleanup(); vtx::reraise(error); }
        try { g(); } catch (...) {
            ::unlink(name);  // no cleanup() here
            cleanup("in a catch (...) { block }");
            throw;
        }
        """
    )
    assert python_in_catch_blocks(text) == [(2, "attr"), (8, "cleanup")]


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(CORE)))
def test_no_catch_block_runs_python(source):
    assert python_in_catch_blocks(source.read_text()) == []


# A Python error caught and dropped at the handler's end is released there, inside the
# handler, and its release can run Python (the clean-up of its traceback's frames): a
# thread the interpreter ends at exit right then could not be let out. So every caught
# Python error is taken out (error_of, current_error, or vtx::error_from around the work),
# or goes on (`throw;`), even one that only tells which way to go.
PYTHON_ERROR_CATCH = re.compile(r"\bcatch\s*\(\s*(?:const\s+)?py::error_already_set\s*&\s*\w*\s*\)\s*\{")
TAKEN_OUT = re.compile(r"\b(?:error_of|current_error|restore)\s*\(")
ONLY_GOES_ON = re.compile(r"\{(?:(?!\b(?:if|return|continue|break|goto)\b)[^{};])*;?\s*throw\s*;\s*\}$")


def dropped_errors(text: str) -> list[int]:
    text = _code_only(text)
    return [
        text.count("\n", 0, match.start()) + 1
        for match in PYTHON_ERROR_CATCH.finditer(text)
        if not TAKEN_OUT.search(block := _block(text, match.end() - 1)) and not ONLY_GOES_ON.match(block)
    ]


def test_the_dropped_error_scan_finds_a_flag_taken_from_a_handler():
    text = textwrap.dedent(
        """
        try { f(); } catch (py::error_already_set& e) { if (!e.matches(PyExc_KeyError)) throw; found = false; }
        try { f(); } catch (py::error_already_set& e) { found = false; }
        try { f(); } catch (py::error_already_set& e) { error = vtx::error_of(e); }
        try { f(); } catch (const py::error_already_set&) { return false; }
        try { f(); } catch (py::error_already_set&) { cleanup_in_cpp(); throw; }
        """
    )
    assert dropped_errors(text) == [2, 3, 5]


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(CORE)))
def test_every_caught_python_error_is_taken_out_or_goes_on(source):
    assert dropped_errors(source.read_text()) == []
