// The fast road of to_3D_viewer: each cell read once into C++ data, the
// placements combined per cell path while the walk goes, the scene built
// directly.

#include "spatiora/gds_bytes.hpp"
#include "spatiora/placements.hpp"
#include "spatiora/spatiora.hpp"

#include <pybind11/numpy.h>

#include <optional>
#include <unordered_map>

namespace spatiora {

namespace {

struct Group {
    size_t child;
    std::vector<Xf> trans;  // the members of every instance of the child, in instance order
};

struct FastCell {
    Ref<> cell;
    Ref<> name;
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
    Ref<> layout;
    Ref<> layers;
    Ref<> z_scale;
    Ref<> tolerance;
    Ref<> exclude_layers;
    bool as_dict;
    double div = 1000.0;
    bool binary_hull = false;

    // mapped layers, in the layer map's order
    std::vector<Ref<>> layer_index;
    std::vector<Ref<>> layer_spec;

    // What the scene shows of a layer, read from the layer properties as the
    // step-by-step road reads them: the name (and so the exclusion) of a layer
    // it meets, the measures of a layer it draws a leaf on. An excluded layer
    // or one holding only texts may have no measures at all.
    struct LayerLook {
        bool named = false, measured = false, excluded = false;
        Ref<> display, height, color, zmin;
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
        cells.back().cell = vtx::call_method(layout, vtx::name<"cell">(), {int_of(index).ptr()});
        return cells.size() - 1;
    }

    void setup_layers() {
        Ref<py::dict> map = Ref<py::dict>::steal(layer_map_of(layout, layers));
        for (auto item : map) {
            layer_index.push_back(Ref<>::borrow(item.first.ptr()));
            layer_spec.push_back(Ref<>::borrow(item.second.ptr()));
        }
        looks.resize(layer_index.size());
    }

    const LayerLook& named(size_t L) {
        LayerLook& look = looks[L];
        if (!look.named) {
            look.display = vtx::steal(layer_name(layers, layer_spec[L]));
            look.excluded = excluded(exclude_layers, look.display);
            look.named = true;
        }
        return look;
    }

    const LayerLook& measured(size_t L) {
        LayerLook& look = looks[L];
        if (!look.measured) {
            look.height = vtx::steal(layer_height(layers, z_scale, layer_spec[L]));
            look.color = vtx::steal(layer_color(layers, layer_spec[L]));
            look.zmin = vtx::steal(layer_zmin(layers, z_scale, layer_spec[L]));
            look.measured = true;
        }
        return look;
    }

