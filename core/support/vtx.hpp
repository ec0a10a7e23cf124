// Helpers shared by every module of the core. Header-only: each extension
// module compiles its own copy, and everything here has internal linkage (see
// the anonymous namespace below), so no two modules share it.
#pragma once

#include "support/pch.hpp"

#include <structmember.h>

#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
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

// ---------------------------------------------------------------------------
// C stack headroom
// ---------------------------------------------------------------------------

// The interpreter's recursion limit says nothing about the C stack: raised far
// enough (sys.setrecursionlimit), it lets recursion through C++ frames run off
// the end of the stack. So every recursive walk and every entry from Python
// also checks the stack actually left, and raises RecursionError while room
// for the error's own handling remains.

#if defined(__SANITIZE_ADDRESS__)
#define VTX_STACK_FRAMES_GROW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VTX_STACK_FRAMES_GROW 1
#endif
#endif

// What the code between two checks, and the handling of the error at that
// depth (logging, writing a stack-trace file, a database update), may need;
// AddressSanitizer's frames are several times larger. A small thread stack
// keeps three quarters of itself for the recursion.
#ifdef VTX_STACK_FRAMES_GROW
constexpr uintptr_t kStackMargin = uintptr_t{2} << 20;
#else
constexpr uintptr_t kStackMargin = uintptr_t{512} << 10;
#endif

// The stack of one thread: [low, high), deep enough while above `limit`.
struct StackRange {
    uintptr_t low = 0;
    uintptr_t limit = 0;
    uintptr_t high = 0;
};

// The initial thread's range above its limit, as (limit, high - limit) once
// known: that stack lives as long as the process, so checks on it need no
// thread-local lookup (the hot calls run there).
uintptr_t initial_stack_limit = 0;
uintptr_t initial_stack_span = 0;

// The stack pointer: on the real stack even where AddressSanitizer keeps
// locals elsewhere, and read without making the caller set up a frame.
[[gnu::always_inline]] inline uintptr_t stack_position() {
    uintptr_t position;
#if defined(__x86_64__)
    asm volatile("mov %%rsp, %0" : "=r"(position));
#elif defined(__aarch64__)
    asm volatile("mov %0, sp" : "=r"(position));
#else
    position = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
    return position;
}

// The calling thread's stack as the thread library reports it; an empty range
// where it cannot tell.
inline StackRange current_stack() {
    StackRange r;
    bool initial = false;
#if defined(__APPLE__)
    pthread_t self = pthread_self();
    r.high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
    r.low = r.high - pthread_get_stacksize_np(self);
    initial = pthread_main_np() != 0;
#elif defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return r;
    void* address = nullptr;
    size_t size = 0;
    int found = pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    if (found != 0) return r;
    r.low = reinterpret_cast<uintptr_t>(address);
    r.high = r.low + size;
    initial = getpid() == static_cast<pid_t>(syscall(SYS_gettid));
#else
    return r;
#endif
    r.limit = r.low + std::min(kStackMargin, (r.high - r.low) / 4);
    if (initial) {
        initial_stack_limit = r.limit;
        initial_stack_span = r.high - r.limit;
    }
    return r;
}

[[gnu::noinline, gnu::cold]] inline bool stack_exhausted_slow(uintptr_t position, const char* where) {
    static thread_local StackRange mine;
    static thread_local bool known = false;
    if (!known) {
        mine = current_stack();
        known = true;
    }
    // Outside the thread's own stack (a signal stack, a coroutine's): nothing to tell.
    if (position < mine.low || position >= mine.high || position >= mine.limit) return false;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return true;
}

// True, with RecursionError ("maximum recursion depth exceeded" + `where`)
// set, when the calling thread's stack is too deep to go on.
[[gnu::always_inline]] inline bool stack_exhausted(const char* where) {
    uintptr_t position = stack_position();
    if (position - initial_stack_limit < initial_stack_span) return false;
    return stack_exhausted_slow(position, where);
}

// The same for C++ code: throws the RecursionError.
[[gnu::always_inline]] inline void check_stack(const char* where) {
    if (stack_exhausted(where)) throw py::error_already_set();
}

// Runs C++ code inside a C slot or callback, where no C++ exception may
// cross into the interpreter: on failure the Python error is set and
// `failure` (nullptr, -1, ...) returned.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
    if (stack_exhausted(" while calling a Python object")) return failure;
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

