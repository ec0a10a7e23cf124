// Support layer: Late binding and the module's own state, docstrings and functions, Python classes made at import.
// Part of vtx.hpp (include that); everything here has internal linkage but
// vtx::module_state, which the source files of one module share.
#pragma once

#include "support/files.hpp"

#include <map>
#include <utility>

namespace vtx {
namespace {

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
    Ref<> ours = getattr_or(module_slot(), "__file__", Py_None);
    Ref<> theirs = getattr_or(candidate, "__file__", Py_None);
    return !ours.is_none() && equal(ours, theirs);
}

// The module the functions read: the one sys.modules holds under this
// module's name when that is this module imported afresh, else the first.
// Held, as a running Python function holds its globals: a lookup in its dict
// can run Python code (a key's own __eq__) that replaces the registered
// module, and the record of the one being read would otherwise be its last
// reference.
inline Ref<> current_module() {
    PyObject* first = module_slot();
    PyObject* registered = modules_slot() ? PyDict_GetItemWithError(modules_slot(), module_name_slot()) : nullptr;
    if (!registered) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(first);
    }
    if (registered == first) return py::reinterpret_borrow<py::object>(first);
    Reimport& seen = reimport_slot();
    if (registered == seen.module) return py::reinterpret_borrow<py::object>(seen.same ? registered : first);
    Ref<> candidate = Ref<>::borrow(registered);  // the check runs Python code
    bool same = is_reimport(candidate.ptr());
    Ref<> read = Ref<>::borrow(same ? registered : first);
    // The record and its flag change together, and the old record goes last:
    // its release can run Python code that calls in here again.
    Reimport old = std::exchange(seen, Reimport{candidate.release().ptr(), same});
    Py_XDECREF(old.module);
    return read;
}

// Read a module-level name as a Python function body reads a global (then the
// builtins); a missing name is a NameError, a failing lookup propagates.
inline Ref<> global(PyObject* name) {
    Ref<> module = current_module();
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // The calling frame's function holds these (or the interpreter does,
        // when no Python frame is running).
        PyObject* builtins = PyEval_GetBuiltins();
        value = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
        if (!value) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw py::error_already_set();
        }
    }
    return Ref<>::borrow(value);
}
inline Ref<> global(py::handle name) { return global(name.ptr()); }
inline Ref<> global(const char* name) {
    Ref<> interned = Ref<>::steal(intern(name));
    return global(interned.ptr());
}
// vtx::global<"name">(): the name interned once, for hot paths.
template <literal S>
Ref<> global() {
    return global(name<S>());
}

// The module's logger: its module-level `log()`, read at call time.
inline Ref<> logger() {
    Ref<> get_logger = global<"log">();
    return Ref<>::steal(PyObject_CallNoArgs(get_logger.ptr()));
}

