// Values: one value's text to its value, the names it refers to, location
// comments; and the module functions of that stage.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "netquill/records.hpp"

#include "netquill/value_text.hpp"

namespace netquill {

// ---------------------------------------------------------------------------
// What the plain scanners ask of the host
// ---------------------------------------------------------------------------

bool host_float(string_view text, double& out) {
    py::object s = u8(text);
    PyObject* f = PyFloat_FromString(s.ptr());
    if (!f) {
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
    double x = PyOS_string_to_double(text, &end, nullptr);
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    if (end != text + size) return false;
    out = x;
    return true;
}

bool host_identifier(string_view word) {
    py::object s = u8(word);
    return PyUnicode_IsIdentifier(s.ptr()) == 1;
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

namespace {

py::object eval_text(py::handle text, const ValueContext& ctx);

py::object warn_unparsed(py::handle text) {
    py::object msg = vtx::concat("Could not parse '", text,
                                 "'. Setting it to None (to be specified during the circuit call). "
                                 "You can also set the value of '",
                                 text, "' as a keyword argument of vtx.parse_oc_spice");
    vtx::warn(vtx::global("ParseWarning"), msg);
    return py::none();
}

// ast.literal_eval of the text, sets given back as lists; names and other
// non-literals warn and give None.
py::object literal(py::handle text) {
    py::object result;
    try {
        result = vtx::global("ast").attr("literal_eval")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!result) return warn_unparsed(text);
    if (PySet_Check(result.ptr())) return vtx::to_list(result);
    return result;
}

py::object eval_text(py::handle text, const ValueContext& ctx) {
    if (ctx.through_global) {
        py::dict kw;
        if (ctx.kwargs) kw = py::reinterpret_borrow<py::dict>(ctx.kwargs);
        return vtx::global("_eval")(text, **kw);
    }
    if (ctx.has_key_or_value) vtx::raise_multiple_values("_eval", "key_or_value");
    if (ctx.parent) {
        U8 t = utf8_of(text);
        if (const Value* v = ctx.parent->find(*ctx.texts, t.sv)) return v->to_py();
    }
    if (ctx.kwargs) {
        PyObject* v = vtx::dict_get(ctx.kwargs, text.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    return literal(text);
}

// The placement of a comment; `convert` turns one coordinate text into its value.
template <typename Convert>
py::dict location(string_view comment, Convert&& convert) {
    py::dict out;
    LocationText text = location_text(comment);
    if (!text.found) return out;
    if (text.too_many) vtx::too_many_values(2);
    py::object values[3];
    size_t got = 0;
    for (const string& piece : text.coordinates) {
        py::object v = convert(string_view(piece));
        if (got == 3) vtx::too_many_values(3);
        values[got++] = std::move(v);
    }
    if (got < 3) vtx::not_enough_values(3, got);
    out[vtx::name<"x">()] = values[0];
    out[vtx::name<"y">()] = values[1];
    out[vtx::name<"rotation">()] = values[2];
    if (!text.port.empty()) out[vtx::name<"port">()] = u8(text.port);
    return out;
}

}  // namespace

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
        case ValueText::Eval: return Value::from_py(eval_text(u8(text.text), ctx));
        case ValueText::Text:
            out.kind = Value::Text;
            out.text.assign(text.text.data(), text.text.size());
            break;
    }
    return out;
}

py::dict location_fast(string_view comment) {
    ValueContext none;
    return location(comment, [&](string_view piece) { return parse_value(piece, none).to_py(); });
}

// ---------------------------------------------------------------------------
// Values (module functions)
// ---------------------------------------------------------------------------

py::object eval_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_eval", {"key_or_value"}, 1, 1}, args, kwargs, &rest);
    py::object key = v[0];
    vtx::check_str(key, "key_or_value");
    PyObject* hit = vtx::dict_get(rest, key);
    if (hit) return py::reinterpret_borrow<py::object>(hit);
    return literal(key);
}

namespace {

// _parse_value for a value that is not text: the same steps through Python.
py::object parse_value_generic(py::object value) {
    py::object unit = py::str("");
    if (vtx::truthy(value.attr("startswith")("{")) && vtx::truthy(value.attr("endswith")("}")))
        value = py::str("[") + value[py::slice(1, -1, 1)] + py::str("]");
    bool number = true;
    try {
        value = vtx::steal(PyNumber_Float(value.ptr()));
    } catch (py::error_already_set& e) {
        if (!vtx::is_exception(e)) throw;
        number = false;
    }
    if (!number) {
        try {
            unit = value[py::int_(-1)];
            value = vtx::steal(PyNumber_Float(py::object(value[py::slice(0, -1, 1)]).ptr()));
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
        }
    }
    if (PyFloat_Check(value.ptr()) && PyUnicode_Check(unit.ptr()) && PyUnicode_GET_LENGTH(unit.ptr()) == 1) {
        double factor = scale_of_letter(PyUnicode_READ_CHAR(unit.ptr(), 0));
        value = py::float_(PyFloat_AS_DOUBLE(value.ptr()) * factor);
    }
    return value;
}

}  // namespace

py::object parse_value_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_parse_value", {"value"}, 1, 1}, args, kwargs, &rest);
    py::object value = v[0];
    if (!vtx::truthy(value)) return py::none();
    if (!PyUnicode_Check(value.ptr())) return parse_value_generic(value);
    ValueContext ctx;
    ctx.kwargs = rest.ptr();
    ctx.has_key_or_value = vtx::dict_get(rest, vtx::name<"key_or_value">()) != nullptr;
    ctx.through_global = !vtx::fast_road();
    U8 text = utf8_of(value);
    Value out = parse_value(text.sv, ctx);
    // Text that nothing was stripped from is the argument itself, a str subclass included.
    if (out.kind == Value::Text && out.text == text.sv) return value;
    return out.to_py();
}

py::dict parse_location_comment_py(py::object comment) {
    vtx::check_str(comment, "comment");
    U8 text = utf8_of(comment);
    if (vtx::fast_road()) return location_fast(text.sv);
    py::object parse = vtx::global("_parse_value");
    return location(text.sv, [&](string_view piece) { return py::object(parse(u8(piece))); });
}

}  // namespace netquill