// Recursive walks over user data stop with RecursionError (`where` completes
// its message) at the interpreter's recursion limit, or earlier when the C
// stack runs short, instead of running off the C stack.
class Depth {
public:
    explicit Depth(const char* where) {
        check_stack(where);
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

// `vtx::declared_result(value, kind, vtx::not_none)`: a result whose own rule
// refuses every other type, None included ("Expected str, got NoneType").
struct NotNone {};
constexpr NotNone not_none{};
inline py::object declared_result(py::object value, Exact kind, NotNone) {
    if (exact_match(kind, value.ptr())) return value;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    py::str message = py::str("Expected {}, got {}").format(exact_name(kind), type.attr("__name__"));
    raise_text(PyExc_TypeError, message);
}

// A declared result type: what a replaceable function returned must be
// exactly `kind` or None, else TypeError "Expected dict, got list", so a wrong
// result fails where it came back. Returns the value.
inline py::object declared_result(py::object value, Exact kind) {
    if (value.is_none()) return value;
    return declared_result(std::move(value), kind, not_none);
}

inline bool is_real_number(PyObject* v) {
    return PyLong_Check(v) || PyFloat_Check(v) ||
           (PyNumber_Check(v) && !PyComplex_Check(v) && !PyUnicode_Check(v) && !PyBytes_Check(v));
}

// A declared int result: None passes, a real number becomes int(value), and
// anything else raises TypeError "Expected int, got T".
inline py::object declared_int(py::object value) {
    if (value.is_none()) return value;
    if (!is_real_number(value.ptr())) raise(PyExc_TypeError, "Expected int, got " + type_name(value));
    return steal(PyNumber_Long(value.ptr()));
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

// The unpacking errors of `a, b = seq` (and of `a, b, c = <iterator>`);
// `sized` when the number of items was known (3.14 names it).
[[noreturn]] inline void too_many_values(size_t expected, [[maybe_unused]] size_t got, [[maybe_unused]] bool sized) {
#if PY_VERSION_HEX >= 0x030E0000
    if (sized)
        raise(PyExc_ValueError,
              "too many values to unpack (expected " + std::to_string(expected) + ", got " + std::to_string(got) + ")");
#endif
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
}

[[noreturn]] inline void not_enough_values(size_t expected, size_t got) {
    raise(PyExc_ValueError,
          "not enough values to unpack (expected " + std::to_string(expected) + ", got " + std::to_string(got) + ")");
}

// `a, b = value`, with Python's messages for a non-iterable and for the wrong
// number of items.
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value.ptr());
        if (n > 2) too_many_values(2, static_cast<size_t>(n), true);
        if (n < 2) not_enough_values(2, static_cast<size_t>(n));
        PyObject** items = PySequence_Fast_ITEMS(value.ptr());
        return {py::reinterpret_borrow<py::object>(items[0]), py::reinterpret_borrow<py::object>(items[1])};
    }
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    py::object got[2];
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
        too_many_values(2, 3, false);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {got[0], got[1]};
}

// ---------------------------------------------------------------------------
// Calls with the arguments on the C stack
// ---------------------------------------------------------------------------

// fn(*args), the trailing values passed by the names in `kwnames` (see
// kwnames<>). A new reference rather than a py::object, so that a module
// holding its objects in a wrapper of its own can take it over.
// How many of `given` values are positional when the last ones go by `kwnames`.
inline size_t positional_count(size_t given, PyObject* kwnames) {
    size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    if (keywords > given) throw std::invalid_argument("vector call: more keyword names than values");
    return given - keywords;
}

inline PyObject* vector_call(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
    PyObject* result = PyObject_Vectorcall(fn, args.begin(), positional_count(args.size(), kwnames), kwnames);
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
    // self is always positional: the keyword names count against `args` only
    PyObject* result = PyObject_VectorcallMethod(name, stack, 1 + positional_count(args.size(), kwnames), kwnames);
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

// What a call is bound to: the parameters of a def, `names` holding the
// positional ones (the first `posonly` positional-only, the last `defaults`
// with a default), then the keyword-only ones (`kw_default` tells which have
// a default; none given: all of them), and whether *args and **kwargs follow.
struct Call {
    PyObject* qualname;  // the function as messages name it (a str), or null for `function`
    const char* function;
    const char* const* names;
    size_t count;
    size_t posonly;
    size_t positional;
    size_t defaults;
    const char* kw_default;
    bool varargs;
    bool varkw;
};

inline py::object call_name(const Call& c) {
    if (c.qualname) return py::reinterpret_borrow<py::object>(c.qualname);
    return py::str(c.function);
}

[[noreturn]] inline void raise_call_error(const Call& c, const char* format, auto... values) {
    py::object function = call_name(c);
    PyErr_Format(PyExc_TypeError, format, function.ptr(), values...);
    throw py::error_already_set();
}

// `'a'`, `'a' and 'b'`, `'a', 'b', and 'c'`: the interpreter's list of missing names.
inline std::string quoted_names(const std::vector<const char*>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) text += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
        text += std::string("'") + names[i] + "'";
    }
    return text;
}

