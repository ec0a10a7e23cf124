// Support layer: Interned names, argument and result checks, Python operators, attributes of user objects, messages as
// Python text, lists. Part of vtx.hpp (include that); everything here has internal linkage.
#pragma once

#include "support/errors.hpp"

namespace vtx {
namespace {

// ---------------------------------------------------------------------------
// Interned names
// ---------------------------------------------------------------------------

// New reference to the interned str `text`.
inline PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// A string literal usable as a template argument: vtx::name<"text">().
template <std::size_t N>
struct literal {
    char text[N];
    consteval literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// The interned str `S` (borrowed), made on first use and kept for the
// process: the one way to hold attribute and key names for hot paths.
template <literal S>
PyObject* name() {
    static PyObject* const interned = intern(S.text);
    return interned;
}

// `o.S`, read by its interned name: for attributes read on hot paths.
template <literal S>
Ref<> attr(py::handle o) {
    return steal(PyObject_GetAttr(o.ptr(), name<S>()));
}

// ---------------------------------------------------------------------------
// Argument checks for annotated parameters
// ---------------------------------------------------------------------------

inline std::string type_name(py::handle value) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
}

[[noreturn]] inline void bad_argument(const char* name, const char* expected, py::handle given) {
    raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected + ", got " +
                               type_name(given) + ")");
}

enum class Exact { Str, Dict, List, Tuple, Set };

inline bool exact_match(Exact kind, PyObject* v) {
    switch (kind) {
        case Exact::Str: return PyUnicode_CheckExact(v);
        case Exact::Dict: return PyDict_CheckExact(v);
        case Exact::List: return PyList_CheckExact(v);
        case Exact::Tuple: return PyTuple_CheckExact(v);
        case Exact::Set: return PySet_CheckExact(v);
    }
    return false;
}

inline const char* exact_name(Exact kind) {
    switch (kind) {
        case Exact::Str: return "str";
        case Exact::Dict: return "dict";
        case Exact::List: return "list";
        case Exact::Tuple: return "tuple";
        case Exact::Set: return "set";
    }
    return "?";
}

// Exact built-in container/text type; subclasses are refused. With
// `allow_none`, None passes through unchanged.
inline void check(py::handle value, const char* name, Exact kind, bool allow_none = false) {
    if (allow_none && value.is_none()) return;
    if (!exact_match(kind, value.ptr())) bad_argument(name, exact_name(kind), value);
}
inline void check_str(py::handle v, const char* name, bool allow_none = false) {
    check(v, name, Exact::Str, allow_none);
}
inline void check_dict(py::handle v, const char* name, bool allow_none = false) {
    check(v, name, Exact::Dict, allow_none);
}
inline void check_list(py::handle v, const char* name, bool allow_none = false) {
    check(v, name, Exact::List, allow_none);
}
inline void check_tuple(py::handle v, const char* name, bool allow_none = false) {
    check(v, name, Exact::Tuple, allow_none);
}
inline void check_set(py::handle v, const char* name, bool allow_none = false) {
    check(v, name, Exact::Set, allow_none);
}

// `vtx::declared_result(value, kind, vtx::not_none)`: a result whose own rule
// refuses every other type, None included ("Expected str, got NoneType").
struct NotNone {};
constexpr NotNone not_none{};
inline Ref<> declared_result(py::handle value, Exact kind, NotNone) {
    if (exact_match(kind, value.ptr())) return Ref<>::borrow(value.ptr());
    Ref<> type_name = attr<"__name__">(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    raise_text(PyExc_TypeError, steal(PyUnicode_FromFormat("Expected %s, got %S", exact_name(kind), type_name.ptr())));
}

// A declared result type: what a replaceable function returned must be
// exactly `kind` or None, else TypeError "Expected dict, got list", so a wrong
// result fails where it came back. Returns the value.
inline Ref<> declared_result(py::handle value, Exact kind) {
    if (value.is_none()) return Ref<>::borrow(value.ptr());
    return declared_result(value, kind, not_none);
}

inline bool is_real_number(PyObject* v) {
    return PyLong_Check(v) || PyFloat_Check(v) ||
           (PyNumber_Check(v) && !PyComplex_Check(v) && !PyUnicode_Check(v) && !PyBytes_Check(v));
}

// A declared int result: None passes, a real number becomes int(value), and
// anything else raises TypeError "Expected int, got T".
inline Ref<> declared_int(py::handle value) {
    if (value.is_none()) return Ref<>::borrow(value.ptr());
    if (!is_real_number(value.ptr())) raise(PyExc_TypeError, "Expected int, got " + type_name(value));
    return steal(PyNumber_Long(value.ptr()));
}

// A real number converted by `convert` (PyNumber_Long, PyNumber_Float);
// values already of the exact type pass as they are.
inline Ref<> to_number(py::handle value, const char* name, bool allow_none, const char* expected, bool exact,
                       PyObject* (*convert)(PyObject*)) {
    if (allow_none && value.is_none()) return py::none();
    if (exact) return py::reinterpret_borrow<py::object>(value);
    if (!is_real_number(value.ptr())) bad_argument(name, expected, value);
    PyObject* r = convert(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `int` parameters accept any number and convert it with int().
inline Ref<> to_int(py::handle value, const char* name, bool allow_none = false) {
    return to_number(value, name, allow_none, "int", PyLong_CheckExact(value.ptr()), PyNumber_Long);
}

// `float` parameters accept any real number.
inline Ref<> to_float(py::handle value, const char* name, bool allow_none = false) {
    return to_number(value, name, allow_none, "float", PyFloat_CheckExact(value.ptr()), PyNumber_Float);
}

// `bool` parameters take the truth value of any object.
inline bool to_bool(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// ---------------------------------------------------------------------------
// Python operators, with Python's full protocols and errors
// ---------------------------------------------------------------------------

// `if value:`
inline bool truthy(py::handle value) { return to_bool(value); }

// `item in container`
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a <op> b` for op in Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a == b`
inline bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// isinstance(obj, cls), with `__instancecheck__` and its errors.
inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// obj[key] with Python's errors (KeyError, IndexError, TypeError), looked up
// once: pybind11's item accessor looks up again at each use.
inline Ref<> item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
inline Ref<> item(py::handle obj, const char* key) {
    Ref<> text = steal(PyUnicode_FromString(key));
    return item(obj, text);
}
inline Ref<> item(py::handle obj, Py_ssize_t index) {
    Ref<> number = steal(PyLong_FromSsize_t(index));
    return item(obj, number);
}
inline Ref<> item(py::handle obj, int index) { return item(obj, static_cast<Py_ssize_t>(index)); }

// obj[key] = value, with Python's item protocol (a mapping of any kind).
inline void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// obj.<name> = value; with the name as a template argument, by its interned name.
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
template <literal S>
void set_attr(py::handle obj, py::handle value) {
    set_attr(obj, name<S>(), value);
}

// list.append(value), for a list the caller made (an exact list: no method call).
inline void append(py::handle list, py::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `text.startswith(prefix)`: str's own test for two str (subclasses too),
// else the object's startswith.
inline bool starts_with(py::handle text, py::handle prefix) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_Check(prefix.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    Ref<> result = steal(PyObject_CallMethodOneArg(text.ptr(), name<"startswith">(), prefix.ptr()));
    return truthy(result);
}

// iter(iterable) and next(iterator), an empty object at the end: pybind11's
// range-for asks an exhausted iterator once more, which some do not survive.
inline Ref<> iterate(py::handle iterable) { return steal(PyObject_GetIter(iterable.ptr())); }
inline Ref<> next_item(py::handle iterator) {
    PyObject* value = PyIter_Next(iterator.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return Ref<>(py::reinterpret_steal<py::object>(value));
}

// ---------------------------------------------------------------------------
// Attributes of user objects (pybind11's getattr-with-default and hasattr
// swallow every error, KeyboardInterrupt included: never use them)
// ---------------------------------------------------------------------------

// getattr(obj, name, fallback): only AttributeError means absent. A plain
// object's missing attribute is found absent without raising one on the way.
inline Ref<> getattr_or(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found < 0) throw py::error_already_set();
    if (found) return Ref<>::steal(value);
    return Ref<>::borrow(fallback.ptr());
}
inline Ref<> getattr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return Ref<>::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref<>::borrow(fallback.ptr());
}

// hasattr(obj, name) as the builtin does it: errors other than AttributeError propagate.
inline bool hasattr(py::handle obj, py::handle name) { return static_cast<bool>(getattr_or(obj, name, py::handle())); }
inline bool hasattr(py::handle obj, const char* name) {
    Ref<> key = Ref<>::steal(intern(name));
    return vtx::hasattr(obj, key);
}

// ---------------------------------------------------------------------------
// Messages as Python text: names and paths may hold surrogate escapes
// (undecodable file-name bytes) that have no UTF-8 form, so texts are joined
// as str objects, never through std::string
// ---------------------------------------------------------------------------

// A C string (UTF-8) or std::string as a str; str(value); repr(value).
inline Ref<py::str> text(const char* utf8) { return Ref<py::str>::steal(PyUnicode_FromString(utf8)); }
inline Ref<py::str> text(const std::string& utf8) {
    return Ref<py::str>::steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}
inline Ref<py::str> str_of(py::handle value) { return Ref<py::str>::steal(PyObject_Str(value.ptr())); }
inline Ref<py::str> repr_of(py::handle value) { return Ref<py::str>::steal(PyObject_Repr(value.ptr())); }

// `text.startswith(prefix)` for a prefix written in the code.
inline bool starts_with(py::handle text_object, const char* prefix) {
    Ref<py::str> p = text(prefix);
    return starts_with(text_object, p);
}

// The module `name` itself, imported if need be (importlib.import_module's result).
inline Ref<> import(const char* name) { return Ref<>::steal(PyImport_ImportModule(name)); }

// A list of texts, such as a module's `__all__`.
inline Ref<py::list> texts(std::initializer_list<const char*> items) {
    Ref<py::list> list = Ref<py::list>::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    for (const char* item : items) PyList_SET_ITEM(list.ptr(), k++, text(item).release().ptr());
    return list;
}

// A tuple of the items, each as pybind11 converts it (objects as they are).
template <typename... Items>
Ref<py::tuple> tuple_of(Items&&... items) {
    return Ref<py::tuple>(py::make_tuple(std::forward<Items>(items)...));
}

// Python's None, held.
inline Ref<> none() { return Ref<>::borrow(Py_None); }

// A C++ value as the Python object pybind11 makes of it, held.
template <typename Value>
Ref<> to_python(Value&& value) {
    return Ref<>(py::cast(std::forward<Value>(value)));
}

// format(value, ""): what an f-string does with a field.
inline Ref<py::str> formatted(py::handle value) {
    return Ref<py::str>::steal(PyObject_Format(value.ptr(), name<"">()));
}

inline Ref<> text_part(const char* part) { return steal(PyUnicode_FromString(part)); }
inline Ref<> text_part(const std::string& part) {
    return steal(PyUnicode_FromStringAndSize(part.data(), static_cast<Py_ssize_t>(part.size())));
}
inline Ref<> text_part(py::handle part) { return steal(PyObject_Str(part.ptr())); }  // str(part)

// The parts joined into one text: C strings as UTF-8, objects through str().
// concat("Cell '", formatted(name), "' not found in ", path)
template <typename... Parts>
Ref<py::str> concat(const Parts&... parts) {
    Ref<py::list> pieces;  // str() of a part may run Python
    (pieces.append(text_part(parts)), ...);
    return Ref<py::str>::steal(PyUnicode_Join(name<"">(), pieces.ptr()));
}

// `from module import name`: the attribute, else a submodule of that name
// already imported, else Python's ImportError ("cannot import name ...", with
// its name and path).
inline Ref<> from_import(py::handle module, const char* name) {
    Ref<> value = getattr_or(module, name, py::handle());
    if (value) return value;
    Ref<> module_name = getattr_or(module, "__name__", Py_None);
    if (PyUnicode_Check(module_name.ptr())) {
        Ref<> full = concat(module_name, ".", name);
        PyObject* sub = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
        if (sub) return Ref<>::borrow(sub);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    Ref<> file = getattr_or(module, "__file__", Py_None);
    bool known = PyUnicode_Check(file.ptr());
    Ref<py::str> message = concat("cannot import name '", name, "' from '", module_name, "' (",
                                  known ? py::handle(file) : py::handle(vtx::name<"unknown location">()), ")");
    PyErr_SetImportError(message.ptr(), module_name.ptr(), known ? file.ptr() : Py_None);
    throw py::error_already_set();
}
inline Ref<> from_import(const char* module_name, const char* name) {
    Ref<> module = steal(PyImport_ImportModule(module_name));
    return from_import(module, name);
}

// A lazy proxy of the module, or of its function `name`, as the lazy module's
// lazy_import makes it: a module body binds its dependencies so.
inline Ref<> lazy_import(const char* module, const char* name = nullptr) {
    Ref<> make = from_import("vantorix.core.lazy", "lazy_import");
    Ref<> module_name = text(module);
    if (!name) return Ref<>::steal(PyObject_CallOneArg(make.ptr(), module_name.ptr()));
    Ref<> function_name = text(name);
    return Ref<>::steal(PyObject_CallFunctionObjArgs(make.ptr(), module_name.ptr(), function_name.ptr(), nullptr));
}

// ---------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------

// dict[key] borrowed, or null when absent; errors of the key's hash or
// comparison propagate (PyDict_GetItem would report the key absent).
inline PyObject* dict_get(py::handle dict, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// dict[key] = value, for a dict the caller made (no __setitem__ to honour);
// the key an object, a C string, or an interned name: put<"key">(dict, value).
inline void put(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
inline void put(py::handle dict, const char* key, py::handle value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}
template <literal S>
void put(py::handle dict, py::handle value) {
    put(dict, name<S>(), value);
}

// list(iterable): always a new list (py::list would hand back a given list itself).
inline Ref<py::list> to_list(py::handle iterable) { return Ref<py::list>::steal(PySequence_List(iterable.ptr())); }

// `value` when it is a list (a subclass too), else list(value).
inline Ref<py::list> as_list(py::handle value) {
    if (PyList_Check(value.ptr())) return Ref<py::list>::borrow(value.ptr());
    return to_list(value);
}

// tuple(iterable): always an exact tuple (py::tuple would keep a tuple subclass as it is).
inline Ref<py::tuple> to_tuple(py::handle iterable) { return Ref<py::tuple>::steal(PySequence_Tuple(iterable.ptr())); }

// sorted(iterable)
inline Ref<py::list> sorted_list(py::handle iterable) {
    Ref<py::list> result = to_list(iterable);  // the comparisons may run Python
    if (PyList_Sort(result.ptr()) < 0) throw py::error_already_set();
    return result;
}

// list(mapping.items()): a snapshot, so calls into Python while walking it
// cannot invalidate the walk.
inline Ref<py::list> items_of(py::handle mapping) {
    Ref<> items = Ref<>::steal(PyObject_CallMethodNoArgs(mapping.ptr(), name<"items">()));
    return to_list(items);
}

// The unpacking errors of `a, b = seq` (and of `a, b, c = <iterator>`).
[[noreturn]] inline void too_many_values(size_t expected) {
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
}

[[noreturn]] inline void not_enough_values(size_t expected, size_t got) {
    raise(PyExc_ValueError,
          "not enough values to unpack (expected " + std::to_string(expected) + ", got " + std::to_string(got) + ")");
}

// `a, b = value`, with Python's messages for a non-iterable and for the wrong
// number of items.
inline std::pair<Ref<>, Ref<>> unpack2(py::handle value) {
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value.ptr());
        if (n > 2) too_many_values(2);
        if (n < 2) not_enough_values(2, static_cast<size_t>(n));
        PyObject** items = PySequence_Fast_ITEMS(value.ptr());
        return {Ref<>::borrow(items[0]), Ref<>::borrow(items[1])};
    }
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
        }
        throw py::error_already_set();
    }
    Ref<> iter = Ref<>::steal(it);  // next() may run Python
    Ref<> got[2];
    for (size_t k = 0; k < 2; ++k) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            not_enough_values(2, k);
        }
        got[k] = steal(item);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        too_many_values(2);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {got[0], got[1]};
}

}  // namespace
}  // namespace vtx
