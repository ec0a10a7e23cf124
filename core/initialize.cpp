// vantorix.core.initialize: makes the cell framework show cells through the
// product's display function, without importing the framework.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "support/vtx.hpp"

namespace {

namespace py = pybind11;

}  // namespace

VTX_MODULE(initialize, m) {
    m.attr("lazy_setattr") = vtx::from_import("vantorix.core.lazy", "lazy_setattr");
    m.attr("show_cell") = vtx::from_import("vantorix.core.show_cell", "show_cell");
    m.attr("__all__") = py::list();

    // Installed at once when norvelt is already imported, else when its lazy
    // proxy first resolves.
    vtx::global("lazy_setattr")("norvelt.config.show_function", vtx::global("show_cell"));
}
