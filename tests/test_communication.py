"""Editor messaging: the core's thin layer over the native editor link."""

from __future__ import annotations

import base64
import contextlib
import hashlib
import inspect
import json
import os
import re
import socket
import threading
from fractions import Fraction

import pytest
from conftest import run_python, wait_until

import vantorix.vantorix as native
from vantorix.core import communication
from vantorix.core.communication import get_ws_port, ping_server, send_message, set_ws_port
from vantorix.models import ReloadFactoriesMessage, ReloadLayoutMessage, SpatioraMessage


@pytest.fixture(autouse=True)
def no_port_after_test():
    yield
    native.set_ws_port(None)


class Recorder:
    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


# --- Real peer -------------------------------------------------------------


def test_messages_reach_the_editor_through_set_ws_port(editor_peer):
    messages = [ReloadLayoutMessage(cell="x"), ReloadFactoriesMessage(), SpatioraMessage(content='{"a": [1]}')]
    assert ping_server() is None
    set_ws_port(editor_peer.port)
    assert get_ws_port() == editor_peer.port
    assert ping_server() is True
    for message in messages:
        assert send_message(message) is None
    assert [editor_peer.next_message() for _ in messages] == [m.model_dump_json() for m in messages]


def test_messages_reach_the_editor_through_the_environment(editor_peer):
    result = run_python(
        """
        from vantorix.core.communication import get_ws_port, send_message
        from vantorix.models import ReloadLayoutMessage
        print(get_ws_port())
        send_message(ReloadLayoutMessage(cell="x"))
        """,
        VTX_WS_PORT=str(editor_peer.port),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(editor_peer.port)]
    assert editor_peer.next_message() == ReloadLayoutMessage(cell="x").model_dump_json()


def test_editor_gone_drops_messages_silently(editor_peer):
    set_ws_port(editor_peer.port)
    send_message(ReloadLayoutMessage(cell="before"))
    assert editor_peer.next_message() == ReloadLayoutMessage(cell="before").model_dump_json()
    editor_peer.stop()
    # The kept connection is closed by now, and a new one is refused.
    assert send_message(ReloadLayoutMessage(cell="x")) is None
    assert send_message(ReloadLayoutMessage(cell="y")) is None
    assert ping_server() is False
    assert get_ws_port() == editor_peer.port


def test_editor_back_on_a_new_port_gets_messages_at_once(new_editor_peer):
    first = new_editor_peer()
    set_ws_port(first.port)
    first.stop()
    send_message(ReloadLayoutMessage(cell="lost"))  # starts the cool-down
    second = new_editor_peer()
    set_ws_port(second.port)
    send_message(ReloadLayoutMessage(cell="x"))
    assert second.next_message() == ReloadLayoutMessage(cell="x").model_dump_json()


# --- A peer that stops reading ----------------------------------------------

WAIT = 30  # upper bound for a call that must not block; never reached when things work
BIG = "x" * (32 << 20)  # more than the socket buffers between the two ends hold


class DeafPeer:
    """Completes the websocket handshake on 127.0.0.1, then never reads another byte."""

    def __init__(self) -> None:
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.connections: list[socket.socket] = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            request = b""
            while b"\r\n\r\n" not in request:
                request += conn.recv(4096)
            key = re.search(rb"(?i)sec-websocket-key:\s*(\S+)", request).group(1)
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(
                b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n"
            )
            self.connections.append(conn)

    def close(self) -> None:
        # closing alone leaves the thread blocked in accept() for the rest of the session
        with contextlib.suppress(OSError):
            self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()
        self._thread.join(WAIT)
        for conn in self.connections:
            conn.close()


@pytest.fixture
def deaf_peer():
    peer = DeafPeer()
    yield peer
    peer.close()


def sending(text: str) -> threading.Thread:
    thread = threading.Thread(target=native.send_message, args=(text,), daemon=True)
    thread.start()
    return thread


def test_a_peer_that_stops_reading_times_the_send_out_and_cools_down(deaf_peer, monkeypatch):
    monkeypatch.setattr(native, "SEND_TIMEOUT_S", 0.3)
    monkeypatch.setattr(native, "RETRY_COOLDOWN_S", 3600.0)
    set_ws_port(deaf_peer.port)
    sender = sending(BIG)
    sender.join(WAIT)
    assert not sender.is_alive()
    assert native._conn is None  # the connection is dropped
    native.send_message("held off")  # the cool-down: no new connection
    assert len(deaf_peer.connections) == 1


