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
// faster road reads a cell's simple placements from the GDS records KLayout
// writes of the layout (without shapes), one Python call per layout rather
// than several per placement; arrays, complex placements and other database
// units are read from the placements themselves.

#include "support/fast_road.hpp"
#include "support/vtx.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

namespace py = pybind11;
using namespace py::literals;

constexpr const char* kModuleName = "vantorix.core.spatiora";

// Items of an iterable are always taken into a list first (vtx::to_list):
// range-for over a pybind11 object asks an exhausted iterator for one more
// item, which KLayout's iterators do not survive.

// format(value, spec)
py::str format(py::handle value, const char* spec) {
    py::str s(spec);
    PyObject* text = PyObject_Format(value.ptr(), s.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

long long as_ll(py::handle v) {
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

py::object value_or(const py::object& value, py::object fallback) { return value ? value : fallback; }

// ---------------------------------------------------------------------------
// Placement arithmetic (plain C++ on plain data)
// ---------------------------------------------------------------------------

using Matrix = std::array<double, 6>;  // a, b, x, c, d, y

// The matrix of a placement from the sine and cosine of its angle,
// magnification, mirror flag and displacement in um: mirror at the x axis,
// rotate, magnify, displace. Products are evaluated as written so that both
// roads agree, whoever computed the sine and cosine.
Matrix placement_matrix(double s, double c, double mag, bool mirror, double x, double y) {
    double r = mirror ? -1.0 : 1.0;
    return {c * mag, ((-r) * s) * mag, x, s * mag, (r * c) * mag, y};
}

// The angle in radians as the dictionary form computes it: degrees / 180 * pi.
double radians(double degrees, double pi) { return degrees / 180.0 * pi; }

// The same matrix from the angle in degrees. The fast road takes the C
// library's sine and cosine, the functions Python's math module calls.
Matrix leaf_matrix(double angle, double mag, bool mirror, double x, double y) {
    double theta = radians(angle, M_PI);
    return placement_matrix(std::sin(theta), std::cos(theta), mag, mirror, x, y);
}

// parent * child: the child's placement first, then the parent's.
Matrix matmul(const Matrix& p, const Matrix& c) {
    return {p[0] * c[0] + p[1] * c[3], p[0] * c[1] + p[1] * c[4], p[0] * c[2] + p[1] * c[5] + p[2],
            p[3] * c[0] + p[4] * c[3], p[3] * c[1] + p[4] * c[4], p[3] * c[2] + p[4] * c[5] + p[5]};
}

// A placement: simple (quarter turns, mirror, integer displacement in 0.001
// um units) or a matrix in um.
struct Xf {
    bool cplx = false;
    bool mirror = false;
    int quarter = 0;
    long long dx = 0, dy = 0;
    Matrix m{};
};

// A simple placement's matrix is the dictionary form's: integral angle,
// magnification 1, displacement / 1000.
Matrix xf_matrix(const Xf& t) {
    if (t.cplx) return t.m;
    return leaf_matrix(90.0 * t.quarter, 1.0, t.mirror, static_cast<double>(t.dx) / 1000.0,
                       static_cast<double>(t.dy) / 1000.0);
}

void rotate(int quarter, long long& x, long long& y) {
    long long t;
    switch (quarter) {
        case 1:
            t = x;
            x = -y;
            y = t;
            break;
        case 2:
            x = -x;
            y = -y;
            break;
        case 3:
            t = x;
            x = y;
            y = -t;
            break;
        default: break;
    }
}

// parent * child, as KTrans.multiply composes them.
Xf xf_mul(const Xf& p, const Xf& c) {
    Xf r;
    if (!p.cplx && !c.cplx) {
        long long x = c.dx, y = c.dy;
        if (p.mirror) y = -y;
        rotate(p.quarter, x, y);
        r.mirror = p.mirror != c.mirror;
        r.quarter = p.mirror ? (p.quarter - c.quarter + 4) % 4 : (p.quarter + c.quarter) % 4;
        r.dx = p.dx + x;
        r.dy = p.dy + y;
        return r;
    }
    r.cplx = true;
    r.m = matmul(xf_matrix(p), xf_matrix(c));
    return r;
}

// A regular array: na x nb members at (x0, y0) + i * (ax, ay) + j * (bx, by)
// in database units, b outermost, as KLayout iterates them. A single
// placement is the 1 x 1 array.
struct ArrayForm {
    long long na = 1, nb = 1, ax = 0, ay = 0, bx = 0, by = 0, x0 = 0, y0 = 0;
};

// The members of an array of simple placements.
void expand_simple(const ArrayForm& f, int quarter, bool mirror, std::vector<Xf>& out) {
    for (long long j = 0; j < f.nb; ++j)
        for (long long i = 0; i < f.na; ++i) {
            Xf m;
            m.quarter = quarter;
            m.mirror = mirror;
            m.dx = f.x0 + i * f.ax + j * f.bx;
            m.dy = f.y0 + i * f.ay + j * f.by;
            out.push_back(m);
        }
}

// The members of an array of complex placements, as matrices in um (`div`
// database units per um).
void expand_complex(const ArrayForm& f, double angle, double mag, bool mirror, double div, std::vector<Xf>& out) {
    for (long long j = 0; j < f.nb; ++j)
        for (long long i = 0; i < f.na; ++i) {
            Xf m;
            m.cplx = true;
            double x = static_cast<double>(f.x0 + i * f.ax + j * f.bx) / div;
            double y = static_cast<double>(f.y0 + i * f.ay + j * f.by) / div;
            m.m = leaf_matrix(angle, mag, mirror, x, y);
            out.push_back(m);
        }
}

// ---------------------------------------------------------------------------
// KTrans
// ---------------------------------------------------------------------------

Matrix matrix_from_tuple(py::handle m) {
    py::tuple rows = py::reinterpret_borrow<py::object>(m).cast<py::tuple>();
    if (rows.size() != 2) vtx::raise(PyExc_ValueError, "a placement matrix has two rows");
    Matrix out{};
    for (size_t i = 0; i < 2; ++i) {
        py::sequence row = rows[i].cast<py::sequence>();
        if (row.size() != 3) vtx::raise(PyExc_ValueError, "a placement matrix row has three entries");
        for (size_t j = 0; j < 3; ++j) out[i * 3 + j] = as_double(row[j]);
    }
    return out;
}

py::tuple matrix_to_tuple(const Matrix& m) {
    return py::make_tuple(py::make_tuple(m[0], m[1], m[2]), py::make_tuple(m[3], m[4], m[5]));
}

// sin and cos of an angle in radians through the module's `math`, as the
// step-by-step methods compute them.
std::pair<double, double> sine_cosine(double theta) {
    py::object math = vtx::global<"math">();
    py::float_ angle(theta);
    return {as_double(math.attr("sin")(angle)), as_double(math.attr("cos")(angle))};
}

double math_pi() { return as_double(vtx::global<"math">().attr("pi")); }

// leaf_matrix through the module's `math`.
Matrix leaf_matrix_by_math(double angle, double mag, bool mirror, double x, double y) {
    auto [s, c] = sine_cosine(radians(angle, math_pi()));
    return placement_matrix(s, c, mag, mirror, x, y);
}

bool is_complex_trans(py::handle trans) { return vtx::is_instance(trans, vtx::global<"pya">().attr("DCplxTrans")); }

void ktrans_init(py::object self, py::object trans) { self.attr("trans") = trans; }

py::dict ktrans_to_dict(py::object self) {
    py::dict out;
    py::object trans = self.attr("trans");
    if (is_complex_trans(trans)) {
        // A placement in um with its true angle.
        out["mirror"] = self.attr("trans").attr("is_mirror")();
        out["angle"] = self.attr("trans").attr("angle");
        py::object disp = self.attr("trans").attr("disp");
        py::list d;
        d.append(py::float_(as_double(disp.attr("x"))));
        d.append(py::float_(as_double(disp.attr("y"))));
        out["displacement"] = d;
        return out;
    }
    py::list angles;
    for (int a : {0, 90, 180, 270}) angles.append(a);
    out["mirror"] = self.attr("trans").attr("is_mirror")();
    out["angle"] = angles[self.attr("trans").attr("angle")];
    py::list d;
    for (const char* axis : {"x", "y"}) {
        py::object v = self.attr("trans").attr("disp").attr(axis);
        py::object fv = vtx::steal(PyNumber_Float(v.ptr()));
        d.append(vtx::steal(PyNumber_TrueDivide(fv.ptr(), py::int_(1000).ptr())));
    }
    out["displacement"] = d;
    return out;
}

py::object ktrans_trans_matrix(py::object self) {
    py::object own = vtx::getattr_or(self, py::handle(vtx::name<"_matrix">()), py::none());
    if (!own.is_none()) return own;
    py::object trans = self.attr("trans");
    if (is_complex_trans(trans)) {
        py::object disp = trans.attr("disp");
        return matrix_to_tuple(leaf_matrix_by_math(as_double(trans.attr("angle")), as_double(trans.attr("mag")),
                                                   vtx::truthy(trans.attr("is_mirror")()), as_double(disp.attr("x")),
                                                   as_double(disp.attr("y"))));
    }
    py::dict t = self.attr("to_dict")();
    double theta = as_double(vtx::steal(PyNumber_TrueDivide(t["angle"].ptr(), py::int_(180).ptr()))) * math_pi();
    auto [s, c] = sine_cosine(theta);
    auto [x, y] = vtx::unpack2(t["displacement"]);
    Matrix m = placement_matrix(s, c, 1.0, vtx::truthy(t["mirror"]), 0.0, 0.0);
    return py::make_tuple(py::make_tuple(m[0], m[1], x), py::make_tuple(m[3], m[4], y));
}

// A simple transformation as the same placement in um.
py::object to_dcplx(py::handle trans) {
    if (is_complex_trans(trans)) return py::reinterpret_borrow<py::object>(trans);
    py::object disp = trans.attr("disp");
    return vtx::global<"pya">().attr("DCplxTrans")(1.0, as_double(trans.attr("angle")) * 90.0,
                                                   trans.attr("is_mirror")(), as_double(disp.attr("x")) / 1000.0,
                                                   as_double(disp.attr("y")) / 1000.0);
}

py::object ktrans_product(py::handle p, py::handle c) {
    py::object ktrans = vtx::global<"KTrans">();
    py::object pt = p.attr("trans"), ct = c.attr("trans");
    bool pc = is_complex_trans(pt) || vtx::hasattr(p, "_matrix");
    bool cc = is_complex_trans(ct) || vtx::hasattr(c, "_matrix");
    if (!pc && !cc) return ktrans(pt * ct);
    Matrix m = matmul(matrix_from_tuple(p.attr("trans_matrix")()), matrix_from_tuple(c.attr("trans_matrix")()));
    py::object out = ktrans(to_dcplx(pt) * to_dcplx(ct));
    out.attr("_matrix") = matrix_to_tuple(m);
    return out;
}

py::list ktrans_multiply(py::object parent_trans, py::object trans) {
    if (parent_trans.is_none() && trans.is_none())
        vtx::raise(PyExc_ValueError, "Either parent_trans or trans must be provided");
    auto single = [](py::handle value) -> py::object {
        if (PyList_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
            vtx::raise(PyExc_TypeError, "Expected list, got " + vtx::type_name(value));
        py::list l;
        l.append(value);
        return l;
    };
    if (parent_trans.is_none()) return single(trans);
    if (trans.is_none()) return single(parent_trans);
    py::object ktrans = vtx::global<"KTrans">();
    auto members = [&](py::handle value) -> py::object {
        if (vtx::is_instance(value, ktrans)) {
            py::list l;
            l.append(value);
            return l;
        }
        return py::reinterpret_borrow<py::object>(value);
    };
    py::list out;
    py::object children = members(trans);
    for (py::handle c : vtx::to_list(children)) {
        py::object parents = members(parent_trans);
        for (py::handle p : vtx::to_list(parents)) out.append(ktrans_product(p, c));
    }
    return out;
}

// The placements of one instance as KTrans, the way the parser records them:
// simple transformations as they are when they can say the whole placement,
// else each member with its whole transformation.
py::list instance_ktrans(py::handle cell_inst, double div) {
    py::object ktrans = vtx::global<"KTrans">();
    py::list out;
    if (div == 1000.0 && !vtx::truthy(cell_inst.attr("is_complex")())) {
        py::object members = cell_inst.attr("each_trans")();
        for (py::handle t : vtx::to_list(members)) out.append(ktrans(t));
        return out;
    }
    py::object dcplx = vtx::global<"pya">().attr("DCplxTrans");
    py::object members = cell_inst.attr("each_cplx_trans")();
    for (py::handle t : vtx::to_list(members)) {
        double angle = as_double(t.attr("angle")), mag = as_double(t.attr("mag"));
        bool mirror = vtx::truthy(t.attr("is_mirror")());
        py::object disp = t.attr("disp");
        double x = as_double(disp.attr("x")) / div, y = as_double(disp.attr("y")) / div;
        py::object kt = ktrans(dcplx(mag, angle, mirror, x, y));
        kt.attr("_matrix") = matrix_to_tuple(leaf_matrix_by_math(angle, mag, mirror, x, y));
        out.append(kt);
    }
    return out;
}

// ---------------------------------------------------------------------------
// TessalyLayer text form
// ---------------------------------------------------------------------------

py::str tessaly_layer_repr(py::object self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::dict attrs = py::reinterpret_steal<py::dict>(dict);
    py::list texts;
    for (auto item : attrs) {
        py::str value = PyFloat_Check(item.second.ptr()) ? format(item.second, "5.3") : py::repr(item.second);
        texts.append(py::str(item.first) + py::str("=") + value);
    }
    py::object name = py::type::handle_of(self).attr("__name__");
    return py::str(name) + py::str("(") + py::str(", ").attr("join")(texts) + py::str(")");
}

py::object tessaly_layer_str(py::object self) {
    py::object text = self.attr("__repr__")();
    if (!text.is_none() && !PyUnicode_Check(text.ptr()))
        vtx::raise(PyExc_TypeError, "Expected str, got " + vtx::type_name(text));
    return text;
}

// ---------------------------------------------------------------------------
// Layer lookups (shared by the parser methods and the fast road)
// ---------------------------------------------------------------------------

bool assertions_enabled = true;

void check(bool ok) {
    if (assertions_enabled && !ok) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

py::object known_layer(py::handle layers, py::handle spec) {
    if (!vtx::contains(layers, spec)) return py::object();
    return py::reinterpret_borrow<py::object>(layers)[spec];
}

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

// ---------------------------------------------------------------------------
// ParseGDS: construction, lookups, outlines, the cell parse
// ---------------------------------------------------------------------------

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

py::list simplify_outline(py::list points, py::handle tolerance) {
    py::object sg = vtx::global<"sg">();
    py::object polygon_type = sg.attr("Polygon");
    py::object simplified = polygon_type(points).attr("simplify")("tolerance"_a = tolerance,
                                                                  "preserve_topology"_a = true);
    check(vtx::is_instance(simplified, polygon_type));
    return py::list(simplified.attr("exterior").attr("coords"));
}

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

// ---------------------------------------------------------------------------
// ParseGDS: cell and layer trees, combining
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// ParseGDS: the viewer scene
// ---------------------------------------------------------------------------

py::str join_id(py::handle parent, py::handle name) {
    return py::reinterpret_borrow<py::str>(parent) + py::str("/") + py::str(name);
}

py::tuple leaf_loc(py::handle z) { return py::make_tuple(py::make_tuple(0, 0, z), py::make_tuple(0, 0, 0, 1)); }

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

// ---------------------------------------------------------------------------
// Serialisation
// ---------------------------------------------------------------------------

bool empty_container(py::handle v) {
    PyObject* o = v.ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return PyObject_Length(o) == 0;
    return false;
}

py::object parser_asdict(py::object self, py::object obj) {
    vtx::Depth depth(" while converting to a dictionary");
    if (vtx::truthy(vtx::global<"is_dataclass">()(obj))) {
        py::dict out;
        py::object fields = vtx::global<"fields">()(obj);
        for (py::handle f : vtx::to_list(fields)) {
            py::object name = f.attr("name");
            py::object value = obj.attr(name);
            if (empty_container(value)) continue;
            out[name] = self.attr("asdict")(value);
        }
        return out;
    }
    if (vtx::hasattr(obj, "to_dict")) return obj.attr("to_dict")();
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::list out;
        for (py::handle item : vtx::to_list(obj)) out.append(self.attr("asdict")(item));
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[item.first] = self.attr("asdict")(item.second);
        return out;
    }
    return obj;
}

py::str parser_create_json(py::object self, py::object data) {
    py::object orjson = vtx::global<"orjson">();
    py::object options = orjson.attr("OPT_INDENT_2") | orjson.attr("OPT_SERIALIZE_NUMPY") |
                         orjson.attr("OPT_NON_STR_KEYS");
    // orjson matches keyword names by identity with its interned ones: pass them by position.
    py::object text = orjson.attr("dumps")(self.attr("asdict")(data), vtx::global<"shared">().attr("none"), options);
    return text.attr("decode")("utf-8");
}

// The buffer object of an array's bytes, encoded by the module's `base64`.
py::dict buffer_dict(py::object shape, py::object dtype, py::handle data) {
    py::object encoded = vtx::global<"base64">().attr(vtx::name<"b64encode">())(data);
    py::dict out;
    out["shape"] = shape;
    out["dtype"] = dtype;
    out["buffer"] = encoded.attr(vtx::name<"decode">())(py::handle(vtx::name<"ascii">()));
    out["codec"] = "b64";
    return out;
}

// The dtype name of a plain C-contiguous array of float32 or float64, with
// its element count; null for anything else.
const char* plain_float_type(py::handle array, Py_ssize_t& count) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        // NumPy refuses a view of a non-contiguous array: copied by the caller
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_BufferError))
            throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    const char* type = nullptr;
    if (view.format && std::strcmp(view.format, "f") == 0 && view.itemsize == 4) type = "float32";
    if (view.format && std::strcmp(view.format, "d") == 0 && view.itemsize == 8) type = "float64";
    if (type) count = view.len / view.itemsize;
    PyBuffer_Release(&view);
    return type;
}

py::dict buffer_object(py::handle array, py::handle ndarray) {
    // A plain C-contiguous array of floats: its buffer says everything needed.
    if (Py_TYPE(array.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr())) {
        Py_ssize_t count = 0;
        if (const char* type = plain_float_type(array, count))
            return buffer_dict(py::make_tuple(count), py::str(type), array);
    }
    py::object flat = py::reinterpret_borrow<py::object>(array);
    if (!vtx::truthy(flat.attr("flags")["C_CONTIGUOUS"])) flat = vtx::global<"np">().attr("ascontiguousarray")(flat);
    flat = flat.attr("ravel")();
    return buffer_dict(flat.attr("shape"), py::str(flat.attr("dtype")), flat);
}

py::object walk_buffers(py::handle obj, py::handle ndarray) {
    vtx::Depth depth(" while encoding buffers");
    if (vtx::is_instance(obj, ndarray)) return buffer_object(obj, ndarray);
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::list out;
        for (py::handle item : vtx::to_list(obj)) out.append(walk_buffers(item, ndarray));
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[item.first] = walk_buffers(item.second, ndarray);
        return out;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

py::object numpy_to_buffer_json(py::object value) {
    // The converted scene is one big acyclic tree of new containers.
    vtx::CollectorPause pause;
    py::object result = walk_buffers(value, vtx::global<"np">().attr("ndarray"));
    if (!result.is_none() && !PyDict_Check(result.ptr()))
        vtx::raise(PyExc_TypeError, "Expected dict, got " + vtx::type_name(result));
    return result;
}

// ---------------------------------------------------------------------------
// Layer properties
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// KLayout's own bytes: outline hulls, and the placements of a GDS stream
// (plain C++ on plain data)
// ---------------------------------------------------------------------------

// The hull of a polygon from its text form "(x,y;x,y;.../hole...)".
void parse_hull(std::string_view s, std::vector<long long>& out) {
    size_t i = 0, n = s.size();
    if (i < n && s[i] == '(') ++i;
    while (i < n && s[i] != '/' && s[i] != ')') {
        bool neg = false;
        if (s[i] == '-') {
            neg = true;
            ++i;
        }
        long long v = 0;
        bool digits = false;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            v = v * 10 + (s[i] - '0');
            ++i;
            digits = true;
        }
        if (!digits) throw std::invalid_argument("unexpected polygon text: " + std::string(s));
        out.push_back(neg ? -v : v);
        if (i < n && (s[i] == ',' || s[i] == ';')) ++i;
    }
    if (out.size() % 2) throw std::invalid_argument("unexpected polygon text: " + std::string(s));
}

// The hull from a polygon's binary form (version 1: a 16-bit version, the
// number of contours, then per contour its point count and the points as
// pairs of 64-bit integers, hull first). False when the form is not that one;
// the text form is read then.
bool read_binary_hull(std::string_view data, std::vector<long long>& out) {
    const char* p = data.data();
    size_t n = data.size();
    uint16_t version;
    uint64_t contours, points;
    if (n < 18) return false;
    std::memcpy(&version, p, 2);
    std::memcpy(&contours, p + 2, 8);
    std::memcpy(&points, p + 10, 8);
    if (version != 1 || contours < 1 || points > (n - 18) / 16) return false;
    out.resize(points * 2);
    static_assert(sizeof(long long) == 8);
    // KLayout reduces a polygon of identical or collinear points to none; an
    // empty vector may have no storage to copy into.
    if (points) std::memcpy(out.data(), p + 18, points * 16);
    return true;
}

// One placement record of a GDS structure, in record order: a single simple
// placement (quarter turns, mirror, displacement in database units), or an
// array. The writer rewrites an array into another corner and vector order
// (same members, other member order), so an array is only marked here and
// its members are read from the layout's own placement.
struct GdsPlacement {
    uint32_t child = 0;  // name id
    bool array = false;
    bool mirror = false;
    int quarter = 0;
    long long dx = 0, dy = 0;
};

struct GdsStructure {
    std::vector<GdsPlacement> placements;
    // a magnification, an angle other than a quarter turn or an absolute
    // flag somewhere: its placements are not simple ones
    bool complex = false;
};

struct GdsPlacements {
    std::vector<std::string> names;  // by name id
    std::unordered_map<std::string, uint32_t> ids;
    std::unordered_map<uint32_t, GdsStructure> structures;  // by name id

    uint32_t id_of(std::string_view name) {
        auto [it, added] = ids.emplace(std::string(name), static_cast<uint32_t>(names.size()));
        if (added) names.emplace_back(name);
        return it->second;
    }
    const GdsStructure* structure(std::string_view name) const {
        auto id = ids.find(std::string(name));
        if (id == ids.end()) return nullptr;
        auto it = structures.find(id->second);
        return it == structures.end() ? nullptr : &it->second;
    }
};

unsigned be16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

long long be32(const unsigned char* p) {
    uint32_t u = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                 static_cast<uint32_t>(p[2]) << 8 | p[3];
    return static_cast<int32_t>(u);
}

// A GDS 8-byte real: sign, excess-64 exponent of 16, 56-bit mantissa.
double gds_real(const unsigned char* p) {
    uint64_t mantissa = 0;
    for (int i = 1; i < 8; ++i) mantissa = mantissa << 8 | p[i];
    double value = std::ldexp(static_cast<double>(mantissa), 4 * ((p[0] & 0x7f) - 64) - 56);
    return p[0] & 0x80 ? -value : value;
}

// A structure or reference name: ASCII, padded with NULs.
std::string_view gds_name(const unsigned char* p, size_t n) {
    std::string_view name(reinterpret_cast<const char*>(p), n);
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    return name;
}

// The placements of every structure of a GDS stream. False when the stream
// is not one this reader follows to its end (the caller then reads the
// placements one by one).
bool read_placements(std::string_view stream, GdsPlacements& out) {
    enum Record : unsigned char {
        ENDLIB = 0x04,
        BGNSTR = 0x05,
        STRNAME = 0x06,
        ENDSTR = 0x07,
        BOUNDARY = 0x08,
        PATH = 0x09,
        SREF = 0x0A,
        AREF = 0x0B,
        TEXT = 0x0C,
        XY = 0x10,
        ENDEL = 0x11,
        SNAME = 0x12,
        NODE = 0x15,
        STRANS = 0x1A,
        MAG = 0x1B,
        ANGLE = 0x1C,
        BOX = 0x2D
    };
    const auto* data = reinterpret_cast<const unsigned char*>(stream.data());
    GdsStructure* current = nullptr;
    bool in_structure = false, in_reference = false, in_element = false, named = false, placed = false;
    GdsPlacement pending;
    for (size_t pos = 0; pos + 4 <= stream.size();) {
        size_t length = be16(data + pos);
        if (length < 4 || pos + length > stream.size()) return false;
        unsigned char type = data[pos + 2];
        const unsigned char* d = data + pos + 4;
        size_t n = length - 4;
        pos += length;
        switch (type) {
            case ENDLIB: return !in_structure;
            case BGNSTR:
                if (in_structure) return false;
                in_structure = true;
                current = nullptr;
                break;
            case STRNAME: {
                if (!in_structure || current) return false;
                auto [it, added] = out.structures.try_emplace(out.id_of(gds_name(d, n)));
                if (!added) return false;  // one name, two structures
                current = &it->second;
                break;
            }
            case ENDSTR:
                if (!current || in_element) return false;
                in_structure = false;
                current = nullptr;
                break;
            case SREF:
            case AREF:
                if (!current || in_element) return false;
                in_element = in_reference = true;
                named = placed = false;
                pending = GdsPlacement();
                pending.array = type == AREF;
                break;
            case BOUNDARY:
            case PATH:
            case TEXT:
            case NODE:
            case BOX:
                if (!current || in_element) return false;
                in_element = true;
                break;
            case SNAME:
                if (in_reference) {
                    pending.child = out.id_of(gds_name(d, n));
                    named = true;
                }
                break;
            case STRANS:
                if (in_reference) {
                    if (n < 2) return false;
                    unsigned flags = be16(d);
                    pending.mirror = flags & 0x8000;
                    if (flags & 0x0006) current->complex = true;  // absolute magnification or angle
                }
                break;
            case MAG:
                if (in_reference) {
                    if (n < 8) return false;
                    if (gds_real(d) != 1.0) current->complex = true;
                }
                break;
            case ANGLE:
                if (in_reference) {
                    if (n < 8) return false;
                    double angle = gds_real(d);
                    if (angle == 0.0 || angle == 90.0 || angle == 180.0 || angle == 270.0)
                        pending.quarter = static_cast<int>(angle / 90.0);
                    else
                        current->complex = true;
                }
                break;
            case XY:
                if (in_reference) {
                    if (n < 8) return false;
                    pending.dx = be32(d);
                    pending.dy = be32(d + 4);
                    placed = true;
                }
                break;
            case ENDEL:
                if (!in_element) return false;
                if (in_reference) {
                    if (!named || !placed) return false;
                    current->placements.push_back(pending);
                }
                in_element = in_reference = false;
                break;
            default: break;  // header, properties, element flags, ...
        }
    }
    return false;  // no end of library
}

// ---------------------------------------------------------------------------
// The fast road of to_3D_viewer
// ---------------------------------------------------------------------------

struct Group {
    size_t child;
    std::vector<Xf> trans;  // the members of every instance of the child, in instance order
};

struct FastCell {
    py::object cell;
    py::object name;
    bool loaded = false;
    std::vector<std::pair<size_t, std::vector<long long>>> polys;  // (layer position, store indexes)
    std::vector<Group> groups;
    std::vector<char> has;  // per layer position: the subtree holds a polygon there
};

// The bytes of a Python bytes object, which the caller keeps alive.
std::string_view bytes_view(py::handle data) {
    return {PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))};
}

