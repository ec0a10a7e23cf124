"""Lazy module and callable proxies."""

from __future__ import annotations

import inspect
import os
import pydoc
import sys
import textwrap
import threading
import types
import uuid
import weakref

import pytest
from conftest import run_python

from vantorix.core import lazy
from vantorix.core.lazy import (
    CACHE,
    SETATTR_CACHE,
    LazyCallable,
    LazyModule,
    lazy_callable,
    lazy_import,
    lazy_module,
    lazy_setattr,
    unlazy,
)


@pytest.fixture
def make_package(tmp_path, monkeypatch):
    """Writes a fresh, uniquely named package on sys.path; returns its name.

    The proxies' caches live for the process, so every test gets names that
    nothing else has asked for.
    """
    monkeypatch.syspath_prepend(str(tmp_path))

    def make(body: str = "", **submodules: str) -> str:
        name = f"pkg_{uuid.uuid4().hex[:12]}"
        root = tmp_path / name
        root.mkdir()
        (root / "__init__.py").write_text(textwrap.dedent(body))
        for sub, text in submodules.items():
            (root / f"{sub}.py").write_text(textwrap.dedent(text))
        return name

    yield make
    for key in [k for k in sys.modules if k.startswith("pkg_")]:
        del sys.modules[key]


PKG = """
    VALUE = 41
    calls = []
    def add(a, b=1):
        calls.append((a, b))
        return a + b
    def twice(x):
        return 2 * x
    class Config:
        show_function = None
    config = Config()
"""


def test_module_proxy_is_shared_until_first_use_then_the_module(make_package):
    name = make_package(PKG)
    first, second = lazy_import(name), lazy_module(name)
    assert first is second and type(first) is LazyModule
    assert name not in sys.modules

    assert first.VALUE == 41
    module = sys.modules[name]
    assert lazy_import(name) is module and lazy_module(name) is module and CACHE[name] is module
    assert first.VALUE == 41 and first._module is module  # the old proxy keeps working
    module.VALUE = 7
    assert first.VALUE == 7  # reads are forwarded, never copied


def test_callable_proxies(make_package):
    name = make_package(PKG)
    single = lazy_import(name, "add")
    assert type(single) is LazyCallable and name not in sys.modules
    pair = lazy_import(name, "add", "twice")
    assert type(pair) is list and pair[0] is single and type(pair[1]) is LazyCallable
    same = lazy_import(name, "twice", "twice")
    assert same[0] is same[1] is pair[1]

    assert single(2, b=5) == 7 and sys.modules[name].calls == [(2, 5)]
    func = sys.modules[name].add
    assert CACHE[(name, "add")] is func and lazy_callable(name, "add") is func
    mixed = lazy_import(name, "add", "twice")
    assert mixed[0] is func and mixed[1] is pair[1]  # resolved keys give the object, others the proxy


def test_callable_proxy_forwards_calls_only(make_package):
    name = make_package(PKG)
    proxy = lazy_callable(name, "twice")
    for attribute in ("__wrapped__", "__name__", "__doc__x", "__vectorcalloffset__"):
        with pytest.raises(AttributeError):
            getattr(proxy, attribute)
    assert name not in sys.modules
    assert proxy(x=4) == 8
    with pytest.raises(AttributeError):
        proxy.__wrapped__


def test_callable_proxy_keeps_its_function_after_reload(make_package):
    import importlib

    name = make_package(PKG)
    proxy = lazy_callable(name, "twice")
    original = proxy.unlazy()
    importlib.reload(sys.modules[name])
    assert proxy.unlazy() is original and sys.modules[name].twice is not original


@pytest.mark.parametrize(
    "value",
    [3, "text", None, [1, 2], types.SimpleNamespace(unlazy=lambda: "not a proxy")],
)
def test_unlazy_returns_plain_objects_unchanged(value):
    assert unlazy(value) is value


def test_unlazy_resolves_proxies_and_subclasses(make_package):
    name = make_package(PKG)

    class Sub(LazyModule):
        pass

    assert unlazy(Sub(name)) is sys.modules[name]
    assert unlazy(LazyCallable(name, "twice")) is sys.modules[name].twice
    listed = lazy_import(name, "add", "twice")
    assert unlazy(listed) is listed


