"""The product's cell-display function (stand-in): asks the editor to show a cell."""

from __future__ import annotations

from typing import Any


def show_cell(cell: Any, /, **kwargs: Any) -> None:
    """Ask the editor to (re)load the layout of a cell, given as a cell object or its name."""
    # Imported here: this module is imported at start-up and must stay light.
    from vantorix.models import ReloadLayoutMessage
    from vantorix.vantorix import send_message

    name = cell if isinstance(cell, str) else cell.name
    send_message(ReloadLayoutMessage(cell=name).model_dump_json())
