"""vantorix.core.schema: the netlist JSON Schema, cell settings, instance ports, port directions."""

from __future__ import annotations

import ast
import copy
import inspect
import json
import math
import types
from pathlib import Path
from typing import Optional

import jsonschema
import orjson
import pytest

from brelvane.cross_section import CrossSection, Section
from conftest import Fabkit, Mapping, port, run_python
from vantorix.core import schema

MISSING = object()


@pytest.fixture
def use_fabkit(serve_fabkit):
    """Makes the schema module see the given fabkit; clears the cross-section memo around the test."""
    schema._check_cross_section.cache_clear()
    yield lambda fabkit: serve_fabkit(schema, fabkit)
    schema._check_cross_section.cache_clear()


def cell_with(default, annotation, name="x"):
    """A cell function with one parameter `name` of that default; `annotation` may be a text."""

    def cell(**kwargs):
        raise AssertionError("never built")

    parameter = inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default, annotation=annotation)
    cell.__signature__ = inspect.Signature([parameter])
    return cell


def setting(fabkit_cell, use_fabkit, **extra):
    use_fabkit(Fabkit(cells={"c": fabkit_cell}, **extra))
    return schema._create_if_condition("c")["then"]["properties"]["settings"]["properties"]


# --- settings of a cell -------------------------------------------------------------------

NUMBER = {"type": "number"}
STRING = {"type": "string"}
BOOLEAN = {"type": "boolean"}
ANY_OF = {"anyOf": [{"type": "number"}, {"type": "string"}]}

SETTINGS = [
    # default, annotation, annotation text, (default, fragment) as object, (default, fragment) as text
    (10, float, "float", (10.0, NUMBER), (10.0, NUMBER)),
    (10, int, "int", (10, NUMBER), (10.0, NUMBER)),
    (True, bool, "bool", (True, BOOLEAN), (1.0, NUMBER)),
    ("word", str, "str", ("word", STRING), ("word", STRING)),
    ("123", str, "str", (123.0, NUMBER), (123.0, NUMBER)),
    (None, float | None, "float | None", (MISSING, NUMBER), (MISSING, ANY_OF)),
    ((1, 0), tuple[int, int], "tuple[int, int]", ((1, 0), ANY_OF), ((1, 0), ANY_OF)),
    (Path("a/b"), Path, "Path", ("a/b", STRING), ("a/b", STRING)),
    # typing's Optional is no `|` union: its alias is called on the default and fails
    (None, Optional[float], "Optional[float]", (MISSING, ANY_OF), (MISSING, ANY_OF)),  # noqa: UP045
    # a literal annotation text is evaluated
    (2, inspect.Parameter.empty, "3", (2.0, NUMBER), (2.0, NUMBER)),
]


@pytest.mark.parametrize("as_text", [False, True], ids=["object", "text"])
@pytest.mark.parametrize("default, annotation, text, expected_object, expected_text", SETTINGS)
def test_setting_property_from_default_and_annotation(
    use_fabkit, as_text, default, annotation, text, expected_object, expected_text
):
    prop = setting(cell_with(default, text if as_text else annotation), use_fabkit)["x"]
    expected_default, fragment = expected_text if as_text else expected_object
    expected = {"description": "x"}
    if expected_default is not MISSING:
        expected["default"] = expected_default
    expected.update(fragment)
    assert prop == expected
    assert list(prop) == list(expected)
    if expected_default is not MISSING:
        assert type(prop["default"]) is type(expected_default)


def test_parameters_left_out_of_settings(use_fabkit):
    def cell(
        a,
        *args,
        info={"x": 1},
        post_process=None,
        func=print,
        nested={"k": [1, (2, len)]},
        in_list=[1, [2, [3, str]]],
        kept_set={print},
        kept=1.5,
        **kwargs,
    ):
        raise AssertionError

    props = setting(cell, use_fabkit)
    # a set is not looked into: its default is kept as the set itself
    assert list(props) == ["kept", "kept_set"]
    assert props["kept_set"]["default"] == {print}


