// The entry points: to_3D_viewer (the copy of the layout, then either road)
// and spatiora (the scene sent to the editor).

#include "spatiora/spatiora.hpp"

namespace spatiora {

namespace {

[[noreturn]] void missing_technology(const char* what, py::handle found, const char* needs) {
    Ref<> found_type = vtx::attr<"__name__">(type_of(found));
    vtx::raise_text(PyExc_ValueError, vtx::concat("TESSALY has no ", what, " configured (got ", found_type,
                                                  "). 3D viewer requires a TESSALY with ", needs, "."));
}

// os is not one of the module's names: imported where used, so that a patched
// os.remove still takes effect.
void remove_file(py::handle path) { vtx::call_method(vtx::import("os"), vtx::name<"remove">(), {path.ptr()}); }

// After a failure: the copy goes, unless it is gone already.
void discard_file(py::handle path) {
    // error_from runs the removal and hands back any exception instead of raising it;
    // FileNotFoundError means the copy is already gone and is dropped, while any other error is
    // raised again.
    Ref<> error = vtx::error_from([&] { remove_file(path); });
    if (error && !vtx::matches(error, PyExc_FileNotFoundError)) vtx::reraise(error);
}

// The temporary GDS copy of the layout to show; the prefix tells what a file
// left by a killed process is.
constexpr const char* kCopyPrefix = "vantorix-3d-";

// Builds the scene from a pya layout in one of two ways chosen by vtx::fast_road(); either way,
// as_dict decides whether the scene comes back as an object or as a dict.
Ref<> scene_of_layout(py::handle layout, py::handle layer_properties, py::handle output, py::handle z_scale,
                      py::handle curve_tolerance, py::handle exclude_layers, bool as_dict) {
    Ref<> kind = vtx::global<"Output">();
    Ref<> parser_class = vtx::global<"ParseGDS">();
    if (!vtx::fast_road()) {
        // layout and layer_properties are positional; the remaining settings go by keyword, in the
        // order the kwnames list gives.
        Ref<> parser = vtx::call(
            parser_class,
            {layout.ptr(), layer_properties.ptr(), z_scale.ptr(), curve_tolerance.ptr(), exclude_layers.ptr()},
            vtx::kwnames<"z_scale", "curve_tolerance", "exclude_layers">());
        // Output.CELL exports per cell and Output.LAYER exports per layer, both combined; any
        // other output raises before to_viewer is reached.
        if (vtx::equal(output, vtx::attr<"CELL">(kind)))
            vtx::call_method(parser, vtx::name<"export_cells">(), {Py_True}, vtx::kwnames<"combine">());
        else if (vtx::equal(output, vtx::attr<"LAYER">(kind)))
            vtx::call_method(parser, vtx::name<"export_layers">(), {Py_True}, vtx::kwnames<"combine">());
        else
            vtx::raise(PyExc_ValueError, "Only Output.CELL and Output.LAYER are allowed");
        Ref<> scene = vtx::call_method(parser, vtx::name<"to_viewer">(), {output.ptr()});
        if (!as_dict) return scene;
        return vtx::call_method(parser, vtx::name<"asdict">(), {scene.ptr()});
    }
    // fast_scene hands back a reference that steal puts into the Ref, so it is released once and
    // only once.
    return vtx::steal(fast_scene(layout, layer_properties, output, z_scale, curve_tolerance, exclude_layers, as_dict));
}

// Checks the arguments, then fills in missing layer views or stack from gtessaly, applies derived
// layers, and round-trips the component through a temporary GDS into a pya.Layout before building
// the scene.
Ref<> to_3d_viewer(py::handle component_arg, py::handle output, py::handle layer_views_arg, py::handle layer_stack_arg,
                   py::handle z_scale, py::handle curve_tolerance, py::handle exclude_layers, py::handle as_dict_arg) {
    // Conversions and checks come first, so bad arguments fail before the technology is read or
    // any temporary file is made.
    Ref<> z = vtx::to_float(z_scale, "z_scale");
    Ref<> tolerance = vtx::to_float(curve_tolerance, "curve_tolerance", true);
    bool as_dict = vtx::to_bool(as_dict_arg);
    vtx::check_list(exclude_layers, "exclude_layers", true);

    Ref<> bv = vtx::import("brelvane");
    Ref<> bvt = vtx::global<"bvt">();
    Ref<> layer_views = Ref<>::borrow(layer_views_arg.ptr());
    // None means use the active technology; anything it returns that is not a bvt.LayerViews ends
    // in the ValueError from missing_technology.
    if (layer_views.is_none()) {
        layer_views = vtx::call_method(vtx::global<"gtessaly">(), vtx::name<"get_layer_views">());
        if (!vtx::is_instance(layer_views, vtx::attr<"LayerViews">(bvt)))
            missing_technology("LayerViews", layer_views, "layer views");
    }
    Ref<> layer_stack = Ref<>::borrow(layer_stack_arg.ptr());
    if (layer_stack.is_none()) {
        layer_stack = vtx::call_method(vtx::global<"gtessaly">(), vtx::name<"get_layer_stack">());
        if (!vtx::is_instance(layer_stack, vtx::attr<"LayerStack">(bvt)))
            missing_technology("LayerStack", layer_stack, "a layer stack");
    }
    Ref<> component = Ref<>::borrow(component_arg.ptr());
    // A str is taken as a GDS path and imported through brelvane; any other value is used as the
    // component itself.
    if (PyUnicode_Check(component.ptr()))
        component = vtx::call_method(bv, vtx::name<"import_gds">(), {component.ptr()});
    Ref<> derived = vtx::call_method(layer_stack, vtx::name<"get_component_with_derived_layers">(), {component.ptr()});
    Ref<> layer_properties = vtx::call(vtx::global<"get_layer_properties">(), {layer_stack.ptr(), layer_views.ptr()});

    Ref<> prefix = vtx::text(kCopyPrefix), suffix = vtx::text(".gds");
    // delete=False keeps the file on disk after close, since pya reads it by path once the handle
    // is shut.
    Ref<> handle = vtx::call_method(vtx::global<"tempfile">(), vtx::name<"NamedTemporaryFile">(),
                                    {prefix.ptr(), suffix.ptr(), Py_False},
                                    vtx::kwnames<"prefix", "suffix", "delete">());
    Ref<> path;
    bool read = false;
    // The inner finally closes the handle whether or not write_gds succeeds, so the read sees a
    // closed file; the outer cleanup discards the copy only when the read never finished.
    Ref<> layout = vtx::finally(
        [&] {
            vtx::finally(
                [&] {
                    // path is set only here, so if the name cannot be read, the cleanup has no
                    // path and leaves nothing to discard.
                    path = vtx::attr<"name">(handle);
                    vtx::call_method(derived, vtx::name<"write_gds">(), {path.ptr()});
                },
                [&] { vtx::call_method(handle, vtx::name<"close">()); });
            Ref<> fresh = vtx::call(vtx::attr<"Layout">(vtx::global<"pya">()));
            vtx::call_method(fresh, vtx::name<"read">(), {path.ptr()});
            // Once this is set, the cleanup leaves the file alone and the remove_file call below
            // deletes it.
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

// The order of names sets the index of each value in the bound vector, so v[1] is output, v[4] is
// z_scale and v[7] is as_dict.
const vtx::Params kToViewerParams{
    "to_3D_viewer",
    {"component", "output", "layer_views", "layer_stack", "z_scale", "curve_tolerance", "exclude_layers", "as_dict"},
    7,
    1};

}  // namespace

// Runs a call to a ViewerFunction: binds the arguments, fills the defaults (output from the
// instance, else None; z_scale 1.0; curve_tolerance 0.01; as_dict False) and runs to_3d_viewer; a
// failure gives back nullptr.
PyObject* viewer_function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return vtx::guarded(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        std::vector<Ref<>> v = vtx::bind_arguments(kToViewerParams, args, kwargs);
        // A null output_default falls back to None, which scene_of_layout rejects unless a caller
        // gives an output.
        PyObject* output_default = vtx::Instance<ViewerFunction>::of(self)->fields.output_default;
        Ref<> output = value_or(v[1], output_default ? output_default : Py_None);
        Ref<> z_scale = value_or(v[4], float_of(1.0)), curve_tolerance = value_or(v[5], float_of(0.01));
        // release hands the new reference to the Python caller, so the Ref does not drop it on
        // return.
        return to_3d_viewer(v[0], output, value_or(v[2], Py_None), value_or(v[3], Py_None), z_scale, curve_tolerance,
                            value_or(v[6], Py_None), value_or(v[7], Py_False))
            .release()
            .ptr();
    });
}

// %p puts the object's address in the text, in the form of a plain function's repr.
PyObject* viewer_function_repr(PyObject* self) { return PyUnicode_FromFormat("<function to_3D_viewer at %p>", self); }

namespace {

// Pickled, like a function, as a reference to the module attribute.
PyObject* viewer_function_reduce(PyObject*, PyObject*) { return PyUnicode_FromString("to_3D_viewer"); }

}  // namespace

// The entry of nulls closes the table, as the Python C API expects.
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

// The JSON text is parsed again on each call, so each message gets its own dict.
Ref<> viewer_config() {
    Ref<> config = vtx::text(kViewerConfig);
    return vtx::call_method(vtx::global<"orjson">(), vtx::name<"loads">(), {config.ptr()});
}

// As with to_3D_viewer, the name order fixes the indices: v[2] is z_scale and v[4] is
// exclude_layers.
const vtx::Params kSpatioraParams{
    "spatiora", {"component", "output", "z_scale", "curve_tolerance", "exclude_layers"}, 5, 2};

}  // namespace

// Builds the scene as a dict through to_3D_viewer with the technology's layer stack and views,
// wraps it in a message with type, data and viewer config, encodes it with orjson and sends it
// over comms.
void spatiora(const py::args& args, const py::kwargs& kwargs) {
    std::vector<Ref<>> v = vtx::bind_arguments(kSpatioraParams, args, kwargs);
    // output gets no default here and is handed on as given.
    Ref<> component = v[0], output = v[1];
    Ref<> z_scale = value_or(v[2], float_of(1.0)), curve_tolerance = value_or(v[3], float_of(0.01));
    Ref<> exclude_layers = value_or(v[4], Py_None);
    Ref<> z = vtx::to_float(z_scale, "z_scale");
    Ref<> tolerance = vtx::to_float(curve_tolerance, "curve_tolerance", true);
    vtx::check_list(exclude_layers, "exclude_layers", true);
    Ref<> tessaly = vtx::call_method(vtx::global<"vtx_tessaly">(), vtx::name<"get_tessaly">());
    Ref<> layer_stack = vtx::attr<"layer_stack">(tessaly);
    Ref<> layer_views = vtx::attr<"layer_views">(tessaly);
    // The type checks on the technology's stack and views run only when assertions_enabled is set.
    if (assertions_enabled) {
        Ref<> bvt = vtx::global<"bvt">();
        check(vtx::is_instance(layer_stack, vtx::attr<"LayerStack">(bvt)));
        check(vtx::is_instance(layer_views, vtx::attr<"LayerViews">(bvt)));
    }
    // to_3D_viewer is looked up as a module global when called, and as_dict is True, so
    // numpy_to_buffer_json gets the dict form of the scene.
    Ref<> data = vtx::call(
        vtx::global<"to_3D_viewer">(),
        {component.ptr(), output.ptr(), layer_stack.ptr(), layer_views.ptr(), z.ptr(), tolerance.ptr(),
         exclude_layers.ptr(), Py_True},
        vtx::kwnames<"layer_stack", "layer_views", "z_scale", "curve_tolerance", "exclude_layers", "as_dict">());
    Ref<> config = viewer_config();
    Ref<py::dict> content;
    put<"type">(content, vtx::name<"data">());
    put<"data">(content, vtx::call(vtx::global<"numpy_to_buffer_json">(), {data.ptr()}));
    put<"config">(content, config);
    // Each form of a large scene is let go once the next one stands.
    data = vtx::none();
    Ref<> none = vtx::attr<"none">(vtx::global<"shared">());
    // The second positional argument of orjson.dumps is its default hook for values it cannot
    // encode; shared.none is given.
    Ref<> encoded = vtx::call_method(vtx::global<"orjson">(), vtx::name<"dumps">(), {content.ptr(), none.ptr()});
    content = Ref<py::dict>();
    // orjson.dumps gives bytes, so the text is decoded to a str before it becomes the message
    // content.
    Ref<> text = vtx::call_method(encoded, vtx::name<"decode">(), {vtx::name<"utf-8">()});
    encoded = vtx::none();
    Ref<> message = vtx::call(vtx::attr<"SpatioraMessage">(vtx::global<"m">()), {text.ptr()},
                              vtx::kwnames<"content">());
    text = vtx::none();
    // Sending is the last step, after each earlier form of the scene has been let go.
    vtx::call_method(vtx::global<"comms">(), vtx::name<"send_message">(), {message.ptr()});
}
}  // namespace spatiora