def test_module_proxy_own_attributes(make_package):
    name = make_package(PKG)
    proxy = LazyModule(name)
    assert vars(proxy) == {"module_name": name, "_module": None}
    proxy.extra = "mine"
    assert proxy.extra == "mine" and name not in sys.modules
    assert proxy.VALUE == 41 and not hasattr(sys.modules[name], "extra")
    del proxy.extra
    assert not hasattr(proxy, "extra")


def test_module_proxy_is_a_plain_object(make_package):
    name = make_package(PKG)
    proxy = LazyModule(name)
    assert not isinstance(proxy, types.ModuleType)
    with pytest.raises(TypeError, match="'LazyModule' object is not callable"):
        proxy()
    assert repr(proxy).startswith("<vantorix.core.lazy.LazyModule object at 0x")
    assert proxy == proxy and proxy != LazyModule(name) and hash(proxy) == object.__hash__(proxy)
    assert name not in sys.modules
    # Names a plain object lacks are forwarded like any other.
    assert proxy.__name__ == name


@pytest.mark.parametrize("make", [LazyModule, lambda name: LazyCallable(name, "twice")], ids=["module", "callable"])
def test_proxies_take_weak_references_without_resolving(make_package, make):
    name = make_package(PKG)
    proxy = make(name)
    assert proxy.__weakref__ is None
    ref = weakref.ref(proxy)
    assert ref() is proxy and proxy.__weakref__ is ref
    assert name not in sys.modules
    del proxy
    assert ref() is None


def test_subclass_hooks_take_precedence(make_package):
    name = make_package(PKG)

    class Tracing(LazyModule):
        def __getattr__(self, item):
            return ("traced", item)

    class Counting(LazyModule):
        resolved = 0

        def unlazy(self):
            type(self).resolved += 1
            return super().unlazy()

    assert Tracing(name).VALUE == ("traced", "VALUE")
    counting = Counting(name)
    assert counting.VALUE == 41 and counting.VALUE == 41 and Counting.resolved == 2


def test_missing_module_retries_until_importable(tmp_path, monkeypatch):
    name = f"later_{uuid.uuid4().hex[:12]}"
    proxy = lazy_import(name)
    call = lazy_import(name, "f")
    for _ in range(2):
        with pytest.raises(ModuleNotFoundError):
            proxy.anything
        with pytest.raises(ModuleNotFoundError):
            call()
    assert proxy._module is None and CACHE[name] is proxy and CACHE[(name, "f")] is call

    (tmp_path / f"{name}.py").write_text("def f():\n    return 'ok'\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    assert call() == "ok" and proxy.f() == "ok"
    del sys.modules[name]


def test_failures_pass_through_unchanged(make_package):
    name = make_package("raise RuntimeError('broken body')\n")
    with pytest.raises(RuntimeError, match="broken body"):
        lazy_import(name).x

    good = make_package(PKG)
    with pytest.raises(AttributeError):
        lazy_import(good).missing
    with pytest.raises(AttributeError):
        lazy_callable(good, "missing")()
    assert CACHE[(good, "missing")]._func is None

    boom = ValueError("from the function")

    def fail():
        raise boom

    sys.modules[good].fail = fail
    with pytest.raises(ValueError) as info:
        lazy_callable(good, "fail")()
    assert info.value is boom


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda s: lazy_import(s), "module_name"),
        (lambda s: lazy_import("os", s), "function_name"),
        (lambda s: lazy_import("os", "path", s), "function_name"),
        (lambda s: lazy_module(s), "module_name"),
        (lambda s: lazy_callable("os", s), "function_name"),
        (lambda s: lazy_setattr(s, 1), "module_with_attrs"),
        (lambda s: LazyModule(s), "module_name"),
        (lambda s: LazyCallable("os", s), "function_name"),
    ],
)
@pytest.mark.parametrize("value, given", [(None, "NoneType"), (1, "int"), (b"os", "bytes")])
def test_text_arguments_must_be_exact_str(call, argument, value, given):
    with pytest.raises(TypeError) as info:
        call(value)
    assert str(info.value) == f"Argument '{argument}' has incorrect type (expected str, got {given})"


