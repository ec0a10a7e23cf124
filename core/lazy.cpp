// vantorix.core.lazy: module and callable proxies that import on first use.
//
// The proxies sit on the hottest path of the package (every use of a core
// module's dependency goes through one for the life of the process), so the
// two classes are real C types: attribute forwarding is a tp_getattro slot
// that only forwards once ordinary lookup has failed, and calls go through
// vectorcall. Everything else keeps the semantics of plain Python classes:
// an instance __dict__ holding the fields, subclassable, object's
// repr/eq/hash.

#include "support/vtx.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <vector>

namespace {

namespace py = pybind11;
using vtx::name;

// Both proxies share one layout; vectorcall is used by LazyCallable only.
struct ProxyFields {
    // Memo of the last fast-path lookup of the resolved object: valid while
    // neither the instance dict nor the class changed since, which the
    // interpreter's version tags tell (a dict's tag is bumped by every
    // mutation and unique across dicts; a class's is reset by any change).
    PyObject* memo;
    uint64_t memo_dict_version;
    unsigned int memo_type_version;
    bool memo_dict_is_fields;  // the dict held exactly module_name and _module

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(memo);
        return 0;
    }
    void clear() { Py_CLEAR(memo); }
};
using Proxy = vtx::Instance<ProxyFields>;

// Dict version tags exist up to CPython 3.13, the newest this builds for
// (deprecated since 3.12); 3.14 removed them, and the memo with them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#pragma GCC diagnostic pop

// The two types, created once at import and kept for the life of the process.
PyTypeObject* lazy_module_type = nullptr;
PyTypeObject* lazy_callable_type = nullptr;
PyObject* module_unlazy_descr = nullptr;    // LazyModule.unlazy as created
PyObject* callable_unlazy_descr = nullptr;  // LazyCallable.unlazy as created
PyObject* object_getattribute = nullptr;    // object.__getattribute__, which both classes inherit

// Subclasses keep the dict slot of the base layout, so this is every proxy's
// instance dict (nullptr until the first attribute is set).
PyObject* instance_dict(PyObject* self) { return Proxy::of(self)->dict; }

// 1 when `self.unlazy()` would run the method this module defined and that
// would read `field` straight from the instance dict, so the stored field can
// be read without the method call; 0 when not (an instance attribute
// `unlazy`, a class's own __getattribute__, or any class attribute named as
// the field, a property say); -1 with the error of a failed lookup set.
// `version` gets the class's version tag as the lookups saw it.
int plain_unlazy(PyObject* self, PyObject* dict, PyObject* field, PyObject* original, unsigned int& version) {
    PyTypeObject* type = Py_TYPE(self);
    if (_PyType_Lookup(type, name<"unlazy">()) != original) return 0;
    version = type->tp_version_tag;
    if (_PyType_Lookup(type, name<"__getattribute__">()) != object_getattribute || _PyType_Lookup(type, field))
        return 0;
    if (PyDict_GetItemWithError(dict, name<"unlazy">())) return 0;
    if (PyErr_Occurred()) return -1;
    // A key's own __eq__ met there may have changed the class or switched the
    // proxy to another, which the checks above did not see: then unlazy()
    // reads the field through the class as it is now.
    return Py_TYPE(self) == type && version != 0 && type->tp_version_tag == version;
}

// The memo, when neither the instance dict nor the class changed since it was taken.
PyObject* valid_memo(PyObject* self, PyObject* dict) {
    ProxyFields& proxy = Proxy::of(self)->fields;
    unsigned int type_version = Py_TYPE(self)->tp_version_tag;
    if (proxy.memo && type_version != 0 && type_version == proxy.memo_type_version &&
        dict_version(dict) == proxy.memo_dict_version)
        return proxy.memo;
    return nullptr;
}