def test_settings_in_natural_order_and_empty_clause(use_fabkit):
    def cell(x10=1, x2=1, x1=1):
        raise AssertionError

    def bare(a, b):
        raise AssertionError

    use_fabkit(Fabkit(cells={"c": cell, "bare": bare}))
    assert list(schema._get_component_settings("c")) == ["x1", "x2", "x10"]
    assert schema._get_component_settings("c")["x2"] == (1.0, float)
    assert schema._create_if_condition("bare") == {
        "if": {"properties": {"component": {"const": "bare"}}},
        "then": {"properties": {"settings": {"type": "object", "additionalProperties": False, "properties": {}}}},
    }
    assert schema._get_component_settings("unknown") == {}


def test_unreadable_annotation_text_raises(use_fabkit):
    # not a literal: ValueError is swallowed; not even Python: the parser's error passes
    with pytest.raises(SyntaxError):
        setting(cell_with(1, "1 +"), use_fabkit)


def test_failing_signature_propagates(use_fabkit):
    use_fabkit(Fabkit(cells={"c": object()}))
    with pytest.raises(TypeError):
        schema._get_component_settings("c")


@pytest.mark.parametrize("function", ["_create_if_condition", "_get_component_settings"])
def test_component_name_must_be_exactly_str(use_fabkit, function):
    use_fabkit(Fabkit())

    class Name(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'component' has incorrect type \(expected str, got Name\)$"):
        getattr(schema, function)(Name("c"))


# --- cross-sections -----------------------------------------------------------------------


@pytest.fixture
def cross_sections():
    strip = CrossSection(sections=(Section(width=0.5, layer="WG"),))
    calls = []

    def rib():
        calls.append("rib")
        return CrossSection(sections=(Section(width=0.5, layer="WG"), Section(width=6.0, layer="SLAB")))

    def late():
        calls.append("late")
        return strip

    return types.SimpleNamespace(mapping={"strip": strip, "rib": rib, "late": late}, calls=calls)


class HashableDict(dict):
    def __hash__(self):
        return 1


@pytest.mark.parametrize(
    "default, annotation, expected",
    [
        ("rib", str, {"default": "rib", "type": "string"}),
        ("rib", int, {"default": "rib", "type": "number"}),  # int("rib") fails: the name stays
        ("unknown", str, {"default": "unknown", "type": "string"}),  # falls back to _try_float
        (CrossSection(sections=(Section(width=0.5, layer="WG"),)), object, {"default": "strip", "type": "string"}),
        ({"sections": [{"width": 0.5, "layer": "WG"}]}, dict, {"default": {"sections": [{"width": 0.5, "layer": "WG"}]}, **ANY_OF}),
    ],
    ids=["name", "name-int", "unknown-name", "object", "plain-dict"],
)  # fmt: skip
def test_cross_section_default(use_fabkit, cross_sections, default, annotation, expected):
    props = setting(cell_with(default, annotation, "cross_section"), use_fabkit, cross_sections=cross_sections.mapping)
    assert props["cross_section"] == {"description": "cross_section", **expected}


def test_check_cross_section(use_fabkit, cross_sections):
    fabkit = use_fabkit(Fabkit(cross_sections=cross_sections.mapping))
    rib = cross_sections.mapping["rib"]()
    cross_sections.calls.clear()
    assert schema._check_cross_section(rib) == "rib"
    assert cross_sections.calls == ["rib"]  # the first match wins; "late" is never called
    # a hashable mapping is made into a cross-section and matched by its sections
    assert schema._check_cross_section(HashableDict(sections=[{"width": 0.5, "layer": "WG"}])) == "strip"

    # memoised: still "rib" after the fabkit lost it
    fabkit.cross_sections = {}
    assert schema._check_cross_section(rib) == "rib"
    with pytest.raises(ValueError, match=r"^Invalid cross section: strip$"):
        schema._check_cross_section("strip")
    fabkit.cross_sections = {"strip": cross_sections.mapping["strip"]}
    assert schema._check_cross_section("strip") == "strip"  # the failure was not memoised


@pytest.mark.parametrize("entries, log", [(["a", "b"], ["a()", "argument", "a", "b()", "argument", "b"]), ([], [])])
def test_check_cross_section_reads_both_sides_per_entry(use_fabkit, monkeypatch, entries, log):
    calls = []

    class Probe:
        """A cross-section whose `sections` reads are logged."""

        def __init__(self, name, sections):
            self.name, self._sections = name, sections

        @property
        def sections(self):
            calls.append(self.name)
            return self._sections

        def __format__(self, spec):
            return self.name

    def factory(name, sections):
        def make():
            calls.append(f"{name}()")
            return Probe(name, sections)

        return make

    monkeypatch.setattr(schema, "bv", types.SimpleNamespace(CrossSection=Probe))
    sections = {"a": [2], "b": [1]}
    use_fabkit(Fabkit(cross_sections={name: factory(name, sections[name]) for name in entries}))
    argument = Probe("argument", [1])
    if entries:
        assert schema._check_cross_section(argument) == "b"
    else:  # nothing to compare with: the argument's sections are never read
        with pytest.raises(ValueError, match=r"^Invalid cross section: argument$"):
            schema._check_cross_section(argument)
    assert calls == log


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("nope", ValueError, "Invalid cross section: nope"),
        (5, TypeError, "Invalid cross section: 5"),
        (CrossSection(sections=(Section(width=9.0, layer="M2"),)), ValueError, "Invalid cross section: CrossSection("),
        ({"sections": []}, TypeError, "unhashable"),
    ],
)
def test_check_cross_section_refuses(use_fabkit, cross_sections, value, error, message):
    use_fabkit(Fabkit(cross_sections=cross_sections.mapping))
    with pytest.raises(error) as caught:
        schema._check_cross_section(value)
    assert str(caught.value).startswith(message)


