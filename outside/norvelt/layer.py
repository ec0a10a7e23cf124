"""Layer enumerations: named (layer, datatype) pairs."""

from enum import Enum


class LayerEnum(Enum):
    """Base of a fabkit's layer table; members are written `NAME = (layer, datatype)`."""

    def __new__(cls, layer: int, datatype: int):
        member = object.__new__(cls)
        member._value_ = (layer, datatype)
        member.layer = layer
        member.datatype = datatype
        return member

    def __repr__(self) -> str:
        return f"<{type(self).__name__}.{self.name}: {self.layer}/{self.datatype}>"
