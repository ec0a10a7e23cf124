// vantorix.core.initialize: makes the cell framework show cells through the
// product's display function, without importing the framework.

#include "support/vtx.hpp"

namespace {

namespace py = pybind11;

}  // namespace

VTX_MODULE(initialize, m) {
    m.attr("lazy_setattr") = vtx::from_import("vantorix.core.lazy", "lazy_setattr");
    m.attr("show_cell") = vtx::from_import("vantorix.core.show_cell", "show_cell");
    m.attr("__all__") = vtx::texts({});

    // Installed at once when norvelt is already imported, else when its lazy
    // proxy first resolves.
    vtx::Ref<> lazy_setattr = vtx::global("lazy_setattr");
    vtx::Ref<> show_cell = vtx::global("show_cell");
    vtx::call(lazy_setattr, {vtx::text("norvelt.config.show_function").ptr(), show_cell.ptr()});
}
