// ParseGDS, the step-by-step road: construction, lookups, outlines, the cell
// parse, the cell and layer trees, combining, and the viewer scene.

#include "spatiora/spatiora.hpp"

namespace spatiora {

void parser_init(py::object self, py::object layout, py::object layers, py::object z_scale, py::object curve_tolerance,
                 py::object exclude_layers) {
    vtx::check_dict(layers, "layers");
    py::object z = vtx::to_float(z_scale, "z_scale");
    py::object tolerance = vtx::to_float(curve_tolerance, "curve_tolerance", true);
    vtx::check_list(exclude_layers, "exclude_layers", true);
    self.attr("layout") = layout;
    self.attr("layers") = layers;
    self.attr("z_scale") = z;
    self.attr("curve_tolerance") = tolerance;
    self.attr("exclude_layers") = exclude_layers.is_none() ? py::list() : exclude_layers;
    self.attr("instances") = py::list();
    self.attr("instance_index") = 0;
    self.attr("instance_mapping") = py::dict();
    self.attr("parsed_cells") = py::none();
    self.attr("parsed_layers") = py::none();
    self.attr("cell_combined") = false;
    self.attr("layer_combined") = false;
    self.attr("layer_map") = py::dict();
    self.attr("reverse_layer_map") = py::dict();
    self.attr("extract_layers")();
    py::dict cells;
    py::object each = layout.attr("each_cell")();
    for (py::handle cell : vtx::to_list(each)) cells[cell.attr("cell_index")()] = cell;
    self.attr("cell_index_map") = cells;
}

py::object parser_get_name(py::object self, py::object spec) { return layer_name(self.attr("layers"), spec); }

py::object parser_get_zmin(py::object self, py::object spec) {
    return layer_zmin(self.attr("layers"), self.attr("z_scale"), spec);
}

py::object parser_get_height(py::object self, py::object spec) {
    return layer_height(self.attr("layers"), self.attr("z_scale"), spec);
}

py::object parser_get_color(py::object self, py::object spec) { return layer_color(self.attr("layers"), spec); }

void parser_extract_layers(py::object self) {
    py::dict map = layer_map_of(self.attr("layout"), self.attr("layers"));
    self.attr("layer_map") = map;
    py::dict reverse;
    for (auto item : map) reverse[item.second] = item.first;
    self.attr("reverse_layer_map") = reverse;
}

namespace {

py::list simplify_outline(py::list points, py::handle tolerance) {
    py::object sg = vtx::global<"sg">();
    py::object polygon_type = sg.attr("Polygon");
    py::object simplified = polygon_type(points).attr("simplify")("tolerance"_a = tolerance,
                                                                  "preserve_topology"_a = true);
    check(vtx::is_instance(simplified, polygon_type));
    return py::list(simplified.attr("exterior").attr("coords"));
}

}  // namespace

py::list parser_extract_dpolygon(py::object self, py::object polygon) {
    double div = units_per_um(self.attr("layout"));
    py::list points;
    py::object dpolygon = polygon.attr("to_dtype")();
    py::object hull = dpolygon.attr("each_point_hull")();
    for (py::handle p : vtx::to_list(hull))
        points.append(py::make_tuple(as_double(p.attr("x")) / div, as_double(p.attr("y")) / div));
    py::object tolerance = self.attr("curve_tolerance");
    if (tolerance.is_none()) return points;
    // Fewer than three points make no ring to simplify; such an outline stays as read.
    if (points.size() < 3) return points;
    points = simplify_outline(points, tolerance);
    size_t n = points.size();
    if (n > 1 && vtx::equal(points[0], points[n - 1])) {
        if (PySequence_DelItem(points.ptr(), static_cast<Py_ssize_t>(n - 1)) < 0) throw py::error_already_set();
    }
    return points;
}

namespace {

struct ParseContext {
    py::object self;
    py::list layer_items;  // (layer index, layer id text)
    py::dict instance_mapping;
    py::list instances;
    py::object cell_index_map;
    double div;
};

py::object parse_node(ParseContext& ctx, py::handle cell, std::unordered_set<long long>& visited, bool is_ref) {
    vtx::Depth depth(" while parsing cells");
    py::object index = cell.attr("cell_index")();
    py::object node = vtx::global(is_ref ? "Reference" : "Cell")(index, cell.attr("name"));
    py::object polygons = node.attr("polygons");
    for (py::handle item : ctx.layer_items) {
        py::object layer_index = item[py::int_(0)], layer_id = item[py::int_(1)];
        py::object shapes = cell.attr("shapes")(layer_index).attr("each")();
        long long number = -1;
        for (py::handle shape : vtx::to_list(shapes)) {
            ++number;
            if (vtx::truthy(shape.attr("is_text")())) continue;
            py::tuple key = py::make_tuple(index, layer_index, number);
            PyObject* stored = vtx::dict_get(ctx.instance_mapping, key);
            py::object store_index;
            if (stored) {
                store_index = py::reinterpret_borrow<py::object>(stored);
            } else {
                py::object outline = ctx.self.attr("extract_dpolygon")(shape.attr("polygon"));
                ctx.instances.append(outline);
                store_index = ctx.self.attr("instance_index");
                ctx.instance_mapping[key] = store_index;
                ctx.self.attr("instance_index") = vtx::steal(PyNumber_Add(store_index.ptr(), py::int_(1).ptr()));
            }
            if (!vtx::contains(polygons, layer_id)) polygons[layer_id] = py::list();
            polygons[layer_id].attr("append")(store_index);
        }
    }
    long long own = as_ll(index);
    visited.insert(own);
    py::object references = node.attr("references");
    py::object insts = cell.attr("each_inst")();
    for (py::handle inst : vtx::to_list(insts)) {
        py::object child = ctx.cell_index_map[inst.attr("cell_index")];
        if (visited.count(as_ll(child.attr("cell_index")()))) continue;
        py::object ref = parse_node(ctx, child, visited, true);
        py::list trans = instance_ktrans(inst.attr("cell_inst"), ctx.div);
        ref.attr("trans_count") = py::int_(trans.size());
        ref.attr("trans") = trans;
        references.attr("append")(ref);
    }
    visited.erase(own);
    return node;
}

}  // namespace

py::object parser_parse_cells(py::object self, py::object cell) {
    ParseContext ctx{self,
                     py::list(),
                     self.attr("instance_mapping"),
                     self.attr("instances"),
                     self.attr("cell_index_map"),
                     units_per_um(self.attr("layout"))};
    py::object layer_map = self.attr("layer_map");
    for (py::handle key : vtx::to_list(layer_map)) ctx.layer_items.append(py::make_tuple(key, py::str(key)));
    std::unordered_set<long long> visited;
    return parse_node(ctx, cell, visited, false);
}

py::object parser_export_cells(py::object self, py::object combine_arg) {
    bool combine = vtx::to_bool(combine_arg);
    py::list trees;
    py::object tops = self.attr("layout").attr("top_cells")();
    for (py::handle top : vtx::to_list(tops)) trees.append(self.attr("parse_cells")(top));
    self.attr("parsed_cells") = vtx::global<"ParsedCells">()(self.attr("instances"), self.attr("layer_map"), trees);
    if (combine)
        self.attr("combine_references")(vtx::global<"Output">().attr("CELL"));
    else
        self.attr("cell_combined") = false;  // a new record, not combined yet
    return self.attr("parsed_cells");
}

namespace {

bool node_empty(py::handle node) {
    return !vtx::truthy(node.attr("polygons")) && !vtx::truthy(node.attr("references"));
}

py::object filter_by_layer(py::handle cell, py::handle layer_id) {
    vtx::Depth depth(" while filtering by layer");
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(cell));
    py::object polygons = cell.attr("polygons");
    py::object node;
    if (!vtx::contains(polygons, layer_id)) {
        node = cls("cell_index"_a = cell.attr("cell_index"), "name"_a = cell.attr("name"));
    } else {
        py::dict own;
        own[layer_id] = polygons[layer_id];
        node = cls("cell_index"_a = cell.attr("cell_index"), "name"_a = cell.attr("name"), "polygons"_a = own);
    }
    if (vtx::is_instance(cell, vtx::global<"Reference">())) {
        py::object trans = cell.attr("trans");
        node.attr("trans_count") = py::int_(py::len(trans));
        node.attr("trans") = trans;
    }
    py::object children = cell.attr("references");
    py::object kept = node.attr("references");
    for (py::handle child : vtx::to_list(children)) {
        py::object filtered = filter_by_layer(child, layer_id);
        if (!node_empty(filtered)) kept.attr("append")(filtered);
    }
    return node;
}

}  // namespace

