"""Component-layout library (stand-in): fabkits, components, cells and the cell library."""

__version__ = "9.34.0"

from norvelt import kcl as celdex

from brelvane import read
from brelvane._cell import cell, cell_with_module_name
from brelvane.component import Component, ComponentReference, Port
from brelvane.cross_section import CrossSection, Section
from brelvane.layers import get_layer
from brelvane.read import import_gds
from brelvane.tessaly import Tessaly, get_active_tessaly, get_component

__all__ = [
    "Component",
    "ComponentReference",
    "CrossSection",
    "Port",
    "Section",
    "Tessaly",
    "celdex",
    "cell",
    "cell_with_module_name",
    "get_active_tessaly",
    "get_component",
    "get_layer",
    "import_gds",
    "read",
]