[[noreturn]] inline void raise_missing(const Call& c, const std::vector<const char*>& missing, const char* kind) {
    raise_call_error(c, "%U() missing %d required %s argument%s: %s", static_cast<int>(missing.size()), kind,
                     missing.size() == 1 ? "" : "s", quoted_names(missing).c_str());
}

[[noreturn]] inline void raise_too_many_positional(const Call& c, size_t given, size_t keyword_only_given) {
    std::string takes = c.defaults ? "from " + std::to_string(c.positional - c.defaults) + " to " +
                                         std::to_string(c.positional)
                                   : std::to_string(c.positional);
    bool plural = c.defaults || c.positional != 1;
    std::string keyword_only;
    if (keyword_only_given)
        keyword_only = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                       std::to_string(keyword_only_given) + " keyword-only argument" +
                       (keyword_only_given != 1 ? "s" : "") + ")";
    raise_call_error(c, "%U() takes %s positional argument%s but %zd%s %s given", takes.c_str(), plural ? "s" : "",
                     static_cast<Py_ssize_t>(given), keyword_only.c_str(),
                     given == 1 && !keyword_only_given ? "was" : "were");
}

inline bool same_name(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// The interpreter's suggestion for a mistyped keyword (3.13 and later), or null.
inline PyObject* keyword_suggestion(const Call& c, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    if (c.count <= c.posonly) return nullptr;
    PyObject* suggestion = nullptr;
    PyObject* candidates = PyList_New(0);
    PyObject* module = candidates ? PyImport_ImportModule("_suggestions") : nullptr;
    bool filled = module != nullptr;
    for (size_t k = c.posonly; filled && k < c.count; ++k) {
        PyObject* name = PyUnicode_FromString(c.names[k]);
        filled = name && PyList_Append(candidates, name) == 0;
        Py_XDECREF(name);
    }
    if (filled) suggestion = PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, key);
    Py_XDECREF(module);
    Py_XDECREF(candidates);
    if (suggestion == Py_None) Py_CLEAR(suggestion);
    if (!suggestion) PyErr_Clear();  // as the interpreter does: no suggestion then
    return suggestion;
#else
    (void)c;
    (void)key;
    return nullptr;
#endif
}

