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

#include <pybind11/numpy.h>

namespace spatiora {
namespace {

constexpr const char* kModuleDoc = "3D viewer.";

constexpr const char* kKTransDoc =
    "Wrapper class for the KLayout transformation providing conversion to a dictionary,\n"
    "transformation matrices and transformation multiplication.";

constexpr const char* kParseDoc =
    "Parse a layout into de-duplicated outlines and cell trees, and convert it into a 3D scene.";

// This is the docstring of the to_3D_viewer object built further down. Its argument list has to
// match the inspect.Signature assembled there by hand, so a parameter added to one must be added
// to the other.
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

// This is the docstring of the spatiora function bound near the end. Its bound signature names the
// same five parameters, without layer_views, layer_stack or as_dict.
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

namespace {

// generic[args]: a parametrised alias such as tuple[float, float].
Ref<> alias(py::handle generic, py::handle args) { return vtx::item(generic, args); }

// inspect.Parameter(name, kind), with default=fallback when given.
Ref<> make_parameter(py::handle parameter, const char* name, py::handle kind, py::handle fallback) {
    Ref<> text = vtx::text(name);
    // A parameter without a default must come before every defaulted positional one, or
    // inspect.Signature raises ValueError. Component is the only parameter built this way, and it
    // is appended first.
    if (!fallback) return vtx::call(parameter, {text.ptr(), kind.ptr()});
    // The default goes by keyword because inspect.Parameter takes only name and kind by position.
    return vtx::call(parameter, {text.ptr(), kind.ptr(), fallback.ptr()}, vtx::kwnames<"default">());
}

// A bound body from another file of the module: its result, handed over as a
// new reference, held.
template <auto Body>
struct Held;

// The partial specialisation pulls the parameter types out of the function pointer. held<f> is
// thus a plain function that takes exactly f's arguments and returns f's new reference wrapped in
// a Ref, which is the form the add_method and def calls below take.
template <typename... Args, PyObject* (*Body)(Args...)>
struct Held<Body> {
    static Ref<> call(Args... args) { return vtx::steal(Body(args...)); }
};

template <auto Body>
constexpr auto held = &Held<Body>::call;

}  // namespace

VTX_MODULE(spatiora, m) {
    vtx::bind_module(m);
    vtx::register_in_sys_modules(m);  // data classes look their module up while they are made
    m.doc() = kModuleDoc;
    Ref<> sys = vtx::import("sys");
    // sys.flags.optimize is 0 unless Python runs with -O or -OO, the same rule under which assert
    // statements run. The flag is read once, at import.
    assertions_enabled = as_ll(vtx::attr<"optimize">(vtx::attr<"flags">(sys))) == 0;

    // The standard-library names are set as attributes of the module itself, where its records and
    // functions look them up. For example, TessalyLayer below is decorated through
    // vtx::attr<"dataclass">(m).
    m.attr("base64") = vtx::import("base64");
    m.attr("math") = vtx::import("math");
    m.attr("tempfile") = vtx::import("tempfile");
    Ref<> dataclasses = vtx::import("dataclasses");
    for (const char* name : {"dataclass", "field", "fields", "is_dataclass"})
        m.attr(name) = vtx::from_import(dataclasses, name);
    Ref<> enum_module = vtx::import("enum");
    m.attr("Enum") = vtx::attr<"Enum">(enum_module);
    m.attr("auto") = vtx::attr<"auto">(enum_module);
    m.attr("fnmatch") = vtx::from_import("fnmatch", "fnmatch");
    Ref<> typing = vtx::import("typing");
    for (const char* name : {"TYPE_CHECKING", "Any", "TypeAlias", "cast"})
        m.attr(name) = vtx::from_import(typing, name);

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    // These short names are what the other files reach through vtx::global: "bvt" and "nv" in
    // get_layer_properties, "sg" in simplify_outline and "np" in the viewer conversion. Renaming
    // an entry breaks those look-ups without any compile error.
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
    for (auto& [name, module] : proxies) m.attr(name) = vtx::lazy_import(module);

    // With __all__ holding only "spatiora", a star import brings in that one function and none of
    // the classes, aliases or to_3D_viewer.
    m.attr("__all__") = vtx::texts({"spatiora"});
    // FORMAT and VERSION are read back below as the defaults of ViewerData.format and
    // PartBase.version. Every scene node therefore carries version "3", and every root format
    // "GDS", unless given otherwise.
    m.attr("FORMAT") = vtx::text("GDS");
    m.attr("VERSION") = vtx::text("3");

    Ref<> builtins = vtx::import("builtins");
    Ref<> tuple_t = vtx::attr<"tuple">(builtins), list_t = vtx::attr<"list">(builtins);
    Ref<> dict_t = vtx::attr<"dict">(builtins);
    Ref<> float_t = vtx::attr<"float">(builtins), int_t = vtx::attr<"int">(builtins);
    Ref<> str_t = vtx::attr<"str">(builtins);
    // The aliases are built by subscripting the builtin types at run time, so Point is
    // tuple[float, float] and Polygon is list[Point]. Record annotations below name several of
    // them as strings, such as LayerPolygons, References and FlattenedTransMatrices.
    Ref<> point = alias(tuple_t, vtx::tuple_of(float_t, float_t));
    m.attr("Point") = point;
    Ref<> polygon = alias(list_t, point);
    m.attr("Polygon") = polygon;
    m.attr("Polygons") = alias(list_t, polygon);
    // Instances has the same form as Polygons, a list of outlines, and ParsedCells and
    // ParsedLayers annotate their outline store with it.
    m.attr("Instances") = alias(list_t, polygon);
    // PolygonRef is a list of indexes into that outline store, the form in which Cell.polygons
    // keeps each layer.
    m.attr("PolygonRef") = alias(list_t, int_t);
    Ref<> layer_spec = alias(tuple_t, vtx::tuple_of(int_t, int_t));
    m.attr("LayerSpec") = layer_spec;
    // LayerMap goes from a layout layer index to its (layer, datatype) spec, and ReverseLayerMap
    // goes the other way. They match the two maps that ParseGDS.extract_layers builds.
    m.attr("LayerMap") = alias(dict_t, vtx::tuple_of(int_t, layer_spec));
    m.attr("ReverseLayerMap") = alias(dict_t, vtx::tuple_of(layer_spec, int_t));
    m.attr("LayerId") = str_t;
    // This line reads PolygonRef back from the module, so PolygonRef must be set before it. The
    // dict's keys are layer indexes written as text.
    m.attr("LayerPolygons") = alias(dict_t, vtx::tuple_of(str_t, vtx::attr<"PolygonRef">(m)));
    m.attr("WebColor") = str_t;
    Ref<> row = alias(tuple_t, vtx::tuple_of(float_t, float_t, float_t));
    // TransMatrix is two rows of three floats, the 2x3 affine matrix of a placement in um.
    m.attr("TransMatrix") = alias(tuple_t, vtx::tuple_of(row, row));
    // NDArray[float32] spelt out as the class it stands for: numpy may declare
    // NDArray with a `type` statement (its releases for Python 3.12 on do), and
    // a subscripted alias of that is no class to type checkers at run time.
    // numpy.typing still loads with this module: the records' annotations name it.
    static_cast<void>(vtx::attr<"NDArray">(vtx::attr<"npt">(m)));
    Ref<> np_module = vtx::attr<"np">(m);
    // pybind11 looks NumPy's C table up once, on the first array made, between
    // guards that let go of the GIL and take it back; a thread ended at exit
    // while that look-up runs Python dies in their clean-up. Done at import, no
    // call of this module runs it.
    static_cast<void>(py::detail::npy_api::get());
    // any_shape is tuple[Any, ...], meaning any number of dimensions. Paired with
    // np.dtype[np.float32], it spells out the float32 array class as a real class.
    Ref<> any_shape = alias(tuple_t, vtx::tuple_of(vtx::attr<"Any">(typing), py::handle(Py_Ellipsis)));
    Ref<> float32_dtype = alias(vtx::attr<"dtype">(np_module), vtx::attr<"float32">(np_module));
    m.attr("FlattenedTransMatrices") = alias(vtx::attr<"ndarray">(np_module), vtx::tuple_of(any_shape, float32_dtype));

    // Each field entry reads name, annotation text, default and default factory. Passing dict and
    // list as factories gives every record its own empty container, so appending to one Cell's
    // references never touches another's.
    py::handle factory_dict = dict_t, factory_list = list_t;
    // none is an empty handle, not Py_None. In the entries it stands for no default or no factory,
    // while Py_False, zero and the tuples below are real default values.
    py::handle none;
    Ref<py::tuple> no_bases;
    // Cell takes cell_index and name first and without defaults. This is how parse_node builds it,
    // as Cell(index, name), before filling polygons and references.
    Ref<> cell = vtx::steal(make_record(m, "Cell", no_bases,
                                        "A cell of the parsed layout: its outlines per layer and its references.",
                                        {{"cell_index", "int", none, none},
                                         {"name", "str", none, none},
                                         {"polygons", "LayerPolygons", none, factory_dict},
                                         {"references", "References", none, factory_list}},
                                        false));
    m.attr("Cell") = cell;
    m.attr("Cells") = alias(list_t, cell);
    Ref<> zero = int_of(0);
    // Reference subclasses Cell, so an is_instance test against Cell also holds for references,
    // and the parser tells the two apart by testing Reference. trans_count defaults to 0 and trans
    // to an empty list until parse_node sets both.
    Ref<> reference = vtx::steal(make_record(
        m, "Reference", vtx::tuple_of(cell), "A referenced child cell with its placements inside the parent.",
        {{"trans_count", "int", zero, none}, {"trans", "list[KTrans]", none, factory_list}}, false));
    m.attr("Reference") = reference;
    m.attr("References") = alias(list_t, reference);
    // export_cells builds ParsedCells positionally and relies on the field order instances,
    // layer_map, cells.
    m.attr("ParsedCells") = vtx::steal(make_record(
        m, "ParsedCells", no_bases, "A layout parsed per cell: outlines, layer map and top-cell trees.",
        {{"instances", "Instances", none, none}, {"layer_map", "LayerMap", none, none}, {"cells", "Cells", none, none}},
        false));
    // The layers field holds one mapping per top cell, in top-cell order. Each maps a layer index
    // text to that cell's tree filtered to the layer.
    m.attr("ParsedLayers") = vtx::steal(
        make_record(m, "ParsedLayers", no_bases,
                    "A layout parsed per layer: outlines, layer map and per top cell the trees by layer.",
                    {{"instances", "Instances", none, none},
                     {"layer_map", "LayerMap", none, none},
                     {"layers", "list[dict[str, Cell | Reference]]", none, none}},
                    false));
    // TessalyLayer brings its own text form, which the decorator keeps.
    {
        Ref<py::dict> ns;
        // __module__ and __qualname__ go into the namespace so that the class reports itself as
        // this module's TessalyLayer.
        put<"__module__">(ns, vtx::text(kModuleName));
        put<"__qualname__">(ns, vtx::text("TessalyLayer"));
        put<"__doc__">(ns,
                       vtx::text("The 3D properties of one fabkit layer: name, thickness, base height and colour."));
        Ref<py::dict> annotations;
        put<"name">(annotations, vtx::text("str"));
        put<"thickness">(annotations, vtx::text("float"));
        put<"zmin">(annotations, vtx::text("float"));
        put<"color">(annotations, vtx::text("str"));
        // The decorator makes fields from __annotations__ in insertion order. The fields are
        // therefore name, thickness, zmin and color, the keywords that get_layer_properties
        // passes.
        put<"__annotations__">(ns, annotations);
        Ref<> type_name = vtx::text("TessalyLayer");
        // Calls type(name, (), ns); the empty bases tuple makes object the only base.
        Ref<> cls = vtx::call(reinterpret_cast<PyObject*>(&PyType_Type), {type_name.ptr(), no_bases.ptr(), ns.ptr()});
        vtx::add_method(cls, "__repr__", "(self)", held<tessaly_layer_repr>, "");
        vtx::add_method(cls, "__str__", "(self)", held<tessaly_layer_str>, "");
        // The dataclass decorator returns the same class with __init__ and its other methods
        // added. The module attribute is set only afterwards, so TessalyLayer is never reachable
        // undecorated.
        m.attr("TessalyLayer") = vtx::call(vtx::attr<"dataclass">(m), {cls.ptr()});
    }
    m.attr("Position") = alias(tuple_t, vtx::tuple_of(float_t, float_t, float_t));
    m.attr("Quaternion") = alias(tuple_t, vtx::tuple_of(float_t, float_t, float_t, float_t));
    // This is the default loc of every node: position (0, 0, 0) and quaternion (0, 0, 0, 1), the
    // identity rotation when the scalar part comes last.
    Ref<py::tuple> origin = vtx::tuple_of(vtx::tuple_of(0.0, 0.0, 0.0), vtx::tuple_of(0.0, 0.0, 0.0, 1.0));
    Ref<> version = vtx::attr<"VERSION">(m);
    // PartBase gives name and id without defaults and version and loc with them. Part, Parts and
    // ViewerData all derive from it.
    Ref<> part_base = vtx::steal(make_record(m, "PartBase", no_bases, "The common fields of every scene node.",
                                             {{"name", "str", none, none},
                                              {"id", "str", none, none},
                                              {"version", "str", version, none},
                                              {"loc", "tuple[Position, Quaternion]", origin, none}},
                                             false));
    m.attr("PartBase") = part_base;
    // The factory runs once for each Shape made without matrices, so each shape gets its own
    // value. The parser sets matrices only on shapes of references, so a top cell's shapes keep
    // this one.
    Ref<> matrices_factory = vtx::function(m, "empty_matrices", "()", nullptr, held<empty_matrices>);
    m.attr("Shape") = vtx::steal(
        make_record(m, "Shape", no_bases, "The geometry of a leaf: outline indexes, extrusion height and placements.",
                    {{"refs", "list[int]", none, none},
                     {"height", "float", none, none},
                     {"matrices", "FlattenedTransMatrices", none, matrices_factory}},
                    false));
    // These give Part's defaults: state (1, 1), type "polygon", subtype "solid" and renderback
    // False. The parser passes only name, id, shape, color and loc.
    Ref<py::tuple> state = vtx::tuple_of(1, 1);
    Ref<> polygon_type = vtx::text("polygon"), solid = vtx::text("solid");
    // Part, Parts and ViewerData get true as the last argument, unlike the other records. The code
    // here builds each of them with keyword arguments only.
    m.attr("Part") = vtx::steal(make_record(m, "Part", vtx::tuple_of(part_base), "A leaf node of the scene.",
                                            {{"shape", "Shape", none, none},
                                             {"color", "str", none, none},
                                             {"renderback", "bool", Py_False, none},
                                             {"state", "tuple[int, int]", state, none},
                                             {"type", "str", polygon_type, none},
                                             {"subtype", "str", solid, none}},
                                            true));
    // Parts nests: its parts list holds Part leaves and further Parts groups, one group per cell
    // in the cell scene.
    Ref<> parts = vtx::steal(make_record(m, "Parts", vtx::tuple_of(part_base), "A group node of the scene.",
                                         {{"parts", "list[Part | Parts]", none, factory_list}}, true));
    m.attr("Parts") = parts;
    Ref<> format_name = vtx::attr<"FORMAT">(m);
    // ViewerData is a Parts with a format, "GDS" by default, and instances. Instances holds the
    // flattened float32 outlines that parser_to_viewer appends in store order, so Shape.refs index
    // into them.
    m.attr("ViewerData") = vtx::steal(make_record(
        m, "ViewerData", vtx::tuple_of(parts), "The root of a scene.",
        {{"format", "str", format_name, none}, {"instances", "list[npt.NDArray[np.float32]]", none, factory_list}},
        true));

    Ref<> ktrans = vtx::make_class("KTrans", no_bases, kKTransDoc);
    // This method is bound without held because ktrans_init returns nothing to hold.
    vtx::add_method(ktrans, "__init__", "(self, trans)", &ktrans_init, "", py::arg("trans"));
    vtx::add_method(ktrans, "to_dict", "(self)", held<ktrans_to_dict>,
                    "The placement as mirror flag, angle in degrees and displacement in um.");
    vtx::add_method(ktrans, "trans_matrix", "(self)", held<ktrans_trans_matrix>,
                    "The placement as a 2x3 affine matrix in um.");
    // multiply is static, and combine_list calls it as KTrans.multiply(parent_trans, trans), with
    // None as parent_trans for references of a top cell.
    vtx::add_static_method(ktrans, "multiply", "(parent_trans, trans)", held<ktrans_multiply>,
                           "Every parent placement applied after every child placement, grouped by child.",
                           py::arg("parent_trans"), py::arg("trans"));
    state_signature(ktrans);
    m.attr("KTrans") = ktrans;

    // This uses the functional Enum API, Enum("Output", (("CELL", 1), ("LAYER", 2)), module=...,
    // qualname="Output"). Module and qualname are given because the functional form cannot
    // reliably work them out for pickling.
    Ref<py::tuple> members = vtx::tuple_of(vtx::tuple_of("CELL", 1), vtx::tuple_of("LAYER", 2));
    Ref<> output_name = vtx::text("Output"), module_name = vtx::text(kModuleName);
    Ref<> output = vtx::call(vtx::attr<"Enum">(enum_module),
                             {output_name.ptr(), members.ptr(), module_name.ptr(), output_name.ptr()},
                             vtx::kwnames<"module", "qualname">());
    output.attr("__doc__") = vtx::text("Enumeration for specifying output format types.");
    m.attr("Output") = output;

    Ref<> parser = vtx::make_class("ParseGDS", no_bases, kParseDoc);
    // The defaults here, z_scale 1 and curve_tolerance 0.01, match those of to_3D_viewer and
    // _fast_scene, except that z_scale is the int 1 rather than 1.0. parser_init turns it into a
    // float either way.
    vtx::add_method(parser, "__init__", "(self, layout, layers, z_scale=1, curve_tolerance=0.01, exclude_layers=None)",
                    &parser_init, "", py::arg("layout"), py::arg("layers"), py::arg("z_scale") = 1,
                    py::arg("curve_tolerance") = 0.01, py::arg("exclude_layers") = vtx::none());
    vtx::add_method(parser, "get_name", "(self, layer_spec)", held<parser_get_name>, "Display name of a layer.",
                    py::arg("layer_spec"));
    vtx::add_method(parser, "get_zmin", "(self, layer_spec)", held<parser_get_zmin>, "Base height of a layer.",
                    py::arg("layer_spec"));
    vtx::add_method(parser, "get_height", "(self, layer_spec)", held<parser_get_height>, "Extrusion height of a layer.",
                    py::arg("layer_spec"));
    vtx::add_method(parser, "get_color", "(self, layer_spec)", held<parser_get_color>, "Display colour of a layer.",
                    py::arg("layer_spec"));
    // combine is keyword-only. True parses and then combines placements in the same call, while
    // False leaves the trees as parsed.
    vtx::add_method(parser, "export_cells", "(self, *, combine=True)", held<parser_export_cells>,
                    "Parse every top cell into a cell tree.", py::kw_only(), py::arg("combine") = true);
    vtx::add_method(parser, "export_layers", "(self, *, combine=True)", held<parser_export_layers>,
                    "Filter the cell trees into one tree per layer.", py::kw_only(), py::arg("combine") = true);
    // This method is bound without held because parser_extract_layers returns nothing; it sets
    // layer_map and reverse_layer_map on the parser instead.
    vtx::add_method(parser, "extract_layers", "(self)", &parser_extract_layers,
                    "Rebuild the layer maps from the layout and the layer properties.");
    vtx::add_method(parser, "extract_dpolygon", "(self, polygon)", held<parser_extract_dpolygon>,
                    "The outer contour of a polygon in um.", py::arg("polygon"));
    vtx::add_method(parser, "parse_cells", "(self, cell)", held<parser_parse_cells>, "The tree of one cell.",
                    py::arg("cell"));
    vtx::add_method(parser, "combine_references", "(self, output)", held<parser_combine_references>,
                    "Merge the references of each cell and make their placements relative to the top cell.",
                    py::arg("output"));
    vtx::add_method(parser, "to_viewer", "(self, output)", held<parser_to_viewer>, "The scene of the parsed layout.",
                    py::arg("output"));
    vtx::add_method(parser, "asdict", "(self, obj)", held<parser_asdict>,
                    "Records as plain mappings, without empty containers.", py::arg("obj"));
    vtx::add_method(parser, "create_json", "(self, data)", held<parser_create_json>, "The scene as indented JSON text.",
                    py::arg("data"));
    state_signature(parser);
    m.attr("ParseGDS") = parser;

    vtx::def(m, "get_layer_properties", "(layer_stack, layer_views)", nullptr, held<get_layer_properties>,
             py::arg("layer_stack"), py::arg("layer_views"));
    {
        // to_3D_viewer is an instance of its own type with a call slot rather than a plain
        // function, so it can keep Output.LAYER in its fields as the default of output. Python
        // code cannot make further instances, so the one object is allocated directly below.
        PyTypeObject* type = vtx::make_type<ViewerFunction>(
            "vantorix.core.spatiora.function", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            {{Py_tp_call, reinterpret_cast<void*>(viewer_function_call)},
             {Py_tp_repr, reinterpret_cast<void*>(viewer_function_repr)},
             {Py_tp_methods, viewer_function_methods}});
        Ref<> fn = vtx::steal(PyType_GenericAlloc(type, 0));
        Ref<> layer_output = vtx::attr<"LAYER">(output);
        // Py_NewRef gives the field its own reference, because layer_output drops its reference
        // when this block ends.
        vtx::Instance<ViewerFunction>::of(fn.ptr())->fields.output_default = Py_NewRef(layer_output.ptr());
        Ref<> inspect = vtx::import("inspect");
        Ref<> parameter = vtx::attr<"Parameter">(inspect);
        Ref<> positional = vtx::attr<"POSITIONAL_OR_KEYWORD">(parameter);
        Ref<> keyword = vtx::attr<"KEYWORD_ONLY">(parameter);
        Ref<py::list> params;
        // This hand-built signature is what inspect.signature and help show for the object. The
        // object is not a function, so it offers no signature of its own.
        append(params, make_parameter(parameter, "component", positional, py::handle()));
        append(params, make_parameter(parameter, "output", positional, layer_output));
        append(params, make_parameter(parameter, "layer_views", positional, Py_None));
        append(params, make_parameter(parameter, "layer_stack", positional, Py_None));
        append(params, make_parameter(parameter, "z_scale", positional, float_of(1.0)));
        append(params, make_parameter(parameter, "curve_tolerance", positional, float_of(0.01)));
        append(params, make_parameter(parameter, "exclude_layers", positional, Py_None));
        // as_dict is the only keyword-only parameter, so it cannot be passed by position.
        append(params, make_parameter(parameter, "as_dict", keyword, Py_False));
        // inspect.signature reads __signature__ first on any callable, so this Signature is what
        // tools report.
        fn.attr("__signature__") = vtx::call(vtx::attr<"Signature">(inspect), {params.ptr()});
        fn.attr("__name__") = vtx::text("to_3D_viewer");
        fn.attr("__qualname__") = vtx::text("to_3D_viewer");
        fn.attr("__module__") = vtx::text(kModuleName);
        fn.attr("__doc__") = vtx::text(kToViewerDoc);
        m.attr("to_3D_viewer") = fn;
    }
    // _fast_scene takes a layout and its layer properties directly, where to_3D_viewer takes a
    // component, views and stack. Its remaining defaults match those of to_3D_viewer.
    vtx::def(m, "_fast_scene",
             "(layout, layers, output, z_scale=1.0, curve_tolerance=0.01, exclude_layers=None, as_dict=False)",
             "The scene of a layout as to_3D_viewer builds it, in one pass per cell.", held<fast_scene>,
             py::arg("layout"), py::arg("layers"), py::arg("output"), py::arg("z_scale") = 1.0,
             py::arg("curve_tolerance") = 0.01, py::arg("exclude_layers") = vtx::none(), py::arg("as_dict") = false);
    vtx::def(m, "numpy_to_buffer_json", "(value)", kBufferDoc, held<numpy_to_buffer_json>, py::arg("value"));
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