py::object parser_export_layers(py::object self, py::object combine_arg) {
    bool combine = vtx::to_bool(combine_arg);
    if (self.attr("parsed_cells").is_none() || vtx::truthy(self.attr("cell_combined")))
        self.attr("export_cells")("combine"_a = false);
    py::object parsed = self.attr("parsed_cells");
    check(!parsed.is_none());
    py::list ids;
    py::object layer_map = self.attr("layer_map");
    for (py::handle key : vtx::to_list(layer_map)) ids.append(py::str(key));
    py::list result;
    py::object cells = parsed.attr("cells");
    for (py::handle tree : vtx::to_list(cells)) {
        py::dict per_layer;
        for (py::handle id : vtx::to_list(ids)) {
            py::object filtered = filter_by_layer(tree, id);
            if (!node_empty(filtered)) per_layer[id] = filtered;
        }
        result.append(per_layer);
    }
    self.attr("parsed_layers") = vtx::global<"ParsedLayers">()(parsed.attr("instances"), parsed.attr("layer_map"),
                                                               result);
    if (combine)
        self.attr("combine_references")(vtx::global<"Output">().attr("LAYER"));
    else
        self.attr("layer_combined") = false;
    return self.attr("parsed_layers");
}

namespace {

py::list combine_list(py::handle references, py::handle parent_trans) {
    vtx::Depth depth(" while combining references");
    vtx::check_list(references, "references");
    py::dict groups;
    for (py::handle ref : vtx::to_list(references)) {
        py::object key = ref.attr("cell_index");
        if (!vtx::contains(groups, key)) groups[key] = py::list();
        groups[key].attr("append")(ref);
    }
    py::object multiply = vtx::global<"KTrans">().attr("multiply");
    py::list out;
    for (auto item : groups) {
        py::list members = py::reinterpret_borrow<py::list>(item.second);
        py::object rep = members[0];
        py::list trans;
        for (py::handle member : vtx::to_list(members)) {
            py::object product = multiply(parent_trans, member.attr("trans"));
            check(!product.is_none());
            for (py::handle t : vtx::to_list(product)) trans.append(t);
        }
        py::object children = rep.attr("references");
        if (vtx::truthy(children)) rep.attr("references") = combine_list(children, trans);
        rep.attr("trans_count") = py::int_(trans.size());
        rep.attr("trans") = trans;
        out.append(rep);
    }
    return out;
}

}  // namespace

