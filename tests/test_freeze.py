"""vantorix.core.freeze: cells defined in code frozen into schematic netlists."""

from __future__ import annotations

import inspect
import logging
import sys

import pytest
from conftest import Fabkit

import brelvane as bv
from vantorix.core import freeze

KEYS = ["instances", "connections", "ports", "placements", "routes", "nets"]


class Component:
    """Returns the given netlist from its netlist method and records the options it was called with."""

    def __init__(self, netlist):
        self.netlist = netlist
        self.calls = []

    def wirepull(self, **options):
        self.calls.append(options)
        return self.netlist


def make_cell(netlist, module="project.cells"):
    calls = []
    component = Component(netlist)

    def cell(**kwargs):
        calls.append(kwargs)
        return component

    cell.__module__ = module
    cell.calls = calls
    cell.component = component
    return cell


@pytest.fixture
def fabkit(serve_fabkit):
    return serve_fabkit(freeze, Fabkit("kit"))


@pytest.fixture
def version(monkeypatch):
    def set_version(text):
        monkeypatch.setattr(bv, "__version__", text)

    return set_version


NETLIST = {
    "instances": {"a": {"component": "straight", "settings": {}}},
    "connections": {"a,o1": "b,o1"},
    "ports": {"o1": "a,o2"},
    "placements": {"a": {"x": 1}},
    "warnings": {"optical": {"dangling": "a,o1"}},
    "extra": "not taken over",
}


def test_freeze_takes_the_six_keys_in_order(fabkit, caplog):
    cell = make_cell(dict(NETLIST))
    fabkit.cells["c"] = cell
    with caplog.at_level(logging.WARNING, logger="vantorix"):
        result = freeze.freeze("c", width=2)
    assert list(result) == KEYS
    assert result["instances"] is NETLIST["instances"]  # taken over, not copied
    assert result["routes"] == {} and result["nets"] == {}
    assert cell.calls == [{"width": 2}]
    assert [r.getMessage() for r in caplog.records] == ["optical dangling: a,o1"]


def test_warnings_are_flattened_one_message_each(fabkit, caplog):
    warnings = {"outer": {"inner": "one", "other": 2}, "flat": ["x"]}
    fabkit.cells["c"] = make_cell({"instances": {"a": {}}, "warnings": warnings})
    fabkit.cells["r"] = make_cell({"top": {}, "warnings": warnings})
    expected = ["outer inner: one", "outer other: 2", "flat: ['x']"]
    with caplog.at_level(logging.WARNING, logger="vantorix"):
        freeze.freeze("c")
        assert [r.getMessage() for r in caplog.records] == expected
        caplog.clear()
        freeze.freeze_recursive("r")
        assert [r.getMessage() for r in caplog.records] == expected
    assert all(r.levelno == logging.WARNING for r in caplog.records)


@pytest.mark.parametrize(
    "text, options, recursive_options",
    [
        ("9.34.0", {"on_multi_connect": "ignore"}, {"recursive": True, "on_multi_connect": "ignore", "on_dangling_port": "ignore"}),
        ("10.0.0", {"on_multi_connect": "ignore"}, {"recursive": True, "on_multi_connect": "ignore", "on_dangling_port": "ignore"}),
        ("9.33.12", {}, {"recursive": True}),
        ("9.34.0rc1", {}, {"recursive": True}),
        ("", {}, {"recursive": True}),
        (None, {}, {"recursive": True}),
    ],
)  # fmt: skip
def test_netlist_options_follow_the_library_version(fabkit, version, text, options, recursive_options):
    version(text)
    cell = make_cell({"instances": {"a": {}}})
    fabkit.cells["c"] = cell
    freeze.freeze("c")
    freeze.freeze_recursive("c")
    assert cell.component.calls == [options, recursive_options]
    assert [list(call) for call in cell.component.calls] == [list(options), list(recursive_options)]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("9.34.0", (9, 34, 0)),
        ("9.34.0+local", (9, 34, 0)),
        ("9.34.0-dev", (9, 34, 0)),
        ("9.34", (9, 34, 0)),
        ("9", (9, 0, 0)),
        ("9.34.1.post2", (9, 34, 1)),
        (" 9 . 34 . 1 ", (9, 34, 1)),
        ("9.34.0rc1", (0, 0, 0)),
        ("", (0, 0, 0)),
        (None, (0, 0, 0)),
        ("9.x.0", (0, 0, 0)),
    ],
)
def test_brelvane_version(version, text, expected):
    version(text)
    assert freeze._get_brelvane_version() == expected


def test_brelvane_version_import_error_passes(monkeypatch):
    monkeypatch.setitem(sys.modules, "brelvane", None)
    with pytest.raises(ImportError):
        freeze._get_brelvane_version()


def test_version_is_read_through_the_module(fabkit, monkeypatch):
    monkeypatch.setattr(freeze, "_get_brelvane_version", lambda: (99, 0, 0))
    cell = make_cell({"instances": {"a": {}}})
    fabkit.cells["c"] = cell
    freeze.freeze("c")
    assert cell.component.calls == [{"on_multi_connect": "ignore"}]


