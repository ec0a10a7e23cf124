"""The cell decorator: turns a function returning a Component into a cached cell factory."""

from __future__ import annotations

import functools
import hashlib
import inspect
import re
from collections.abc import Callable
from typing import Any

from norvelt import kcl

from brelvane.component import Component


def cell(func: Callable[..., Component] | None = None, /) -> Any:
    """Decorate a cell function; its component is built once per distinct settings."""
    if func is None:
        return cell
    return _decorate(func, with_module_name=False)


def cell_with_module_name(func: Callable[..., Component] | None = None, /) -> Any:
    """Like `cell`, with the function's module name leading the component name."""
    if func is None:
        return cell_with_module_name
    return _decorate(func, with_module_name=True)


def _function_name(func: Any) -> str:
    name = getattr(func, "__name__", None)
    if name is None and isinstance(func, functools.partial):
        return _function_name(func.func)
    return name or type(func).__name__


def _freeze(value: Any) -> Any:
    """A hashable stand-in for a settings value."""
    if isinstance(value, dict):
        return tuple(sorted((str(k), _freeze(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(_freeze(v) for v in value)
    if isinstance(value, (set, frozenset)):
        return frozenset(_freeze(v) for v in value)
    try:
        hash(value)
    except TypeError:
        return repr(value)
    return value


def _short(value: Any) -> str:
    if isinstance(value, bool) or value is None:
        return str(value)
    if isinstance(value, (int, float)):
        return f"{value:g}"
    if isinstance(value, str):
        return value
    return hashlib.md5(repr(_freeze(value)).encode()).hexdigest()[:8]


def _component_name(prefix: str, changed: dict[str, Any]) -> str:
    """The factory name, followed by the settings that differ from the defaults."""
    if not changed:
        return prefix
    text = "_".join(f"{k}{_short(v)}" for k, v in changed.items())
    text = re.sub(r"[^A-Za-z0-9_]", "", text.replace(".", "p").replace("-", "m"))
    name = f"{prefix}_{text}"
    if len(name) > 80:
        digest = hashlib.md5(repr(_freeze(changed)).encode()).hexdigest()[:8]
        name = f"{prefix}_{digest}"
    return name


def _alive(c: Component) -> bool:
    """Whether a cached component is still the library's cell (not deleted or cleared)."""
    if c.kdb_cell._destroyed():
        return False
    return c.kcl.tkcells.get(c.cell_index()) is c.base


def _own_copy(c: Component) -> Component:
    """A new component holding `c`, for a function that returned another cell's component."""
    wrapper = Component()
    wrapper.add_ref(c)
    for port in c.ports:
        wrapper.add_port(port.name, port)
    return wrapper


def _decorate(func: Callable[..., Component], *, with_module_name: bool) -> Callable[..., Component]:
    fname = _function_name(func)
    prefix = fname
    if with_module_name:
        prefix = f"{str(getattr(func, '__module__', '') or '').rpartition('.')[2]}_{fname}"
    try:
        sig: inspect.Signature | None = inspect.signature(func)
    except (TypeError, ValueError):
        sig = None
    defaults = {}
    if sig is not None:
        defaults = {n: _freeze(p.default) for n, p in sig.parameters.items() if p.default is not p.empty}

    # One cache per decorated function: a reloaded module's new function builds
    # afresh instead of handing back the component of the code it replaced.
    cache: dict[Any, Component] = {}

    def settings_of(args: tuple, kwargs: dict) -> dict[str, Any]:
        if sig is None:
            return {**{f"arg{i}": a for i, a in enumerate(args)}, **kwargs}
        bound = sig.bind(*args, **kwargs)
        bound.apply_defaults()
        settings: dict[str, Any] = {}
        for name, value in bound.arguments.items():
            if sig.parameters[name].kind is inspect.Parameter.VAR_KEYWORD:
                settings.update(value)
            else:
                settings[name] = value
        return settings

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Component:
        settings = settings_of(args, kwargs)
        frozen = {k: _freeze(v) for k, v in settings.items()}
        key = tuple(sorted(frozen.items()))
        cached = cache.get(key)
        if cached is not None and _alive(cached):
            return cached
        c = func(*args, **kwargs)
        if not isinstance(c, Component):
            raise TypeError(f"Cell {fname!r} returned {type(c).__name__}, expected a Component.")
        if c.locked or c.base.factory_name is not None:
            c = _own_copy(c)
        changed = {k: v for k, v in settings.items() if k not in defaults or defaults[k] != frozen[k]}
        c.name = _component_name(prefix, changed)
        c.base.factory_name = fname
        c.base.settings = settings
        c.base.locked = True
        cache[key] = c
        return c

    # groups of port names that layout versus schematic counts as one port
    wrapper.qorra_equivalent_ports = None  # type: ignore[attr-defined]
    kcl.factories[fname] = wrapper
    return wrapper
