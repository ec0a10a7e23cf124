"""The generic fabkit: a handful of layers, two cross-sections and the generic cells."""

import functools

from norvelt import LayerEnum

from brelvane.cross_section import CrossSection, Section
from brelvane.technology import LayerLevel, LayerStack, LayerView, LayerViews, LogicalLayer
from brelvane.tessaly import Tessaly


class LAYER(LayerEnum):
    WG = (1, 0)
    SLAB = (3, 0)
    M1 = (41, 0)
    VIA1 = (44, 0)
    M2 = (45, 0)


def strip() -> CrossSection:
    return CrossSection(sections=(Section(width=0.5, layer="WG"),), radius=10.0)


def rib() -> CrossSection:
    return CrossSection(sections=(Section(width=0.5, layer="WG"), Section(width=6.0, layer="SLAB")), radius=20.0)


def layer_stack() -> LayerStack:
    """The generic process: silicon core and slab on oxide, two metals joined by a via."""
    return LayerStack(
        {
            "core": LayerLevel(LogicalLayer(LAYER.WG), thickness=0.22, zmin=0.0, material="si"),
            "slab90": LayerLevel(LogicalLayer(LAYER.SLAB), thickness=0.09, zmin=0.0, material="si"),
            "metal1": LayerLevel(LogicalLayer(LAYER.M1), thickness=0.7, zmin=1.22, material="al"),
            "via1": LayerLevel(LogicalLayer(LAYER.VIA1), thickness=0.5, zmin=1.92, material="al"),
            "metal2": LayerLevel(LogicalLayer(LAYER.M2), thickness=0.7, zmin=2.42, material="al"),
        }
    )


def layer_views() -> LayerViews:
    return LayerViews(
        [
            LayerView("WG", LAYER.WG, "#ff0000"),
            LayerView("SLAB", LAYER.SLAB, "#ffa500"),
            LayerView("M1", LAYER.M1, "#0000ff"),
            LayerView("VIA1", LAYER.VIA1, "#808080"),
            LayerView("M2", LAYER.M2, "#00ffff"),
        ]
    )


def make_tessaly(name: str) -> Tessaly:
    """A new generic fabkit object named `name`."""
    from brelvane import components, generic_models
    from brelvane.klayout_tech import KLayoutTechnology

    connectivity = [(LAYER.M1, LAYER.VIA1, LAYER.M2)]
    return Tessaly(
        name,
        cells={n: getattr(components, n) for n in components.__all__},
        containers={},
        cross_sections={"strip": strip(), "rib": rib},
        models=dict(generic_models.models),
        layers=LAYER,
        connectivity=connectivity,
        klayout_technology=KLayoutTechnology(name, connectivity),
        layer_stack=layer_stack(),
        layer_views=layer_views(),
    )


@functools.cache
def get_generic_tessaly() -> Tessaly:
    """The generic fabkit, built once per process."""
    return make_tessaly("generic")
