// Layer lookups, shared by the parser methods and the fast road.

#include "spatiora/spatiora.hpp"

namespace spatiora {

namespace {

// layers[spec] when spec is in layers; empty otherwise.
Ref<> known_layer(py::handle layers, py::handle spec) {
    // Tests membership first, so a spec absent from layers gives an empty reference rather than a
    // KeyError, and callers branch on that empty result to pick their fallback.
    if (!vtx::contains(layers, spec)) return {};
    return vtx::item(layers, spec);
}

}  // namespace

// A known spec gives the layer's name and the spec, each formatted and joined by a space, e.g. "WG
// (1, 0)" for (1, 0) named WG. An unknown spec gives only its own text.
PyObject* layer_name(py::handle layers, py::handle spec) {
    Ref<> layer = known_layer(layers, spec);
    if (layer) {
        Ref<> name = vtx::attr<"name">(layer);
        Ref<> head = vtx::formatted(name), tail = vtx::formatted(spec);
        return handed(vtx::concat(head, " ", tail));
    }
    // A str spec comes back as the same object, and anything else goes through str().
    if (PyUnicode_Check(spec.ptr())) return handed(Ref<>::borrow(spec.ptr()));
    return handed(vtx::str_of(spec));
}

PyObject* layer_zmin(py::handle layers, py::handle z_scale, py::handle spec) {
    Ref<> layer = known_layer(layers, spec);
    if (layer) {
        Ref<> zmin = vtx::attr<"zmin">(layer);
        // The base height is z_scale times zmin, e.g. 2.0 × 0.22 = 0.44.
        return handed(vtx::steal(PyNumber_Multiply(z_scale.ptr(), zmin.ptr())));
    }
    // An unknown spec is placed at -z_scale, e.g. -2.0 for z_scale 2.0.
    return handed(vtx::steal(PyNumber_Negative(z_scale.ptr())));
}

PyObject* layer_height(py::handle layers, py::handle z_scale, py::handle spec) {
    Ref<> layer = known_layer(layers, spec);
    if (layer) {
        Ref<> thickness = vtx::attr<"thickness">(layer);
        return handed(vtx::steal(PyNumber_Multiply(z_scale.ptr(), thickness.ptr())));
    }
    // An unknown spec gets a height of 0.05 times z_scale, e.g. 0.1 for z_scale 2.0.
    Ref<> fallback = float_of(0.05);
    return handed(vtx::steal(PyNumber_Multiply(z_scale.ptr(), fallback.ptr())));
}

PyObject* layer_color(py::handle layers, py::handle spec) {
    Ref<> layer = known_layer(layers, spec);
    if (layer) return handed(vtx::attr<"color">(layer));
    // An unknown spec is coloured black.
    return handed(vtx::text("#000000"));
}

// Both the name and each pattern are lowered, so matching ignores case: "wg*" excludes "WG (1,
// 0)". The first match returns, and an empty pattern list excludes nothing.
bool excluded(py::handle patterns, py::handle layer_name) {
    Ref<> fnmatch = vtx::global<"fnmatch">();
    Ref<py::list> all = vtx::to_list(patterns);
    for (py::handle pattern : all) {
        Ref<> name = vtx::call_method(layer_name, vtx::name<"lower">());
        Ref<> lowered = vtx::call_method(pattern, vtx::name<"lower">());
        Ref<> matched = vtx::call(fnmatch, {name.ptr(), lowered.ptr()});
        if (vtx::truthy(matched)) return true;
    }
    return false;
}

// Maps each layout layer index to its (layer, datatype) pair. Only pairs that have properties in
// layers are kept, so a layout layer without properties never reaches the parse or the scene.
PyObject* layer_map_of(py::handle layout, py::handle layers) {
    Ref<py::dict> map;
    Ref<> indices = vtx::call_method(layout, vtx::name<"layer_indices">());
    Ref<py::list> all = vtx::to_list(indices);
    for (py::handle index : all) {
        Ref<> info = vtx::call_method(layout, vtx::name<"get_info">(), {index.ptr()});
        Ref<> layer = vtx::attr<"layer">(info), datatype = vtx::attr<"datatype">(info);
        Ref<py::tuple> pair = vtx::tuple_of(layer, datatype);
        if (vtx::contains(layers, pair)) set_item(map, index, pair);
    }
    return handed(map);
}

// Database units per micrometre of a layout: 1000.0 exactly for 0.001 um.
double units_per_um(py::handle layout) {
    Ref<> dbu = vtx::attr<"dbu">(layout);
    // Takes the reciprocal of dbu, which is micrometres per database unit, and coordinates are
    // divided by the result to give um. For example, dbu 0.005 gives about 200, so 1000 units
    // become 5 um.
    return 1.0 / as_double(dbu);
}
}  // namespace spatiora
