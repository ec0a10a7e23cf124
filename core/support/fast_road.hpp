// A module's fast road: plain C++ that stands in for Python-level steps the
// module would otherwise take through its names (stages, records, methods of
// its classes, library bindings). The module lists those names once, at the
// end of its body; the fast road is taken only while every one of them still
// holds the object it held then, so a replaced name sends the module down the
// step-by-step road, which uses the replacement.
//
// Declare only names the fast road itself does not use the way the
// step-by-step road does: then a replacement that records its use proves
// which road was taken (the test over `_FAST_ROAD` relies on it).
#pragma once

#include "support/vtx.hpp"

#include <string_view>

namespace vtx {

// A declared name split at its dots, with the object it held when declared.
struct RoadName {
    std::vector<PyObject*> parts;  // interned, kept for the process
    PyObject* original;            // strong reference: its address cannot be reused
};

namespace {

// The names this module declared (null before it declares), kept for the
// process; one list for all the source files of the module (ModuleState).
inline std::vector<RoadName>*& fast_road_slot() { return module_state.fast_road; }

// What `name` holds now, read from the module dict `dict`; empty when absent.
// Past the first part, a class is read as an attribute lookup finds the entry,
// through its MRO and without calling descriptors (so a patched method,
// staticmethod or classmethod is seen); anything else through getattr.
inline Ref<> road_value(PyObject* dict, const RoadName& name) {
    Ref<> value = Ref<>::borrow(dict_get(dict, name.parts[0]));  // the lookups may run Python
    for (size_t i = 1; value && i < name.parts.size(); ++i) {
        if (PyType_Check(value.ptr()))
            value = py::reinterpret_borrow<py::object>(
                _PyType_Lookup(reinterpret_cast<PyTypeObject*>(value.ptr()), name.parts[i]));
        else
            value = getattr_or(value, name.parts[i], py::handle());
    }
    return value;
}

// Declares, last in the module body, the names the fast road stands in for:
// module attributes ("_parse_value", "Subckt", "np") and attributes of what
// they hold ("ParseGDS.to_viewer", "ast.parse"). Each is looked up now; a
// missing one fails the import. A dotted name's owner is read here, so it must
// not be a lazy proxy (that would import its module with this one). Binds
// `_FAST_ROAD`, the names in the order given.
inline void declare_fast_road(py::module_& m, std::initializer_list<const char*> names) {
    auto* declared = new std::vector<RoadName>();
    Ref<py::tuple> listed = Ref<py::tuple>::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t k = 0;
    for (const char* name : names) {
        RoadName entry{{}, nullptr};
        for (std::string_view rest(name);;) {
            size_t dot = rest.find('.');
            entry.parts.push_back(intern(std::string(rest.substr(0, dot)).c_str()));
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        py::object value = road_value(PyModule_GetDict(m.ptr()), entry);
        if (!value) raise(PyExc_RuntimeError, std::string("fast road: the module has no ") + name);
        entry.original = value.release().ptr();
        declared->push_back(std::move(entry));
        PyTuple_SET_ITEM(listed.ptr(), k++, py::str(name).release().ptr());
    }
    fast_road_slot() = declared;
    m.attr("_FAST_ROAD") = listed;
}

// Whether the fast road may run: every declared name, read from the module
// the functions read (see current_module), is still its original. False when
// nothing was declared.
inline bool fast_road() {
    const std::vector<RoadName>* names = fast_road_slot();
    if (!names) return false;
    Ref<> module = current_module();  // the reads below run Python code
    PyObject* dict = PyModule_GetDict(module.ptr());
    for (const RoadName& name : *names)
        if (road_value(dict, name).ptr() != name.original) return false;
    return true;
}

}  // namespace
}  // namespace vtx
