// The 3D properties of every fabkit layer, from the layer stack and views.

#include "spatiora/spatiora.hpp"

namespace spatiora {

// Builds a dict keyed by (layer number, datatype) holding one TessalyLayer per stack level that
// yields a logical layer, a GDS layer enum and a view with a fill colour. Levels that fail any of
// these are skipped, and a layer of any other type raises TypeError.
PyObject* get_layer_properties(py::handle layer_stack, py::handle layer_views) {
    Ref<py::dict> result;
    Ref<> bvt = vtx::global<"bvt">();
    // One level at a time, as a for loop walks the mapping: a mapping that
    // changes size meanwhile is the interpreter's RuntimeError.
    Ref<> levels = vtx::iterate(vtx::call_method(vtx::attr<"layers">(layer_stack), vtx::name<"values">()));
    while (Ref<> level = vtx::next_item(levels)) {
        Ref<> layer = vtx::attr<"layer">(level);
        Ref<> use;
        // A derived level uses the derived layer already resolved on it, and a level with none
        // resolved is left out.
        if (vtx::is_instance(layer, vtx::attr<"DerivedLayer">(bvt))) {
            use = vtx::attr<"derived_layer">(level);
            if (use.is_none()) continue;
        } else if (vtx::is_instance(layer, vtx::attr<"LogicalLayer">(bvt))) {
            use = layer;
        } else {
            vtx::raise_text(PyExc_TypeError, vtx::concat("Unknown type ", type_of(layer)));
        }
        // The layer in use may still be something other than a LogicalLayer, for instance a
        // derived one, and such levels give no entry.
        if (!vtx::is_instance(use, vtx::attr<"LogicalLayer">(bvt))) continue;
        Ref<> gds = vtx::attr<"layer">(use);
        if (!vtx::is_instance(gds, vtx::attr<"LayerEnum">(vtx::global<"nv">()))) continue;
        Ref<> number = vtx::attr<"layer">(gds), datatype = vtx::attr<"datatype">(gds);
        Ref<py::tuple> pair = vtx::tuple_of(number, datatype);
        Ref<> view;
        // Any exception from get_from_tuple is caught and the level dropped, so a layer with no
        // view is left out rather than failing the whole call.
        Ref<> error = vtx::exception_from(
            [&] { view = vtx::call_method(layer_views, vtx::name<"get_from_tuple">(), {pair.ptr()}); });
        if (error) {
            continue;
        }
        Ref<> fill = vtx::attr<"fill_color">(view);
        if (fill.is_none()) continue;
        Ref<> color = vtx::call_method(fill, vtx::name<"as_hex">());
        // When the enum has no name, the pair's text such as "(1, 0)" is used.
        Ref<> name = vtx::getattr_or(gds, vtx::name<"name">(), vtx::str_of(pair));
        Ref<> tessaly_layer = vtx::global<"TessalyLayer">();
        Ref<> thickness = vtx::attr<"thickness">(level), zmin = vtx::attr<"zmin">(level);
        // If two levels give the same pair, the later one overwrites the earlier entry.
        set_item(result, pair,
                 vtx::call(tessaly_layer, {name.ptr(), thickness.ptr(), zmin.ptr(), color.ptr()},
                           vtx::kwnames<"name", "thickness", "zmin", "color">()));
    }
    return handed(result);
}
}  // namespace spatiora