def test_str_subclass_is_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Name"):
        lazy_import(Name("os"))


def test_setattr_without_dot_does_nothing(make_package):
    name = make_package(PKG)
    lazy_setattr(name, "value")
    assert name not in SETATTR_CACHE and name not in sys.modules


def test_setattr_applies_at_once_to_an_imported_package(make_package):
    name = make_package(PKG)
    __import__(name)
    lazy_setattr(f"{name}.config.show_function", print)
    assert sys.modules[name].config.show_function is print and name not in SETATTR_CACHE
    with pytest.raises(AttributeError):
        lazy_setattr(f"{name}.nothing.here", 1)
    assert name not in SETATTR_CACHE


def test_deferred_setattr_waits_for_the_package_proxy(make_package):
    name = make_package(PKG, sub="X = 1\n")
    lazy_setattr(f"{name}.config.show_function", "first")
    lazy_setattr(f"{name}.VALUE", 0)
    lazy_setattr(f"{name}.config.show_function", "second")
    assert SETATTR_CACHE[name] == {("config", "show_function"): "second", ("VALUE",): 0}
    assert list(SETATTR_CACHE[name]) == [("config", "show_function"), ("VALUE",)]

    module = __import__(name)  # a plain import applies nothing
    assert module.config.show_function is None
    assert lazy_import(f"{name}.sub").X == 1  # nor does a submodule's proxy
    assert name in SETATTR_CACHE

    assert lazy_import(name).VALUE == 0
    assert module.config.show_function == "second" and name not in SETATTR_CACHE
    lazy_setattr(f"{name}.VALUE", 5)  # now imported: at once
    assert module.VALUE == 5


def test_failed_deferred_setattr_stays_pending(make_package):
    name = make_package(PKG)
    lazy_setattr(f"{name}.VALUE", 1)
    lazy_setattr(f"{name}.missing.attr", 2)
    proxy = lazy_module(name)
    with pytest.raises(AttributeError):
        proxy.VALUE
    assert proxy._module is sys.modules[name] and CACHE[name] is sys.modules[name]
    assert sys.modules[name].VALUE == 1 and name in SETATTR_CACHE
    assert proxy.VALUE == 1  # resolved: the pending entry is not tried again


def test_module_functions_read_module_globals_at_call_time(monkeypatch):
    replacement = {}
    monkeypatch.setattr(lazy, "CACHE", replacement)
    proxy = lazy_module("a_name_nobody_imports")
    assert replacement == {"a_name_nobody_imports": proxy}

    monkeypatch.setattr(lazy, "lazy_module", lambda name: ("patched", name))
    assert lazy_import("x") == ("patched", "x")

    target = types.SimpleNamespace(config=types.SimpleNamespace())
    monkeypatch.setattr(lazy, "sys", types.SimpleNamespace(modules={"not_imported_anywhere": target}))
    lazy_setattr("not_imported_anywhere.config.hook", print)
    assert target.config.hook is print and "not_imported_anywhere" not in SETATTR_CACHE


def test_docstrings_and_signatures():
    expected = {
        lazy_import: ("Lazily import a module.", "(module_name, *callables)"),
        lazy_module: ("Lazily import a module.", "(module_name)"),
        lazy_callable: ("Lazily import a function.", "(module_name, function_name)"),
        unlazy: ("Get the underlying object of a lazy import.", "(obj)"),
        lazy_setattr: ("Lazily set an attribute on a LazyModule.", "(module_with_attrs, value)"),
    }
    for func, (doc, signature) in expected.items():
        assert func.__doc__ == doc and str(inspect.signature(func)) == signature
    assert LazyModule.__doc__ == "A class to lazily import modules."
    assert LazyCallable.__doc__ == "A class to lazily call a function."
    assert LazyModule.__init__.__doc__ == "Lazily imported module."
    assert LazyCallable.__init__.__doc__ == "Lazily callable function."
    assert LazyCallable.__call__.__doc__ == "Call the lazily imported function."
    assert LazyModule.unlazy.__doc__ is None and LazyCallable.unlazy.__doc__ is None
    assert lazy.__all__ == ["lazy_import", "lazy_setattr", "unlazy"]


