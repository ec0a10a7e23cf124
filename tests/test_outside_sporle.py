"""The circuit-netlist stand-in: flattening, netlist validation, ports of a model result."""

import pytest

import sporle


@pytest.mark.parametrize(
    ("mapping", "sep", "expected"),
    [
        ({"a": {"o1": "I", "o2": "O"}, "b": {"x": 1}}, ",", {"a,o1": "I", "a,o2": "O", "b,x": 1}),
        ({"w": {"x": {"y": 2}}}, " ", {"w x y": 2}),
        ({"a": {}, "b": 3}, ",", {"b": 3}),
        ({1: {2: "v"}}, ":", {"1:2": "v"}),
    ],
)
def test_flatten_dict(mapping, sep, expected):
    result = sporle.flatten_dict(mapping, sep=sep)
    assert result == expected
    assert list(result) == list(expected)


def test_flatten_dict_deep_nesting_does_not_overflow():
    deep: dict = {}
    node = deep
    for _ in range(50_000):
        node["k"] = {}
        node = node["k"]
    node["k"] = 1
    (key,) = sporle.flatten_dict(deep, sep=",")
    assert key.count(",") == 50_000


def test_flatten_dict_refuses_non_mapping():
    with pytest.raises(TypeError):
        sporle.flatten_dict([("a", 1)], sep=",")


def test_netlist_validates_and_normalises():
    nets = {
        "top": {
            "instances": {"a": {"component": "straight", "settings": {"length": 1.0}}, "b": "bend"},
            "connections": {"a,o2": "b,o1"},
            "ports": {"in": "a,o1"},
            "settings": {"w": 1},
            "placements": {"a": {"x": 0}},
        },
        "empty": {},
    }
    out = sporle.netlist(nets)
    assert list(out) == ["top", "empty"]
    assert out["top"] == {
        "instances": {"a": {"component": "straight", "settings": {"length": 1.0}},
                      "b": {"component": "bend", "settings": {}}},
        "connections": {"a,o2": "b,o1"},
        "ports": {"in": "a,o1"},
        "settings": {"w": 1},
    }  # fmt: skip
    assert out["top"]["instances"]["a"]["settings"] is not nets["top"]["instances"]["a"]["settings"]
    assert list(sporle.netlist({"instances": {}})) == ["top_level"]


@pytest.mark.parametrize(
    "net",
    [
        {"instances": {"a": {}}},
        {"instances": {"a": "x"}, "connections": {"a,o1": "b,o1"}},
        {"instances": {"a": "x"}, "ports": {"p": "a"}},
        {"instances": {"a": "x"}, "ports": {"p": "a,o1,o2"}},
        {"instances": {}, "routes": {}},
    ],
)
def test_netlist_refuses_invalid_netlists(net):
    with pytest.raises(ValueError):
        sporle.netlist({"t": net})


def test_get_ports_of_model_results():
    smatrix = {("o1", "o2"): 1, ("o2", "o1"): 1, ("o1", "o3"): 0}
    assert sporle.get_ports(smatrix) == ("o1", "o2", "o3")
    assert sporle.get_ports(([[0]], {"in": 0, "out": 1})) == ("in", "out")
    with pytest.raises(ValueError):
        sporle.get_ports({"o1": 1})
    with pytest.raises(TypeError):
        sporle.get_ports(3)


def test_generic_fabkit_models_name_the_cells_ports():
    from brelvane import components, generic_models

    for name, model in generic_models.models.items():
        cell_ports = {p.name for p in getattr(components, name)().ports}
        assert set(sporle.get_ports(model())) == cell_ports
