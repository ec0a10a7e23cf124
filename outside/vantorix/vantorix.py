"""The product's native editor link (stand-in): text messages to the code editor over a local websocket."""

from __future__ import annotations

import atexit
import contextlib
import threading
import time

from websockets.exceptions import WebSocketException
from websockets.sync.client import ClientConnection, connect

from vantorix._callgraph import generate_call_graph  # noqa: F401  (the static source analyser)

# After a failed connection, messages are dropped for this long instead of
# each paying for another connection attempt.
RETRY_COOLDOWN_S = 2.0
CONNECT_TIMEOUT_S = 1.0
PING_TIMEOUT_S = 1.0

_FAILURES = (OSError, TimeoutError, WebSocketException)

_lock = threading.Lock()
_port: int | None = None
_retry_after = 0.0
# The kept connection, and the stack that holds it open between messages.
_conn: ClientConnection | None = None
_conn_stack = contextlib.ExitStack()


def _connect(port: int):
    # The editor listens on the loopback interface: never go through a proxy named in the environment.
    return connect(
        f"ws://127.0.0.1:{port}",
        open_timeout=CONNECT_TIMEOUT_S,
        close_timeout=CONNECT_TIMEOUT_S,
        proxy=None,
    )


def _drop_connection() -> None:
    global _conn
    _conn = None
    with contextlib.suppress(*_FAILURES):
        _conn_stack.close()


def _deliver(port: int, text: str) -> bool:
    global _conn
    if _conn is not None:
        try:
            _conn.send(text)
            return True
        except _FAILURES:
            # The editor may have closed the kept connection: try once on a new one.
            _drop_connection()
    try:
        _conn = _conn_stack.enter_context(_connect(port))
        _conn.send(text)
        return True
    except _FAILURES:
        _drop_connection()
        return False


def get_ws_port() -> int | None:
    """Return the editor's websocket port, or None when none is set."""
    return _port


def set_ws_port(port: int | None) -> None:
    """Set the editor's websocket port (None: no port)."""
    global _port, _retry_after
    if port is not None:
        if isinstance(port, bool) or not isinstance(port, int):
            raise TypeError(f"port must be an int or None, not {type(port).__name__}")
        if not 1 <= port <= 65535:
            raise ValueError(f"port must be in 1..65535, got {port}")
    with _lock:
        if port != _port:
            _drop_connection()
        _port = port
        # A new port may be a live peer: try it at once.
        _retry_after = 0.0


def send_message(text: str) -> None:
    """Send one text message to the editor; a delivery failure is dropped silently."""
    global _retry_after
    with _lock:
        if _port is None or time.monotonic() < _retry_after:
            return
        if not _deliver(_port, text):
            _retry_after = time.monotonic() + RETRY_COOLDOWN_S


def ping_server() -> bool | None:
    """Ping the editor's websocket server: None without a port, else whether it answered."""
    port = _port
    if port is None:
        return None
    try:
        with _connect(port) as conn:
            return conn.ping().wait(PING_TIMEOUT_S)
    except _FAILURES:
        return False


@atexit.register
def _close_at_exit() -> None:
    with _lock:
        _drop_connection()
