// The records and classes made at import: data classes, the stated
// signature of a class with a C++ __init__, and TessalyLayer's text form.

#include "spatiora/spatiora.hpp"

namespace spatiora {

py::str tessaly_layer_repr(py::object self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::dict attrs = py::reinterpret_steal<py::dict>(dict);
    py::list texts;
    for (auto item : attrs) {
        py::str value = PyFloat_Check(item.second.ptr()) ? format(item.second, "5.3") : py::repr(item.second);
        texts.append(py::str(item.first) + py::str("=") + value);
    }
    py::object name = py::type::handle_of(self).attr("__name__");
    return py::str(name) + py::str("(") + py::str(", ").attr("join")(texts) + py::str(")");
}

py::object tessaly_layer_str(py::object self) {
    py::object text = self.attr("__repr__")();
    if (!text.is_none() && !PyUnicode_Check(text.ptr()))
        vtx::raise(PyExc_TypeError, "Expected str, got " + vtx::type_name(text));
    return text;
}

py::object make_record(py::module_& m, const char* name, py::tuple bases, const char* doc,
                       const std::vector<FieldSpec>& fields, bool kw_only) {
    py::dict ns;
    ns["__module__"] = kModuleName;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    py::dict annotations;
    py::object field = m.attr("field");
    for (const FieldSpec& f : fields) {
        annotations[f.name] = f.annotation;
        if (f.default_factory)
            ns[f.name] = field("default_factory"_a = f.default_factory);
        else if (f.default_value)
            ns[f.name] = f.default_value;
    }
    ns["__annotations__"] = annotations;
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
    py::object dataclass = m.attr("dataclass");
    return kw_only ? dataclass("kw_only"_a = true)(cls) : dataclass(cls);
}

namespace {

// inspect does not look into a C++ __init__ for a class's signature, so the
// class states it (without `self`) for as long as a class initialises through
// that __init__; for a subclass with an __init__ of its own it gives None and
// inspect reads that one.
struct InitSignature {
    PyObject* init;
    PyObject* signature;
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
        py::handle cls = owner ? owner : reinterpret_cast<PyObject*>(Py_TYPE(instance));
        py::object init = cls.attr("__init__");
        PyObject* result = init.ptr() == f.init ? f.signature : Py_None;
        Py_INCREF(result);
        return result;
    });
}

PyTypeObject* init_signature_type = nullptr;

}  // namespace

void state_signature(py::object& cls) {
    if (!init_signature_type)
        init_signature_type = vtx::make_type<InitSignature>(
            "vantorix.core.spatiora.init_signature", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            {{Py_tp_descr_get, reinterpret_cast<void*>(init_signature_get)}});
    py::object init = cls.attr("__init__");
    py::object sig = py::module_::import("inspect").attr("signature")(init);
    py::list params = py::list(sig.attr("parameters").attr("values")());
    params.attr("pop")(0);
    py::object descriptor = py::reinterpret_steal<py::object>(PyType_GenericAlloc(init_signature_type, 0));
    if (!descriptor) throw py::error_already_set();
    InitSignature& f = vtx::Instance<InitSignature>::of(descriptor.ptr())->fields;
    f.init = init.release().ptr();
    f.signature = py::object(sig.attr("replace")("parameters"_a = params)).release().ptr();
    cls.attr("__signature__") = descriptor;
}

py::object empty_matrices() { return vtx::global<"np">().attr("array")(py::list(), "dtype"_a = "float32"); }
}  // namespace spatiora
