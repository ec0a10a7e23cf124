"""Layer specs to layer indexes of the cell library."""

from __future__ import annotations

from typing import Any

from norvelt import LayerEnum, kcl


def get_layer(spec: Any) -> int:
    """Layer index in the cell library of a layer enum member, (layer, datatype) or layer name."""
    if isinstance(spec, LayerEnum):
        layer, datatype = spec.layer, spec.datatype
    elif isinstance(spec, str):
        from brelvane.tessaly import get_active_tessaly

        tessaly = get_active_tessaly()
        for item in tessaly.layers or ():
            if item.name == spec:
                layer, datatype = item.layer, item.datatype
                break
        else:
            raise ValueError(f"Layer {spec!r} not found in TESSALY {tessaly.name!r}.")
    elif isinstance(spec, (tuple, list)) and len(spec) == 2:
        layer, datatype = spec
    else:
        raise ValueError(f"Invalid layer spec: {spec!r}")
    return kcl.layout.layer(int(layer), int(datatype))