[[noreturn]] inline void raise_unknown_keyword(const Call& c, PyObject* key, PyObject* const* keys, size_t keywords) {
    if (c.posonly) {
        py::list passed;
        for (size_t k = 0; k < c.posonly; ++k)
            for (size_t i = 0; i < keywords; ++i)
                if (same_name(keys[i], c.names[k])) passed.append(py::handle(keys[i]));
        if (passed.size()) {
            py::object joined = steal(PyUnicode_Join(py::str(", ").ptr(), passed.ptr()));
            raise_call_error(c, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                             joined.ptr());
        }
    }
    if (PyObject* suggestion = keyword_suggestion(c, key)) {
        py::object owned = py::reinterpret_steal<py::object>(suggestion);
        raise_call_error(c, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", key, owned.ptr());
    }
    raise_call_error(c, "%U() got an unexpected keyword argument '%S'", key);
}

// Binds a call as the interpreter binds one to a def with the parameters `c`,
// with its messages for a wrong call: the positional `args`, then the
// keywords `keys` with their `values`. `slots` (c.count) get the values,
// borrowed, null where the default applies; unknown keywords go into `rest`
// (a dict, may be null) when `c` takes **kwargs.
inline void bind_call(const Call& c, PyObject* const* args, size_t nargs, PyObject* const* keys,
                      PyObject* const* values, size_t keywords, PyObject** slots, PyObject* rest = nullptr) {
    std::fill(slots, slots + c.count, nullptr);
    for (size_t j = 0; j < nargs && j < c.positional; ++j) slots[j] = args[j];
    for (size_t i = 0; i < keywords; ++i) {
        PyObject* key = keys[i];
        if (!PyUnicode_Check(key)) raise_call_error(c, "%U() keywords must be strings");
        size_t j = c.posonly;
        while (j < c.count && PyUnicode_CompareWithASCIIString(key, c.names[j]) != 0) ++j;
        if (j == c.count) {
            if (!c.varkw) raise_unknown_keyword(c, key, keys, keywords);
            if (rest && PyDict_SetItem(rest, key, values[i]) < 0) throw py::error_already_set();
            continue;
        }
        if (slots[j]) raise_call_error(c, "%U() got multiple values for argument '%S'", key);
        slots[j] = values[i];
    }
    if (nargs > c.positional && !c.varargs) {
        size_t keyword_only_given = 0;
        for (size_t j = c.positional; j < c.count; ++j) keyword_only_given += slots[j] != nullptr;
        raise_too_many_positional(c, nargs, keyword_only_given);
    }
    std::vector<const char*> missing;
    for (size_t j = nargs; j < c.positional - c.defaults; ++j)
        if (!slots[j]) missing.push_back(c.names[j]);
    if (!missing.empty()) raise_missing(c, missing, "positional");
    for (size_t j = c.positional; j < c.count; ++j)
        if (!slots[j] && c.kw_default && !c.kw_default[j - c.positional]) missing.push_back(c.names[j]);
    if (!missing.empty()) raise_missing(c, missing, "keyword-only");
}

// The same with the keywords in a dict (tuple and dict of a tp_call slot).
inline void bind_call(const Call& c, PyObject* const* args, size_t nargs, PyObject* kwargs, PyObject** slots,
                      PyObject* rest = nullptr) {
    Py_ssize_t size = kwargs ? PyDict_Size(kwargs) : 0;
    std::vector<PyObject*> keys(static_cast<size_t>(size)), values(static_cast<size_t>(size));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (size_t i = 0; i < keys.size() && PyDict_Next(kwargs, &pos, &key, &value); ++i) {
        keys[i] = key;
        values[i] = value;
    }
    bind_call(c, args, nargs, keys.data(), values.data(), keys.size(), slots, rest);
}

// The parameters of a def, read from its text ("(a, b=1, /, c, *args, d,
// e=2, **kw)"; a leading "$" as in "$self" is dropped). Made once per
// function and never moved: `call()` points into it.
class Shape {
public:
    Shape(py::object qualname, std::string_view params) : qualname_(std::move(qualname)) {
        bool keyword_only = false;
        for (const std::string& item : items(params)) {
            if (item == "/") {
                posonly_ = positional_;
            } else if (item == "*") {
                keyword_only = true;
            } else if (item.rfind("**", 0) == 0) {
                varkw_ = true;
            } else if (item[0] == '*') {
                varargs_ = keyword_only = true;
            } else {
                size_t begin = item[0] == '$' ? 1 : 0, end = item.find_first_of(":=");
                std::string name = item.substr(begin, end == std::string::npos ? end : end - begin);
                while (!name.empty() && name.back() == ' ') name.pop_back();
                bool has_default = item.find('=') != std::string::npos;
                texts_.push_back(name);
                if (keyword_only) {
                    kw_default_.push_back(has_default ? 1 : 0);
                } else {
                    if (defaults_ && !has_default)
                        throw std::invalid_argument("parameter without a default after one with a default: " +
                                                    std::string(params));
                    ++positional_;
                    defaults_ += has_default;
                }
            }
        }
        for (const std::string& text : texts_) names_.push_back(text.c_str());
    }
    Shape(const Shape&) = delete;
    Shape& operator=(const Shape&) = delete;

    Call call() const {
        return {qualname_.ptr(), nullptr,   names_.data(),      names_.size(), posonly_,
                positional_,     defaults_, kw_default_.data(), varargs_,      varkw_};
    }
    size_t size() const { return names_.size(); }
    const char* name(size_t k) const { return names_[k]; }
    size_t slot_of(const char* name) const {
        for (size_t k = 0; k < names_.size(); ++k)
            if (std::strcmp(names_[k], name) == 0) return k;
        return names_.size();
    }
    size_t posonly() const { return posonly_; }
    size_t positional() const { return positional_; }
    bool has_default(size_t k) const {
        return k < positional_ ? k >= positional_ - defaults_ : kw_default_[k - positional_] != 0;
    }
    bool varargs() const { return varargs_; }
    bool varkw() const { return varkw_; }

private:
    // The top-level items between the parentheses, trimmed.
    static std::vector<std::string> items(std::string_view text) {
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open)
            throw std::invalid_argument("not a parameter list: " + std::string(text));
        text = text.substr(open + 1, close - open - 1);
        std::vector<std::string> out;
        auto push = [&out](std::string_view item) {
            size_t first = item.find_first_not_of(" \n"), last = item.find_last_not_of(" \n");
            if (first != std::string_view::npos) out.emplace_back(item.substr(first, last - first + 1));
        };
        int depth = 0;
        char quote = 0;
        size_t start = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            char ch = text[i];
            if (quote) {
                if (ch == '\\')
                    ++i;
                else if (ch == quote)
                    quote = 0;
            } else if (ch == '\'' || ch == '"') {
                quote = ch;
            } else if (ch == '(' || ch == '[' || ch == '{') {
                ++depth;
            } else if (ch == ')' || ch == ']' || ch == '}') {
                --depth;
            } else if (ch == ',' && depth == 0) {
                push(text.substr(start, i - start));
                start = i + 1;
            }
        }
        push(text.substr(start));
        return out;
    }

    py::object qualname_;
    std::vector<std::string> texts_;
    std::vector<const char*> names_;
    std::vector<char> kw_default_;
    size_t posonly_ = 0;
    size_t positional_ = 0;
    size_t defaults_ = 0;
    bool varargs_ = false;
    bool varkw_ = false;
};

