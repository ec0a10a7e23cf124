"""A ring filter: a ring resonator between an input and an output waveguide."""

import brelvane as bv


@bv.cell
def ring_filter(
    radius: float = 10.0, gap: float = 0.2, length: float = 10.0, cross_section: str = "strip"
) -> bv.Component:
    """Ring resonator on a bus, with `length` um of straight waveguide on each side."""
    c = bv.Component()
    feed = bv.get_component("straight", length=length, cross_section=cross_section)
    ring = bv.get_component("ring_single", radius=radius, gap=gap, cross_section=cross_section)
    before = c.add_ref(feed, name="in")
    r = c.add_ref(ring, name="ring").connect("o1", before.ports["o2"])
    after = c.add_ref(feed, name="out").connect("o1", r.ports["o2"])
    c.add_port("o1", before.ports["o1"])
    c.add_port("o2", after.ports["o2"])
    return c