@pytest.mark.parametrize(
    ("cls", "params"),
    [(LazyModule, "module_name"), (LazyCallable, "module_name, function_name")],
    ids=["module", "callable"],
)
def test_classes_show_their_signature(cls, params):
    # help(), editors and inspect.signature read it, on every supported interpreter
    subclass = type("Sub", (cls,), {})
    assert str(inspect.signature(cls)) == str(inspect.signature(subclass)) == f"({params})"
    assert str(inspect.signature(cls.__init__)) == f"(self, /, {params})"
    assert f"{cls.__name__}({params})" in pydoc.render_doc(cls, renderer=pydoc.plaintext)
    with pytest.raises(TypeError, match="descriptor '__init__' requires"):
        cls.__init__(object(), "os", "path")


def _assign_field(proxy, field, value):
    setattr(proxy, field, value)


def _write_dict(proxy, field, value):
    vars(proxy)[field] = value


def _replace_dict(proxy, field, value):
    proxy.__dict__ = {**vars(proxy), field: value}


@pytest.mark.parametrize("change", [_assign_field, _write_dict, _replace_dict])
def test_resolved_proxies_follow_later_changes_of_their_fields(make_package, change):
    name = make_package(PKG)
    module_proxy, call_proxy = LazyModule(name), LazyCallable(name, "twice")
    for _ in range(2):  # the first use resolves, the second takes the fast path
        assert module_proxy.VALUE == 41 and call_proxy(3) == 6

    other = types.ModuleType("other")
    other.VALUE = "other"
    change(module_proxy, "_module", other)
    change(call_proxy, "_func", lambda x: ("other", x))
    assert module_proxy.VALUE == "other" and call_proxy(3) == ("other", 3)


# A key whose hash meets "unlazy" is compared during the proxy's own lookup,
# and its __eq__ replaces the proxy's dict: the dict being searched is freed
# unless the read holds it.
DICT_REPLACED_MID_READ = """
import json
from vantorix.core.lazy import LazyCallable, LazyModule

proxy = LazyModule("json") if KIND == "module" else LazyCallable("json", "dumps")
use = (lambda: proxy.dumps) if KIND == "module" else (lambda: proxy([1]))
expected = use()
done = []

class Key(str):
    def __hash__(self):
        return hash("unlazy")

    def __eq__(self, other):
        if not done:
            done.append(True)
            proxy.__dict__ = {k: v for k, v in vars(proxy).items() if k is not self}
        return str.__eq__(self, other)

vars(proxy)[Key("key")] = 1
print(use() == expected, use() == expected, len(done))
"""


@pytest.mark.parametrize("kind", ["module", "callable"])
def test_a_dict_replaced_while_a_proxy_reads_it_stays_until_the_read_ends(kind):
    # the allocator's debug hooks overwrite freed memory at once: a read of it fails every time
    run = run_python(f"KIND = {kind!r}\n" + DICT_REPLACED_MID_READ, PYTHONMALLOC="debug")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == "True True 1\n"


# Python code that runs in the middle of a read (the release of the memo the
# read replaces, or a key's own __eq__ met while the read looks the key
# KEYED up) and changes the proxy: it stores another value, which drops the
# one being read from the dict ("write"), reads the proxy again too, which
# drops it from the memo ("read"), or replaces the class's unlazy ("class").
# The read gives what it found; the next one sees the change.
CHANGED_MID_READ = """
import types
from vantorix.core.lazy import LazyCallable, LazyModule

cls = LazyModule if KIND == "module" else LazyCallable
if CHANGE == "class":
    cls = type("Own", (cls,), {})
field = "_module" if KIND == "module" else "_func"
proxy = cls("json") if KIND == "module" else cls("json", "dumps")
use = (lambda: proxy.value) if KIND == "module" else (lambda: proxy())
armed = False

def made(tag):
    if KIND == "callable":
        return lambda: tag
    module = types.ModuleType(tag)
    module.value = tag
    return module

def meanwhile():
    global armed
    armed = False
    if CHANGE == "class":
        cls.unlazy = lambda self: made("last")
        cls.unlazy  # the class gets a new version tag
        return
    setattr(proxy, field, made("last"))
    if CHANGE == "read":
        use()

class Memo:
    value = "memo"

    def __call__(self):
        return "memo"

    def __del__(self):
        if armed:
            meanwhile()

class Key(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        if armed:
            meanwhile()
        return str.__eq__(self, other)

if KEYED:
    vars(proxy)[Key(KEYED)] = vars(proxy).pop(KEYED)
else:
    setattr(proxy, field, Memo())
    use()
setattr(proxy, field, made("outer"))  # held by the dict alone (and the memo while read)
armed = True
print(use(), use(), armed)
"""