// `global name; name = value` from a module function.
inline void set_global(py::handle name, py::handle value) {
    Ref<> module = current_module();
    if (PyDict_SetItem(PyModule_GetDict(module.ptr()), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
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

// pybind11's private pieces the entries below rely on. None is pybind11's
// public interface and a minor release may change any of them, so the build
// refuses every pybind11 but the release CI tests (CMakeLists.txt:
// pybind11>=3.1,<3.2); moving to another means checking each again:
// - py::detail::function_record, found with function_record_ptr_from_PyObject
//   from the `__self__` of the function object pybind11 makes; read: name,
//   next (an overload chain), is_method, nargs, nargs_pos, nargs_pos_only,
//   has_args, has_kwargs, and per entry of args: name, value (a default),
//   convert, none.
// - pybind11's dispatcher: that function object's C function, called
//   directly with its `__self__` as METH_FASTCALL | METH_KEYWORDS (the flags
//   are checked first).
// - How a call matching no overload fails: a TypeError whose text begins
//   "<name>(): incompatible function arguments".
// - The casters: make_caster<T> (load, with and without conversion, and the
//   type text in name.text, which may be "@in@out@" or hold a '%'),
//   handle_type_name, is_pyobject, intrinsic_t, get_type_info and
//   function_signature_t.
// - Elsewhere in the support layer: try_translate_exceptions (errors.hpp,
//   set_error_from_current).
// From CPython's non-limited API, besides: PyCFunctionObject's m_module.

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

// The entry is the `__self__` of the function object, and the interpreter
// derives a built-in function's `__qualname__` from it: a module gives the
// bare name, as a module-level def has; an instance gives its type's
// `__qualname__` and the name, as a def in a class statement has
// ("Class.name", "outer.<locals>.name"). So a function's entry lives in the
// state of a module object of its own, and a method's in an instance of a
// type named after its class. The interpreter's own messages for a wrong
// call (a keyword repeated through two ** mappings) name the function by it.

// "<module>.function_entry", the name of what holds the entries (made once
// per holder kind, and kept).
inline const char* entry_holder_name() {
    const char* module = module_name_slot() ? PyUnicode_AsUTF8(module_name_slot()) : "vtx";
    if (!module) throw py::error_already_set();
    return keep(std::string(module) + ".function_entry");
}

// Entries of module functions: the module's state is the entry.
inline Entry*& module_entry(PyObject* holder) { return *static_cast<Entry**>(PyModule_GetState(holder)); }

inline void module_entry_free(void* holder) {
    if (PyModule_GetState(static_cast<PyObject*>(holder))) delete module_entry(static_cast<PyObject*>(holder));
}

PyModuleDef module_entry_def = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, sizeof(Entry*), nullptr, nullptr, nullptr, nullptr, module_entry_free};

// A new holder of `entry`, a module named after this one's; it deletes the
// entry when freed.
inline Ref<> module_entry_holder(std::unique_ptr<Entry> entry) {
    if (!module_entry_def.m_name) module_entry_def.m_name = entry_holder_name();
    py::object holder = steal(PyModule_Create2(&module_entry_def, PYTHON_API_VERSION));
    module_entry(holder.ptr()) = entry.release();
    return holder;
}

// Entries of methods and local functions.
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

// The type of the entries of the functions defined in `owner` (a class's
// `__qualname__`, or "outer.<locals>"), made once per owner and kept for the
// process.
inline PyTypeObject* entry_type(py::handle owner) {
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)}, {0, nullptr}};
    static PyType_Spec spec = {nullptr, static_cast<int>(sizeof(EntryObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    static auto* made = new std::map<std::string, PyTypeObject*>();
    // a qualified name made of a file name may hold surrogate escapes
    py::object encoded = steal(PyUnicode_AsEncodedString(owner.ptr(), "utf-8", "surrogatepass"));
    std::string key(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    if (auto found = made->find(key); found != made->end()) return found->second;
    if (!spec.name) spec.name = entry_holder_name();
    py::object type = steal(PyType_FromSpec(&spec));
    if (PyObject_SetAttrString(type.ptr(), "__qualname__", owner.ptr()) < 0) throw py::error_already_set();
    auto* result = reinterpret_cast<PyTypeObject*>(type.release().ptr());
    made->emplace(std::move(key), result);
    return result;
}

// A new holder of `entry` for a function defined in `owner`.
inline Ref<> entry_holder(py::handle owner, std::unique_ptr<Entry> entry) {
    PyTypeObject* type = entry_type(owner);
    py::object holder = steal(type->tp_alloc(type, 0));
    reinterpret_cast<EntryObject*>(holder.ptr())->entry = entry.release();
    return holder;
}

// What `qualname` names `name` in: "Class" of "Class.name", "outer.<locals>"
// of "outer.<locals>.name"; empty for a bare name, or one that does not end
// in `name` (a function renamed), which then shows its bare name.
inline Ref<> qualname_owner(py::handle qualname, const char* name) {
    if (!PyUnicode_Check(qualname.ptr())) return {};
    py::str suffix = concat(".", name);
    Py_ssize_t length = PyUnicode_GET_LENGTH(qualname.ptr()), tail = PyUnicode_GET_LENGTH(suffix.ptr());
    if (length <= tail) return {};
    Py_ssize_t match = PyUnicode_Tailmatch(qualname.ptr(), suffix.ptr(), 0, length, 1);
    if (match < 0) throw py::error_already_set();
    if (!match) return {};
    return steal(PyUnicode_Substring(qualname.ptr(), 0, length - tail));
}

// After pybind11 refused a call: its message, if it found no match, turns
// into the interpreter's for the declared parameters; any other error stays.
VTX_CATCHES_FORCED_UNWIND [[gnu::noinline, gnu::cold]] inline void explain_wrong_call(const Entry& e,
                                                                                      PyObject* const* args,
                                                                                      Py_ssize_t nargs,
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
    bool explained = false;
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
        } catch (abi::__forced_unwind&) {
            wait_for_process_end();
        } catch (...) {
            set_error_from_current();
            explained = true;
        }
    }
    if (!explained) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    // pybind11's error goes once the handler is left: its release may run Python
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

[[gnu::always_inline]] inline PyObject* call_entry(const Entry& e, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
    if (stack_exhausted(" while calling a Python object")) return nullptr;
    PyObject* result = e.dispatch(e.impl_self, args, static_cast<size_t>(nargs), kwnames);
    if (!result && !e.binds_itself) explain_wrong_call(e, args, nargs, kwnames);
    return result;
}

inline PyObject* module_entry_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry(*module_entry(self), args, nargs, kwnames);
}

inline PyObject* entry_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_entry(*reinterpret_cast<EntryObject*>(self)->entry, args, nargs, kwnames);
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
Ref<> entry_for(py::object impl, py::object qualname, const char* name, const char* params, const char* doc) {
    PyObject* function = impl.ptr();
    bool method = PyInstanceMethod_Check(function);
    if (method) function = PyInstanceMethod_Function(function);
    py::detail::function_record* record = nullptr;
    if (PyCFunction_Check(function) && PyCFunction_GET_FLAGS(function) == (METH_FASTCALL | METH_KEYWORDS))
        record = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function));
    if (!record || record->next) throw std::logic_error(std::string(name) + ": not one function made by pybind11");
    py::object owner = qualname_owner(qualname, name);
    auto entry = std::make_unique<Entry>(std::move(qualname), params);
    entry->name = name;
    entry->doc = docsig_text(name, params, doc);
    auto call = owner ? entry_call : module_entry_call;
    entry->def = {entry->name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)),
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
    PyMethodDef* def = &entry->def;
    py::object holder = owner ? entry_holder(owner, std::move(entry)) : module_entry_holder(std::move(entry));
    // `__module__`: a local function's is this module's, as a nested def's is
    PyObject* module = reinterpret_cast<PyCFunctionObject*>(function)->m_module;
    if (!module) module = module_name_slot();
    py::object made = steal(PyCFunction_NewEx(def, holder.ptr(), module));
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