// The stored object, a new reference, when the memo cannot answer; `dict` is
// held by the caller. Python code can run from the lookup on (a key's own
// __eq__, the old memo's release) and read this proxy again, replacing the
// memo and the field: the read holds what it found, as a def holds a value in
// its frame, and the memo keeps the versions seen with it.
PyObject* read_field(PyObject* self, PyObject* dict, PyObject* (*field)(), PyObject* original_unlazy) {
    unsigned int type_version = 0;
    if (plain_unlazy(self, dict, field(), original_unlazy, type_version) <= 0) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, field());
    if (!value || value == Py_None) return nullptr;
    Py_INCREF(value);  // the read's own
    uint64_t dict_version_seen = dict_version(dict);
    int is_fields = PyDict_Size(dict) == 2 ? PyDict_Contains(dict, name<"module_name">()) : 0;
    if (is_fields == 1) is_fields = PyDict_Contains(dict, name<"_module">());
    if (is_fields < 0) {  // a key's own __eq__ raised: the read ends with it, the memo untouched
        Py_DECREF(value);
        return nullptr;
    }
    ProxyFields& proxy = Proxy::of(self)->fields;
    proxy.memo_dict_version = dict_version_seen;
    proxy.memo_type_version = type_version;
    proxy.memo_dict_is_fields = is_fields == 1;
    Py_INCREF(value);  // the memo's; the old one is released last
    Py_XSETREF(proxy.memo, value);
    return value;
}

// The resolved object stored under the name `field()` gives, a new
// reference, when the fast path may be taken; nullptr otherwise (check
// PyErr_Occurred()). The name is fetched only when the memo does not answer.
PyObject* resolved_field(PyObject* self, PyObject* (*field)(), PyObject* original_unlazy) {
    PyObject* dict = instance_dict(self);
    if (!dict) return nullptr;
    if (PyObject* memo = valid_memo(self, dict)) {
        Py_INCREF(memo);
        return memo;
    }
    // A key's own __eq__ met during a lookup may replace the instance dict:
    // the lookup goes on in this one, so it stays alive until the read ends.
    Py_INCREF(dict);
    PyObject* value = read_field(self, dict, field, original_unlazy);
    Py_DECREF(dict);
    return value;
}

// Every attribute of object and of ModuleType is a dunder name.
bool is_dunder(PyObject* name) {
    return PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' &&
           PyUnicode_READ_CHAR(name, 1) == '_';
}

// getattr(module, name), reading a plain module's dict directly when no
// attribute of the module type can take precedence.
PyObject* module_attr(PyObject* module, PyObject* name) {
    if (PyModule_CheckExact(module) && PyUnicode_CheckExact(name) &&
        (!is_dunder(name) || !_PyType_Lookup(&PyModule_Type, name))) {
        if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name)) {
            Py_INCREF(value);
            return value;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (vtx::stack_exhausted(" while getting an attribute")) return nullptr;  // a module __getattr__ may come back
    return PyObject_GetAttr(module, name);
}

// A resolution may run on a thread the interpreter ends at exit (a daemon
// thread, one whose join() a Ctrl-C broke off), which unwinds its stack
// without the GIL while the interpreter tears its modules down. So what a
// resolution holds lives in vtx::Ref (left to the process's end then), its
// calls keep their arguments on the C stack, and no Python runs inside a
// catch block, where the runtime could not let that unwind out.
using vtx::Ref;

Ref<> import_module(py::handle module_name) {
    Ref<> importlib = Ref<>::steal(PyImport_ImportModule("importlib"));
    Ref<> import = vtx::attr_of(importlib, name<"import_module">());
    return vtx::call(import, {module_name.ptr()});
}

// First resolutions that apply pending assignments take a lock per module
// name, so that one thread applies them and no thread sees the module before
// they are done. It is re-entrant (an assignment may use the proxy it
// completes) and never held across an import. The locks are made on demand
// and kept for the process, as are their names.
PyObject* resolution_locks = nullptr;  // module name -> _thread.RLock

// Held by its user: a name's own __eq__ can make a later name replace its entry.
Ref<> resolution_lock(py::handle module_name) {
    if (PyObject* lock = PyDict_GetItemWithError(resolution_locks, module_name.ptr())) return Ref<>::borrow(lock);
    if (PyErr_Occurred()) throw py::error_already_set();
    Ref<> thread_module = Ref<>::steal(PyImport_ImportModule("_thread"));
    Ref<> lock_type = vtx::attr_of(thread_module, name<"RLock">());
    Ref<> made = vtx::call(lock_type);
    vtx::put(resolution_locks, module_name, made);
    return made;
}

