"""The generic fabkit under its second name."""

import functools

from brelvane.generic_tech import make_tessaly
from brelvane.tessaly import Tessaly


@functools.cache
def get_generic_tessaly() -> Tessaly:
    """The generic fabkit named "gtessaly", built once per process."""
    return make_tessaly("gtessaly")
