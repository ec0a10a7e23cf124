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

#include <structmember.h>

#include <cstring>

namespace {

namespace py = pybind11;

struct Proxy {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakrefs;
    vectorcallfunc vectorcall;  // LazyCallable only
    // Memo of the last fast-path lookup of the resolved object: valid while
    // neither the instance dict nor the class changed since, which the
    // interpreter's version tags tell (a dict's tag is bumped by every
    // mutation and unique across dicts; a class's is reset by any change).
    PyObject* memo;
    uint64_t memo_dict_version;
    unsigned int memo_type_version;
    bool memo_dict_is_fields;  // the dict held exactly module_name and _module
};

// Dict version tags exist up to CPython 3.13; later versions take the lookups.
#if PY_VERSION_HEX < 0x030E0000
#define VTX_LAZY_MEMO 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#pragma GCC diagnostic pop
#endif

// Interned attribute names and the two types, created once at import and
// kept for the life of the process.
struct Names {
    PyObject* module_name;
    PyObject* function_name;
    PyObject* _module;
    PyObject* _func;
    PyObject* unlazy;
};
Names names;
PyTypeObject* lazy_module_type = nullptr;
PyTypeObject* lazy_callable_type = nullptr;
PyObject* module_unlazy_descr = nullptr;    // LazyModule.unlazy as created
PyObject* callable_unlazy_descr = nullptr;  // LazyCallable.unlazy as created

// Run C++ code inside a C slot: no C++ exception may cross into the interpreter.
template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
    return failure;
}

// Subclasses keep the dict slot of the base layout, so this is every proxy's
// instance dict (nullptr until the first attribute is set).
PyObject* instance_dict(PyObject* self) { return reinterpret_cast<Proxy*>(self)->dict; }

// True when `self.unlazy` would find the method this module defined, so the
// stored field can be read without going through the method call.
bool plain_unlazy(PyObject* self, PyObject* dict, PyObject* original) {
    if (_PyType_Lookup(Py_TYPE(self), names.unlazy) != original) return false;
    return !dict || !PyDict_GetItemWithError(dict, names.unlazy);
}

#ifdef VTX_LAZY_MEMO
// The memo, when neither the instance dict nor the class changed since it was taken.
PyObject* valid_memo(PyObject* self, PyObject* dict) {
    Proxy* proxy = reinterpret_cast<Proxy*>(self);
    unsigned int type_version = Py_TYPE(self)->tp_version_tag;
    if (proxy->memo && type_version != 0 && type_version == proxy->memo_type_version &&
        dict_version(dict) == proxy->memo_dict_version)
        return proxy->memo;
    return nullptr;
}

bool dict_has(PyObject* dict, PyObject* key) { return PyDict_Contains(dict, key) == 1; }
#endif

// The resolved object stored under `field`, borrowed, when the fast path may
// be taken; nullptr otherwise (check PyErr_Occurred()).
PyObject* resolved_field(PyObject* self, PyObject* field, PyObject* original_unlazy) {
    PyObject* dict = instance_dict(self);
    if (!dict) return nullptr;
#ifdef VTX_LAZY_MEMO
    if (PyObject* memo = valid_memo(self, dict)) return memo;
#endif
    if (!plain_unlazy(self, dict, original_unlazy)) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, field);
    if (!value || value == Py_None) return nullptr;
#ifdef VTX_LAZY_MEMO
    // plain_unlazy looked the class up, so its version tag is current
    Proxy* proxy = reinterpret_cast<Proxy*>(self);
    Py_INCREF(value);
    Py_XSETREF(proxy->memo, value);
    proxy->memo_dict_version = dict_version(dict);
    proxy->memo_type_version = Py_TYPE(self)->tp_version_tag;
    proxy->memo_dict_is_fields = PyDict_GET_SIZE(dict) == 2 && dict_has(dict, names.module_name) &&
                                 dict_has(dict, names._module);
#endif
    return value;
}

// Every attribute of object and of ModuleType is a dunder name.
bool is_dunder(PyObject* name) {
    return PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_';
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
    return PyObject_GetAttr(module, name);
}

py::object module_global(const char* name) { return vtx::global(name); }

py::object import_module(py::handle module_name) {
    return py::module_::import("importlib").attr("import_module")(module_name);
}

// ---------------------------------------------------------------------------
// LazyModule
// ---------------------------------------------------------------------------

