from collections.abc import Callable
from contextlib import AbstractContextManager
from typing import Any

def ignore_prints(*, stdout: bool = True, stderr: bool = False) -> AbstractContextManager[None]:
    """Ignore any output to stdout or stderr."""

def cli_environment(*, no_stdout: bool, no_stderr: bool) -> AbstractContextManager[None]:
    """Get a CLI environment."""

def print_to_file(path: str, value: str) -> None:
    """Print content to a file."""

def try_func(
    func: Callable[..., Any] | None = None,
    /,
    *,
    default: Any = None,
    default_factory: Callable[[], Any] | None = None,
) -> Callable[..., Any]:
    """Try to execute a function and return the result.

    Args:
        func: The function to execute.
        default: The value to return when the function fails.
        default_factory: A callable without arguments whose result is returned
            when the function fails; it takes precedence over default.

    Returns:
        The wrapped function, or a decorator when no function is given.
    """

def extract_function_arguments(func: Callable[..., Any]) -> dict[str, Any]:
    """Extract function arguments and serialize them as JSON."""

def merge_rdb_strings(*xml_strings: str) -> str:
    """Merge RDB Strings."""

def none(_: object) -> None:
    """Serialize as None."""
