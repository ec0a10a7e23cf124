__all__ = ["send_message", "get_ws_port", "set_ws_port", "ping_server"]

def send_message(message: object) -> None:
    """Send a message to vscode."""

def get_ws_port() -> int | None:
    """Get the websocket port."""

def set_ws_port(port: int) -> None:
    """Set the websocket port (from CLI --ws-port argument)."""

def ping_server() -> bool:
    """Ping the vscode websocket server to check if it's alive."""