py::object parser_combine_references(py::object self, py::object output) {
    py::object kind = vtx::global<"Output">();
    if (vtx::equal(output, kind.attr("CELL"))) {
        py::object parsed = self.attr("parsed_cells");
        check(!parsed.is_none());
        py::object cells = parsed.attr("cells");
        for (py::handle cell : vtx::to_list(cells))
            if (vtx::truthy(cell.attr("references")))
                cell.attr("references") = combine_list(cell.attr("references"), py::none());
        self.attr("cell_combined") = true;
        return parsed;
    }
    if (vtx::equal(output, kind.attr("LAYER"))) {
        py::object parsed = self.attr("parsed_layers");
        check(!parsed.is_none());
        py::object layers = parsed.attr("layers");
        for (py::handle per_layer : vtx::to_list(layers)) {
            py::object trees = per_layer.attr("values")();
            for (py::handle tree : vtx::to_list(trees))
                if (vtx::truthy(tree.attr("references")))
                    tree.attr("references") = combine_list(tree.attr("references"), py::none());
        }
        self.attr("layer_combined") = true;
        return parsed;
    }
    return py::none();
}

namespace {

py::object reference_matrices(py::handle node) {
    py::list matrices;
    py::object trans = node.attr("trans");
    for (py::handle t : vtx::to_list(trans)) matrices.append(t.attr("trans_matrix")());
    return vtx::global<"np">().attr("array")(matrices, "dtype"_a = "float32").attr("flatten")();
}

struct ViewerContext {
    py::object self;
    py::object exclude_layers;
};

py::list convert_cells(ViewerContext& ctx, py::handle cells, py::handle parent) {
    vtx::Depth depth(" while converting cells");
    py::list result;
    py::object layer_map = ctx.self.attr("parsed_cells").attr("layer_map");
    for (py::handle cell : vtx::to_list(cells)) {
        py::object name = cell.attr("name");
        py::str id = join_id(parent, name);
        py::object group = vtx::global<"Parts">()("name"_a = name, "id"_a = id);
        py::object parts = group.attr("parts");
        py::object polygons = cell.attr("polygons");
        py::object pairs = polygons.attr("items")();
        for (py::handle item : vtx::to_list(pairs)) {
            py::object layer_id = item[py::int_(0)], refs = item[py::int_(1)];
            py::object spec = py::tuple(layer_map[py::int_(layer_id)]);
            py::object display = ctx.self.attr("get_name")(spec);
            if (excluded(ctx.exclude_layers, display)) continue;
            py::object shape = vtx::global<"Shape">()(refs, ctx.self.attr("get_height")(spec));
            if (vtx::is_instance(cell, vtx::global<"Reference">())) shape.attr("matrices") = reference_matrices(cell);
            parts.attr("append")(vtx::global<"Part">()("name"_a = display, "id"_a = join_id(id, display),
                                                       "shape"_a = shape, "color"_a = ctx.self.attr("get_color")(spec),
                                                       "loc"_a = leaf_loc(ctx.self.attr("get_zmin")(spec))));
        }
        py::object references = cell.attr("references");
        if (vtx::truthy(references)) parts.attr("extend")(convert_cells(ctx, references, id));
        if (vtx::truthy(parts)) result.append(group);
    }
    return result;
}

py::object convert_layer(ViewerContext& ctx, py::handle spec, py::handle cell, py::handle parent) {
    vtx::Depth depth(" while converting a layer");
    py::object name = cell.attr("name");
    py::str id = join_id(parent, name);
    py::object group = vtx::global<"Parts">()("name"_a = name, "id"_a = id);
    py::object parts = group.attr("parts");
    py::object polygons = cell.attr("polygons");
    if (vtx::truthy(polygons)) {
        py::object layer_id = py::str(ctx.self.attr("reverse_layer_map")[spec]);
        py::object shape = vtx::global<"Shape">()(polygons[layer_id], ctx.self.attr("get_height")(spec));
        if (vtx::is_instance(cell, vtx::global<"Reference">())) shape.attr("matrices") = reference_matrices(cell);
        parts.attr("append")(vtx::global<"Part">()("name"_a = "components", "id"_a = id + py::str("/components"),
                                                   "shape"_a = shape, "color"_a = ctx.self.attr("get_color")(spec),
                                                   "loc"_a = leaf_loc(ctx.self.attr("get_zmin")(spec))));
    }
    py::object references = cell.attr("references");
    for (py::handle ref : vtx::to_list(references)) parts.attr("append")(convert_layer(ctx, spec, ref, id));
    return group;
}

}  // namespace

