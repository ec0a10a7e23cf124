"""Command-line utilities, failure-tolerant calls, default arguments, report merging."""

from __future__ import annotations

import contextlib
import functools
import gc
import inspect
import logging
import math
import sys
import traceback
import warnings
import xml.etree.ElementTree as ET

import klayout.db as kdb
import klayout.rdb as krdb
import pytest
import typer
from conftest import log_messages

from vantorix.core import shared
from vantorix.core.lazy import LazyCallable, LazyModule


# ---------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------


class RecordingLogger:
    """Stands in for the product logger; keeps every call with its arguments."""

    def __init__(self, fail_with: BaseException | None = None):
        self.calls: list[tuple] = []
        self.fail_with = fail_with

    def error(self, text, file=None):
        self.calls.append(("error", text, file, getattr(file, "closed", None)))
        if self.fail_with is not None:
            raise self.fail_with

    def debug(self, text):
        self.calls.append(("debug", text))


@pytest.fixture
def logger(monkeypatch):
    rec = RecordingLogger()
    monkeypatch.setattr(shared, "log", lambda: rec)
    return rec


@pytest.fixture
def tessaly(monkeypatch):
    """Replaces the fabkit accessor; records the streams current at each call."""
    calls = []

    def get_tessaly():
        calls.append((sys.stdout, sys.stderr))
        return object()

    monkeypatch.setattr(shared, "get_tessaly", get_tessaly)
    return calls


# ---------------------------------------------------------------------------
# The module itself
# ---------------------------------------------------------------------------


def test_module_binds_its_names_in_order():
    names = [k for k in vars(shared) if not k.startswith("__")]
    assert names == [
        "inspect", "json", "os", "sys", "warnings", "ET", "Callable", "Iterator", "contextmanager",
        "partial", "wraps", "Path", "TYPE_CHECKING", "Any", "TypeVar", "cast",
        "typer", "log", "get_tessaly", "F",
        "ignore_prints", "cli_environment", "print_to_file", "try_func", "extract_function_arguments",
        "merge_rdb_strings", "none",
    ]  # fmt: skip
    assert not hasattr(shared, "__all__")
    assert shared.ET is ET and shared.TYPE_CHECKING is False
    assert shared.F.__name__ == "F" and shared.F.__bound__ is shared.Callable


def test_lazy_bindings_name_their_targets():
    typer_proxy = vars(shared)["typer"]
    assert isinstance(typer_proxy, LazyModule) or typer_proxy is typer
    for name, module, function in [
        ("log", "vantorix.logger", "get_logger"),
        ("get_tessaly", "vantorix.core.tessaly", "get_tessaly"),
    ]:
        proxy = vars(shared)[name]
        assert isinstance(proxy, LazyCallable)
        assert (proxy.module_name, proxy.function_name) == (module, function)


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("ignore_prints", "(*, stdout=True, stderr=False)", "Ignore any output to stdout or stderr."),
        ("cli_environment", "(*, no_stdout, no_stderr)", "Get a CLI environment."),
        ("print_to_file", "(path, value)", "Print content to a file."),
        ("try_func", "(func=None, /, *, default=None, default_factory=None)", None),
        ("extract_function_arguments", "(func)", "Extract function arguments and serialize them as JSON."),
        ("merge_rdb_strings", "(*xml_strings)", "Merge RDB Strings."),
        ("none", "(_)", "Serialize as None."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    func = getattr(shared, name)
    assert str(inspect.signature(func)) == signature
    assert func.__name__ == name
    if doc is None:
        assert func.__doc__.startswith("Try to execute a function and return the result.\n")
        assert "\nArgs:\n" in func.__doc__ and "\nReturns:\n" in func.__doc__
    else:
        assert func.__doc__ == doc


# ---------------------------------------------------------------------------
# ignore_prints
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, out_hidden, err_hidden",
    [
        ({}, True, False),
        ({"stderr": True}, True, True),
        ({"stdout": False, "stderr": True}, False, True),
        ({"stdout": False, "stderr": False}, False, False),
        ({"stdout": 0, "stderr": "yes"}, False, True),  # truth values
    ],
)
def test_ignore_prints_silences_the_chosen_streams(capsys, options, out_hidden, err_hidden):
    streams = sys.stdout, sys.stderr
    with shared.ignore_prints(**options):
        print("out", end="")
        print("err", end="", file=sys.stderr)
    assert (sys.stdout, sys.stderr) == streams
    captured = capsys.readouterr()
    assert captured.out == ("" if out_hidden else "out")
    assert captured.err == ("" if err_hidden else "err")


