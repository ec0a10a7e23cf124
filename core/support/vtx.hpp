// Helpers shared by every module of the core. Header-only: each extension
// module compiles its own copy, so nothing here is shared state between modules.
#pragma once

#include "support/pch.hpp"

#include <deque>
#include <optional>

namespace vtx {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Raising Python exceptions
// ---------------------------------------------------------------------------

// Raise `type(message)` as a Python exception from C++.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// Raise an existing exception object unchanged (the same object reaches the caller).
[[noreturn]] inline void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// `raise exc from cause`.
[[noreturn]] inline void raise_object_from(py::handle exc, py::handle cause) {
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());  // steals the reference
    raise_object(exc);
}

// `raise type(message) from <the caught error>`.
[[noreturn]] inline void raise_from(py::error_already_set& caught, PyObject* type, const std::string& message) {
    py::raise_from(caught, type, message.c_str());
    throw py::error_already_set();
}

// `raise type(message)` with a message that is Python text: names and paths
// may hold surrogate escapes (undecodable file-name bytes), which have no
// UTF-8 form and so cannot travel through std::string.
[[noreturn]] inline void raise_text(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// True for errors a `except Exception:` clause would catch; KeyboardInterrupt,
// SystemExit and other BaseExceptions must always pass through.
inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// ---------------------------------------------------------------------------
// Argument checks for annotated parameters
// ---------------------------------------------------------------------------

inline std::string type_name(py::handle value) {
    return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"));
}

[[noreturn]] inline void bad_argument(const char* name, const char* expected, py::handle given) {
    raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                               ", got " + type_name(given) + ")");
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
inline void check_str(py::handle v, const char* name, bool allow_none = false) { check(v, name, Exact::Str, allow_none); }
inline void check_dict(py::handle v, const char* name, bool allow_none = false) { check(v, name, Exact::Dict, allow_none); }
inline void check_list(py::handle v, const char* name, bool allow_none = false) { check(v, name, Exact::List, allow_none); }
inline void check_tuple(py::handle v, const char* name, bool allow_none = false) { check(v, name, Exact::Tuple, allow_none); }
inline void check_set(py::handle v, const char* name, bool allow_none = false) { check(v, name, Exact::Set, allow_none); }

inline bool is_real_number(PyObject* v) {
    return PyLong_Check(v) || PyFloat_Check(v) ||
           (PyNumber_Check(v) && !PyComplex_Check(v) && !PyUnicode_Check(v) && !PyBytes_Check(v));
}

// `int` parameters accept any number and convert it with int().
inline py::object to_int(py::handle value, const char* name, bool allow_none = false) {
    if (allow_none && value.is_none()) return py::none();
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!is_real_number(value.ptr())) bad_argument(name, "int", value);
    PyObject* r = PyNumber_Long(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `float` parameters accept any real number.
inline py::object to_float(py::handle value, const char* name, bool allow_none = false) {
    if (allow_none && value.is_none()) return py::none();
    if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!is_real_number(value.ptr())) bad_argument(name, "float", value);
    PyObject* r = PyNumber_Float(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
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

// ---------------------------------------------------------------------------
// Late binding: module-level names are read at call time
// ---------------------------------------------------------------------------

// The module object of this extension module, set once by `bind_module` in
// the module init and kept for the life of the process (never released, so
// nothing runs at interpreter teardown).
inline PyObject*& module_slot() {
    static PyObject* module = nullptr;
    return module;
}

inline void bind_module(py::module_& m) { module_slot() = m.inc_ref().ptr(); }

inline py::module_ this_module() { return py::reinterpret_borrow<py::module_>(module_slot()); }

// Read a module-level name as a Python function body reads a global.
inline py::object global(const char* name) {
    PyObject* dict = PyModule_GetDict(module_slot());
    PyObject* value = PyDict_GetItemString(dict, name);
    if (!value) {
        PyObject* builtins = PyEval_GetBuiltins();
        value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
        if (!value) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
    return py::reinterpret_borrow<py::object>(value);
}

inline void set_global(const char* name, py::handle value) {
    if (PyDict_SetItemString(PyModule_GetDict(module_slot()), name, value.ptr()) < 0) throw py::error_already_set();
}

// Some module bodies (data classes, enums) need the module importable by name
// while it initialises.
inline void register_in_sys_modules(py::module_& m) {
    py::module_::import("sys").attr("modules")[m.attr("__name__")] = m;
}

// ---------------------------------------------------------------------------
// Docstrings and functions
// ---------------------------------------------------------------------------

// Built docstrings live for the process: raw C method tables keep the pointer
// (pybind11 copies its own).
inline const char* keep(std::string text) {
    static std::deque<std::string>* store = new std::deque<std::string>();
    store->push_back(std::move(text));
    return store->back().c_str();
}

// Text that makes `__doc__` exactly `doc` and gives `inspect.signature` the
// parameters in `params` (written as in a def, with "/" and "*" markers).
inline const char* docsig(const char* name, const char* params, const char* doc) {
    return keep(std::string(name) + params + "\n--\n\n" + (doc ? doc : ""));
}

// Define a public or private module function with an exact docstring.
template <typename Func, typename... Extra>
void def(py::module_& m, const char* name, const char* params, const char* doc, Func&& f, const Extra&... extra) {
    m.def(name, std::forward<Func>(f), py::doc(docsig(name, params, doc)), extra...);
}

// A function wrapped by functools.cache / functools.lru_cache(maxsize), stored
// as the module attribute; callers inside the module go through `global(name)`.
template <typename Func, typename... Extra>
void def_cached(py::module_& m, const char* name, const char* params, const char* doc,
                std::optional<int> maxsize, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(m), py::sibling(py::none()),
                        py::doc(docsig(name, params, doc)), extra...);
    py::module_ functools = py::module_::import("functools");
    py::object wrapper = maxsize ? functools.attr("lru_cache")(*maxsize)(fn) : functools.attr("cache")(fn);
    m.attr(name) = wrapper;
}

// ---------------------------------------------------------------------------
// Warnings
// ---------------------------------------------------------------------------

// Issue a warning as Python's `warnings.warn(message, category, stacklevel=N)`
// would from a Python function called by the user: C frames do not count, so
// Python's level N is C's level N - 1.
inline void warn(PyObject* category, const std::string& message, int python_stacklevel = 2) {
    int level = python_stacklevel > 1 ? python_stacklevel - 1 : 1;
    if (PyErr_WarnEx(category, message.c_str(), level) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Module entry
// ---------------------------------------------------------------------------

// Runs a module body so that an import-time failure reaches the importer
// unchanged (pybind11's own entry replaces it by ImportError("initialization
// failed")), and a half-initialised module does not stay in sys.modules.
inline PyObject* init_module(const char* name, PyModuleDef* def, void (*body)(py::module_&)) {
    py::object created;
    try {
        py::module_ m = py::module_::create_extension_module(name, nullptr, def);
        created = m;
        py::options options;
        options.disable_function_signatures();
        body(m);
        return m.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    if (created) {
        PyObject* modules = PySys_GetObject("modules");
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* full = PyObject_GetAttrString(created.ptr(), "__name__");
        if (full && modules && PyDict_GetItem(modules, full) == created.ptr()) PyDict_DelItem(modules, full);
        Py_XDECREF(full);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    return nullptr;
}

}  // namespace vtx

// Defines the entry of extension module `name`; the block that follows is its
// body, with `variable` the module. Function signatures in docstrings are
// disabled while it runs (docstrings carry their own, see vtx::def).
#define VTX_MODULE(name, variable)                                              \
    static void vtx_module_body_##name(::pybind11::module_&);                   \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                      \
        PYBIND11_CHECK_PYTHON_VERSION                                           \
        PYBIND11_ENSURE_INTERNALS_READY                                         \
        static PyModuleDef def;                                                 \
        return ::vtx::init_module(#name, &def, &vtx_module_body_##name);        \
    }                                                                           \
    void vtx_module_body_##name(::pybind11::module_& variable)
