// Support layer: Heap types written in C (hot proxies, function-like wrappers).
// Part of vtx.hpp (include that); everything here has internal linkage.
#pragma once

#include "support/binding.hpp"

#include <structmember.h>

namespace vtx {
namespace {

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
    Ref<py::str> bare(dot ? dot + 1 : qualified_name);
    if (PyObject_SetAttrString(type, "__name__", bare.ptr()) < 0) throw py::error_already_set();
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    for (const char* offset : {"__dictoffset__", "__weaklistoffset__", "__vectorcalloffset__"}) {
        Ref<py::str> key(offset);
        int present = PyDict_Contains(dict, key.ptr());
        if (present < 0 || (present && PyDict_DelItem(dict, key.ptr()) < 0)) throw py::error_already_set();
    }
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    return reinterpret_cast<PyTypeObject*>(owner.release().ptr());
}

}  // namespace
}  // namespace vtx