def test_check_cross_section_result_must_be_exactly_str(use_fabkit):
    class Name(str):
        pass

    use_fabkit(Fabkit(cross_sections={Name("strip"): CrossSection(sections=(Section(width=0.5, layer="WG"),))}))
    with pytest.raises(TypeError, match=r"^Expected str, got Name$"):
        schema._check_cross_section(Name("strip"))


# --- private helpers ----------------------------------------------------------------------


class Interrupting:
    def __float__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "value, expected",
    [(10, 10.0), (" 2.5 ", 2.5), (True, 1.0), (None, None), ("word", "word"), ((1, 0), (1, 0))],
)
def test_try_float(value, expected):
    result = schema._try_float(value)
    assert result == expected and type(result) is type(expected)


def test_try_float_lets_interrupts_pass():
    with pytest.raises(KeyboardInterrupt):
        schema._try_float(Interrupting())


@pytest.mark.parametrize(
    "t, expected",
    [(float, NUMBER), (int, NUMBER), (bool, BOOLEAN), (str, STRING), (None, ANY_OF), (list, ANY_OF), ("str", ANY_OF)],
)
def test_convert_type(t, expected):
    assert schema._convert_type(t) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (len, True),
        ({}, False),
        ({"a": 1, "b": {"c": [1, (2, print)]}}, True),
        ([1, [2, [3]]], False),
        ({print}, False),
        (HashableDict(a=len), True),
    ],
)
def test_callable_inside(value, expected):
    assert schema._callable_inside(value) is expected


def emptied_while_walked(container):
    """`container` holding a value that empties `container` when it is looked into."""

    class Emptying(type(container)):
        def values(self):
            container.clear()
            return super().values()

        def __iter__(self):
            container.clear()
            return super().__iter__()

    if isinstance(container, dict):
        container.update(a=Emptying(x=1), b=print)
    else:
        container.extend([Emptying([1]), print])
    return container


@pytest.mark.parametrize(
    "container, outcome",
    [({}, RuntimeError("dictionary changed size during iteration")), ([], False)],
    ids=["dict", "list"],
)
def test_callable_inside_walks_containers_as_python_iterates_them(container, outcome):
    # the walk notices (dict) or stops at (list) the change, as Python's iterators do
    value = emptied_while_walked(container)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome), match=str(outcome)):
            schema._callable_inside(value)
    else:
        assert schema._callable_inside(value) is outcome


def test_callable_inside_deep_nesting_is_a_recursion_error():
    value: list = []
    for _ in range(100_000):
        value = [value]
    with pytest.raises(RecursionError):
        schema._callable_inside(value)


@pytest.mark.parametrize(
    "annot, default, expected",
    [
        (int | str, None, int),  # first callable member of a `|` union
        (float, "word", float),
        (inspect.Parameter.empty, "word", str),
        (object, None, None),
        ("(1, 2)", None, (1, 2)),  # a literal text stands for its value
        ("float", None, None),
    ],
)
def test_get_type(annot, default, expected):
    assert schema._get_type(annot, default) == expected
    assert schema._get_type(annot=annot, default=default) == expected