// The UTF-8 text of a str, which the caller keeps alive.
std::string_view utf8_view(py::handle text) {
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) throw py::error_already_set();
    return {s, static_cast<size_t>(size)};
}

// The UTF-8 text of `value` when it is a str that has one (a name with a lone
// surrogate has none); empty otherwise.
std::optional<std::string_view> text_view(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(s, static_cast<size_t>(size));
}

struct FastScene {
    py::object layout;
    py::object layers;
    py::object z_scale;
    py::object tolerance;
    py::object exclude_layers;
    bool as_dict;
    double div = 1000.0;
    bool binary_hull = false;

    // mapped layers, in the layer map's order
    std::vector<py::object> layer_index;
    std::vector<py::object> layer_spec;

    // What the scene shows of a layer, read from the layer properties as the
    // step-by-step road reads them: the name (and so the exclusion) of a layer
    // it meets, the measures of a layer it draws a leaf on. An excluded layer
    // or one holding only texts may have no measures at all.
    struct LayerLook {
        bool named = false, measured = false, excluded = false;
        py::object display, height, color, zmin;
    };
    std::vector<LayerLook> looks;

    std::vector<FastCell> cells;
    std::unordered_map<long long, size_t> by_index;
    std::vector<size_t> tops;

    // outline store: coordinates in um, x and y in turn
    std::vector<double> coords;
    std::vector<size_t> start;  // start[i]..start[i+1] in coords

