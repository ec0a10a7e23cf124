"""Process technology: the vertical layer stack and the layer views (display colours)."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from klayout import db as kdb
from norvelt import LayerEnum

from brelvane.layers import get_layer


class LogicalLayer:
    """A layer drawn as is: one GDS layer."""

    def __init__(self, layer: LayerEnum | tuple[int, int]) -> None:
        self.layer = layer

    def __repr__(self) -> str:
        return f"LogicalLayer(layer={self.layer!r})"


class DerivedLayer:
    """A layer computed from two others by a boolean operation ("and", "or", "not", "xor")."""

    _OPERATIONS = ("and", "or", "not", "xor")

    def __init__(self, layer1: LogicalLayer, layer2: LogicalLayer, operation: str = "and") -> None:
        if operation not in self._OPERATIONS:
            raise ValueError(f"Unknown boolean operation {operation!r}; use one of {self._OPERATIONS}.")
        self.layer1 = layer1
        self.layer2 = layer2
        self.operation = operation

    def region(self, cell: kdb.Cell) -> kdb.Region:
        """The derived shapes of `cell` with everything it places, flattened."""
        a = kdb.Region(cell.begin_shapes_rec(get_layer(self.layer1.layer)))
        b = kdb.Region(cell.begin_shapes_rec(get_layer(self.layer2.layer)))
        return {"and": a & b, "or": a + b, "not": a - b, "xor": a ^ b}[self.operation]

    def __repr__(self) -> str:
        return f"DerivedLayer({self.layer1!r} {self.operation} {self.layer2!r})"


class LayerLevel:
    """One level of the stack: a layer with its thickness and base height (um)."""

    def __init__(
        self,
        layer: LogicalLayer | DerivedLayer,
        *,
        thickness: float,
        zmin: float = 0.0,
        derived_layer: LogicalLayer | None = None,
        material: str | None = None,
    ) -> None:
        self.layer = layer
        self.thickness = thickness
        self.zmin = zmin
        self.derived_layer = derived_layer
        self.material = material


class LayerStack:
    """The levels of a process, by name, bottom to top."""

    def __init__(self, layers: Mapping[str, LayerLevel] | None = None) -> None:
        self.layers: dict[str, LayerLevel] = dict(layers or {})

    def get_component_with_derived_layers(self, component: Any) -> Any:
        """`component` plus the stack's derived layers, drawn on their `derived_layer`.

        Without derived levels the component itself comes back; otherwise a new
        component places it and holds the derived shapes.
        """
        derived = [
            level
            for level in self.layers.values()
            if isinstance(level.layer, DerivedLayer) and level.derived_layer is not None
        ]
        if not derived:
            return component
        from brelvane.component import Component

        result = Component(f"{component.name}_derived_layers")
        result.add_ref(component)
        for level in derived:
            region = level.layer.region(component.kdb_cell)
            result.kdb_cell.shapes(get_layer(level.derived_layer.layer)).insert(region)
        return result


class Color:
    """A display colour."""

    def __init__(self, value: str) -> None:
        text = value.strip().lower()
        if not (text.startswith("#") and len(text) == 7 and all(c in "0123456789abcdef" for c in text[1:])):
            raise ValueError(f"Colour must be written #rrggbb, not {value!r}.")
        self._hex = text

    def as_hex(self) -> str:
        return self._hex

    def __repr__(self) -> str:
        return f"Color({self._hex!r})"


class LayerView:
    """How one GDS layer is drawn."""

    def __init__(self, name: str, layer: LayerEnum | tuple[int, int], fill_color: str | Color | None = None) -> None:
        self.name = name
        self.layer = (layer.layer, layer.datatype) if isinstance(layer, LayerEnum) else tuple(layer)
        self.fill_color = Color(fill_color) if isinstance(fill_color, str) else fill_color


class LayerViews:
    """The layer views of a process, looked up by (layer, datatype)."""

    def __init__(self, views: Iterable[LayerView] = ()) -> None:
        self.layer_views: dict[str, LayerView] = {view.name: view for view in views}

    def get_from_tuple(self, layer_tuple: tuple[int, int]) -> LayerView:
        for view in self.layer_views.values():
            if view.layer == tuple(layer_tuple):
                return view
        raise ValueError(f"No layer view for {tuple(layer_tuple)}.")