def test_helpers_are_read_from_the_module_at_call_time(use_fabkit, monkeypatch):
    use_fabkit(Fabkit(cells={"c": cell_with(10, float)}))
    monkeypatch.setattr(schema, "_try_float", lambda v: 7.0)
    monkeypatch.setattr(schema, "_convert_type", lambda t: {"type": "patched"})
    prop = schema._create_if_condition("c")["then"]["properties"]["settings"]["properties"]["x"]
    assert prop == {"description": "x", "default": 7.0, "type": "patched"}


# --- the base document --------------------------------------------------------------------


def test_base_schema_lists_callable_cells_and_cross_sections_in_natural_order(use_fabkit):
    def cell(a=1):
        raise AssertionError

    use_fabkit(
        Fabkit(
            cells={"cell10": cell, "cell2": cell, "not_a_cell": 3, "cell1": cell},
            cross_sections={"xs10": object(), "xs2": lambda: None},
        )
    )
    document = schema.get_base_schema()
    definitions = document["definitions"]
    assert definitions["component"]["anyOf"][0]["enum"] == ["cell1", "cell2", "cell10"]
    assert definitions["cross_section"]["anyOf"][0]["enum"] == ["xs2", "xs10"]
    clauses = definitions["instance"]["allOf"]
    assert [c["if"]["properties"]["component"]["const"] for c in clauses] == ["cell1", "cell2", "cell10"]

    again = schema.get_base_schema()
    assert again == document and again is not document
    document["definitions"]["component"]["anyOf"][0]["enum"].append("changed")
    assert schema.get_base_schema() == again


def write_base(tmp_path, monkeypatch, document) -> None:
    folder = tmp_path / "assets" / "json"
    folder.mkdir(parents=True)
    (folder / "base_schema.json").write_bytes(orjson.dumps(document))
    monkeypatch.setattr(schema, "VTX_DIR", tmp_path)


def minimal_base(**changes):
    document = {
        "definitions": {
            "component": {"anyOf": [{"enum": ["old"]}]},
            "cross_section": {"anyOf": [{}]},
            "instance": {"allOf": [{"first": True}]},
            "instanceport": {"anyOf": [{}]},
            "links": {},
        }
    }
    document["definitions"].update(changes)
    return document


def test_existing_entries_stay_first_and_enums_are_replaced(tmp_path, monkeypatch, use_fabkit):
    use_fabkit(Fabkit(cells={"c": cell_with(1, int)}))
    write_base(tmp_path, monkeypatch, minimal_base())
    document = schema.get_base_schema()
    assert document["definitions"]["component"]["anyOf"][0]["enum"] == ["c"]
    assert document["definitions"]["instance"]["allOf"][0] == {"first": True}
    assert len(document["definitions"]["instance"]["allOf"]) == 2


@pytest.mark.parametrize(
    "changes, error",
    [
        ({"component": {}}, KeyError),
        ({"cross_section": {"anyOf": []}}, IndexError),
        ({"component": {"anyOf": [5]}}, TypeError),
        ({"instance": {}}, KeyError),
    ],
)
def test_base_schema_without_a_required_position(tmp_path, monkeypatch, use_fabkit, changes, error):
    use_fabkit(Fabkit(cells={"c": cell_with(1, int)}))
    write_base(tmp_path, monkeypatch, minimal_base(**changes))
    with pytest.raises(error):
        schema.get_base_schema()


def test_base_schema_file_missing_or_broken(tmp_path, monkeypatch, use_fabkit):
    use_fabkit(Fabkit())
    monkeypatch.setattr(schema, "VTX_DIR", tmp_path)
    with pytest.raises(FileNotFoundError):
        schema.get_base_schema()
    (tmp_path / "assets" / "json").mkdir(parents=True)
    (tmp_path / "assets" / "json" / "base_schema.json").write_text("{not json")
    with pytest.raises(orjson.JSONDecodeError):
        schema.get_base_schema()