py::object lazy_module_unlazy(py::handle self) {
    py::object current = self.attr(names._module);
    if (!current.is_none()) return current;

    py::object module_name = self.attr(names.module_name);
    py::object module = import_module(module_name);
    self.attr(names._module) = module;
    module_global("CACHE")[module_name] = module;

    py::object pending_all = module_global("SETATTR_CACHE");
    if (pending_all.contains(module_name)) {
        py::object pending = pending_all[module_name];
        for (auto item : py::list(pending.attr("items")())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::tuple path = py::reinterpret_borrow<py::tuple>(pair[0]);
            py::object target = module;
            Py_ssize_t last = PyTuple_GET_SIZE(path.ptr()) - 1;
            for (Py_ssize_t i = 0; i < last; ++i) target = target.attr(path[i]);
            py::setattr(target, path[last], pair[1]);
        }
        pending_all.attr("__delitem__")(module_name);
    }
    return self.attr(names._module);
}

PyObject* lazy_module_forward(PyObject* self, PyObject* item) {
    if (PyObject* module = resolved_field(self, names._module, module_unlazy_descr)) {
        Py_INCREF(module);
        PyObject* result = module_attr(module, item);
        Py_DECREF(module);
        return result;
    }
    if (PyErr_Occurred()) return nullptr;
    PyObject* module = PyObject_CallMethodNoArgs(self, names.unlazy);
    if (!module) return nullptr;
    PyObject* result = module_attr(module, item);
    Py_DECREF(module);
    return result;
}

bool same_text(PyObject* a, PyObject* b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

bool is_field_name(PyObject* name) { return same_text(name, names._module) || same_text(name, names.module_name); }

// LazyModule's version tag while its class dict is as created: then its only
// attribute that is not a dunder name is `unlazy`.
unsigned int pristine_module_type_version = 0;

bool lazy_module_class_has(PyObject* name) {
    unsigned int version = lazy_module_type->tp_version_tag;
    if (version != 0 && version == pristine_module_type_version && !is_dunder(name))
        return same_text(name, names.unlazy);
    return _PyType_Lookup(lazy_module_type, name) != nullptr;
}

// __getattr__ semantics: only names that ordinary lookup cannot find. A
// plain LazyModule whose dict still holds just its two fields (as when the
// memo was taken) cannot find any other name that its class lacks, so such a
// name is forwarded at once; everything else takes the ordinary lookup first.
PyObject* lazy_module_getattro(PyObject* self, PyObject* name) {
#ifdef VTX_LAZY_MEMO
    if (Py_TYPE(self) == lazy_module_type && PyUnicode_CheckExact(name) && !is_field_name(name) &&
        !lazy_module_class_has(name)) {
        PyObject* dict = instance_dict(self);
        PyObject* module = dict ? valid_memo(self, dict) : nullptr;
        if (module && reinterpret_cast<Proxy*>(self)->memo_dict_is_fields) {
            Py_INCREF(module);
            PyObject* result = module_attr(module, name);
            Py_DECREF(module);
            return result;
        }
    }
#endif
    PyObject* found = _PyObject_GenericGetAttrWithDict(self, name, nullptr, 1);
    if (found || PyErr_Occurred()) return found;
    return lazy_module_forward(self, name);
}

int lazy_module_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"module_name", nullptr};
    PyObject* module_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__init__", const_cast<char**>(kwlist), &module_name)) return -1;
    return guarded(-1, [&] {
        vtx::check_str(module_name, "module_name");
        if (PyObject_SetAttr(self, names.module_name, module_name) < 0) throw py::error_already_set();
        if (PyObject_SetAttr(self, names._module, Py_None) < 0) throw py::error_already_set();
        return 0;
    });
}

PyObject* lazy_module_init_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (lazy_module_init(self, args, kwargs) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* lazy_module_unlazy_method(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] { return lazy_module_unlazy(self).release().ptr(); });
}

PyObject* lazy_module_getattr_method(PyObject* self, PyObject* item) { return lazy_module_forward(self, item); }

// ---------------------------------------------------------------------------
// LazyCallable
// ---------------------------------------------------------------------------

py::object lazy_callable_unlazy(py::handle self) {
    py::object current = self.attr(names._func);
    if (!current.is_none()) return current;

    py::object module_name = self.attr(names.module_name);
    py::object function_name = self.attr(names.function_name);
    py::object func = py::getattr(import_module(module_name), function_name);
    self.attr(names._func) = func;
    module_global("CACHE")[py::make_tuple(module_name, function_name)] = func;
    return self.attr(names._func);
}

// New reference to the callable behind the proxy, importing it if needed.
PyObject* lazy_callable_target(PyObject* self) {
    if (PyObject* func = resolved_field(self, names._func, callable_unlazy_descr)) {
        Py_INCREF(func);
        return func;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyObject_CallMethodNoArgs(self, names.unlazy);
}

PyObject* lazy_callable_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* func = lazy_callable_target(self);
    if (!func) return nullptr;
    PyObject* result = PyObject_Vectorcall(func, args, nargsf, kwnames);
    Py_DECREF(func);
    return result;
}

PyObject* lazy_callable_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* func = lazy_callable_target(self);
    if (!func) return nullptr;
    PyObject* result = PyObject_Call(func, args, kwargs);
    Py_DECREF(func);
    return result;
}

