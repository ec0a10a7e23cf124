"""A straightforward Python transcription of the SPICE import's rules.

The benchmark measures the extension module against it, and the tests and the
fuzz harness compare the two results on the same texts. It follows the same
choices as the module: the full set of SPICE scale suffixes, and a quoted
number is a number.
"""

from __future__ import annotations

import ast
import re
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from functools import lru_cache
from pathlib import Path
from typing import Any

import sporle
from natsort import natsorted


class ParseError(RuntimeError):
    """Error while parsing spice."""


class ParseWarning(Warning):
    """Warning while parsing spice."""


@dataclass
class Subckt:
    """Subcircuit."""

    id: int
    component: str
    ports: tuple[str, ...]
    settings: dict[str, float | str]
    parent_id: int
    children_ids: tuple[int, ...]


@dataclass
class Conn:
    """Connection."""

    id: int
    name: str
    component: str
    ports: tuple[str, ...]
    settings: dict[str, float | str]
    parent_id: int


SCALES = {"f": 1e-15, "p": 1e-12, "n": 1e-9, "u": 1e-6, "m": 1e-3, "k": 1e3, "g": 1e9, "t": 1e12}
WORD_SCALES = {"meg": 1e6, "mil": 25.4e-6}
SOURCES = ("vcvs", "vccs", "ccvs", "cccs")


def parse_oc_spice(path_or_buf, settings_keymap=None, component_map=None, **kwargs) -> dict[str, Any]:
    settings_keymap = settings_keymap or {}
    component_map = component_map or {}
    ir, comments = parse_oc_spice_into_ir(path_or_buf, component_map, **kwargs)
    return recursive_netlist_from_ir(ir, settings_keymap, comments)


def parse_oc_spice_into_ir(path_or_buf, component_map, **kwargs):
    if isinstance(path_or_buf, (str, Path)):
        with open(path_or_buf) as stream:
            content = stream.read()
    else:
        content = path_or_buf.read()
    return parse_into_ir(iter_relevant_lines(content), component_map, **kwargs)


def iter_relevant_lines(content: str) -> Iterable[str]:
    return chain(strip_lines, join_continuations, standardize_spaces, strip_lines, filter_empty)(content.splitlines())


def chain(*funcs: Callable) -> Callable:
    def f(x):
        for func in funcs:
            x = func(x)
        return x

    return f


def strip_lines(lines):
    for line in lines:
        yield line.strip()


def join_continuations(lines: Iterator[str]):
    try:
        pending = next(lines)
    except StopIteration:
        return
    for line in lines:
        if line.startswith("+"):
            pending = f"{pending} {line[1:].strip()}"
        else:
            yield pending
            pending = line
    yield pending


def standardize_spaces(lines):
    for line in lines:
        yield re.sub(r"\s+", " ", line)


def filter_empty(lines):
    for line in lines:
        if line:
            yield line


def split_comments(line: str) -> tuple[str, str]:
    i = line.find("$")
    if i < 0:
        i = line.find("*")
    if i < 0:
        return line, ""
    return line[:i].strip(), line[i:].strip()


def split_words(line: str):
    word, mode = "", "char"
    for c in line:
        if c == " " and mode == "char":
            yield word
            word = ""
            continue
        if c == '"' and mode == "char":
            mode = "string"
        elif c == '"' and mode == "string":
            mode = "char"
        elif c == "'" and mode == "char":
            mode = "eval"
        elif c == "'" and mode == "eval":
            mode = "char"
        word += c
    yield word


def parse_into_ir(lines, component_map, **kwargs):
    parents: list[Subckt] = []
    children: list[list[int]] = []
    ir: dict[int, Any] = {}
    comments: dict[int, str] = {}
    splitter = chain(split_words, filter_empty)
    for i, line in enumerate(lines, 1):
        code, comment = split_comments(line)
        if comment:
            comments[i] = comment
        if not code:
            continue
        words = list(splitter(code))
        if not words:
            continue
        if words[0].startswith("."):
            command, args = words[0], words[1:]
            if command == ".subckt":
                name, rest = args[0], args[1:]
                parents.append(
                    Subckt(
                        id=i,
                        component=component_map.get(name, name),
                        ports=get_ir_ports(rest),
                        settings=get_ir_settings(rest, **kwargs),
                        parent_id=parents[-1].id if parents else 0,
                        children_ids=(),
                    )
                )
                children.append([])
            elif command == ".ends":
                if not parents:
                    raise ParseError(".ends before begin.")
                subckt = parents.pop()
                ir[subckt.id] = subckt
                subckt.children_ids = tuple(children.pop())
            elif command == ".global":
                pass
            else:
                raise ParseError(f"Unsupported command: {command}.")
            continue
        if not parents:
            continue
        name = words[0]
        args = handle_sources(words[1:])
        ports = get_ir_ports(args)
        if name.startswith("R"):
            component = "resistor"
        elif name.startswith("C"):
            component = "capacitor"
        else:
            component = ports[-1]
            ports = ports[:-1]
        parent = parents[-1]
        kw = dict(kwargs)
        kw.update(parent.settings)
        ir[i] = Conn(
            id=i,
            name=name,
            component=component_map.get(component, component),
            ports=ports,
            settings=get_ir_settings(args, **kw),
            parent_id=parent.id,
        )
        children[-1].append(i)
    return ir, comments


