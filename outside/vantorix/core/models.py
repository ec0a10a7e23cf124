"""The model registry's entry point as the core sees it.

The registry itself lives outside the core; this stand-in records every call so that
the cell registration can be checked against it.
"""

from __future__ import annotations

from typing import Any

CALLS: list[tuple[Any, bool]] = []


def register_models(G: Any, reload: bool = True) -> None:
    """Register the models of the factories in the call graph ``G``."""
    CALLS.append((G, reload))