// A shape made once and kept for the process (a C method's parameters).
inline const Shape& keep_shape(const char* qualname, const char* params) {
    return *new Shape(py::str(qualname), params);
}

// The arguments of a C method (METH_FASTCALL | METH_KEYWORDS) bound as a
// def with `shape`, whose first parameter is self, binds them: `slots` gets
// self then the values (null where the default applies).
inline void bind_method(const Shape& shape, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** slots) {
    size_t given = static_cast<size_t>(nargs);
    if (!kwnames && given + 1 == shape.positional() && shape.size() == shape.positional()) {
        slots[0] = self;
        std::copy(args, args + given, slots + 1);
        return;
    }
    std::vector<PyObject*> all(given + 1);
    all[0] = self;
    std::copy(args, args + given, all.begin() + 1);
    size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    bind_call(shape.call(), all.data(), all.size(), keywords ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr, args + given,
              keywords, slots);
}

// The same for an initialiser slot (tp_init: a tuple and a dict).
inline void bind_method(const Shape& shape, PyObject* self, PyObject* args, PyObject* kwargs, PyObject** slots) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> all(static_cast<size_t>(given) + 1);
    all[0] = self;
    for (Py_ssize_t i = 0; i < given; ++i) all[static_cast<size_t>(i) + 1] = PyTuple_GET_ITEM(args, i);
    bind_call(shape.call(), all.data(), all.size(), kwargs, slots);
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
    Call c{nullptr, p.function, p.names.data(), p.names.size(), 0, p.positional, p.positional - p.required,
           nullptr, false,      rest != nullptr};
    std::vector<PyObject*> slots(p.names.size());
    PyObject* dict = kwargs && PyDict_Size(kwargs.ptr()) > 0 ? kwargs.ptr() : nullptr;
    bind_call(c, &PyTuple_GET_ITEM(args.ptr(), 0), static_cast<size_t>(PyTuple_GET_SIZE(args.ptr())), dict,
              slots.data(), rest ? rest->ptr() : nullptr);
    std::vector<py::object> values(slots.size());
    for (size_t k = 0; k < slots.size(); ++k) values[k] = py::reinterpret_borrow<py::object>(slots[k]);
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

// os.fspath(path) as a native path: the file system's bytes (names that are
// not valid UTF-8 survive).
inline std::filesystem::path fs_path(py::handle path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(encoded);
    return std::filesystem::path(
        std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded))));
}

// os.fsdecode(name) for a native name or path.
inline py::str fs_text(const std::filesystem::path::string_type& name) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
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
inline std::string docsig_text(const char* name, const char* params, const char* doc) {
    return std::string(name) + params + "\n--\n\n" + (doc ? doc : "");
}
inline const char* docsig(const char* name, const char* params, const char* doc) {
    return keep(docsig_text(name, params, doc));
}

// Every function and method the modules bind is a pybind11 function behind
// an entry of ours: the entry checks the stack, hands the call to pybind11's
// dispatch untouched, and only when pybind11 found the call matching no
// signature it rebinds the call against the declared parameters, so that a
// wrong call gets the interpreter's own message for a def ("f() missing 1
// required positional argument: 'x'") and an argument pybind11 could not
// convert the conventions' "Argument 'x' has incorrect type (...)".

// The message for a C++ parameter whose value pybind11 could not convert.
struct ArgumentCheck {
    size_t slot;                     // its place among the declared parameters
    bool (*loads)(PyObject*, bool);  // pybind11's conversion, with or without implicit conversions
    std::string expected;
    bool convert;
    bool none;
};

using Dispatch = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

struct Entry {
    Entry(py::object qualname, const char* params) : shape(std::move(qualname), params) {}
    ~Entry() { Py_XDECREF(impl); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    PyMethodDef def{};
    std::string name, doc;          // `def` points into them
    PyObject* impl = nullptr;       // pybind11's function
    Dispatch dispatch = nullptr;    // its dispatcher
    PyObject* impl_self = nullptr;  // and the record it dispatches on, kept by `impl`
    std::string unmatched;          // how pybind11's message for a call it found no match for starts
    Shape shape;
    bool binds_itself = false;  // takes (*args, **kwargs) and binds them as the declared def
    std::vector<ArgumentCheck> checks;
};

struct EntryObject {
    PyObject_HEAD
    Entry* entry;
};

inline void entry_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<EntryObject*>(self)->entry;
    type->tp_free(self);
    Py_DECREF(type);
}