def handle_sources(words: Sequence[str]) -> list[str]:
    lowered = [w.strip().lower() for w in words]
    for source in SOURCES:
        if source in lowered:
            idx = lowered.index(source)
            break
    else:
        return list(words)
    words = list(words)
    nodes, source_word, controls = words[:idx], words[idx], words[idx + 1 :]
    counter = 0
    for j, w in enumerate(controls):
        if "=" in w:
            continue
        if w.isidentifier():
            controls[j] = f"{w}="
            nodes.insert(0, w)
        else:
            controls[j] = ("gain=" if counter == 0 else f"unknown{counter}=") + w
            counter += 1
    return [*nodes, source_word, *controls]


def get_ir_ports(words: list[str]) -> tuple[str, ...]:
    return tuple(w for w in words if "=" not in w)


def get_ir_settings(words: list[str], **kwargs) -> dict[str, Any]:
    settings = {}
    for word in words:
        if "=" in word:
            key, value = word.split("=")
            settings[key] = parse_value(value, **kwargs)
    return settings


def parse_value(value: Any, **kwargs) -> Any:
    if not value:
        return None
    unit, is_eval = "", False
    while value.startswith('"') and value.endswith('"'):
        value = value[1:-1]
    while value.startswith("'") and value.endswith("'") and value:
        value = value[1:-1]
        is_eval = True
    if value.startswith("{") and value.endswith("}"):
        value = "[" + value[1:-1] + "]"
    try:
        value = float(value)
    except Exception:
        factor = WORD_SCALES.get(value[-3:].lower()) if len(value) > 3 else None
        try:
            if factor is None:
                raise ValueError
            value = float(value[:-3]) * factor
        except Exception:
            with _suppress():
                unit = value[-1]
                value = float(value[:-1])
    if isinstance(value, float):
        return value * SCALES.get(unit.lower(), 1.0)
    if is_eval:
        return eval_(value, **kwargs)
    return value


class _suppress:
    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        return kind is not None and issubclass(kind, Exception)


def eval_(key_or_value: str, **kwargs) -> Any:
    if key_or_value in kwargs:
        return kwargs[key_or_value]
    try:
        result = ast.literal_eval(key_or_value)
    except ValueError:
        warnings.warn(
            f"Could not parse '{key_or_value}'. Setting it to None (to be specified during the circuit call). "
            f"You can also set the value of '{key_or_value}' as a keyword argument of vtx.parse_oc_spice",
            ParseWarning,
            stacklevel=2,
        )
        return None
    if isinstance(result, set):
        return list(result)
    return result


def parse_location_comment(comment: str) -> dict[str, Any]:
    if "location=" not in comment:
        return {}
    _, location = comment.split("location=")
    location = location.split(" ")[0]
    location = re.sub(r"\s*", "", location)
    if ")(" in location:
        port, coords = location.split(")(")
    else:
        port, coords = "()", location
    port = port.lstrip("(").rstrip(")")
    coords = coords.lstrip("(").rstrip(")")
    x, y, rotation = (parse_value(c) for c in coords.split(","))
    out = {"x": x, "y": y, "rotation": rotation}
    if port:
        out["port"] = port
    return out


def recursive_netlist_from_ir(ir, settings_keymap, comments) -> dict[str, Any]:
    subckts = [r for r in ir.values() if isinstance(r, Subckt)]
    nets = {}
    for subckt in subckts:
        if subckt.children_ids:
            nets[subckt.component] = netlist_from_subckt(ir, subckt, settings_keymap, comments)
    _nets = sporle.netlist(nets)
    if not isinstance(_nets, dict):
        _nets = _nets.model_dump()
    patch_ports(_nets)
    for key in _nets:
        _nets[key]["placements"] = nets[key]["placements"]
    return dict(reversed(_nets.items()))