// Lets go of a resolution's lock, once the resolution is over whatever its
// outcome: a failure to do so is reported as unraisable and changes nothing else.
void release(py::handle lock) {
    if (PyObject* released = PyObject_CallMethodNoArgs(lock.ptr(), name<"release">()))
        Py_DECREF(released);
    else
        PyErr_WriteUnraisable(lock.ptr());
}

// `self.<field> = resolved` and `CACHE[key] = resolved`, then the field as
// it reads now.
Ref<> publish(py::handle self, PyObject* field, py::handle key, py::handle resolved) {
    if (PyObject_SetAttr(self.ptr(), field, resolved.ptr()) < 0) throw py::error_already_set();
    Ref<> cache = vtx::global(name<"CACHE">());
    if (PyObject_SetItem(cache.ptr(), key.ptr(), resolved.ptr()) < 0) throw py::error_already_set();
    return vtx::attr_of(self, field);
}

// Proxies whose pending assignments are being applied, each by the thread
// that holds its lock; when an assignment reaches its own proxy again, that
// thread gets the module as it stands (as an import cycle would).
std::vector<PyObject*> resolving;

// Applies the assignments waiting for `module_name` to `module`; the entry
// goes only once all of them succeeded.
void apply_pending(py::handle pending_all, py::handle module_name, py::handle module) {
    Ref<> pending = vtx::item(pending_all, module_name);
    Ref<> pairs = vtx::call_method(pending, name<"items">());
    Ref<py::list> items = vtx::to_list(pairs);  // the one holder of its pairs
    for (py::handle item : items) {
        auto [key, value] = vtx::unpack2(item);
        Ref<> path = std::move(key), assigned = std::move(value);
        Ref<> target = Ref<>::borrow(module.ptr());
        Py_ssize_t last = PyTuple_GET_SIZE(path.ptr()) - 1;
        for (Py_ssize_t i = 0; i < last; ++i) target = vtx::attr_of(target, PyTuple_GET_ITEM(path.ptr(), i));
        if (PyObject_SetAttr(target.ptr(), PyTuple_GET_ITEM(path.ptr(), last), assigned.ptr()) < 0)
            throw py::error_already_set();
    }
    vtx::call_method(pending_all, name<"pop">(), {module_name.ptr(), Py_None});
}

// The part of a first resolution that holds the name's lock.
VTX_CATCHES_FORCED_UNWIND Ref<> resolve_locked(py::handle self, py::handle module_name, py::handle module,
                                               py::handle pending_all) {
    Ref<> current = vtx::attr_of(self, name<"_module">());
    if (!current.is_none()) return current;  // another thread resolved it meanwhile
    if (std::find(resolving.begin(), resolving.end(), self.ptr()) != resolving.end())
        return Ref<>::borrow(module.ptr());

    // A failing assignment is raised, but the proxy resolves all the same and
    // its entry stays pending.
    resolving.push_back(self.ptr());
    Ref<> error;
    try {
        if (vtx::contains(pending_all, module_name)) apply_pending(pending_all, module_name, module);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread the interpreter ends, without the GIL: no Python on its way out
    } catch (...) {
        error = vtx::current_error();
    }
    resolving.erase(std::find(resolving.begin(), resolving.end(), self.ptr()));
    Ref<> published = publish(self, name<"_module">(), module_name, module);
    if (error) vtx::reraise(error);
    return published;
}

VTX_CATCHES_FORCED_UNWIND Ref<> lazy_module_unlazy(py::handle self) {
    Ref<> current = vtx::attr_of(self, name<"_module">());
    if (!current.is_none()) return current;

    Ref<> module_name = vtx::attr_of(self, name<"module_name">());
    Ref<> module = import_module(module_name);  // importlib serialises imports itself
    // Nothing can be pending once the package is imported (lazy_setattr then
    // assigns at once), and an entry goes only after its assignments ran.
    Ref<> pending_all = vtx::global(name<"SETATTR_CACHE">());
    if (!vtx::contains(pending_all, module_name)) return publish(self, name<"_module">(), module_name, module);

    Ref<> lock = resolution_lock(module_name);
    vtx::call_method(lock, name<"acquire">());
    Ref<> resolved, error;
    try {
        resolved = resolve_locked(self, module_name, module, pending_all);
    } catch (abi::__forced_unwind&) {
        throw;  // the lock stays held: letting it go takes the GIL
    } catch (...) {
        error = vtx::current_error();
    }
    release(lock);
    if (error) vtx::reraise(error);
    return resolved;
}

