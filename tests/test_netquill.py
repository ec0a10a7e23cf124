"""SPICE import: text to relevant lines, words, values, records, netlists and ports."""

from __future__ import annotations

import collections
import dataclasses
import inspect
import io
import subprocess
import sys
import textwrap
import types
import warnings
from decimal import Decimal
from fractions import Fraction

import netquill_gen
import netquill_reference as reference
import pytest
import sporle
from conftest import Fabkit, Text, port

from vantorix.core import netquill as nq

WARN = (
    "Could not parse '{0}'. Setting it to None (to be specified during the circuit call). "
    "You can also set the value of '{0}' as a keyword argument of vtx.parse_oc_spice"
)


# ---------------------------------------------------------------------------
# Fixtures and helpers
# ---------------------------------------------------------------------------


@pytest.fixture
def kit(serve_fabkit):
    """An empty stand-in fabkit behind `get_tessaly`, which counts its lookups; a cold port cache."""
    nq._get_ports.cache_clear()
    yield serve_fabkit(nq, Fabkit(), via="tessaly")
    nq._get_ports.cache_clear()


def cell_with_ports(*names):
    return lambda: types.SimpleNamespace(ports=[port(n) for n in names])


def spice(text, **kwargs):
    return nq.parse_oc_spice(io.StringIO(textwrap.dedent(text)), **kwargs)


def into_ir(text, component_map=None, **kwargs):
    return nq._parse_oc_spice_into_ir(io.StringIO(textwrap.dedent(text)), component_map or {}, **kwargs)


