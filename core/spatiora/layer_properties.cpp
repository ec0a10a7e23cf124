// The 3D properties of every fabkit layer, from the layer stack and views.

#include "spatiora/spatiora.hpp"

namespace spatiora {

py::dict get_layer_properties(py::object layer_stack, py::object layer_views) {
    py::dict result;
    py::object bvt = vtx::global<"bvt">();
    // One level at a time, as a for loop walks the mapping: a mapping that
    // changes size meanwhile is the interpreter's RuntimeError.
    py::object levels = vtx::iterate(layer_stack.attr("layers").attr("values")());
    while (py::object level = vtx::next_item(levels)) {
        py::object layer = level.attr("layer");
        py::object use;
        if (vtx::is_instance(layer, bvt.attr("DerivedLayer"))) {
            use = level.attr("derived_layer");
            if (use.is_none()) continue;
        } else if (vtx::is_instance(layer, bvt.attr("LogicalLayer"))) {
            use = layer;
        } else {
            vtx::raise_text(PyExc_TypeError, py::str("Unknown type ") + py::str(py::type::handle_of(layer)));
        }
        if (!vtx::is_instance(use, bvt.attr("LogicalLayer"))) continue;
        py::object gds = use.attr("layer");
        if (!vtx::is_instance(gds, vtx::global<"nv">().attr("LayerEnum"))) continue;
        py::tuple pair = py::make_tuple(gds.attr("layer"), gds.attr("datatype"));
        py::object view;
        try {
            view = layer_views.attr("get_from_tuple")(pair);
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
            continue;
        }
        py::object fill = view.attr("fill_color");
        if (fill.is_none()) continue;
        py::object color = fill.attr("as_hex")();
        py::object name = vtx::getattr_or(gds, "name", py::str(pair));
        result[pair] = vtx::global<"TessalyLayer">()("name"_a = name, "thickness"_a = level.attr("thickness"),
                                                     "zmin"_a = level.attr("zmin"), "color"_a = color);
    }
    return result;
}
}  // namespace spatiora