PyObject* lazy_module_forward(PyObject* self, PyObject* item) {
    if (PyObject* module = resolved_field(self, name<"_module">, module_unlazy_descr)) {
        PyObject* result = module_attr(module, item);
        Py_DECREF(module);
        return result;
    }
    if (PyErr_Occurred()) return nullptr;
    PyObject* module = PyObject_CallMethodNoArgs(self, name<"unlazy">());
    if (!module) return nullptr;
    PyObject* result = module_attr(module, item);
    Py_DECREF(module);
    return result;
}

bool same_text(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

bool is_field_name(PyObject* attr) {
    return same_text(attr, name<"_module">()) || same_text(attr, name<"module_name">());
}

// LazyModule's version tag while its class dict is as created: then its only
// attribute that is not a dunder name is `unlazy`.
unsigned int pristine_module_type_version = 0;

bool lazy_module_class_has(PyObject* attr) {
    unsigned int version = lazy_module_type->tp_version_tag;
    if (version != 0 && version == pristine_module_type_version && !is_dunder(attr))
        return same_text(attr, name<"unlazy">());
    return _PyType_Lookup(lazy_module_type, attr) != nullptr;
}

// __getattr__ semantics: only names that ordinary lookup cannot find. A
// plain LazyModule whose dict still holds just its two fields (as when the
// memo was taken) cannot find any other name that its class lacks, so such a
// name is forwarded at once; everything else takes the ordinary lookup first.
PyObject* lazy_module_getattro(PyObject* self, PyObject* attr) {
    if (Py_TYPE(self) == lazy_module_type && PyUnicode_CheckExact(attr) && !is_field_name(attr) &&
        !lazy_module_class_has(attr)) {
        PyObject* dict = instance_dict(self);
        PyObject* module = dict ? valid_memo(self, dict) : nullptr;
        if (module && Proxy::of(self)->fields.memo_dict_is_fields) {
            Py_INCREF(module);
            PyObject* result = module_attr(module, attr);
            Py_DECREF(module);
            return result;
        }
    }
    PyObject* found = _PyObject_GenericGetAttrWithDict(self, attr, nullptr, 1);
    if (found || PyErr_Occurred()) return found;
    return lazy_module_forward(self, attr);
}

// Sets the fields of a new proxy: the text arguments checked, then None for
// the resolved object.
int init_fields(PyObject* self, std::initializer_list<std::pair<PyObject*, PyObject*>> texts, PyObject* resolved) {
    return vtx::guarded(-1, [&] {
        for (auto [field, value] : texts) vtx::check_str(value, PyUnicode_AsUTF8(field));
        for (auto [field, value] : texts)
            if (PyObject_SetAttr(self, field, value) < 0) throw py::error_already_set();
        if (PyObject_SetAttr(self, resolved, Py_None) < 0) throw py::error_already_set();
        return 0;
    });
}

// Binds a call of a method whose parameters `params` begin with self, as
// the def of `Qualname` would; false with the interpreter's TypeError set.
template <vtx::literal Qualname, vtx::literal Params, typename... Call>
bool bound(PyObject** slots, PyObject* self, Call... call) {
    return vtx::guarded(false, [&] {
        static const vtx::Shape& shape = vtx::keep_shape(Qualname.text, Params.text);
        vtx::bind_method(shape, self, call..., slots);
        return true;
    });
}

int lazy_module_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* slots[2];
    if (!bound<"LazyModule.__init__", "(self, /, module_name)">(slots, self, args, kwargs)) return -1;
    return init_fields(self, {{name<"module_name">(), slots[1]}}, name<"_module">());
}

// `unlazy` as a method, over either proxy's resolution.
template <Ref<> (*unlazy)(py::handle), vtx::literal Qualname>
PyObject* unlazy_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* slots[1];
    if (!bound<Qualname, "(self, /)">(slots, self, args, nargs, kwnames)) return nullptr;
    return vtx::guarded<PyObject*>(nullptr, [&] { return unlazy(self).release().ptr(); });
}

PyObject* lazy_module_getattr_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* slots[2];
    if (!bound<"LazyModule.__getattr__", "(self, item, /)">(slots, self, args, nargs, kwnames)) return nullptr;
    return lazy_module_forward(self, slots[1]);
}

