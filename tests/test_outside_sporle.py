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