// The type of an entry, the function's `__self__`; kept for the process.
inline PyTypeObject* entry_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)}, {0, nullptr}};
        const char* owner = module_name_slot() ? PyUnicode_AsUTF8(module_name_slot()) : "vtx";
        if (!owner) throw py::error_already_set();
        static PyType_Spec spec = {keep(std::string(owner) + ".function_entry"), static_cast<int>(sizeof(EntryObject)),
                                   0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        PyObject* made = PyType_FromSpec(&spec);
        if (!made) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(made);
    }();
    return type;
}

// After pybind11 refused a call: its message, if it found no match, turns
// into the interpreter's for the declared parameters; any other error stays.
[[gnu::noinline, gnu::cold]] inline void explain_wrong_call(const Entry& e, PyObject* const* args, Py_ssize_t nargs,
                                                            PyObject* kwnames) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool unmatched = false;
    if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
        const char* utf8 = PyUnicode_AsUTF8(text);
        unmatched = utf8 && std::strncmp(utf8, e.unmatched.c_str(), e.unmatched.size()) == 0;
        Py_DECREF(text);
    }
    PyErr_Clear();
    if (unmatched) {
        try {
            std::vector<PyObject*> slots(e.shape.size());
            size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
            bind_call(e.shape.call(), args, static_cast<size_t>(nargs),
                      keywords ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr, args + nargs, keywords, slots.data());
            for (const ArgumentCheck& check : e.checks) {
                PyObject* given = slots[check.slot];
                if (!given) continue;
                bool fits = (given != Py_None || check.none) && check.loads(given, check.convert);
                PyErr_Clear();
                if (!fits) bad_argument(e.shape.name(check.slot), check.expected.c_str(), given);
            }
        } catch (...) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            set_error_from_current();
            return;
        }
    }
    PyErr_Restore(type, value, traceback);
}

inline PyObject* entry_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Entry& e = *reinterpret_cast<EntryObject*>(self)->entry;
    if (stack_exhausted(" while calling a Python object")) return nullptr;
    PyObject* result = e.dispatch(e.impl_self, args, static_cast<size_t>(nargs), kwnames);
    if (!result && !e.binds_itself) explain_wrong_call(e, args, nargs, kwnames);
    return result;
}

// What pybind11 converts a C++ parameter from, in the words of Python's types.
inline std::string readable_type(const char* text) {
    std::string_view name(text);
    if (name.find('%') != std::string_view::npos) return "object";
    if (!name.empty() && name[0] == '@') name = name.substr(1, name.find('@', 1) - 1);  // "@input@output@"
    return std::string(name);
}

template <typename T>
std::string expected_type() {
    using U = py::detail::intrinsic_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<U>) {
        return "int";
    } else if constexpr (std::is_floating_point_v<U>) {
        return "float";
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        return "str";
    } else if constexpr (py::detail::is_pyobject<U>::value) {
        return readable_type(py::detail::handle_type_name<U>::name.text);
    } else {
        if (const py::detail::type_info* info = py::detail::get_type_info(typeid(U))) {
            const char* dot = std::strrchr(info->type->tp_name, '.');
            return dot ? dot + 1 : info->type->tp_name;
        }
        return readable_type(py::detail::make_caster<U>::name.text);
    }
}

template <typename T>
bool loads_as(PyObject* value, bool convert) {
    py::detail::make_caster<T> caster;
    return caster.load(py::handle(value), convert);
}

// One check per C++ parameter pybind11 converts (py::object takes anything).
template <typename Return, typename... Args>
void add_checks(Return (*)(Args...), const py::detail::function_record& record, Entry& e) {
    size_t named = 0;
    auto one = [&]<typename T>() {
        using U = py::detail::intrinsic_t<T>;
        if constexpr (!std::is_base_of_v<py::args, U> && !std::is_base_of_v<py::kwargs, U>) {
            size_t index = named++;
            if constexpr (!std::is_same_v<U, py::object> && !std::is_same_v<U, py::handle>) {
                bool recorded = index < record.args.size();
                const char* name = recorded                         ? record.args[index].name
                                   : record.is_method && index == 0 ? "self"
                                                                    : nullptr;
                if (!name) return;
                e.checks.push_back({e.shape.slot_of(name), &loads_as<T>, expected_type<T>(),
                                    recorded ? static_cast<bool>(record.args[index].convert) : true,
                                    recorded ? static_cast<bool>(record.args[index].none) : false});
            }
        }
    };
    (one.template operator()<Args>(), ...);
    (void)one;  // no parameters
}

