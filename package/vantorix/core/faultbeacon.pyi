"""Faultbeacon error tracking via HTTP Logs Intake API.

Sends structured error logs directly to the logs intake API using a
client token, with no agent process in between.
"""

from typing import Any

SERVICE: str
SOURCE: str
FLUSH_INTERVAL_S: int
MAX_BUFFER_SIZE: int
MAX_PAYLOAD_ITEMS: int

def init() -> None:
    """Initialize Faultbeacon error tracking."""

def shutdown() -> None:
    """Shut down Faultbeacon error tracking, flushing remaining events."""

def track_error(error: BaseException | str | object, context: dict[str, Any] | None = None) -> None:
    """Track an error with Faultbeacon."""

def track_warning(message: str, context: dict[str, Any] | None = None) -> None:
    """Track a warning with Faultbeacon."""