def recorded(fn, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(*args, **kwargs)
    return result, [(w.category, str(w.message)) for w in caught]


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_module_surface():
    assert nq.__all__ == ["parse_oc_spice"]
    assert nq.parse_oc_spice.__doc__ == "Parse OC spice."
    assert str(inspect.signature(nq.parse_oc_spice)) == (
        "(path_or_buf, settings_keymap=None, component_map=None, **kwargs)"
    )
    assert nq.ParseError.__bases__ == (RuntimeError,) and nq.ParseError.__doc__ == "Error while parsing spice."
    assert nq.ParseWarning.__bases__ == (Warning,) and nq.ParseWarning.__doc__ == "Warning while parsing spice."
    assert str(nq.ParseError()) == ""
    assert isinstance(nq._get_ports.cache_info(), tuple) and nq._get_ports.cache_info().maxsize == 128


def test_records_are_dataclasses():
    assert [f.name for f in dataclasses.fields(nq.Subckt)] == [
        "id", "component", "ports", "settings", "parent_id", "children_ids",
    ]  # fmt: skip
    assert [f.name for f in dataclasses.fields(nq.Conn)] == [
        "id", "name", "component", "ports", "settings", "parent_id",
    ]  # fmt: skip
    assert nq.Subckt.__doc__ == "Subcircuit." and nq.Conn.__doc__ == "Connection."
    conn = nq.Conn(1, "X1", "wg", ("a",), {}, 0)
    assert repr(conn) == "Conn(id=1, name='X1', component='wg', ports=('a',), settings={}, parent_id=0)"
    assert conn == nq.Conn(id=1, name="X1", component="wg", ports=("a",), settings={}, parent_id=0)
    with pytest.raises(TypeError):
        hash(conn)
    with pytest.raises(TypeError):
        nq.Subckt(1, "a", (), {}, 0)  # children_ids has no default


def test_import_resolves_no_proxy():
    code = textwrap.dedent(
        """
        import sys
        from vantorix.core import netquill
        from vantorix.core.lazy import LazyModule, LazyCallable
        print(isinstance(netquill.sporle, LazyModule), isinstance(netquill.tessaly, LazyModule),
              isinstance(netquill.natsorted, LazyCallable),
              [m for m in ("sporle", "natsort", "vantorix.core.tessaly", "brelvane") if m in sys.modules])
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "True", "True", "[]"]


# ---------------------------------------------------------------------------
# Text preprocessing
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("content", "lines"),
    [
        ("", []),
        (" \n\t\n  \r\n", []),
        ("a  b\t c \n", ["a b c"]),
        ("+x\n+y", ["+x y"]),  # a first "+" line is no continuation
        ("stmt\n\n+ cont", ["stmt", "cont"]),  # the blank line takes the continuation
        ("* comment\n+ more", ["* comment more"]),
        ("stmt a\n+\nnext", ["stmt a", "next"]),
        ("a\n++b", ["a +b"]),
        ("a\n   +   b\t\tc", ["a b c"]),
        ("x 'a \t  b'", ["x 'a b'"]),
        ("a\rb\x0bc\x0cd\x1ce\x1df\x1eg\x85h\u2028i\u2029j", list("abcdefghij")),
        ("a\u3000b\xa0c", ["a b c"]),
    ],
)
def test_relevant_lines(content, lines):
    produced = nq._iter_relevant_lines(content)
    assert not isinstance(produced, list)
    assert list(produced) == lines


def test_stages_are_lazy_and_fail_when_iterated():
    for stage in (nq._strip_lines, nq._standardize_spaces, nq._filter_empty, nq._join_continuations):
        pending = stage(5)  # nothing runs yet
        with pytest.raises(TypeError):
            next(pending)
    with pytest.raises(TypeError, match="'list' object is not an iterator"):
        next(nq._join_continuations(["a", "b"]))
    assert list(nq._join_continuations(iter([]))) == []
    assert list(nq._join_continuations(iter(["a", "+ b", "c"]))) == ["a b", "c"]
    assert list(nq._filter_empty(["", "a", 0, None, "b"])) == ["a", "b"]
    assert list(nq._standardize_spaces(["a \t b"])) == ["a b"]
    composed = nq._chain(lambda x: x + 1, lambda x: x * 10)
    assert composed(1) == 20 and nq._chain()(7) == 7
    with pytest.raises(TypeError, match="Argument 'content' has incorrect type \\(expected str, got bytes\\)"):
        nq._iter_relevant_lines(b"x")


@pytest.mark.parametrize(
    ("line", "expected"),
    [
        ("R1 a b $ note", ("R1 a b", "$ note")),
        ("* only a comment", ("", "* only a comment")),
        ("a*b $ c", ("a*b", "$ c")),
        ("x='a*b' c", ("x='a", "*b' c")),
        ("  plain  ", ("  plain  ", "")),
    ],
)
def test_split_comments(line, expected):
    assert nq._split_comments(line) == expected


@pytest.mark.parametrize(
    ("line", "words"),
    [
        ('a "b c" d', ["a", '"b c"', "d"]),
        ("x 'p q' y", ["x", "'p q'", "y"]),
        ('pre"in side"post z', ['pre"in side"post', "z"]),
        ('a "it\'s" \'"q"\'', ["a", '"it\'s"', "'\"q\"'"]),
        ("a 'open rest of line", ["a", "'open rest of line"]),
        ("", [""]),
        ("a  b ", ["a", "", "b", ""]),
        ("a\tb", ["a\tb"]),
    ],
)
def test_split_words(line, words):
    assert list(nq._split_words(line)) == words


def test_exact_str_arguments():
    class S(str):
        pass

    for fn, name in ((nq._split_comments, "line"), (nq._split_words, "line"), (nq._parse_location_comment, "comment")):
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected str, got S\\)"):
            fn(S("x"))
    with pytest.raises(TypeError, match="Argument 'key_or_value'"):
        nq._eval(S("x"))


# ---------------------------------------------------------------------------
# Values
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("", None),
        (None, None),
        ("0", 0.0),
        ("5", 5.0),
        ("-2.5e-3", -0.0025),
        ("1_000", 1000.0),
        ("10u", 9.999999999999999e-06),
        ("10U", 9.999999999999999e-06),
        ("3M", 0.003),
        ("3m", 0.003),
        ("5p", 5e-12),
        ("2n", 2e-09),
        ("2f", 2e-15),
        ("4k", 4000.0),
        ("4K", 4000.0),
        ("1meg", 1e6),
        ("2.5MEG", 2.5e6),
        ("3g", 3e9),
        ("2t", 2e12),
        ("2mil", 2 * 25.4e-6),
        ("7x", 7.0),
        ("u", "u"),
        ("meg", "meg"),
        ("1__0", "1__0"),
        ('"5"', 5.0),
        ('"abc"', "abc"),
        ('""', ""),
        ('"', ""),
        ('" 5 "', 5.0),
        ("{1,2}", "[1,2]"),
        ("'[1, 2]'", [1, 2]),
        ("'{1, 2}'", [1, 2]),
        ("'True'", True),
        ("'(1, 2)'", (1, 2)),
        ("'set()'", []),  # the empty set comes back as a list
        ("'\"x\"'", "x"),
        ("\"'x'\"", None),  # only the single quotes go: x is a name
        ("'5'", 5.0),
        ("'2u'", 2e-06),
        ("\u0665", 5.0),
    ],
)
def test_parse_value(text, value):
    result, _ = recorded(nq._parse_value, text)
    assert result == value and type(result) is type(value)


@pytest.mark.parametrize(
    ("text", "same"),
    [
        (Text("abc"), True),
        (Text("u"), True),
        (Text("a b"), True),
        (Text('"abc"'), False),
        (Text("{1,2}"), False),
        (Text("5"), False),
    ],
)
def test_parse_value_keeps_text_it_did_not_change(text, same):
    result = nq._parse_value(text)
    expected = reference.parse_value(text)
    assert result == expected and type(result) is type(expected)
    assert (result is text) is (expected is text) is same


def test_parse_value_infinities():
    assert nq._parse_value("inf") == float("inf")
    assert nq._parse_value("-Infinity") == float("-inf")
    assert nq._parse_value("nan") != nq._parse_value("nan")


def test_quoted_names_and_warnings():
    assert recorded(nq._parse_value, "'w'", w=0.5) == (0.5, [])
    assert recorded(nq._parse_value, "'w'") == (None, [(nq.ParseWarning, WARN.format("w"))])
    assert recorded(nq._parse_value, "'a + b'") == (None, [(nq.ParseWarning, WARN.format("a + b"))])
    assert recorded(nq._eval, "x", x="5") == ("5", [])
    assert recorded(nq._eval, "{1, 2} - {1}") == (None, [(nq.ParseWarning, WARN.format("{1, 2} - {1}"))])
    assert nq._eval("{1}") == [1] and nq._eval("[]") == []
    for text in ("''", "'a b'", "'[1'"):
        with pytest.raises(SyntaxError):
            nq._parse_value(text)
    with warnings.catch_warnings():
        warnings.simplefilter("error", nq.ParseWarning)
        with pytest.raises(nq.ParseWarning):
            nq._parse_value("'name'")


def test_warning_points_at_the_caller():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nq._parse_value("'nowhere'")
    assert caught[0].filename == __file__


def test_parse_value_that_is_not_text():
    with pytest.raises(AttributeError):
        nq._parse_value(5)
    assert nq._parse_value(0) is None


class TextLike(collections.UserString):
    """Text that is not a str: read through its own methods, its pieces plain str."""

    def __getitem__(self, index):
        return self.data[index]


class InterruptedFloat(TextLike):
    def __float__(self):
        raise KeyboardInterrupt


class InterruptedSlice(TextLike):
    def __getitem__(self, index):
        raise KeyboardInterrupt


@pytest.mark.parametrize("text", [TextLike("5"), TextLike("2u"), TextLike("ab"), TextLike("u")])
def test_parse_value_of_text_that_is_not_a_str(text):
    result = nq._parse_value(text)
    expected = reference.parse_value(text)
    assert result == expected and type(result) is type(expected)
    assert (result is text) is (expected is text)


@pytest.mark.parametrize("text", [InterruptedFloat("5"), InterruptedSlice("2u")])
def test_parse_value_of_text_that_is_not_a_str_lets_an_interrupt_through(text):
    with pytest.raises(KeyboardInterrupt):
        nq._parse_value(text)


@pytest.mark.parametrize(
    ("comment", "placement"),
    [
        ("* location=(10,20,90)", {"x": 10.0, "y": 20.0, "rotation": 90.0}),
        ("$ location=(o1)(10,20,90) more words", {"x": 10.0, "y": 20.0, "rotation": 90.0, "port": "o1"}),
        ("* location=10,20,90", {"x": 10.0, "y": 20.0, "rotation": 90.0}),
        ("* location=()(1,2,3)", {"x": 1.0, "y": 2.0, "rotation": 3.0}),
        ("* location=((o1))((1,2,3))", {"x": 1.0, "y": 2.0, "rotation": 3.0, "port": "o1"}),
        ("* location=(,2,3)", {"x": None, "y": 2.0, "rotation": 3.0}),
        ("* location=(1u,2,3)", {"x": 1e-06, "y": 2.0, "rotation": 3.0}),
        ("* no placement", {}),
        ("* Location=(1,2,3)", {}),
    ],
)
def test_location_comment(comment, placement):
    result = nq._parse_location_comment(comment)
    assert result == placement and list(result) == list(placement)


@pytest.mark.parametrize(
    ("comment", "message"),
    [
        ("* location=(1, 2, 3)", "not enough values to unpack (expected 3, got 2)"),
        ("* location=(1,2)", "not enough values to unpack (expected 3, got 2)"),
        ("* location=(1,2,3,4)", "too many values to unpack (expected 3)"),
        ("* location=(1,2,3) location=(1,2,3)", "too many values to unpack (expected 2)"),
        ("* location=(a)(b)(1,2,3)", "too many values to unpack (expected 2)"),
    ],
)
def test_location_comment_errors(comment, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        nq._parse_location_comment(comment)


def test_location_fourth_piece_is_converted_before_the_error():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError):
            nq._parse_location_comment("* location=(1,2,3,'fourth')")
    assert [str(w.message) for w in caught] == [WARN.format("fourth")]


# ---------------------------------------------------------------------------
# Intermediate form
# ---------------------------------------------------------------------------


def test_intermediate_form_of_one_subcircuit():
    ir, comments = nq._parse_into_ir([".subckt amp in out w=0.5", "X1 in mid wg", "R1 mid out r=10", ".ends"], {})
    assert list(ir) == [2, 3, 1] and comments == {}
    assert ir[2] == nq.Conn(id=2, name="X1", component="wg", ports=("in", "mid"), settings={}, parent_id=1)
    assert ir[3] == nq.Conn(3, "R1", "resistor", ("mid", "out"), {"r": 10.0}, 1)
    assert ir[1] == nq.Subckt(1, "amp", ("in", "out"), {"w": 0.5}, 0, (2, 3))


def test_nesting_and_unclosed_subcircuits():
    lines = [".subckt A", "X1 a b m", ".subckt B", "X2 c d m", ".ends", "X3 e f m", ".ends"]
    ir, _ = nq._parse_into_ir(lines, {})
    assert list(ir) == [2, 4, 3, 6, 1]
    assert (ir[3].children_ids, ir[3].parent_id) == ((4,), 1)
    assert (ir[1].children_ids, ir[1].parent_id) == ((2, 6), 0)
    ir, _ = nq._parse_into_ir([".subckt open a", "X1 a b m"], {})
    assert list(ir) == [2] and ir[2].parent_id == 1


@pytest.mark.parametrize(
    ("lines", "error", "message"),
    [
        ([".ends"], nq.ParseError, ".ends before begin."),
        ([".subckt a", ".ends", ".end"], nq.ParseError, "Unsupported command: .end."),
        ([".SUBCKT a"], nq.ParseError, "Unsupported command: .SUBCKT."),
        ([".param x=1"], nq.ParseError, "Unsupported command: .param."),
        ([".subckt"], IndexError, "list index out of range"),
        ([".subckt a", "X1"], IndexError, "tuple index out of range"),
        ([".subckt a", "X1 a b c=1=2"], ValueError, "too many values to unpack (expected 2)"),
        ([".subckt a", "X1 a b c=''"], SyntaxError, None),
    ],
)
def test_intermediate_form_errors(lines, error, message):
    with pytest.raises(error) as raised:
        nq._parse_into_ir(lines, {})
    if message is not None:
        assert str(raised.value) == message
    assert raised.type is error


def test_comments_lines_outside_and_component_names():
    ir, comments = nq._parse_into_ir(
        ["* location=(1,2,3)", "X0 a b c='never parsed' $ outside", ".subckt amp a", "r1 a b", "R2 a 1k",
         "C3 x y", ".ends $ done"],
        {"amp": "AMP", "resistor": "res"},
    )  # fmt: skip
    assert comments == {1: "* location=(1,2,3)", 2: "$ outside", 7: "$ done"}
    assert ir[4].component == "b" and ir[4].ports == ("a",)
    assert ir[5].component == "res" and ir[5].ports == ("a", "1k")
    assert ir[6].component == "capacitor"
    assert ir[3].component == "AMP"


def test_subcircuit_settings_win_over_keyword_arguments():
    ir, _ = nq._parse_into_ir([".subckt a w=2 v=", "X1 p q c x='w' y='v' z='k'", ".ends"], {}, w=1, v=7, k=3)
    assert ir[2].settings == {"x": 2.0, "y": None, "z": 3}


@pytest.mark.parametrize(
    ("words", "out"),
    [
        (["out", "0", "vcvs", "inp", "inn", "2"], ["inn", "inp", "out", "0", "vcvs", "inp=", "inn=", "gain=2"]),
        (["a", "b", "VCVS", "c", "d", "1", "2"], ["d", "c", "a", "b", "VCVS", "c=", "d=", "gain=1", "unknown1=2"]),
        (["a", "vccs", "b", "vcvs", "c"], ["c", "a", "vccs", "b", "vcvs", "c="]),
        (["a", "b", "x=1"], ["a", "b", "x=1"]),
        (["a", "cccs", "c", "k=2", "3"], ["c", "a", "cccs", "c=", "k=2", "gain=3"]),
    ],
)
def test_handle_sources(words, out):
    assert nq._handle_sources(words) == out
    assert nq._handle_sources(tuple(words)) == out


def test_controlled_source_records():
    ir, _ = nq._parse_into_ir([".subckt a", "E1 a b VCVS c d 1 2", "G1 out 0 vccs inp inn", ".ends"], {})
    assert (ir[2].component, ir[2].ports) == ("VCVS", ("d", "c", "a", "b"))
    assert ir[2].settings == {"c": None, "d": None, "gain": 1.0, "unknown1": 2.0}
    assert ir[3].settings == {"inp": None, "inn": None}


def test_parser_continues_a_started_line_stream():
    lines = nq._iter_relevant_lines("* first\n.subckt a\nX1 p q c\n.ends\n")
    assert next(lines) == "* first"
    ir, comments = nq._parse_into_ir(lines, {})
    assert list(ir) == [2, 1] and comments == {}  # numbering starts at the line handed over
    assert list(lines) == []
    with pytest.raises(nq.ParseError):
        nq._parse_into_ir(nq._iter_relevant_lines(".ends"), {})


@pytest.mark.parametrize(
    "text",
    [
        ".subckt a\n.end\nX1 p q c\n.ends\n",
        ".ends\n.subckt a\nX1 p q c\n",
        ".subckt a\nX1 p q c k=''\nX2 p q c\n.ends\n",
        ".subckt a\nX1 p q c k=1=2\n\n+ w=1\nX2 p q c\n",
    ],
)
def test_a_failed_parse_leaves_the_remaining_lines(text):
    def remaining(relevant_lines, parse):
        lines = relevant_lines(text)
        with pytest.raises(Exception) as caught:
            parse(lines, {})
        return type(caught.value).__name__, list(lines)

    error, rest = remaining(nq._iter_relevant_lines, nq._parse_into_ir)
    assert rest  # the line that failed is consumed, the ones after it are not
    assert (error, rest) == remaining(reference.iter_relevant_lines, reference.parse_into_ir)


def test_argument_types_of_the_parser():
    with pytest.raises(
        TypeError, match="Argument 'component_map' has incorrect type \\(expected dict, got NoneType\\)"
    ):
        nq._parse_into_ir([], None)
    with pytest.raises(TypeError, match="Argument 'line' has incorrect type"):
        nq._parse_into_ir([".subckt a", 5], {})
    with pytest.raises(TypeError, match="Argument 'parents'"):
        nq._get_parent_id(())
    with pytest.raises(TypeError, match="Argument 'words'"):
        nq._get_ir_ports(("a",))
    assert nq._get_parent_id([]) == 0
    assert nq._get_ir_settings(["a=1", "b", "a=2", "c="]) == {"a": 2.0, "c": None}


@pytest.mark.parametrize(("last_id", "expected"), [(7, 7), (2.0, 2), (None, None)])
def test_parent_id_is_an_int_or_none(last_id, expected):
    parents = [nq.Subckt(1, "a", (), {}, 0, ()), nq.Subckt(last_id, "b", (), {}, 1, ())]
    got = nq._get_parent_id(parents)
    assert got == expected and type(got) is type(expected)
    with pytest.raises(TypeError, match=r"^Expected int, got str$"):
        nq._get_parent_id([nq.Subckt("x", "b", (), {}, 0, ())])


# ---------------------------------------------------------------------------
# Ports
# ---------------------------------------------------------------------------


def test_builtin_ports_need_no_fabkit(kit):
    assert nq._get_ports("resistor") == ("minus", "plus")
    assert nq._get_ports("cccs") == ("minus", "plus", "out", "gnd_")
    assert kit.calls == 0
    assert nq._get_ports("Resistor") == ()
    assert kit.calls == 2  # models, then cells


def library(monkeypatch, **replaced):
    """The circuit-netlist library with some functions replaced."""
    functions = {"netlist": sporle.netlist, "get_ports": sporle.get_ports, **replaced}
    monkeypatch.setattr(nq, "sporle", types.SimpleNamespace(**functions))


def test_models_cells_and_the_wg_prefix(kit, monkeypatch):
    library(monkeypatch, get_ports=lambda result: result)
    kit.models.update(m=lambda: ["o2", "o1"], empty=lambda: [], both=lambda: ["a"], wg_both=lambda: ["b"])
    kit.cells.update(empty=cell_with_ports("x"), both=cell_with_ports("c"), cellonly=cell_with_ports("o2", None, "o1"))
    assert nq._get_ports("m") == ("o1", "o2")
    assert nq._get_ports("empty") == ("x",)  # an empty model falls through to the cell
    assert nq._get_ports("both") == ("a",)
    assert nq._get_ports("wg_m") == ("o1", "o2")
    assert nq._get_ports("wg_both") == ("b",)
    assert nq._get_ports("cellonly") == ("", "o1", "o2")
    first = nq._get_ports("m")
    calls = kit.calls
    assert nq._get_ports("m") is first and kit.calls == calls


def test_failing_factories(kit, monkeypatch):
    def boom():
        raise ValueError("broken cell")

    def interrupt():
        raise KeyboardInterrupt

    def bad_model():
        raise OSError("no model")

    kit.cells.update(boom=boom, interrupt=interrupt)
    kit.models.update(bad=bad_model)
    assert nq._get_ports("boom") == ()
    with pytest.raises(KeyboardInterrupt):
        nq._get_ports("interrupt")
    with pytest.raises(OSError, match="no model"):
        nq._get_ports("bad")
    assert nq._get_ports.cache_info().currsize == 1  # only "boom" was stored


@pytest.mark.parametrize(
    ("ports", "order"),
    [
        (["o2", "e1", "in", "out", "o10", "o1", "a"], ("in", "a", "out", "o1", "o2", "o10", "e1")),
        (["E1", "o1", "output", "in"], ("in", "E1", "output", "o1")),
        ([], ()),
        (["o1", "o1"], ("o1", "o1")),
    ],
)
def test_sort_ports(ports, order):
    assert nq._sort_ports(ports) == order


def test_sort_ports_reads_and_sorts_step_by_step(monkeypatch):
    log = []

    class Ports:
        def __iter__(self):
            log.append("read")
            return iter(["o1", "e1", "in", "a"])

    def natsorted(names):
        log.append("sort")
        return sorted(names)

    monkeypatch.setattr(nq, "natsorted", natsorted)
    assert nq._sort_ports(Ports()) == ("in", "a", "o1", "e1")
    assert log == ["read", "sort", "read", "sort", "read", "sort", "sort"]


def test_get_port():
    assert nq._get_port(("a", "b"), 1) == "b"
    assert nq._get_port(("a", "b"), 2) == "o3"
    assert nq._get_port((), 0) == "o1"
    assert nq._get_port(("a", "b"), 1.0) == "b"
    assert nq._get_port(("a", "b"), -1) == "b"
    with pytest.raises(TypeError, match="Argument 'ports' has incorrect type \\(expected tuple, got list\\)"):
        nq._get_port(["a"], 0)
    with pytest.raises(TypeError, match="Expected str, got int"):
        nq._get_port((5,), 0)


# ---------------------------------------------------------------------------
# Assembly
# ---------------------------------------------------------------------------


def test_connections_ports_and_pins(kit):
    nets = spice(
        """\
        .subckt top pin unused
        R1 shared lonely
        R2 shared pin
        C1 pin x
        C2 x y
        .ends
        """
    )
    net = nets["top"]
    assert list(net) == ["instances", "connections", "ports", "settings", "placements"]
    assert net["connections"] == {"R1,minus": "R2,minus", "C1,plus": "C2,minus"}
    assert net["ports"] == {"pin": "C1,minus", "lonely": "R1,plus", "y": "C2,plus"}
    assert net["instances"]["R1"] == {"component": "resistor", "settings": {}}


def test_crowded_net(kit):
    with pytest.raises(nq.ParseError) as raised:
        spice(".subckt t\nXa sig p\nXb q sig p\nXc sig p\n.ends\n")
    assert str(raised.value) == (
        "Net 'sig' is connected to more than two ports: ['Xa,o1', 'Xb,o2', 'Xc,o1']. This is currently not supported."
    )


def test_settings_keymap_and_lengths(kit):
    nets = spice(
        ".subckt t w=5e-7 n=3 L=10\nR1 a b w=0.01 v=-5e-7 z=0 q=1e-10\n.ends\n", settings_keymap={"w": "width"}
    )
    assert list(nets["t"]["settings"].items()) == [("L", 10.0), ("n", 3.0), ("width", 0.5)]
    assert nets["t"]["instances"]["R1"]["settings"] == {"q": 1e-10, "v": -5e-07, "width": 0.01, "z": 0.0}
    assert nq._map_settings_keys({"b": 1, "a": 2}, {"a": "b"}) == {"b": 1}
    assert nq._convert_um({"x": 5e-7, "n": 0, "t": True}) == {"x": 0.5, "n": 0, "t": True}
    assert nq._is_probably_um(1e-3) and not nq._is_probably_um(0.01) and not nq._is_probably_um(float("nan"))
    with pytest.raises(TypeError):
        nq._map_settings_keys({1: 1, "a": 2}, {})


class Inverted(float):
    """A float whose order comparisons answer the opposite of a float's."""

    def __lt__(self, other):
        return not float.__lt__(self, other)

    def __gt__(self, other):
        return not float.__gt__(self, other)


@pytest.mark.parametrize(
    ("val", "low", "high", "expected"),
    [
        pytest.param(5e-7, 1e-10, 1e-2, True, id="inside"),
        pytest.param(1e-2, 1e-10, 1e-2, False, id="bound"),
        pytest.param(float("nan"), 1e-10, 1e-2, False, id="nan"),
        pytest.param(2**53 + 1, 2**53, 2**53 + 2, True, id="ints-one-double"),  # all three are one value as doubles
        pytest.param(2**53 + 1, 2.0**53, 2**53 + 2, True, id="int-float"),
        pytest.param(2**53, 2**53 - 1, 2.0**53, False, id="int-equal-float"),
        pytest.param(10**400, 0, 10**401, True, id="huge-ints"),  # beyond the range of a double
        pytest.param(1e300, 0.0, 10**400, True, id="float-huge-int"),
        pytest.param(-(10**400), -1e308, 0, False, id="huge-negative"),
        pytest.param(True, False, 2, True, id="bools"),
        pytest.param(Fraction(1, 3), 0.25, Fraction(1, 2), True, id="fractions"),
        pytest.param(Decimal("5e-7"), 1e-10, 1e-2, True, id="decimal"),
        pytest.param(Inverted(5e-7), 1e-10, 1e-2, False, id="own-comparison-val"),  # its own comparisons come first
        pytest.param(0.5, Inverted(0.25), 1.0, False, id="own-comparison-low"),
    ],
)
def test_is_probably_um_compares_as_python(val, low, high, expected):
    assert reference.is_probably_um(val, low, high) == expected
    assert nq._is_probably_um(val, low, high) is expected


@pytest.mark.parametrize(
    ("args", "name", "given"),
    [((1j,), "val", "complex"), ((1.0, "0"), "low", "str"), ((1.0, 0, None), "high", "NoneType")],
)
def test_is_probably_um_argument_types(args, name, given):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected float, got {given}\)$"):
        nq._is_probably_um(*args)


@pytest.mark.parametrize(("w", "length"), [(5e-7, 0.5), (Inverted(5e-7), 5e-7), (Inverted(0.5), 0.5)])
def test_lengths_from_keyword_values_compare_as_python(kit, w, length):
    text = ".subckt t w='w'\nR1 a b v='w'\n.ends\n"
    nets = spice(text, w=w)
    assert nets["t"]["settings"]["w"] == nets["t"]["instances"]["R1"]["settings"]["v"] == length
    assert nets == reference.parse_oc_spice(io.StringIO(text), w=w)


def test_nested_subcircuit_ports_and_order(kit):
    nets = spice(
        """\
        .subckt inner a b
        R1 a b
        .ends
        .subckt outer p q
        X1 p q inner
        .ends
        """
    )
    assert list(nets) == ["outer", "inner"]
    assert nets["outer"]["ports"] == {"p": "X1,a", "q": "X1,b"}


def test_placements_survive_the_library(kit, monkeypatch):
    library(monkeypatch, netlist=lambda nets: {k: {**v, "placements": "lost"} for k, v in nets.items()})
    nets = spice(".subckt t\nR1 a b $ location=(10,20,90)\n.ends\n")
    assert nets["t"]["placements"] == {"R1": {"x": 10.0, "y": 20.0, "rotation": 90.0}}


def test_library_result_shapes(kit, monkeypatch):
    class Model:
        def __init__(self, data):
            self.data = data

        def model_dump(self):
            return self.data

    library(monkeypatch, netlist=lambda nets: Model(dict(nets)))
    assert list(spice(".subckt t\nR1 a b\n.ends\n")) == ["t"]

    class Sub(dict):
        pass

    library(monkeypatch, netlist=lambda nets: Sub(nets))
    with pytest.raises(TypeError, match="Argument 'netlist'"):
        spice(".subckt t\nR1 a b\n.ends\n")
    library(monkeypatch, netlist=lambda nets: {"other": {"instances": {}, "connections": {}, "ports": {}}})
    with pytest.raises(KeyError):
        spice(".subckt t\nR1 a b\n.ends\n")


def test_empty_text_and_subcircuits_without_instances(kit, monkeypatch):
    seen = []
    library(monkeypatch, netlist=lambda nets: seen.append(dict(nets)) or nets)
    assert spice("") == {} and seen == [{}]
    assert spice(".subckt lonely a\n.ends\n") == {}


def test_netlist_from_subckt_arguments(kit):
    ir, comments = into_ir(".subckt t\nR1 a b $ location=(1,2,3)\n.ends\n")
    subckt = ir[1]
    assert nq._netlist_from_subckt(ir, subckt, {}, None) == nq._netlist_from_subckt(ir, subckt, {}, {})
    assert nq._netlist_from_subckt(ir, subckt, {}, comments)["placements"] == {
        "R1": {"x": 1.0, "y": 2.0, "rotation": 3.0}
    }
    with pytest.raises(TypeError, match="Argument 'settings_keymap'"):
        nq._netlist_from_subckt(ir, subckt, None)


def test_patch_ports_errors():
    with pytest.raises(ValueError, match="not enough values"):
        nq._patch_ports({"t": {"instances": {}, "connections": {"a": "b,c"}, "ports": {}}})
    with pytest.raises(ValueError, match="too many values"):
        nq._patch_ports({"t": {"instances": {}, "connections": {}, "ports": {"p": "a,b,c"}}})


class Unformattable(str):
    """A name whose f-string field fails, naming itself."""

    def __format__(self, spec):
        raise ValueError(f"format {self!s}")


class Pair:
    """An "instance,port" entry that splits into an unformattable instance name."""

    def split(self, sep):
        return [Unformattable("i"), "o1"]


def test_instance_port_text_formats_the_instance_first():
    def netlist():
        return {
            "A": {"instances": {}, "connections": {}, "ports": {Unformattable("p"): "j,o1"}},
            "t": {"instances": {"i": {"component": "A"}}, "connections": {}, "ports": {"q": Pair()}},
        }

    for patch_ports in (nq._patch_ports, reference.patch_ports):
        with pytest.raises(ValueError, match=r"^format i$"):
            patch_ports(netlist())


# ---------------------------------------------------------------------------
# Entry
# ---------------------------------------------------------------------------

DEMO = ".subckt amp in out w=0.5\nX1 in mid wg\nR1 mid out r=10 $ location=(1,2,0)\n.ends\n"


def test_files_and_streams(kit, tmp_path):
    path = tmp_path / "amp.sp"
    path.write_text(DEMO)
    by_str = nq.parse_oc_spice(str(path))
    assert nq.parse_oc_spice(path) == by_str
    stream = io.StringIO("ignored line\n" + DEMO)
    stream.readline()
    assert nq.parse_oc_spice(stream) == by_str and not stream.closed and stream.read() == ""
    assert by_str["amp"]["ports"] == {"in": "X1,o1", "out": "R1,plus"}
    with pytest.raises(FileNotFoundError):
        nq.parse_oc_spice(DEMO)  # text is a file name


def test_file_is_closed_on_errors(kit, tmp_path, monkeypatch):
    opened = []
    real_open = open

    def tracking_open(*args):
        opened.append(real_open(*args))
        return opened[-1]

    monkeypatch.setattr(nq, "open", tracking_open, raising=False)
    bad = tmp_path / "bad.sp"
    bad.write_bytes(b"\xff\xfe\x00bad")
    with pytest.raises(UnicodeDecodeError):
        nq.parse_oc_spice(bad)
    broken = tmp_path / "broken.sp"
    broken.write_text(".ends\n")
    with pytest.raises(nq.ParseError):
        nq.parse_oc_spice(broken)
    assert len(opened) == 2 and all(f.closed for f in opened)


def test_an_error_of_closing_wins(kit, monkeypatch, tmp_path):
    class Stream(io.StringIO):
        def close(self):
            super().close()
            raise OSError("close failed")

    monkeypatch.setattr(nq, "open", lambda path: Stream(".ends\n"), raising=False)
    with pytest.raises(OSError, match="close failed") as raised:
        nq.parse_oc_spice(tmp_path / "x.sp")
    assert isinstance(raised.value.__context__, nq.ParseError)
    monkeypatch.setattr(nq, "open", lambda path: Stream(".subckt t\nR1 a b\n.ends\n"), raising=False)
    with pytest.raises(OSError, match="close failed"):
        nq.parse_oc_spice(str(tmp_path / "x.sp"))


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: nq.parse_oc_spice(io.StringIO(""), settings_keymap=[]), TypeError, "Argument 'settings_keymap'"),
        (lambda: nq.parse_oc_spice(io.StringIO(""), None, types.MappingProxyType({})), TypeError,
         "Argument 'component_map'"),
        (lambda: nq.parse_oc_spice(), TypeError, "missing 1 required positional argument: 'path_or_buf'"),
        (lambda: nq.parse_oc_spice(1, 2, 3, 4), TypeError, "takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: nq.parse_oc_spice(object()), AttributeError, "read"),
        (lambda: nq.parse_oc_spice(io.BytesIO(b"x")), TypeError, "Argument 'content' has incorrect type"),
        (lambda: nq.parse_oc_spice(io.StringIO(""), lines=1), TypeError,
         "_parse_into_ir() got multiple values for argument 'lines'"),
        (lambda: nq._parse_oc_spice_into_ir(io.StringIO(""), None), TypeError, "Argument 'component_map'"),
    ],
)  # fmt: skip
def test_entry_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


