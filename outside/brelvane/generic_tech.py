"""The generic fabkit: a handful of layers, two cross-sections and the generic cells."""

import functools

from norvelt import LayerEnum

from brelvane.cross_section import CrossSection, Section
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
    return CrossSection(
        sections=(Section(width=0.5, layer="WG"), Section(width=6.0, layer="SLAB")), radius=20.0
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
    )


@functools.cache
def get_generic_tessaly() -> Tessaly:
    """The generic fabkit, built once per process."""
    return make_tessaly("generic")