    size_t cell_slot(long long index) {
        auto it = by_index.find(index);
        if (it != by_index.end()) return it->second;
        by_index.emplace(index, cells.size());
        cells.emplace_back();
        cells.back().cell = layout.attr("cell")(index);
        return cells.size() - 1;
    }

    void setup_layers() {
        py::dict map = layer_map_of(layout, layers);
        for (auto item : map) {
            layer_index.push_back(py::reinterpret_borrow<py::object>(item.first));
            layer_spec.push_back(py::reinterpret_borrow<py::object>(item.second));
        }
        looks.resize(layer_index.size());
    }

    const LayerLook& named(size_t L) {
        LayerLook& look = looks[L];
        if (!look.named) {
            look.display = layer_name(layers, layer_spec[L]);
            look.excluded = excluded(exclude_layers, look.display);
            look.named = true;
        }
        return look;
    }

    const LayerLook& measured(size_t L) {
        LayerLook& look = looks[L];
        if (!look.measured) {
            look.height = layer_height(layers, z_scale, layer_spec[L]);
            look.color = layer_color(layers, layer_spec[L]);
            look.zmin = layer_zmin(layers, z_scale, layer_spec[L]);
            look.measured = true;
        }
        return look;
    }

    std::vector<Xf> members(py::handle inst) {
        py::object array = inst.attr("cell_inst");
        bool cplx = div != 1000.0 || vtx::truthy(array.attr("is_complex")());
        std::vector<Xf> out;
        if (!vtx::truthy(array.attr("is_regular_array")()) && as_ll(array.attr("size")()) != 1) {
            // other array kinds: their members one by one
            py::object each = array.attr(cplx ? "each_cplx_trans" : "each_trans")();
            for (py::handle t : vtx::to_list(each)) {
                Xf m;
                py::object disp = t.attr("disp");
                if (cplx) {
                    m.cplx = true;
                    m.m = leaf_matrix(as_double(t.attr("angle")), as_double(t.attr("mag")),
                                      vtx::truthy(t.attr("is_mirror")()), as_double(disp.attr("x")) / div,
                                      as_double(disp.attr("y")) / div);
                } else {
                    m.quarter = static_cast<int>(as_ll(t.attr("angle")));
                    m.mirror = vtx::truthy(t.attr("is_mirror")());
                    m.dx = as_ll(disp.attr("x"));
                    m.dy = as_ll(disp.attr("y"));
                }
                out.push_back(m);
            }
            return out;
        }
        ArrayForm form;
        if (vtx::truthy(array.attr("is_regular_array")())) {
            form.na = as_ll(array.attr("na"));
            form.nb = as_ll(array.attr("nb"));
            py::object a = array.attr("a"), b = array.attr("b");
            form.ax = as_ll(a.attr("x"));
            form.ay = as_ll(a.attr("y"));
            form.bx = as_ll(b.attr("x"));
            form.by = as_ll(b.attr("y"));
        }
        out.reserve(static_cast<size_t>(form.na * form.nb));
        py::object t = array.attr(cplx ? "cplx_trans" : "trans");
        bool mirror = vtx::truthy(t.attr("is_mirror")());
        py::object disp = t.attr("disp");
        form.x0 = as_ll(disp.attr("x"));
        form.y0 = as_ll(disp.attr("y"));
        if (cplx)
            expand_complex(form, as_double(t.attr("angle")), as_double(t.attr("mag")), mirror, div, out);
        else
            expand_simple(form, static_cast<int>(as_ll(t.attr("angle"))), mirror, out);
        return out;
    }

