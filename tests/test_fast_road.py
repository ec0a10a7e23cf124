"""Fast roads: a module takes its C++ road only while every name in its `_FAST_ROAD` is its own.

Each row replaces one declared name with a stand-in that records its use: the
module must then go step by step through its names (the fast road never uses a
declared name, so a recorded use shows which road ran) and give what the fast
road gave. A module with a fast road is one more entry in RUNS, with a fixture
that returns its run: a callable over its entry points, bound before the row
replaces anything, whose result compares with == (or with the module's entry in
SAME, which asserts that two results are the same).
"""

from __future__ import annotations

import inspect
import types

import pytest
from conftest import Fabkit, port
from test_netquill import outcome, rich_text
from test_spatiora import GdsSource, assert_same, placed_twice, technology

from vantorix.core import netquill, schema, spatiora
from vantorix.core.lazy import LazyModule

# ---------------------------------------------------------------------------
# Runs: each reaches every name its module declares
# ---------------------------------------------------------------------------

# A quoted name (_eval), a placement (_parse_location_comment), a "+" line
# (_join_continuations), a controlled source (_handle_sources) and a length in
# metres (_is_probably_um), after a generated text.
NETQUILL_TEXT = rich_text(3) + (
    """\
.subckt m a b w=1e-7
Xa a b straight k='w0' $ location=(1,2,3)
E1 b c vcvs a b 2
+ g=0.5
.ends
"""
)


@pytest.fixture
def netquill_run(demo_project):
    netquill._get_ports.cache_clear()
    parse, into_ir = netquill.parse_oc_spice, netquill._parse_oc_spice_into_ir
    yield lambda: (outcome(parse, NETQUILL_TEXT, w0=3.0), outcome(into_ir, NETQUILL_TEXT, component_map={}))
    netquill._get_ports.cache_clear()  # the demo fabkit's ports must not reach a later test


@pytest.fixture
def schema_run(serve_fabkit):
    # Annotations as text (ast), quoted on purpose, and a parameter name with digits (natsorted).
    def cell(length: "float" = 1, width2: "int | None" = None, gap=0.2, name: "str" = "wg"):  # noqa: UP037
        raise AssertionError("never built")

    kit = Fabkit(
        cells={"mmi": cell, "wg10": cell, "wg2": cell},
        cross_sections={"xs10": 1, "xs2": 2},
        components={"mmi": [port("o1", 180), port("o2", 0), port("o10", 90)], "wg2": [port("o1", 180)]},
    )
    serve_fabkit(schema, kit)
    netlist = {"instances": {"m": {"component": "mmi"}, "w2": "wg2", "w1": {"component": "wg2"}}}
    base, for_netlist, ports = schema.get_base_schema, schema.wirepull_schema, schema.get_ports
    return lambda: (base(), for_netlist(netlist), ports("mmi"))


@pytest.fixture
def spatiora_run():
    # A child placed twice, once turned and mirrored (KTrans.multiply), outlines
    # to simplify (sg), shown per layer.
    stack, views = technology()
    layout = placed_twice()
    to_viewer, layer = spatiora.to_3D_viewer, spatiora.Output.LAYER
    return lambda: to_viewer(GdsSource(layout), layer, views, stack, curve_tolerance=0.01, as_dict=True)


RUNS = {netquill: "netquill_run", schema: "schema_run", spatiora: "spatiora_run"}

# Scenes hold NumPy arrays, which == does not compare as a whole.
SAME = {spatiora: assert_same}

# ---------------------------------------------------------------------------
# Stand-ins that record their use, made after the kind of the original
# ---------------------------------------------------------------------------


def stand_in(owner, leaf, calls):
    raw = inspect.getattr_static(owner, leaf)
    original = getattr(owner, leaf)
    if isinstance(original, type):  # records and classes: a subclass that notes each instance made

        def __init__(self, *args, **kwargs):
            calls.append(leaf)
            original.__init__(self, *args, **kwargs)

        namespace = {"__init__": __init__, "__qualname__": original.__qualname__, "__module__": original.__module__}
        return type(original.__name__, (original,), namespace)
    if isinstance(original, (types.ModuleType, LazyModule)):  # libraries: notes each attribute read

        class Recording:
            def __getattr__(self, attr):
                calls.append(f"{leaf}.{attr}")
                return getattr(original, attr)

        return Recording()

    def spy(*args, **kwargs):  # functions, methods (self comes in args) and callable proxies
        calls.append(leaf)
        return original(*args, **kwargs)

    return staticmethod(spy) if isinstance(raw, staticmethod) else spy


ROWS = [
    pytest.param(module, name, id=f"{module.__name__.rpartition('.')[2]}:{name}")
    for module in RUNS
    for name in module._FAST_ROAD
]


@pytest.mark.parametrize(("module", "name"), ROWS)
def test_a_replaced_name_sends_the_module_step_by_step(request, monkeypatch, module, name):
    run = request.getfixturevalue(RUNS[module])
    expected = run()
    *path, leaf = name.split(".")
    owner = module
    for part in path:
        owner = getattr(owner, part)
    calls = []
    monkeypatch.setattr(owner, leaf, stand_in(owner, leaf, calls))
    got = run()
    assert calls, f"{name} was not used: the fast road ran"
    if module in SAME:
        SAME[module](got, expected)
    else:
        assert got == expected
