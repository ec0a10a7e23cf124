"""Import SPICE subcircuit netlists as hierarchical schematic netlists."""

import os
from dataclasses import dataclass
from typing import IO, Any

__all__ = ["parse_oc_spice"]

class ParseError(RuntimeError):
    """Error while parsing spice."""

class ParseWarning(Warning):
    """Warning while parsing spice."""

@dataclass
class Subckt:
    """Subcircuit."""

    id: int
    component: str
    ports: tuple[str, ...]
    settings: dict[str, float | str]
    parent_id: int
    children_ids: tuple[int, ...]

@dataclass
class Conn:
    """Connection."""

    id: int
    name: str
    component: str
    ports: tuple[str, ...]
    settings: dict[str, float | str]
    parent_id: int

def parse_oc_spice(
    path_or_buf: str | os.PathLike[str] | IO[str],
    settings_keymap: dict[str, str] | None = None,
    component_map: dict[str, str] | None = None,
    **kwargs: Any,
) -> dict[str, Any]:
    """Parse OC spice."""