    void load(size_t slot) {
        FastCell& fc = cells[slot];
        fc.loaded = true;
        py::object cell = fc.cell;
        fc.name = cell.attr("name");
        std::vector<long long> hull;
        for (size_t L = 0; L < layer_index.size(); ++L) {
            py::object shapes = cell.attr("shapes")(layer_index[L]);
            if (vtx::truthy(shapes.attr("is_empty")())) continue;
            std::vector<long long> indexes;
            py::object each = shapes.attr("each")();
            for (py::handle shape : vtx::to_list(each)) {
                if (vtx::truthy(shape.attr("is_text")())) continue;
                py::object polygon = shape.attr("polygon");
                hull.clear();
                py::object data;
                if (binary_hull) data = polygon.attr("to_bytes")();
                if (!data || !PyBytes_Check(data.ptr()) || !read_binary_hull(bytes_view(data), hull)) {
                    py::str text = polygon.attr("to_s")();
                    hull.clear();
                    parse_hull(utf8_view(text), hull);
                }
                for (long long v : hull) coords.push_back(static_cast<double>(v) / div);
                indexes.push_back(static_cast<long long>(start.size() - 1));
                start.push_back(coords.size());
            }
            if (!indexes.empty()) cells[slot].polys.emplace_back(L, std::move(indexes));
        }
        std::vector<Group> groups;
        if (!written_placements(cell, cells[slot].name, groups)) {
            groups.clear();
            Grouping grouping(groups);
            py::object insts = cell.attr("each_inst")();
            for (py::handle inst : vtx::to_list(insts))
                grouping.add(cell_slot(as_ll(inst.attr("cell_index"))), members(inst));
        }
        cells[slot].groups = std::move(groups);
    }

