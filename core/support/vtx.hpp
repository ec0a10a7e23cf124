// Helpers shared by every module of the core. Header-only: each extension
// module compiles its own copy, and everything here has internal linkage (see
// the anonymous namespace below), so no two modules share it.
#pragma once

#include "support/pch.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vtx {

namespace py = pybind11;

// Internal linkage: each module keeps its own state (module object, names, texts), whatever the symbol visibility.
namespace {

// ---------------------------------------------------------------------------
// Raising Python exceptions
// ---------------------------------------------------------------------------

// Raise `type(message)` as a Python exception from C++.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// The new reference a C API call returned, or the error it set when it
// returned null.
inline py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Raise an existing exception object unchanged (the same object reaches the caller).
[[noreturn]] inline void raise_object(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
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

// Inside a `catch (...)`: set the Python error for the C++ exception being
// handled, as pybind11 does for a bound function (value_error -> ValueError,
// type_error -> TypeError, std::bad_alloc -> MemoryError, registered
// translators, ...).
inline void set_error_from_current() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

// Runs C++ code inside a C slot or callback, where no C++ exception may
// cross into the interpreter: on failure the Python error is set and
// `failure` (nullptr, -1, ...) returned.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current();
    }
    return failure;
}

// While alive, `exc` is the exception being handled as far as Python can see,
// so anything raised meanwhile gets it as __context__, exactly as inside an
// except or finally block. A null `exc` changes nothing.
//
// Only the innermost handled-exception slot is swapped and later put back as
// it was. PyErr_GetHandledException would report an outer frame's exception
// when this slot is empty, and writing that back would leave it behind in,
// say, a generator's own state, visible there after the generator resumes.
class Handling {
public:
    explicit Handling(py::handle exc) : active_(static_cast<bool>(exc)) {
        if (!active_) return;
        slot_ = PyThreadState_Get()->exc_info;
        saved_ = slot_->exc_value;  // ownership moves here until restored
        slot_->exc_value = exc.inc_ref().ptr();
    }
    ~Handling() {
        if (!active_) return;
        PyObject* current = slot_->exc_value;
        slot_->exc_value = saved_;
        Py_XDECREF(current);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    bool active_;
    _PyErr_StackItem* slot_ = nullptr;
    PyObject* saved_ = nullptr;
};

// `try: return body() finally: cleanup()`: a clean-up that fails while an
// error is on its way gets that error as context, as in a finally block.
template <typename Body, typename Cleanup>
auto finally(Body&& body, Cleanup&& cleanup) {
    using Result = std::remove_cvref_t<std::invoke_result_t<Body&>>;
    if constexpr (std::is_void_v<Result>) {
        finally(
            [&] {
                body();
                return true;
            },
            cleanup);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(body());
        } catch (py::error_already_set& e) {
            {
                Handling handling(e.value());
                cleanup();
            }
            throw;
        } catch (...) {
            cleanup();
            throw;
        }
        cleanup();
        return std::move(*result);
    }
}

