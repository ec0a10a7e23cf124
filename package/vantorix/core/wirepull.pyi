"""Extract the electrical netlist of a GDS file through a KLayout technology."""

import pathlib
from typing import Any

from brelvane.typings import PathType
from klayout.db import LayoutToNetlist, Netlist

__all__: list[str] = []

def get_l2n(
    gdspath: pathlib.Path | str, klayout_tech_path: PathType | None = None, *, include_labels: bool = True
) -> LayoutToNetlist:
    """Get the layout to netlist object from a given GDS and klayout technology file.

    Args:
        gdspath: Path to the GDS file.
        klayout_tech_path: Path to the KLayout technology file; written from the active
            TESSALY when not given.
        include_labels: Whether to include labels in the netlist connected as nets.

    Returns:
        The LayoutToNetlist object after extraction.
    """

def wirepull(gdspath: PathType, **kwargs: Any) -> Netlist:
    """Returns the SPICE netlist from a given GDS and klayout technology file.

    Args:
        gdspath: Path to the GDS file.
        kwargs: kwargs for get_l2n

    Returns:
        A copy of the extracted netlist.
    """
