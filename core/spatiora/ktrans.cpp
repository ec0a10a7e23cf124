// KTrans, the placement record of the step-by-step road: its dictionary and
// matrix forms, and the product of parent and child placements.

#include "spatiora/placements.hpp"
#include "spatiora/spatiora.hpp"

namespace spatiora {

namespace {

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

// An integer placement of quarter turns, the one kind simple_xf reads.
bool is_integer_trans(py::handle trans) { return vtx::is_instance(trans, vtx::global<"pya">().attr("Trans")); }

}  // namespace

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

namespace {

// A simple transformation as the same placement in um.
py::object to_dcplx(py::handle trans) {
    if (is_complex_trans(trans)) return py::reinterpret_borrow<py::object>(trans);
    py::object disp = trans.attr("disp");
    return vtx::global<"pya">().attr("DCplxTrans")(1.0, as_double(trans.attr("angle")) * 90.0,
                                                   trans.attr("is_mirror")(), as_double(disp.attr("x")) / 1000.0,
                                                   as_double(disp.attr("y")) / 1000.0);
}

// A simple transformation as plain data.
Xf simple_xf(py::handle trans) {
    Xf t;
    t.quarter = static_cast<int>(as_ll(trans.attr("angle")));
    t.mirror = vtx::truthy(trans.attr("is_mirror")());
    py::object disp = trans.attr("disp");
    t.dx = as_ll(disp.attr("x"));
    t.dy = as_ll(disp.attr("y"));
    return t;
}

py::object ktrans_product(py::handle p, py::handle c) {
    py::object ktrans = vtx::global<"KTrans">();
    py::object pt = p.attr("trans"), ct = c.attr("trans");
    bool pc = is_complex_trans(pt) || vtx::hasattr(p, "_matrix");
    bool cc = is_complex_trans(ct) || vtx::hasattr(c, "_matrix");
    if (!pc && !cc) {
        py::handle rescaled(vtx::name<"_rescaled">());
        if (!vtx::hasattr(c, rescaled) && !vtx::hasattr(p, rescaled)) return ktrans(pt * ct);
        // a caller's own kind (DTrans, ICplxTrans) multiplies as KLayout does
        if (!is_integer_trans(pt) || !is_integer_trans(ct)) return ktrans(pt * ct);
        // KLayout's product wraps past 32 bits: a placement rescaled from
        // another database unit keeps the simple form only while it fits
        Xf r = simple_mul(simple_xf(pt), simple_xf(ct));
        if (fits_simple(r.dx) && fits_simple(r.dy)) {
            py::object out = ktrans(pt * ct);
            out.attr(rescaled) = true;
            return out;
        }
    }
    Matrix m = matmul(matrix_from_tuple(p.attr("trans_matrix")()), matrix_from_tuple(c.attr("trans_matrix")()));
    py::object out = ktrans(to_dcplx(pt) * to_dcplx(ct));
    out.attr("_matrix") = matrix_to_tuple(m);
    return out;
}

}  // namespace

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
// simple transformations where they can say the placement (quarter turns at
// any database unit whose displacement is whole in 0.001 um units), else each
// member with its whole transformation.
py::list instance_ktrans(py::handle cell_inst, double div) {
    py::object ktrans = vtx::global<"KTrans">();
    py::list out;
    py::object dcplx;
    auto whole = [&](double angle, double mag, bool mirror, double x, double y) {
        if (!dcplx) dcplx = vtx::global<"pya">().attr("DCplxTrans");
        py::object kt = ktrans(dcplx(mag, angle, mirror, x, y));
        kt.attr("_matrix") = matrix_to_tuple(leaf_matrix_by_math(angle, mag, mirror, x, y));
        out.append(kt);
    };
    if (!vtx::truthy(cell_inst.attr("is_complex")())) {
        py::object members = cell_inst.attr("each_trans")();
        if (div == 1000.0) {
            for (py::handle t : vtx::to_list(members)) out.append(ktrans(t));
            return out;
        }
        // in 0.001 um units, the units a simple placement is read in
        py::object simple = vtx::global<"pya">().attr("Trans");
        for (py::handle t : vtx::to_list(members)) {
            py::object quarter = t.attr("angle"), mirror = t.attr("is_mirror")(), disp = t.attr("disp");
            double x = as_double(disp.attr("x")), y = as_double(disp.attr("y")), nx, ny;
            if (whole_nm(x, div, nx) && whole_nm(y, div, ny)) {
                py::object kt = ktrans(simple(quarter, mirror, static_cast<long long>(nx), static_cast<long long>(ny)));
                kt.attr(py::handle(vtx::name<"_rescaled">())) = true;  // its products are bounded to 32 bits
                out.append(kt);
            } else
                whole(90.0 * static_cast<double>(as_ll(quarter)), 1.0, vtx::truthy(mirror), x / div, y / div);
        }
        return out;
    }
    py::object members = cell_inst.attr("each_cplx_trans")();
    for (py::handle t : vtx::to_list(members)) {
        double angle = as_double(t.attr("angle")), mag = as_double(t.attr("mag"));
        bool mirror = vtx::truthy(t.attr("is_mirror")());
        py::object disp = t.attr("disp");
        whole(angle, mag, mirror, as_double(disp.attr("x")) / div, as_double(disp.attr("y")) / div);
    }
    return out;
}
}  // namespace spatiora