// Recursive walks over user data stop at the interpreter's recursion limit
// with RecursionError (`where` completes its message) instead of running off
// the C stack.
class Depth {
public:
    explicit Depth(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

// While alive, the cyclic garbage collector is off (and afterwards back as it
// was): while a large acyclic tree of new containers is built, it would
// rescan the growing tree again and again.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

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

// A declared optional result type: what a replaceable function returned must
// be exactly `kind` or None, else TypeError "Expected dict, got list", so a
// wrong result fails where it came back. Returns the value.
inline py::object declared_result(py::object value, Exact kind) {
    if (value.is_none() || exact_match(kind, value.ptr())) return value;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    py::str message = py::str("Expected {}, got {}").format(exact_name(kind), type.attr("__name__"));
    raise_text(PyExc_TypeError, message);
}

inline bool is_real_number(PyObject* v) {
    return PyLong_Check(v) || PyFloat_Check(v) ||
           (PyNumber_Check(v) && !PyComplex_Check(v) && !PyUnicode_Check(v) && !PyBytes_Check(v));
}

// A real number converted by `convert` (PyNumber_Long, PyNumber_Float);
// values already of the exact type pass as they are.
inline py::object to_number(py::handle value, const char* name, bool allow_none, const char* expected, bool exact,
                            PyObject* (*convert)(PyObject*)) {
    if (allow_none && value.is_none()) return py::none();
    if (exact) return py::reinterpret_borrow<py::object>(value);
    if (!is_real_number(value.ptr())) bad_argument(name, expected, value);
    PyObject* r = convert(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `int` parameters accept any number and convert it with int().
inline py::object to_int(py::handle value, const char* name, bool allow_none = false) {
    return to_number(value, name, allow_none, "int", PyLong_CheckExact(value.ptr()), PyNumber_Long);
}

// `float` parameters accept any real number.
inline py::object to_float(py::handle value, const char* name, bool allow_none = false) {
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
inline py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
inline py::object item(py::handle obj, const char* key) { return item(obj, py::str(key)); }
inline py::object item(py::handle obj, Py_ssize_t index) { return item(obj, py::int_(index)); }

// iter(iterable) and next(iterator), an empty object at the end: pybind11's
// range-for asks an exhausted iterator once more, which some do not survive.
inline py::object iterate(py::handle iterable) { return steal(PyObject_GetIter(iterable.ptr())); }
inline py::object next_item(py::handle iterator) {
    PyObject* value = PyIter_Next(iterator.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// ---------------------------------------------------------------------------
// Attributes of user objects (pybind11's getattr-with-default and hasattr
// swallow every error, KeyboardInterrupt included: never use them)
// ---------------------------------------------------------------------------

// getattr(obj, name, fallback): only AttributeError means absent. A plain
// object's missing attribute is found absent without raising one on the way.
inline py::object getattr_or(py::handle obj, py::handle name, py::handle fallback) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found < 0) throw py::error_already_set();
    if (found) return py::reinterpret_steal<py::object>(value);
    return py::reinterpret_borrow<py::object>(fallback);
}
inline py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

// hasattr(obj, name) as the builtin does it: errors other than AttributeError propagate.
inline bool hasattr(py::handle obj, py::handle name) { return static_cast<bool>(getattr_or(obj, name, py::handle())); }
inline bool hasattr(py::handle obj, const char* name) {
    py::object key = py::reinterpret_steal<py::object>(intern(name));
    return vtx::hasattr(obj, key);
}

// ---------------------------------------------------------------------------
// Messages as Python text: names and paths may hold surrogate escapes
// (undecodable file-name bytes) that have no UTF-8 form, so texts are joined
// as str objects, never through std::string
// ---------------------------------------------------------------------------

// format(value, ""): what an f-string does with a field.
inline py::str formatted(py::handle value) {
    PyObject* text = PyObject_Format(value.ptr(), py::str("").ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

inline py::object text_part(const char* part) { return py::str(part); }
inline py::object text_part(const std::string& part) { return py::str(part); }
inline py::object text_part(py::handle part) { return py::str(part); }  // str(part)

// The parts joined into one text: C strings as UTF-8, objects through str().
// concat("Cell '", formatted(name), "' not found in ", path)
template <typename... Parts>
py::str concat(const Parts&... parts) {
    py::list pieces;
    (pieces.append(text_part(parts)), ...);
    PyObject* text = PyUnicode_Join(py::str("").ptr(), pieces.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// `from module import name`: the attribute, else a submodule of that name
// already imported, else Python's ImportError ("cannot import name ...", with
// its name and path).
inline py::object from_import(py::handle module, const char* name) {
    py::object value = getattr_or(module, name, py::handle());
    if (value) return value;
    py::object module_name = getattr_or(module, "__name__", Py_None);
    if (PyUnicode_Check(module_name.ptr())) {
        py::object full = concat(module_name, ".", name);
        PyObject* sub = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
        if (sub) return py::reinterpret_borrow<py::object>(sub);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object file = getattr_or(module, "__file__", Py_None);
    bool known = PyUnicode_Check(file.ptr());
    py::str message = concat("cannot import name '", name, "' from '", module_name, "' (",
                             known ? py::object(file) : py::object(py::str("unknown location")), ")");
    PyErr_SetImportError(message.ptr(), module_name.ptr(), known ? file.ptr() : Py_None);
    throw py::error_already_set();
}
inline py::object from_import(const char* module_name, const char* name) {
    return from_import(py::module_::import(module_name), name);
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

// list(iterable): always a new list (py::list would hand back a given list itself).
inline py::list to_list(py::handle iterable) {
    PyObject* result = PySequence_List(iterable.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(result);
}

// tuple(iterable): always an exact tuple (py::tuple would keep a tuple subclass as it is).
inline py::tuple to_tuple(py::handle iterable) {
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(iterable.ptr())).release());
}

// sorted(iterable)
inline py::list sorted_list(py::handle iterable) {
    py::list result = to_list(iterable);
    if (PyList_Sort(result.ptr()) < 0) throw py::error_already_set();
    return result;
}

// list(mapping.items()): a snapshot, so calls into Python while walking it
// cannot invalidate the walk.
inline py::list items_of(py::handle mapping) { return to_list(mapping.attr("items")()); }

// `a, b = value`, with Python's messages for the wrong number of items.
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    py::list items;
    for (auto item : py::iter(value)) {
        if (items.size() == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        items.append(item);
    }
    if (items.size() != 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {items[0], items[1]};
}

// ---------------------------------------------------------------------------
// Calls with the arguments on the C stack
// ---------------------------------------------------------------------------

// fn(*args), the trailing values passed by the names in `kwnames` (see
// kwnames<>). A new reference rather than a py::object, so that a module
// holding its objects in a wrapper of its own can take it over.
inline PyObject* vector_call(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
    size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject* result = PyObject_Vectorcall(fn, args.begin(), args.size() - keywords, kwnames);
    if (!result) throw py::error_already_set();
    return result;
}

// self.name(*args), likewise.
inline PyObject* vector_call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args = {},
                                    PyObject* kwnames = nullptr) {
    PyObject* stack[8];
    if (args.size() >= std::size(stack)) throw std::length_error("vector_call_method: too many arguments");
    size_t n = 0;
    stack[n++] = self;
    for (PyObject* a : args) stack[n++] = a;
    size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject* result = PyObject_VectorcallMethod(name, stack, n - keywords, kwnames);
    if (!result) throw py::error_already_set();
    return result;
}

// A tuple of interned keyword names for the calls above, made once and kept
// for the process like name<>.
template <literal... S>
PyObject* kwnames() {
    static PyObject* const names = [] {
        PyObject* t = PyTuple_Pack(sizeof...(S), name<S>()...);
        if (!t) throw py::error_already_set();
        return t;
    }();
    return names;
}

// ---------------------------------------------------------------------------
// Arguments bound the way the interpreter binds a def's
// ---------------------------------------------------------------------------

[[noreturn]] inline void raise_multiple_values(const char* function, const char* name) {
    raise(PyExc_TypeError, std::string(function) + "() got multiple values for argument '" + name + "'");
}

// The parameters of a def: the first `positional` of `names` by position or
// keyword (the first `required` of them without a default), the rest
// keyword-only with defaults.
struct Params {
    const char* function;
    std::vector<const char*> names;
    size_t positional;
    size_t required;
};

// (*args, **kwargs) bound to `p` with the interpreter's messages, so a
// function taking both reads as the def it stands for; unset parameters stay
// empty. With `rest`, unknown keywords go there (a **kwargs parameter).
inline std::vector<py::object> bind_arguments(const Params& p, py::handle args, py::handle kwargs,
                                              py::dict* rest = nullptr) {
    std::vector<py::object> values(p.names.size());
    Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    for (Py_ssize_t i = 0; i < given && static_cast<size_t>(i) < p.positional; ++i)
        values[static_cast<size_t>(i)] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), i));
    size_t keyword_only_given = 0;
    if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        // No Python code runs in this loop, so the dict cannot change under it.
        PyObject *key_ptr, *value_ptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key_ptr, &value_ptr)) {
            py::handle key(key_ptr);
            py::object value = py::reinterpret_borrow<py::object>(value_ptr);
            if (!PyUnicode_Check(key.ptr()))
                raise(PyExc_TypeError, std::string(p.function) + "() keywords must be strings");
            size_t k = 0;
            while (k < p.names.size() && PyUnicode_CompareWithASCIIString(key.ptr(), p.names[k]) != 0) ++k;
            if (k == p.names.size()) {
                if (rest) {
                    if (PyDict_SetItem(rest->ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
                    continue;
                }
                raise_text(PyExc_TypeError, concat(p.function, "() got an unexpected keyword argument '", key, "'"));
            }
            if (values[k]) raise_multiple_values(p.function, p.names[k]);
            if (k >= p.positional) ++keyword_only_given;
            values[k] = value;
        }
    }
    if (static_cast<size_t>(given) > p.positional) {
        std::string msg = std::string(p.function) + "() takes ";
        if (p.required < p.positional)
            msg += "from " + std::to_string(p.required) + " to " + std::to_string(p.positional);
        else
            msg += std::to_string(p.positional);
        msg += p.positional == 1 && p.required == p.positional ? " positional argument" : " positional arguments";
        msg += " but " + std::to_string(given);
        if (keyword_only_given)
            msg += " positional argument" + std::string(given == 1 ? "" : "s") + " (and " +
                   std::to_string(keyword_only_given) + " keyword-only argument" +
                   (keyword_only_given == 1 ? "" : "s") + ")";
        msg += given == 1 && !keyword_only_given ? " was given" : " were given";
        raise(PyExc_TypeError, msg);
    }
    std::vector<std::string> missing;
    for (size_t k = 0; k < p.required; ++k)
        if (!values[k]) missing.push_back(std::string("'") + p.names[k] + "'");
    if (!missing.empty()) {
        std::string names;
        for (size_t i = 0; i < missing.size(); ++i) {
            if (i) names += missing.size() == 2 ? " and " : i + 1 == missing.size() ? ", and " : ", ";
            names += missing[i];
        }
        raise(PyExc_TypeError, std::string(p.function) + "() missing " + std::to_string(missing.size()) +
                                   " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " + names);
    }
    return values;
}

// ---------------------------------------------------------------------------
// Paths between Python and C++
// ---------------------------------------------------------------------------

// Whether the str `text` can be one component of a path below a folder: no
// separator ("/", "\\") or NUL, and as a whole name also not "", "." or "..",
// so a name taken from a caller cannot step out of the folder.
inline bool is_path_part(py::handle text, bool whole_name) {
    PyObject* s = text.ptr();
    Py_ssize_t size = PyUnicode_GET_LENGTH(s);
    for (Py_UCS4 c : {U'/', U'\\', U'\0'}) {
        Py_ssize_t at = PyUnicode_FindChar(s, c, 0, size, 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) return false;
    }
    return !whole_name || (size > 0 && PyUnicode_CompareWithASCIIString(s, ".") != 0 &&
                           PyUnicode_CompareWithASCIIString(s, "..") != 0);
}

// `base / part` with Python's operator (pathlib joins, str/bytes refuse).
inline py::object join_path(py::handle base, py::handle part) {
    return steal(PyNumber_TrueDivide(base.ptr(), part.ptr()));
}

// os.fspath(path) as a native path: the file system's bytes on POSIX (names
// that are not valid UTF-8 survive), wide text on Windows.
inline std::filesystem::path fs_path(py::handle path) {
#ifdef _WIN32
    PyObject* decoded = nullptr;
    if (!PyUnicode_FSDecoder(path.ptr(), &decoded)) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(decoded);
    Py_ssize_t size = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(text.ptr(), &size);
    if (!wide) throw py::error_already_set();
    std::filesystem::path out(std::wstring(wide, static_cast<size_t>(size)));
    PyMem_Free(wide);
    return out;
#else
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(encoded);
    return std::filesystem::path(
        std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded))));
#endif
}

// os.fsdecode(name) for a native name or path.
inline py::str fs_text(const std::filesystem::path::string_type& name) {
#ifdef _WIN32
    PyObject* text = PyUnicode_FromWideChar(name.data(), static_cast<Py_ssize_t>(name.size()));
#else
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
#endif
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// ---------------------------------------------------------------------------
// Late binding: module-level names are read at call time
// ---------------------------------------------------------------------------

}  // namespace

struct RoadName;  // fast_road.hpp

// The last module object found in sys.modules under this module's name that
// is not the first one, with whether it is a fresh import of this same module.
struct Reimport {
    PyObject* module = nullptr;  // strong reference
    bool same = false;
};

// What one extension module keeps about itself, shared by all of its source
// files and by no other module. VTX_MODULE defines it, hidden, so it never
// binds to another module's copy whatever the symbol visibility of the build.
// Its references are kept for the life of the process (never released, so
// nothing runs at interpreter teardown).
struct ModuleState {
    PyObject* module = nullptr;  // the module object as first created, set by `bind_module`
    PyObject* name = nullptr;    // its `__name__`, the key under which sys.modules holds it
    // The interpreter's module registry (sys.modules), held from import on:
    // the interpreter drops it late in finalisation, when objects being
    // collected may still call module functions.
    PyObject* modules = nullptr;
    Reimport seen;
    std::vector<RoadName>* fast_road = nullptr;  // the declared fast road, if any
};
[[gnu::visibility("hidden")]] extern ModuleState module_state;

namespace {

inline PyObject*& module_slot() { return module_state.module; }
inline PyObject*& module_name_slot() { return module_state.name; }
inline PyObject*& modules_slot() { return module_state.modules; }
inline Reimport& reimport_slot() { return module_state.seen; }

// Called first thing in a module body (init_module does it too).
inline void bind_module(py::module_& m) {
    if (module_slot() == m.ptr()) return;
    Py_XSETREF(module_slot(), m.inc_ref().ptr());
    Py_XSETREF(module_name_slot(), py::object(m.attr("__name__")).release().ptr());
    if (!modules_slot()) modules_slot() = py::handle(PyImport_GetModuleDict()).inc_ref().ptr();
}

// A fresh import after `del sys.modules[name]` gives a new module object with
// a copy of the first one's dict (the functions are the same objects), so it
// is recognised by being loaded from the same file.
inline bool is_reimport(PyObject* candidate) {
    if (!PyModule_Check(candidate)) return false;
    py::object ours = getattr_or(module_slot(), "__file__", Py_None);
    py::object theirs = getattr_or(candidate, "__file__", Py_None);
    return !ours.is_none() && equal(ours, theirs);
}

// The module the functions read: the one sys.modules holds under this
// module's name when that is this module imported afresh, else the first.
inline PyObject* current_module() {
    PyObject* first = module_slot();
    PyObject* registered = modules_slot() ? PyDict_GetItemWithError(modules_slot(), module_name_slot()) : nullptr;
    if (!registered) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return first;
    }
    if (registered == first) return first;
    Reimport& seen = reimport_slot();
    if (registered != seen.module) {
        py::object candidate = py::reinterpret_borrow<py::object>(registered);  // the check runs Python code
        bool same = is_reimport(candidate.ptr());
        Py_XSETREF(seen.module, candidate.release().ptr());
        seen.same = same;
    }
    return seen.same ? seen.module : first;
}

// Read a module-level name as a Python function body reads a global (then the
// builtins); a missing name is a NameError, a failing lookup propagates.
inline py::object global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(current_module()), name);
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject* builtins = PyEval_GetBuiltins();
        value = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
        if (!value) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw py::error_already_set();
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}
inline py::object global(py::handle name) { return global(name.ptr()); }
inline py::object global(const char* name) {
    py::object interned = py::reinterpret_steal<py::object>(intern(name));
    return global(interned.ptr());
}
// vtx::global<"name">(): the name interned once, for hot paths.
template <literal S>
py::object global() {
    return global(name<S>());
}

// `global name; name = value` from a module function.
inline void set_global(py::handle name, py::handle value) {
    if (PyDict_SetItem(PyModule_GetDict(current_module()), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Some module bodies (data classes, enums) need the module importable by name
// while it initialises.
inline void register_in_sys_modules(py::module_& m) {
    py::module_::import("sys").attr("modules")[m.attr("__name__")] = m;
}

// ---------------------------------------------------------------------------
// Docstrings and functions
// ---------------------------------------------------------------------------

// Built texts live for the process: raw C method tables and type specs keep
// the pointer (pybind11 copies its own).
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
void def_cached(py::module_& m, const char* name, const char* params, const char* doc, std::optional<int> maxsize,
                Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(m), py::sibling(py::none()),
                        py::doc(docsig(name, params, doc)), extra...);
    py::module_ functools = py::module_::import("functools");
    py::object wrapper = maxsize ? functools.attr("lru_cache")(*maxsize)(fn) : functools.attr("cache")(fn);
    m.attr(name) = wrapper;
}

// ---------------------------------------------------------------------------
// Python classes made at import
// ---------------------------------------------------------------------------

// `type(name, bases, {...})` as a class statement in this module makes it
// (`__module__`, `__qualname__`, `__doc__` when given); add C++ methods with
// add_method.
inline py::object make_class(const char* name, py::tuple bases, const char* doc = nullptr) {
    py::dict ns;
    ns["__module__"] = py::handle(module_name_slot());
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
}

// A method `name(params)` of `cls` written in C++ (its first parameter is
// self); `extra` as for pybind11 (py::arg, ...). pybind11 takes a function
// named __init__ or __setstate__ for a constructor of its own classes (and
// crashes on a plain class), so those are made under another name, then show
// their own.
template <typename Func, typename... Extra>
void add_method(py::object& cls, const char* name, const char* params, Func&& f, const char* doc = "",
                const Extra&... extra) {
    const char* made_as = std::strcmp(name, "__init__") == 0       ? "_initialise"
                          : std::strcmp(name, "__setstate__") == 0 ? "_set_state"
                                                                   : name;
    py::cpp_function fn(std::forward<Func>(f), py::name(made_as), py::is_method(cls),
                        py::doc(docsig(name, params, doc)), extra...);
    if (made_as != name) {
        PyObject* function = PyInstanceMethod_Check(fn.ptr()) ? PyInstanceMethod_GET_FUNCTION(fn.ptr()) : fn.ptr();
        if (PyCFunction_Check(function)) reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_name = keep(name);
    }
    cls.attr(name) = fn;
}

// ---------------------------------------------------------------------------
// Heap types written in C (hot proxies, function-like wrappers)
// ---------------------------------------------------------------------------

// An instance laid out as a Python class's: instance dict, weak references,
// a vectorcall entry (used when the type has Py_TPFLAGS_HAVE_VECTORCALL),
// then the type's own `Fields`, which provide
// `int traverse(visitproc visit, void* arg)` and `void clear()`.
template <typename Fields>
struct Instance {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakrefs;
    vectorcallfunc vectorcall;
    Fields fields;

    static Instance* of(PyObject* self) { return reinterpret_cast<Instance*>(self); }
};

template <typename Fields>
int instance_traverse(PyObject* self, visitproc visit, void* arg) {
    Instance<Fields>* o = Instance<Fields>::of(self);
    Py_VISIT(o->dict);
    if (int r = o->fields.traverse(visit, arg)) return r;
    Py_VISIT(Py_TYPE(self));
    return 0;
}

template <typename Fields>
int instance_clear(PyObject* self) {
    Instance<Fields>* o = Instance<Fields>::of(self);
    Py_CLEAR(o->dict);
    o->fields.clear();
    return 0;
}

template <typename Fields>
void instance_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (Instance<Fields>::of(self)->weakrefs) PyObject_ClearWeakRefs(self);
    instance_clear<Fields>(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// What a Python class gives its instances: the first weak reference, or None.
template <typename Fields>
PyObject* instance_weakref(PyObject* self, void*) {
    PyObject* first = Instance<Fields>::of(self)->weakrefs;
    if (!first) first = Py_None;
    Py_INCREF(first);
    return first;
}

// Creates the heap type `qualified_name` ("package.module.Name") over
// Instance<Fields>, with GC, `__dict__` and `__weakref__` as a Python class
// has them, plus `slots` (a zero slot is not needed); traverse, clear and
// dealloc are supplied unless given. The type gets the bare `__name__`, so
// messages name the class as Python would, and the layout offsets are not
// class attributes. Kept for the life of the process.
template <typename Fields>
PyTypeObject* make_type(const char* qualified_name, unsigned int flags, std::initializer_list<PyType_Slot> slots) {
    using Layout = Instance<Fields>;
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(Layout, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(Layout, weakrefs), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(Layout, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyMemberDef members_without_vectorcall[] = {members[0], members[1], members[3]};
    static PyGetSetDef getset[] = {
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {"__weakref__", instance_weakref<Fields>, nullptr,
         const_cast<char*>("list of weak references to the object (if defined)"), nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    bool vectorcall = (flags & Py_TPFLAGS_HAVE_VECTORCALL) != 0;
    std::vector<PyType_Slot> all(slots);
    auto add_default = [&all](int slot, void* value) {
        for (const PyType_Slot& given : all)
            if (given.slot == slot) return;
        all.push_back({slot, value});
    };
    add_default(Py_tp_traverse, reinterpret_cast<void*>(instance_traverse<Fields>));
    add_default(Py_tp_clear, reinterpret_cast<void*>(instance_clear<Fields>));
    add_default(Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<Fields>));
    all.push_back({Py_tp_members, vectorcall ? members : members_without_vectorcall});
    all.push_back({Py_tp_getset, getset});
    all.push_back({0, nullptr});
    // The created type keeps pointing at this name text, so it is kept for the process.
    PyType_Spec spec = {keep(qualified_name), static_cast<int>(sizeof(Layout)), 0,
                        static_cast<unsigned int>(flags | Py_TPFLAGS_HAVE_GC), all.data()};
    PyObject* created = PyType_FromSpec(&spec);
    if (!created) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(created);  // freed only if what follows fails
    PyObject* type = owner.ptr();
    const char* dot = std::strrchr(qualified_name, '.');
    py::str bare(dot ? dot + 1 : qualified_name);
    if (PyObject_SetAttrString(type, "__name__", bare.ptr()) < 0) throw py::error_already_set();
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    for (const char* offset : {"__dictoffset__", "__weaklistoffset__", "__vectorcalloffset__"}) {
        py::str key(offset);
        int present = PyDict_Contains(dict, key.ptr());
        if (present < 0 || (present && PyDict_DelItem(dict, key.ptr()) < 0)) throw py::error_already_set();
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    return reinterpret_cast<PyTypeObject*>(owner.release().ptr());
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
// The same with a message that is Python text (see concat).
inline void warn(PyObject* category, py::handle message, int python_stacklevel = 2) {
    int level = python_stacklevel > 1 ? python_stacklevel - 1 : 1;
    if (PyErr_WarnFormat(category, level, "%U", message.ptr()) < 0) throw py::error_already_set();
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
        bind_module(m);
        py::options options;
        options.disable_function_signatures();
        body(m);
        return m.release().ptr();
    } catch (...) {
        set_error_from_current();
    }
    if (created) {
        PyObject* modules = PySys_GetObject("modules");
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* full = PyObject_GetAttrString(created.ptr(), "__name__");
        if (full && modules && PyDict_GetItemWithError(modules, full) == created.ptr()) PyDict_DelItem(modules, full);
        Py_XDECREF(full);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    return nullptr;
}

}  // namespace
}  // namespace vtx

// Defines the entry of extension module `name`; the block that follows is its
// body, with `variable` the module. Function signatures in docstrings are
// disabled while it runs (docstrings carry their own, see vtx::def).
#define VTX_MODULE(name, variable)                                       \
    [[gnu::visibility("hidden")]] ::vtx::ModuleState vtx::module_state;  \
    static void vtx_module_body_##name(::pybind11::module_&);            \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {               \
        PYBIND11_CHECK_PYTHON_VERSION                                    \
        PYBIND11_ENSURE_INTERNALS_READY                                  \
        static PyModuleDef def;                                          \
        return ::vtx::init_module(#name, &def, &vtx_module_body_##name); \
    }                                                                    \
    void vtx_module_body_##name(::pybind11::module_& variable)