// ---------------------------------------------------------------------------
// LazyCallable
// ---------------------------------------------------------------------------

Ref<> lazy_callable_unlazy(py::handle self) {
    Ref<> current = vtx::attr_of(self, name<"_func">());
    if (!current.is_none()) return current;

    Ref<> module_name = vtx::attr_of(self, name<"module_name">());
    Ref<> function_name = vtx::attr_of(self, name<"function_name">());
    Ref<> module = import_module(module_name);
    Ref<> func = vtx::attr_of(module, function_name.ptr());
    Ref<> key = Ref<>::steal(PyTuple_Pack(2, module_name.ptr(), function_name.ptr()));
    return publish(self, name<"_func">(), key, func);
}

// New reference to the callable behind the proxy, importing it if needed.
PyObject* lazy_callable_target(PyObject* self) {
    if (PyObject* func = resolved_field(self, name<"_func">, callable_unlazy_descr)) return func;
    if (PyErr_Occurred()) return nullptr;
    return PyObject_CallMethodNoArgs(self, name<"unlazy">());
}

PyObject* lazy_callable_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (vtx::stack_exhausted(" while calling a Python object")) return nullptr;
    PyObject* func = lazy_callable_target(self);
    if (!func) return nullptr;
    PyObject* result = PyObject_Vectorcall(func, args, nargsf, kwnames);
    Py_DECREF(func);
    return result;
}

PyObject* lazy_callable_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (vtx::stack_exhausted(" while calling a Python object")) return nullptr;
    PyObject* func = lazy_callable_target(self);
    if (!func) return nullptr;
    PyObject* result = PyObject_Call(func, args, kwargs);
    Py_DECREF(func);
    return result;
}

PyObject* lazy_callable_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyType_GenericNew(type, args, kwargs);
    if (self) Proxy::of(self)->vectorcall = lazy_callable_vectorcall;
    return self;
}

int lazy_callable_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* slots[3];
    if (!bound<"LazyCallable.__init__", "(self, /, module_name, function_name)">(slots, self, args, kwargs)) return -1;
    return init_fields(self, {{name<"module_name">(), slots[1]}, {name<"function_name">(), slots[2]}}, name<"_func">());
}

// ---------------------------------------------------------------------------
// The two types
// ---------------------------------------------------------------------------

// `__call__` flagged METH_COEXIST replaces the slot wrapper in the class
// dict, so it carries the documented docstring while the slot stays fast.
PyMethodDef module_methods[] = {
    {"unlazy",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(unlazy_method<lazy_module_unlazy, "LazyModule.unlazy">)),
     METH_FASTCALL | METH_KEYWORDS, "unlazy($self, /)\n--\n\n"},
    {"__getattr__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lazy_module_getattr_method)),
     METH_FASTCALL | METH_KEYWORDS, "__getattr__($self, item, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef callable_methods[] = {
    {"unlazy",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(unlazy_method<lazy_callable_unlazy, "LazyCallable.unlazy">)),
     METH_FASTCALL | METH_KEYWORDS, "unlazy($self, /)\n--\n\n"},
    {"__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lazy_callable_call)),
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, /, *args, **kwargs)\n--\n\nCall the lazily imported function."},
    {nullptr, nullptr, 0, nullptr},
};

// `__init__` is a slot wrapper, as on built-in classes, carrying the
// documented docstring, and the class docstring holds the class's signature:
// inspect reads it from there on every interpreter. (A method descriptor as
// `__init__` breaks inspect.signature of the class on 3.13, which binds it to
// the class itself.)
PyObject* call_init(PyObject* self, PyObject* args, void* init, PyObject* kwargs) {
    if (reinterpret_cast<initproc>(init)(self, args, kwargs) < 0) return nullptr;
    Py_RETURN_NONE;
}

wrapperbase module_init = {"__init__",
                           0,
                           reinterpret_cast<void*>(lazy_module_init),
                           reinterpret_cast<wrapperfunc>(reinterpret_cast<void (*)()>(call_init)),
                           "__init__($self, /, module_name)\n--\n\nLazily imported module.",
                           PyWrapperFlag_KEYWORDS,
                           nullptr};