def test_ignore_prints_opens_and_closes_the_null_device_even_with_nothing_to_silence(monkeypatch):
    streams = sys.stdout, sys.stderr
    opened = []
    real_path = shared.Path

    class RecordingPath:
        def __init__(self, path):
            self.path = real_path(path)

        def open(self, mode):
            handle = self.path.open(mode)
            opened.append((str(self.path), mode, handle))
            return handle

    monkeypatch.setattr(shared, "Path", RecordingPath)
    with shared.ignore_prints(stdout=False, stderr=False):
        assert (sys.stdout, sys.stderr) == streams
        assert [(p, m) for p, m, _ in opened] == [(shared.os.devnull, "w")]
        assert not opened[0][2].closed
    assert opened[0][2].closed


def test_nested_blocks_restore_in_turn():
    streams = sys.stdout, sys.stderr
    with shared.ignore_prints(stderr=True):
        outer = sys.stdout
        assert sys.stderr is outer and not outer.closed
        with shared.ignore_prints():
            inner = sys.stdout
            assert inner is not outer and sys.stderr is outer
        assert inner.closed and sys.stdout is outer and not outer.closed
    assert outer.closed and (sys.stdout, sys.stderr) == streams


@pytest.mark.parametrize("exc_type", [ValueError, KeyboardInterrupt, SystemExit])
def test_exception_from_the_block_passes_after_the_streams_are_back(exc_type):
    streams = sys.stdout, sys.stderr
    raised = exc_type("boom")
    with pytest.raises(exc_type) as info:
        with shared.ignore_prints(stdout=True, stderr=True):
            devnull = sys.stdout
            raise raised
    assert info.value is raised
    assert (sys.stdout, sys.stderr) == streams and devnull.closed