@pytest.mark.parametrize(
    "replaced, function",
    [
        ("orjson", "_load_base_schema"),
        ("orjson", "get_base_schema"),
        ("_load_base_schema", "get_base_schema"),
        ("orjson", "wirepull_schema"),
        ("get_base_schema", "wirepull_schema"),
    ],
)
def test_documents_are_exactly_dicts(tmp_path, monkeypatch, use_fabkit, replaced, function):
    use_fabkit(Fabkit(cells={"c": cell_with(1, int)}))
    write_base(tmp_path, monkeypatch, minimal_base())
    calls = {
        "_load_base_schema": schema._load_base_schema,
        "get_base_schema": schema.get_base_schema,
        "wirepull_schema": lambda: schema.wirepull_schema({"instances": {}}),
    }
    replacements = {
        "orjson": types.SimpleNamespace(loads=lambda data: Mapping(orjson.loads(data))),
        "_load_base_schema": lambda: Mapping(minimal_base()),
        "get_base_schema": lambda: Mapping(minimal_base()),
    }
    monkeypatch.setattr(schema, replaced, replacements[replaced])
    with pytest.raises(TypeError, match=r"^Expected dict, got Mapping$"):
        calls[function]()


def test_module_names():
    assert schema.__all__ == ["get_base_schema", "wirepull_schema", "get_ports"]
    assert schema.CWD == Path(schema.__file__).resolve().parent
    assert schema.VTX_DIR == schema.CWD.parent
    assert schema.Schema == dict[str, schema.Any]
    assert schema.get_base_schema.__doc__ == "Get base netlist schema."
    assert str(inspect.signature(schema.get_ports)) == "(comp, **kwargs)"
    assert str(inspect.signature(schema._get_component_name)) == "(component_dict, default='')"


# --- instance ports of one netlist --------------------------------------------------------


@pytest.fixture
def ported(use_fabkit):
    def cell(a=1):
        raise AssertionError

    return use_fabkit(
        Fabkit(
            cells={"mmi": cell, "wg": cell},
            components={
                "mmi": [port("o1", 180), port("o2", 0), port("o10", 0)],
                "wg": [port("o1", 180), port("o2", 0)],
            },
        )
    )


def instance_ports(document):
    definitions = document["definitions"]
    return definitions["instanceport"]["anyOf"][0]["enum"], definitions["links"]["properties"]


def test_netlist_schema_lists_instance_ports_in_natural_order(ported):
    netlist = {
        "instances": {
            "s10": {"component": "wg", "settings": {"a": 5}},
            "s2": "wg",
            "m": {"component": "mmi"},
        },
        "connections": {"ignored": "entirely"},
    }
    enum, links = instance_ports(schema.wirepull_schema(netlist))
    assert enum == ["m,o1", "m,o2", "m,o10", "s2,o1", "s2,o2", "s10,o1", "s10,o2"]
    assert list(links) == enum
    assert all(v == {"$ref": "#/definitions/instanceport"} for v in links.values())
    links["m,o1"]["$ref"] = "changed"
    assert links["m,o2"]["$ref"] == "#/definitions/instanceport"
    # built once per instance, always with the default settings
    assert sorted(ported.built) == [("mmi", {}), ("wg", {}), ("wg", {})]


def test_netlist_schema_without_instances(ported):
    enum, links = instance_ports(schema.wirepull_schema({"instances": {}}))
    assert enum == [] and links == {}


@pytest.mark.parametrize(
    "netlist, error, message",
    [
        ({}, KeyError, "'instances'"),
        ({"instances": None}, AttributeError, "items"),
        ({"instances": {"a": None}}, AttributeError, "get"),
        ({"instances": {"a": {"component": 5}}}, TypeError, "Expected str, got int"),
        ({"instances": {"a": {"component": {"x": 1}}}}, TypeError, "Expected str, got dict"),
        ({"instances": {"a": {"component": None}}}, TypeError, "Argument 'comp' has incorrect type (expected str, got NoneType)"),
        ({"instances": {"a": {"settings": {}}}}, ValueError, "Cell '' not found"),
    ],
)  # fmt: skip
def test_netlist_schema_failures(ported, netlist, error, message):
    with pytest.raises(error) as caught:
        schema.wirepull_schema(netlist)
    assert message in str(caught.value)


def test_netlist_must_be_exactly_a_dict(ported):
    class Netlist(dict):
        pass

    for value, given in ((Netlist(instances={}), "Netlist"), (None, "NoneType")):
        with pytest.raises(TypeError, match=rf"^Argument 'netlist' has incorrect type \(expected dict, got {given}\)$"):
            schema.wirepull_schema(value)
    assert instance_ports(schema.wirepull_schema(netlist={"instances": {}}))[0] == []


