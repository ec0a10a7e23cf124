"""The fabkit object and the library's active fabkit."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from brelvane.component import Component

_active: Tessaly | None = None


class Tessaly:
    """A process design kit: layers, cross-sections, connectivity, cells and models.

    Every attribute is set once, here; the core may re-class an instance and
    replace its `__dict__` entries, so no method writes to the instance.
    """

    def __init__(
        self,
        name: str,
        *,
        cells: Mapping[str, Callable[..., Component]] | None = None,
        containers: Mapping[str, Callable[..., Component]] | None = None,
        cross_sections: Mapping[str, Any] | None = None,
        models: Mapping[str, Callable[[], Any]] | None = None,
        layers: Iterable[Any] | None = None,
        connectivity: Iterable[Iterable[Any]] | None = None,
        layer_stack: Any = None,
        layer_views: Any = None,
        klayout_technology: Any = None,
    ) -> None:
        self.name = name
        self.cells = dict(cells or {})
        self.containers = dict(containers or {})
        self.cross_sections = dict(cross_sections or {})
        self.models = dict(models or {})
        self.layers = layers
        self.connectivity = list(connectivity or [])
        self.layer_stack = layer_stack
        self.layer_views = layer_views
        self.klayout_technology = klayout_technology

    def activate(self) -> None:
        """Make this the library's active fabkit."""
        global _active
        _active = self

    def get_component(self, name: str, **settings: Any) -> Component:
        """Build the cell `name` with `settings`."""
        factory = self.cells.get(name) if isinstance(name, str) else None
        if factory is None:
            raise ValueError(f"Cell {name!r} not found in TESSALY {self.name!r}.")
        return factory(**settings)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, cells={len(self.cells)})"


def get_active_tessaly() -> Tessaly:
    """The active fabkit; the generic one until another is activated."""
    if _active is None:
        from brelvane.generic_tech import get_generic_tessaly

        get_generic_tessaly().activate()
    return _active  # type: ignore[return-value]


def get_component(name: str, **settings: Any) -> Component:
    """Build a cell of the active fabkit by name."""
    return get_active_tessaly().get_component(name, **settings)


def get_layer_views() -> Any:
    """The layer views of the active fabkit (None when it has none)."""
    return get_active_tessaly().layer_views


def get_layer_stack() -> Any:
    """The layer stack of the active fabkit (None when it has none)."""
    return get_active_tessaly().layer_stack