PyObject* lazy_callable_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyType_GenericNew(type, args, kwargs);
    if (self) reinterpret_cast<Proxy*>(self)->vectorcall = lazy_callable_vectorcall;
    return self;
}

int lazy_callable_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"module_name", "function_name", nullptr};
    PyObject* module_name = nullptr;
    PyObject* function_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__init__", const_cast<char**>(kwlist), &module_name,
                                     &function_name))
        return -1;
    return guarded(-1, [&] {
        vtx::check_str(module_name, "module_name");
        vtx::check_str(function_name, "function_name");
        if (PyObject_SetAttr(self, names.module_name, module_name) < 0) throw py::error_already_set();
        if (PyObject_SetAttr(self, names.function_name, function_name) < 0) throw py::error_already_set();
        if (PyObject_SetAttr(self, names._func, Py_None) < 0) throw py::error_already_set();
        return 0;
    });
}

PyObject* lazy_callable_init_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (lazy_callable_init(self, args, kwargs) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* lazy_callable_unlazy_method(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] { return lazy_callable_unlazy(self).release().ptr(); });
}

// ---------------------------------------------------------------------------
// Object protocol shared by both proxies (instance dict, weak references, GC)
// ---------------------------------------------------------------------------

int proxy_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<Proxy*>(self)->dict);
    Py_VISIT(reinterpret_cast<Proxy*>(self)->memo);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int proxy_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Proxy*>(self)->dict);
    Py_CLEAR(reinterpret_cast<Proxy*>(self)->memo);
    return 0;
}

void proxy_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<Proxy*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
    proxy_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef module_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Proxy, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Proxy, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef callable_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Proxy, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Proxy, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Proxy, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// What a Python class gives its instances: the first weak reference, or None.
PyObject* proxy_get_weakref(PyObject* self, void*) {
    PyObject* first = reinterpret_cast<Proxy*>(self)->weakrefs;
    if (!first) first = Py_None;
    Py_INCREF(first);
    return first;
}