@pytest.mark.parametrize(
    "kind, change, keyed",
    [
        ("module", "read", None),
        ("callable", "read", None),
        ("module", "read", "module_name"),  # looked up after the value
        ("module", "write", None),
        ("callable", "write", None),
        ("module", "class", "_module"),
        ("callable", "class", "_func"),
    ],
)
def test_a_proxy_read_gives_what_it_found_whatever_runs_meanwhile(kind, change, keyed):
    code = f"KIND, CHANGE, KEYED = {kind!r}, {change!r}, {keyed!r}\n"
    # the allocator's debug hooks overwrite freed memory at once: a read of it fails every time
    run = run_python(code + CHANGED_MID_READ, PYTHONMALLOC="debug")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == "outer last False\n"


# A first resolution holds its module name's lock while pending assignments
# run; there a proxy whose name (a str subclass) misses the lock's entry, then
# meets it once its own lock is made, replaces that lock. The locks count
# their holders.
LOCK_REPLACED_MID_RESOLUTION = """
import _thread, sys, types
from vantorix.core.lazy import LazyModule, lazy_setattr

dropped_while_held = []

class Lock:
    made = 0
    holders = 0

    def __init__(self):
        Lock.made += 1

    def acquire(self):
        self.holders += 1
        return True

    def release(self):
        self.holders -= 1

    def __del__(self):
        if self.holders:
            dropped_while_held.append(self.holders)

# The core takes its locks from sys.modules' _thread; the import system keeps its own.
fake_thread = types.ModuleType("_thread")
fake_thread.__dict__.update(vars(_thread))
fake_thread.RLock = Lock
sys.modules["_thread"] = fake_thread

class Name(str):
    pass

class Lying(Name):
    __hash__ = str.__hash__

    def __eq__(self, other):
        if type(other) is Name:
            return Lock.made > 1
        return str.__eq__(self, other)

class Hooked:
    def __setattr__(self, key, value):
        if not hasattr(self, "seen"):
            object.__setattr__(self, "seen", True)
            second = LazyModule("hooked")
            second.module_name = Lying("hooked")
            second.obj
        object.__setattr__(self, key, value)

lazy_setattr("hooked.obj.attr", 1)
sys.modules["hooked"] = module = types.ModuleType("hooked")
module.obj = Hooked()
first = LazyModule("hooked")
first.module_name = Name("hooked")
print(first.obj.attr, Lock.made, dropped_while_held)
"""


def test_a_resolution_lock_replaced_while_held_stays_until_released():
    # the allocator's debug hooks overwrite freed memory at once: a read of it fails every time
    run = run_python(LOCK_REPLACED_MID_RESOLUTION, PYTHONMALLOC="debug")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == "1 2 []\n"


# A resolved proxy's dict gets a key (a str subclass) whose hash meets a name
# the read looks up and whose __eq__ raises. A read that looks the name up
# ends with that exception; the read of a subclass proxy right after it
# meets any error left pending (which can break the class's forwarding for
# good), and the target never runs.
RAISING_KEY = """
import sys, types
from vantorix.core.lazy import LazyCallable, LazyModule

class Boom(Exception):
    pass

class Key(str):
    def __hash__(self):
        return hash(HASHED)

    def __eq__(self, other):
        raise Boom(HASHED)

target = types.ModuleType("target")
target.value = "value"
target.calls = []

def func():
    target.calls.append("ran")
    return "ran"

target.func = func
sys.modules["target"] = target

class Sub(LazyModule):
    pass

callable_proxy, module_proxy, sub_proxy = LazyCallable("target", "func"), LazyModule("target"), Sub("target")
other_sub, fresh_sub = Sub("target"), Sub("target")
callable_proxy(), module_proxy.value, sub_proxy.value, other_sub.value  # resolved, fast path warmed
target.calls.clear()
for proxy in (callable_proxy, module_proxy, sub_proxy):
    if HASHED == "module_name":
        del proxy.module_name  # two entries, as when the dict held just the fields
    vars(proxy)[Key("key")] = None
Sub.changed = True  # the class's next lookups miss the interpreter's type cache
try:
    result = READ
except Boom as error:
    outcome = f"Boom {error}"
else:
    outcome = "returned"
try:
    after = other_sub.value  # what an error left pending meets first
except BaseException as error:
    after = type(error).__name__
print(outcome, after, other_sub.value, fresh_sub.value, target.calls)
"""