def test_a_missing_stream_is_put_back_as_none(monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    with shared.ignore_prints():
        devnull = sys.stdout
        assert devnull is not None
    assert sys.stdout is None and devnull.closed


@pytest.mark.parametrize("restore_fails", [False, True], ids=["restored", "restore-fails"])
def test_a_stream_that_cannot_be_replaced(monkeypatch, restore_fails):
    monkeypatch.setattr(sys, "stdout", sys.stdout)  # back at teardown, whatever the block left
    streams = sys.stdout, sys.stderr
    refused, stuck = ValueError("no new stderr"), OSError("no way back")
    devnulls = []

    class RefusingSys:
        def __getattr__(self, name):
            return getattr(sys, name)

        def __setattr__(self, name, value):
            if name == "stderr" and value is not streams[1]:
                raise refused
            if name == "stdout" and value is streams[0] and restore_fails:
                raise stuck
            if value is not streams[0]:
                devnulls.append(value)
            setattr(sys, name, value)

    monkeypatch.setattr(shared, "sys", RefusingSys())
    with pytest.raises(Exception) as info:
        with shared.ignore_prints(stdout=True, stderr=True):
            pytest.fail("the block ran")
    if restore_fails:
        devnulls[0].close()  # the failed restore stopped before closing it
        assert info.value is stuck and info.value.__context__ is refused
    else:
        assert info.value is refused and info.value.__context__ is None
        assert (sys.stdout, sys.stderr) == streams and devnulls[0].closed


def test_a_block_dropped_without_leaving_still_restores():
    streams = sys.stdout, sys.stderr
    manager = shared.ignore_prints(stderr=True)
    manager.__enter__()
    assert sys.stdout is not streams[0]
    del manager
    gc.collect()
    assert (sys.stdout, sys.stderr) == streams


def test_ignore_prints_works_as_a_decorator(capsys):
    @shared.ignore_prints()
    def noisy(x):
        print("hidden")
        return x * 2

    assert noisy(2) == 4 and noisy(3) == 6
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# cli_environment
# ---------------------------------------------------------------------------


def test_cli_environment_resolves_the_fabkit_first_and_silences_warnings(tessaly, logger, capsys):
    streams = sys.stdout, sys.stderr
    filters = warnings.filters[:]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with shared.cli_environment(no_stdout=True, no_stderr=False):
            assert tessaly == [streams]  # called before anything was replaced
            print("hidden")
            warnings.warn("dropped", UserWarning, stacklevel=1)
        warnings.warn("kept", UserWarning, stacklevel=1)
    assert [str(w.message) for w in seen] == ["kept"]
    assert warnings.filters == filters and (sys.stdout, sys.stderr) == streams
    assert capsys.readouterr().out == "" and logger.calls == []


@pytest.mark.parametrize(
    "no_stdout, no_stderr, stderr_is_real",
    [(False, False, True), (True, False, True), (False, True, False), (1, [1], False)],
)
def test_ordinary_failure_is_logged_and_becomes_exit_1(tessaly, logger, no_stdout, no_stderr, stderr_is_real):
    streams = sys.stdout, sys.stderr
    filters = warnings.filters[:]
    error = ValueError("bad input")
    with pytest.raises(typer.Exit) as info:
        with shared.cli_environment(no_stdout=no_stdout, no_stderr=no_stderr):
            raise error
    assert info.value.exit_code == 1
    assert info.value.__cause__ is error
    ((level, text, file, closed_when_logged),) = logger.calls
    assert (level, text, closed_when_logged) == ("error", "bad input", False)
    if stderr_is_real:
        assert file is streams[1]
    else:
        assert file.name == shared.os.devnull and file.closed
    assert (sys.stdout, sys.stderr) == streams and warnings.filters == filters


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_non_exception_failures_pass_unchanged(tessaly, logger, exc_type):
    streams = sys.stdout, sys.stderr
    filters = warnings.filters[:]
    raised = exc_type()
    with pytest.raises(exc_type) as info:
        with shared.cli_environment(no_stdout=True, no_stderr=True):
            raise raised
    assert info.value is raised and logger.calls == []
    assert (sys.stdout, sys.stderr) == streams and warnings.filters == filters


def test_fabkit_failure_reaches_the_caller_raw(monkeypatch, logger):
    streams = sys.stdout, sys.stderr
    filters = warnings.filters[:]
    failure = ImportError("no fabkit")
    ran = []

    def get_tessaly():
        raise failure

    monkeypatch.setattr(shared, "get_tessaly", get_tessaly)
    with pytest.raises(ImportError) as info:
        with shared.cli_environment(no_stdout=True, no_stderr=True):
            ran.append(True)
    assert info.value is failure and info.value.__cause__ is None
    assert ran == [] and logger.calls == []
    assert (sys.stdout, sys.stderr) == streams and warnings.filters == filters


def test_failing_logger_wins_and_everything_is_restored(monkeypatch, tessaly):
    streams = sys.stdout, sys.stderr
    broken = RecordingLogger(fail_with=OSError("log down"))
    monkeypatch.setattr(shared, "log", lambda: broken)
    filters = warnings.filters[:]
    with pytest.raises(OSError, match="log down") as info:
        with shared.cli_environment(no_stdout=True, no_stderr=True):
            raise ValueError("bad")
    assert isinstance(info.value.__context__, ValueError)
    assert (sys.stdout, sys.stderr) == streams and warnings.filters == filters


@pytest.mark.parametrize("options", [{}, {"no_stdout": True}, {"no_stderr": True}])
def test_both_options_are_required(tessaly, options):
    with pytest.raises(TypeError):
        shared.cli_environment(**options)
    assert tessaly == []


@pytest.mark.parametrize(
    "raised, tail",
    [
        (None, []),
        (ValueError("bad"), ["log bad", "Exit(1)"]),
        (KeyboardInterrupt(), []),
    ],
    ids=["normal", "failure", "interrupt"],
)
def test_cli_environment_order_of_effects(monkeypatch, raised, tail):
    events = []

    class Manager:
        def __init__(self, name):
            self.name = name

        def __enter__(self):
            events.append(f"enter {self.name}")

        def __exit__(self, *exc_info):
            events.append(f"exit {self.name}")

    class Exit(Exception):
        def __init__(self, code):
            events.append(f"Exit({code})")

    class Log:
        def error(self, text, file=None):
            events.append(f"log {text}")

    fake_warnings = type("W", (), {})()
    fake_warnings.catch_warnings = lambda: Manager("catch_warnings")
    fake_warnings.filterwarnings = lambda action: events.append(f"filterwarnings {action}")
    monkeypatch.setattr(shared, "warnings", fake_warnings)
    monkeypatch.setattr(shared, "ignore_prints", lambda **options: Manager(f"ignore_prints {options}"))
    monkeypatch.setattr(shared, "get_tessaly", lambda: events.append("get_tessaly"))
    monkeypatch.setattr(shared, "log", Log)
    monkeypatch.setattr(shared, "typer", type("T", (), {"Exit": Exit}))

    with pytest.raises(BaseException) if raised else contextlib.nullcontext():
        with shared.cli_environment(no_stdout=True, no_stderr=0):
            events.append("body")
            if raised:
                raise raised
    ignore = "ignore_prints {'stdout': True, 'stderr': 0}"
    assert events == [
        "get_tessaly", "enter catch_warnings", f"enter {ignore}", "filterwarnings ignore", "body",
        *tail, f"exit {ignore}", "exit catch_warnings",
    ]  # fmt: skip


def raise_here(error):
    raise error


@pytest.mark.parametrize("where", ["cli_environment setup", "print_to_file write"])
def test_a_failure_inside_reaches_managers_and_caller_with_its_traceback(monkeypatch, tessaly, where):
    error = OSError("inner")
    seen = []

    class Manager:
        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            seen.append(exc_info)

        def write(self, value):
            raise_here(error)

    class Target:
        def __init__(self, path):
            self.parent = type("Parent", (), {"mkdir": lambda self, **options: None})()

        def open(self, mode):
            return Manager()

    if where == "print_to_file write":
        monkeypatch.setattr(shared, "Path", Target)
        with pytest.raises(OSError) as info:
            shared.print_to_file("out.txt", "x")
    else:
        fake_warnings = type("W", (), {"catch_warnings": Manager, "filterwarnings": lambda action: raise_here(error)})
        monkeypatch.setattr(shared, "warnings", fake_warnings)
        monkeypatch.setattr(shared, "ignore_prints", lambda **options: Manager())
        with pytest.raises(OSError) as info:
            with shared.cli_environment(no_stdout=False, no_stderr=False):
                pytest.fail("the body ran")
    assert info.value is error
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "raise_here"
    assert seen and all(exc_info[:2] == (OSError, error) for exc_info in seen)
    assert all(traceback.extract_tb(exc_info[2])[-1].name == "raise_here" for exc_info in seen)


def test_real_logger_writes_the_message_to_the_stream(tessaly, capsys):
    with pytest.raises(typer.Exit):
        with shared.cli_environment(no_stdout=False, no_stderr=False):
            raise RuntimeError("disk full")
    assert capsys.readouterr().err == "disk full\n"


# ---------------------------------------------------------------------------
# print_to_file
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("path, out, err", [("stdout", "abc", ""), ("stderr", "", "abc")])
def test_print_to_stream(capsys, path, out, err):
    assert shared.print_to_file(path, "abc") is None
    assert capsys.readouterr() == (out, err)


def test_print_to_stdout_inside_ignore_prints_goes_nowhere(capsys):
    with shared.ignore_prints():
        shared.print_to_file("stdout", "abc")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("path", ["STDOUT", "Stderr", "stdout.txt", "a/b/c/out.txt", "stdout/x"])
def test_print_to_file_path(tmp_path, monkeypatch, capsys, path):
    monkeypatch.chdir(tmp_path)
    shared.print_to_file(path, "first line\nsecond")
    shared.print_to_file(path, "é\n")  # an existing file is replaced
    assert (tmp_path / path).read_text() == "é\n"
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "path, value, message",
    [
        (None, "x", "Argument 'path' has incorrect type (expected str, got NoneType)"),
        (b"stdout", "x", "Argument 'path' has incorrect type (expected str, got bytes)"),
        ("stdout", 3, "Argument 'value' has incorrect type (expected str, got int)"),
        ("stdout", None, "Argument 'value' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_print_to_file_argument_types(capsys, path, value, message):
    with pytest.raises(TypeError) as info:
        shared.print_to_file(path, value)
    assert str(info.value) == message
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "setup, target, error",
    [
        (lambda root: (root / "d").mkdir(), "d", IsADirectoryError),
        (lambda root: (root / "f").write_text(""), "f/out.txt", FileExistsError),
        (lambda root: (root / "f").write_text(""), "f/sub/out.txt", NotADirectoryError),
    ],
)
def test_print_to_file_filesystem_errors_propagate(tmp_path, setup, target, error):
    setup(tmp_path)
    with pytest.raises(error):
        shared.print_to_file(str(tmp_path / target), "x")


# ---------------------------------------------------------------------------
# try_func
# ---------------------------------------------------------------------------


def load(path, *, mode="r"):
    """Load a thing."""
    raise ValueError("no file")


def fine(a, b=1, **kw):
    return (a, b, kw)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda f: shared.try_func(f), None),
        (lambda f: shared.try_func(f, default=0), 0),
        (lambda f: shared.try_func(f, default=0, default_factory=list), []),
        (lambda f: shared.try_func()(f), None),
        (lambda f: shared.try_func(default="x")(f), "x"),
        (lambda f: shared.try_func(default_factory=dict)(f), {}),
    ],
    ids=["plain", "default", "factory-wins", "bare-factory", "factory-default", "factory-dict"],
)
def test_try_func_turns_failures_into_defaults(debug_log, make, expected):
    wrapped = make(load)
    assert wrapped("x", mode="w") == expected
    assert log_messages(debug_log, logging.DEBUG) == ["Error executing 'load': no file"]
    assert make(fine)(1, b=2, c=3) == (1, 2, {"c": 3})


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize(
    "options", [{}, {"default": 0}, {"default": 0, "default_factory": list}], ids=["plain", "default", "factory"]
)
def test_try_func_lets_non_exception_failures_through(debug_log, exc_type, options):
    raised = exc_type()

    def interrupted():
        raise raised

    with pytest.raises(exc_type) as info:
        shared.try_func(interrupted, **options)()
    assert info.value is raised and log_messages(debug_log, logging.DEBUG) == []


