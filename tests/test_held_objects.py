"""The one way core code keeps a Python object: a holder (vtx::Ref) or a borrowed handle.

At exit, 3.11-3.13 end a thread still inside a core call by unwinding its stack without the
GIL. Every object a core frame owns is released on the way unless a vtx::Ref holds it (which
lets go only with the GIL); a pybind11 object in any other form, a call temporary pybind11
builds (the argument tuple of `obj.attr("m")(...)`, `f(*args, py::arg("k") = v)`), or a holder
sliced back to its base is freed without the GIL. This scan keeps every module outside
core/support/ (which makes the holders) to that one way; the self-tests below show what it
flags.
"""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

import pytest

CORE = Path(__file__).resolve().parent.parent / "core"
SOURCES = sorted(p for p in CORE.rglob("*") if p.suffix in {".cpp", ".hpp"} and p.parent.name != "support")

# pybind11's owning object types (py::handle borrows and is not among them).
PLAIN = (
    r"object|dict|list|tuple|str|bytes|bytearray|int_|float_|bool_|set|frozenset|anyset|iterable|iterator"
    r"|sequence|module_|module|function|cpp_function|type|none|capsule|args|kwargs|ellipsis|slice|weakref"
    r"|memoryview|buffer|array|array_t|staticmethod|exception|class_|detail::\w*accessor\w*"
)
PLAIN_TYPE = re.compile(rf"\bpy::(?:{PLAIN})\b(?!\s*&)")
# Right after `Ref<` the type is the holder's; after `isinstance<` it is only tested; made
# as the whole initialiser of a holder, it is held before anything else runs.
HELD_OR_TESTED = re.compile(
    r"(?:\bRef<\s*(?:const\s+)?|\bisinstance<\s*|^\s*(?:vtx::)?Ref<[^;{}]*>\s*\w+\s*(?:=|\(|\{)\s*)$"
)
PLAIN_TEMPORARY = re.compile(
    r"\bpy::(?:reinterpret_steal|reinterpret_borrow|cast|make_tuple|make_iterator|arg_v)\b(?!<)"
    r"|\bpy::reinterpret_(?:steal|borrow)<|\bpy::cast\s*\("
)
# A call on a call's result: pybind11's operator() on what `attr(...)`, `global(...)` or any
# other call returned, packing its arguments into a tuple.
CALL_ON_RESULT = re.compile(r"\)\s*\(")
NOT_A_CALL_ON_RESULT = re.compile(r"(?:\boperator\s*\(\s*|_cast\s*<[^<>]*>\s*\([^()]*|\(\s*\*\s*\w*\s*)\)$")
KEYWORD_ARGUMENT = re.compile(r"\bpy::arg\s*\(|\"\s*_a\b")
# Binding declarations take py::arg(...) for their parameters: made once at import.
BINDING = re.compile(r"\b(?:def|def_cached|function|local_function|add_method|add_static_method)\s*$")
# pybind11's accessors (`obj.attr("x")`, `obj[key]`) keep what they read in a plain object of
# their own: as an argument, that one lives across the call it is passed to.
ATTR_ACCESSOR = re.compile(r"\.attr\s*\(")
USED_AS_ARGUMENT = re.compile(r"\s*(?:\.ptr\s*\(\s*\)\s*)?[,)}]")
AUTO_PLAIN = re.compile(r"\bauto\s*&{0,2}\s*\w+\s*=\s*(?:py::(?!handle\b)|[^;\[]*?\.attr\s*\()")
# Declarations of names that stand for Python objects: held, borrowed or referenced.
OBJECT_NAME = re.compile(
    r"(?:\bRef<[^;(){}<>]*(?:<[^;(){}<>]*>)?[^;(){}<>]*>|\bRef\b|\bpy::handle|\bpy::(?:"
    + PLAIN
    + r")\s*&+)\s*&{0,2}\s*(\w+)\s*(?=[=;,){\[])"
)
OPT_OUT = re.compile(r"\bVTX_PLAIN_BODIES\b")