// The declared parameters and pybind11's must agree: the import fails otherwise.
inline void check_binding(const Entry& e, const py::detail::function_record& r, const char* params) {
    auto fail = [&](const char* what) {
        throw std::logic_error(e.name + params + ": " + what +
                               " differ between the declared parameters and the C++ binding");
    };
    const Shape& s = e.shape;
    size_t named = r.nargs - r.has_args - r.has_kwargs;
    if (r.has_args != s.varargs() || r.has_kwargs != s.varkw()) fail("*args or **kwargs");
    if (r.nargs_pos != s.positional() || named != s.size()) fail("the parameter counts");
    // Nothing, or only self, which pybind11 takes by position alone.
    if (r.args.empty() && named == (r.is_method ? 1u : 0u)) return;
    if (r.args.size() != named) fail("the parameter names (every parameter needs its py::arg)");
    if (r.nargs_pos_only != s.posonly()) fail("the positional-only parameters");
    for (size_t k = 0; k < named; ++k) {
        if (!r.args[k].name || std::strcmp(r.args[k].name, s.name(k)) != 0) fail("the parameter names");
        if (static_cast<bool>(r.args[k].value) != s.has_default(k)) fail("the defaults");
    }
}

// The function object for the pybind11 function `impl` (a method's when
// pybind11 made one), named `name`, and `qualname` in messages, with
// `__doc__` exactly `doc` and `inspect.signature` from `params`.
template <typename Signature>
py::object entry_for(py::object impl, py::object qualname, const char* name, const char* params, const char* doc) {
    PyObject* function = impl.ptr();
    bool method = PyInstanceMethod_Check(function);
    if (method) function = PyInstanceMethod_Function(function);
    py::detail::function_record* record = nullptr;
    if (PyCFunction_Check(function) && PyCFunction_GET_FLAGS(function) == (METH_FASTCALL | METH_KEYWORDS))
        record = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function));
    if (!record || record->next) throw std::logic_error(std::string(name) + ": not one function made by pybind11");
    auto entry = std::make_unique<Entry>(std::move(qualname), params);
    entry->name = name;
    entry->doc = docsig_text(name, params, doc);
    entry->def = {entry->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_call)),
                  METH_FASTCALL | METH_KEYWORDS, entry->doc.c_str()};
    entry->impl = py::handle(function).inc_ref().ptr();
    entry->dispatch = reinterpret_cast<Dispatch>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(function)));
    entry->impl_self = PyCFunction_GET_SELF(function);
    entry->unmatched = std::string(record->name) + "(): incompatible function arguments";
    entry->binds_itself = record->nargs == 2 && record->has_args && record->has_kwargs;
    if (!entry->binds_itself) {
        check_binding(*entry, *record, params);
        add_checks(static_cast<Signature*>(nullptr), *record, *entry);
    }
    PyTypeObject* type = entry_type();
    py::object holder = steal(type->tp_alloc(type, 0));
    Entry* e = entry.release();
    reinterpret_cast<EntryObject*>(holder.ptr())->entry = e;
    PyObject* module = reinterpret_cast<PyCFunctionObject*>(function)->m_module;
    py::object made = steal(PyCFunction_NewEx(&e->def, holder.ptr(), module));
    if (method) made = steal(PyInstanceMethod_New(made.ptr()));
    return made;
}

// While alive, pybind11 writes no texts of its own for the functions it
// makes: the entries carry the docstrings.
class QuietOptions {
public:
    QuietOptions() {
        options_.disable_function_signatures();
        options_.disable_user_defined_docstrings();
    }

private:
    py::options options_;
};

// A function `name(params)` of module `m` that is not stored anywhere
// (vtx::def stores one).
template <typename Func, typename... Extra>
py::object function(py::module_& m, const char* name, const char* params, const char* doc, Func&& f,
                    const Extra&... extra) {
    QuietOptions quiet;
    py::cpp_function impl(std::forward<Func>(f), py::name(name), py::scope(m), py::sibling(py::none()), extra...);
    return entry_for<py::detail::function_signature_t<Func>>(impl, py::str(name), name, params, doc);
}

// A function made at run time that belongs to no module; messages name it
// `qualname` (a nested def's "outer.<locals>.name", or what it was renamed to).
template <typename Func, typename... Extra>
py::object local_function(const char* name, py::object qualname, const char* params, const char* doc, Func&& f,
                          const Extra&... extra) {
    QuietOptions quiet;
    py::cpp_function impl(std::forward<Func>(f), py::name(name), extra...);
    return entry_for<py::detail::function_signature_t<Func>>(impl, std::move(qualname), name, params, doc);
}

// Define a public or private module function with an exact docstring.
template <typename Func, typename... Extra>
void def(py::module_& m, const char* name, const char* params, const char* doc, Func&& f, const Extra&... extra) {
    m.attr(name) = function(m, name, params, doc, std::forward<Func>(f), extra...);
}

