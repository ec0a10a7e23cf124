"""Error and warning reports: buffering, batching and posting to a log intake."""

from __future__ import annotations

import http.server
import inspect
import json
import logging
import os
import platform
import pydoc
import socket
import sys
import threading
import time
import types

import httpx
import pytest
from conftest import Mapping, Text, run_python, wait_until

import vantorix
from vantorix.core import faultbeacon as fb

URL_VAR = "VTX_LOG_INTAKE_URL"
TOKEN_VAR = "VTX_LOG_INTAKE_TOKEN"
TOKEN = "tst" + "0123456789abcdef" * 2
QUERY = f"dd-api-key={TOKEN}&ddsource=python&service=vantorix-server"
WAIT = 30  # upper bound for waiting on a peer; never reached when things work

# The interpreter ends a daemon thread that wakes up during finalization by
# unwinding its stack; the address sanitizer's runtime aborts on that unwind
# through instrumented frames, whatever those frames do.
ends_daemon_threads = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer runtime cannot follow a thread ended by the interpreter",
)


class Intake:
    """An HTTP log intake on 127.0.0.1 that records every request it reads.

    `mode` says how it answers: "accept" (202), "error" (500) or "drop" (reads
    the request, then closes the connection without an answer).
    """

    def __init__(self):
        self.mode = "accept"
        self.requests = []  # dicts: target (path and query), headers, body (parsed JSON)
        self.changed = threading.Condition()
        intake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                raw = self.rfile.read(length)
                mode = intake.mode
                with intake.changed:
                    intake.requests.append(
                        {
                            "target": self.path,
                            "headers": dict(self.headers.items()),
                            "body": json.loads(raw),
                        }
                    )
                    intake.changed.notify_all()
                if mode == "drop":
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                self.send_response(202 if mode == "accept" else 500)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/api/v2/logs"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def entries(self):
        with self.changed:
            return [entry for request in self.requests for entry in request["body"]]

    def wait_for_entries(self, count):
        with self.changed:
            self.changed.wait_for(lambda: sum(len(r["body"]) for r in self.requests) >= count, timeout=WAIT)
        return self.entries()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def stop_timer_threads():
    for thread in threading.enumerate():
        if isinstance(thread, threading.Timer):
            thread.cancel()
            thread.join(WAIT)


@pytest.fixture
def beacon(monkeypatch):
    """The module, disabled, with an empty buffer and no intake configured."""
    monkeypatch.delenv(URL_VAR, raising=False)
    monkeypatch.delenv(TOKEN_VAR, raising=False)
    # init() sets both for the process; put back what the module had
    monkeypatch.setattr(fb, "_env", fb._env)
    monkeypatch.setattr(fb, "_version", fb._version)
    fb._enabled = False
    fb._stop_periodic_flush()
    stop_timer_threads()
    fb._buffer.clear()
    yield fb
    fb._enabled = False
    fb._stop_periodic_flush()
    stop_timer_threads()
    fb._buffer.clear()


@pytest.fixture
def intake(beacon, monkeypatch):
    """A recording intake, configured for the module (picked up by init())."""
    server = Intake()
    monkeypatch.setenv(URL_VAR, server.url)
    monkeypatch.setenv(TOKEN_VAR, TOKEN)
    yield server
    server.close()


def fill(count, start=0, prefix="w"):
    for i in range(start, start + count):
        fb.track_warning(f"{prefix}{i}")


def messages(entries):
    return [entry["message"] for entry in entries]


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_fresh_import_binds_names_and_starts_nothing():
    result = run_python(
        """
        import sys, threading
        from vantorix.core import faultbeacon as fb
        state = [fb._enabled, fb._env, fb._version, fb._buffer, fb._flush_timer]
        print(repr(state))
        print(type(fb._buffer_lock) is type(threading.Lock()))
        print(threading.active_count(), "vantorix.settings" in sys.modules, hasattr(fb, "__all__"))
        print([fb.SERVICE, fb.SOURCE, fb.FLUSH_INTERVAL_S, fb.MAX_BUFFER_SIZE, fb.MAX_PAYLOAD_ITEMS])
        print(fb.httpx.__name__, fb.platform.__name__, fb.socket.__name__, fb.sys.__name__,
              fb.threading.__name__, fb.traceback.__name__, fb.Any)
        print(hasattr(fb, "CLIENT_TOKEN"), hasattr(fb, "INTAKE_URL"))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[False, 'unknown', '', [], None]",
        "True",
        "1 False False",
        "['vantorix-server', 'python', 10, 50, 50]",
        "httpx platform socket sys threading traceback typing.Any",
        "False False",
    ]
    assert result.stderr == ""


@pytest.mark.parametrize(
    "blocked, error",
    [
        ("httpx", "ModuleNotFoundError: import of httpx halted; None in sys.modules"),
        ("socket", "ModuleNotFoundError: import of socket halted; None in sys.modules"),
    ],
)
def test_import_failure_reaches_the_importer_as_itself(blocked, error):
    result = run_python(
        f"""
        import sys
        sys.modules[{blocked!r}] = None
        try:
            from vantorix.core import faultbeacon
        except BaseException as failure:
            print(type(failure).__name__ + ": " + str(failure))
        print("vantorix.core.faultbeacon" in sys.modules)
        del sys.modules[{blocked!r}]
        from vantorix.core import faultbeacon
        print(faultbeacon.SERVICE)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [error, "False", "vantorix-server"]


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("init", "()", "Initialize Faultbeacon error tracking."),
        ("shutdown", "()", "Shut down Faultbeacon error tracking, flushing remaining events."),
        ("track_error", "(error, context=None)", "Track an error with Faultbeacon."),
        ("track_warning", "(message, context=None)", "Track a warning with Faultbeacon."),
        ("_resolve_environment", "()", None),
        ("_normalize_error", "(error)", None),
        ("_now_ms", "()", None),
        ("_enqueue", "(entry)", None),
        ("_flush", "()", None),
        ("_start_periodic_flush", "()", None),
        ("_stop_periodic_flush", "()", None),
    ],
)
def test_functions_signatures_and_docstrings(name, signature, doc):
    func = getattr(fb, name)
    assert str(inspect.signature(func)) == signature
    assert func.__doc__ == doc
    assert func.__name__ == name


def test_module_docstring():
    assert fb.__doc__.startswith("Faultbeacon error tracking via HTTP Logs Intake API.\n")
    assert "client token" in fb.__doc__


def test_arguments_by_keyword(beacon):
    beacon.init()
    beacon.track_warning(message="m", context={"a": 1})
    beacon.track_error(error="e", context=None)
    beacon._enqueue(entry={"message": "x"})
    assert messages(beacon._buffer) == ["m", "e", "x"]
    assert beacon._buffer[0]["context"]["a"] == 1


