// Layer lookups, shared by the parser methods and the fast road.

#include "spatiora/spatiora.hpp"

namespace spatiora {

namespace {

py::object known_layer(py::handle layers, py::handle spec) {
    if (!vtx::contains(layers, spec)) return py::object();
    return py::reinterpret_borrow<py::object>(layers)[spec];
}

}  // namespace

py::object layer_name(py::handle layers, py::handle spec) {
    py::object layer = known_layer(layers, spec);
    if (layer) return format(layer.attr("name"), "") + py::str(" ") + format(spec, "");
    if (PyUnicode_Check(spec.ptr())) return py::reinterpret_borrow<py::object>(spec);
    return py::str(spec);
}

py::object layer_zmin(py::handle layers, py::handle z_scale, py::handle spec) {
    py::object layer = known_layer(layers, spec);
    if (layer) return vtx::steal(PyNumber_Multiply(z_scale.ptr(), layer.attr("zmin").ptr()));
    return vtx::steal(PyNumber_Negative(z_scale.ptr()));
}

py::object layer_height(py::handle layers, py::handle z_scale, py::handle spec) {
    py::object layer = known_layer(layers, spec);
    if (layer) return vtx::steal(PyNumber_Multiply(z_scale.ptr(), layer.attr("thickness").ptr()));
    return vtx::steal(PyNumber_Multiply(z_scale.ptr(), py::float_(0.05).ptr()));
}

py::object layer_color(py::handle layers, py::handle spec) {
    py::object layer = known_layer(layers, spec);
    if (layer) return layer.attr("color");
    return py::str("#000000");
}

bool excluded(py::handle patterns, py::handle layer_name) {
    py::object fnmatch = vtx::global<"fnmatch">();
    for (py::handle pattern : vtx::to_list(patterns))
        if (vtx::truthy(fnmatch(layer_name.attr("lower")(), pattern.attr("lower")()))) return true;
    return false;
}

py::dict layer_map_of(py::handle layout, py::handle layers) {
    py::dict map;
    py::object indices = layout.attr("layer_indices")();
    for (py::handle index : vtx::to_list(indices)) {
        py::object info = layout.attr("get_info")(index);
        py::tuple pair = py::make_tuple(info.attr("layer"), info.attr("datatype"));
        if (vtx::contains(layers, pair)) map[index] = pair;
    }
    return map;
}

// Database units per micrometre of a layout: 1000.0 exactly for 0.001 um.
double units_per_um(py::handle layout) { return 1.0 / as_double(layout.attr("dbu")); }
}  // namespace spatiora