def code_only(text: str) -> str:
    """`text` with its comments and the insides of string and character literals blanked, lines kept."""
    blank = lambda m: re.sub(r"[^\n]", " ", m.group())  # noqa: E731
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', lambda m: '"' + " " * (len(m.group()) - 2) + '"', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])'", lambda m: "'" + " " * (len(m.group()) - 2) + "'", text)
    text = re.sub(r"//[^\n]*", blank, text)
    return re.sub(r"/\*.*?\*/", blank, text, flags=re.S)


def _statement_start(text: str, at: int) -> int:
    depth = 0
    for k in range(at - 1, -1, -1):
        c = text[k]
        if c in ")]":
            depth += 1
        elif c in "([" and depth:
            depth -= 1
        elif c in ";{}" and depth == 0:
            return k + 1
    return 0


def _callee(text: str, at: int) -> str:
    """The text before the innermost bracket still open at `at`: its callee for a call."""
    depth = 0
    for k in range(at - 1, -1, -1):
        c = text[k]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth == 0:
                return text[max(0, k - 40) : k]
            depth -= 1
    return ""


def _used_as_argument(text: str, opening: int) -> bool:
    """Whether the bracket opened at `opening` closes into an argument list."""
    depth = 0
    for k in range(opening, len(text)):
        if text[k] in "([":
            depth += 1
        elif text[k] in ")]":
            depth -= 1
            if depth == 0:
                return bool(USED_AS_ARGUMENT.match(text, k + 1))
    return False


def _scope_end(text: str, at: int) -> int:
    """Where a name declared at `at` goes out of scope: the end of its block, or of the
    function body that follows a parameter list."""
    parens = text.count("(", 0, at) - text.count(")", 0, at)  # only its sign matters
    in_parameters = parens > 0 and text.rfind("(", 0, at) > max(text.rfind(";", 0, at), text.rfind("{", 0, at))
    depth = 0
    opened = False
    for k in range(at, len(text)):
        c = text[k]
        if c == "{":
            depth += 1
            opened = True
        elif c == "}":
            depth -= 1
            if depth < 0 or (in_parameters and opened and depth == 0):
                return k
        elif c == ";" and in_parameters and not opened and depth == 0:
            return k
    return len(text)


def plain_objects(text: str) -> list[tuple[int, str]]:
    """(line, kind) of each way `text` keeps a Python object other than a holder or a handle."""
    text = code_only(text)
    found: set[tuple[int, str]] = set()

    def at(offset: int, kind: str) -> None:
        found.add((text.count("\n", 0, offset) + 1, kind))

    for m in PLAIN_TYPE.finditer(text):
        if not HELD_OR_TESTED.search(text[_statement_start(text, m.start()) : m.start()]):
            at(m.start(), "plain object")
    for m in PLAIN_TEMPORARY.finditer(text):
        at(m.start(), "plain temporary")
    for m in CALL_ON_RESULT.finditer(text):
        if not NOT_A_CALL_ON_RESULT.search(text[max(0, m.start() - 80) : m.start() + 1]):
            at(m.start(), "call temporary")
    for m in KEYWORD_ARGUMENT.finditer(text):
        if not BINDING.search(_callee(text, m.start())):
            at(m.start(), "call temporary")
    for m in ATTR_ACCESSOR.finditer(text):
        if _used_as_argument(text, m.end() - 1):
            at(m.start(), "accessor temporary")
    for m in AUTO_PLAIN.finditer(text):
        at(m.start(), "plain object")
    for m in OPT_OUT.finditer(text):
        at(m.start(), "plain object")
    # A held or borrowed object called (pybind11 packs the arguments into a tuple) or
    # unpacked into a call (`*args`), while the name is in scope.
    for decl in OBJECT_NAME.finditer(text):
        name = decl.group(1)
        end = _scope_end(text, decl.end(1))
        use = re.compile(rf"(?<![\w.>:])(?:{name}\s*\(|(?<=[(,])\s*\*{{1,2}}\s*{name}\b)")
        for m in use.finditer(text, decl.end(1), end):
            if not re.search(r"(?<!:):\s*$", text[max(0, m.start() - 8) : m.start()]):  # a member's initialiser
                at(m.start(), "call temporary")
        for m in re.finditer(rf"(?<![\w.>:]){name}\s*\[", text[:end]):
            if m.start() > decl.end(1) and _used_as_argument(text, m.end() - 1):
                at(m.start(), "accessor temporary")
    return sorted(found)