@pytest.mark.parametrize(
    ("text", "kwarg", "message"),
    [
        (".subckt a\nX1 p q c\n.ends\n", "words", "_get_ir_settings() got multiple values for argument 'words'"),
        (".subckt a\nX1 p q c\n.ends\n", "value", None),  # no key=value word: never called
        (".subckt a\nX1 p q c k=1\n.ends\n", "value", "_parse_value() got multiple values for argument 'value'"),
        (".subckt a\nX1 p q c k=1\n.ends\n", "key_or_value", None),
        (".subckt a\nX1 p q c k='n'\n.ends\n", "key_or_value", "_eval() got multiple values for argument 'key_or_value'"),
    ],
)  # fmt: skip
def test_keyword_arguments_that_collide(kit, text, kwarg, message):
    def run(**kw):
        return spice(text, **kw)

    if message is None:
        run(**{kwarg: 1})
        return
    with pytest.raises(TypeError) as raised:
        run(**{kwarg: 1})
    assert str(raised.value) == message
    # A subcircuit parameter of that name collides in the same way for its instances.
    param = text.replace(".subckt a", f".subckt a {kwarg}=1")
    with pytest.raises(TypeError) as raised:
        spice(param)
    assert str(raised.value) == message


def test_a_failing_keyword_name_comparison_passes(kit):
    class Loud(str):
        def __hash__(self):
            return hash("lines")

        def __eq__(self, other):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        spice(".subckt a\nR1 p q\n.ends\n", **{Loud("zz"): 1})


