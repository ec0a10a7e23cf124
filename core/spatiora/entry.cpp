// The entry points: to_3D_viewer (the copy of the layout, then either road)
// and spatiora (the scene sent to the editor).

#include "spatiora/spatiora.hpp"

namespace spatiora {

namespace {

[[noreturn]] void missing_technology(const char* what, py::handle found, const char* needs) {
    vtx::raise_text(PyExc_ValueError, vtx::concat("TESSALY has no ", what, " configured (got ",
                                                  py::type::handle_of(found).attr("__name__"),
                                                  "). 3D viewer requires a TESSALY with ", needs, "."));
}

// os is not one of the module's names: imported where used, so that a patched
// os.remove still takes effect.
void remove_file(py::handle path) { py::module_::import("os").attr("remove")(path); }

// After a failure: the copy goes, unless it is gone already.
void discard_file(py::handle path) {
    try {
        remove_file(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

// The temporary GDS copy of the layout to show; the prefix tells what a file
// left by a killed process is.
constexpr const char* kCopyPrefix = "vantorix-3d-";

py::object scene_of_layout(py::handle layout, py::handle layer_properties, py::handle output, py::handle z_scale,
                           py::handle curve_tolerance, py::handle exclude_layers, bool as_dict) {
    py::object kind = vtx::global<"Output">();
    py::object parser_class = vtx::global<"ParseGDS">();
    if (!vtx::fast_road()) {
        py::object parser = parser_class(layout, layer_properties, "z_scale"_a = z_scale,
                                         "curve_tolerance"_a = curve_tolerance, "exclude_layers"_a = exclude_layers);
        if (vtx::equal(output, kind.attr("CELL")))
            parser.attr("export_cells")("combine"_a = true);
        else if (vtx::equal(output, kind.attr("LAYER")))
            parser.attr("export_layers")("combine"_a = true);
        else
            vtx::raise(PyExc_ValueError, "Only Output.CELL and Output.LAYER are allowed");
        py::object scene = parser.attr("to_viewer")(output);
        return as_dict ? parser.attr("asdict")(scene) : scene;
    }
    return fast_scene(layout, layer_properties, output, z_scale, curve_tolerance, exclude_layers, as_dict);
}

py::object to_3d_viewer(py::object component, py::object output, py::object layer_views, py::object layer_stack,
                        py::object z_scale, py::object curve_tolerance, py::object exclude_layers,
                        py::object as_dict_arg) {
    py::object z = vtx::to_float(z_scale, "z_scale");
    py::object tolerance = vtx::to_float(curve_tolerance, "curve_tolerance", true);
    bool as_dict = vtx::to_bool(as_dict_arg);
    vtx::check_list(exclude_layers, "exclude_layers", true);

    py::module_ bv = py::module_::import("brelvane");
    py::object bvt = vtx::global<"bvt">();
    if (layer_views.is_none()) {
        layer_views = vtx::global<"gtessaly">().attr("get_layer_views")();
        if (!vtx::is_instance(layer_views, bvt.attr("LayerViews")))
            missing_technology("LayerViews", layer_views, "layer views");
    }
    if (layer_stack.is_none()) {
        layer_stack = vtx::global<"gtessaly">().attr("get_layer_stack")();
        if (!vtx::is_instance(layer_stack, bvt.attr("LayerStack")))
            missing_technology("LayerStack", layer_stack, "a layer stack");
    }
    if (PyUnicode_Check(component.ptr())) component = bv.attr("import_gds")(component);
    py::object derived = layer_stack.attr("get_component_with_derived_layers")(component);
    py::object layer_properties = vtx::global<"get_layer_properties">()(layer_stack, layer_views);

    py::object handle = vtx::global<"tempfile">().attr("NamedTemporaryFile")("prefix"_a = kCopyPrefix,
                                                                             "suffix"_a = ".gds", "delete"_a = false);
    py::object path;
    bool read = false;
    py::object layout = vtx::finally(
        [&] {
            vtx::finally(
                [&] {
                    path = handle.attr("name");
                    derived.attr("write_gds")(path);
                },
                [&] { handle.attr("close")(); });
            py::object fresh = vtx::global<"pya">().attr("Layout")();
            fresh.attr("read")(path);
            read = true;
            return fresh;
        },
        [&] {
            if (!read && path) discard_file(path);
        });
    // The copy holds the whole layout: it goes before the parse, so that a
    // process killed while the scene is built leaves nothing behind.
    remove_file(path);
    return scene_of_layout(layout, layer_properties, output, z, tolerance, exclude_layers, as_dict);
}

const vtx::Params kToViewerParams{
    "to_3D_viewer",
    {"component", "output", "layer_views", "layer_stack", "z_scale", "curve_tolerance", "exclude_layers", "as_dict"},
    7,
    1};

}  // namespace

PyObject* viewer_function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return vtx::guarded(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        std::vector<py::object> v = vtx::bind_arguments(kToViewerParams, args, kwargs);
        PyObject* output_default = vtx::Instance<ViewerFunction>::of(self)->fields.output_default;
        py::object output = output_default ? py::reinterpret_borrow<py::object>(output_default) : py::none();
        return to_3d_viewer(v[0], value_or(v[1], output), value_or(v[2], py::none()), value_or(v[3], py::none()),
                            value_or(v[4], py::float_(1.0)), value_or(v[5], py::float_(0.01)),
                            value_or(v[6], py::none()), value_or(v[7], py::bool_(false)))
            .release()
            .ptr();
    });
}

PyObject* viewer_function_repr(PyObject* self) { return PyUnicode_FromFormat("<function to_3D_viewer at %p>", self); }

namespace {

// Pickled, like a function, as a reference to the module attribute.
PyObject* viewer_function_reduce(PyObject*, PyObject*) { return PyUnicode_FromString("to_3D_viewer"); }

}  // namespace

PyMethodDef viewer_function_methods[] = {
    {"__reduce__", viewer_function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

namespace {

// The settings the editor's 3D viewer is sent with each scene: data, kept as
// JSON text (key order and number kinds as sent).
constexpr const char* kViewerConfig = R"({
"_splash": false, "ambient_intensity": 1, "angular_tolerance": 0.2, "axes": false, "axes0": true,
"black_edges": false, "center_grid": false, "collapse": 3, "control": "trackball",
"default_color": "#e8b024", "default_edgecolor": "#707070", "default_facecolor": "Violet",
"default_opacity": 0.5, "default_thickedgecolor": "MediumOrchid",
"default_vertexcolor": "MediumOrchid", "direct_intensity": 1.1, "explode": false, "glass": true,
"grid": [false, false, false], "helper_scale": 10, "metalness": 0.3,
"modifier_keys": {"shift": "shiftKey", "ctrl": "ctrlKey", "meta": "metaKey", "alt": "altKey"},
"new_tree_behavior": true, "ortho": true, "pan_speed": 1, "render_edges": true,
"render_joints": false, "render_mates": false, "render_normals": false, "reset_camera": "reset",
"rotate_speed": 1, "roughness": 0.65, "show_parent": false, "show_sketch_local": true, "ticks": 10,
"timeit": false, "tools": true, "transparent": false, "up": "Z", "zoom_speed": 1, "normal_len": 0
})";

py::object viewer_config() { return vtx::global<"orjson">().attr("loads")(kViewerConfig); }

const vtx::Params kSpatioraParams{
    "spatiora", {"component", "output", "z_scale", "curve_tolerance", "exclude_layers"}, 5, 2};

}  // namespace

void spatiora(py::args args, py::kwargs kwargs) {
    std::vector<py::object> v = vtx::bind_arguments(kSpatioraParams, args, kwargs);
    py::object component = v[0], output = v[1];
    py::object z_scale = value_or(v[2], py::float_(1.0)), curve_tolerance = value_or(v[3], py::float_(0.01));
    py::object exclude_layers = value_or(v[4], py::none());
    py::object z = vtx::to_float(z_scale, "z_scale");
    py::object tolerance = vtx::to_float(curve_tolerance, "curve_tolerance", true);
    vtx::check_list(exclude_layers, "exclude_layers", true);
    py::object tessaly = vtx::global<"vtx_tessaly">().attr("get_tessaly")();
    py::object layer_stack = tessaly.attr("layer_stack");
    py::object layer_views = tessaly.attr("layer_views");
    if (assertions_enabled) {
        py::object bvt = vtx::global<"bvt">();
        check(vtx::is_instance(layer_stack, bvt.attr("LayerStack")));
        check(vtx::is_instance(layer_views, bvt.attr("LayerViews")));
    }
    py::object data = vtx::global<"to_3D_viewer">()(
        component, output, "layer_stack"_a = layer_stack, "layer_views"_a = layer_views, "z_scale"_a = z,
        "curve_tolerance"_a = tolerance, "exclude_layers"_a = exclude_layers, "as_dict"_a = true);
    py::object config = viewer_config();
    py::dict content;
    content["type"] = "data";
    content["data"] = vtx::global<"numpy_to_buffer_json">()(data);
    content["config"] = config;
    // Each form of a large scene is let go once the next one stands.
    data = py::none();
    py::object encoded = vtx::global<"orjson">().attr("dumps")(content, vtx::global<"shared">().attr("none"));
    content = py::dict();
    py::object text = encoded.attr("decode")("utf-8");
    encoded = py::none();
    py::object message = vtx::global<"m">().attr("SpatioraMessage")("content"_a = text);
    text = py::none();
    vtx::global<"comms">().attr("send_message")(message);
}
}  // namespace spatiora