py::object parser_to_viewer(py::object self, py::object output) {
    py::object kind = vtx::global<"Output">();
    ViewerContext ctx{self, self.attr("exclude_layers")};
    py::object root;
    py::object outlines;
    if (vtx::equal(output, kind.attr("CELL"))) {
        check(!self.attr("parsed_cells").is_none());
        if (!vtx::truthy(self.attr("cell_combined"))) self.attr("combine_references")(kind.attr("CELL"));
        root = vtx::global<"ViewerData">()("name"_a = "Cells", "id"_a = "/Cells");
        py::object parsed = self.attr("parsed_cells");
        root.attr("parts") = convert_cells(ctx, parsed.attr("cells"), root.attr("id"));
        outlines = parsed.attr("instances");
    } else if (vtx::equal(output, kind.attr("LAYER"))) {
        if (!vtx::truthy(self.attr("layer_combined"))) self.attr("combine_references")(kind.attr("LAYER"));
        root = vtx::global<"ViewerData">()("name"_a = "Layers", "id"_a = "/Layers");
        py::object parsed = self.attr("parsed_layers");
        check(!parsed.is_none());
        py::object root_id = root.attr("id");
        py::object root_parts = root.attr("parts");
        py::object layer_map = self.attr("layer_map");
        py::object per_top = parsed.attr("layers");
        for (py::handle layers : vtx::to_list(per_top)) {
            py::object pairs = layers.attr("items")();
            for (py::handle item : vtx::to_list(pairs)) {
                py::object spec = layer_map.attr("get")(py::int_(item[py::int_(0)]));
                if (spec.is_none()) continue;
                py::object display = self.attr("get_name")(spec);
                if (excluded(ctx.exclude_layers, display)) continue;
                py::str group_id = join_id(root_id, display);
                py::object group = vtx::global<"Parts">()("name"_a = display, "id"_a = group_id);
                group.attr("parts").attr("append")(convert_layer(ctx, spec, item[py::int_(1)], group_id));
                root_parts.attr("append")(group);
            }
        }
        outlines = parsed.attr("instances");
    } else {
        vtx::raise_text(PyExc_ValueError, py::str("Unknown output ") + py::str(output));
    }
    py::object np = vtx::global<"np">();
    py::object instances = root.attr("instances");
    for (py::handle outline : vtx::to_list(outlines))
        instances.attr("append")(np.attr("array")(outline, "dtype"_a = "float32").attr("flatten")());
    return root;
}
}  // namespace spatiora