def test_default_factory_gives_a_fresh_value_per_failure_and_default_the_same_object():
    sentinel = object()
    fresh = shared.try_func(default_factory=dict)(load)
    same = shared.try_func(load, default=sentinel)
    first, second = fresh("x"), fresh("x")
    assert first == second == {} and first is not second
    assert same("x") is sentinel and same("x") is sentinel


def test_try_func_wrapper_carries_the_wrapped_function_metadata():
    wrapped = shared.try_func(load)
    assert wrapped.__name__ == "load" and wrapped.__qualname__ == "load"
    assert wrapped.__doc__ == "Load a thing." and wrapped.__module__ == __name__
    assert wrapped.__wrapped__ is load
    assert str(inspect.signature(wrapped)) == "(path, *, mode='r')"
    assert isinstance(shared.try_func(default=1), functools.partial)


def test_try_func_wrapper_binds_as_a_method():
    class Box:
        value = 5

        @shared.try_func(default=-1)
        def get(self, offset):
            return self.value + offset

    box = Box()
    assert box.get(1) == 6 and box.get("x") == -1
    assert Box.get(box, 2) == 7


@pytest.mark.parametrize(
    "func, options, error",
    [
        (functools.partial(load, "x"), {}, AttributeError),  # no __name__ to put in the message
        (functools.partial(load, "x"), {"default": 1}, AttributeError),
        (load, {"default_factory": lambda: 1 / 0}, ZeroDivisionError),
    ],
)
def test_failures_of_the_fallback_itself_reach_the_caller(func, options, error):
    args = ("x",) if func is load else ()
    with pytest.raises(error) as info:
        shared.try_func(func, **options)(*args)
    assert isinstance(info.value.__context__, ValueError)


