"""Every function and method of the core reads as a def to its callers: it has
a def's `__qualname__`, and a wrong call (missing, surplus or unknown
arguments, a keyword repeated through two ** mappings) gets the interpreter's
own message for a def with the same parameters, on the running interpreter."""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import inspect
import types
from pathlib import Path

import pytest


def _core_modules() -> list[str]:
    spec = importlib.util.find_spec("vantorix.core")
    assert spec is not None and spec.submodule_search_locations
    folder = Path(next(iter(spec.submodule_search_locations)))
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    return sorted({p.name.split(".")[0] for p in folder.iterdir() if any(p.name.endswith(s) for s in suffixes)})


MODULES = _core_modules()

# Callables whose wrong calls are not the interpreter's to answer, by design.
SKIPPED = {
    # a try_func wrapper: every failure of the call, a wrong call included, gives {}
    "shared.extract_function_arguments",
}


def _instances() -> dict[str, object]:
    """Instances for methods that check the type of self (C methods, pybind11 classes)."""
    from vantorix.core import lazy, netquill

    return {
        "lazy.LazyModule": lazy.LazyModule("json"),
        "lazy.LazyCallable": lazy.LazyCallable("json", "dumps"),
        "netquill._Stage": netquill._iter_relevant_lines(""),
    }


def _is_ours(value: object, owner: type | None = None) -> bool:
    """Written in C++ here (a Python function made by dataclasses or enum is a def itself)."""
    value = getattr(value, "__func__", value)  # static methods
    if isinstance(value, types.FunctionType):
        return isinstance(getattr(value, "__wrapped__", None), types.BuiltinFunctionType)  # a contextmanager's helper
    if isinstance(value, (types.MethodDescriptorType, types.WrapperDescriptorType)):
        return value.__objclass__ is owner  # a slot of this class's own, such as an __init__ written in C
    if isinstance(value, types.BuiltinFunctionType):
        return not isinstance(value.__self__, type)  # not a slot or method inherited from a built-in type
    return callable(value) and not isinstance(value, type)


def _callables() -> list[tuple[str, str, str, object, object]]:
    """(id, module, qualname, callable, self or None) for each function and method of every module."""
    instances = _instances()
    found = []
    for module_name in MODULES:
        module = importlib.import_module(f"vantorix.core.{module_name}")
        for name, value in sorted(vars(module).items()):
            if getattr(value, "__module__", None) != module.__name__ or name.startswith("__"):
                continue
            if isinstance(value, type):
                if issubclass(value, BaseException):
                    continue
                for attr, member in sorted(vars(value).items()):
                    if attr == "_pybind11_conduit_v1_" or not _is_ours(member, value):
                        continue
                    static = isinstance(member, staticmethod)
                    this = None if static else instances.get(f"{module_name}.{name}", object())
                    found.append(
                        (f"{module_name}.{name}.{attr}", module.__name__, f"{name}.{attr}", getattr(value, attr), this)
                    )
            elif _is_ours(value) and f"{module_name}.{name}" not in SKIPPED:
                found.append((f"{module_name}.{name}", module.__name__, name, value, None))
    return found


def _generator_methods() -> list[tuple[str, str, str, object, object]]:
    from vantorix.core import shared

    generator = shared.ignore_prints().gen
    return [(f"shared.generator.{n}", shared.__name__, f"generator.{n}", getattr(type(generator), n), generator)
            for n in ("__iter__", "__next__", "throw", "close")]  # fmt: skip


CALLABLES = _callables() + _generator_methods()


def as_def(qualname: str, signature: inspect.Signature, module: str | None):
    """A def with these parameters (defaults None), named `qualname` in `module` in its messages."""
    parameters = [
        p.replace(default=None if p.default is not p.empty else p.empty, annotation=p.empty)
        for p in signature.parameters.values()
    ]
    text = str(signature.replace(parameters=parameters, return_annotation=inspect.Signature.empty))
    namespace: dict[str, object] = {}
    exec(f"def function{text}: return 'bound'", namespace)  # the def to compare with
    function = namespace["function"]
    function.__qualname__ = qualname  # the messages name __qualname__,
    function.__module__ = module  # and the interpreter's own ones __module__ too
    return function


