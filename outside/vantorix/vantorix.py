"""The product's native editor link (stand-in): text messages to the code editor over a local websocket."""

from __future__ import annotations

import atexit
import contextlib
import socket
import threading
import time
from typing import Self

from websockets.exceptions import WebSocketException
from websockets.sync.client import ClientConnection, connect

from vantorix._callgraph import generate_call_graph  # noqa: F401  (the static source analyser)

# After a failed connection or send, messages are dropped for this long
# instead of each paying for another attempt.
RETRY_COOLDOWN_S = 2.0
CONNECT_TIMEOUT_S = 1.0
PING_TIMEOUT_S = 1.0
# An editor that accepts the connection and stops reading would otherwise
# hold a sender for ever once the socket buffers are full.
SEND_TIMEOUT_S = 5.0

_FAILURES = (OSError, TimeoutError, WebSocketException)

# Guards the three names below; never held across network I/O, so that a
# stuck peer cannot hold up other senders, set_ws_port or the exit.
_lock = threading.Lock()
_port: int | None = None
_retry_after = 0.0
_conn: ClientConnection | None = None  # kept between messages, for `_port`


def _connect(port: int):
    # The editor listens on the loopback interface: never go through a proxy named in the environment.
    return connect(
        f"ws://127.0.0.1:{port}",
        open_timeout=CONNECT_TIMEOUT_S,
        close_timeout=CONNECT_TIMEOUT_S,
        proxy=None,
    )


def _open(port: int) -> ClientConnection:
    # A connection kept between messages: entered here, closed by `_close`.
    return _connect(port).__enter__()


def _abort(conn: ClientConnection) -> None:
    # Shutting the socket down ends a send or receive blocked on it at once.
    with contextlib.suppress(OSError):
        conn.socket.shutdown(socket.SHUT_RDWR)


class _Deadline:
    """Aborts `conn` unless the block ends within `seconds`; `expired` tells whether it did."""

    def __init__(self, seconds: float, conn: ClientConnection) -> None:
        self._fired = threading.Event()
        self._timer = threading.Timer(seconds, self._expire, (conn,))
        self._timer.daemon = True

    def _expire(self, conn: ClientConnection) -> None:
        self._fired.set()
        _abort(conn)

    @property
    def expired(self) -> bool:
        return self._fired.is_set()

    def __enter__(self) -> Self:
        self._timer.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._timer.cancel()


def _send(conn: ClientConnection, text: str) -> str:
    """The outcome: "sent", "failed" (the connection is unusable) or "timeout" (the peer stopped reading)."""
    with _Deadline(SEND_TIMEOUT_S, conn) as deadline:
        try:
            conn.send(text)
        except _FAILURES:
            return "timeout" if deadline.expired else "failed"
    if deadline.expired:  # sent just in time, but the connection is aborted
        _forget(conn)
    return "sent"


def _close(conn: ClientConnection | None) -> None:
    """Closes politely, but never for longer than the closing handshake may take."""
    if conn is None:
        return
    with _Deadline(CONNECT_TIMEOUT_S, conn), contextlib.suppress(*_FAILURES):
        conn.close()


def _forget(conn: ClientConnection) -> None:
    """Stops keeping `conn` (if it is still the kept one) and closes it."""
    global _conn
    with _lock:
        if _conn is conn:
            _conn = None
    _close(conn)


def _cool_down(port: int) -> None:
    global _retry_after
    with _lock:
        if _port == port:  # a new port set meanwhile is tried at once
            _retry_after = time.monotonic() + RETRY_COOLDOWN_S


def get_ws_port() -> int | None:
    """Return the editor's websocket port, or None when none is set."""
    return _port


def set_ws_port(port: int | None) -> None:
    """Set the editor's websocket port (None: no port)."""
    global _port, _retry_after, _conn
    if port is not None:
        if isinstance(port, bool) or not isinstance(port, int):
            raise TypeError(f"port must be an int or None, not {type(port).__name__}")
        if not 1 <= port <= 65535:
            raise ValueError(f"port must be in 1..65535, got {port}")
    dropped = None
    with _lock:
        if port != _port:
            dropped, _conn = _conn, None
        _port = port
        # A new port may be a live peer: try it at once.
        _retry_after = 0.0
    if dropped is not None:
        _abort(dropped)  # ends a send still blocked on it
        _close(dropped)


def send_message(text: str) -> None:
    """Send one text message to the editor; a delivery failure is dropped silently."""
    global _conn
    with _lock:
        port, conn = _port, _conn
        if port is None or time.monotonic() < _retry_after:
            return
    if conn is not None:
        outcome = _send(conn, text)
        if outcome == "sent":
            return
        _forget(conn)
        if outcome == "timeout":
            _cool_down(port)
            return
        # The editor may have closed the kept connection: try once on a new one.
    try:
        conn = _open(port)
    except _FAILURES:
        _cool_down(port)
        return
    # Kept before the first send, so that set_ws_port can drop it while it is in use.
    with _lock:
        kept = _port == port and _conn is None
        if kept:
            _conn = conn
    outcome = _send(conn, text)
    if outcome != "sent":
        _forget(conn)
        _cool_down(port)
    elif not kept:  # the port changed, or another sender's connection is kept already
        _close(conn)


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
    global _conn
    with _lock:
        conn, _conn = _conn, None
    _close(conn)