// A bound function's body, where a thread the interpreter ends at exit
// stops: the unwind would go on through pybind11's dispatcher, releasing on
// the way, without the GIL, the arguments it converted and the *args tuple
// and **kwargs dict it built. The thread waits there for the process end.
template <typename Func, typename Signature>
struct Stopped;

// What a body may take a Python object as: a handle or a reference (the
// dispatcher owns the object, and it never unwinds), never an object by value,
// which the body's own frame would release as the thread unwinds.
template <typename Arg>
constexpr bool releases_nothing = std::is_reference_v<Arg> || std::is_same_v<std::remove_cv_t<Arg>, py::handle> ||
                                  !py::detail::is_pyobject<std::remove_cv_t<Arg>>::value;

template <typename Func, typename Return, typename... Args>
struct Stopped<Func, Return(Args...)> {
#ifndef VTX_PLAIN_BODIES
    static_assert((releases_nothing<Args> && ...),
                  "a bound body takes Python objects as py::handle or by reference, never by value");
#endif
    Func body;

    VTX_CATCHES_FORCED_UNWIND Return operator()(Args... args) {
        try {
            return body(std::forward<Args>(args)...);
        } catch (abi::__forced_unwind&) {
            wait_for_process_end();
        }
    }
};

template <typename Func>
auto stopped(Func&& f) {
    return Stopped<std::decay_t<Func>, py::detail::function_signature_t<Func>>{std::forward<Func>(f)};
}

// A function `name(params)` of module `m` that is not stored anywhere
// (vtx::def stores one).
template <typename Func, typename... Extra>
Ref<> function(py::module_& m, const char* name, const char* params, const char* doc, Func&& f, const Extra&... extra) {
    QuietOptions quiet;
    py::cpp_function impl(stopped(std::forward<Func>(f)), py::name(name), py::scope(m), py::sibling(py::none()),
                          extra...);
    return entry_for<py::detail::function_signature_t<Func>>(impl, py::str(name), name, params, doc);
}

// A function made at run time, stored in no module: a nested def's
// counterpart. Messages name it `qualname` ("outer.<locals>.name", or what it
// was renamed to), which is also its `__qualname__` when it ends in `name`.
template <typename Func, typename... Extra>
Ref<> local_function(const char* name, py::object qualname, const char* params, const char* doc, Func&& f,
                     const Extra&... extra) {
    QuietOptions quiet;
    py::cpp_function impl(stopped(std::forward<Func>(f)), py::name(name), extra...);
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
inline Ref<> make_class(const char* name, py::tuple bases, const char* doc = nullptr, py::dict ns = {}) {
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
inline Ref<> make_dataclass(const char* name, py::tuple bases, const char* doc, std::initializer_list<Field> fields,
                            bool kw_only = false, const std::function<void(py::object&)>& methods = {}) {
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
inline Ref<> make_exception(py::module_& m, const char* name, const char* doc, PyObject* base = PyExc_Exception) {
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
    py::cpp_function impl(stopped(std::forward<Func>(f)), py::name(made_as), py::is_method(cls), extra...);
    py::object qualname = concat(cls.attr("__qualname__"), ".", name);
    cls.attr(name) = entry_for<py::detail::function_signature_t<Func>>(impl, qualname, name, params, doc);
}

// A static method `name(params)` of `cls`.
template <typename Func, typename... Extra>
void add_static_method(py::object& cls, const char* name, const char* params, Func&& f, const char* doc = "",
                       const Extra&... extra) {
    QuietOptions quiet;
    py::cpp_function impl(stopped(std::forward<Func>(f)), py::name(name), py::scope(cls), py::sibling(py::none()),
                          extra...);
    py::object qualname = concat(cls.attr("__qualname__"), ".", name);
    py::object made = entry_for<py::detail::function_signature_t<Func>>(impl, qualname, name, params, doc);
    cls.attr(name) = steal(PyStaticMethod_New(made.ptr()));
}

}  // namespace
}  // namespace vtx