# ---------------------------------------------------------------------------
# Argument checks and the disabled state
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("enabled", [False, True], ids=["disabled", "enabled"])
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: fb.track_warning(None), "Argument 'message' has incorrect type (expected str, got NoneType)"),
        (lambda: fb.track_warning(Text("x")), "Argument 'message' has incorrect type (expected str, got Text)"),
        (lambda: fb.track_warning(b"x"), "Argument 'message' has incorrect type (expected str, got bytes)"),
        (lambda: fb.track_warning("x", []), "Argument 'context' has incorrect type (expected dict, got list)"),
        (lambda: fb.track_warning(1, []), "Argument 'message' has incorrect type (expected str, got int)"),
        (
            lambda: fb.track_warning("x", Mapping(a=1)),
            "Argument 'context' has incorrect type (expected dict, got Mapping)",
        ),
        (lambda: fb.track_error("x", "ctx"), "Argument 'context' has incorrect type (expected dict, got str)"),
        (
            lambda: fb.track_error(ValueError(), Mapping()),
            "Argument 'context' has incorrect type (expected dict, got Mapping)",
        ),
        (lambda: fb._enqueue([]), "Argument 'entry' has incorrect type (expected dict, got list)"),
        (lambda: fb._enqueue(Mapping()), "Argument 'entry' has incorrect type (expected dict, got Mapping)"),
        (lambda: fb._enqueue(None), "Argument 'entry' has incorrect type (expected dict, got NoneType)"),
    ],
)
def test_wrong_argument_types_raise_before_anything_happens(beacon, enabled, call, message):
    if enabled:
        beacon.init()
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert beacon._buffer == []


@pytest.mark.parametrize("phase", ["before init", "after shutdown"])
@pytest.mark.parametrize(
    "call",
    [
        lambda: fb.track_warning("w"),
        lambda: fb.track_warning("w", {"k": 1}),
        lambda: fb.track_error(ValueError("e")),
        lambda: fb.track_error("e", {"k": object()}),
    ],
)
def test_tracking_while_disabled_does_nothing(beacon, phase, call):
    if phase == "after shutdown":
        beacon.init()
        beacon.shutdown()
    assert call() is None
    assert beacon._buffer == []


# ---------------------------------------------------------------------------
# Entries
# ---------------------------------------------------------------------------


def raised_and_caught():
    def inner():
        raise KeyError("inner")

    try:
        try:
            inner()
        except KeyError as cause:
            raise RuntimeError("outer") from cause
    except RuntimeError as error:
        return error


class Custom(Exception):
    pass


@pytest.mark.parametrize(
    "error, kind, message, stack",
    [
        ("", "Error", "", ""),
        ("plain text", "Error", "plain text", ""),
        (Text("sub text"), "Error", "sub text", ""),
        (ValueError(), "ValueError", "", "ValueError\n"),
        (Custom("bad", 2), "Custom", "('bad', 2)", "test_faultbeacon.Custom: ('bad', 2)\n"),
        (KeyboardInterrupt(), "Error", "", ""),
        (SystemExit(3), "Error", "3", ""),
        (42, "Error", "42", ""),
        (None, "Error", "None", ""),
    ],
)
def test_normalize_error(error, kind, message, stack):
    normalized = fb._normalize_error(error)
    assert normalized == {"kind": kind, "message": message, "stack": stack}
    assert list(normalized) == ["kind", "message", "stack"]
    if isinstance(error, str):
        assert normalized["message"] is error  # the text itself


def test_normalize_raised_exception_keeps_traceback_and_chain():
    stack = fb._normalize_error(raised_and_caught())["stack"]
    assert stack.startswith("Traceback (most recent call last):\n")
    assert "in inner" in stack and "KeyError: 'inner'" in stack
    assert "The above exception was the direct cause of the following exception" in stack
    assert stack.endswith("RuntimeError: outer\n")


@pytest.fixture
def fixed_clock(beacon, monkeypatch):
    monkeypatch.setattr(beacon, "_now_ms", lambda: 1_700_000_000_123)
    monkeypatch.setattr(beacon, "_resolve_environment", lambda: "staging")
    beacon.init()
    return beacon


def common_fields(status):
    return {
        "status": status,
        "service": "vantorix-server",
        "ddsource": "python",
        "ddtags": f"env:staging,version:{vantorix.__version__}",
        "hostname": "vtx-server-" + socket.gethostname(),
        "date": 1_700_000_000_123,
    }


@pytest.mark.parametrize(
    "error, message, error_object",
    [
        ("", "Unknown error", {"kind": "Error", "message": "", "stack": ""}),
        (ValueError(), "Unknown error", {"kind": "ValueError", "message": "", "stack": "ValueError\n"}),
        (ValueError("v"), "v", {"kind": "ValueError", "message": "v", "stack": "ValueError: v\n"}),
        (KeyboardInterrupt(), "Unknown error", {"kind": "Error", "message": "", "stack": ""}),
        (7, "7", {"kind": "Error", "message": "7", "stack": ""}),
    ],
)
def test_error_entry(fixed_clock, error, message, error_object):
    fixed_clock.track_error(error)
    [entry] = fixed_clock._buffer
    assert list(entry) == [
        "message",
        "status",
        "service",
        "ddsource",
        "ddtags",
        "hostname",
        "date",
        "error",
        "context",
    ]
    assert entry == {
        "message": message,
        **common_fields("error"),
        "error": error_object,
        "context": {
            "server_version": vantorix.__version__,
            "python_version": platform.python_version(),
            "os_platform": sys.platform,
            "os_release": platform.release(),
        },
    }


@pytest.mark.parametrize("message", ["", "disk almost full", "ünïcödé ✓"])
def test_warning_entry(fixed_clock, message):
    fixed_clock.track_warning(message)
    [entry] = fixed_clock._buffer
    assert list(entry) == ["message", "status", "service", "ddsource", "ddtags", "hostname", "date", "context"]
    assert entry == {
        "message": message,
        **common_fields("warn"),
        "context": {"server_version": vantorix.__version__, "python_version": platform.python_version()},
    }


@pytest.mark.parametrize(
    "track, context, expected",
    [
        (fb.track_error, None, {"server_version": "V", "python_version": "P", "os_platform": "S", "os_release": "R"}),
        (fb.track_error, {}, {"server_version": "V", "python_version": "P", "os_platform": "S", "os_release": "R"}),
        (
            fb.track_error,
            {"server_version": "mine", "job": 4},
            {"server_version": "mine", "python_version": "P", "os_platform": "S", "os_release": "R", "job": 4},
        ),
        (
            fb.track_error,
            {"job": [4], "os_release": None},
            {"server_version": "V", "python_version": "P", "os_platform": "S", "os_release": None, "job": [4]},
        ),
        (fb.track_warning, None, {"server_version": "V", "python_version": "P"}),
        (fb.track_warning, {}, {"server_version": "V", "python_version": "P"}),
        (
            fb.track_warning,
            {"job": 4, "python_version": "2.7", "os_platform": "plan9"},
            {"server_version": "V", "python_version": "2.7", "job": 4, "os_platform": "plan9"},
        ),
    ],
)
def test_callers_context_follows_the_base_keys(fixed_clock, monkeypatch, track, context, expected):
    monkeypatch.setattr(fixed_clock, "_version", "V")
    monkeypatch.setattr(fixed_clock, "platform", types.SimpleNamespace(python_version=lambda: "P", release=lambda: "R"))
    monkeypatch.setattr(fixed_clock, "sys", types.SimpleNamespace(platform="S"))
    given = None if context is None else dict(context)
    track("x", context)
    [entry] = fixed_clock._buffer
    assert list(entry["context"].items()) == list(expected.items())  # order too
    assert context == given  # the caller's dict is left alone


