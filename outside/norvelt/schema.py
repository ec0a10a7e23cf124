"""Schematics: instances, connections and ports of a cell, and the netlist they imply."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from norvelt.netlist import Member, Netlist, NetlistInstance, NetlistPort, PortRef, merge_nets


class SchemaError(ValueError):
    """A schematic that does not hold together."""


def _port_ref(text: Any, where: str) -> PortRef:
    if not isinstance(text, str) or text.count(",") != 1:
        raise SchemaError(f"{where}: expected 'instance,port', got {text!r}.")
    instance, port = text.split(",")
    return PortRef(instance=instance, port=port)


class DSchema:
    """A schematic in um: instances by name, point-to-point connections and cell ports."""

    def __init__(self) -> None:
        self.instances: dict[str, NetlistInstance] = {}
        self.connections: list[tuple[PortRef, PortRef]] = []
        self.ports: dict[str, PortRef] = {}

    @classmethod
    def model_validate(cls, data: Any) -> DSchema:
        """A schematic from a schematic netlist mapping; other keys ("nets", "routes", ...) are left alone."""
        if not isinstance(data, Mapping):
            raise SchemaError(f"A schematic must be a mapping, not {type(data).__name__}.")
        schema = cls()
        for name, instance in (data.get("instances") or {}).items():
            if isinstance(instance, str):
                component, settings = instance, {}
            elif isinstance(instance, Mapping) and isinstance(instance.get("component"), str):
                component, settings = instance["component"], dict(instance.get("settings") or {})
            else:
                raise SchemaError(f"Instance {name!r}: expected a component name or a mapping with 'component'.")
            schema.instances[str(name)] = NetlistInstance(str(name), component, settings)
        for a, b in (data.get("connections") or {}).items():
            schema.create_connection(_port_ref(a, "connections"), _port_ref(b, "connections"))
        for name, target in (data.get("ports") or {}).items():
            ref = _port_ref(target, f"port {name!r}")
            schema._check(ref)
            schema.ports[str(name)] = ref
        return schema

    def _check(self, ref: PortRef) -> None:
        if ref.instance not in self.instances:
            raise SchemaError(f"Unknown instance {ref.instance!r} in {ref}.")

    def create_connection(self, a: PortRef, b: PortRef) -> None:
        """Connect two instance ports."""
        self._check(a)
        self._check(b)
        self.connections.append((a, b))

    def netlist(self) -> Netlist:
        groups: list[list[Member]] = [[a, b] for a, b in self.connections]
        groups += [[NetlistPort(name), ref] for name, ref in self.ports.items()]
        return Netlist(self.instances, merge_nets(groups))