def test_a_blocked_send_holds_up_nothing_else(deaf_peer, monkeypatch):
    monkeypatch.setattr(native, "SEND_TIMEOUT_S", 3600.0)
    set_ws_port(deaf_peer.port)
    sender = sending(BIG)
    wait_until(lambda: native._conn is not None)
    assert get_ws_port() == deaf_peer.port
    other = threading.Thread(target=set_ws_port, args=(None,), daemon=True)
    other.start()
    other.join(WAIT)
    assert not other.is_alive()  # did not wait for the blocked send
    sender.join(WAIT)
    assert not sender.is_alive()  # dropping the connection ended the send
    assert get_ws_port() is None


def test_interpreter_exits_while_a_send_is_blocked(deaf_peer):
    result = run_python(
        """
        import os, threading, time
        import vantorix.vantorix as native
        native.SEND_TIMEOUT_S = 3600.0
        native.set_ws_port(int(os.environ["VTX_WS_PORT"]))
        threading.Thread(target=native.send_message, args=("x" * (32 << 20),), daemon=True).start()
        while native._conn is None:
            time.sleep(0.005)
        print("exiting", flush=True)
        """,
        VTX_WS_PORT=str(deaf_peer.port),
    )
    assert (result.returncode, result.stdout) == (0, "exiting\n"), result.stderr


# --- Native link: cool-down and port range -----------------------------------


@pytest.mark.parametrize(
    ("cooldown", "attempts"),
    [
        (3600.0, 1),  # held off after the first failure
        (0.0, 3),  # no cool-down: every message tries again
    ],
)
def test_failed_connection_holds_further_attempts_off(monkeypatch, cooldown, attempts):
    tries = []

    def refuse(*args, **kwargs):
        tries.append(args)
        raise ConnectionRefusedError

    monkeypatch.setattr(native, "connect", refuse)
    monkeypatch.setattr(native, "RETRY_COOLDOWN_S", cooldown)
    set_ws_port(9)
    for cell in "abc":
        assert send_message(ReloadLayoutMessage(cell=cell)) is None
    assert len(tries) == attempts


@pytest.mark.parametrize(("port", "accepted"), [(1, True), (65535, True), (0, False), (65536, False), (-80, False)])
def test_native_link_refuses_ports_out_of_range(port, accepted):
    set_ws_port(1234)
    if accepted:
        set_ws_port(port)
        assert get_ws_port() == port
    else:
        with pytest.raises(ValueError, match=r"1\.\.65535"):
            set_ws_port(port)
        assert get_ws_port() == 1234


# --- Port from the environment, read once at import --------------------------


