import os
from collections.abc import Iterable
from pathlib import Path
from typing import Any

from vantorix.models import FactoryRecord

def default_lib_paths() -> dict[str, Path]:
    """Return default library paths."""

def create_tracemesh(
    graph_data: dict[str, Any] | None = None, /, *, lib_paths: dict[str, str | os.PathLike[str]] | None = None
) -> Any:
    """Create a directed graph from the call graph data.

    Args:
        graph_data: Optional pre-generated call graph data.
        lib_paths: Mapping from module name to library path of all relevant libraries.

    Returns:
        The factory call graph.
    """

def get_static_records(G: Any = None, /, *, paths: Iterable[str | os.PathLike[str]] = ()) -> dict[str, FactoryRecord]:
    """Get static records from a call graph.

    Args:
        G: The call graph to extract records from. Generated when not given.
        paths: The paths to filter the records by. All records when empty.

    Returns:
        A mapping from factory name to its FactoryRecord.
    """

def plot_tracemesh(G: Any, /, *, prog: str = "neato", show: bool = True) -> None:
    """Plot a call graph.

    Args:
        G: the call graph to plot
        prog: the graphviz program to use for layout (e.g., 'neato', 'dot')
        show: whether to show the plot
    """
