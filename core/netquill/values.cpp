// Values: one value's text to its value, the names it refers to, location
// comments; and the module functions of that stage.

#include "netquill/records.hpp"

#include "netquill/value_text.hpp"

#include <array>

namespace netquill {

// ---------------------------------------------------------------------------
// What the plain scanners ask of the host
// ---------------------------------------------------------------------------

bool host_float(string_view text, double& out) {
    // Wraps the text in a Python str and hands it to PyFloat_FromString, so the text is accepted
    // or refused exactly as float(text) would accept or refuse it, including non-ASCII digits.
    Ref<> s = u8(text);
    PyObject* f = PyFloat_FromString(s.ptr());
    if (!f) {
        // Only Exception subclasses count as a refusal and give false; anything else, such as
        // KeyboardInterrupt, is thrown on as a C++ exception with the Python error still set.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

bool host_string_to_double(const char* text, size_t size, double& out) {
    char* end = nullptr;
    // With an end pointer given, the longest valid prefix is parsed and trailing text raises
    // nothing. With no overflow exception, an overflow gives a signed infinity instead of an
    // error.
    double x = PyOS_string_to_double(text, &end, nullptr);
    // -1.0 is also a valid result, so only PyErr_Occurred tells a failed parse apart from the text
    // "-1".
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    // The whole text must be used. For "1.5x" with size 4, end stops at offset 3 and the call
    // returns false, leaving out as it was.
    if (end != text + size) return false;
    out = x;
    return true;
}

// Python's str.isidentifier rules decide, so non-ASCII letters can be accepted here.
bool host_identifier(string_view word) {
    Ref<> s = u8(word);
    return PyUnicode_IsIdentifier(s.ptr()) == 1;
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

namespace {

Ref<> eval_text(py::handle text, const ValueContext& ctx);

// The text appears twice in the message. None is returned so the caller stores no value and the
// name can be supplied later.
Ref<> warn_unparsed(py::handle text) {
    Ref<py::str> msg = vtx::concat("Could not parse '", text,
                                   "'. Setting it to None (to be specified during the circuit call). "
                                   "You can also set the value of '",
                                   text, "' as a keyword argument of vtx.parse_oc_spice");
    vtx::warn(vtx::global<"ParseWarning">(), msg);
    return vtx::none();
}

// ast.literal_eval of the text, sets given back as lists; names and other
// non-literals warn and give None.
Ref<> literal(py::handle text) {
    Ref<> result;
    // Any exception from literal_eval is captured here. Only ValueError becomes the warning below;
    // every other error is raised again.
    Ref<> error = vtx::error_from([&] {
        Ref<> ast = vtx::global<"ast">();
        result = vtx::call_method(ast, vtx::name<"literal_eval">(), {text.ptr()});
    });
    if (error && !vtx::matches(error, PyExc_ValueError)) vtx::reraise(error);
    // result is still empty only when literal_eval raised ValueError, for example for a bare name.
    if (!result) return warn_unparsed(text);
    // A set literal such as "{1, 2}" comes back as the list [1, 2].
    if (PySet_Check(result.ptr())) return vtx::to_list(result);
    return result;
}

Ref<> eval_text(py::handle text, const ValueContext& ctx) {
    // The module's current _eval decides, with the caller's keyword arguments forwarded, so
    // replacing _eval changes this path.
    if (ctx.through_global) return call_with_kwargs(vtx::global<"_eval">(), {text.ptr()}, ctx.kwargs);
    // A key_or_value keyword would collide with _eval's own parameter, so the same multiple-values
    // error a Python call would give is raised.
    if (ctx.has_key_or_value) vtx::raise_multiple_values("_eval", "key_or_value");
    // Lookup order is the parent's values first, then the keyword arguments, then a literal
    // reading of the text.
    if (ctx.parent) {
        U8 t = utf8_of(text);
        if (const Value* v = ctx.parent->find(*ctx.texts, t.sv)) return to_py(*v);
    }
    if (ctx.kwargs) {
        PyObject* v = vtx::dict_get(ctx.kwargs, text.ptr());
        // A keyword hit is returned as given and is not parsed further.
        if (v) return Ref<>::borrow(v);
    }
    return literal(text);
}

// The placement of a comment; `convert` turns one coordinate text into its value.
template <typename Convert>
Ref<py::dict> location(string_view comment, Convert&& convert) {
    // With no location in the comment, the result is an empty dict, not None.
    Ref<py::dict> out;
    LocationText text = location_text(comment);
    if (!text.found) return out;
    if (text.too_many) vtx::too_many_values(2);
    std::array<Ref<>, 3> values;
    size_t got = 0;
    // Each piece is converted before the count is checked. A fourth coordinate is therefore
    // converted, with any warning it gives, before the too-many error.
    for (const string& piece : text.coordinates) {
        Ref<> v = convert(string_view(piece));
        if (got == 3) vtx::too_many_values(3);
        values[got++] = std::move(v);
    }
    // Fewer than three coordinates raises with the expected count 3 and the number actually found.
    if (got < 3) vtx::not_enough_values(3, got);
    set_item(out, vtx::name<"x">(), values[0]);
    set_item(out, vtx::name<"y">(), values[1]);
    set_item(out, vtx::name<"rotation">(), values[2]);
    // The port key is added only when the comment names a non-empty port.
    if (!text.port.empty()) set_item(out, vtx::name<"port">(), u8(text.port));
    return out;
}

// A value that is a Python object (None is no value), kept by `kept`.
Value object_value(py::handle object, PyObject* kept) {
    Value v;
    // A None result stays the default-constructed Value, so an evaluation that only warned leaves
    // no object behind.
    if (object.is_none()) return v;
    v.kind = Value::Object;
    v.object = keep(kept, object);
    return v;
}

}  // namespace

// text.text may point into `braced`, so `braced` lives in this frame. The Text case copies the
// characters and the Eval case makes its str before `braced` is destroyed.
Value parse_value(string_view value, const ValueContext& ctx) {
    string braced;
    ValueText text = read_value(value, braced);
    Value out;
    switch (text.kind) {
        case ValueText::Empty: break;
        case ValueText::Number:
            out.kind = Value::Float;
            out.number = text.number;
            break;
        // The evaluated object becomes the value. A None from eval_text, such as an unparsed name,
        // leaves the value empty.
        case ValueText::Eval: return object_value(eval_text(u8(text.text), ctx), ctx.kept);
        case ValueText::Text:
            out.kind = Value::Text;
            out.text.assign(text.text.data(), text.text.size());
            break;
    }
    return out;
}

PyObject* location_fast(string_view comment) {
    Ref<py::list> kept;
    ValueContext none;
    // The kept list only needs to outlive each piece's to_py call inside location. The returned
    // dict holds its own references.
    none.kept = kept.ptr();
    // Pieces are parsed with a default context: no parent, no keyword arguments.
    Ref<py::dict> out = location(comment, [&](string_view piece) { return to_py(parse_value(piece, none)); });
    return out.release().ptr();
}

namespace {

// ---------------------------------------------------------------------------
// Values (module functions)
// ---------------------------------------------------------------------------

Ref<> eval_py(const py::args& args, const py::kwargs& kwargs) {
    Ref<py::dict> rest;
    // Exactly one argument, key_or_value, is bound. Every other keyword lands in `rest`.
    std::vector<py::handle> v = vtx::bind_borrowed({"_eval", {"key_or_value"}, 1, 1}, args, kwargs, &rest);
    py::handle key = v[0];
    vtx::check_str(key, "key_or_value");
    // A keyword named by the text wins over parsing: _eval("w", w=0.5) gives 0.5.
    PyObject* hit = vtx::dict_get(rest, key);
    if (hit) return Ref<>::borrow(hit);
    return literal(key);
}

// _parse_value for a value that is not text: the same steps through Python.
Ref<> parse_value_generic(py::handle given) {
    Ref<> value = Ref<>::borrow(given.ptr());
    // unit stays "" unless the float conversion below fails, and an empty unit is never scaled.
    Ref<> unit = vtx::text("");
    if (vtx::truthy(vtx::call_method(value, vtx::name<"startswith">(), {vtx::name<"{">()})) &&
        vtx::truthy(vtx::call_method(value, vtx::name<"endswith">(), {vtx::name<"}">()}))) {
        Ref<> inner = slice_of(value, 1, -1);
        // "{a}" becomes "[a]", built with + so the object's own concatenation is used.
        Ref<> opened = vtx::steal(PyNumber_Add(vtx::name<"[">(), inner.ptr()));
        value = vtx::steal(PyNumber_Add(opened.ptr(), vtx::name<"]">()));
    }
    Ref<> not_a_number = vtx::error_from([&] { value = vtx::steal(PyNumber_Float(value.ptr())); });
    if (not_a_number && !vtx::is_exception(not_a_number)) vtx::reraise(not_a_number);
    // When float(value) fails, the last item is taken as the unit and the rest is converted. unit
    // is set before the head conversion, so a failing head leaves a unit with an unconverted
    // value.
    if (not_a_number) {
        Ref<> no_unit = vtx::error_from([&] {
            unit = vtx::item(value, -1);
            Ref<> head = slice_of(value, 0, -1);
            value = vtx::steal(PyNumber_Float(head.ptr()));
        });
        // A failure of the retry is swallowed; the value is returned in whatever state the steps
        // left it.
        if (no_unit && !vtx::is_exception(no_unit)) vtx::reraise(no_unit);
    }
    // Scaling happens only when the value became a float and the unit is exactly one character. A
    // letter that is no unit scales by 1.
    if (PyFloat_Check(value.ptr()) && PyUnicode_Check(unit.ptr()) && PyUnicode_GET_LENGTH(unit.ptr()) == 1) {
        double factor = scale_of_letter(PyUnicode_READ_CHAR(unit.ptr(), 0));
        value = vtx::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value.ptr()) * factor));
    }
    return value;
}

Ref<> parse_value_py(const py::args& args, const py::kwargs& kwargs) {
    Ref<py::dict> rest;
    std::vector<py::handle> v = vtx::bind_borrowed({"_parse_value", {"value"}, 1, 1}, args, kwargs, &rest);
    py::handle value = v[0];
    // Falsy arguments, such as None, "" or 0, give None without parsing.
    if (!vtx::truthy(value)) return vtx::none();
    if (!PyUnicode_Check(value.ptr())) return parse_value_generic(value);
    Ref<py::list> kept;
    ValueContext ctx;
    ctx.kept = kept.ptr();
    ctx.kwargs = rest.ptr();
    ctx.has_key_or_value = vtx::dict_get(rest, vtx::name<"key_or_value">()) != nullptr;
    ctx.through_global = !vtx::fast_road();
    U8 text = utf8_of(value);
    Value out = parse_value(text.sv, ctx);
    // Text that nothing was stripped from is the argument itself, a str subclass included.
    if (out.kind == Value::Text && out.text == text.sv) return Ref<>::borrow(value.ptr());
    return to_py(out);
}

Ref<py::dict> parse_location_comment_py(py::handle comment) {
    vtx::check_str(comment, "comment");
    U8 text = utf8_of(comment);
    // Otherwise each coordinate goes through the module's current _parse_value, so replacing it
    // changes how coordinates are read.
    if (vtx::fast_road()) return Ref<py::dict>::steal(location_fast(text.sv));
    Ref<> parse = vtx::global<"_parse_value">();
    return location(text.sv, [&](string_view piece) {
        Ref<> piece_text = u8(piece);
        return vtx::call(parse, {piece_text.ptr()});
    });
}

}  // namespace

void bind_values(py::module_& m) {
    vtx::def(m, "_parse_value", "(value, **kwargs)", nullptr, &parse_value_py);
    vtx::def(m, "_eval", "(key_or_value, **kwargs)", nullptr, &eval_py);
    vtx::def(m, "_parse_location_comment", "(comment)", nullptr, &parse_location_comment_py, py::arg("comment"));
}

}  // namespace netquill
