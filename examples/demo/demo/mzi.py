"""A Mach-Zehnder interferometer made of two 1x2 splitters and two waveguide arms."""

import brelvane as bv
from brelvane.components import bend_circular, mmi1x2, straight


def _route(c: bv.Component, start: bv.Port, parts: list[bv.Component], prefix: str) -> bv.Port:
    """Chain components o1-to-o2 from `start`; return the last free port."""
    port = start
    for i, part in enumerate(parts):
        ref = c.add_ref(part, name=f"{prefix}{i}").connect("o1", port)
        port = ref.ports["o2"]
    return port


@bv.cell
def mzi(
    delta_length: float = 10.0,
    length_x: float = 5.0,
    length_y: float = 2.0,
    cross_section: str = "strip",
) -> bv.Component:
    """Mach-Zehnder interferometer whose upper arm is `delta_length` um longer."""
    c = bv.Component()
    split = c.add_ref(mmi1x2(cross_section=cross_section), name="split")

    def arm(turn: int, rise: float) -> list[bv.Component]:
        up = bend_circular(angle=90 * turn, cross_section=cross_section)
        down = bend_circular(angle=-90 * turn, cross_section=cross_section)
        vertical = straight(length=rise, cross_section=cross_section)
        across = straight(length=length_x, cross_section=cross_section)
        return [up, vertical, down, across, down, vertical, up]

    top = _route(c, split.ports["o2"], arm(+1, length_y + delta_length / 2), "top")
    _route(c, split.ports["o3"], arm(-1, length_y), "bot")
    combine = c.add_ref(mmi1x2(cross_section=cross_section), name="combine")
    combine.connect("o3", top)
    c.add_port("o1", split.ports["o1"])
    c.add_port("o2", combine.ports["o1"])
    return c
