// vantorix.core.initialize: makes the cell framework show cells through the
// product's display function, without importing the framework.

#include "support/vtx.hpp"

namespace {

namespace py = pybind11;

// `from module import name`: a missing name is an ImportError, as in Python.
py::object from_import(const char* module_name, const char* name) {
    py::module_ module = py::module_::import(module_name);
    if (py::hasattr(module, name)) return module.attr(name);
    std::string where = py::hasattr(module, "__file__") ? " (" + py::str(module.attr("__file__")).cast<std::string>() + ")"
                                                         : " (unknown location)";
    vtx::raise(PyExc_ImportError,
               std::string("cannot import name '") + name + "' from '" + module_name + "'" + where);
}

// Module entry whose import-time failure reaches the importer unchanged:
// pybind11's own entry would replace it by ImportError("initialization failed").
PyObject* init_module(const char* name, PyModuleDef* def, void (*body)(py::module_&)) {
    try {
        py::module_ m = py::module_::create_extension_module(name, nullptr, def);
        body(m);
        return m.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

void bind(py::module_& m) {
    vtx::bind_module(m);

    m.attr("lazy_setattr") = from_import("vantorix.core.lazy", "lazy_setattr");
    m.attr("show_cell") = from_import("vantorix.core.show_cell", "show_cell");
    m.attr("__all__") = py::list();

    // Installed at once when norvelt is already imported, else when its lazy
    // proxy first resolves.
    vtx::global("lazy_setattr")("norvelt.config.show_function", vtx::global("show_cell"));
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_initialize() {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    static PyModuleDef def;
    return init_module("initialize", &def, &bind);
}
