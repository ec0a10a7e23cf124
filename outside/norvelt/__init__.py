"""Cell framework over KLayout (stand-in): cell library, cells, layers, config."""

from klayout import db as kdb

from norvelt import config
from norvelt.kcell import DKCell, Port, Ports, ProtoTKCell, TKCell
from norvelt.layer import LayerEnum
from norvelt.layout import KCLayout, kcl
from norvelt.schema import DSchema

__version__ = "2.1.0"

__all__ = [
    "DKCell",
    "DSchema",
    "KCLayout",
    "LayerEnum",
    "Port",
    "Ports",
    "ProtoTKCell",
    "TKCell",
    "config",
    "kcl",
    "kdb",
]