def test_empty_maps_are_like_none(kit):
    assert spice(DEMO, settings_keymap={}, component_map={}) == spice(DEMO)
    assert list(spice(DEMO, component_map={"amp": "AMP", "wg": "straight"})) == ["AMP"]


# ---------------------------------------------------------------------------
# Late binding and agreement with the Python transcription
# ---------------------------------------------------------------------------


def rich_text(seed: int) -> str:
    return netquill_gen.spice_text(80, 6, seed)


def outcome(fn, text, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn(io.StringIO(text), **kwargs)
        except Exception as error:  # the outcome is compared
            result = (type(error).__name__, str(error))
    text = repr(result).replace("netquill_reference.", "").replace("vantorix.core.netquill.", "")
    return text, [str(w.message) for w in caught]


@pytest.fixture
def demo_ports(demo_project):
    nq._get_ports.cache_clear()
    reference.get_ports.cache_clear()
    yield
    # the ports memoised from the demo's fabkit must not reach a later test
    nq._get_ports.cache_clear()
    reference.get_ports.cache_clear()


@pytest.mark.parametrize("seed", range(8))
def test_agrees_with_the_transcription(demo_ports, seed):
    text = rich_text(seed)
    assert outcome(nq.parse_oc_spice, text, w0=3.0) == outcome(reference.parse_oc_spice, text, w0=3.0)
    assert outcome(nq._parse_oc_spice_into_ir, text, component_map={}) == outcome(
        reference.parse_oc_spice_into_ir, text, component_map={}
    )


def wrap(fn):
    return lambda *args, **kwargs: fn(*args, **kwargs)


@pytest.mark.parametrize(
    "name",
    ["_parse_value", "_eval", "_split_words", "_strip_lines", "_parse_into_ir", "_get_port", "_patch_settings",
     "_netlist_from_subckt", "_parse_location_comment", "_recursive_netlist_from_ir"],
)  # fmt: skip
def test_replaced_functions_are_used(demo_ports, monkeypatch, name):
    text = rich_text(3) + ".subckt m\nXa a b straight k='w0' $ location=('w0',2,3)\nR2 b c\n.ends\n"
    expected = outcome(nq.parse_oc_spice, text, w0=3.0)
    calls = []
    original = getattr(nq, name)

    def spy(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    monkeypatch.setattr(nq, name, spy)
    got = outcome(nq.parse_oc_spice, text, w0=3.0)
    assert calls, f"{name} was not called through the module"
    assert got == expected


def test_replaced_record_class(kit, monkeypatch):
    @dataclasses.dataclass
    class Mine(nq.Subckt):
        pass

    monkeypatch.setattr(nq, "Subckt", Mine)
    ir, _ = into_ir(".subckt t\nR1 a b\n.ends\n")
    assert type(ir[1]) is Mine
    assert list(spice(".subckt t\nR1 a b\n.ends\n")) == ["t"]


def test_replaced_value_parser_changes_the_result(kit, monkeypatch):
    monkeypatch.setattr(nq, "_parse_value", lambda value, **kw: f"<{value}>")
    nets = spice(".subckt t k=1\nR1 a b r=2\n.ends\n")
    assert nets["t"]["settings"] == {"k": "<1>"} and nets["t"]["instances"]["R1"]["settings"] == {"r": "<2>"}


# ---------------------------------------------------------------------------
# Hostile input
# ---------------------------------------------------------------------------


def test_deep_nesting(kit):
    depth = 100_000
    text = "".join(f".subckt s{k} a b\nX{k} a b s{k + 1}\n" for k in range(depth)) + ".ends\n" * depth
    nets = nq.parse_oc_spice(io.StringIO(text))
    assert len(nets) == depth and next(iter(nets)) == "s0"
    assert nets["s0"]["ports"] == {"a": "X0,a", "b": "X0,b"}


def test_long_line_nul_bytes_and_undecodable_text(kit):
    words = " ".join(f"k{i}=1" for i in range(1_000_000))
    nets = nq.parse_oc_spice(io.StringIO(f".subckt t\nR1 a b {words}\n.ends\n"))
    assert len(nets["t"]["instances"]["R1"]["settings"]) == 1_000_000
    nets = nq.parse_oc_spice(io.StringIO(".subckt t\x00 a\nX\x00 a b c\x00 k=1\x00\n.ends\n"))
    assert nets == {"t\x00": {"instances": {"X\x00": {"component": "c\x00", "settings": {"k": 1.0}}},
                              "connections": {}, "ports": {"a": "X\x00,o1", "b": "X\x00,o2"}, "settings": {},
                              "placements": {}}}  # fmt: skip
    odd = b".subckt t\xff a\nX\xfe a b c k=\xfd\n.ends\n".decode("utf-8", "surrogateescape")
    nets = nq.parse_oc_spice(io.StringIO(odd))
    assert nets["t\udcff"]["instances"]["X\udcfe"]["settings"] == {"k": "\udcfd"}
    with pytest.raises(UnicodeDecodeError):
        nq.parse_oc_spice(io.TextIOWrapper(io.BytesIO(b".subckt \xff\n"), encoding="utf-8"))


def test_deeply_nested_literal_raises(kit):
    with pytest.raises((SyntaxError, RecursionError, MemoryError)):
        nq._parse_value("'" + "[" * 100_000 + "'")