    // The placements of every instance, one group per child in the order the
    // children first appear, as the step-by-step road combines them.
    struct Grouping {
        std::vector<Group>& groups;
        std::unordered_map<size_t, size_t> group_of{};
        void add(size_t child, std::vector<Xf> members) {
            auto it = group_of.find(child);
            if (it == group_of.end()) {
                group_of.emplace(child, groups.size());
                groups.push_back({child, std::move(members)});
            } else {
                auto& t = groups[it->second].trans;
                t.insert(t.end(), members.begin(), members.end());
            }
        }
    };

    // --- placements from the layout's GDS bytes ------------------------------

    // KLayout's GDS writer emits each cell's instances in the order each_inst
    // gives them, one record per instance: reading those records costs no
    // Python object per placement. Only for 0.001 um units, where a simple
    // placement is its integers.
    GdsPlacements written;
    bool have_written = false;
    std::vector<long long> index_of_name;  // per name id: the cell index, -1 when no cell has it

    void write_placements() {
        if (div != 1000.0 || !vtx::hasattr(layout, "write_bytes")) return;
        py::object stream;
        try {
            py::object options = vtx::global<"pya">().attr("SaveLayoutOptions")();
            options.attr("format") = "GDS2";
            options.attr("deselect_all_layers")();
            options.attr("write_context_info") = false;
            stream = layout.attr("write_bytes")(options);
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
            return;  // not writable as GDS (a coordinate beyond 32 bits, ...): placement by placement
        }
        if (!PyBytes_Check(stream.ptr()) || !read_placements(bytes_view(stream), written)) return;
        index_of_name.assign(written.names.size(), -1);
        py::object all = layout.attr("each_cell")();
        for (py::handle cell : vtx::to_list(all)) {
            py::object text = cell.attr("name");
            std::optional<std::string_view> name = text_view(text);
            if (!name) continue;
            auto id = written.ids.find(std::string(*name));
            if (id == written.ids.end()) continue;
            if (index_of_name[id->second] >= 0) return;  // two cells of one name
            index_of_name[id->second] = as_ll(cell.attr("cell_index")());
        }
        have_written = true;
    }