def netlist_from_subckt(ir, subckt, settings_keymap, comments=None) -> dict[str, Any]:
    comments = comments or {}
    ports, _connections, instances, placements = {}, {}, {}, {}
    for _id in subckt.children_ids:
        item = ir[_id]
        item_ports = get_ports(item.component)
        instances[item.name] = {
            "component": item.component,
            "settings": patch_settings(item.settings, settings_keymap),
        }
        if _id in comments:
            placement = parse_location_comment(comments[_id])
            if placement:
                placements[item.name] = placement
        for i, port in enumerate(item.ports):
            instance_port = f"{item.name},{get_port(item_ports, i)}"
            if port in subckt.ports:
                ports[port] = instance_port
                continue
            _connections.setdefault(port, []).append(instance_port)
    connections = {}
    for net, ps in _connections.items():
        if len(ps) == 1:
            ports[net] = ps[0]
        elif len(ps) == 2:
            connections[ps[0]] = ps[1]
        else:
            raise ParseError(f"Net '{net}' is connected to more than two ports: {ps}. This is currently not supported.")
    settings = patch_settings(subckt.settings, settings_keymap)
    return {
        "instances": instances,
        "connections": connections,
        "ports": ports,
        "settings": settings,
        "placements": placements,
    }


def patch_ports(netlist: dict) -> None:
    port_mapping = {name: {f"o{i}": p for i, p in enumerate(net["ports"], 1)} for name, net in netlist.items()}

    def mapped(instances, inst, port):
        component = instances.get(inst, {}).get("component", "")
        return port_mapping.get(component, {}).get(port, port)

    for net in netlist.values():
        instances = net["instances"]
        connections = {}
        for k, v in net["connections"].items():
            i1, p1 = k.split(",")
            i2, p2 = v.split(",")
            connections[f"{i1},{mapped(instances, i1, p1)}"] = f"{i2},{mapped(instances, i2, p2)}"
        ports = {}
        for name, target in net["ports"].items():
            i, p = target.split(",")
            ports[name] = f"{i},{mapped(instances, i, p)}"
        net["connections"] = connections
        net["ports"] = ports


def patch_settings(settings, settings_keymap):
    return convert_um(map_settings_keys(settings, settings_keymap))


def map_settings_keys(settings, settings_keymap):
    return {settings_keymap.get(k, k): settings[k] for k in sorted(settings)}


def convert_um(settings):
    for k, v in settings.items():
        if isinstance(v, float) and is_probably_um(v):
            settings[k] = v * 1e6
    return settings


def is_probably_um(val, low=1e-10, high=1e-2):
    return low < val < high


@lru_cache(maxsize=128)
def get_ports(component: str) -> tuple[str, ...]:
    if component in SOURCES:
        return ("minus", "plus", "out", "gnd_")
    if component in ("resistor", "capacitor"):
        return ("minus", "plus")
    return get_ports_from_model(component) or get_ports_from_component(component)


def _factory(table: str, component: str):
    from vantorix.core.tessaly import get_tessaly

    entries = getattr(get_tessaly(), table)
    found = entries.get(component, None)
    if found is None and component.startswith("wg_"):
        found = entries.get(component[3:], None)
    return found


def get_ports_from_model(component: str) -> tuple[str, ...]:
    model = _factory("models", component)
    if model is None:
        return ()
    return sort_ports(sporle.get_ports(model()))


def get_ports_from_component(component: str) -> tuple[str, ...]:
    cell = _factory("cells", component)
    if cell is None:
        return ()
    try:
        built = cell()
    except Exception:
        return ()
    return sort_ports([p.name or "" for p in built.ports])


def sort_ports(ports):
    o_ports = natsorted([p for p in ports if p.startswith("o") and not p.startswith("out")])
    e_ports = natsorted([p for p in ports if p.startswith("e")])
    oe_ports = o_ports + e_ports
    rest = [p for p in ports if p not in oe_ports]
    inputs = natsorted([p for p in rest if p.startswith("in")])
    outputs = natsorted([p for p in rest if not p.startswith("in")])
    return tuple(inputs + outputs + oe_ports)


def get_port(ports, i):
    try:
        return ports[i]
    except IndexError:
        return f"o{i + 1}"