PyGetSetDef proxy_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__weakref__", proxy_get_weakref, nullptr, const_cast<char*>("list of weak references to the object (if defined)"),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Methods flagged METH_COEXIST replace the slot wrappers in the class dict,
// so `__init__` and `__call__` carry the documented docstrings while the
// slots stay fast.
PyMethodDef module_methods[] = {
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lazy_module_init_method)),
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__init__($self, /, module_name)\n--\n\nLazily imported module."},
    {"unlazy", lazy_module_unlazy_method, METH_NOARGS, "unlazy($self, /)\n--\n\n"},
    {"__getattr__", lazy_module_getattr_method, METH_O, "__getattr__($self, item, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef callable_methods[] = {
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lazy_callable_init_method)),
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__init__($self, /, module_name, function_name)\n--\n\nLazily callable function."},
    {"unlazy", lazy_callable_unlazy_method, METH_NOARGS, "unlazy($self, /)\n--\n\n"},
    {"__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lazy_callable_call)),
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__call__($self, /, *args, **kwargs)\n--\n\nCall the lazily imported function."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot module_slots[] = {
    {Py_tp_doc, const_cast<char*>("A class to lazily import modules.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(lazy_module_init)},
    {Py_tp_getattro, reinterpret_cast<void*>(lazy_module_getattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(proxy_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(proxy_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(proxy_dealloc)},
    {Py_tp_members, module_members},
    {Py_tp_getset, proxy_getset},
    {Py_tp_methods, module_methods},
    {0, nullptr},
};

PyType_Slot callable_slots[] = {
    {Py_tp_doc, const_cast<char*>("A class to lazily call a function.")},
    {Py_tp_new, reinterpret_cast<void*>(lazy_callable_new)},
    {Py_tp_init, reinterpret_cast<void*>(lazy_callable_init)},
    {Py_tp_call, reinterpret_cast<void*>(lazy_callable_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(proxy_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(proxy_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(proxy_dealloc)},
    {Py_tp_members, callable_members},
    {Py_tp_getset, proxy_getset},
    {Py_tp_methods, callable_methods},
    {0, nullptr},
};

PyType_Spec module_spec = {"vantorix.core.lazy.LazyModule", sizeof(Proxy), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, module_slots};
PyType_Spec callable_spec = {
    "vantorix.core.lazy.LazyCallable", sizeof(Proxy), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL, callable_slots};

PyTypeObject* make_type(PyType_Spec* spec) {
    PyObject* type = PyType_FromSpec(spec);
    if (!type) throw py::error_already_set();
    // Setting __name__ again makes tp_name the bare name, so that messages name
    // the class as Python would ("'LazyModule' object is not callable").
    PyObject* bare = PyUnicode_FromString(std::strrchr(spec->name, '.') + 1);
    if (!bare || PyObject_SetAttrString(type, "__name__", bare) < 0) throw py::error_already_set();
    Py_DECREF(bare);
    return reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
}

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

py::object lazy_module(py::object module_name) {
    vtx::check_str(module_name, "module_name");
    py::object cache = module_global("CACHE");
    if (!cache.contains(module_name)) cache[module_name] = module_global("LazyModule")(module_name);
    return cache[module_name];
}

py::object lazy_callable(py::object module_name, py::object function_name) {
    vtx::check_str(module_name, "module_name");
    vtx::check_str(function_name, "function_name");
    py::object cache = module_global("CACHE");
    py::tuple key = py::make_tuple(module_name, function_name);
    if (!cache.contains(key)) cache[key] = module_global("LazyCallable")(module_name, function_name);
    return cache[key];
}

py::object lazy_import(py::object module_name, py::args callables) {
    vtx::check_str(module_name, "module_name");
    size_t count = callables.size();
    if (count == 0) return module_global("lazy_module")(module_name);
    py::object make_callable = module_global("lazy_callable");
    if (count == 1) return make_callable(module_name, callables[0]);
    py::list result;
    for (auto name : callables) result.append(make_callable(module_name, name));
    return result;
}

py::object unlazy(py::object obj) {
    py::tuple proxies = py::make_tuple(module_global("LazyModule"), module_global("LazyCallable"));
    if (py::isinstance(obj, proxies)) return obj.attr("unlazy")();
    return obj;
}

void lazy_setattr(py::object module_with_attrs, py::object value) {
    vtx::check_str(module_with_attrs, "module_with_attrs");
    py::list parts = module_with_attrs.attr("split")(".");
    if (parts.size() < 2) return;
    py::object package = parts[0];
    py::list path = parts[py::slice(1, static_cast<Py_ssize_t>(parts.size()), 1)];
    size_t last = path.size() - 1;

    py::object modules = module_global("sys").attr("modules");
    if (modules.contains(package)) {
        py::object target = modules[package];
        for (size_t i = 0; i < last; ++i) target = py::getattr(target, path[i]);
        py::setattr(target, path[last], value);
        return;
    }
    py::object pending_all = module_global("SETATTR_CACHE");
    if (!pending_all.contains(package)) pending_all[package] = py::dict();
    pending_all[package][py::tuple(path)] = value;
}

}  // namespace

VTX_MODULE(lazy, m) {
    vtx::bind_module(m);

    names = {intern("module_name"), intern("function_name"), intern("_module"), intern("_func"), intern("unlazy")};

    m.attr("sys") = py::module_::import("sys");
    m.attr("__all__") = py::list(py::make_tuple("lazy_import", "lazy_setattr", "unlazy"));
    m.attr("CACHE") = py::dict();
    m.attr("SETATTR_CACHE") = py::dict();

    vtx::def(m, "lazy_import", "(module_name, *callables)", "Lazily import a module.", &lazy_import,
             py::arg("module_name"));
    vtx::def(m, "lazy_module", "(module_name)", "Lazily import a module.", &lazy_module, py::arg("module_name"));
    vtx::def(m, "lazy_callable", "(module_name, function_name)", "Lazily import a function.", &lazy_callable,
             py::arg("module_name"), py::arg("function_name"));
    vtx::def(m, "unlazy", "(obj)", "Get the underlying object of a lazy import.", &unlazy, py::arg("obj"));
    vtx::def(m, "lazy_setattr", "(module_with_attrs, value)", "Lazily set an attribute on a LazyModule.",
             &lazy_setattr, py::arg("module_with_attrs"), py::arg("value"));

    lazy_module_type = make_type(&module_spec);
    // The getattro slot stands for __getattr__ only: a subclass must still see
    // object's __getattribute__, so the slot's own wrapper leaves the class dict
    // (written directly, which keeps the fast slot in place).
    if (PyDict_DelItemString(lazy_module_type->tp_dict, "__getattribute__") < 0) throw py::error_already_set();
    PyType_Modified(lazy_module_type);
    lazy_callable_type = make_type(&callable_spec);
    // The vectorcall offset is a layout detail, not a class attribute.
    if (PyDict_DelItemString(lazy_callable_type->tp_dict, "__vectorcalloffset__") < 0) throw py::error_already_set();
    PyType_Modified(lazy_callable_type);
    module_unlazy_descr = _PyType_Lookup(lazy_module_type, names.unlazy);  // also assigns a version tag
    pristine_module_type_version = lazy_module_type->tp_version_tag;
    callable_unlazy_descr = _PyType_Lookup(lazy_callable_type, names.unlazy);
    m.attr("LazyModule") = py::handle(reinterpret_cast<PyObject*>(lazy_module_type));
    m.attr("LazyCallable") = py::handle(reinterpret_cast<PyObject*>(lazy_callable_type));
}
