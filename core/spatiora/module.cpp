// vantorix.core.spatiora: a layout as the scene of the editor's 3D viewer.
//
// The public classes keep their step-by-step methods (parse into trees of
// Cell/Reference records, filter per layer, combine the placements, convert,
// serialise). `to_3D_viewer` takes a faster road when the parser class is the
// module's own: it reads each cell once into C++ data, combines placements
// per cell path while it walks, and builds the scene directly, so the cost
// follows the unique geometry and the size of the scene rather than the
// product of the instance counts down the hierarchy. Both roads give the same
// scene, bit for bit.
//
// Placements: a simple placement (quarter turns, mirror, integer
// displacement) in a layout of 0.001 um units stays a KLayout simple
// transformation and composes exactly in integers. Anything else (arbitrary
// angles, magnification, other database units) is carried as a 2x3 matrix in
// micrometres, composed by one matrix product shared by both roads. The
// faster road reads a cell's placements from the GDS records KLayout writes
// of the layout (without shapes), one Python call per layout rather than
// several per placement, whatever their angle, magnification or database
// unit, while every cell's name comes through the writer unchanged; only an
// array's member order is read from the layout's own placement, which the
// records do not keep.
//
// This file binds; the roads and stages are the other files of the folder.

#include "spatiora/spatiora.hpp"

namespace spatiora {
namespace {

constexpr const char* kModuleDoc = "3D viewer.";

constexpr const char* kKTransDoc =
    "Wrapper class for the KLayout transformation providing conversion to a dictionary,\n"
    "transformation matrices and transformation multiplication.";

constexpr const char* kParseDoc =
    "Parse a layout into de-duplicated outlines and cell trees, and convert it into a 3D scene.";

constexpr const char* kToViewerDoc = R"(Convert a component or GDS file into the scene of the 3D viewer.

Args:
    component: Component, or path of a GDS file.
    output: Output.CELL for a scene by cell hierarchy, Output.LAYER for one by layer.
    layer_views: Layer views; the active TESSALY's when None.
    layer_stack: Layer stack; the active TESSALY's when None.
    z_scale: Factor applied to every height and base height.
    curve_tolerance: Tolerance in um of the outline simplification; None keeps outlines as they are.
    exclude_layers: Layer-name patterns left out of the scene.
    as_dict: Return the scene as a plain mapping instead of a ViewerData.

Returns:
    The scene.)";

constexpr const char* kSpatioraDoc = R"(Show a component in the editor's 3D viewer.

Args:
    component: Component, or path of a GDS file.
    output: Output.CELL for a scene by cell hierarchy, Output.LAYER for one by layer.
    z_scale: Factor applied to every height and base height.
    curve_tolerance: Tolerance in um of the outline simplification; None keeps outlines as they are.
    exclude_layers: Layer-name patterns left out of the scene.)";

constexpr const char* kBufferDoc =
    "Replace every NumPy array in a nesting of mappings and lists by its base64 buffer object.";

}  // namespace
}  // namespace spatiora

using namespace spatiora;