def test_time_host_and_platform_are_read_at_every_call(fixed_clock, monkeypatch):
    fixed_clock.track_warning("first")
    monkeypatch.setattr(fixed_clock, "_now_ms", lambda: 5)
    monkeypatch.setattr(fixed_clock, "socket", types.SimpleNamespace(gethostname=lambda: "elsewhere"))
    monkeypatch.setattr(
        fixed_clock, "platform", types.SimpleNamespace(python_version=lambda: "9.9", release=lambda: "r")
    )
    fixed_clock.track_error("second")
    first, second = fixed_clock._buffer
    assert first["date"] == 1_700_000_000_123 and second["date"] == 5
    assert second["hostname"] == "vtx-server-elsewhere"
    assert second["context"]["python_version"] == "9.9" and second["context"]["os_release"] == "r"


def test_now_ms_is_whole_milliseconds(monkeypatch):
    monkeypatch.setattr("time.time", lambda: 1234.5678)
    assert fb._now_ms() == 1234567
    monkeypatch.setattr("time.time", lambda: -0.0019)
    assert fb._now_ms() == -1  # truncated toward zero


def test_building_failure_reaches_the_caller_and_enqueues_nothing(beacon):
    class Broken(Exception):
        def __str__(self):
            raise LookupError("no text")

    beacon.init()
    with pytest.raises(LookupError, match="no text"):
        beacon.track_error(Broken())
    assert beacon._buffer == []


# ---------------------------------------------------------------------------
# Environment
# ---------------------------------------------------------------------------


def settings_module(settings=None, fail=None):
    module = types.ModuleType("vantorix.settings")

    def get_settings():
        if fail:
            raise fail
        return settings

    module.get_settings = get_settings
    return module


@pytest.mark.parametrize(
    "settings, environment",
    [
        ({}, "production"),
        ({"api": {}}, "production"),
        ({"api": {"host": "https://app.vantorix.io"}}, "production"),
        ({"api": {"host": "https://api.vantorix.io/v1"}}, "production"),
        ({"api": {"host": "https://dev.vantorix.io"}}, "development"),
        ({"api": {"host": "https://api.dev.vantorix.io"}}, "development"),
        ({"api": {"host": "https://demo.vantorix.io"}}, "staging"),
        ({"api": {"host": "https://trial.vantorix.io"}}, "trial"),
        ({"api": {"host": "https://DEV.Vantorix.IO:8443/x"}}, "development"),
        ({"api": {"host": "https://user:pw@trial.vantorix.io"}}, "trial"),
        ({"api": {"host": "trial.vantorix.io"}}, "unknown"),
        ({"api": {"host": "https://example.org"}}, "unknown"),
        ({"api": {"host": ""}}, "unknown"),
        ({"api": {"host": None}}, "unknown"),
        ({"api": {"host": 42}}, "unknown"),
        ({"api": {"host": b"https://app.vantorix.io"}}, "unknown"),
        ({"api": "not a table"}, "unknown"),
    ],
)
def test_environment_from_the_api_host(monkeypatch, settings, environment):
    monkeypatch.setitem(sys.modules, "vantorix.settings", settings_module(settings))
    assert fb._resolve_environment() == environment


@pytest.mark.parametrize(
    "module",
    [
        settings_module(fail=FileNotFoundError("no pyproject.toml")),
        settings_module(fail=ValueError("bad toml")),
        None,  # the import fails
        types.ModuleType("vantorix.settings"),  # no get_settings
    ],
)
def test_environment_is_unknown_when_the_settings_fail(monkeypatch, module):
    monkeypatch.setitem(sys.modules, "vantorix.settings", module)
    assert fb._resolve_environment() == "unknown"