// A function wrapped by functools.cache / functools.lru_cache(maxsize), stored
// as the module attribute; callers inside the module go through `global(name)`.
template <typename Func, typename... Extra>
void def_cached(py::module_& m, const char* name, const char* params, const char* doc, std::optional<int> maxsize,
                Func&& f, const Extra&... extra) {
    py::object fn = function(m, name, params, doc, std::forward<Func>(f), extra...);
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
// `ns` holds what else the class body would bind.
inline py::object make_class(const char* name, py::tuple bases, const char* doc = nullptr, py::dict ns = {}) {
    ns["__module__"] = py::handle(module_name_slot());
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
}

// A field of make_dataclass: `name: annotation` (a type or a str), with
// `= default` or `= field(default_factory=...)` when given.
struct Field {
    const char* name;
    py::object annotation;
    py::object default_value = {};
    py::object default_factory = {};
};

// `@dataclass(kw_only=...)` over a class made by make_class with these
// fields. `methods` gets the class before the decorator runs, so that an own
// __repr__ or __eq__ added there is kept. The decorator reads the module of
// str annotations: call register_in_sys_modules first.
inline py::object make_dataclass(const char* name, py::tuple bases, const char* doc,
                                 std::initializer_list<Field> fields, bool kw_only = false,
                                 const std::function<void(py::object&)>& methods = {}) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::dict ns, annotations;
    for (const Field& field : fields) {
        annotations[field.name] = field.annotation;
        if (field.default_factory)
            ns[field.name] = dataclasses.attr("field")(py::arg("default_factory") = field.default_factory);
        else if (field.default_value)
            ns[field.name] = field.default_value;
    }
    ns["__annotations__"] = annotations;
    py::object cls = make_class(name, std::move(bases), doc, ns);
    if (methods) methods(cls);
    if (kw_only) return dataclasses.attr("dataclass")(cls, py::arg("kw_only") = true);
    return dataclasses.attr("dataclass")(cls);
}

// An exception class `name(base)` of the module `m`, bound there and returned.
inline py::object make_exception(py::module_& m, const char* name, const char* doc, PyObject* base = PyExc_Exception) {
    py::object qualified = concat(m.attr("__name__"), ".", name);
    const char* text = PyUnicode_AsUTF8(qualified.ptr());
    if (!text) throw py::error_already_set();
    py::object cls = steal(PyErr_NewExceptionWithDoc(text, doc, base, nullptr));
    m.attr(name) = cls;
    return cls;
}

// A method `name(params)` of `cls` (made by make_class, or a pybind11 class)
// written in C++, its first parameter self; `extra` as for pybind11
// (py::arg, ...). pybind11 takes a function named __init__ or __setstate__
// for a constructor of its own classes (and crashes on a plain class), so
// those are made under another name, then show their own.
template <typename Func, typename... Extra>
void add_method(py::object& cls, const char* name, const char* params, Func&& f, const char* doc = "",
                const Extra&... extra) {
    const char* made_as = std::strcmp(name, "__init__") == 0       ? "_initialise"
                          : std::strcmp(name, "__setstate__") == 0 ? "_set_state"
                                                                   : name;
    QuietOptions quiet;
    py::cpp_function impl(std::forward<Func>(f), py::name(made_as), py::is_method(cls), extra...);
    py::object qualname = concat(cls.attr("__qualname__"), ".", name);
    cls.attr(name) = entry_for<py::detail::function_signature_t<Func>>(impl, qualname, name, params, doc);
}

// A static method `name(params)` of `cls`.
template <typename Func, typename... Extra>
void add_static_method(py::object& cls, const char* name, const char* params, Func&& f, const char* doc = "",
                       const Extra&... extra) {
    QuietOptions quiet;
    py::cpp_function impl(std::forward<Func>(f), py::name(name), py::scope(cls), py::sibling(py::none()), extra...);
    py::object qualname = concat(cls.attr("__qualname__"), ".", name);
    py::object made = entry_for<py::detail::function_signature_t<Func>>(impl, qualname, name, params, doc);
    cls.attr(name) = steal(PyStaticMethod_New(made.ptr()));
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

// `warnings.warn(message, category, stacklevel=N)` as a Python function
// called by the user would issue it, through the module's own `warnings`
// binding (read at call time). C frames do not count, so Python's level N is
// the level N - 1 here.
inline void warn(py::handle category, py::handle message, int python_stacklevel = 2) {
    global("warnings")
        .attr("warn")(message, category, py::arg("stacklevel") = python_stacklevel > 1 ? python_stacklevel - 1 : 1);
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
