"""Stand-in for the circuit-netlist library sporle.

Only what the core calls: ``flatten_dict``, ``netlist`` and ``get_ports``.
A model is a factory whose result is an S-matrix: a mapping from pairs of
port names to transmissions, or a pair (matrix, port-name-to-index mapping).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

__all__ = ["flatten_dict", "get_ports", "netlist"]

_NETLIST_KEYS = ("instances", "connections", "ports", "settings", "placements")


def flatten_dict(mapping: Mapping[Any, Any], sep: str = ",") -> dict[str, Any]:
    """Flatten nested mappings into one level.

    The keys of nested levels are joined with ``sep``; a value that is not a
    mapping is a leaf. An empty nested mapping gives no key.
    """
    if not isinstance(mapping, Mapping):
        raise TypeError(f"flatten_dict expects a mapping, got {type(mapping).__name__}")
    if not isinstance(sep, str):
        raise TypeError(f"sep must be a str, got {type(sep).__name__}")
    out: dict[str, Any] = {}
    # Iterative, so a deeply nested mapping cannot exhaust the stack.
    stack: list[tuple[str | None, Any]] = [(None, iter(mapping.items()))]
    while stack:
        prefix, items = stack[-1]
        for key, value in items:
            name = str(key) if prefix is None else f"{prefix}{sep}{key}"
            if isinstance(value, Mapping):
                stack.append((name, iter(value.items())))
                break
            out[name] = value
        else:
            stack.pop()
    return out


def _check_instance_ports(texts: Any, instances: Mapping[str, Any], where: str) -> None:
    for text in texts:
        inst, comma, port = text.partition(",") if isinstance(text, str) else ("", "", "")
        if not comma or "," in port:
            raise ValueError(f"{where}: {text!r} is not an instance port 'instance,port'")
        if inst not in instances:
            raise ValueError(f"{where}: {text!r} names no instance of the netlist")


def _validate(name: str, net: Mapping[str, Any]) -> dict[str, Any]:
    if not isinstance(net, Mapping):
        raise TypeError(f"netlist {name!r} is not a mapping: {type(net).__name__}")
    unknown = set(net) - set(_NETLIST_KEYS)
    if unknown:
        raise ValueError(f"netlist {name!r} has unknown keys {sorted(map(str, unknown))}")
    where = f"netlist {name!r}"
    instances: dict[str, Any] = {}
    for inst, spec in (net.get("instances") or {}).items():
        if isinstance(spec, str):
            spec = {"component": spec}
        component = spec.get("component") if isinstance(spec, Mapping) else None
        if not isinstance(component, str):
            raise ValueError(f"{where}: instance {inst!r} has no component name")
        instances[str(inst)] = {"component": component, "settings": dict(spec.get("settings") or {})}
    connections = dict(net.get("connections") or {})
    _check_instance_ports(connections.keys(), instances, where)
    _check_instance_ports(connections.values(), instances, where)
    ports = dict(net.get("ports") or {})
    if not all(isinstance(port, str) for port in ports):
        raise ValueError(f"{where}: port names must be text")
    _check_instance_ports(ports.values(), instances, where)
    return {
        "instances": instances,
        "connections": connections,
        "ports": ports,
        "settings": dict(net.get("settings") or {}),
    }


def netlist(mapping: Mapping[str, Any]) -> dict[str, dict[str, Any]]:
    """Validate and normalise a netlist, or a mapping of names to netlists.

    A single netlist (a mapping with "instances") comes back as the only
    entry "top_level". Each netlist gets exactly "instances" (each with
    "component" and "settings"), "connections", "ports" and "settings", in
    the order of the input; placements are not kept. Invalid input raises
    ValueError or TypeError.
    """
    if not isinstance(mapping, Mapping):
        raise TypeError(f"netlist expects a mapping, got {type(mapping).__name__}")
    if "instances" in mapping:
        mapping = {"top_level": mapping}
    return {str(name): _validate(str(name), net) for name, net in mapping.items()}


def get_ports(model_result: Any) -> tuple[str, ...]:
    """The port names of a model's result, in order of first appearance.

    An S-matrix given as a mapping has pairs of port names as keys; one given
    as (matrix, port map) names its ports in the keys of the port map.
    """
    if isinstance(model_result, Mapping):
        names: dict[str, None] = {}
        for key in model_result:
            if not (isinstance(key, tuple) and len(key) == 2 and all(isinstance(p, str) for p in key)):
                raise ValueError(f"not an S-matrix key (a pair of port names): {key!r}")
            names.update(dict.fromkeys(key))
        return tuple(names)
    if isinstance(model_result, tuple) and len(model_result) == 2 and isinstance(model_result[1], Mapping):
        return tuple(str(p) for p in model_result[1])
    raise TypeError(f"cannot take ports from a model result of type {type(model_result).__name__}")
