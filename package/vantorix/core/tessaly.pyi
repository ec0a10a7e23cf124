"""The configured TESSALY, its frozen base copy and the registration of cells."""

import os
from collections.abc import Iterable

from brelvane.tessaly import Tessaly

def get_tessaly() -> Tessaly:
    """Import a TESSALY by name.

    Returns:
        The configured TESSALY, activated.

    Raises:
        ImportError: If the specified TESSALY cannot be found.
    """

def get_base_tessaly() -> Tessaly:
    """Get the base TESSALY, which is the generic TESSALY.

    Returns:
        A second, frozen build of the configured TESSALY; the configured TESSALY
        itself when the project is a TESSALY.
    """

def register_cells(*, paths: Iterable[str | os.PathLike[str]] = (), reload: bool = True) -> tuple[list[str], list[str]]:
    """Register TESSALY cells.

    Args:
        paths: Paths to Python modules containing TESSALY cells.
            If empty, it will import all modules.
        reload: Whether to reload the modules we're importing from.

    Returns:
        The names of the factories added or updated in the database, and the
        names of the factories removed from it.
    """

def activate_tessaly_by_name(name: str) -> Tessaly:
    """Activate a TESSALY by name (deprecated).

    Args:
        name: Name of the TESSALY to activate. (deprecated, will be ignored)

    Returns:
        The configured TESSALY.
    """

class FrozenTessaly(Tessaly):
    """A frozen TESSALY that prevents modification of its attributes."""

    def __setattr__(self, name: str, value: object) -> None: ...
    def __delattr__(self, name: str) -> None: ...
