// The records and classes made at import: data classes, the stated
// signature of a class with a C++ __init__, and TessalyLayer's text form.

#include "spatiora/spatiora.hpp"

namespace spatiora {

// Joins the instance's __dict__ items, in insertion order, into "ClassName(key=value, ...)".
// Floats are formatted with the spec "5.3" and everything else with repr, so 0.12345 shows as
// 0.123 and a string shows with its quotes.
PyObject* tessaly_layer_repr(py::handle self) {
    Ref<py::dict> attrs = Ref<py::dict>::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    Ref<py::list> texts;
    for (auto item : attrs) {
        Ref<py::str> value = PyFloat_Check(item.second.ptr()) ? format(item.second, "5.3") : vtx::repr_of(item.second);
        append(texts, vtx::concat(item.first, "=", value));
    }
    // The name is taken from the runtime type, so a subclass shows its own name rather than the
    // base's.
    Ref<> name = vtx::attr<"__name__">(type_of(self));
    Ref<py::str> joined = Ref<py::str>::steal(PyUnicode_Join(vtx::name<", ">(), texts.ptr()));
    return handed(vtx::concat(name, "(", joined, ")"));
}

// The instance's own __repr__ is called through method lookup, so a subclass that overrides
// __repr__ changes str too. A None result passes through, and any other non-str raises TypeError.
PyObject* tessaly_layer_str(py::handle self) {
    Ref<> text = vtx::call_method(self, vtx::name<"__repr__">());
    if (!text.is_none() && !PyUnicode_Check(text.ptr()))
        vtx::raise(PyExc_TypeError, "Expected str, got " + vtx::type_name(text));
    return handed(text);
}

// Builds a class with type(name, bases, ns), then applies the module's dataclass to it, or
// dataclass(kw_only=True) when kw_only is set. Without kw_only, a field without a default may not
// follow one with a default, or dataclass raises.
PyObject* make_record(py::module_& m, const char* name, py::handle bases, const char* doc,
                      const std::vector<FieldSpec>& fields, bool kw_only) {
    Ref<py::dict> ns;
    put<"__module__">(ns, vtx::text(kModuleName));
    put<"__qualname__">(ns, vtx::text(name));
    put<"__doc__">(ns, vtx::text(doc));
    Ref<py::dict> annotations;
    // Both `field` and `dataclass` are looked up on m, so the module must already expose them when
    // this runs.
    Ref<> field = vtx::attr<"field">(m);
    for (const FieldSpec& f : fields) {
        Ref<> key = vtx::text(f.name);
        set_item(annotations, key, vtx::text(f.annotation));
        // A default_factory wins over a default_value. A field with neither gets only its
        // annotation, so it becomes a required argument. Annotations are stored as strings and are
        // never evaluated here.
        if (f.default_factory)
            set_item(ns, key, vtx::call(field, {f.default_factory.ptr()}, vtx::kwnames<"default_factory">()));
        else if (f.default_value)
            set_item(ns, key, f.default_value);
    }
    put<"__annotations__">(ns, annotations);
    Ref<> type_name = vtx::text(name);
    Ref<> cls = vtx::call(reinterpret_cast<PyObject*>(&PyType_Type), {type_name.ptr(), bases.ptr(), ns.ptr()});
    Ref<> dataclass = vtx::attr<"dataclass">(m);
    if (!kw_only) return handed(vtx::call(dataclass, {cls.ptr()}));
    Ref<> decorator = vtx::call(dataclass, {Py_True}, vtx::kwnames<"kw_only">());
    return handed(vtx::call(decorator, {cls.ptr()}));
}

namespace {

// inspect does not look into a C++ __init__ for a class's signature, so the
// class states it (without `self`) for as long as a class initialises through
// that __init__; for a subclass with an __init__ of its own it gives None and
// inspect reads that one.
struct InitSignature {
    // A strong reference to the __init__ the signature was read from. It is compared by identity
    // on every lookup.
    PyObject* init;
    // The signature of that __init__ with its first parameter removed.
    PyObject* signature;
    // Lets the collector see and break cycles that run from the class to this descriptor and back
    // through its __init__.
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(init);
        Py_VISIT(signature);
        return 0;
    }
    void clear() {
        Py_CLEAR(init);
        Py_CLEAR(signature);
    }
};

PyObject* init_signature_get(PyObject* self, PyObject* instance, PyObject* owner) {
    return vtx::guarded(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        InitSignature& f = vtx::Instance<InitSignature>::of(self)->fields;
        // When no owner is passed, the instance's type stands in for it.
        py::handle cls = owner ? owner : reinterpret_cast<PyObject*>(Py_TYPE(instance));
        Ref<> init = vtx::attr<"__init__">(cls);
        // The class's __init__ still being the stored object means the class initialises through
        // it. Any other __init__ gives None, and both branches return a new reference.
        PyObject* result = init.ptr() == f.init ? f.signature : Py_None;
        Py_INCREF(result);
        return result;
    });
}

// Created on the first call of state_signature and shared by every class that states a signature.
PyTypeObject* init_signature_type = nullptr;

}  // namespace

void state_signature(py::object& cls) {
    if (!init_signature_type)
        init_signature_type = vtx::make_type<InitSignature>(
            "vantorix.core.spatiora.init_signature", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            {{Py_tp_descr_get, reinterpret_cast<void*>(init_signature_get)}});
    Ref<> init = vtx::attr<"__init__">(cls);
    Ref<> signature_of = vtx::from_import("inspect", "signature");
    // inspect.signature raises when it cannot read the __init__, and pop(0) raises IndexError on
    // an empty parameter list.
    Ref<> sig = vtx::call(signature_of, {init.ptr()});
    Ref<py::list> params = vtx::to_list(vtx::call_method(vtx::attr<"parameters">(sig), vtx::name<"values">()));
    vtx::call_method(params, vtx::name<"pop">(), {int_of(0).ptr()});
    // The allocation zero-fills the descriptor, so both fields stay null until they are set below,
    // which Py_VISIT and Py_CLEAR both accept.
    Ref<> descriptor = vtx::steal(PyType_GenericAlloc(init_signature_type, 0));
    Ref<> stated = vtx::call_method(sig, vtx::name<"replace">(), {params.ptr()}, vtx::kwnames<"parameters">());
    InitSignature& f = vtx::Instance<InitSignature>::of(descriptor.ptr())->fields;
    // release hands both references over to the descriptor, which drops them in clear.
    f.init = init.release().ptr();
    f.signature = stated.release().ptr();
    cls.attr("__signature__") = descriptor;
}

PyObject* empty_matrices() {
    Ref<py::list> none_yet;
    // np.array([], dtype=float32): a float32 array of shape (0,).
    return handed(vtx::call_method(vtx::global<"np">(), vtx::name<"array">(), {none_yet.ptr(), vtx::name<"float32">()},
                                   vtx::kwnames<"dtype">()));
}
}  // namespace spatiora