@pytest.mark.parametrize("function", [freeze.freeze, freeze.freeze_recursive])
def test_refusals_come_before_building(fabkit, function):
    schematic = make_cell({"instances": {"a": {}}}, module="project.filtered_mzi_picyml")
    fabkit.cells["s"] = schematic
    with pytest.raises(FileNotFoundError, match=r"^Cell missing not found in TESSALY kit$"):
        function("missing")
    word = "alreay" if function is freeze.freeze else "already"
    with pytest.raises(RuntimeError, match=rf"^Cell s is {word} a YAML cell\.$"):
        function("s")
    assert schematic.calls == []


def test_freeze_without_instances_logs_nothing(fabkit, caplog):
    fabkit.cells["c"] = make_cell({"instances": {}, "warnings": {"w": "x"}})
    with (
        caplog.at_level(logging.WARNING, logger="vantorix"),
        pytest.raises(RuntimeError, match=r"^Cell c has no instances\.$"),
    ):
        freeze.freeze("c")
    assert caplog.records == []


def test_freeze_recursive_returns_the_library_netlist(fabkit):
    netlist = {"top": {"instances": {}}}
    fabkit.cells["c"] = make_cell(netlist)
    assert freeze.freeze_recursive("c") is netlist


def test_freeze_recursive_result_types(fabkit, caplog):
    class Netlist(dict):
        pass

    fabkit.cells["sub"] = make_cell(Netlist(warnings={"w": "logged first"}))
    fabkit.cells["none"] = make_cell(None)
    with (
        caplog.at_level(logging.WARNING, logger="vantorix"),
        pytest.raises(TypeError, match=r"^Expected dict, got Netlist$"),
    ):
        freeze.freeze_recursive("sub")
    assert [r.getMessage() for r in caplog.records] == ["w: logged first"]
    with pytest.raises(AttributeError):
        freeze.freeze_recursive("none")


@pytest.mark.parametrize("function", [freeze.freeze, freeze.freeze_recursive])
def test_arguments(fabkit, function):
    class Name(str):
        pass

    for value, given in ((None, "NoneType"), (Name("c"), "Name")):
        with pytest.raises(
            TypeError, match=rf"^Argument 'cell_name' has incorrect type \(expected str, got {given}\)$"
        ):
            function(value)
    with pytest.raises(TypeError):
        function("c", "d")
    assert str(inspect.signature(function)) == "(cell_name, **kwargs)"


def test_errors_of_the_cell_pass_unchanged(fabkit):
    error = ValueError("bad settings")

    def cell(**kwargs):
        raise error

    cell.__module__ = "project.cells"
    fabkit.cells["c"] = cell
    with pytest.raises(ValueError) as caught:
        freeze.freeze(cell_name="c")
    assert caught.value is error


def test_module_names():
    assert not hasattr(freeze, "__all__")
    assert freeze.freeze.__doc__.startswith("Freeze a python cell as schematic netlist.\n")
    assert freeze.freeze_recursive.__doc__.startswith("Freeze a python cell as a recursive (hierarchical) netlist.\n")
    assert freeze._get_brelvane_version.__doc__ == "Get the brelvane version as a tuple (major, minor, patch)."


# --- a real cell of the component-layout library --------------------------------------------


@bv.cell
def two_straights(length: float = 5.0) -> bv.Component:
    c = bv.Component()
    first = c.add_ref(bv.get_component("straight", length=length), name="first")
    second = c.add_ref(bv.get_component("straight", length=length), name="second").connect("o1", first.ports["o2"])
    c.add_port("o1", first.ports["o1"])
    c.add_port("o2", second.ports["o2"])
    return c


@pytest.fixture
def generic(generic_fabkit, serve_fabkit):
    generic_fabkit.cells["two_straights"] = two_straights
    return serve_fabkit(freeze, generic_fabkit)


def test_freeze_a_real_cell(generic, caplog):
    with caplog.at_level(logging.WARNING, logger="vantorix"):
        netlist = freeze.freeze("two_straights", length=3.0)
    assert list(netlist) == KEYS
    assert netlist["instances"] == {
        "first": {"component": "straight", "settings": {"length": 3.0, "cross_section": "strip"}},
        "second": {"component": "straight", "settings": {"length": 3.0, "cross_section": "strip"}},
    }
    assert netlist["connections"] == {"first,o2": "second,o1"}
    assert netlist["ports"] == {"o1": "first,o1", "o2": "second,o2"}
    assert netlist["placements"]["second"]["x"] == pytest.approx(3.0)
    assert caplog.records == []

    hierarchy = freeze.freeze_recursive("two_straights")
    assert set(hierarchy) == {"two_straights", "straight_length5"}
    assert hierarchy["straight_length5"]["instances"] == {}
