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

}  // namespace

VTX_MODULE(initialize, m) {
    vtx::bind_module(m);

    m.attr("lazy_setattr") = from_import("vantorix.core.lazy", "lazy_setattr");
    m.attr("show_cell") = from_import("vantorix.core.show_cell", "show_cell");
    m.attr("__all__") = py::list();

    // Installed at once when norvelt is already imported, else when its lazy
    // proxy first resolves.
    vtx::global("lazy_setattr")("norvelt.config.show_function", vtx::global("show_cell"));
}