def wrong_calls(signature: inspect.Signature, has_self: bool) -> list[tuple[tuple, dict]]:
    """Calls of every kind of wrong binding a def with these parameters refuses."""
    params = list(signature.parameters.values())[1 if has_self else 0 :]
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required = [p for p in positional if p.default is p.empty]
    keyword_only = [p for p in params if p.kind is p.KEYWORD_ONLY]
    required_keywords = {p.name: 0 for p in keyword_only if p.default is p.empty}
    varargs = any(p.kind is p.VAR_POSITIONAL for p in params)
    varkw = any(p.kind is p.VAR_KEYWORD for p in params)
    args = tuple(range(len(required)))
    calls: list[tuple[tuple, dict]] = [((), {}), (args[:-1], required_keywords), (args, {})]
    if not varargs:
        calls += [(tuple(range(len(positional) + 1)), required_keywords), (tuple(range(len(positional) + 2)), {})]
        if keyword_only:
            calls.append((tuple(range(len(positional) + 1)), {keyword_only[0].name: 0}))
    if not varkw:
        calls += [(args, {**required_keywords, "bogus": 0}), (args, {"bogus": 0, "other": 0})]
        named = [p.name for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
        if named:  # a near miss: 3.13 suggests the parameter
            calls.append((args, {**required_keywords, named[-1] + "s": 0}))
    for p in positional:
        calls.append((args, {**required_keywords, p.name: 0}))
    return calls


def outcome(function, args: tuple, kwargs: dict) -> str:
    try:
        function(*args, **kwargs)
    except TypeError as error:
        return f"TypeError: {error}"
    return "bound"


def _repeated_keyword(function):
    """A keyword given twice through ** mappings: the interpreter refuses it before the call, naming the function."""
    function(**{"key": 0}, **{"key": 1})


@pytest.mark.parametrize("module, qualname, function, this", [c[1:] for c in CALLABLES], ids=[c[0] for c in CALLABLES])
def test_wrong_calls_get_the_messages_of_a_def(module, qualname, function, this):
    assert function.__qualname__ == qualname
    signature = inspect.signature(function)
    # methods of C types have no __module__, like those of built-in types: the interpreter names them without it
    c_method = isinstance(function, (types.MethodDescriptorType, types.WrapperDescriptorType))
    reference = as_def(qualname, signature, None if c_method else module)
    if this is not None:
        function, reference = types.MethodType(function, this), types.MethodType(reference, this)
    assert outcome(_repeated_keyword, (function,), {}) == outcome(_repeated_keyword, (reference,), {})
    for args, kwargs in wrong_calls(signature, this is not None):
        expected = outcome(reference, args, kwargs)
        if expected == "bound":
            continue  # a right call: the function itself is not run
        assert outcome(function, args, kwargs) == expected, (args, kwargs)


def test_the_walk_finds_functions_methods_and_static_methods():
    ids = {c[0] for c in CALLABLES}
    assert {"lazy.lazy_import", "lazy.LazyModule.__init__", "lazy.LazyCallable.unlazy", "tessaly.get_base_tessaly",
            "spatiora.ParseGDS.__init__", "spatiora.KTrans.multiply", "shared.ignore_prints", "netquill._Stage.__next__",
            "netquill._get_ports", "spatiora.to_3D_viewer", "tessaly.FrozenTessaly.__setattr__"} <= ids  # fmt: skip


def _chained():
    from vantorix.core import netquill

    return netquill._chain(str)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: __import__("vantorix.core.wirepull").core.wirepull.wirepull("x.gds", bogus=1),
         "get_l2n() got an unexpected keyword argument 'bogus'"),  # wirepull hands its keywords to get_l2n
        (lambda: __import__("vantorix.core.build").core.build.build_by_names(with_metadata=1, bogus=2),
         "build_by_names() got an unexpected keyword argument 'bogus'"),
        (lambda: __import__("vantorix.core.lazy").core.lazy.LazyModule(),
         "LazyModule.__init__() missing 1 required positional argument: 'module_name'"),
        (lambda: __import__("vantorix.core.lazy").core.lazy.LazyCallable("a", "b", "c"),
         "LazyCallable.__init__() takes 3 positional arguments but 4 were given"),
        (lambda: _chained()(), "_chain.<locals>.f() missing 1 required positional argument: 'x'"),
        (lambda: _chained()(1, 2), "_chain.<locals>.f() takes 1 positional argument but 2 were given"),
        (lambda: _chained()(**{"x": 1}, **{"x": 2}),
         "vantorix.core.netquill._chain.<locals>.f() got multiple values for keyword argument 'x'"),
        (lambda: __import__("vantorix.core.spatiora").core.spatiora._fast_scene(1, 2, 3, as_dict=[]),
         "Argument 'as_dict' has incorrect type (expected bool, got list)"),
        (lambda: type(__import__("vantorix.core.netquill").core.netquill._iter_relevant_lines("")).__next__(1),
         "Argument 'self' has incorrect type (expected _Stage, got int)"),
    ],
    ids=["wirepull", "build_by_names", "LazyModule", "LazyCallable", "chain-missing", "chain-surplus", "chain-repeated",
         "converted-argument", "pybind11-self"],
)  # fmt: skip
def test_wrong_calls_named(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_errors_raised_inside_a_function_are_its_own():
    from vantorix.core import netquill

    def stage(x):
        raise TypeError("incompatible function arguments, from inside")

    with pytest.raises(TypeError, match=r"^incompatible function arguments, from inside$"):
        netquill._chain(stage)(1)
    with pytest.raises(TypeError, match=r"^Argument 'ports' has incorrect type \(expected tuple, got list\)$"):
        netquill._get_port([], 0)


# ---------------------------------------------------------------------------
# Results of replaceable functions: exactly the declared type or None; a port
# name must be a str
# ---------------------------------------------------------------------------

SPICE = ".subckt amp in out\nX1 in mid wg\n.ends\n"


def _spice(text):
    import io

    from vantorix.core import netquill

    return lambda: netquill.parse_oc_spice(io.StringIO(text))


@pytest.mark.parametrize(
    "module, replaced, call, outcome",
    [
        ("netquill", {}, lambda m: m._get_port(("a", None), 1), "Expected str, got NoneType"),
        ("netquill", {}, lambda m: m._get_port(("a", 2), 1), "Expected str, got int"),
        ("netquill", {}, lambda m: m._get_port(("a", "b"), 1), "b"),
        ("netquill", {"_get_ports": lambda c: ("a", None)}, lambda m: _spice(SPICE)(), "Expected str, got NoneType"),
        ("netquill", {"_recursive_netlist_from_ir": lambda *a: None}, lambda m: _spice("")(), None),
        ("netquill", {"_recursive_netlist_from_ir": lambda *a: []}, lambda m: _spice("")(), "Expected dict, got list"),
        ("netquill", {"_convert_um": lambda s: None}, lambda m: m._patch_settings({}, {}), None),
        ("netquill", {"_get_ports_from_model": lambda c: None}, lambda m: m._get_ports("no model by this name"), ()),
        ("netquill", {"_get_ports_from_model": lambda c: ["a"]}, lambda m: m._get_ports("a model giving a list"),
         "Expected tuple, got list"),
        ("celdex", {"_delete_cells": lambda *a: None}, lambda m: m._delete_cell(object(), 1), None),
        ("celdex", {"_delete_cells": lambda *a: ()}, lambda m: m._delete_cell(object(), 1), "Expected list, got tuple"),
        ("celdex", {"_delete_cells": lambda *a: None},
         lambda m: m._remove_duplicate_cell_names(types.SimpleNamespace(tkcells={})), None),
        ("celdex", {}, lambda m: m._maybe_get_factory_name(types.SimpleNamespace(factory_name=None)), None),
        ("schema", {}, lambda m: m._get_component_name({"component": None}), None),
        ("schema", {}, lambda m: m._get_component_name({"component": 3}), "Expected str, got int"),
    ],
    ids=["port-none", "port-int", "port", "spice-port-none", "spice-netlist-none", "spice-netlist-list",
         "settings-none", "ports-none", "ports-list", "delete-cell-none", "delete-cell-tuple", "duplicates-none",
         "factory-name-none", "component-none", "component-int"],
)  # fmt: skip
def test_declared_results_take_their_type_or_none(module, replaced, call, outcome, monkeypatch):
    core = importlib.import_module(f"vantorix.core.{module}")
    for name, value in replaced.items():
        monkeypatch.setattr(core, name, value)
    if isinstance(outcome, str) and outcome.startswith("Expected"):
        with pytest.raises(TypeError) as caught:
            call(core)
        assert str(caught.value) == outcome
    else:
        assert call(core) == outcome
