"""Circuit models of the generic fabkit: S-matrices keyed by port-name pairs.

Each model is a factory called with keyword parameters (all defaulted); its
result maps (port, port) to a complex transmission.
"""

from __future__ import annotations

import cmath
import math

SMatrix = dict[tuple[str, str], complex]


def _reciprocal(pairs: dict[tuple[str, str], complex]) -> SMatrix:
    out: SMatrix = {}
    for (a, b), t in pairs.items():
        out[(a, b)] = t
        out[(b, a)] = t
    return out


def straight(wl: float = 1.55, length: float = 10.0, neff: float = 2.34, loss_db_cm: float = 0.0) -> SMatrix:
    """A waveguide from o1 to o2: phase and propagation loss."""
    phase = 2 * math.pi * neff * length / wl
    amplitude = 10 ** (-loss_db_cm * length * 1e-4 / 20)
    return _reciprocal({("o1", "o2"): amplitude * cmath.exp(1j * phase)})


def bend_circular(wl: float = 1.55, radius: float = 10.0, angle: float = 90.0, neff: float = 2.34) -> SMatrix:
    """A circular bend: a straight of the arc's length."""
    return straight(wl=wl, length=abs(angle) / 180 * math.pi * radius, neff=neff)


def mmi1x2(wl: float = 1.55) -> SMatrix:
    """An ideal 1x2 splitter: o1 to o2 and o3, half the power each."""
    t = 1 / math.sqrt(2)
    return _reciprocal({("o1", "o2"): t, ("o1", "o3"): t})


def ring_single(wl: float = 1.55, radius: float = 10.0, coupling: float = 0.1, neff: float = 2.34) -> SMatrix:
    """An all-pass ring from o1 to o2."""
    phi = 2 * math.pi * neff * 2 * math.pi * radius / wl
    k = math.sqrt(coupling)
    r = math.sqrt(1 - coupling)
    t = (r - cmath.exp(1j * phi)) / (1 - r * cmath.exp(1j * phi)) if k else 1.0
    return _reciprocal({("o1", "o2"): t})


models = {
    "straight": straight,
    "bend_circular": bend_circular,
    "mmi1x2": mmi1x2,
    "ring_single": ring_single,
}
