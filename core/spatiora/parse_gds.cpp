// ParseGDS, the step-by-step road: construction, lookups, outlines, the cell
// parse, the cell and layer trees, combining, and the viewer scene.

#include "spatiora/spatiora.hpp"

namespace spatiora {

// Checks its arguments before setting anything, so a bad argument raises with the parser
// untouched. It then sets the outline store, the stage flags and the maps, and calls
// extract_layers only once layout and layers, which it reads, are in place.
void parser_init(py::handle self, py::handle layout, py::handle layers, py::handle z_scale, py::handle curve_tolerance,
                 py::handle exclude_layers) {
    vtx::check_dict(layers, "layers");
    Ref<> z = vtx::to_float(z_scale, "z_scale");
    // curve_tolerance and exclude_layers may be None, which the trailing true accepts. A None
    // tolerance later keeps outlines unsimplified.
    Ref<> tolerance = vtx::to_float(curve_tolerance, "curve_tolerance", true);
    vtx::check_list(exclude_layers, "exclude_layers", true);
    set_attr<"layout">(self, layout);
    set_attr<"layers">(self, layers);
    set_attr<"z_scale">(self, z);
    set_attr<"curve_tolerance">(self, tolerance);
    // None becomes a fresh empty list, while a given list is kept as the same object.
    set_attr<"exclude_layers">(
        self, exclude_layers.is_none() ? vtx::steal(PyList_New(0)) : Ref<>::borrow(exclude_layers.ptr()));
    // These three form the outline store. instances holds the outlines, instance_index is the next
    // free index, and instance_mapping maps each (cell index, layer index, shape number) to its
    // stored index. Every parse_cells call on this parser adds to this one store and reuses what
    // it already holds.
    set_attr<"instances">(self, Ref<py::list>());
    set_attr<"instance_index">(self, int_of(0));
    set_attr<"instance_mapping">(self, Ref<py::dict>());
    // export_layers and to_viewer read these to decide what still has to run. None means not
    // parsed yet, and the flags record whether placements were already combined.
    set_attr<"parsed_cells">(self, Py_None);
    set_attr<"parsed_layers">(self, Py_None);
    set_attr<"cell_combined">(self, Py_False);
    set_attr<"layer_combined">(self, Py_False);
    set_attr<"layer_map">(self, Ref<py::dict>());
    set_attr<"reverse_layer_map">(self, Ref<py::dict>());
    // Called as a method of self, so it replaces the empty layer_map and reverse_layer_map set
    // just above with the maps it builds.
    vtx::call_method(self, vtx::name<"extract_layers">());
    Ref<py::dict> cells;
    Ref<> each = vtx::call_method(layout, vtx::name<"each_cell">());
    // cell_index_map maps each cell index to its cell, and parse_node resolves every instance's
    // child through it.
    for (py::handle cell : vtx::to_list(each)) set_item(cells, vtx::call_method(cell, vtx::name<"cell_index">()), cell);
    set_attr<"cell_index_map">(self, cells);
}

// These four lookups hand this parser's layers and z_scale to the shared helpers, so both roads
// give unknown specs the same fallbacks.
PyObject* parser_get_name(py::handle self, py::handle spec) { return layer_name(vtx::attr<"layers">(self), spec); }

PyObject* parser_get_zmin(py::handle self, py::handle spec) {
    Ref<> layers = vtx::attr<"layers">(self), z_scale = vtx::attr<"z_scale">(self);
    return layer_zmin(layers, z_scale, spec);
}

PyObject* parser_get_height(py::handle self, py::handle spec) {
    Ref<> layers = vtx::attr<"layers">(self), z_scale = vtx::attr<"z_scale">(self);
    return layer_height(layers, z_scale, spec);
}

PyObject* parser_get_color(py::handle self, py::handle spec) { return layer_color(vtx::attr<"layers">(self), spec); }

// The reverse map takes a spec back to its layout index. When two indexes carry the same spec, the
// one later in layer_map wins.
void parser_extract_layers(py::handle self) {
    Ref<> layout = vtx::attr<"layout">(self), layers = vtx::attr<"layers">(self);
    Ref<py::dict> map = Ref<py::dict>::steal(layer_map_of(layout, layers));
    set_attr<"layer_map">(self, map);
    Ref<py::dict> reverse;
    for (auto item : map) set_item(reverse, item.second, item.first);
    set_attr<"reverse_layer_map">(self, reverse);
}

namespace {

// Runs shapely's Polygon(points).simplify(tolerance, preserve_topology=True). The result has to be
// a Polygon before its exterior ring is read.
Ref<py::list> simplify_outline(py::handle points, py::handle tolerance) {
    Ref<> sg = vtx::global<"sg">();
    Ref<> polygon_type = vtx::attr<"Polygon">(sg);
    Ref<> polygon = vtx::call(polygon_type, {points.ptr()});
    Ref<> simplified = vtx::call_method(polygon, vtx::name<"simplify">(), {tolerance.ptr(), Py_True},
                                        vtx::kwnames<"tolerance", "preserve_topology">());
    check(vtx::is_instance(simplified, polygon_type));
    // The exterior ring comes back closed, with its first point repeated at the end, as a list of
    // (x, y) tuples.
    return vtx::to_list(vtx::attr<"coords">(vtx::attr<"exterior">(simplified)));
}

}  // namespace

// to_dtype is called without a dbu, so the points stay in database units and are divided here; for
// example, x = 2500 in a layout of 1000 units per um becomes 2.5. Only the hull is read, so holes
// are left out.
PyObject* parser_extract_dpolygon(py::handle self, py::handle polygon) {
    double div = units_per_um(vtx::attr<"layout">(self));
    Ref<py::list> points;
    Ref<> dpolygon = vtx::call_method(polygon, vtx::name<"to_dtype">());
    Ref<> hull = vtx::call_method(dpolygon, vtx::name<"each_point_hull">());
    for (py::handle p : vtx::to_list(hull)) {
        double x = as_double(vtx::attr<"x">(p)) / div, y = as_double(vtx::attr<"y">(p)) / div;
        append(points, vtx::tuple_of(x, y));
    }
    Ref<> tolerance = vtx::attr<"curve_tolerance">(self);
    if (tolerance.is_none()) return handed(points);
    // Fewer than three points make no ring to simplify; such an outline stays as read.
    if (points.size() < 3) return handed(points);
    // The points are already in um by now, so the tolerance is in um as well.
    points = simplify_outline(points, tolerance);
    Py_ssize_t n = PyList_GET_SIZE(points.ptr());
    // Dropping the closing point gives the open form that unsimplified outlines have. For example,
    // [(0,0),(1,0),(1,1),(0,0)] becomes three points.
    if (n > 1 && vtx::equal(PyList_GET_ITEM(points.ptr(), 0), PyList_GET_ITEM(points.ptr(), n - 1))) {
        if (PySequence_DelItem(points.ptr(), n - 1) < 0) throw py::error_already_set();
    }
    return handed(points);
}

namespace {

// Holds what every recursion level of parse_node reads: the parser, the layers to scan, the
// outline store and its key map, the cell lookup and the units per um.
struct ParseContext {
    py::handle self;
    // Built once per parse_cells call from layer_map, so every node scans the same layers in the
    // same order.
    Ref<py::list> layer_items;  // (layer index, layer id text)
    Ref<> instance_mapping;     // a dict
    Ref<> instances;            // a list
    Ref<> cell_index_map;
    double div;
};

// Builds a Cell for the top call and a Reference for every child. For each scanned layer, it
// records the store index of each non-text shape's outline, then recurses into each instance.
Ref<> parse_node(ParseContext& ctx, py::handle cell, std::unordered_set<long long>& visited, bool is_ref) {
    vtx::Depth depth(" while parsing cells");
    Ref<> index = vtx::call_method(cell, vtx::name<"cell_index">());
    Ref<> node_type = is_ref ? vtx::global<"Reference">() : vtx::global<"Cell">();
    Ref<> node = vtx::call(node_type, {index.ptr(), vtx::attr<"name">(cell).ptr()});
    Ref<> polygons = vtx::attr<"polygons">(node);
    for (py::handle item : ctx.layer_items) {
        py::handle layer_index = PyTuple_GET_ITEM(item.ptr(), 0), layer_id = PyTuple_GET_ITEM(item.ptr(), 1);
        Ref<> layer_shapes = vtx::call_method(cell, vtx::name<"shapes">(), {layer_index.ptr()});
        Ref<> shapes = vtx::call_method(layer_shapes, vtx::name<"each">());
        // The counter starts at -1 so the first shape is number 0. Text shapes are counted too,
        // which keeps each number equal to the shape's position in the layer.
        long long number = -1;
        for (py::handle shape : vtx::to_list(shapes)) {
            ++number;
            if (is_true(shape, vtx::name<"is_text">())) continue;
            // The key names one shape of one cell, so a cell reached along many paths extracts
            // each outline once and reuses its index afterwards.
            Ref<py::tuple> key = vtx::tuple_of(index, layer_index, number);
            Ref<> store_index = Ref<>::borrow(vtx::dict_get(ctx.instance_mapping, key));
            if (!store_index) {
                Ref<> outline = vtx::call_method(ctx.self, vtx::name<"extract_dpolygon">(),
                                                 {vtx::attr<"polygon">(shape).ptr()});
                append(ctx.instances, outline);
                // A new outline takes the counter's current value, and then the counter moves on.
                // As long as nothing else appends to the store, instance_index stays equal to
                // len(instances).
                store_index = vtx::attr<"instance_index">(ctx.self);
                set_item(ctx.instance_mapping, key, store_index);
                Ref<> one = int_of(1);
                set_attr<"instance_index">(ctx.self, vtx::steal(PyNumber_Add(store_index.ptr(), one.ptr())));
            }
            // A layer id gets its list on first use, so a node has keys only for layers where it
            // has shapes.
            if (!vtx::contains(polygons, layer_id)) set_item(polygons, layer_id, Ref<py::list>());
            append_to(vtx::item(polygons, layer_id), store_index);
        }
    }
    long long own = as_ll(index);
    // visited holds the cells on the current path, not every cell seen. A cell is added before its
    // children are walked and removed afterwards, so a cell that places one of its own ancestors
    // does not follow it, while a cell placed under several parents is parsed under each.
    visited.insert(own);
    Ref<> references = vtx::attr<"references">(node);
    Ref<> insts = vtx::call_method(cell, vtx::name<"each_inst">());
    for (py::handle inst : vtx::to_list(insts)) {
        Ref<> child = vtx::item(ctx.cell_index_map, vtx::attr<"cell_index">(inst));
        // An instance whose cell is already on the path is skipped together with all its
        // placements.
        if (visited.count(as_ll(vtx::call_method(child, vtx::name<"cell_index">())))) continue;
        Ref<> ref = parse_node(ctx, child, visited, true);
        // Each instance becomes its own Reference, with trans_count set to the length of its
        // placement list. Several instances of the same child are merged only by
        // combine_references.
        Ref<py::list> trans = Ref<py::list>::steal(instance_ktrans(vtx::attr<"cell_inst">(inst), ctx.div));
        set_attr<"trans_count">(ref, vtx::steal(PyLong_FromSize_t(trans.size())));
        set_attr<"trans">(ref, trans);
        append_to(references, ref);
    }
    visited.erase(own);
    return node;
}

}  // namespace

// Each layer_map key is paired with its text, for example index 3 with "3". Outlines are filed
// under that text, and the viewer conversion turns it back into an int.
PyObject* parser_parse_cells(py::handle self, py::handle cell) {
    ParseContext ctx{self,
                     Ref<py::list>(),
                     as_dict(vtx::attr<"instance_mapping">(self)),
                     vtx::as_list(vtx::attr<"instances">(self)),
                     vtx::attr<"cell_index_map">(self),
                     units_per_um(vtx::attr<"layout">(self))};
    Ref<> layer_map = vtx::attr<"layer_map">(self);
    for (py::handle key : vtx::to_list(layer_map)) append(ctx.layer_items, vtx::tuple_of(key, vtx::str_of(key)));
    // A fresh path set is used per top cell, while the outline store carries over between calls.
    std::unordered_set<long long> visited;
    return handed(parse_node(ctx, cell, visited, false));
}

// Parses every top cell in the order top_cells gives and wraps the trees, with the parser's
// outline store and layer map, in a new ParsedCells. It can then combine the placements right
// away.
PyObject* parser_export_cells(py::handle self, py::handle combine_arg) {
    bool combine = vtx::to_bool(combine_arg);
    Ref<py::list> trees;
    Ref<> tops = vtx::call_method(vtx::attr<"layout">(self), vtx::name<"top_cells">());
    for (py::handle top : vtx::to_list(tops))
        append(trees, vtx::call_method(self, vtx::name<"parse_cells">(), {top.ptr()}));
    Ref<> parsed_cells = vtx::global<"ParsedCells">();
    Ref<> instances = vtx::attr<"instances">(self), layer_map = vtx::attr<"layer_map">(self);
    // The record holds the parser's own instances and layer_map objects, the same ones later
    // parses append to.
    set_attr<"parsed_cells">(self, vtx::call(parsed_cells, {instances.ptr(), layer_map.ptr(), trees.ptr()}));
    if (combine)
        vtx::call_method(self, vtx::name<"combine_references">(), {vtx::attr<"CELL">(vtx::global<"Output">()).ptr()});
    else
        set_attr<"cell_combined">(self, Py_False);  // a new record, not combined yet
    return handed(vtx::attr<"parsed_cells">(self));
}

namespace {

// A node counts as empty when it has neither outlines nor references; its placements are not
// looked at.
bool node_empty(py::handle node) {
    return !vtx::truthy(vtx::attr<"polygons">(node)) && !vtx::truthy(vtx::attr<"references">(node));
}

// Makes a new node of the same class holding only layer_id's outline list, the very list object of
// the source. It recurses into every reference and keeps only children with something left on this
// layer. The source tree is left unchanged.
Ref<> filter_by_layer(py::handle cell, py::handle layer_id) {
    vtx::Depth depth(" while filtering by layer");
    py::handle cls = type_of(cell);
    Ref<> polygons = vtx::attr<"polygons">(cell);
    Ref<> node;
    if (!vtx::contains(polygons, layer_id)) {
        Ref<> index = vtx::attr<"cell_index">(cell), name = vtx::attr<"name">(cell);
        // Without the layer, polygons and references fall back to their factories and start empty.
        node = vtx::call(cls, {index.ptr(), name.ptr()}, vtx::kwnames<"cell_index", "name">());
    } else {
        Ref<py::dict> own;
        set_item(own, layer_id, vtx::item(polygons, layer_id));
        Ref<> index = vtx::attr<"cell_index">(cell), name = vtx::attr<"name">(cell);
        node = vtx::call(cls, {index.ptr(), name.ptr(), own.ptr()}, vtx::kwnames<"cell_index", "name", "polygons">());
    }
    // The new reference holds the source's trans list object. combine_list later sets a new list
    // on it rather than changing that one.
    if (vtx::is_instance(cell, vtx::global<"Reference">())) {
        Ref<> trans = vtx::attr<"trans">(cell);
        Py_ssize_t count = PyObject_Length(trans.ptr());
        if (count < 0) throw py::error_already_set();
        set_attr<"trans_count">(node, vtx::steal(PyLong_FromSsize_t(count)));
        set_attr<"trans">(node, trans);
    }
    Ref<> children = vtx::attr<"references">(cell);
    Ref<> kept = vtx::attr<"references">(node);
    for (py::handle child : vtx::to_list(children)) {
        Ref<> filtered = filter_by_layer(child, layer_id);
        if (!node_empty(filtered)) append_to(kept, filtered);
    }
    return node;
}

}  // namespace

PyObject* parser_export_layers(py::handle self, py::handle combine_arg) {
    bool combine = vtx::to_bool(combine_arg);
    // Filtering needs trees that are parsed but not yet combined, since combining merges
    // references and rewrites their placements relative to the top. If either condition fails, the
    // cells are parsed again with combine=False.
    if (vtx::attr<"parsed_cells">(self).is_none() || vtx::truthy(vtx::attr<"cell_combined">(self)))
        vtx::call_method(self, vtx::name<"export_cells">(), {Py_False}, vtx::kwnames<"combine">());
    Ref<> parsed = vtx::attr<"parsed_cells">(self);
    check(!parsed.is_none());
    Ref<py::list> ids;
    Ref<> layer_map = vtx::attr<"layer_map">(self);
    // These are the same text ids that parse_cells filed outlines under, one per layer_map key.
    for (py::handle key : vtx::to_list(layer_map)) append(ids, vtx::str_of(key));
    Ref<py::list> result;
    Ref<> cells = vtx::attr<"cells">(parsed);
    // Builds one mapping per top cell, from layer id to that tree filtered to the layer. A layer
    // where the tree has nothing is left out.
    for (py::handle tree : vtx::to_list(cells)) {
        Ref<py::dict> per_layer;
        for (py::handle id : vtx::to_list(ids)) {
            Ref<> filtered = filter_by_layer(tree, id);
            if (!node_empty(filtered)) set_item(per_layer, id, filtered);
        }
        append(result, per_layer);
    }
    Ref<> parsed_layers = vtx::global<"ParsedLayers">();
    // The new ParsedLayers shares the outline store and layer map of the parsed cells, so outline
    // indexes stay valid across both records.
    Ref<> instances = vtx::attr<"instances">(parsed), layer_map_of_parsed = vtx::attr<"layer_map">(parsed);
    set_attr<"parsed_layers">(self,
                              vtx::call(parsed_layers, {instances.ptr(), layer_map_of_parsed.ptr(), result.ptr()}));
    if (combine)
        vtx::call_method(self, vtx::name<"combine_references">(), {vtx::attr<"LAYER">(vtx::global<"Output">()).ptr()});
    else
        set_attr<"layer_combined">(self, Py_False);
    return handed(vtx::attr<"parsed_layers">(self));
}

namespace {

// Groups references by child cell index in order of first appearance and keeps the first member of
// each group. That member gets the placements of every member, each composed with parent_trans.
// Its own references are then combined with those placements as their parent, which makes every
// level relative to the top. Only the first member's references are carried down.
Ref<py::list> combine_list(py::handle references, py::handle parent_trans) {
    vtx::Depth depth(" while combining references");
    vtx::check_list(references, "references");
    Ref<py::dict> groups;
    for (py::handle ref : vtx::to_list(references)) {
        Ref<> key = vtx::attr<"cell_index">(ref);
        if (!vtx::contains(groups, key)) set_item(groups, key, Ref<py::list>());
        append_to(vtx::item(groups, key), ref);
    }
    Ref<> multiply = vtx::attr<"multiply">(vtx::global<"KTrans">());
    Ref<py::list> out;
    for (auto item : groups) {
        py::handle members = item.second;
        Ref<> rep = vtx::item(members, 0);
        Ref<py::list> trans;
        for (py::handle member : vtx::to_list(members)) {
            // For example, a parent with 2 placements and members with 3 and 1 placements give the
            // representative 2·3 + 2·1 = 8 placements, grouped by child.
            Ref<> product = vtx::call(multiply, {parent_trans.ptr(), vtx::attr<"trans">(member).ptr()});
            check(!product.is_none());
            for (py::handle t : vtx::to_list(product)) append(trans, t);
        }
        Ref<> children = vtx::attr<"references">(rep);
        if (vtx::truthy(children)) set_attr<"references">(rep, combine_list(children, trans));
        // rep is changed in place, so trans_count is set again to match the new list.
        set_attr<"trans_count">(rep, vtx::steal(PyLong_FromSize_t(trans.size())));
        set_attr<"trans">(rep, trans);
        append(out, rep);
    }
    return out;
}

}  // namespace

// Combines the references of every top tree in place and marks that stage as done. Top cells carry
// no placements, so their references start with None as parent. An Output other than CELL or LAYER
// returns None and changes nothing.
PyObject* parser_combine_references(py::handle self, py::handle output) {
    Ref<> kind = vtx::global<"Output">();
    if (vtx::equal(output, vtx::attr<"CELL">(kind))) {
        Ref<> parsed = vtx::attr<"parsed_cells">(self);
        check(!parsed.is_none());
        Ref<> cells = vtx::attr<"cells">(parsed);
        for (py::handle cell : vtx::to_list(cells))
            if (vtx::truthy(vtx::attr<"references">(cell)))
                set_attr<"references">(cell, combine_list(vtx::attr<"references">(cell), Py_None));
        set_attr<"cell_combined">(self, Py_True);
        return handed(parsed);
    }
    if (vtx::equal(output, vtx::attr<"LAYER">(kind))) {
        Ref<> parsed = vtx::attr<"parsed_layers">(self);
        // This requires export_layers to have run first.
        check(!parsed.is_none());
        Ref<> layers = vtx::attr<"layers">(parsed);
        for (py::handle per_layer : vtx::to_list(layers)) {
            Ref<> trees = vtx::call_method(per_layer, vtx::name<"values">());
            for (py::handle tree : vtx::to_list(trees))
                if (vtx::truthy(vtx::attr<"references">(tree)))
                    set_attr<"references">(tree, combine_list(vtx::attr<"references">(tree), Py_None));
        }
        set_attr<"layer_combined">(self, Py_True);
        return handed(parsed);
    }
    return handed(vtx::none());
}

namespace {

// np.array(values, dtype="float32").flatten()
Ref<> float32_flat(py::handle np, py::handle values) {
    // For example, two 2x3 matrices become twelve float32 values.
    Ref<> array = vtx::call_method(np, vtx::name<"array">(), {values.ptr(), vtx::name<"float32">()},
                                   vtx::kwnames<"dtype">());
    return vtx::call_method(array, vtx::name<"flatten">());
}

// Produces one 2x3 matrix per placement, in the order of trans, so n placements give 6n floats.
Ref<> reference_matrices(py::handle node) {
    Ref<py::list> matrices;
    Ref<> trans = vtx::attr<"trans">(node);
    for (py::handle t : vtx::to_list(trans)) append(matrices, vtx::call_method(t, vtx::name<"trans_matrix">()));
    return float32_flat(vtx::global<"np">(), matrices);
}

// `value` when it is an int, else int(value).
Ref<> as_int(const Ref<>& value) {
    // Layer ids are index text such as "3", which int() turns back into 3 for the layer_map
    // look-up.
    if (PyLong_Check(value.ptr())) return value;
    return vtx::steal(PyNumber_Long(value.ptr()));
}

struct ViewerContext {
    py::handle self;
    Ref<> exclude_layers;
};

// Part(name=name, id=id, shape=shape, color=self.get_color(spec), loc=leaf_loc(self.get_zmin(spec)))
Ref<> make_part(ViewerContext& ctx, py::handle name, py::handle id, py::handle shape, py::handle spec) {
    // The part's colour and base height come from the parser's own lookups, so a spec absent from
    // layers gets their fallbacks.
    Ref<> part = vtx::global<"Part">();
    Ref<> color = vtx::call_method(ctx.self, vtx::name<"get_color">(), {spec.ptr()});
    Ref<> zmin = vtx::call_method(ctx.self, vtx::name<"get_zmin">(), {spec.ptr()});
    Ref<py::tuple> loc = leaf_loc(zmin);
    return vtx::call(part, {name.ptr(), id.ptr(), shape.ptr(), color.ptr(), loc.ptr()},
                     vtx::kwnames<"name", "id", "shape", "color", "loc">());
}

// Parts(name=name, id=id)
Ref<> make_group(py::handle name, py::handle id) {
    Ref<> parts = vtx::global<"Parts">();
    return vtx::call(parts, {name.ptr(), id.ptr()}, vtx::kwnames<"name", "id">());
}

// Turns each cell into a group whose id is its parent's id joined with its name. The group gets
// one part per layer not excluded by name pattern, then the groups of its references. A group that
// ends up with no parts is left out.
Ref<py::list> convert_cells(ViewerContext& ctx, py::handle cells, py::handle parent) {
    vtx::Depth depth(" while converting cells");
    Ref<py::list> result;
    Ref<> layer_map = vtx::attr<"layer_map">(vtx::attr<"parsed_cells">(ctx.self));
    for (py::handle cell : vtx::to_list(cells)) {
        Ref<> name = vtx::attr<"name">(cell);
        Ref<py::str> id = join_id(parent, name);
        Ref<> group = make_group(name, id);
        Ref<> parts = vtx::attr<"parts">(group);
        Ref<> polygons = vtx::attr<"polygons">(cell);
        Ref<> pairs = vtx::call_method(polygons, vtx::name<"items">());
        for (py::handle item : vtx::to_list(pairs)) {
            Ref<> layer_id = vtx::item(item, 0), refs = vtx::item(item, 1);
            // For example, layer id "3" becomes 3 and then layer_map[3], such as (1, 0). The spec
            // is made a tuple for the name, height and colour lookups.
            Ref<> spec = as_tuple(vtx::item(layer_map, as_int(layer_id)));
            Ref<> display = vtx::call_method(ctx.self, vtx::name<"get_name">(), {spec.ptr()});
            if (excluded(ctx.exclude_layers, display)) continue;
            Ref<> shape_type = vtx::global<"Shape">();
            Ref<> height = vtx::call_method(ctx.self, vtx::name<"get_height">(), {spec.ptr()});
            Ref<> shape = vtx::call(shape_type, {refs.ptr(), height.ptr()});
            // Only references get placement matrices; a top cell's shape keeps the Shape default.
            if (vtx::is_instance(cell, vtx::global<"Reference">()))
                set_attr<"matrices">(shape, reference_matrices(cell));
            append_to(parts, make_part(ctx, display, join_id(id, display), shape, spec));
        }
        Ref<> references = vtx::attr<"references">(cell);
        if (vtx::truthy(references))
            vtx::call_method(parts, vtx::name<"extend">(), {convert_cells(ctx, references, id).ptr()});
        if (vtx::truthy(parts)) append(result, group);
    }
    return result;
}

// Converts one layer's tree: its outlines, if any, become a single part named "components", and
// each reference becomes a nested group. Unlike convert_cells, groups without parts are kept,
// since filter_by_layer has already dropped empty references.
Ref<> convert_layer(ViewerContext& ctx, py::handle spec, py::handle cell, py::handle parent) {
    vtx::Depth depth(" while converting a layer");
    Ref<> name = vtx::attr<"name">(cell);
    Ref<py::str> id = join_id(parent, name);
    Ref<> group = make_group(name, id);
    Ref<> parts = vtx::attr<"parts">(group);
    Ref<> polygons = vtx::attr<"polygons">(cell);
    if (vtx::truthy(polygons)) {
        // filter_by_layer leaves at most this one layer in polygons. Its id is found by mapping
        // the spec back to its layout index and writing that as text, for example (1, 0) to 3 to
        // "3".
        Ref<> layer_id = vtx::str_of(vtx::item(vtx::attr<"reverse_layer_map">(ctx.self), spec));
        Ref<> shape_type = vtx::global<"Shape">();
        Ref<> refs = vtx::item(polygons, layer_id);
        Ref<> height = vtx::call_method(ctx.self, vtx::name<"get_height">(), {spec.ptr()});
        Ref<> shape = vtx::call(shape_type, {refs.ptr(), height.ptr()});
        if (vtx::is_instance(cell, vtx::global<"Reference">())) set_attr<"matrices">(shape, reference_matrices(cell));
        Ref<> components = vtx::text("components");
        append_to(parts, make_part(ctx, components, join_id(id, components), shape, spec));
    }
    Ref<> references = vtx::attr<"references">(cell);
    for (py::handle ref : vtx::to_list(references)) append_to(parts, convert_layer(ctx, spec, ref, id));
    return group;
}

// ViewerData(name=name, id=id)
Ref<> make_root(const char* name, const char* id) {
    Ref<> viewer_data = vtx::global<"ViewerData">();
    Ref<> name_text = vtx::text(name), id_text = vtx::text(id);
    return vtx::call(viewer_data, {name_text.ptr(), id_text.ptr()}, vtx::kwnames<"name", "id">());
}

}  // namespace

// Builds the scene for Output.CELL or Output.LAYER, first combining placements when that stage has
// not run. It then appends every stored outline as a flat float32 array in store order, so the
// indexes in each Shape.refs point into the root's instances.
PyObject* parser_to_viewer(py::handle self, py::handle output) {
    Ref<> kind = vtx::global<"Output">();
    ViewerContext ctx{self, vtx::attr<"exclude_layers">(self)};
    Ref<> root;
    Ref<> outlines;
    if (vtx::equal(output, vtx::attr<"CELL">(kind))) {
        check(!vtx::attr<"parsed_cells">(self).is_none());
        // The flag keeps placements from being composed a second time on a record that is already
        // combined.
        if (!vtx::truthy(vtx::attr<"cell_combined">(self)))
            vtx::call_method(self, vtx::name<"combine_references">(), {vtx::attr<"CELL">(kind).ptr()});
        root = make_root("Cells", "/Cells");
        Ref<> parsed = vtx::attr<"parsed_cells">(self);
        Ref<> cells = vtx::attr<"cells">(parsed), root_id = vtx::attr<"id">(root);
        set_attr<"parts">(root, convert_cells(ctx, cells, root_id));
        outlines = vtx::attr<"instances">(parsed);
    } else if (vtx::equal(output, vtx::attr<"LAYER">(kind))) {
        // combine_references for LAYER needs parsed_layers, so export_layers has to have run
        // before this branch.
        if (!vtx::truthy(vtx::attr<"layer_combined">(self)))
            vtx::call_method(self, vtx::name<"combine_references">(), {vtx::attr<"LAYER">(kind).ptr()});
        root = make_root("Layers", "/Layers");
        Ref<> parsed = vtx::attr<"parsed_layers">(self);
        check(!parsed.is_none());
        Ref<> root_id = vtx::attr<"id">(root);
        Ref<> root_parts = vtx::attr<"parts">(root);
        Ref<> layer_map = vtx::attr<"layer_map">(self);
        Ref<> per_top = vtx::attr<"layers">(parsed);
        for (py::handle layers : vtx::to_list(per_top)) {
            Ref<> pairs = vtx::call_method(layers, vtx::name<"items">());
            for (py::handle item : vtx::to_list(pairs)) {
                Ref<> layer_number = as_int(vtx::item(item, 0));
                // A layer index absent from layer_map is skipped here, where convert_cells would
                // raise KeyError.
                Ref<> spec = vtx::call_method(layer_map, vtx::name<"get">(), {layer_number.ptr()});
                if (spec.is_none()) continue;
                Ref<> display = vtx::call_method(self, vtx::name<"get_name">(), {spec.ptr()});
                if (excluded(ctx.exclude_layers, display)) continue;
                // Adds one group per top cell and displayed layer, directly under the root,
                // holding the converted tree of that layer.
                Ref<py::str> group_id = join_id(root_id, display);
                Ref<> group = make_group(display, group_id);
                Ref<> group_parts = vtx::attr<"parts">(group);
                append_to(group_parts, convert_layer(ctx, spec, vtx::item(item, 1), group_id));
                append_to(root_parts, group);
            }
        }
        outlines = vtx::attr<"instances">(parsed);
    } else {
        vtx::raise_text(PyExc_ValueError, vtx::concat("Unknown output ", output));
    }
    Ref<> np = vtx::global<"np">();
    Ref<> instances = vtx::attr<"instances">(root);
    // Each outline of n points becomes 2n float32 values, x and y in turn.
    for (py::handle outline : vtx::to_list(outlines)) append_to(instances, float32_flat(np, outline));
    return handed(root);
}
}  // namespace spatiora
