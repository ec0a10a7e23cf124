"""The JSON Schema of schematic netlists and the port directions of components."""

from pathlib import Path
from typing import Any, TypeAlias

__all__ = ["get_base_schema", "wirepull_schema", "get_ports"]

Schema: TypeAlias = dict[str, Any]

CWD: Path
VTX_DIR: Path

def get_base_schema() -> Schema:
    """Get base netlist schema."""

def wirepull_schema(netlist: dict[str, Any]) -> Schema:
    """Get the schema for a specific netlist."""

def get_ports(comp: str, **kwargs: Any) -> dict[str, str]:
    """Get the ports from a component.

    Args:
        comp: Name of the component to get ports from.
        **kwargs: Additional keyword arguments.

    Returns:
        A dictionary mapping port names to their directions.
    """