    // The groups of `cell` from its written records; false when they cannot
    // say its placements exactly (complex placements, a name the writer
    // changed, a record count that is not the instance count), and the
    // instances are read one by one then.
    bool written_placements(py::handle cell, py::handle cell_name, std::vector<Group>& groups) {
        if (!have_written) return false;
        std::optional<std::string_view> name = text_view(cell_name);
        const GdsStructure* structure = name ? written.structure(*name) : nullptr;
        if (!structure || structure->complex) return false;
        for (const GdsPlacement& p : structure->placements)
            if (index_of_name[p.child] < 0) return false;
        if (as_ll(cell.attr("child_instances")()) != static_cast<long long>(structure->placements.size())) return false;
        Grouping grouping(groups);
        py::object insts;  // each_inst, advanced only as far as the last array
        size_t taken = 0;
        const auto& placements = structure->placements;
        for (size_t k = 0; k < placements.size(); ++k) {
            const GdsPlacement& p = placements[k];
            long long index = index_of_name[p.child];
            if (!p.array) {
                Xf m;
                m.quarter = p.quarter;
                m.mirror = p.mirror;
                m.dx = p.dx;
                m.dy = p.dy;
                grouping.add(cell_slot(index), {m});
                continue;
            }
            if (!insts) insts = vtx::iterate(cell.attr("each_inst")());
            py::object inst;
            while (taken <= k) {
                inst = vtx::next_item(insts);
                if (!inst) return false;
                ++taken;
            }
            if (as_ll(inst.attr("cell_index")) != index) return false;
            grouping.add(cell_slot(index), members(inst));
        }
        return true;
    }

    // Every cell under the top cells, once, in the order a depth-first parse
    // meets them (which fixes the outline numbering); subtree layers on the way out.
    void load_all() {
        start.push_back(0);
        write_placements();
        py::object top_cells = layout.attr("top_cells")();
        for (py::handle top : vtx::to_list(top_cells)) {
            size_t slot = cell_slot(as_ll(top.attr("cell_index")()));
            tops.push_back(slot);
            if (cells[slot].loaded) continue;
            std::vector<std::pair<size_t, size_t>> stack;  // (cell, next group)
            load(slot);
            stack.emplace_back(slot, 0);
            while (!stack.empty()) {
                auto [current, next] = stack.back();
                if (next < cells[current].groups.size()) {
                    stack.back().second++;
                    size_t child = cells[current].groups[next].child;
                    if (!cells[child].loaded) {
                        load(child);
                        stack.emplace_back(child, 0);
                    }
                    continue;
                }
                FastCell& fc = cells[current];
                fc.has.assign(layer_index.size(), 0);
                for (auto& p : fc.polys) fc.has[p.first] = 1;
                for (auto& g : fc.groups) {
                    auto& h = cells[g.child].has;
                    for (size_t L = 0; L < h.size(); ++L) fc.has[L] |= h[L];
                }
                stack.pop_back();
            }
        }
    }

    void simplify() {
        if (tolerance.is_none()) return;
        size_t n = start.size() - 1;
        std::vector<size_t> picked;
        size_t total = 0;
        for (size_t i = 0; i < n; ++i) {
            size_t points = (start[i + 1] - start[i]) / 2;
            if (points >= 3) {
                picked.push_back(i);
                total += points;
            }
        }
        if (picked.empty()) return;
        py::array_t<double> xy({static_cast<py::ssize_t>(total), py::ssize_t(2)});
        py::array_t<long long> owner(static_cast<py::ssize_t>(total));
        {
            double* d = xy.mutable_data();
            long long* o = owner.mutable_data();
            size_t k = 0;
            for (size_t p = 0; p < picked.size(); ++p) {
                size_t i = picked[p];
                for (size_t c = start[i]; c < start[i + 1]; c += 2, ++k) {
                    d[2 * k] = coords[c];
                    d[2 * k + 1] = coords[c + 1];
                    o[k] = static_cast<long long>(p);
                }
            }
        }
        py::module_ shapely = py::module_::import("shapely");
        py::object rings = shapely.attr("linearrings")(xy, "indices"_a = owner);
        py::object simplified = shapely.attr("simplify")(shapely.attr("polygons")(rings), tolerance,
                                                         "preserve_topology"_a = true);
        if (assertions_enabled) {
            // every result is still a polygon (type id 3)
            // (array_t's converting constructor keeps a failed conversion's error; ensure() drops it)
            py::array_t<int, py::array::c_style | py::array::forcecast> types(
                py::object(shapely.attr("get_type_id")(simplified)));
            const int* id = types.data();
            check(std::all_of(id, id + types.size(), [](int t) { return t == 3; }));
        }
        py::tuple result = shapely.attr("get_coordinates")(shapely.attr("get_exterior_ring")(simplified),
                                                           "return_index"_a = true);
        py::array_t<double, py::array::c_style | py::array::forcecast> out_xy{py::object(result[0])};
        py::array_t<long long, py::array::c_style | py::array::forcecast> out_owner{py::object(result[1])};
        const double* d = out_xy.data();
        const long long* o = out_owner.data();
        size_t m = static_cast<size_t>(out_owner.size());
        // rebuild the store with the simplified outlines in place
        std::vector<std::vector<double>> replaced(picked.size());
        for (size_t k = 0; k < m; ++k) {
            auto& r = replaced[static_cast<size_t>(o[k])];
            r.push_back(d[2 * k]);
            r.push_back(d[2 * k + 1]);
        }
        std::vector<double> fresh;
        std::vector<size_t> fresh_start{0};
        fresh.reserve(coords.size());
        size_t p = 0;
        for (size_t i = 0; i < n; ++i) {
            if (p < picked.size() && picked[p] == i) {
                auto& r = replaced[p++];
                size_t len = r.size();
                if (len >= 4 && r[0] == r[len - 2] && r[1] == r[len - 1]) len -= 2;
                fresh.insert(fresh.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(len));
            } else {
                fresh.insert(fresh.end(), coords.begin() + static_cast<std::ptrdiff_t>(start[i]),
                             coords.begin() + static_cast<std::ptrdiff_t>(start[i + 1]));
            }
            fresh_start.push_back(fresh.size());
        }
        coords.swap(fresh);
        start.swap(fresh_start);
    }