VTX_MODULE(spatiora, m) {
    vtx::bind_module(m);
    vtx::register_in_sys_modules(m);  // data classes look their module up while they are made
    m.doc() = kModuleDoc;
    py::module_ sys = py::module_::import("sys");
    assertions_enabled = as_ll(sys.attr("flags").attr("optimize")) == 0;

    m.attr("base64") = py::module_::import("base64");
    m.attr("math") = py::module_::import("math");
    m.attr("tempfile") = py::module_::import("tempfile");
    py::module_ dataclasses = py::module_::import("dataclasses");
    for (const char* name : {"dataclass", "field", "fields", "is_dataclass"}) m.attr(name) = dataclasses.attr(name);
    py::module_ enum_module = py::module_::import("enum");
    m.attr("Enum") = enum_module.attr("Enum");
    m.attr("auto") = enum_module.attr("auto");
    m.attr("fnmatch") = py::module_::import("fnmatch").attr("fnmatch");
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"TYPE_CHECKING", "Any", "TypeAlias", "cast"}) m.attr(name) = typing.attr(name);

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    const std::pair<const char*, const char*> proxies[] = {{"npt", "numpy.typing"},
                                                           {"gtessaly", "brelvane.tessaly"},
                                                           {"bvt", "brelvane.technology"},
                                                           {"nv", "norvelt"},
                                                           {"pya", "klayout.db"},
                                                           {"kdb", "klayout.dbcore"},
                                                           {"np", "numpy"},
                                                           {"orjson", "orjson"},
                                                           {"sg", "shapely.geometry"},
                                                           {"vtx_tessaly", "vantorix.core.tessaly"},
                                                           {"comms", "vantorix.core.communication"},
                                                           {"m", "vantorix.models"},
                                                           {"shared", "vantorix.core.shared"}};
    for (auto& [name, module] : proxies) m.attr(name) = lazy_import(module);

    py::list all;
    all.append("spatiora");
    m.attr("__all__") = all;
    m.attr("FORMAT") = "GDS";
    m.attr("VERSION") = "3";

    py::module_ builtins = py::module_::import("builtins");
    py::object tuple_t = builtins.attr("tuple"), list_t = builtins.attr("list"), dict_t = builtins.attr("dict");
    py::object float_t = builtins.attr("float"), int_t = builtins.attr("int"), str_t = builtins.attr("str");
    auto alias = [](py::handle generic, py::object args) { return generic[args]; };
    py::object point = alias(tuple_t, py::make_tuple(float_t, float_t));
    m.attr("Point") = point;
    py::object polygon = alias(list_t, point);
    m.attr("Polygon") = polygon;
    m.attr("Polygons") = alias(list_t, polygon);
    m.attr("Instances") = alias(list_t, polygon);
    m.attr("PolygonRef") = alias(list_t, int_t);
    py::object layer_spec = alias(tuple_t, py::make_tuple(int_t, int_t));
    m.attr("LayerSpec") = layer_spec;
    m.attr("LayerMap") = alias(dict_t, py::make_tuple(int_t, layer_spec));
    m.attr("ReverseLayerMap") = alias(dict_t, py::make_tuple(layer_spec, int_t));
    m.attr("LayerId") = str_t;
    m.attr("LayerPolygons") = alias(dict_t, py::make_tuple(str_t, m.attr("PolygonRef")));
    m.attr("WebColor") = str_t;
    py::object row = alias(tuple_t, py::make_tuple(float_t, float_t, float_t));
    m.attr("TransMatrix") = alias(tuple_t, py::make_tuple(row, row));
    // NDArray[float32] spelt out as the class it stands for: numpy may declare
    // NDArray with a `type` statement (its releases for Python 3.12 on do), and
    // a subscripted alias of that is no class to type checkers at run time.
    // numpy.typing still loads with this module: the records' annotations name it.
    static_cast<void>(py::object(m.attr("npt").attr("NDArray")));
    py::object np_module = m.attr("np");
    py::object any_shape = alias(tuple_t, py::make_tuple(typing.attr("Any"), py::ellipsis()));
    m.attr("FlattenedTransMatrices") = alias(
        np_module.attr("ndarray"),
        py::make_tuple(any_shape, alias(np_module.attr("dtype"), np_module.attr("float32"))));

    py::object factory_dict = dict_t, factory_list = list_t;
    py::object none;
    py::object cell = make_record(m, "Cell", py::tuple(),
                                  "A cell of the parsed layout: its outlines per layer and its references.",
                                  {{"cell_index", "int", none, none},
                                   {"name", "str", none, none},
                                   {"polygons", "LayerPolygons", none, factory_dict},
                                   {"references", "References", none, factory_list}},
                                  false);
    m.attr("Cell") = cell;
    m.attr("Cells") = alias(list_t, cell);
    py::object reference = make_record(
        m, "Reference", py::make_tuple(cell), "A referenced child cell with its placements inside the parent.",
        {{"trans_count", "int", py::int_(0), none}, {"trans", "list[KTrans]", none, factory_list}}, false);
    m.attr("Reference") = reference;
    m.attr("References") = alias(list_t, reference);
    m.attr("ParsedCells") = make_record(
        m, "ParsedCells", py::tuple(), "A layout parsed per cell: outlines, layer map and top-cell trees.",
        {{"instances", "Instances", none, none}, {"layer_map", "LayerMap", none, none}, {"cells", "Cells", none, none}},
        false);
    m.attr("ParsedLayers") = make_record(
        m, "ParsedLayers", py::tuple(),
        "A layout parsed per layer: outlines, layer map and per top cell the trees by layer.",
        {{"instances", "Instances", none, none},
         {"layer_map", "LayerMap", none, none},
         {"layers", "list[dict[str, Cell | Reference]]", none, none}},
        false);
    // TessalyLayer brings its own text form, which the decorator keeps.
    {
        py::dict ns;
        ns["__module__"] = kModuleName;
        ns["__qualname__"] = "TessalyLayer";
        ns["__doc__"] = "The 3D properties of one fabkit layer: name, thickness, base height and colour.";
        py::dict annotations;
        annotations["name"] = "str";
        annotations["thickness"] = "float";
        annotations["zmin"] = "float";
        annotations["color"] = "str";
        ns["__annotations__"] = annotations;
        py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))("TessalyLayer",
                                                                                                       py::tuple(), ns);
        vtx::add_method(cls, "__repr__", "(self)", &tessaly_layer_repr, "");
        vtx::add_method(cls, "__str__", "(self)", &tessaly_layer_str, "");
        m.attr("TessalyLayer") = m.attr("dataclass")(cls);
    }
    m.attr("Position") = alias(tuple_t, py::make_tuple(float_t, float_t, float_t));
    m.attr("Quaternion") = alias(tuple_t, py::make_tuple(float_t, float_t, float_t, float_t));
    py::object origin = py::make_tuple(py::make_tuple(0.0, 0.0, 0.0), py::make_tuple(0.0, 0.0, 0.0, 1.0));
    py::object part_base = make_record(m, "PartBase", py::tuple(), "The common fields of every scene node.",
                                       {{"name", "str", none, none},
                                        {"id", "str", none, none},
                                        {"version", "str", m.attr("VERSION"), none},
                                        {"loc", "tuple[Position, Quaternion]", origin, none}},
                                       false);
    m.attr("PartBase") = part_base;
    py::cpp_function matrices_factory(&empty_matrices, py::name("empty_matrices"));
    m.attr("Shape") = make_record(m, "Shape", py::tuple(),
                                  "The geometry of a leaf: outline indexes, extrusion height and placements.",
                                  {{"refs", "list[int]", none, none},
                                   {"height", "float", none, none},
                                   {"matrices", "FlattenedTransMatrices", none, matrices_factory}},
                                  false);
    m.attr("Part") = make_record(m, "Part", py::make_tuple(part_base), "A leaf node of the scene.",
                                 {{"shape", "Shape", none, none},
                                  {"color", "str", none, none},
                                  {"renderback", "bool", py::bool_(false), none},
                                  {"state", "tuple[int, int]", py::make_tuple(1, 1), none},
                                  {"type", "str", py::str("polygon"), none},
                                  {"subtype", "str", py::str("solid"), none}},
                                 true);
    py::object parts = make_record(m, "Parts", py::make_tuple(part_base), "A group node of the scene.",
                                   {{"parts", "list[Part | Parts]", none, factory_list}}, true);
    m.attr("Parts") = parts;
    m.attr("ViewerData") = make_record(
        m, "ViewerData", py::make_tuple(parts), "The root of a scene.",
        {{"format", "str", m.attr("FORMAT"), none}, {"instances", "list[npt.NDArray[np.float32]]", none, factory_list}},
        true);

    py::object ktrans = vtx::make_class("KTrans", py::tuple(), kKTransDoc);
    vtx::add_method(ktrans, "__init__", "(self, trans)", &ktrans_init, "", py::arg("trans"));
    vtx::add_method(ktrans, "to_dict", "(self)", &ktrans_to_dict,
                    "The placement as mirror flag, angle in degrees and displacement in um.");
    vtx::add_method(ktrans, "trans_matrix", "(self)", &ktrans_trans_matrix,
                    "The placement as a 2x3 affine matrix in um.");
    vtx::add_static_method(ktrans, "multiply", "(parent_trans, trans)", &ktrans_multiply,
                           "Every parent placement applied after every child placement, grouped by child.",
                           py::arg("parent_trans"), py::arg("trans"));
    state_signature(ktrans);
    m.attr("KTrans") = ktrans;

    py::object output = enum_module.attr("Enum")("Output",
                                                 py::make_tuple(py::make_tuple("CELL", 1), py::make_tuple("LAYER", 2)),
                                                 "module"_a = kModuleName, "qualname"_a = "Output");
    output.attr("__doc__") = "Enumeration for specifying output format types.";
    m.attr("Output") = output;

    py::object parser = vtx::make_class("ParseGDS", py::tuple(), kParseDoc);
    vtx::add_method(parser, "__init__", "(self, layout, layers, z_scale=1, curve_tolerance=0.01, exclude_layers=None)",
                    &parser_init, "", py::arg("layout"), py::arg("layers"), py::arg("z_scale") = 1,
                    py::arg("curve_tolerance") = 0.01, py::arg("exclude_layers") = py::none());
    vtx::add_method(parser, "get_name", "(self, layer_spec)", &parser_get_name, "Display name of a layer.",
                    py::arg("layer_spec"));
    vtx::add_method(parser, "get_zmin", "(self, layer_spec)", &parser_get_zmin, "Base height of a layer.",
                    py::arg("layer_spec"));
    vtx::add_method(parser, "get_height", "(self, layer_spec)", &parser_get_height, "Extrusion height of a layer.",
                    py::arg("layer_spec"));
    vtx::add_method(parser, "get_color", "(self, layer_spec)", &parser_get_color, "Display colour of a layer.",
                    py::arg("layer_spec"));
    vtx::add_method(parser, "export_cells", "(self, *, combine=True)", &parser_export_cells,
                    "Parse every top cell into a cell tree.", py::kw_only(), py::arg("combine") = true);
    vtx::add_method(parser, "export_layers", "(self, *, combine=True)", &parser_export_layers,
                    "Filter the cell trees into one tree per layer.", py::kw_only(), py::arg("combine") = true);
    vtx::add_method(parser, "extract_layers", "(self)", &parser_extract_layers,
                    "Rebuild the layer maps from the layout and the layer properties.");
    vtx::add_method(parser, "extract_dpolygon", "(self, polygon)", &parser_extract_dpolygon,
                    "The outer contour of a polygon in um.", py::arg("polygon"));
    vtx::add_method(parser, "parse_cells", "(self, cell)", &parser_parse_cells, "The tree of one cell.",
                    py::arg("cell"));
    vtx::add_method(parser, "combine_references", "(self, output)", &parser_combine_references,
                    "Merge the references of each cell and make their placements relative to the top cell.",
                    py::arg("output"));
    vtx::add_method(parser, "to_viewer", "(self, output)", &parser_to_viewer, "The scene of the parsed layout.",
                    py::arg("output"));
    vtx::add_method(parser, "asdict", "(self, obj)", &parser_asdict,
                    "Records as plain mappings, without empty containers.", py::arg("obj"));
    vtx::add_method(parser, "create_json", "(self, data)", &parser_create_json, "The scene as indented JSON text.",
                    py::arg("data"));
    state_signature(parser);
    m.attr("ParseGDS") = parser;

    vtx::def(m, "get_layer_properties", "(layer_stack, layer_views)", nullptr, &get_layer_properties,
             py::arg("layer_stack"), py::arg("layer_views"));
    {
        PyTypeObject* type = vtx::make_type<ViewerFunction>(
            "vantorix.core.spatiora.function", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            {{Py_tp_call, reinterpret_cast<void*>(viewer_function_call)},
             {Py_tp_repr, reinterpret_cast<void*>(viewer_function_repr)},
             {Py_tp_methods, viewer_function_methods}});
        py::object fn = py::reinterpret_steal<py::object>(PyType_GenericAlloc(type, 0));
        if (!fn) throw py::error_already_set();
        vtx::Instance<ViewerFunction>::of(fn.ptr())->fields.output_default =
            py::object(output.attr("LAYER")).release().ptr();
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object positional = parameter.attr("POSITIONAL_OR_KEYWORD"), keyword = parameter.attr("KEYWORD_ONLY");
        py::list params;
        params.append(parameter("component", positional));
        params.append(parameter("output", positional, "default"_a = output.attr("LAYER")));
        params.append(parameter("layer_views", positional, "default"_a = py::none()));
        params.append(parameter("layer_stack", positional, "default"_a = py::none()));
        params.append(parameter("z_scale", positional, "default"_a = 1.0));
        params.append(parameter("curve_tolerance", positional, "default"_a = 0.01));
        params.append(parameter("exclude_layers", positional, "default"_a = py::none()));
        params.append(parameter("as_dict", keyword, "default"_a = false));
        fn.attr("__signature__") = inspect.attr("Signature")(params);
        fn.attr("__name__") = "to_3D_viewer";
        fn.attr("__qualname__") = "to_3D_viewer";
        fn.attr("__module__") = kModuleName;
        fn.attr("__doc__") = kToViewerDoc;
        m.attr("to_3D_viewer") = fn;
    }
    vtx::def(
        m, "_fast_scene",
        "(layout, layers, output, z_scale=1.0, curve_tolerance=0.01, exclude_layers=None, as_dict=False)",
        "The scene of a layout as to_3D_viewer builds it, in one pass per cell.",
        [](py::object layout, py::object layers, py::object output, py::object z_scale, py::object curve_tolerance,
           py::object exclude_layers, bool as_dict) {
            return fast_scene(layout, layers, output, z_scale, curve_tolerance, exclude_layers, as_dict);
        },
        py::arg("layout"), py::arg("layers"), py::arg("output"), py::arg("z_scale") = 1.0,
        py::arg("curve_tolerance") = 0.01, py::arg("exclude_layers") = py::none(), py::arg("as_dict") = false);
    vtx::def(m, "numpy_to_buffer_json", "(value)", kBufferDoc, &numpy_to_buffer_json, py::arg("value"));
    vtx::def(m, "spatiora", "(component, output, z_scale=1.0, curve_tolerance=0.01, exclude_layers=None)", kSpatioraDoc,
             &spatiora::spatiora);

    // What the one-pass road of to_3D_viewer stands in for: the step-by-step
    // methods, the records it builds as plain mappings, and the libraries whose
    // work it does in C++.
    vtx::declare_fast_road(m, {"ParseGDS",
                               "ParseGDS.__init__",
                               "ParseGDS.extract_layers",
                               "ParseGDS.get_name",
                               "ParseGDS.get_zmin",
                               "ParseGDS.get_height",
                               "ParseGDS.get_color",
                               "ParseGDS.export_cells",
                               "ParseGDS.export_layers",
                               "ParseGDS.parse_cells",
                               "ParseGDS.extract_dpolygon",
                               "ParseGDS.combine_references",
                               "ParseGDS.to_viewer",
                               "ParseGDS.asdict",
                               "KTrans",
                               "KTrans.__init__",
                               "KTrans.to_dict",
                               "KTrans.trans_matrix",
                               "KTrans.multiply",
                               "Cell",
                               "Reference",
                               "ParsedCells",
                               "ParsedLayers",
                               "Shape",
                               "Part",
                               "Parts",
                               "ViewerData",
                               "is_dataclass",
                               "fields",
                               "np",
                               "sg",
                               "math"});
}
