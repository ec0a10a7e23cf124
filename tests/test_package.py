"""Properties every core module shares: cheap imports, introspectable functions."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

HEAVY = (
    "brelvane", "norvelt", "klayout", "numpy", "networkx", "matplotlib", "shapely", "httpx",
    "yaml", "orjson", "pydantic", "natsort", "frozendict", "typer", "websockets", "pydot",
)  # fmt: skip

# What importing each module may load at once (everything else waits for first use).
MODULES = {
    "lazy": set(),
    "initialize": set(),
    "communication": set(),
    "faultbeacon": {"httpx"},
    "shared": set(),
    "tessaly": {"brelvane", "norvelt", "klayout", "yaml"},
    "imports": set(),
    "tracemesh": set(),
    "resvault": {"pydantic"},
}


def _probe(module: str) -> dict:
    code = textwrap.dedent(
        f"""
        import importlib, inspect, json, sys
        before = set(sys.modules)
        module = importlib.import_module("vantorix.core.{module}")
        loaded = sorted({{name.split(".")[0] for name in set(sys.modules) - before}})
        broken = []
        for name, value in vars(module).items():
            if name.startswith("_") or not callable(value):
                continue
            if getattr(value, "__module__", None) != module.__name__:
                continue
            try:
                inspect.signature(value)
            except (TypeError, ValueError) as error:
                broken.append(f"{{name}}: {{error}}")
        print(json.dumps({{"loaded": loaded, "broken": broken}}))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("module, allowed", sorted(MODULES.items()))
def test_import_is_cheap_and_functions_have_signatures(module, allowed):
    probe = _probe(module)
    heavy = {name for name in probe["loaded"] if name in HEAVY}
    assert heavy <= allowed, f"importing {module} loaded {sorted(heavy - allowed)}"
    assert probe["broken"] == []