wrapperbase callable_init = {"__init__",
                             0,
                             reinterpret_cast<void*>(lazy_callable_init),
                             reinterpret_cast<wrapperfunc>(reinterpret_cast<void (*)()>(call_init)),
                             "__init__($self, /, module_name, function_name)\n--\n\nLazily callable function.",
                             PyWrapperFlag_KEYWORDS,
                             nullptr};

// Written into the class dict directly: assigning it as an attribute would
// replace the fast init slot by a generic one.
void set_init(PyTypeObject* type, wrapperbase* init) {
    PyObject* descr = PyDescr_NewWrapper(type, init, init->function);
    if (!descr) throw py::error_already_set();
    int failed = PyDict_SetItemString(type->tp_dict, "__init__", descr);
    Py_DECREF(descr);
    if (failed < 0) throw py::error_already_set();
    PyType_Modified(type);
}

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

Ref<> lazy_module(py::handle module_name) {
    vtx::check_str(module_name, "module_name");
    Ref<> cache = vtx::global(name<"CACHE">());
    if (!vtx::contains(cache, module_name)) {
        Ref<> proxy_type = vtx::global(name<"LazyModule">());
        Ref<> proxy = vtx::call(proxy_type, {module_name.ptr()});
        if (PyObject_SetItem(cache.ptr(), module_name.ptr(), proxy.ptr()) < 0) throw py::error_already_set();
    }
    return vtx::item(cache, module_name);
}

Ref<> lazy_callable(py::handle module_name, py::handle function_name) {
    vtx::check_str(module_name, "module_name");
    vtx::check_str(function_name, "function_name");
    Ref<> cache = vtx::global(name<"CACHE">());
    Ref<> key = Ref<>::steal(PyTuple_Pack(2, module_name.ptr(), function_name.ptr()));
    if (!vtx::contains(cache, key)) {
        Ref<> proxy_type = vtx::global(name<"LazyCallable">());
        Ref<> proxy = vtx::call(proxy_type, {module_name.ptr(), function_name.ptr()});
        if (PyObject_SetItem(cache.ptr(), key.ptr(), proxy.ptr()) < 0) throw py::error_already_set();
    }
    return vtx::item(cache, key);
}

Ref<> lazy_import(py::handle module_name, const py::args& callables) {
    vtx::check_str(module_name, "module_name");
    size_t count = callables.size();
    if (count == 0) {
        Ref<> make_module = vtx::global(name<"lazy_module">());
        return vtx::call(make_module, {module_name.ptr()});
    }
    Ref<> make_callable = vtx::global(name<"lazy_callable">());
    if (count == 1) return vtx::call(make_callable, {module_name.ptr(), PyTuple_GET_ITEM(callables.ptr(), 0)});
    Ref<py::list> result;
    for (py::handle function_name : callables) {
        Ref<> made = vtx::call(make_callable, {module_name.ptr(), function_name.ptr()});
        vtx::append(result, made);
    }
    return result;
}

Ref<> unlazy(py::handle obj) {
    Ref<> module_type = vtx::global(name<"LazyModule">());
    Ref<> callable_type = vtx::global(name<"LazyCallable">());
    Ref<> proxies = Ref<>::steal(PyTuple_Pack(2, module_type.ptr(), callable_type.ptr()));
    if (vtx::is_instance(obj, proxies)) return vtx::call_method(obj, name<"unlazy">());
    return Ref<>::borrow(obj.ptr());
}

