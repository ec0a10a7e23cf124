"""Freeze cells defined in code into schematic netlists."""

from typing import Any

def freeze(cell_name: str, **kwargs: Any) -> dict[str, Any]:
    """Freeze a python cell as schematic netlist.

    Args:
        cell_name: name of the cell to freeze.
        **kwargs: the keyword arguments to create the cell with.
    """

def freeze_recursive(cell_name: str, **kwargs: Any) -> dict[str, Any]:
    """Freeze a python cell as a recursive (hierarchical) netlist.

    Args:
        cell_name: name of the cell to freeze.
        **kwargs: the keyword arguments to create the cell with.
    """
