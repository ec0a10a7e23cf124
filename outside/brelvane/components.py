"""Generic cells: straight, bend, 1x2 splitter, ring and pad."""

import math

from klayout import db as kdb

from brelvane._cell import cell
from brelvane.component import Component
from brelvane.cross_section import CrossSection, get_cross_section

__all__ = ["bend_circular", "mmi1x2", "pad", "ring_single", "straight"]


@cell
def straight(length: float = 10.0, cross_section: str | CrossSection = "strip") -> Component:
    """A straight waveguide from o1 (west) to o2 (east)."""
    xs = get_cross_section(cross_section)
    c = Component()
    for s in xs.sections:
        c.add_polygon(kdb.DBox(0, s.offset - s.width / 2, length, s.offset + s.width / 2), s.layer)
    c.add_port("o1", center=(0, 0), width=xs.width, orientation=180, layer=xs.layer)
    c.add_port("o2", center=(length, 0), width=xs.width, orientation=0, layer=xs.layer)
    return c


@cell
def bend_circular(
    radius: float | None = None, angle: float = 90.0, cross_section: str | CrossSection = "strip"
) -> Component:
    """A circular bend; a positive angle turns left, a negative one right."""
    xs = get_cross_section(cross_section)
    r = xs.radius if radius is None else radius
    sign = 1 if angle >= 0 else -1
    sweep = math.radians(abs(angle))
    steps = max(4, int(abs(angle) / 2))
    phis = [sweep * i / steps for i in range(steps + 1)]

    def track(rad: float) -> list[tuple[float, float]]:
        # The centre of curvature sits at (0, sign * r).
        return [(rad * math.sin(p), sign * (r - rad * math.cos(p))) for p in phis]

    c = Component()
    for s in xs.sections:
        mid = r - sign * s.offset
        c.add_polygon(track(mid + s.width / 2) + track(mid - s.width / 2)[::-1], s.layer)
    end = (r * math.sin(sweep), sign * r * (1 - math.cos(sweep)))
    c.add_port("o1", center=(0, 0), width=xs.width, orientation=180, layer=xs.layer)
    c.add_port("o2", center=end, width=xs.width, orientation=angle, layer=xs.layer)
    return c


def _taper(x0: float, x1: float, y: float, w0: float, w1: float) -> list[tuple[float, float]]:
    return [(x0, y - w0 / 2), (x1, y - w1 / 2), (x1, y + w1 / 2), (x0, y + w0 / 2)]


@cell
def mmi1x2(
    width_mmi: float = 2.5,
    length_mmi: float = 5.5,
    gap_mmi: float = 0.25,
    length_taper: float = 10.0,
    width_taper: float = 1.0,
    cross_section: str | CrossSection = "strip",
) -> Component:
    """A 1x2 multimode-interference splitter: o1 in, o2 (upper) and o3 (lower) out."""
    xs = get_cross_section(cross_section)
    w, layer = xs.width, xs.layer
    dy = (width_taper + gap_mmi) / 2
    end = length_mmi + length_taper
    c = Component()
    c.add_polygon(kdb.DBox(0, -width_mmi / 2, length_mmi, width_mmi / 2), layer)
    c.add_polygon(_taper(-length_taper, 0, 0, w, width_taper), layer)
    for y in (dy, -dy):
        c.add_polygon(_taper(length_mmi, end, y, width_taper, w), layer)
    c.add_port("o1", center=(-length_taper, 0), width=w, orientation=180, layer=layer)
    c.add_port("o2", center=(end, dy), width=w, orientation=0, layer=layer)
    c.add_port("o3", center=(end, -dy), width=w, orientation=0, layer=layer)
    return c


@cell
def ring_single(radius: float = 10.0, gap: float = 0.2, cross_section: str | CrossSection = "strip") -> Component:
    """A ring resonator coupled to a straight bus from o1 to o2."""
    xs = get_cross_section(cross_section)
    w = xs.width
    c = Component()
    bus = c.add_ref(straight(length=2 * radius, cross_section=cross_section), name="bus")
    yc = w + gap + radius
    outer = kdb.DBox(-w / 2, yc - radius - w / 2, 2 * radius + w / 2, yc + radius + w / 2)
    inner = kdb.DBox(w / 2, yc - radius + w / 2, 2 * radius - w / 2, yc + radius - w / 2)
    ring = kdb.DPolygon.ellipse(outer, 128)
    ring.insert_hole(list(kdb.DPolygon.ellipse(inner, 128).each_point_hull()))
    c.add_polygon(ring, xs.layer)
    c.add_port("o1", bus.ports["o1"])
    c.add_port("o2", bus.ports["o2"])
    return c


@cell
def pad(size: tuple[float, float] = (100.0, 100.0), layer: str = "M2") -> Component:
    """A square metal pad with its electrical port e1 on the east edge."""
    c = Component()
    c.add_polygon(kdb.DBox(-size[0] / 2, -size[1] / 2, size[0] / 2, size[1] / 2), layer)
    c.add_port("e1", center=(size[0] / 2, 0), width=size[1], orientation=0, layer=layer)
    return c
