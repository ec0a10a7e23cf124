"""The KLayout technology of a fabkit: its connectivity, written as a "tech.lyt" file."""

from __future__ import annotations

from collections.abc import Iterable
from os import PathLike
from pathlib import Path
from typing import Any

from klayout import db as kdb


def _layer_name(layer: Any) -> str:
    """A connectivity entry names a layer by its enum member or by its name."""
    return layer if isinstance(layer, str) else layer.name


class KLayoutTechnology:
    """Connectivity of a fabkit as KLayout's net tracer reads it: (layer, via, layer) triples."""

    def __init__(self, name: str, connectivity: Iterable[Iterable[Any]] = ()) -> None:
        self.name = name
        self.connectivity = [tuple(_layer_name(layer) for layer in triple) for triple in connectivity]
        for triple in self.connectivity:
            if len(triple) != 3:
                raise ValueError(f"A connection needs (layer, via, layer), got {triple!r}.")

    def technology(self) -> kdb.Technology:
        """The KLayout technology object with one connectivity set."""
        tech = kdb.Technology()
        tech.name = self.name
        stack = kdb.NetTracerConnectivity()
        stack.name = self.name
        for layer_a, via, layer_b in self.connectivity:
            stack.connection(layer_a, via, layer_b)
        tech.component("connectivity").add(stack)
        return tech

    def write_tech(self, folder: str | PathLike[str]) -> Path:
        """Write "tech.lyt" into `folder` (which must exist) and return its path."""
        path = Path(folder) / "tech.lyt"
        self.technology().save(str(path))
        return path

    def __repr__(self) -> str:
        return f"KLayoutTechnology(name={self.name!r}, connections={len(self.connectivity)})"