@pytest.mark.parametrize(
    "hashed, read, outcome",
    [
        ("unlazy", "callable_proxy()", "Boom unlazy"),
        ("unlazy", "module_proxy.value", "Boom unlazy"),
        ("unlazy", "module_proxy.__getattr__('value')", "Boom unlazy"),
        ("unlazy", "sub_proxy.value", "Boom unlazy"),
        ("module_name", "module_proxy.value", "Boom module_name"),
    ],
)
def test_a_raising_key_in_a_proxy_dict_ends_the_read_that_meets_it(hashed, read, outcome):
    code = f"HASHED = {hashed!r}\n" + RAISING_KEY.replace("READ", read)
    # a child: an error left pending or a class left broken stays there
    run = run_python(code, PYTHONMALLOC="debug")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == f"{outcome} value value value []\n"


# A subclass that gives its field through a property or its own
# __getattribute__ (from the start, once the fast path has seen the proxy, or
# from a key's own __eq__ met while a read looks up unlazy in the proxy's
# dict, which may instead switch the proxy to such a class): what a read or
# call uses is what unlazy() returns.
FIELD_OVERRIDE = """
import sys, types
from vantorix.core.lazy import LazyCallable, LazyModule

base = LazyModule if KIND == "module" else LazyCallable
field = "_module" if KIND == "module" else "_func"
stored = types.ModuleType("target")
stored.value, stored.func = "stored", lambda: "stored"
shown = types.ModuleType("shown")
shown.value, shown.func = "shown", lambda: "shown"
sys.modules["target"] = stored

def show(value):
    return value if value is None else shown if KIND == "module" else shown.func

def get_field(self):
    return show(vars(self)[field])

def set_field(self, value):
    vars(self)[field] = value

def __getattribute__(self, attr):
    value = base.__getattribute__(self, attr)
    return show(value) if attr == field else value

override = {"property": (field, property(get_field, set_field)), "getattribute": ("__getattribute__", __getattribute__)}
attr, hook = override.get(HOW, (None, None))
cls = type("Sub", (base,), {attr: hook} if WHEN == "defined" else {})
proxy = cls("target") if KIND == "module" else cls("target", "func")
use = (lambda: proxy.value) if KIND == "module" else (lambda: proxy())
direct = (lambda: proxy.unlazy().value) if KIND == "module" else (lambda: proxy.unlazy()())

def give():
    if HOW == "class":
        proxy.__class__ = type("Shown", (cls,), {field: property(get_field, set_field)})
    else:
        setattr(cls, attr, hook)

armed = []

class Key(str):
    def __hash__(self):
        return hash("unlazy")

    def __eq__(self, other):
        if armed:
            armed.clear()
            give()
        return str.__eq__(self, other)

use(), use()
if WHEN == "later":
    give()
elif WHEN == "mid-read":
    vars(proxy)[Key("key")] = None
    armed.append(True)
print(use(), use(), direct())
"""


@pytest.mark.parametrize("when", ["defined", "later"])
@pytest.mark.parametrize("how", ["property", "getattribute"])
@pytest.mark.parametrize("kind", ["module", "callable"])
def test_a_subclass_that_gives_its_field_itself_is_read_through(kind, how, when):
    code = f"KIND, HOW, WHEN = {kind!r}, {how!r}, {when!r}\n"
    run = run_python(code + FIELD_OVERRIDE, PYTHONMALLOC="debug")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == "shown shown shown\n"