@pytest.mark.parametrize(
    "entry, default, expected",
    [
        ("wg", "", "wg"),
        ({"component": "mmi"}, "", "mmi"),
        ({}, "", ""),
        ({}, "d", "d"),
        ({"component": None}, "", None),
    ],
)
def test_get_component_name(entry, default, expected):
    assert schema._get_component_name(entry, default) == expected


def test_get_component_name_types():
    class Name(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'default' has incorrect type \(expected str, got int\)$"):
        schema._get_component_name({}, 5)
    with pytest.raises(TypeError, match=r"^Expected str, got Name$"):
        schema._get_component_name(Name("wg"))


# --- port directions ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "orientation, letter",
    [
        (0, "e"), (90, "n"), (180, "w"), (270, "s"), (-90, "s"), (450, "n"),
        (44.9, "e"), (45.1, "n"), (359.9, "e"), (134.9, "n"), (224.9, "w"), (314.9, "s"),
        (45, "e"), (135, "e"), (225, "e"), (315, "e"), (math.nan, "e"),
    ],
)  # fmt: skip
def test_port_direction(use_fabkit, orientation, letter):
    use_fabkit(Fabkit(components={"c": [port("p", orientation)]}))
    assert schema.get_ports("c") == {"p": letter}


def test_get_ports_names_order_and_settings(use_fabkit):
    fabkit = use_fabkit(
        Fabkit(components={"c": [port("b", 90), port(None, 0), port("a", 0), port("b", 180)], "empty": []})
    )
    result = schema.get_ports("c", width=2)
    # an unnamed port is left out; a repeated name keeps its place and takes the later letter
    assert list(result.items()) == [("b", "w"), ("a", "e")]
    assert fabkit.built == [("c", {"width": 2})]
    assert schema.get_ports("empty") == {}


def test_get_ports_failures(use_fabkit):
    use_fabkit(Fabkit(components={"c": [port("p", None)]}))
    with pytest.raises(TypeError, match=r"^Argument 'comp' has incorrect type \(expected str, got NoneType\)$"):
        schema.get_ports(None)
    with pytest.raises(TypeError, match="unsupported operand"):
        schema.get_ports("c")


# --- with the generic fabkit: the schema validates real netlists ----------------------------


@pytest.fixture
def generic(use_fabkit, generic_fabkit):
    return use_fabkit(generic_fabkit)


def test_generated_schema_validates_netlists(generic):
    netlist = {
        "instances": {
            "split": {"component": "mmi1x2", "settings": {"gap_mmi": 0.3}},
            "arm": {"component": "straight", "settings": {"length": 20, "cross_section": "rib"}},
        },
        "placements": {"arm": {"x": 20, "y": 1.0}},
        "connections": {"split,o2": "arm,o1"},
        "ports": {"o1": "split,o1", "o2": "arm,o2"},
    }
    document = json.loads(orjson.dumps(schema.wirepull_schema(netlist)))
    jsonschema.Draft7Validator.check_schema(document)
    jsonschema.validate(netlist, document)

    for broken in (
        {"ports": {"o1": "split,o9"}},
        {"connections": {"nowhere,o1": "arm,o1"}},
        {"instances": {**netlist["instances"], "x": {"component": "no_such_cell"}}},
        {"instances": {"arm": {"component": "straight", "settings": {"lenght": 1}}}},
        {"instances": {"arm": {"component": "straight", "settings": {"length": "long"}}}},
    ):
        with pytest.raises(jsonschema.ValidationError):
            jsonschema.validate({**copy.deepcopy(netlist), **broken}, document)


def test_generic_cells_settings(generic):
    assert schema._get_component_settings("straight") == {"cross_section": ("strip", str), "length": (10.0, float)}
    assert schema.get_ports("mmi1x2") == {"o1": "w", "o2": "e", "o3": "e"}


class LstripText(str):
    """A text type whose lstrip, which the literal parser calls first, gives another text."""

    def lstrip(self, chars=None):
        return "2"


def text_id(text):
    return repr(text) if len(text) < 24 else f"{text[:8]}...({len(text)} chars)"


