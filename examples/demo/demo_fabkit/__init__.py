"""The demo project's fabkit: the library's generic process (layers, cross-sections,
cells and models) under a name of its own, as a project's own fabkit package exposes it."""

from brelvane.generic_tech import make_tessaly

TESSALY = make_tessaly("demo_fabkit")
