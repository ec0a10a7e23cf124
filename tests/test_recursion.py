"""Recursion through the core ends in RecursionError whatever the interpreter's
recursion limit: walks over deep user data, and user code that calls back into
the function that called it, never run off the end of the C stack.

Each case runs in its own interpreter, so that a crash fails the test instead
of ending the test session; its last line of output tells what happened."""

from __future__ import annotations

import textwrap

import pytest

from conftest import run_python

# Runs `body` (which prints its outcome) with the recursion limit raised, on
# the main thread or on a new thread with the given stack size.
HARNESS = """
import sys, threading, types

def outcome(run):
    try:
        print(run())
    except RecursionError as error:
        print("RecursionError:", error)

{body}

sys.setrecursionlimit({limit})
if {stack} is None:
    main()
else:
    if {stack}:
        threading.stack_size({stack})
    thread = threading.Thread(target=main)
    thread.start()
    thread.join()
"""

DEEP_LIST = """
value = []
for _ in range(150_000):
    value = [value]
"""

SCHEMA = (
    DEEP_LIST
    + """
from vantorix.core import schema

def cell(x=value):
    pass

kit = types.SimpleNamespace(name="kit", cells={"c": cell}, cross_sections={})
schema.get_tessaly = lambda: kit

def main():
    outcome(lambda: schema.get_base_schema())
"""
)

SPATIORA = (
    DEEP_LIST
    + """
from vantorix.core import spatiora

def main():
    outcome(lambda: spatiora.numpy_to_buffer_json(value))
"""
)

# Module names are split into a tree, one level per dotted part.
TRACEMESH = """
from vantorix.core import tracemesh

def cell():
    pass

cell.__module__ = ".".join(["m"] * 5_000)

def main():
    outcome(lambda: tracemesh._extract_module_names(types.SimpleNamespace(cells={"c": cell})))
"""

# unlazy() asks a proxy for its object; this one asks unlazy() again.
REENTRY = """
from vantorix.core import lazy

class Loop(lazy.LazyModule):
    def unlazy(self):
        return lazy.unlazy(self)

def main():
    outcome(lambda: lazy.unlazy(Loop("json")))
"""

LAZY_CALLABLE = """
from vantorix.core import lazy

proxy = lazy.LazyCallable("__main__", "again")

def again():
    return proxy()

def main():
    outcome(again)
"""

# try_func gives its default for any failure, RecursionError included.
TRY_FUNC = """
from vantorix.core import shared

@shared.try_func(default="gave up")
def again():
    return again()

def main():
    outcome(again)
"""

# A factory that builds its own name: every level of the build records the
# failure, and the outermost batch ends normally.
BUILD = """
from brelvane import generic_tech
from vantorix.core import build

fabkit = generic_tech.make_tessaly("test")
fabkit.activate()

class Database:
    def get_factories_by_name(self, *names):
        return {}

    def set_factories_status_by_names(self, *names, status):
        pass

    def sync_from_celdex(self):
        pass

    def add_factories(self, *records):
        pass

class Log:
    def __getattr__(self, name):
        return lambda *args, **kwargs: None

failures = []
build.tessaly = types.SimpleNamespace(get_tessaly=lambda: fabkit)
build.db = Database()
build.comms = types.SimpleNamespace(send_message=lambda message: None)
build.log = lambda: Log()
build.tm = types.SimpleNamespace(get_static_records=lambda: {})
build._handle_build_error = lambda name, message, exception: failures.append(type(exception).__name__)

def loop():
    build.build_by_names("loop")

fabkit.cells["loop"] = loop

def main():
    build.build_by_names("loop")
    print("RecursionError" in failures)
"""

MAIN, THREAD, SMALL_STACK = None, 0, 256 * 1024
RECURSION = "RecursionError: maximum recursion depth exceeded"
# A chain of calls: 3.12 and later may stop it at their own count of C calls first.
CALLS = RECURSION

CASES = {
    "schema-callables": (SCHEMA, 200_000, MAIN, RECURSION + " while looking for callables"),
    "spatiora-buffers": (SPATIORA, 200_000, MAIN, RECURSION + " while encoding buffers"),
    "tracemesh-module-names": (TRACEMESH, 1_000_000, SMALL_STACK, RECURSION + " while reading module names"),
    "reentry": (REENTRY, 1_000_000, MAIN, CALLS),
    "reentry-thread": (REENTRY, 1_000_000, THREAD, CALLS),
    "reentry-small-stack": (REENTRY, 1_000_000, SMALL_STACK, CALLS),
    "lazy-callable": (LAZY_CALLABLE, 1_000_000, MAIN, CALLS),
    "try-func": (TRY_FUNC, 1_000_000, MAIN, "gave up"),
    "build": (BUILD, 10_000, MAIN, "True"),
}


@pytest.mark.parametrize("body, limit, stack, last_line", CASES.values(), ids=CASES.keys())
def test_recursion_ends_in_recursion_error(body, limit, stack, last_line, tmp_path):
    (tmp_path / "pyproject.toml").write_text('[tool.vantorix]\nname = "proj"\n')
    code = HARNESS.format(body=textwrap.dedent(body), limit=limit, stack=stack)
    result = run_python(code, timeout=300, cwd=tmp_path, VTX_PROJECT_DIR=str(tmp_path))
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    assert lines and lines[-1].startswith(last_line), (lines[-1:], result.stderr[-3000:])