    // --- building the scene -------------------------------------------------

    py::object float32_array(const float* data, size_t n) {
        py::array_t<float> a(static_cast<py::ssize_t>(n));
        if (n) std::memcpy(a.mutable_data(), data, n * sizeof(float));
        return a;
    }

    static std::vector<float> matrices_of(const std::vector<Xf>& trans) {
        std::vector<float> values;
        values.reserve(trans.size() * 6);
        for (const Xf& t : trans) {
            Matrix m = xf_matrix(t);
            for (double v : m) values.push_back(static_cast<float>(v));
        }
        return values;
    }

    // A leaf on layer L; `matrices` are its placements when the cell is placed
    // by a reference. Every leaf gets arrays of its own.
    py::object leaf(py::handle name, py::handle id, const std::vector<long long>& refs, size_t L,
                    const std::vector<float>* matrices) {
        const LayerLook& look = measured(L);
        py::list ref_list(refs.size());
        for (size_t i = 0; i < refs.size(); ++i) ref_list[i] = py::int_(refs[i]);
        if (!as_dict) {
            py::object shape = vtx::global<"Shape">()(ref_list, look.height);
            if (matrices) shape.attr("matrices") = float32_array(matrices->data(), matrices->size());
            return vtx::global<"Part">()("name"_a = name, "id"_a = id, "shape"_a = shape, "color"_a = look.color,
                                         "loc"_a = leaf_loc(look.zmin));
        }
        py::dict shape;
        if (!refs.empty()) shape["refs"] = ref_list;
        shape["height"] = look.height;
        shape["matrices"] = matrices ? float32_array(matrices->data(), matrices->size()) : float32_array(nullptr, 0);
        py::dict part;
        part["name"] = name;
        part["id"] = id;
        part["version"] = "3";
        py::list p0, p1;
        p0.append(0);
        p0.append(0);
        p0.append(look.zmin);
        for (int v : {0, 0, 0, 1}) p1.append(v);
        py::list loc;
        loc.append(p0);
        loc.append(p1);
        part["loc"] = loc;
        part["shape"] = shape;
        part["color"] = look.color;
        part["renderback"] = false;
        py::list state;
        state.append(1);
        state.append(1);
        part["state"] = state;
        part["type"] = "polygon";
        part["subtype"] = "solid";
        return part;
    }

    static py::list origin_loc() {
        py::list a, b, loc;
        for (int i = 0; i < 3; ++i) a.append(0.0);
        for (double v : {0.0, 0.0, 0.0, 1.0}) b.append(v);
        loc.append(a);
        loc.append(b);
        return loc;
    }

    py::object group(py::handle name, py::handle id, py::list parts) {
        if (!as_dict) return vtx::global<"Parts">()("name"_a = name, "id"_a = id, "parts"_a = parts);
        py::dict g;
        g["name"] = name;
        g["id"] = id;
        g["version"] = "3";
        g["loc"] = origin_loc();
        if (!parts.empty()) g["parts"] = parts;
        return g;
    }

    struct Frame {
        size_t cell;
        std::vector<Xf> trans;
        bool is_ref;
        py::str id;
        py::list parts;
        size_t next = 0;
    };

    std::vector<Xf> child_trans(const Frame& parent, const Group& g) {
        if (!parent.is_ref) return g.trans;
        std::vector<Xf> out;
        out.reserve(g.trans.size() * parent.trans.size());
        for (const Xf& c : g.trans)
            for (const Xf& p : parent.trans) out.push_back(xf_mul(p, c));
        return out;
    }

    // One top cell as nested groups: every layer of a cell (CELL), or the
    // one layer `only` (LAYER, with a "components" leaf per cell).
    py::object walk(size_t top, py::handle parent_id, long long only) {
        std::vector<char> on_path(cells.size(), 0);
        std::vector<Frame> stack;
        py::object finished;
        auto open = [&](size_t cell, std::vector<Xf> trans, bool is_ref, py::handle parent) {
            Frame f{cell, std::move(trans), is_ref, join_id(parent, cells[cell].name), py::list(), 0};
            std::vector<float> matrices;  // of the placements, made for the first leaf
            bool made = false;
            for (auto& [L, refs] : cells[cell].polys) {
                if (only >= 0 ? static_cast<long long>(L) != only : named(L).excluded) continue;
                if (is_ref && !made) {
                    matrices = matrices_of(f.trans);
                    made = true;
                }
                const std::vector<float>* placed = is_ref ? &matrices : nullptr;
                if (only >= 0) {
                    f.parts.append(leaf(py::str("components"), f.id + py::str("/components"), refs, L, placed));
                } else {
                    py::object display = looks[L].display;
                    f.parts.append(leaf(display, join_id(f.id, display), refs, L, placed));
                }
            }
            on_path[cell] = 1;
            stack.push_back(std::move(f));
        };
        open(top, {}, false, parent_id);
        while (!stack.empty()) {
            Frame& f = stack.back();
            const FastCell& fc = cells[f.cell];
            if (f.next < fc.groups.size()) {
                const Group& g = fc.groups[f.next++];
                if (on_path[g.child]) continue;
                if (only >= 0 && !cells[g.child].has[static_cast<size_t>(only)]) continue;
                std::vector<Xf> trans = child_trans(f, g);
                py::str id = f.id;
                open(g.child, std::move(trans), true, id);
                continue;
            }
            py::object node;
            if (only >= 0 || !f.parts.empty()) node = group(fc.name, f.id, f.parts);
            on_path[f.cell] = 0;
            stack.pop_back();
            if (stack.empty())
                finished = node;
            else if (node)
                stack.back().parts.append(node);
        }
        return finished;
    }