    std::vector<Xf> members(py::handle inst) {
        Ref<> array = vtx::attr<"cell_inst">(inst);
        bool cplx = is_true(array, vtx::name<"is_complex">());
        std::vector<Xf> out;
        if (!is_true(array, vtx::name<"is_regular_array">()) &&
            as_ll(vtx::call_method(array, vtx::name<"size">())) != 1) {
            // other array kinds: their members one by one
            Ref<> each = vtx::call_method(array, cplx ? vtx::name<"each_cplx_trans">() : vtx::name<"each_trans">());
            for (py::handle t : vtx::to_list(each)) {
                Xf m;
                Ref<> disp = vtx::attr<"disp">(t);
                if (cplx) {
                    double angle = as_double(vtx::attr<"angle">(t)), mag = as_double(vtx::attr<"mag">(t));
                    bool mirror = is_true(t, vtx::name<"is_mirror">());
                    double x = as_double(vtx::attr<"x">(disp)) / div, y = as_double(vtx::attr<"y">(disp)) / div;
                    m.cplx = true;
                    m.m = leaf_matrix(angle, mag, mirror, x, y);
                } else {
                    int quarter = static_cast<int>(as_ll(vtx::attr<"angle">(t)));
                    bool mirror = is_true(t, vtx::name<"is_mirror">());
                    long long x = as_ll(vtx::attr<"x">(disp)), y = as_ll(vtx::attr<"y">(disp));
                    m = quarter_xf(quarter, mirror, x, y);
                }
                out.push_back(m);
            }
            return out;
        }
        ArrayForm form;
        if (is_true(array, vtx::name<"is_regular_array">())) {
            form.na = as_ll(vtx::attr<"na">(array));
            form.nb = as_ll(vtx::attr<"nb">(array));
            Ref<> a = vtx::attr<"a">(array), b = vtx::attr<"b">(array);
            form.ax = as_ll(vtx::attr<"x">(a));
            form.ay = as_ll(vtx::attr<"y">(a));
            form.bx = as_ll(vtx::attr<"x">(b));
            form.by = as_ll(vtx::attr<"y">(b));
        }
        out.reserve(static_cast<size_t>(form.na * form.nb));
        Ref<> t = vtx::attr_of(array, cplx ? vtx::name<"cplx_trans">() : vtx::name<"trans">());
        bool mirror = is_true(t, vtx::name<"is_mirror">());
        Ref<> disp = vtx::attr<"disp">(t);
        form.x0 = as_ll(vtx::attr<"x">(disp));
        form.y0 = as_ll(vtx::attr<"y">(disp));
        if (cplx) {
            double angle = as_double(vtx::attr<"angle">(t));
            expand_complex(form, angle, as_double(vtx::attr<"mag">(t)), mirror, div, out);
        } else {
            expand_quarter(form, static_cast<int>(as_ll(vtx::attr<"angle">(t))), mirror, out);
        }
        return out;
    }

    // A quarter-turn placement at (x, y) database units: simple, in 0.001 um
    // units, where those say it exactly (as the step-by-step road keeps it),
    // else the matrix of its angle and displacement in um.
    Xf quarter_xf(int quarter, bool mirror, long long x, long long y) const {
        Xf m;
        double nx, ny;
        double ux = static_cast<double>(x), uy = static_cast<double>(y);
        if (whole_nm(ux, div, nx) && whole_nm(uy, div, ny)) {
            m.quarter = quarter;
            m.mirror = mirror;
            m.dx = static_cast<long long>(nx);
            m.dy = static_cast<long long>(ny);
            return m;
        }
        m.cplx = true;
        m.m = leaf_matrix(90.0 * quarter, 1.0, mirror, ux / div, uy / div);
        return m;
    }

    // The members of an array of quarter-turn placements.
    void expand_quarter(const ArrayForm& f, int quarter, bool mirror, std::vector<Xf>& out) const {
        if (div == 1000.0) return expand_simple(f, quarter, mirror, out);
        for (long long j = 0; j < f.nb; ++j)
            for (long long i = 0; i < f.na; ++i)
                out.push_back(quarter_xf(quarter, mirror, f.x0 + i * f.ax + j * f.bx, f.y0 + i * f.ay + j * f.by));
    }