@pytest.mark.parametrize(
    "text",
    ["float", " float\t", "pathlib.Path", "float | None", "None | float", "dict[str, list[int]]", "x[None]",
     "True.real", "None", "True", "1", "(1, 2)", "'word'", "a |", "if", "a.if", "a[]", "a b", "", "lambda: 1",
     "float\n", "é", "Literal['a']", "a[b,]", LstripText("float"),
     # beyond the parser's nesting limit, and deeper than it builds syntax trees
     "a[" * 201 + "b" + "]" * 201, "|".join(["a"] * 5000), ".".join(["a"] * 5000), "a" + "[b]" * 5000],
    ids=text_id,
)  # fmt: skip
def test_annotation_texts_read_as_the_parser_reads_them(text):
    try:
        value = ast.literal_eval(text)
    except ValueError:
        value = None
    except Exception as error:  # the parser's own errors pass
        with pytest.raises(type(error)):
            schema._get_type(text, None)
        return
    assert schema._get_type(text, None) == value


def test_annotation_texts_are_audited_as_the_parser_audits_them():
    result = run_python(
        """
        import ast, sys
        from vantorix.core import schema

        seen = []
        sys.addaudithook(lambda event, args: seen.append(args) if event == "compile" else None)
        texts = [" \\tfloat | None", "pathlib.Path", "(1, 2)", "x[None]"]
        for text in texts:
            schema._get_type(text, None)
        ours, seen[:] = list(seen), []
        for text in texts:
            try:
                ast.literal_eval(text)
            except ValueError:
                pass
        print(ours == seen, len(ours))
        """
    )
    assert result.stdout.split() == ["True", "4"], result.stderr


def test_setting_names_in_natsort_order(use_fabkit, monkeypatch):
    import natsort

    names = ["b", "B", "_x", "a_b", "ab", "a10", "a2", "Z9", "zz"]
    parameters = [inspect.Parameter(n, inspect.Parameter.KEYWORD_ONLY, default=1) for n in names]

    def cell(**kwargs):
        raise AssertionError

    cell.__signature__ = inspect.Signature(parameters)
    plain = {n: 1 for n in names if not any(ch.isdigit() for ch in n)}
    use_fabkit(Fabkit(cells={"c": cell, "p": cell_with(1, int)}, cross_sections=plain))
    assert list(schema._get_component_settings("c")) == natsort.natsorted(names)
    assert schema.get_base_schema()["definitions"]["cross_section"]["anyOf"][0]["enum"] == natsort.natsorted(plain)
    # the module's name is what sorts, also for names without digits
    monkeypatch.setattr(schema, "natsorted", lambda items: sorted(items, reverse=True))
    assert list(schema._get_component_settings("c")) == sorted(names, reverse=True)


@pytest.mark.parametrize(
    "setup, printed",
    [
        # a library that cannot be imported fails also for names without digits
        ("sys.modules['natsort'] = None", ["ModuleNotFoundError", "ModuleNotFoundError", "None"]),
        # a natsorted replaced before its first use is the one called, with what it is given
        (
            "import natsort; given = []; "
            "natsort.natsorted = lambda items: given.append(type(items).__name__) or sorted(items, reverse=True)",
            ["['b', 'a']", "['y', 'x']", "['list', 'list', 'dict', 'list']"],
        ),
        # another module resolved the shared proxy first: the name is bound to the function itself
        (
            "from vantorix.core.lazy import lazy_import; lazy_import('natsort', 'natsorted')(['x'])",
            ["['a', 'b']", "['x', 'y']", "None"],
        ),
    ],
    ids=["missing", "replaced", "resolved-elsewhere"],
)
def test_names_sorted_by_what_natsorted_resolves_to(setup, printed):
    result = run_python(
        f"""
        import sys, types
        {setup}
        from vantorix.core import schema

        def cell(a=1, b=2):
            pass

        kit = types.SimpleNamespace(name="kit", cells={{"c": cell}}, cross_sections={{"x": 1, "y": 2}})
        schema.get_tessaly = lambda: kit
        for step in (
            lambda: list(schema._get_component_settings("c")),
            lambda: schema.get_base_schema()["definitions"]["cross_section"]["anyOf"][0]["enum"],
        ):
            try:
                print(step())
            except Exception as error:
                print(type(error).__name__)
        print(globals().get("given"))
        """
    )
    assert result.stdout.splitlines() == printed, result.stderr


def test_cross_section_names_taken_in_one_walk(use_fabkit):
    use_fabkit(Fabkit(cross_sections=iter(["xs10", "xs2"])))
    assert schema.get_base_schema()["definitions"]["cross_section"]["anyOf"][0]["enum"] == ["xs2", "xs10"]