def test_environment_lets_base_exceptions_through(monkeypatch):
    monkeypatch.setitem(sys.modules, "vantorix.settings", settings_module(fail=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        fb._resolve_environment()


def test_init_reads_version_and_environment(beacon, monkeypatch):
    monkeypatch.setitem(
        sys.modules, "vantorix.settings", settings_module({"api": {"host": "https://demo.vantorix.io"}})
    )
    monkeypatch.setattr(vantorix, "__version__", "7.7.7")
    beacon.init()
    assert (beacon._enabled, beacon._env, beacon._version) == (True, "staging", "7.7.7")
    assert isinstance(beacon._flush_timer, threading.Timer) and beacon._flush_timer.daemon


def test_init_without_a_version_raises_and_changes_nothing(beacon, monkeypatch):
    monkeypatch.setattr(beacon, "_env", "trial")
    monkeypatch.setattr(beacon, "_version", "1.0")
    monkeypatch.delattr(vantorix, "__version__")
    with pytest.raises(ImportError, match="cannot import name '__version__' from 'vantorix'"):
        beacon.init()
    assert (beacon._enabled, beacon._env, beacon._version, beacon._flush_timer) == (False, "trial", "1.0", None)


# ---------------------------------------------------------------------------
# Posting to a real intake
# ---------------------------------------------------------------------------


def test_fiftieth_entry_posts_one_batch_on_the_callers_thread(intake):
    fb.init()
    fill(49)
    assert intake.requests == [] and len(fb._buffer) == 49
    fb.track_warning("w49")
    # the post is done when the call returns: nothing to wait for
    assert len(intake.requests) == 1 and fb._buffer == []
    [request] = intake.requests
    assert request["target"] == "/api/v2/logs?" + QUERY
    assert request["headers"]["Content-Type"] == "application/json"
    assert isinstance(request["body"], list) and len(request["body"]) == 50
    assert messages(request["body"]) == [f"w{i}" for i in range(50)]
    assert all(entry["status"] == "warn" for entry in request["body"])


def test_flush_posts_at_most_max_payload_items_and_none_for_an_empty_buffer(intake, monkeypatch):
    fb.init()
    monkeypatch.setattr(fb, "MAX_BUFFER_SIZE", 1000)
    fb._flush()
    assert intake.requests == []
    fill(70)
    fb._flush()
    assert [len(r["body"]) for r in intake.requests] == [50]
    assert messages(fb._buffer) == [f"w{i}" for i in range(50, 70)]


def test_each_post_uses_a_new_client_with_a_five_second_timeout(beacon, monkeypatch):
    made = []

    class Client:
        def __init__(self, **kwargs):
            self.kwargs, self.posts, self.closed = kwargs, [], False
            made.append(self)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.closed = True

        def post(self, url, **kwargs):
            self.posts.append((url, kwargs))

    monkeypatch.setattr(beacon, "httpx", types.SimpleNamespace(Client=Client))
    monkeypatch.setenv(URL_VAR, "https://intake.invalid/api/v2/logs")
    monkeypatch.setenv(TOKEN_VAR, TOKEN)
    beacon.init()
    beacon._flush()
    assert made == []
    fill(50)
    fill(3, start=50)
    beacon._flush()
    assert [(c.kwargs, c.closed, len(c.posts)) for c in made] == [({"timeout": 5.0}, True, 1)] * 2
    url, kwargs = made[0].posts[0]
    assert url == "https://intake.invalid/api/v2/logs?" + QUERY
    assert kwargs["headers"] == {"Content-Type": "application/json"}
    assert messages(kwargs["json"]) == [f"w{i}" for i in range(50)]


def test_timer_flushes_and_rearms(intake, monkeypatch):
    monkeypatch.setattr(fb, "FLUSH_INTERVAL_S", 0.05)
    fb.init()
    fill(3)
    assert messages(intake.wait_for_entries(3)) == ["w0", "w1", "w2"]
    fill(2, start=3)
    assert messages(intake.wait_for_entries(5)) == ["w0", "w1", "w2", "w3", "w4"]
    assert len(intake.requests) >= 2  # the later entries came with a later tick


@pytest.mark.parametrize(
    "count, batches",
    [(0, []), (1, [1]), (49, [49]), (50, [50]), (51, [50, 1]), (120, [50, 50, 20])],
)
def test_shutdown_posts_everything_buffered(intake, monkeypatch, count, batches):
    monkeypatch.setattr(fb, "MAX_BUFFER_SIZE", 10_000)
    fb.init()
    fill(count)
    fb.shutdown()
    assert fb._buffer == [] and fb._flush_timer is None and fb._enabled is False
    assert [len(r["body"]) for r in intake.requests] == batches
    assert messages(intake.entries()) == [f"w{i}" for i in range(count)]


def test_shutdown_without_init_does_nothing(intake):
    assert fb.shutdown() is None
    assert intake.requests == []


def test_entries_left_after_shutdown_go_out_after_the_next_init(intake, monkeypatch):
    monkeypatch.setattr(fb, "MAX_BUFFER_SIZE", 10_000)
    fb._buffer.extend({"message": f"old{i}"} for i in range(3))
    fb.init()
    fill(47)
    assert len(intake.requests) == 0
    fb.track_warning("w47")
    monkeypatch.setattr(fb, "MAX_BUFFER_SIZE", 50)
    fb.track_warning("w48")
    [request] = intake.requests
    assert messages(request["body"])[:4] == ["old0", "old1", "old2", "w0"]


@pytest.mark.parametrize("failure", ["error", "drop", "down"])
def test_failed_post_loses_its_batch_silently(intake, capfd, failure):
    fb.init()
    if failure == "down":
        intake.close()
    else:
        intake.mode = failure
    fill(50)  # the 50th call posts and fails
    assert fb._buffer == []
    captured = capfd.readouterr()
    assert (captured.out, captured.err) == ("", "")
    if failure == "down":
        return
    intake.mode = "accept"
    fill(50, start=50)
    assert messages(intake.requests[-1]["body"]) == [f"w{i}" for i in range(50, 100)]


def test_eight_threads_lose_no_warning(intake, monkeypatch):
    monkeypatch.setattr(fb, "FLUSH_INTERVAL_S", 0.01)
    fb.init()
    start = threading.Barrier(8)

    def worker(n):
        start.wait()
        for i in range(500):
            fb.track_warning(f"t{n}-{i}")

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    fb.shutdown()
    entries = intake.wait_for_entries(4000)
    got = messages(entries)
    assert len(got) == 4000 and set(got) == {f"t{n}-{i}" for n in range(8) for i in range(500)}
    assert all(len(r["body"]) <= 50 for r in intake.requests)
    # batches may arrive in any order; inside one, each thread's entries keep theirs
    for request in intake.requests:
        for n in range(8):
            mine = [int(m.split("-")[1]) for m in messages(request["body"]) if m.startswith(f"t{n}-")]
            assert mine == sorted(mine)


@pytest.mark.parametrize("missing", [URL_VAR, TOKEN_VAR, "both"])
def test_without_intake_configuration_nothing_is_posted(intake, monkeypatch, missing):
    for var in [URL_VAR, TOKEN_VAR] if missing == "both" else [missing]:
        monkeypatch.setenv(var, "")
    fb.init()
    fill(49)
    assert len(fb._buffer) == 49  # the buffer still works
    fill(60, start=49)
    fb.shutdown()
    assert fb._buffer == []
    assert intake.requests == []


# ---------------------------------------------------------------------------
# Entries the JSON encoder could not take
# ---------------------------------------------------------------------------


class Opaque:
    def __str__(self):
        return "<opaque>"


class BadItems(dict):
    def items(self):
        raise RuntimeError("no items")


def circular():
    items = [1]
    items.append(items)
    return items


class NoText:
    def __str__(self):
        raise ArithmeticError("no text")


class NotText:
    def __str__(self):
        return 42


class BadTuple(tuple):
    def __iter__(self):
        raise RuntimeError("no iteration")


def nested(depth, innermost=None):
    value = [] if innermost is None else innermost
    for _ in range(depth):
        value = [value]
    return value


HUGE = 10**5000  # more digits than the interpreter turns into text


@pytest.mark.parametrize(
    "value, posted",
    [
        (Opaque(), "<opaque>"),
        ({3}, "{3}"),
        (b"\x00raw", "b'\\x00raw'"),
        (float("nan"), "nan"),
        (float("-inf"), "-inf"),
        (1.5, 1.5),
        (10**30, 10**30),
        (True, True),
        (None, None),
        ("caf\udce9", "caf\\udce9"),  # lone surrogate: not valid UTF-8
        ((1, "a"), [1, "a"]),
        ([Opaque(), [float("inf")]], ["<opaque>", ["inf"]]),
        ({"k": Opaque(), 5: 1, None: 2, (1, 2): 3}, {"k": "<opaque>", "5": 1, "null": 2, "(1, 2)": 3}),
        (circular(), [1, "[1, [...]]"]),
        (Text("sub"), "sub"),
        (Mapping(a=Opaque()), {"a": "<opaque>"}),
        (BadItems(a=1), "{'a': 1}"),
        # values without any text form: a placeholder names their type
        (NoText(), "<unprintable NoText object>"),
        (NotText(), "<unprintable NotText object>"),
        (HUGE, "<unprintable int object>"),
        ({"k": -HUGE, HUGE: 1}, {"k": "<unprintable int object>", "<unprintable int object>": 1}),
        (BadTuple((1, 2)), "(1, 2)"),
        (nested(200_000), nested(98, "<unprintable list object>")),  # 100 levels with the entry and context
    ],
    ids=lambda v: type(v).__name__,
)
def test_unencodable_values_become_text_and_keep_the_batch(intake, value, posted):
    fb.init()
    fill(25)
    fb.track_warning("odd", {"value": value})
    fb.track_error(ValueError("odd error"), {"value": value})
    fill(23, start=25)
    [request] = intake.requests
    body = request["body"]
    assert len(body) == 50
    assert messages(body)[25:27] == ["odd", "odd error"]
    assert body[25]["context"]["value"] == posted
    assert body[26]["context"]["value"] == posted


def test_entries_are_taken_as_they_were_when_tracked(beacon):
    beacon.init()
    values = [1, 2]
    nested = {"values": values}
    beacon.track_warning("w", {"nested": nested, "values": values})
    values.append(Opaque())
    nested["late"] = True
    [entry] = beacon._buffer
    assert entry["context"]["nested"] == {"values": [1, 2]}
    assert entry["context"]["values"] == [1, 2]
    assert values == [1, 2, values[2]] and nested["late"] is True  # the caller's objects are untouched


def test_deep_nesting_is_cut_into_text(intake):
    fb.init()
    fb.track_warning("deep", {"deep": nested(300)})
    fb._flush()
    [entry] = intake.entries()
    depth, value = 0, entry["context"]["deep"]
    while isinstance(value, list):
        value, depth = value[0], depth + 1
    assert value.startswith("[[[") and depth < 200


def test_odd_context_never_replaces_the_error_being_handled(intake):
    fb.init()
    try:
        raise ValueError("the real problem")
    except ValueError as error:
        fb.track_error(error, {"bad": NoText(), "deep": nested(200_000), "huge": HUGE})
        fb.track_warning("and a warning", {"bad": NotText()})
        assert sys.exc_info()[1] is error
    # nothing the encoder refuses is left in the buffer
    json.dumps(fb._buffer, allow_nan=False).encode()
    fb.shutdown()
    error_entry, warning_entry = intake.entries()
    assert error_entry["message"] == "the real problem"
    assert error_entry["context"]["bad"] == "<unprintable NoText object>"
    assert error_entry["context"]["huge"] == "<unprintable int object>"
    assert warning_entry["context"]["bad"] == "<unprintable NotText object>"


# ---------------------------------------------------------------------------
# The intake URL and token stay secret
# ---------------------------------------------------------------------------


def test_intake_url_and_token_are_never_logged_or_shown(intake, caplog, capfd):
    caplog.set_level(logging.DEBUG)
    secrets = [TOKEN, str(intake.port), intake.url]

    # the capture works: the HTTP client does log a request URL of its own
    httpx.post(intake.url + "?probe=1", json=[])
    assert any("probe=1" in record.getMessage() for record in caplog.records)
    caplog.clear()

    fb.init()
    fill(50)
    fb.track_error(ValueError("x"))
    intake.mode = "drop"
    fill(49)
    fb.shutdown()
    assert len(intake.requests) == 3
    logged = "\n".join(record.getMessage() for record in caplog.records)
    captured = capfd.readouterr()
    shown = [pydoc.render_doc(fb), repr(vars(fb)), logged, captured.out, captured.err]
    for text in shown:
        for secret in secrets:
            assert secret not in text


# ---------------------------------------------------------------------------
# Timers and threads
# ---------------------------------------------------------------------------


def recording_threading(monkeypatch):
    made = []

    class Timer(threading.Timer):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(fb, "threading", types.SimpleNamespace(Timer=Timer))
    return made


def test_stop_cancels_the_held_timer(beacon, monkeypatch):
    made = recording_threading(monkeypatch)
    beacon._stop_periodic_flush()  # nothing held: nothing to do
    beacon._start_periodic_flush()
    [timer] = made
    assert beacon._flush_timer is timer and timer.daemon and timer.is_alive()
    beacon._stop_periodic_flush()
    timer.join(WAIT)
    assert beacon._flush_timer is None and timer.finished.is_set() and not timer.is_alive()
    assert timer.interval == 10


def test_second_init_runs_two_chains_and_shutdown_ends_both(intake, monkeypatch):
    made = recording_threading(monkeypatch)
    monkeypatch.setattr(fb, "FLUSH_INTERVAL_S", 0.02)
    fb.init()
    fb.init()
    fill(1)
    intake.wait_for_entries(1)
    wait_until(lambda: len(made) >= 6)  # both chains keep ticking
    fb.shutdown()
    for _ in range(3):
        for timer in list(made):
            timer.join(WAIT)
    count = len(made)
    assert all(not timer.is_alive() for timer in made)
    fill(1, start=1)  # disabled: nothing more
    assert len(made) == count and fb._buffer == []


def test_tick_flushes_even_when_its_flush_fails_and_keeps_quiet(beacon, monkeypatch, capfd):
    calls = []

    def failing_flush():
        calls.append("flush")
        raise RuntimeError("flush failed")

    made = recording_threading(monkeypatch)
    monkeypatch.setattr(beacon, "_flush", failing_flush)
    monkeypatch.setattr(beacon, "FLUSH_INTERVAL_S", 0.01)
    beacon._enabled = True
    beacon._start_periodic_flush()
    made[0].join(WAIT)
    beacon._enabled = False
    assert calls == ["flush"]
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------------------
# Interpreter exit
# ---------------------------------------------------------------------------

EXIT_WHILE_POSTING = """
    import atexit, os, socket, sys, threading
    from vantorix.core import faultbeacon as fb

    server = socket.create_server(("127.0.0.1", 0))
    os.environ["VTX_LOG_INTAKE_URL"] = f"http://127.0.0.1:{server.getsockname()[1]}/api/v2/logs"
    os.environ["VTX_LOG_INTAKE_TOKEN"] = "tok"
    atexit.register(os.write, 1, b"the exit wait is over\\n")  # before init(): runs after the module's hook
    fb.FLUSH_INTERVAL_S = 0.01
    fb.init()
    fb.track_warning("last words")
    conn, _ = server.accept()
    data = b""
    while b"last words" not in data:
        data += conn.recv(65536)

    # The intake answers once the exit has begun, and only when the main thread
    # lets go of the GIL: it keeps it unless it blocks, as in the exit wait.
    go = threading.Lock()
    go.acquire()

    def answer():
        go.acquire()
        os.write(1, b"answering\\n")
        conn.sendall(b"HTTP/1.1 202 Accepted\\r\\nContent-Length: 0\\r\\n\\r\\n")

    threading.Thread(target=answer, daemon=True).start()
    print("posting", flush=True)  # the timer thread is waiting for the answer as the script ends
    sys.setswitchinterval(1000)
    atexit.register(go.release)  # the first thing the exit does
"""


def test_exit_waits_for_a_post_in_flight():
    result = run_python(EXIT_WHILE_POSTING)
    assert (result.returncode, result.stdout, result.stderr) == (0, "posting\nanswering\nthe exit wait is over\n", "")


def test_interpreter_exits_cleanly_with_a_flush_pending():
    code = "from vantorix.core import faultbeacon as fb\nfb.init()\nfb.track_warning('w')\nprint('done')"
    env = {URL_VAR: "http://127.0.0.1:9/api/v2/logs", TOKEN_VAR: "tok"}
    result = run_python(code, env=env)  # never shut down: the pending timer ends with the process
    assert (result.returncode, result.stdout, result.stderr) == (0, "done\n", "")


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

# An intake in the child: each batch posted to it is handed to `posted`, which the script
# defines before its first post.
INTAKE = """
    import http.server, json, os, threading

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            posted(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(202)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    os.environ["VTX_LOG_INTAKE_URL"] = f"http://127.0.0.1:{server.server_address[1]}/api/v2/logs"
    os.environ["VTX_LOG_INTAKE_TOKEN"] = "tok"
"""

PARKED_CALLER = """
    from vantorix.core import faultbeacon as fb

    class ParkingText:
        def __str__(self):
            park()

    class ParkingLock:
        def __init__(self, where):
            self.lock, self.where = threading.Lock(), where

        def acquire(self):
            if self.where == "acquire":
                park()
            return self.lock.acquire()

        def release(self):
            if self.where == "release":
                park()
            self.lock.release()

    fb.FLUSH_INTERVAL_S = 600
    fb.init()
    SETUP
    # the C++ function is the thread's target: no frame of this script stays on it
    threading.Thread(target=CALL, daemon=True).start()
    wait_until_parked()
    sys.exit(3)
"""


@ends_daemon_threads
@pytest.mark.parametrize(
    "setup, call",
    [
        ("", "fb.track_warning, args=('w', {'value': ParkingText()})"),
        ("fb.socket = types.SimpleNamespace(gethostname=park)", "fb.track_warning, args=('w',)"),
        (
            "fb.traceback = types.SimpleNamespace(format_exception=lambda error: park())",
            "fb.track_error, args=(ValueError(),)",
        ),
        ("fb._buffer_lock = ParkingLock('acquire')", "fb.track_warning, args=('w', {'rows': [[1, 2]] * 20})"),
        ("fb._buffer_lock = ParkingLock('release')", "fb.track_warning, args=('w', {'rows': [[1, 2]] * 20})"),
    ],
    ids=["a-context-value-as-text", "the-host-name", "an-errors-stack", "taking-the-buffer", "letting-it-go"],
)
def test_a_daemon_caller_ended_inside_a_tracking_call_leaves_the_exit_code(setup, call):
    code = PARKING + PARKED_CALLER.replace("SETUP", setup).replace("CALL", call)
    result = run_python(code, PYTHONMALLOC="debug")
    assert (result.returncode, result.stdout, result.stderr) == (3, "woken\nended\n", "")


# A post on a daemon thread, stopped inside: in the request, in the client's
# __exit__ after a failed request, or as the watched duplicate of its
# connection is closed once the request is over.
PARKED_POSTER = """
    import atexit, socket
    from vantorix.core import faultbeacon as fb

    posted = lambda entries: None
    fb.FLUSH_INTERVAL_S = 600
    fb.init()
    fb.track_warning("w")
    poster = threading.Thread(target=fb._flush, daemon=True)

    class ParkingClient:
        def __init__(self, **kwargs):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            park()

        def post(self, url, **kwargs):
            if WHERE == "request":
                park()
            raise OSError("refused")

    if WHERE == "duplicate":
        duplicates, dup, close = set(), socket.socket.dup, socket.socket.close

        def watched_dup(self):
            copy = dup(self)
            duplicates.add(id(copy))
            return copy

        def parking_close(self):
            if threading.current_thread() is poster and id(self) in duplicates:
                park()
            return close(self)

        socket.socket.dup, socket.socket.close = watched_dup, parking_close
    else:
        fb.httpx = types.SimpleNamespace(Client=ParkingClient)
    poster.start()
    wait_until_parked()
    # The exit's wait for a running post is dropped, so that the thread is
    # ended at once, as it is once that wait's bound has passed.
    atexit._clear()
    sys.exit(3)
"""


@ends_daemon_threads
@pytest.mark.parametrize("where", ["request", "exit-after-a-failed-request", "duplicate"])
def test_a_poster_ended_inside_its_post_leaves_the_exit_code(where):
    code = PARKING + INTAKE + PARKED_POSTER.replace("WHERE", repr(where))
    result = run_python(code, PYTHONMALLOC="debug")
    assert (result.returncode, result.stdout, result.stderr) == (3, "woken\nended\n", "")


# The timer's tick stopped on its way in until the module's exit wait is over
# (the exit then starts no new flush on it): END parks it inside the module
# and ends it there, otherwise it runs to its end.
TICK_AFTER_THE_EXIT_WAIT = """
    import atexit
    from vantorix.core import faultbeacon as fb

    held, at_tick = threading.Lock(), threading.Lock()
    held.acquire()
    at_tick.acquire()

    def hook(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", None) == "tick":
            at_tick.release()
            held.acquire()
        elif END and event == "call" and frame.f_code.co_name == "main_thread":
            sys.setprofile(None)
            park()  # the tick asks whether it may flush

    def after_the_exit_wait():  # registered before init(): runs after the module's hook
        timer = fb._flush_timer
        held.release()
        if END:
            wait_until_parked()
        else:
            timer.join()
            print("rearmed" if fb._flush_timer is not timer else "no new tick", flush=True)

    atexit.register(after_the_exit_wait)
    threading.setprofile(hook)
    fb.FLUSH_INTERVAL_S = 0
    fb.init()
    at_tick.acquire()
    sys.exit(3)
"""


@pytest.mark.parametrize(
    "end, out",
    [(False, "no new tick\n"), pytest.param(True, "woken\nended\n", marks=ends_daemon_threads)],
    ids=["runs-to-its-end", "ended-inside"],
)
def test_a_tick_after_the_exit_wait_leaves_the_exit_code(end, out):
    code = PARKING + TICK_AFTER_THE_EXIT_WAIT.replace("END", repr(end))
    env = {URL_VAR: "http://127.0.0.1:9/api/v2/logs", TOKEN_VAR: "tok"}
    result = run_python(code, env=env, PYTHONMALLOC="debug")
    assert (result.returncode, result.stdout, result.stderr) == (3, out, "")


# ---------------------------------------------------------------------------
# Slow intakes and forked processes
# ---------------------------------------------------------------------------


class TricklingIntake:
    """Reads a request, then answers one byte at a time, each well within the client's per-read timeout.

    `part` says what trickles: "headers" (a header line that never ends) or
    "body" (a long body). `sent` counts the bytes trickled before the client
    hung up (all of them when it never did, none when it left before its
    request was whole).
    """

    BYTES = 1500
    EVERY_S = 0.02

    def __init__(self, part):
        self.part = part
        self.sent = None
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}/api/v2/logs"
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @staticmethod
    def whole(request):
        head, end, body = request.partition(b"\r\n\r\n")
        if not end:
            return False
        length = next(line for line in head.split(b"\r\n") if line.lower().startswith(b"content-length"))
        return len(body) >= int(length.split(b":")[1])

    def serve(self):
        conn, _ = self.server.accept()
        with conn:
            request = b""
            while not self.whole(request):
                if not (chunk := conn.recv(65536)):  # hung up before its request was whole
                    self.sent = 0
                    return
                request += chunk
            start = (
                b"HTTP/1.1 202 Accepted\r\nX-Slow: "
                if self.part == "headers"
                else (b"HTTP/1.1 202 Accepted\r\nContent-Length: %d\r\n\r\n" % self.BYTES)
            )
            sent = 0
            try:
                conn.sendall(start)
                while sent < self.BYTES:
                    conn.sendall(b"a")
                    sent += 1
                    time.sleep(self.EVERY_S)
            except OSError:
                pass
            self.sent = sent

    def close(self):
        self.thread.join(WAIT)
        self.server.close()


@pytest.mark.parametrize("part", ["headers", "body"])
def test_a_trickling_intake_cannot_hold_the_caller_past_the_timeout(beacon, monkeypatch, part):
    slow = TricklingIntake(part)
    monkeypatch.setenv(URL_VAR, slow.url)
    monkeypatch.setenv(TOKEN_VAR, TOKEN)
    # Each byte comes well within it, the whole answer never does. It also bounds
    # the client's own set-up, which takes a third of a second under the sanitizer.
    monkeypatch.setattr(fb, "_POST_TIMEOUT_S", 1.5)
    fb.init()
    fb.track_warning("w")
    fb._flush()
    slow.close()
    assert slow.sent is not None and slow.sent < slow.BYTES  # the client hung up early
    assert fb._buffer == []


# A host name whose addresses all drop connections: each listens on 127.0.0.1
# with a queue of one that is already full, so a connect gets no answer at all
# and waits out its whole timeout. The name resolves through a patched resolver.
# A first post puts the core's connect bound in place; the watcher, an audit
# hook added after it, sees only the connects the bound lets start, each with
# the timeout it starts with: together they must fit in the post's time.
DROPPING_HOST = """
    import json, os, socket, sys
    from vantorix.core import faultbeacon as fb

    NAME = "intake.test"
    listeners, queued = [], []
    for _ in range(ADDRESSES):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        queued.append(socket.create_connection(listener.getsockname()))
        listeners.append(listener)
    lookups = []
    resolve = socket.getaddrinfo

    def getaddrinfo(host, port, *args, **kwargs):
        if host != NAME:
            return resolve(host, port, *args, **kwargs)
        lookups.append(host)
        return [(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP, "", s.getsockname()) for s in listeners]

    socket.getaddrinfo = getaddrinfo
    os.environ["URL_VAR"] = f"http://{NAME}/api/v2/logs"
    os.environ["TOKEN_VAR"] = "TOKEN"
    fb._POST_TIMEOUT_S = 0.05
    fb.init()
    fb.track_warning("first")
    fb._flush()

    waits = []

    def watch(event, args):
        if event == "socket.connect":
            waits.append(args[0].gettimeout())

    sys.addaudithook(watch)
    lookups.clear()
    fb._POST_TIMEOUT_S = BOUND
    CALL
    print(json.dumps({"waits": waits, "lookups": len(lookups), "left": len(fb._buffer)}))
"""


@pytest.mark.parametrize(
    "addresses, call",
    [
        (2, "for i in range(50): fb.track_warning(f'w{i}')"),
        (3, "for i in range(50): fb.track_warning(f'w{i}')"),
        (2, "fb.track_warning('w'); fb.shutdown()"),
    ],
    ids=["two-addresses-full-buffer", "three-addresses-full-buffer", "two-addresses-shutdown"],
)
def test_a_host_whose_addresses_drop_connections_holds_a_post_within_the_timeout(addresses, call):
    bound = 1.5  # each address alone would take all of it
    script = DROPPING_HOST.replace("ADDRESSES", str(addresses)).replace("BOUND", repr(bound))
    script = script.replace("URL_VAR", URL_VAR).replace("TOKEN_VAR", TOKEN_VAR).replace('"TOKEN"', repr(TOKEN))
    result = run_python(script.replace("CALL", call))
    assert (result.returncode, result.stderr) == (0, "")
    posted = json.loads(result.stdout)
    assert posted["lookups"] == 1 and posted["left"] == 0
    assert posted["waits"] and sum(posted["waits"]) <= bound


# Another audit hook refuses every new hook, as a sandbox may: the posts go
# out without the connect bound, each address with its own connect timeout.
# What the flush that asked for it raised, or its thread's excepthook got, is
# told apart from what the refusing hook raised.
REFUSED_CONNECT_BOUND = """
    import sys
    from vantorix.core import faultbeacon as fb

    received = []
    posted = received.extend

    class Refusal(BaseException):
        pass

    refusals = []

    def refuse_new_hooks(event, args):
        if event == "sys.addaudithook":
            try:
                raise REFUSAL
            except BaseException as e:
                refusals.append(e)
                raise

    escaped = []
    threading.excepthook = lambda args: escaped.append(args.exc_value)
    sys.addaudithook(refuse_new_hooks)
    fb.init()
    fb.track_warning("first")
    # the first post of the process, which asks for the connect bound
    if "WHERE" == "caller":
        try:
            fb._flush()
        except BaseException as e:
            escaped.append(e)
    else:
        fb._stop_periodic_flush()
        start = fb._start_periodic_flush
        fb._start_periodic_flush = lambda: None  # one tick, not a chain
        fb.FLUSH_INTERVAL_S = 0
        start()
        fb._flush_timer.join()
    fb.track_warning("second")
    fb.track_warning("third")
    fb.shutdown()
    server.shutdown()
    print(json.dumps({
        "posted": [entry["message"] for entry in received],
        "escaped": [type(e).__name__ + (" (the refusal)" if e is refusals[0] else "") for e in escaped],
    }))
"""


@pytest.mark.parametrize("where", ["caller", "periodic"])
@pytest.mark.parametrize(
    "refusal, escaped",
    [
        ("PermissionError('no new audit hooks')", []),
        ("RuntimeError('no new audit hooks')", []),
        ("ValueError", []),
        # not an Exception: it reaches the caller, and the reports it held back wait for the next post
        ("SystemExit(3)", ["SystemExit (the refusal)"]),
        ("KeyboardInterrupt", ["KeyboardInterrupt (the refusal)"]),
        ("GeneratorExit", ["GeneratorExit (the refusal)"]),
        ("Refusal('no new audit hooks')", ["Refusal (the refusal)"]),
    ],
    ids=["permission", "runtime", "value", "exit", "interrupt", "generator-exit", "base-exception"],
)
def test_a_refused_connect_bound_still_posts_every_batch(refusal, escaped, where):
    result = run_python(INTAKE + REFUSED_CONNECT_BOUND.replace("REFUSAL", refusal).replace("WHERE", where))
    assert (result.returncode, result.stderr) == (0, "")
    assert json.loads(result.stdout) == {"posted": ["first", "second", "third"], "escaped": escaped}


FORK_AFTER_BUFFERING = """
    import warnings
    from vantorix.core import faultbeacon as fb

    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    arrived = {}  # message -> for each copy, whether the children had been let go to shut down
    let_go = False
    changed = threading.Condition()

    def posted(entries):
        with changed:
            for entry in entries:
                arrived.setdefault(entry["message"], []).append(let_go)
            changed.notify_all()

    fb.FLUSH_INTERVAL_S = 600  # the parent's own chain never ticks here
    fb.init()
    for i in range(10):
        fb.track_warning(f"parent-{i}")
    fb.FLUSH_INTERVAL_S = TICK  # the chains the children start
    workers = []
    for n in range(3):
        go_read, go_write = os.pipe()
        if (pid := os.fork()) == 0:
            try:
                fb.track_warning(f"child-{n}")
                os.read(go_read, 1)  # until the parent has its report, or gives up
                fb.shutdown()
            finally:
                os._exit(0)
        workers.append((pid, go_write))
    with changed:
        # a child whose own timer never ticks posts only at its shutdown, after this
        changed.wait_for(lambda: all(f"child-{n}" in arrived for n in range(3)), timeout=30)
        let_go = True
    for pid, go_write in workers:
        os.write(go_write, b"g")
        os.waitpid(pid, 0)
    fb.shutdown()
    server.shutdown()
    print(json.dumps(arrived))
"""


def test_a_forked_child_posts_only_its_own_reports_and_on_its_own_timer():
    tick = 0.2
    result = run_python(INTAKE + FORK_AFTER_BUFFERING.replace("TICK", repr(tick)))
    assert (result.returncode, result.stderr) == (0, "")
    arrived = json.loads(result.stdout)
    assert {message: len(copies) for message, copies in arrived.items()} == {
        **{f"parent-{i}": 1 for i in range(10)},
        **{f"child-{n}": 1 for n in range(3)},
    }
    # each child's report came on its own timer, before it was let go to shut down
    assert all(arrived[f"child-{n}"] == [False] for n in range(3))


FORK_WHILE_ANOTHER_THREAD_HOLDS_THE_BUFFER = """
    import os, signal, threading, time, warnings
    from vantorix.core import faultbeacon as fb

    warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
    fb.init()
    holding = threading.Event()

    def buffer_work():  # stands for a tracking call between taking the lock and letting it go
        with fb._buffer_lock:
            holding.set()
            time.sleep(0.3)

    worker = threading.Thread(target=buffer_work)
    worker.start()
    holding.wait()
    if (pid := os.fork()) == 0:
        signal.alarm(10)  # ends a child stuck on a lock no thread of its own will release
        fb.track_warning("w")
        os._exit(0 if len(fb._buffer) == 1 else 1)
    print(os.waitpid(pid, 0)[1], flush=True)
    worker.join()
"""


def test_a_fork_while_another_thread_holds_the_buffer_leaves_the_child_free_to_track():
    result = run_python(FORK_WHILE_ANOTHER_THREAD_HOLDS_THE_BUFFER)
    assert (result.returncode, result.stdout, result.stderr) == (0, "0\n", "")


FORK_WHILE_POSTING = """
    import atexit, os, socket, sys, threading
    from vantorix.core import faultbeacon as fb

    read_end, write_end = os.pipe()
    state = {"exit_wait_over": False}

    def after_the_exit_wait():  # registered before init(): runs after the module's exit hook
        state["exit_wait_over"] = True
        os.write(write_end, b"A")

    atexit.register(after_the_exit_wait)
    server = socket.create_server(("127.0.0.1", 0))
    os.environ["VTX_LOG_INTAKE_URL"] = f"http://127.0.0.1:{server.getsockname()[1]}/api/v2/logs"
    os.environ["VTX_LOG_INTAKE_TOKEN"] = "tok"
    fb.init()
    fb.track_warning("held")
    poster = threading.Thread(target=fb._flush)
    poster.start()
    conn, _ = server.accept()  # the post is running, and stays so until answered

    if os.fork() == 0:
        # The child must not wait at exit for a post running in its parent.
        # Its main thread keeps the GIL unless it blocks, so the observer runs
        # before the exit wait is over only if that wait blocks.
        sys.setswitchinterval(1000)
        go = threading.Lock()
        go.acquire()

        def observer():
            go.acquire()
            if not state["exit_wait_over"]:
                os.write(write_end, b"W")

        threading.Thread(target=observer, daemon=True).start()
        atexit.register(go.release)  # the first thing the exit does
        sys.exit(0)

    os.wait()
    os.set_blocking(read_end, False)
    print(os.read(read_end, 16).decode(), flush=True)
    conn.sendall(b"HTTP/1.1 202 Accepted\\r\\nContent-Length: 0\\r\\n\\r\\n")
    poster.join()
"""


def test_a_forked_child_does_not_wait_for_its_parents_post():
    result = run_python(FORK_WHILE_POSTING)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "A\n"


# ---------------------------------------------------------------------------
# Interrupts raised by user objects pass through
# ---------------------------------------------------------------------------


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


class InterruptingText:
    __str__ = interrupt


class InterruptingItems(dict):
    items = interrupt


class InterruptingTuple(tuple):
    __iter__ = interrupt


class InterruptingNumber:
    __float__ = interrupt


class InterruptingClient:
    def __init__(self, **kwargs):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    post = interrupt


@pytest.mark.parametrize(
    "patches, call",
    [
        ({}, lambda: fb.track_warning("w", {"v": InterruptingText()})),
        ({}, lambda: fb.track_warning("w", {"v": InterruptingItems(a=1)})),
        ({}, lambda: fb.track_warning("w", {"v": InterruptingTuple((1,))})),
        ({}, lambda: fb.track_error(InterruptingText())),
        ({"socket": types.SimpleNamespace(gethostname=interrupt)}, lambda: fb.track_warning("w")),
        ({"httpx": types.SimpleNamespace(Client=InterruptingClient)}, lambda: (fb.track_warning("w"), fb._flush())),
        ({"_POST_TIMEOUT_S": InterruptingNumber()}, lambda: (fb.track_warning("w"), fb._flush())),
    ],
    ids=["str", "items", "iter", "error", "hostname", "post", "timeout"],
)
def test_keyboard_interrupt_from_user_objects_passes_through(beacon, monkeypatch, patches, call):
    monkeypatch.setenv(URL_VAR, "http://127.0.0.1:9/api/v2/logs")
    monkeypatch.setenv(TOKEN_VAR, TOKEN)
    beacon.init()
    for name, value in patches.items():
        monkeypatch.setattr(beacon, name, value)
    with pytest.raises(KeyboardInterrupt):
        call()