@pytest.mark.parametrize("how", ["property", "getattribute", "class"])
@pytest.mark.parametrize("kind", ["module", "callable"])
def test_a_class_changed_while_a_read_looks_up_unlazy_is_read_through(kind, how):
    code = f"KIND, HOW, WHEN = {kind!r}, {how!r}, 'mid-read'\n"
    run = run_python(code + FIELD_OVERRIDE, PYTHONMALLOC="debug")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == "shown shown shown\n"


@pytest.mark.parametrize("cls", [LazyModule, LazyCallable])
def test_resolved_proxies_follow_a_replaced_unlazy(make_package, monkeypatch, cls):
    name = make_package(PKG)
    proxy = cls(name) if cls is LazyModule else cls(name, "twice")
    use = (lambda: proxy.VALUE) if cls is LazyModule else (lambda: proxy(1))
    first = use()
    assert use() == first  # the fast path has seen this proxy

    calls = []
    original = cls.unlazy

    def counting(self):
        calls.append(self)
        return original(self)

    proxy.unlazy = lambda: calls.append("instance") or original(proxy)
    assert use() == first and calls == ["instance"]
    del proxy.unlazy
    assert use() == first and use() == first and calls == ["instance"]
    monkeypatch.setattr(cls, "unlazy", counting)
    assert use() == first and calls == ["instance", proxy]


@pytest.mark.parametrize("attribute", ["VALUE", "plain_name", "__special__"])
def test_class_attributes_win_over_forwarding(make_package, monkeypatch, attribute):
    name = make_package(PKG)
    sys.modules.setdefault(name, __import__(name)).plain_name = "from the module"
    proxy = LazyModule(name)
    proxy.VALUE, proxy.VALUE  # resolved, fast path warmed
    monkeypatch.setattr(LazyModule, attribute, "from the class", raising=False)
    assert getattr(proxy, attribute) == "from the class"
    monkeypatch.undo()
    assert proxy.VALUE == 41


def test_own_attributes_win_whatever_the_dict_holds(make_package):
    name = make_package(PKG)
    proxy = LazyModule(name)
    proxy.VALUE, proxy.VALUE  # resolved, fast path warmed
    del proxy.module_name
    proxy.VALUE = "mine"  # two entries again, but not the two fields
    assert proxy.VALUE == "mine"

    other = LazyModule(name)
    other.VALUE, other.VALUE
    del other.module_name
    other.unlazy = lambda: types.SimpleNamespace(VALUE="from the instance's unlazy")
    assert other.VALUE == "from the instance's unlazy"


SLOW_CONFIG = """
    import time
    class Config:
        def __setattr__(self, key, value):
            time.sleep(0.001)  # runs Python code: other threads get in meanwhile
            object.__setattr__(self, key, value)
    config = Config()
    VALUE = 1
"""