@pytest.mark.parametrize(
    ("env", "port", "native_imported"),
    [
        (None, None, False),
        ("", None, False),
        ("4242", 4242, True),
        ("  4242\n", 4242, True),
        ("+4_242", 4242, True),
        ("abc", None, False),
        ("42.5", None, False),
        ("0x10", None, False),
        ("70000", None, True),  # refused by the native link: ignored the same way
    ],
)
def test_port_from_environment(env, port, native_imported):
    result = run_python(
        """
        import json, sys
        from vantorix.core import communication as c
        loaded = "vantorix.vantorix" in sys.modules
        print(json.dumps([c._env_ws_port, loaded, c.get_ws_port(), c.ping_server() if c.get_ws_port() is None else None]))
        """,
        **({} if env is None else {"VTX_WS_PORT": env}),
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [env, native_imported, port, None]


def test_native_link_missing_fails_import_only_with_a_port_in_the_environment():
    code = """
        import sys
        sys.modules["vantorix.vantorix"] = None
        from vantorix.core import communication
        print("imported")
        """
    assert run_python(code).stdout.split() == ["imported"]
    failed = run_python(code, VTX_WS_PORT="4242")
    assert failed.returncode != 0
    assert failed.stderr.strip().splitlines()[-1].startswith("ModuleNotFoundError: import of vantorix.vantorix halted")


# --- Types at the boundary ---------------------------------------------------


@pytest.mark.parametrize(
    ("port", "passed"),
    [(8080, 8080), (8080.9, 8080), (-2.5, -2), (True, 1), (False, 0), (Fraction(7, 2), 3), (None, None)],
)
def test_set_ws_port_converts_numbers(monkeypatch, port, passed):
    recorder = Recorder(result="ignored")
    monkeypatch.setattr(communication, "native_set_ws_port", recorder)
    assert set_ws_port(port) is None
    assert recorder.calls == [((passed,), {})]
    assert type(recorder.calls[0][0][0]) is type(passed)


@pytest.mark.parametrize(("port", "given"), [("8080", "str"), (b"80", "bytes"), ([8080], "list"), (1j, "complex")])
def test_set_ws_port_refuses_other_types(monkeypatch, port, given):
    recorder = Recorder()
    monkeypatch.setattr(communication, "native_set_ws_port", recorder)
    with pytest.raises(TypeError) as info:
        set_ws_port(port)
    assert str(info.value) == f"Argument 'port' has incorrect type (expected int, got {given})"
    assert recorder.calls == []


@pytest.mark.parametrize(("native_result", "result"), [(8080, 8080), (8080.0, 8080), (True, 1), (None, None)])
def test_get_ws_port_result(monkeypatch, native_result, result):
    monkeypatch.setattr(communication, "native_get_ws_port", Recorder(native_result))
    got = get_ws_port()
    assert got == result
    assert type(got) is type(result)


@pytest.mark.parametrize("native_result", [True, False, None])
def test_ping_server_result(monkeypatch, native_result):
    monkeypatch.setattr(communication, "native_ping_server", Recorder(native_result))
    assert ping_server() is native_result


@pytest.mark.parametrize(
    ("function", "native_name", "native_result"),
    [
        (get_ws_port, "native_get_ws_port", "8080"),
        (get_ws_port, "native_get_ws_port", object()),
        (ping_server, "native_ping_server", 1),
        (ping_server, "native_ping_server", "yes"),
    ],
)
def test_unexpected_native_results_raise_type_error(monkeypatch, function, native_name, native_result):
    monkeypatch.setattr(communication, native_name, Recorder(native_result))
    with pytest.raises(TypeError, match=type(native_result).__name__):
        function()


def test_send_message_passes_the_json_text_and_drops_the_native_result(monkeypatch):
    class Message:
        def model_dump_json(self, *args, **kwargs):
            assert (args, kwargs) == ((), {})
            return '{"what": "anything"}'

    recorder = Recorder(result=123)
    monkeypatch.setattr(communication, "native_send_message", recorder)
    assert send_message(Message()) is None
    assert send_message(message=Message()) is None
    assert recorder.calls == [(('{"what": "anything"}',), {})] * 2


class Failing:
    error = RuntimeError("cannot serialise")

    def model_dump_json(self):
        raise self.error


@pytest.mark.parametrize(
    ("message", "error"), [(object(), AttributeError), ({"cell": "x"}, AttributeError), (Failing(), RuntimeError)]
)
def test_send_message_failures_pass_before_anything_is_sent(monkeypatch, message, error):
    recorder = Recorder()
    monkeypatch.setattr(communication, "native_send_message", recorder)
    with pytest.raises(error) as info:
        send_message(message)
    if isinstance(message, Failing):
        assert info.value is Failing.error
    assert recorder.calls == []


# --- Module surface ----------------------------------------------------------


@pytest.mark.parametrize(
    ("function", "signature", "doc"),
    [
        (send_message, "(message)", "Send a message to vscode."),
        (get_ws_port, "()", "Get the websocket port."),
        (set_ws_port, "(port)", "Set the websocket port (from CLI --ws-port argument)."),
        (ping_server, "()", "Ping the vscode websocket server to check if it's alive."),
    ],
)
def test_docstrings_and_signatures(function, signature, doc):
    assert function.__doc__ == doc
    assert str(inspect.signature(function)) == signature


def test_module_names():
    import contextlib
    import typing

    from vantorix.core.lazy import LazyCallable, LazyModule

    assert (communication.contextlib, communication.os, communication.typing) == (contextlib, os, typing)

    assert communication.__all__ == ["send_message", "get_ws_port", "set_ws_port", "ping_server"]
    assert isinstance(communication.vtx_models, LazyModule)
    assert communication.vtx_models.module_name == "vantorix.models"
    for name in ("get_ws_port", "ping_server", "send_message", "set_ws_port"):
        proxy = getattr(communication, f"native_{name}")
        assert isinstance(proxy, LazyCallable)
        assert (proxy.module_name, proxy.function_name) == ("vantorix.vantorix", name)