    py::object build(bool cell_output) {
        py::list parts;
        py::str root_id(cell_output ? "/Cells" : "/Layers");
        if (cell_output) {
            for (size_t top : tops) {
                py::object g = walk(top, root_id, -1);
                if (g) parts.append(g);
            }
        } else {
            for (size_t top : tops) {
                for (size_t L = 0; L < layer_index.size(); ++L) {
                    if (!cells[top].has[L] || named(L).excluded) continue;
                    py::object display = looks[L].display;
                    py::str group_id = join_id(root_id, display);
                    py::list inner;
                    inner.append(walk(top, group_id, static_cast<long long>(L)));
                    parts.append(group(display, group_id, inner));
                }
            }
        }
        py::list instances;
        size_t n = start.size() - 1;
        std::vector<float> buffer;
        for (size_t i = 0; i < n; ++i) {
            buffer.assign(coords.begin() + static_cast<std::ptrdiff_t>(start[i]),
                          coords.begin() + static_cast<std::ptrdiff_t>(start[i + 1]));
            instances.append(float32_array(buffer.data(), buffer.size()));
        }
        py::str name(cell_output ? "Cells" : "Layers");
        if (!as_dict)
            return vtx::global<"ViewerData">()("name"_a = name, "id"_a = root_id, "parts"_a = parts,
                                               "instances"_a = instances);
        py::dict root;
        root["name"] = name;
        root["id"] = root_id;
        root["version"] = "3";
        root["loc"] = origin_loc();
        if (!parts.empty()) root["parts"] = parts;
        root["format"] = "GDS";
        if (!instances.empty()) root["instances"] = instances;
        return root;
    }
};

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

[[noreturn]] void missing_technology(const char* what, py::handle found, const char* needs) {
    vtx::raise_text(PyExc_ValueError, vtx::concat("TESSALY has no ", what, " configured (got ",
                                                  py::type::handle_of(found).attr("__name__"),
                                                  "). 3D viewer requires a TESSALY with ", needs, "."));
}

void remove_file(py::handle path) { vtx::global<"os">().attr("remove")(path); }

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

py::object fast_scene(py::handle layout, py::handle layer_properties, py::handle output, py::handle z_scale,
                      py::handle curve_tolerance, py::handle exclude_layers, bool as_dict) {
    // The scene is one big acyclic tree of new containers.
    vtx::CollectorPause pause;
    vtx::check_dict(layer_properties, "layers");
    vtx::check_list(exclude_layers, "exclude_layers", true);
    py::object kind = vtx::global<"Output">();
    FastScene fs;
    fs.layout = py::reinterpret_borrow<py::object>(layout);
    fs.layers = py::reinterpret_borrow<py::object>(layer_properties);
    fs.z_scale = vtx::to_float(z_scale, "z_scale");
    fs.tolerance = vtx::to_float(curve_tolerance, "curve_tolerance", true);
    fs.exclude_layers = exclude_layers.is_none() ? py::list() : py::reinterpret_borrow<py::object>(exclude_layers);
    fs.as_dict = as_dict;
    fs.div = units_per_um(layout);
    fs.binary_hull = vtx::hasattr(vtx::global<"pya">().attr("Polygon"), "to_bytes");
    bool cell_output = vtx::equal(output, kind.attr("CELL"));
    if (!cell_output && !vtx::equal(output, kind.attr("LAYER")))
        vtx::raise(PyExc_ValueError, "Only Output.CELL and Output.LAYER are allowed");
    fs.setup_layers();
    fs.load_all();
    fs.simplify();
    return fs.build(cell_output);
}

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

// to_3D_viewer is an object that behaves as a function: a text signature
// cannot carry an enum member as a default, so it carries its signature and
// the default it was made with.
struct ViewerFunction {
    PyObject* output_default;
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(output_default);
        return 0;
    }
    void clear() { Py_CLEAR(output_default); }
};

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

// Pickled, like a function, as a reference to the module attribute.
PyObject* viewer_function_reduce(PyObject*, PyObject*) { return PyUnicode_FromString("to_3D_viewer"); }

PyMethodDef viewer_function_methods[] = {
    {"__reduce__", viewer_function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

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

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct FieldSpec {
    const char* name;
    const char* annotation;
    py::object default_value;    // empty: none
    py::object default_factory;  // empty: none
};

py::object make_record(py::module_& m, const char* name, py::tuple bases, const char* doc,
                       const std::vector<FieldSpec>& fields, bool kw_only) {
    py::dict ns;
    ns["__module__"] = kModuleName;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    py::dict annotations;
    py::object field = m.attr("field");
    for (const FieldSpec& f : fields) {
        annotations[f.name] = f.annotation;
        if (f.default_factory)
            ns[f.name] = field("default_factory"_a = f.default_factory);
        else if (f.default_value)
            ns[f.name] = f.default_value;
    }
    ns["__annotations__"] = annotations;
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
    py::object dataclass = m.attr("dataclass");
    return kw_only ? dataclass("kw_only"_a = true)(cls) : dataclass(cls);
}

// inspect does not look into a C++ __init__ for a class's signature, so the
// class states it (without `self`) for as long as a class initialises through
// that __init__; for a subclass with an __init__ of its own it gives None and
// inspect reads that one.
struct InitSignature {
    PyObject* init;
    PyObject* signature;
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(init);
        Py_VISIT(signature);
        return 0;
    }
    void clear() {
        Py_CLEAR(init);
        Py_CLEAR(signature);
    }
};

PyObject* init_signature_get(PyObject* self, PyObject* instance, PyObject* owner) {
    return vtx::guarded(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        InitSignature& f = vtx::Instance<InitSignature>::of(self)->fields;
        py::handle cls = owner ? owner : reinterpret_cast<PyObject*>(Py_TYPE(instance));
        py::object init = cls.attr("__init__");
        PyObject* result = init.ptr() == f.init ? f.signature : Py_None;
        Py_INCREF(result);
        return result;
    });
}

PyTypeObject* init_signature_type = nullptr;

void state_signature(py::object& cls) {
    if (!init_signature_type)
        init_signature_type = vtx::make_type<InitSignature>(
            "vantorix.core.spatiora.init_signature", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            {{Py_tp_descr_get, reinterpret_cast<void*>(init_signature_get)}});
    py::object init = cls.attr("__init__");
    py::object sig = py::module_::import("inspect").attr("signature")(init);
    py::list params = py::list(sig.attr("parameters").attr("values")());
    params.attr("pop")(0);
    py::object descriptor = py::reinterpret_steal<py::object>(PyType_GenericAlloc(init_signature_type, 0));
    if (!descriptor) throw py::error_already_set();
    InitSignature& f = vtx::Instance<InitSignature>::of(descriptor.ptr())->fields;
    f.init = init.release().ptr();
    f.signature = py::object(sig.attr("replace")("parameters"_a = params)).release().ptr();
    cls.attr("__signature__") = descriptor;
}

py::object empty_matrices() { return vtx::global<"np">().attr("array")(py::list(), "dtype"_a = "float32"); }

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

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

VTX_MODULE(spatiora, m) {
    vtx::bind_module(m);
    vtx::register_in_sys_modules(m);  // data classes look their module up while they are made
    m.doc() = kModuleDoc;
    py::module_ sys = py::module_::import("sys");
    assertions_enabled = as_ll(sys.attr("flags").attr("optimize")) == 0;

    m.attr("base64") = py::module_::import("base64");
    m.attr("math") = py::module_::import("math");
    m.attr("os") = py::module_::import("os");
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
             &spatiora);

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