def test_a_failing_logger_reaches_the_caller(logger, monkeypatch):
    monkeypatch.setattr(logger, "debug", lambda text: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        shared.try_func(load)("x")


# ---------------------------------------------------------------------------
# extract_function_arguments
# ---------------------------------------------------------------------------


class Unencodable:
    def __repr__(self):
        return "Unencodable()"


SELF_LIST: list = []
SELF_LIST.append(SELF_LIST)
PARTIAL = functools.partial(max, 1)


def sig_mixed(a, b=1, *args, c=None, d=print, **kw): ...
def sig_lambda(f=lambda x: x): ...
def sig_class(t=Unencodable, u=dict): ...
def sig_partial(p=PARTIAL): ...
def sig_set(s={1}, o=Unencodable()): ...
def sig_containers(t=(1, "a"), li=[1, [2]], m={"k": None}): ...
def sig_self(x=SELF_LIST): ...
def sig_positional_only(a, /, b=2.5, *, c): ...


@pytest.mark.parametrize(
    "func, expected",
    [
        (sig_mixed, {"a": None, "b": 1, "c": None, "d": "print"}),
        (sig_lambda, {"f": "<lambda>"}),
        (sig_class, {"t": "Unencodable", "u": "dict"}),
        (sig_partial, {"p": repr(PARTIAL)}),
        (sig_set, {"s": "{1}", "o": "Unencodable()"}),
        (sig_self, {"x": repr(SELF_LIST)}),
        (sig_positional_only, {"a": None, "b": 2.5, "c": None}),
        (lambda: None, {}),
    ],
    ids=["mixed", "lambda", "class", "partial", "unencodable", "self-containing", "kinds", "no-params"],
)
def test_extract_function_arguments(func, expected):
    result = shared.extract_function_arguments(func)
    assert result == expected
    assert list(result) == list(expected)


def test_encodable_containers_are_kept_as_the_objects_themselves():
    result = shared.extract_function_arguments(sig_containers)
    params = inspect.signature(sig_containers).parameters
    assert all(result[name] is params[name].default for name in ("t", "li", "m"))


def test_nan_default_stays_a_float_nan():
    def f(x=math.nan): ...

    (value,) = shared.extract_function_arguments(f).values()
    assert isinstance(value, float) and math.isnan(value)


@pytest.mark.parametrize("func", [3, None, "text"])
def test_extract_function_arguments_failure_gives_a_new_empty_dict(debug_log, func):
    first = shared.extract_function_arguments(func)
    second = shared.extract_function_arguments(func)
    assert first == second == {} and first is not second
    messages = log_messages(debug_log, logging.DEBUG)
    assert len(messages) == 2
    assert messages[0].startswith("Error executing 'extract_function_arguments': ")


@pytest.mark.parametrize(
    "swallow",
    [lambda: shared.try_func(load)("x"), lambda: shared.extract_function_arguments(sig_set)],
    ids=["try_func", "encoder-rejection"],
)
def test_a_swallowed_failure_leaves_no_handled_exception_behind(swallow):
    def steps():
        swallow()
        yield
        yield sys.exc_info()[1]

    gen = steps()
    try:
        raise KeyError("outer")
    except KeyError:
        next(gen)  # runs while the caller handles its own exception
    assert next(gen) is None


# ---------------------------------------------------------------------------
# merge_rdb_strings
# ---------------------------------------------------------------------------


@pytest.fixture
def make_rdb(tmp_path):
    """Builds a report database with KLayout and returns its XML text."""
    count = 0

    def make(cells, categories, items=()):
        nonlocal count
        count += 1
        rdb = krdb.ReportDatabase(f"db{count}")
        made_cells = {name: rdb.create_cell(name) for name in cells}
        made_categories = {}
        for name in categories:
            parent, _, child = name.rpartition("/")
            made_categories[name] = (
                rdb.create_category(made_categories[parent], child) if parent else rdb.create_category(name)
            )
        for cell, category, text in items:
            item = rdb.create_item(made_cells[cell].rdb_id(), made_categories[category].rdb_id())
            item.add_value(text)
            item.add_value(kdb.DBox(0, 0, 1, 1))
        path = tmp_path / f"db{count}.lyrdb"
        rdb.save(str(path))
        return path.read_text(encoding="utf-8")

    return make


def load_rdb(tmp_path, text: str) -> krdb.ReportDatabase:
    path = tmp_path / "merged.lyrdb"
    path.write_text(text, encoding="utf-8")
    rdb = krdb.ReportDatabase("merged")
    rdb.load(str(path))
    return rdb


def all_categories(categories):
    for category in categories:
        yield category
        yield from all_categories(category.each_sub_category())


def summary(rdb: krdb.ReportDatabase):
    cells = sorted(c.name() for c in rdb.each_cell())
    categories = sorted(c.path() for c in all_categories(rdb.each_category()))
    items = sorted(
        (
            rdb.cell_by_id(i.cell_id()).name(),
            rdb.category_by_id(i.category_id()).path(),
            i.each_value().__next__().string(),
        )
        for i in rdb.each_item()
    )
    return cells, categories, items


def test_merge_of_distinct_databases_loads_back_in_klayout(tmp_path, make_rdb):
    first = make_rdb(["TOP", "ring"], ["missing"], [("TOP", "missing", "a")])
    second = make_rdb(["TOP", "mzi"], ["missing", "unknown"], [("mzi", "unknown", "b"), ("TOP", "missing", "c")])
    merged = shared.merge_rdb_strings(first, second)
    cells, categories, items = summary(load_rdb(tmp_path, merged))
    assert categories == ["missing", "unknown"]
    assert cells == ["TOP", "mzi", "ring"]
    names = [c.findtext("name") for c in ET.fromstring(merged).find("cells")]
    assert names == ["TOP", "ring", "mzi"]
    assert items == [("TOP", "missing", "a"), ("TOP", "missing", "c"), ("mzi", "unknown", "b")]


def test_identical_texts_double_items_only(tmp_path, make_rdb):
    text = make_rdb(["TOP"], ["missing", "missing/sub"], [("TOP", "missing", "a"), ("TOP", "missing/sub", "b")])
    merged = shared.merge_rdb_strings(text, text, text)
    cells, categories, items = summary(load_rdb(tmp_path, merged))
    assert cells == ["TOP"] and categories == ["missing", "missing.sub"]
    assert len(items) == 6
    root = ET.fromstring(merged)
    # the nested container inside a category is not the one merged into
    assert len(root.find("categories")) == 1 and len(root.find("categories/category/categories")) == 1


def test_single_text_is_reserialised_without_declaration_or_comments():
    text = '<?xml version="1.0" encoding="utf-8"?>\n<!-- made by hand -->\n<report-database><cells><cell a="1" >\u00e9</cell></cells></report-database>'
    assert (
        shared.merge_rdb_strings(text) == '<report-database><cells><cell a="1">\u00e9</cell></cells></report-database>'
    )


def doc(cells="", categories="", items=""):
    containers = (("categories", categories), ("cells", cells), ("items", items))
    # written the way the serialiser writes them, so outputs compare as text
    parts = [f"<{tag}>{body}</{tag}>" if body else f"<{tag} />" for tag, body in containers if body is not None]
    return "<report-database>" + "".join(parts) + "</report-database>"


@pytest.mark.parametrize(
    "texts, expected",
    [
        # a cell of the second and third text is added once, from the second
        (
            [
                doc(cells="<cell>A</cell>"),
                doc(cells='<cell>B</cell><cell n="2">C</cell>'),
                doc(cells='<cell n="2">C</cell><cell>D</cell>'),
            ],
            doc(cells='<cell>A</cell><cell>B</cell><cell n="2">C</cell><cell>D</cell>'),
        ),
        # identity includes the text after the element
        ([doc(cells="<cell>A</cell> "), doc(cells="<cell>A</cell>")], doc(cells="<cell>A</cell> <cell>A</cell>")),
        # no items container in the base: later items are dropped
        (
            [
                doc(items=None, categories="<category>k</category>"),
                doc(categories="<category>j</category>", items="<item>1</item>"),
            ],
            doc(items=None, categories="<category>k</category><category>j</category>"),
        ),
        # containers missing in a later document contribute nothing
        ([doc(items="<item>1</item>"), "<report-database/>"], doc(items="<item>1</item>")),
        # containers are found anywhere below the root
        (
            ["<r><x><items><item>1</item></items></x></r>", "<r><items><item>2</item></items></r>"],
            "<r><x><items><item>1</item><item>2</item></items></x></r>",
        ),
    ],
    ids=["first-occurrence", "tail", "no-base-items", "missing-later", "deep"],
)
def test_merge_rules(texts, expected):
    assert shared.merge_rdb_strings(*texts) == expected


def test_non_ascii_text_appears_as_itself(make_rdb):
    merged = shared.merge_rdb_strings(make_rdb(["TOP"], ["caf\u00e9"]), make_rdb(["TOP"], ["\u00fcber"]))
    assert "<name>caf\u00e9</name>" in merged and "<name>\u00fcber</name>" in merged
    assert not merged.startswith("<?xml")


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((), {}, IndexError),
        (("<report-database>",), {}, ET.ParseError),
        ((doc(), "not xml"), {}, ET.ParseError),
        ((doc(),), {"other": doc()}, TypeError),
    ],
)
def test_merge_failures(args, kwargs, error):
    with pytest.raises(error):
        shared.merge_rdb_strings(*args, **kwargs)


def test_no_text_is_an_index_error_with_the_usual_message():
    with pytest.raises(IndexError, match=r"^tuple index out of range$"):
        shared.merge_rdb_strings()


# ---------------------------------------------------------------------------
# none
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("value", [1, "text", None, object(), ValueError("x"), [1, 2]])
def test_none_serializes_everything_as_none(value):
    assert shared.none(value) is None
    assert shared.none(_=value) is None


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"value": 1})])
def test_none_takes_exactly_one_argument(args, kwargs):
    with pytest.raises(TypeError):
        shared.none(*args, **kwargs)
