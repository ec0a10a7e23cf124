"""Stand-in for the circuit-netlist library sporle.

Only what the core calls: ``flatten_dict``, ``netlist`` and ``get_ports``.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

__all__ = ["flatten_dict"]


def flatten_dict(mapping: Mapping[Any, Any], sep: str = ",") -> dict[str, Any]:
    """Flatten nested mappings into one level.

    The keys of nested levels are joined with ``sep``; a value that is not a
    mapping is a leaf. An empty nested mapping gives no key.
    """
    if not isinstance(mapping, Mapping):
        raise TypeError(f"flatten_dict expects a mapping, got {type(mapping).__name__}")
    if not isinstance(sep, str):
        raise TypeError(f"sep must be a str, got {type(sep).__name__}")
    out: dict[str, Any] = {}
    # Iterative, so a deeply nested mapping cannot exhaust the stack.
    stack: list[tuple[str | None, Any]] = [(None, iter(mapping.items()))]
    while stack:
        prefix, items = stack[-1]
        for key, value in items:
            name = str(key) if prefix is None else f"{prefix}{sep}{key}"
            if isinstance(value, Mapping):
                stack.append((name, iter(value.items())))
                break
            out[name] = value
        else:
            stack.pop()
    return out
