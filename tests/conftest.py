"""Fixtures shared by several test files."""

from __future__ import annotations

import queue
import threading

import pytest
from websockets.sync.server import serve


class EditorPeer:
    """A websocket server on 127.0.0.1 standing for the editor; records every text it gets."""

    def __init__(self) -> None:
        self._received: queue.Queue[str | bytes] = queue.Queue()
        self._server = serve(self._handle, "127.0.0.1", 0)
        self.port: int = self._server.socket.getsockname()[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _handle(self, conn) -> None:
        for message in conn:
            self._received.put(message)

    def next_message(self) -> str | bytes:
        # Bounded so that a lost message fails the test instead of hanging it.
        return self._received.get(timeout=10)

    def stop(self) -> None:
        self._server.shutdown()
        self._thread.join()


@pytest.fixture
def new_editor_peer():
    """Starts editor peers on demand; all are stopped after the test."""
    peers: list[EditorPeer] = []

    def start() -> EditorPeer:
        peers.append(EditorPeer())
        return peers[-1]

    yield start
    for peer in peers:
        peer.stop()


@pytest.fixture
def editor_peer(new_editor_peer) -> EditorPeer:
    return new_editor_peer()