SELF_TEST = textwrap.dedent(
    """\
    py::object local = vtx::call(fn);                         // 1 a holder sliced to its base
    py::dict counts;                                          // 2 a plain local
    struct Cache { py::list members; };                       // 3 a member
    void body(py::object value) {}                            // 4 a parameter by value
    py::str name_of(py::handle h) { return {}; }              // 5 a return value
    std::vector<py::object> many;                             // 6 inside a container
    Ref<> ok = vtx::call(fn, {a.ptr()});                      // 7 fine: held
    Ref<> exists = path.attr("exists")();                     // 8 a call temporary
    Ref<> built = vtx::call(f, {}); f2(*args, py::arg("k") = 1);  // 9 unpacked, keyword
    void fine(py::handle h, const py::object& o, Ref<py::dict>& d) { bool b = py::isinstance<py::str>(h); }
    auto value = obj.attr("x");                               // 11 an accessor kept
    Ref<> r = Ref<>(py::reinterpret_steal<py::object>(p));    // 12 a plain temporary
    void g(py::handle fn) { Ref<> r = fn(1, 2); }             // 13 a borrowed object called
    vtx::add_method(cls, "f", "(x=1)", [](py::handle) { return 1; }, doc, py::arg("x") = 1);  // 14 fine: a binding's
    Ref<> s = vtx::text("a (b)(c)");                          // 15 fine: a text
    Ref<> t = static_cast<py::object&>(r);                    // 16 fine: a reference
    #define VTX_PLAIN_BODIES                                  // 17 the way out, refused
    Ref<> u = vtx::global<"f">()(x);                          // 18 a call temporary
    size_t operator()(std::string_view s) const { return reinterpret_cast<F>(p)(s); }  // 19 fine: C++
    Ref<> made(py::handle a) { return made(a); }              // 20 fine: a function named like a holder
    Ref<> fn = py::cpp_function(&f, py::name("f")); Ref<py::dict> d = py::dict();  // 21 fine: held at once
    reinterpret_cast<void (*)()>(f);  Part(py::handle object) : object(object) {}  // 22 fine: C++
    Ref<> n = vtx::item(d, cell.attr("name")); vtx::call(fn, {cell.attr("name").ptr()});  // 23 accessors as arguments
    void h(py::handle d) { f(d["k"]); d["k"] = 1; Ref<> v = d["k"]; m.attr("x") = 1; }  // 24 one as an argument
    std::vector<Ref<>> many; f(many[0]); Ref<py::dict> held; f(held[0]);  // 25 fine: a vector of holders; 25 not
    return py::none();                                        // 26 a plain temporary returned
    py::class_<Stage> stage(m, "_Stage"); Ref<py::class_<Stage>> held = py::class_<Stage>(m, "S");  // 27; 27 fine
    """
)


def test_the_scan_flags_each_form_that_keeps_a_plain_object():
    assert plain_objects(SELF_TEST) == [
        (1, "plain object"), (2, "plain object"), (3, "plain object"), (4, "plain object"),
        (5, "plain object"), (6, "plain object"), (8, "call temporary"), (9, "call temporary"),
        (11, "plain object"), (12, "plain object"), (12, "plain temporary"), (13, "call temporary"),
        (17, "plain object"), (18, "call temporary"), (23, "accessor temporary"), (24, "accessor temporary"),
        (25, "accessor temporary"), (26, "plain object"), (27, "plain object"),
    ]  # fmt: skip


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(CORE)))
def test_core_code_keeps_python_objects_only_held_or_borrowed(source):
    assert plain_objects(source.read_text()) == []