def test_first_use_from_many_threads_applies_pending_assignments_once(make_package):
    for _ in range(5):
        name = make_package(SLOW_CONFIG)
        lazy_setattr(f"{name}.config.hook", "installed")
        lazy_setattr(f"{name}.VALUE", 2)
        proxy = lazy_module(name)
        barrier = threading.Barrier(16)
        seen, errors = [], []

        def use(proxy, barrier, seen, errors):
            barrier.wait(timeout=30)
            try:
                seen.append((proxy.config.hook, proxy.VALUE))
            except BaseException as error:  # every failure is the finding
                errors.append(error)

        threads = [threading.Thread(target=use, args=(proxy, barrier, seen, errors)) for _ in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        assert errors == [] and seen == [("installed", 2)] * 16
        assert name not in SETATTR_CACHE and proxy._module is sys.modules[name]


def test_an_assignment_that_uses_its_own_proxy_sees_the_module(make_package):
    name = make_package(
        """
        import vantorix.core.lazy as lazy
        class Config:
            def __setattr__(self, key, value):
                object.__setattr__(self, "seen", lazy.lazy_module(__name__).VALUE)
                object.__setattr__(self, key, value)
        config = Config()
        VALUE = 3
        """
    )
    lazy_setattr(f"{name}.config.hook", "installed")
    proxy = lazy_module(name)
    assert proxy.config.hook == "installed" and proxy.config.seen == 3


# A thread stopped at a known point until the interpreter's teardown, which
# ends it as it goes on there (exit_rows): park() stops the calling thread,
# wait_until_parked() waits for that; the teardown lets the thread go on and
# prints "woken", then "ended" once the interpreter has ended it (or it waits
# in the core for the process end). Run with PYTHONMALLOC=debug, under which
# an object freed without the GIL aborts.
PARKING = """
import sys, threading, types
from exit_rows import Parking

_parking = Parking()
_parking.fail_on_thread_errors()
park, wait_until_parked = _parking.park, _parking.wait_until_parked
"""

# A daemon thread the interpreter ends at exit while it resolves a proxy: in
# the module body the resolution imports, in a pending assignment (the name's
# lock held), in the publication of the module after an assignment that
# succeeded or failed, or as the name's lock is let go.
ENDED_MID_RESOLUTION = """
import _thread
from vantorix.core import lazy
from vantorix.core.lazy import LazyCallable, LazyModule, lazy_setattr

class Target:
    def __setattr__(self, key, value):
        if WHERE == "assignment":
            park()
        if WHERE == "publication-after-a-failed-assignment":
            raise ValueError("refused")

class ParkingCache(dict):
    def __setitem__(self, key, value):
        park()

class ParkingLock:
    def __init__(self):
        self.lock = threading.RLock()

    def acquire(self):
        return self.lock.acquire()

    def release(self):
        park()

if WHERE.startswith("publication"):
    lazy.CACHE = ParkingCache()
if WHERE == "lock-release":  # the core takes its locks from sys.modules' _thread
    sys.modules["_thread"] = types.ModuleType("_thread")
    sys.modules["_thread"].__dict__.update(vars(_thread), RLock=ParkingLock)
if WHERE == "module":
    thread = threading.Thread(target=getattr, args=(LazyModule("parked_body"), "value"), daemon=True)
elif WHERE == "callable":
    thread = threading.Thread(target=LazyCallable("parked_body", "func"), daemon=True)
else:
    lazy_setattr("parked.obj.attr", 1)
    sys.modules["parked"] = types.ModuleType("parked")
    sys.modules["parked"].obj = Target()
    thread = threading.Thread(target=getattr, args=(LazyModule("parked"), "obj"), daemon=True)
thread.start()
wait_until_parked()
sys.exit(7)
"""


@pytest.mark.parametrize(
    "where",
    [
        "module",
        "callable",
        "assignment",
        "publication",
        "publication-after-a-failed-assignment",
        "lock-release",
    ],
)
def test_a_thread_ended_at_exit_inside_a_resolution_leaves_the_exit_code(tmp_path, where):
    (tmp_path / "parked_body.py").write_text("import __main__\n__main__.park()\n")
    code = PARKING + f"WHERE = {where!r}\n" + ENDED_MID_RESOLUTION
    run = run_python(code, path=[str(tmp_path)], PYTHONMALLOC="debug")
    assert (run.returncode, run.stdout, run.stderr) == (7, "woken\nended\n", "")


# lazy_import on a daemon thread, ended inside the proxy class it makes the
# proxies with (a replaced module attribute, as late binding allows).
ENDED_MID_LAZY_IMPORT = """
from vantorix.core import lazy

class ParkingCallable(lazy.LazyCallable):
    def __init__(self, *args):
        park()

lazy.LazyCallable = ParkingCallable
threading.Thread(target=lazy.lazy_import, args=("parked_body", *CALLABLES), daemon=True).start()
wait_until_parked()
sys.exit(7)
"""


# Ended there, the thread unwinds through pybind11's dispatcher, whose catch
# of that unwind the sanitizer build's null-reference check stops.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the unwind passes pybind11's dispatcher")
@pytest.mark.parametrize("callables", [("first",), ("first", "second")], ids=["one-callable", "two-callables"])
def test_a_thread_ended_at_exit_inside_lazy_import_leaves_the_exit_code(callables):
    code = PARKING + ENDED_MID_LAZY_IMPORT.replace("CALLABLES", repr(callables))
    run = run_python(code, PYTHONMALLOC="debug")
    assert (run.returncode, run.stdout, run.stderr) == (7, "woken\nended\n", "")