void lazy_setattr(py::handle module_with_attrs, py::handle value) {
    vtx::check_str(module_with_attrs, "module_with_attrs");
    Ref<> parts = vtx::call_method(module_with_attrs, name<"split">(), {name<".">()});
    Py_ssize_t size = PyList_GET_SIZE(parts.ptr());
    if (size < 2) return;
    PyObject* package = PyList_GET_ITEM(parts.ptr(), 0);
    Ref<> path = Ref<>::steal(PyList_GetSlice(parts.ptr(), 1, size));
    Py_ssize_t last = size - 2;

    Ref<> sys = vtx::global(name<"sys">());
    Ref<> modules = vtx::attr_of(sys, name<"modules">());
    if (vtx::contains(modules, package)) {
        Ref<> target = vtx::item(modules, package);
        for (Py_ssize_t i = 0; i < last; ++i) target = vtx::attr_of(target, PyList_GET_ITEM(path.ptr(), i));
        if (PyObject_SetAttr(target.ptr(), PyList_GET_ITEM(path.ptr(), last), value.ptr()) < 0)
            throw py::error_already_set();
        return;
    }
    Ref<> pending_all = vtx::global(name<"SETATTR_CACHE">());
    if (!vtx::contains(pending_all, package)) {
        Ref<> fresh = Ref<>::steal(PyDict_New());
        if (PyObject_SetItem(pending_all.ptr(), package, fresh.ptr()) < 0) throw py::error_already_set();
    }
    Ref<> pending = vtx::item(pending_all, package);
    Ref<> key = Ref<>::steal(PyList_AsTuple(path.ptr()));
    if (PyObject_SetItem(pending.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

VTX_MODULE(lazy, m) {
    vtx::bind_module(m);

    resolution_locks = PyDict_New();
    if (!resolution_locks) throw py::error_already_set();

    m.attr("sys") = vtx::import("sys");
    m.attr("__all__") = vtx::texts({"lazy_import", "lazy_setattr", "unlazy"});
    m.attr("CACHE") = Ref<py::dict>();
    m.attr("SETATTR_CACHE") = Ref<py::dict>();

    vtx::def(m, "lazy_import", "(module_name, *callables)", "Lazily import a module.", &lazy_import,
             py::arg("module_name"));
    vtx::def(m, "lazy_module", "(module_name)", "Lazily import a module.", &lazy_module, py::arg("module_name"));
    vtx::def(m, "lazy_callable", "(module_name, function_name)", "Lazily import a function.", &lazy_callable,
             py::arg("module_name"), py::arg("function_name"));
    vtx::def(m, "unlazy", "(obj)", "Get the underlying object of a lazy import.", &unlazy, py::arg("obj"));
    vtx::def(m, "lazy_setattr", "(module_with_attrs, value)", "Lazily set an attribute on a LazyModule.", &lazy_setattr,
             py::arg("module_with_attrs"), py::arg("value"));

    constexpr unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    lazy_module_type = vtx::make_type<ProxyFields>(
        "vantorix.core.lazy.LazyModule", flags,
        {{Py_tp_doc, const_cast<char*>("LazyModule(module_name)\n--\n\nA class to lazily import modules.")},
         {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
         {Py_tp_init, reinterpret_cast<void*>(lazy_module_init)},
         {Py_tp_getattro, reinterpret_cast<void*>(lazy_module_getattro)},
         {Py_tp_methods, module_methods}});
    // The getattro slot stands for __getattr__ only: a subclass must still see
    // object's __getattribute__, so the slot's own wrapper leaves the class dict
    // (written directly, which keeps the fast slot in place).
    if (PyDict_DelItemString(lazy_module_type->tp_dict, "__getattribute__") < 0) throw py::error_already_set();
    set_init(lazy_module_type, &module_init);
    lazy_callable_type = vtx::make_type<ProxyFields>(
        "vantorix.core.lazy.LazyCallable", flags | Py_TPFLAGS_HAVE_VECTORCALL,
        {{Py_tp_doc,
          const_cast<char*>("LazyCallable(module_name, function_name)\n--\n\nA class to lazily call a function.")},
         {Py_tp_new, reinterpret_cast<void*>(lazy_callable_new)},
         {Py_tp_init, reinterpret_cast<void*>(lazy_callable_init)},
         {Py_tp_call, reinterpret_cast<void*>(lazy_callable_call)},
         {Py_tp_methods, callable_methods}});
    set_init(lazy_callable_type, &callable_init);
    module_unlazy_descr = _PyType_Lookup(lazy_module_type, name<"unlazy">());  // also assigns a version tag
    pristine_module_type_version = lazy_module_type->tp_version_tag;
    callable_unlazy_descr = _PyType_Lookup(lazy_callable_type, name<"unlazy">());
    object_getattribute = _PyType_Lookup(&PyBaseObject_Type, name<"__getattribute__">());
    m.attr("LazyModule") = py::handle(reinterpret_cast<PyObject*>(lazy_module_type));
    m.attr("LazyCallable") = py::handle(reinterpret_cast<PyObject*>(lazy_callable_type));
}