    void load(size_t slot) {
        FastCell& fc = cells[slot];
        fc.loaded = true;
        Ref<> cell = fc.cell;  // kept: cell_slot may move the cells
        fc.name = vtx::attr<"name">(cell);
        std::vector<long long> hull;
        for (size_t L = 0; L < layer_index.size(); ++L) {
            Ref<> shapes = vtx::call_method(cell, vtx::name<"shapes">(), {layer_index[L].ptr()});
            if (is_true(shapes, vtx::name<"is_empty">())) continue;
            std::vector<long long> indexes;
            Ref<> each = vtx::call_method(shapes, vtx::name<"each">());
            for (py::handle shape : vtx::to_list(each)) {
                if (is_true(shape, vtx::name<"is_text">())) continue;
                Ref<> polygon = vtx::attr<"polygon">(shape);
                hull.clear();
                Ref<> data;
                if (binary_hull) data = vtx::call_method(polygon, vtx::name<"to_bytes">());
                if (!data || !PyBytes_Check(data.ptr()) || !read_binary_hull(bytes_view(data), hull)) {
                    Ref<> text = vtx::call_method(polygon, vtx::name<"to_s">());
                    if (!PyUnicode_Check(text.ptr())) text = vtx::str_of(text);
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
            Ref<> insts = vtx::call_method(cell, vtx::name<"each_inst">());
            for (py::handle inst : vtx::to_list(insts))
                grouping.add(cell_slot(as_ll(vtx::attr<"cell_index">(inst))), members(inst));
        }
        cells[slot].groups = std::move(groups);
    }

    // The placements of every instance, one group per child in the order the
    // children first appear, as the step-by-step road combines them.
    struct Grouping {
        std::vector<Group>& groups;
        std::vector<size_t> group_of{};  // by cell slot: the group's position + 1, 0 for none
        std::vector<Xf>& of(size_t child) {
            if (child >= group_of.size()) group_of.resize(child + 1, 0);
            size_t& at = group_of[child];
            if (!at) {
                groups.push_back({child, {}});
                at = groups.size();
            }
            return groups[at - 1].trans;
        }
        void add(size_t child, const std::vector<Xf>& members) {
            auto& t = of(child);
            t.insert(t.end(), members.begin(), members.end());
        }
        void add(size_t child, const Xf& member) { of(child).push_back(member); }
    };

    // --- placements from the layout's GDS bytes ------------------------------

    // Whether `writer` is KLayout's Layout.write_bytes bound to this layout
    // (not replaced on its class or on the layout itself).
    bool klayout_writer(py::handle writer) const {
        if (!PyCFunction_Check(writer.ptr()) || PyCFunction_GetSelf(writer.ptr()) != layout.ptr()) return false;
        Ref<> own = vtx::attr<"write_bytes">(vtx::attr<"Layout">(vtx::global<"pya">()));
        return Py_IS_TYPE(own.ptr(), &PyMethodDescr_Type) &&
               reinterpret_cast<PyMethodDescrObject*>(own.ptr())->d_method ==
                   reinterpret_cast<PyCFunctionObject*>(writer.ptr())->m_ml;
    }

    // KLayout's GDS writer emits each cell's instances in the order each_inst
    // gives them, one record per instance: reading those records costs no
    // Python object per placement.
    GdsPlacements written;
    bool have_written = false;
    std::vector<long long> index_of_name;  // per name id: the cell index, -1 when no cell has it

    void write_placements() {
        if (!vtx::hasattr(layout, vtx::name<"write_bytes">())) return;
        Ref<> writer, stream;
        Ref<> error = vtx::exception_from([&] {
            Ref<> options = vtx::call(vtx::attr<"SaveLayoutOptions">(vtx::global<"pya">()));
            set_attr<"format">(options, vtx::name<"GDS2">());
            vtx::call_method(options, vtx::name<"deselect_all_layers">());
            set_attr<"write_context_info">(options, Py_False);
            writer = vtx::attr<"write_bytes">(layout);
            stream = vtx::call(writer, {options.ptr()});
        });
        if (error) {
            return;  // not writable as GDS (a coordinate beyond 32 bits, ...): placement by placement
        }
        // Only KLayout's own writer writes every placement as the layout holds
        // it (an array GDS cannot hold is refused, not cut); the records of a
        // write_bytes of the layout's own are not taken for its placements.
        if (!klayout_writer(writer)) return;
        if (!PyBytes_Check(stream.ptr()) || !read_placements(bytes_view(stream), written)) return;
        // The writer renames what GDS cannot hold (and then a real name the
        // new one clashes with), so a structure may hold another cell than
        // its name says: the records serve only when every cell kept its name.
        index_of_name.assign(written.names.size(), -1);
        Ref<py::list> all = vtx::to_list(vtx::call_method(layout, vtx::name<"each_cell">()));
        if (all.size() != written.structures.size()) return;
        for (py::handle cell : all) {
            Ref<> text = vtx::attr<"name">(cell);
            std::optional<std::string_view> name = text_view(text);
            if (!name) return;
            auto id = written.ids.find(*name);
            if (id == written.ids.end() || !written.structures.count(id->second)) return;
            if (index_of_name[id->second] >= 0) return;  // two cells of one name
            index_of_name[id->second] = as_ll(vtx::call_method(cell, vtx::name<"cell_index">()));
        }
        have_written = true;
    }

    // How the step-by-step road takes a written placement: a quarter turn as
    // quarter_xf says, else as the matrix of its angle, magnification and
    // displacement in um.
    Xf written_xf(const GdsPlacement& p) const {
        if (!p.complex) return quarter_xf(p.quarter, p.mirror, p.dx, p.dy);
        Xf m;
        m.cplx = true;
        m.m = leaf_matrix(p.angle, p.mag, p.mirror, static_cast<double>(p.dx) / div, static_cast<double>(p.dy) / div);
        return m;
    }

    // The members of an array record in the layout's own order. The records
    // say which members (the writer keeps every one), the layout's placement
    // where they start (its first member is a corner of the written lattice)
    // and, for a two-dimensional array, which way they run first: a few reads
    // instead of one per member and field. False, with `out` untouched, when
    // the layout's array is not one of the lattice's own descriptions; its
    // members are then read one by one.
    bool written_members(const GdsPlacement& p, py::handle inst, std::vector<Xf>& out) {
        long long c = p.cols, r = p.rows;
        if (c < 1 || r < 1) return false;
        long long ex = p.x1 - p.dx, ey = p.y1 - p.dy, fx = p.x2 - p.dx, fy = p.y2 - p.dy;
        if (ex % c || ey % c || fx % r || fy % r) return false;
        long long v1x = ex / c, v1y = ey / c, v2x = fx / r, v2y = fy / r;
        ArrayForm f;
        f.x0 = p.dx;
        f.y0 = p.dy;
        if (c == 1 || r == 1) {
            // a row (the written counts are the layout's, so its array is a
            // row too): the members run from one end to the other
            long long n = c * r, vx = c > 1 ? v1x : v2x, vy = c > 1 ? v1y : v2y;
            f.na = n;
            f.ax = vx;
            f.ay = vy;
            if (vx == 0 && vy == 0) return expand_written(p, f, out);  // one point n times
            Ref<> disp = vtx::attr<"disp">(vtx::attr<"trans">(inst));
            long long first = as_ll(vx ? vtx::attr<"x">(disp) : vtx::attr<"y">(disp));
            long long start = vx ? p.dx : p.dy, step = vx ? vx : vy;
            if (first == start + (n - 1) * step && first != start) {
                f.x0 = p.dx + (n - 1) * vx;
                f.y0 = p.dy + (n - 1) * vy;
                f.ax = -vx;
                f.ay = -vy;
            } else if (first != start) {
                return false;
            }
            return expand_written(p, f, out);
        }
        long long s, t;
        if (__builtin_mul_overflow(v1x, v2y, &s) || __builtin_mul_overflow(v1y, v2x, &t) || s == t) return false;
        Ref<> disp = vtx::attr<"disp">(vtx::attr<"trans">(inst));
        long long x0 = as_ll(vtx::attr<"x">(disp)), y0 = as_ll(vtx::attr<"y">(disp));
        long long na = as_ll(vtx::attr<"na">(inst));
        long long i0 = -1, j0 = -1;
        for (long long i : {0LL, c - 1})
            for (long long j : {0LL, r - 1})
                if (x0 == p.dx + i * v1x + j * v2x && y0 == p.dy + i * v1y + j * v2y) {
                    i0 = i;
                    j0 = j;
                }
        if (i0 < 0) return false;
        long long s1 = i0 == 0 ? 1 : -1, s2 = j0 == 0 ? 1 : -1;
        Ref<> a = vtx::attr<"a">(inst);
        long long ax = as_ll(vtx::attr<"x">(a)), ay = as_ll(vtx::attr<"y">(a));
        if (na == c && ax == s1 * v1x && ay == s1 * v1y) {
            f.na = c;
            f.nb = r;
            f.bx = s2 * v2x;
            f.by = s2 * v2y;
        } else if (na == r && ax == s2 * v2x && ay == s2 * v2y) {
            f.na = r;
            f.nb = c;
            f.bx = s1 * v1x;
            f.by = s1 * v1y;
        } else {
            return false;
        }
        f.x0 = x0;
        f.y0 = y0;
        f.ax = ax;
        f.ay = ay;
        return expand_written(p, f, out);
    }

    // The members of `f` under the record's own transformation, added to `out`.
    bool expand_written(const GdsPlacement& p, const ArrayForm& f, std::vector<Xf>& out) const {
        if (!p.complex)
            expand_quarter(f, p.quarter, p.mirror, out);
        else
            expand_complex(f, p.angle, p.mag, p.mirror, div, out);
        return true;
    }

    // The groups of `cell` from its written records; false when they cannot
    // say its placements exactly (an absolute flag, a record count that is
    // not the instance count), and the instances are read one by one then.
    bool written_placements(py::handle cell, py::handle cell_name, std::vector<Group>& groups) {
        if (!have_written) return false;
        std::optional<std::string_view> name = text_view(cell_name);
        const GdsStructure* structure = name ? written.structure(*name) : nullptr;
        if (!structure || structure->absolute) return false;
        for (const GdsPlacement& p : structure->placements)
            if (index_of_name[p.child] < 0) return false;
        long long instances = as_ll(vtx::call_method(cell, vtx::name<"child_instances">()));
        if (instances != static_cast<long long>(structure->placements.size())) return false;
        Grouping grouping(groups);
        Ref<> insts;  // each_inst, advanced only as far as the last array
        size_t taken = 0;
        const auto& placements = structure->placements;
        for (size_t k = 0; k < placements.size(); ++k) {
            const GdsPlacement& p = placements[k];
            long long index = index_of_name[p.child];
            if (!p.array) {
                grouping.add(cell_slot(index), written_xf(p));
                continue;
            }
            if (!insts) insts = vtx::iterate(vtx::call_method(cell, vtx::name<"each_inst">()));
            Ref<> inst;
            while (taken <= k) {
                inst = vtx::next_item(insts);
                if (!inst) return false;
                ++taken;
            }
            if (as_ll(vtx::attr<"cell_index">(inst)) != index) return false;
            std::vector<Xf>& into = grouping.of(cell_slot(index));
            if (!written_members(p, inst, into)) {
                std::vector<Xf> placed = members(inst);
                into.insert(into.end(), placed.begin(), placed.end());
            }
        }
        return true;
    }

    // Every cell under the top cells, once, in the order a depth-first parse
    // meets them (which fixes the outline numbering); subtree layers on the way out.
    void load_all() {
        start.push_back(0);
        write_placements();
        Ref<> top_cells = vtx::call_method(layout, vtx::name<"top_cells">());
        for (py::handle top : vtx::to_list(top_cells)) {
            size_t slot = cell_slot(as_ll(vtx::call_method(top, vtx::name<"cell_index">())));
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
        Ref<py::array_t<double>> xy = py::array_t<double>({static_cast<py::ssize_t>(total), py::ssize_t(2)});
        Ref<py::array_t<long long>> owner = py::array_t<long long>(static_cast<py::ssize_t>(total));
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
        Ref<> shapely = vtx::import("shapely");
        Ref<> rings = vtx::call_method(shapely, vtx::name<"linearrings">(), {xy.ptr(), owner.ptr()},
                                       vtx::kwnames<"indices">());
        Ref<> polygons = vtx::call_method(shapely, vtx::name<"polygons">(), {rings.ptr()});
        Ref<> simplified = vtx::call_method(shapely, vtx::name<"simplify">(),
                                            {polygons.ptr(), tolerance.ptr(), Py_True},
                                            vtx::kwnames<"preserve_topology">());
        if (assertions_enabled) {
            // every result is still a polygon (type id 3)
            Ref<> type_ids = vtx::call_method(shapely, vtx::name<"get_type_id">(), {simplified.ptr()});
            Ref<py::array_t<int>> types = py::array_t<int>(type_ids);
            auto id = types.unchecked<1>();
            for (py::ssize_t k = 0; k < id.shape(0); ++k) check(id(k) == 3);
        }
        Ref<> rings_out = vtx::call_method(shapely, vtx::name<"get_exterior_ring">(), {simplified.ptr()});
        Ref<> result = vtx::call_method(shapely, vtx::name<"get_coordinates">(), {rings_out.ptr(), Py_True},
                                        vtx::kwnames<"return_index">());
        Ref<py::array_t<double>> out_xy = py::array_t<double>(vtx::item(result, 0));
        Ref<py::array_t<long long>> out_owner = py::array_t<long long>(vtx::item(result, 1));
        // read through their strides, whatever layout NumPy gave them
        auto d = out_xy.unchecked<2>();
        auto o = out_owner.unchecked<1>();
        size_t m = static_cast<size_t>(o.shape(0));
        // rebuild the store with the simplified outlines in place
        std::vector<std::vector<double>> replaced(picked.size());
        for (size_t k = 0; k < m; ++k) {
            py::ssize_t at = static_cast<py::ssize_t>(k);
            auto& r = replaced[static_cast<size_t>(o(at))];
            r.push_back(d(at, 0));
            r.push_back(d(at, 1));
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

    static Ref<py::array_t<float>> float32_array(const float* data, size_t n) {
        Ref<py::array_t<float>> a = py::array_t<float>(static_cast<py::ssize_t>(n));
        if (n) std::memcpy(a.mutable_data(), data, n * sizeof(float));
        return a;
    }

    // [refs...] as ints
    static Ref<py::list> int_list(const std::vector<long long>& refs) {
        Ref<py::list> out = Ref<py::list>::steal(PyList_New(static_cast<Py_ssize_t>(refs.size())));
        for (size_t i = 0; i < refs.size(); ++i) {
            PyObject* number = PyLong_FromLongLong(refs[i]);
            if (!number) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), number);
        }
        return out;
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
    Ref<> leaf(py::handle name, py::handle id, const std::vector<long long>& refs, size_t L,
               const std::vector<float>* matrices) {
        const LayerLook& look = measured(L);
        Ref<py::list> ref_list = int_list(refs);
        if (!as_dict) {
            Ref<> shape = vtx::call(vtx::global<"Shape">(), {ref_list.ptr(), look.height.ptr()});
            if (matrices) set_attr<"matrices">(shape, float32_array(matrices->data(), matrices->size()));
            Ref<> part = vtx::global<"Part">();
            Ref<py::tuple> loc = leaf_loc(look.zmin);
            return vtx::call(part, {name.ptr(), id.ptr(), shape.ptr(), look.color.ptr(), loc.ptr()},
                             vtx::kwnames<"name", "id", "shape", "color", "loc">());
        }
        Ref<py::dict> shape;
        if (!refs.empty()) put<"refs">(shape, ref_list);
        put<"height">(shape, look.height);
        put<"matrices">(shape,
                        matrices ? float32_array(matrices->data(), matrices->size()) : float32_array(nullptr, 0));
        Ref<py::dict> part;
        put<"name">(part, name);
        put<"id">(part, id);
        put<"version">(part, vtx::name<"3">());
        Ref<> zero = int_of(0), one = int_of(1);
        Ref<py::list> p0, p1;
        append(p0, zero);
        append(p0, zero);
        append(p0, look.zmin);
        for (py::handle v : {zero, zero, zero, one}) append(p1, v);
        Ref<py::list> loc;
        append(loc, p0);
        append(loc, p1);
        put<"loc">(part, loc);
        put<"shape">(part, shape);
        put<"color">(part, look.color);
        put<"renderback">(part, Py_False);
        Ref<py::list> state;
        append(state, one);
        append(state, one);
        put<"state">(part, state);
        put<"type">(part, vtx::name<"polygon">());
        put<"subtype">(part, vtx::name<"solid">());
        return part;
    }

    static Ref<py::list> origin_loc() {
        Ref<py::list> a, b, loc;
        Ref<> zero = float_of(0.0), one = float_of(1.0);
        for (int i = 0; i < 3; ++i) append(a, zero);
        for (py::handle v : {zero, zero, zero, one}) append(b, v);
        append(loc, a);
        append(loc, b);
        return loc;
    }

    Ref<> group(py::handle name, py::handle id, py::handle parts) {
        if (!as_dict)
            return vtx::call(vtx::global<"Parts">(), {name.ptr(), id.ptr(), parts.ptr()},
                             vtx::kwnames<"name", "id", "parts">());
        Ref<py::dict> g;
        put<"name">(g, name);
        put<"id">(g, id);
        put<"version">(g, vtx::name<"3">());
        put<"loc">(g, origin_loc());
        if (PyList_GET_SIZE(parts.ptr()) > 0) put<"parts">(g, parts);
        return g;
    }

    struct Frame {
        size_t cell;
        std::vector<Xf> trans;
        bool is_ref;
        Ref<py::str> id;
        Ref<py::list> parts;
        size_t next = 0;
    };

    std::vector<Xf> child_trans(const Frame& parent, const Group& g) {
        if (!parent.is_ref) return g.trans;
        std::vector<Xf> out;
        out.reserve(g.trans.size() * parent.trans.size());
        bool bounded = div != 1000.0;  // as the step-by-step road bounds the placements it rescaled
        for (const Xf& c : g.trans)
            for (const Xf& p : parent.trans) out.push_back(xf_mul(p, c, bounded));
        return out;
    }

    // A walk down one top cell: the frames from the top to the cell at hand.
    struct Walk {
        long long only;             // the one layer shown (LAYER), or -1 (CELL)
        std::vector<char> on_path;  // by cell slot
        std::vector<Frame> stack;
    };

    // Opens the frame of `cell` under the id `parent`, with the leaves of its
    // own outlines.
    void open(Walk& w, size_t cell, std::vector<Xf> trans, bool is_ref, py::handle parent) {
        Frame f{cell, std::move(trans), is_ref, join_id(parent, cells[cell].name), Ref<py::list>(), 0};
        std::vector<float> matrices;  // of the placements, made for the first leaf
        bool made = false;
        for (auto& [L, refs] : cells[cell].polys) {
            if (w.only >= 0 ? static_cast<long long>(L) != w.only : named(L).excluded) continue;
            if (is_ref && !made) {
                matrices = matrices_of(f.trans);
                made = true;
            }
            const std::vector<float>* placed = is_ref ? &matrices : nullptr;
            if (w.only >= 0) {
                py::handle components = vtx::name<"components">();
                append(f.parts, leaf(components, join_id(f.id, components), refs, L, placed));
            } else {
                py::handle display = looks[L].display;
                append(f.parts, leaf(display, join_id(f.id, display), refs, L, placed));
            }
        }
        w.on_path[cell] = 1;
        w.stack.push_back(std::move(f));
    }

    // One top cell as nested groups: every layer of a cell (CELL), or the
    // one layer `only` (LAYER, with a "components" leaf per cell).
    Ref<> walk(size_t top, py::handle parent_id, long long only) {
        Walk w{only, std::vector<char>(cells.size(), 0), {}};
        Ref<> finished;
        open(w, top, {}, false, parent_id);
        while (!w.stack.empty()) {
            Frame& f = w.stack.back();
            const FastCell& fc = cells[f.cell];
            if (f.next < fc.groups.size()) {
                const Group& g = fc.groups[f.next++];
                if (w.on_path[g.child]) continue;
                if (w.only >= 0 && !cells[g.child].has[static_cast<size_t>(w.only)]) continue;
                std::vector<Xf> trans = child_trans(f, g);
                Ref<py::str> id = f.id;  // the frame moves when the stack grows
                open(w, g.child, std::move(trans), true, id);
                continue;
            }
            Ref<> node;
            if (w.only >= 0 || !f.parts.empty()) node = group(fc.name, f.id, f.parts);
            w.on_path[f.cell] = 0;
            w.stack.pop_back();
            if (w.stack.empty())
                finished = node;
            else if (node)
                append(w.stack.back().parts, node);
        }
        return finished;
    }

    Ref<> build(bool cell_output) {
        Ref<py::list> parts;
        Ref<py::str> root_id = vtx::text(cell_output ? "/Cells" : "/Layers");
        if (cell_output) {
            for (size_t top : tops) {
                Ref<> g = walk(top, root_id, -1);
                if (g) append(parts, g);
            }
        } else {
            for (size_t top : tops) {
                for (size_t L = 0; L < layer_index.size(); ++L) {
                    if (!cells[top].has[L] || named(L).excluded) continue;
                    py::handle display = looks[L].display;
                    Ref<py::str> group_id = join_id(root_id, display);
                    Ref<py::list> inner;
                    append(inner, walk(top, group_id, static_cast<long long>(L)));
                    append(parts, group(display, group_id, inner));
                }
            }
        }
        Ref<py::list> instances;
        size_t n = start.size() - 1;
        std::vector<float> buffer;
        for (size_t i = 0; i < n; ++i) {
            buffer.assign(coords.begin() + static_cast<std::ptrdiff_t>(start[i]),
                          coords.begin() + static_cast<std::ptrdiff_t>(start[i + 1]));
            append(instances, float32_array(buffer.data(), buffer.size()));
        }
        Ref<py::str> name = vtx::text(cell_output ? "Cells" : "Layers");
        if (!as_dict)
            return vtx::call(vtx::global<"ViewerData">(), {name.ptr(), root_id.ptr(), parts.ptr(), instances.ptr()},
                             vtx::kwnames<"name", "id", "parts", "instances">());
        Ref<py::dict> root;
        put<"name">(root, name);
        put<"id">(root, root_id);
        put<"version">(root, vtx::name<"3">());
        put<"loc">(root, origin_loc());
        if (!parts.empty()) put<"parts">(root, parts);
        put<"format">(root, vtx::name<"GDS">());
        if (!instances.empty()) put<"instances">(root, instances);
        return root;
    }
};

}  // namespace

PyObject* fast_scene(py::handle layout, py::handle layer_properties, py::handle output, py::handle z_scale,
                     py::handle curve_tolerance, py::handle exclude_layers, bool as_dict) {
    // The scene is one big acyclic tree of new containers.
    vtx::CollectorPause pause;
    vtx::check_dict(layer_properties, "layers");
    vtx::check_list(exclude_layers, "exclude_layers", true);
    Ref<> kind = vtx::global<"Output">();
    FastScene fs;
    fs.layout = Ref<>::borrow(layout.ptr());
    fs.layers = Ref<>::borrow(layer_properties.ptr());
    fs.z_scale = vtx::to_float(z_scale, "z_scale");
    fs.tolerance = vtx::to_float(curve_tolerance, "curve_tolerance", true);
    fs.exclude_layers = exclude_layers.is_none() ? vtx::steal(PyList_New(0)) : Ref<>::borrow(exclude_layers.ptr());
    fs.as_dict = as_dict;
    fs.div = units_per_um(layout);
    fs.binary_hull = vtx::hasattr(vtx::attr<"Polygon">(vtx::global<"pya">()), vtx::name<"to_bytes">());
    bool cell_output = vtx::equal(output, vtx::attr<"CELL">(kind));
    if (!cell_output && !vtx::equal(output, vtx::attr<"LAYER">(kind)))
        vtx::raise(PyExc_ValueError, "Only Output.CELL and Output.LAYER are allowed");
    fs.setup_layers();
    fs.load_all();
    fs.simplify();
    return handed(fs.build(cell_output));
}
}  // namespace spatiora
