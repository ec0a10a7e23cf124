"""Cross-sections: the layered profile a waveguide is drawn with."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Section:
    """One band of a cross-section: `width` um wide on `layer`, `offset` um off the centre line."""

    width: float
    layer: Any
    offset: float = 0.0
    name: str | None = None

    def __post_init__(self) -> None:
        # YAML gives (layer, datatype) pairs as lists; keep the section hashable.
        if isinstance(self.layer, list):
            object.__setattr__(self, "layer", tuple(self.layer))


@dataclass(frozen=True)
class CrossSection:
    """An immutable, hashable stack of sections; the first one is the core."""

    sections: tuple[Section, ...] = ()
    radius: float = 10.0

    def __post_init__(self) -> None:
        sections = tuple(s if isinstance(s, Section) else Section(**s) for s in self.sections)
        if not sections:
            raise ValueError("A cross-section needs at least one section.")
        object.__setattr__(self, "sections", sections)

    @property
    def width(self) -> float:
        return self.sections[0].width

    @property
    def layer(self) -> Any:
        return self.sections[0].layer


CrossSectionSpec = str | CrossSection | dict | Callable[[], CrossSection]


def get_cross_section(spec: CrossSectionSpec) -> CrossSection:
    """Resolve a cross-section object, parameter mapping or name of the active fabkit."""
    if isinstance(spec, CrossSection):
        return spec
    if isinstance(spec, dict):
        return CrossSection(**spec)
    if isinstance(spec, str):
        from brelvane.tessaly import get_active_tessaly

        tessaly = get_active_tessaly()
        xs = tessaly.cross_sections.get(spec)
        if xs is None:
            raise ValueError(f"Cross-section {spec!r} not found in TESSALY {tessaly.name!r}.")
        return xs() if callable(xs) else xs
    if callable(spec):
        return spec()
    raise TypeError(f"Invalid cross-section spec: {spec!r}")
