// KTrans, the placement record of the step-by-step road: its dictionary and
// matrix forms, and the product of parent and child placements.

#include "spatiora/placements.hpp"
#include "spatiora/spatiora.hpp"

namespace spatiora {

namespace {

// A sequence of two rows of three numbers, read the way a tuple and its
// sequences are read.
Matrix matrix_from_tuple(py::handle m) {
    Ref<> rows = as_tuple(m);
    if (PyTuple_GET_SIZE(rows.ptr()) != 2) vtx::raise(PyExc_ValueError, "a placement matrix has two rows");
    Matrix out{};
    for (size_t i = 0; i < 2; ++i) {
        py::handle row = PyTuple_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i));
        if (!PySequence_Check(row.ptr()))
            vtx::raise(PyExc_TypeError, std::string("Object of type '") + Py_TYPE(row.ptr())->tp_name +
                                            "' is not an instance of 'sequence'");
        Py_ssize_t size = PySequence_Size(row.ptr());
        if (size < 0) throw py::error_already_set();
        if (size != 3) vtx::raise(PyExc_ValueError, "a placement matrix row has three entries");
        for (size_t j = 0; j < 3; ++j) {
            Ref<> entry = vtx::steal(PySequence_GetItem(row.ptr(), static_cast<Py_ssize_t>(j)));
            out[i * 3 + j] = as_double(entry);
        }
    }
    return out;
}

Ref<py::tuple> matrix_to_tuple(const Matrix& m) {
    return vtx::tuple_of(vtx::tuple_of(m[0], m[1], m[2]), vtx::tuple_of(m[3], m[4], m[5]));
}

// sin and cos of an angle in radians through the module's `math`, as the
// step-by-step methods compute them.
std::pair<double, double> sine_cosine(double theta) {
    Ref<> math = vtx::global<"math">();
    Ref<> angle = float_of(theta);
    Ref<> s = vtx::call_method(math, vtx::name<"sin">(), {angle.ptr()});
    Ref<> c = vtx::call_method(math, vtx::name<"cos">(), {angle.ptr()});
    return {as_double(s), as_double(c)};
}

double math_pi() { return as_double(vtx::attr<"pi">(vtx::global<"math">())); }

// leaf_matrix through the module's `math`.
Matrix leaf_matrix_by_math(double angle, double mag, bool mirror, double x, double y) {
    auto [s, c] = sine_cosine(radians(angle, math_pi()));
    return placement_matrix(s, c, mag, mirror, x, y);
}

bool is_complex_trans(py::handle trans) {
    return vtx::is_instance(trans, vtx::attr<"DCplxTrans">(vtx::global<"pya">()));
}

// An integer placement of quarter turns, the one kind simple_xf reads.
bool is_integer_trans(py::handle trans) { return vtx::is_instance(trans, vtx::attr<"Trans">(vtx::global<"pya">())); }

}  // namespace

void ktrans_init(py::handle self, py::handle trans) { set_attr<"trans">(self, trans); }

PyObject* ktrans_to_dict(py::handle self) {
    Ref<py::dict> out;
    Ref<> trans = vtx::attr<"trans">(self);
    if (is_complex_trans(trans)) {
        // A placement in um with its true angle.
        put<"mirror">(out, vtx::call_method(vtx::attr<"trans">(self), vtx::name<"is_mirror">()));
        put<"angle">(out, vtx::attr<"angle">(vtx::attr<"trans">(self)));
        Ref<> disp = vtx::attr<"disp">(vtx::attr<"trans">(self));
        Ref<py::list> d;
        append(d, float_of(as_double(vtx::attr<"x">(disp))));
        append(d, float_of(as_double(vtx::attr<"y">(disp))));
        put<"displacement">(out, d);
        return handed(out);
    }
    Ref<py::list> angles;
    for (int a : {0, 90, 180, 270}) append(angles, int_of(a));
    put<"mirror">(out, vtx::call_method(vtx::attr<"trans">(self), vtx::name<"is_mirror">()));
    put<"angle">(out, vtx::item(angles, vtx::attr<"angle">(vtx::attr<"trans">(self))));
    Ref<py::list> d;
    Ref<> thousand = int_of(1000);
    for (PyObject* axis : {vtx::name<"x">(), vtx::name<"y">()}) {
        Ref<> v = vtx::attr_of(vtx::attr<"disp">(vtx::attr<"trans">(self)), axis);
        Ref<> fv = vtx::steal(PyNumber_Float(v.ptr()));
        append(d, vtx::steal(PyNumber_TrueDivide(fv.ptr(), thousand.ptr())));
    }
    put<"displacement">(out, d);
    return handed(out);
}

PyObject* ktrans_trans_matrix(py::handle self) {
    Ref<> own = vtx::getattr_or(self, vtx::name<"_matrix">(), Py_None);
    if (!own.is_none()) return handed(own);
    Ref<> trans = vtx::attr<"trans">(self);
    if (is_complex_trans(trans)) {
        Ref<> disp = vtx::attr<"disp">(trans);
        double angle = as_double(vtx::attr<"angle">(trans)), mag = as_double(vtx::attr<"mag">(trans));
        bool mirror = is_true(trans, vtx::name<"is_mirror">());
        double x = as_double(vtx::attr<"x">(disp)), y = as_double(vtx::attr<"y">(disp));
        return handed(matrix_to_tuple(leaf_matrix_by_math(angle, mag, mirror, x, y)));
    }
    Ref<> t = vtx::call_method(self, vtx::name<"to_dict">());
    t = as_dict(t);
    Ref<> angle = vtx::item(t, vtx::name<"angle">());
    Ref<> half_turn = int_of(180);
    double theta = as_double(vtx::steal(PyNumber_TrueDivide(angle.ptr(), half_turn.ptr()))) * math_pi();
    auto [s, c] = sine_cosine(theta);
    auto [x, y] = vtx::unpack2(vtx::item(t, vtx::name<"displacement">()));
    Matrix m = placement_matrix(s, c, 1.0, vtx::truthy(vtx::item(t, vtx::name<"mirror">())), 0.0, 0.0);
    return handed(vtx::tuple_of(vtx::tuple_of(m[0], m[1], x), vtx::tuple_of(m[3], m[4], y)));
}

namespace {

// A simple transformation as the same placement in um.
Ref<> to_dcplx(py::handle trans) {
    if (is_complex_trans(trans)) return Ref<>::borrow(trans.ptr());
    Ref<> disp = vtx::attr<"disp">(trans);
    Ref<> dcplx = vtx::attr<"DCplxTrans">(vtx::global<"pya">());
    Ref<> mag = float_of(1.0), angle = float_of(as_double(vtx::attr<"angle">(trans)) * 90.0);
    Ref<> mirror = vtx::call_method(trans, vtx::name<"is_mirror">());
    Ref<> x = float_of(as_double(vtx::attr<"x">(disp)) / 1000.0),
          y = float_of(as_double(vtx::attr<"y">(disp)) / 1000.0);
    return vtx::call(dcplx, {mag.ptr(), angle.ptr(), mirror.ptr(), x.ptr(), y.ptr()});
}

// A simple transformation as plain data.
Xf simple_xf(py::handle trans) {
    Xf t;
    t.quarter = static_cast<int>(as_ll(vtx::attr<"angle">(trans)));
    t.mirror = is_true(trans, vtx::name<"is_mirror">());
    Ref<> disp = vtx::attr<"disp">(trans);
    t.dx = as_ll(vtx::attr<"x">(disp));
    t.dy = as_ll(vtx::attr<"y">(disp));
    return t;
}

// KTrans(a * b)
Ref<> ktrans_of_product(py::handle ktrans, py::handle a, py::handle b) {
    Ref<> product = vtx::steal(PyNumber_Multiply(a.ptr(), b.ptr()));
    return vtx::call(ktrans, {product.ptr()});
}

Ref<> ktrans_product(py::handle p, py::handle c) {
    Ref<> ktrans = vtx::global<"KTrans">();
    Ref<> pt = vtx::attr<"trans">(p), ct = vtx::attr<"trans">(c);
    bool pc = is_complex_trans(pt) || vtx::hasattr(p, vtx::name<"_matrix">());
    bool cc = is_complex_trans(ct) || vtx::hasattr(c, vtx::name<"_matrix">());
    if (!pc && !cc) {
        py::handle rescaled(vtx::name<"_rescaled">());
        if (!vtx::hasattr(c, rescaled) && !vtx::hasattr(p, rescaled)) return ktrans_of_product(ktrans, pt, ct);
        // a caller's own kind (DTrans, ICplxTrans) multiplies as KLayout does
        if (!is_integer_trans(pt) || !is_integer_trans(ct)) return ktrans_of_product(ktrans, pt, ct);
        // KLayout's product wraps past 32 bits: a placement rescaled from
        // another database unit keeps the simple form only while it fits
        Xf r = simple_mul(simple_xf(pt), simple_xf(ct));
        if (fits_simple(r.dx) && fits_simple(r.dy)) {
            Ref<> out = ktrans_of_product(ktrans, pt, ct);
            set_attr<"_rescaled">(out, Py_True);
            return out;
        }
    }
    Matrix pm = matrix_from_tuple(vtx::call_method(p, vtx::name<"trans_matrix">()));
    Matrix m = matmul(pm, matrix_from_tuple(vtx::call_method(c, vtx::name<"trans_matrix">())));
    Ref<> out = ktrans_of_product(ktrans, to_dcplx(pt), to_dcplx(ct));
    set_attr<"_matrix">(out, matrix_to_tuple(m));
    return out;
}

// [value] when it is not a list itself (a list or tuple of another kind is refused).
Ref<py::list> single(py::handle value) {
    if (PyList_CheckExact(value.ptr())) return Ref<py::list>::borrow(value.ptr());
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
        vtx::raise(PyExc_TypeError, "Expected list, got " + vtx::type_name(value));
    Ref<py::list> l;
    append(l, value);
    return l;
}

// [value] when it is a KTrans, else value itself.
Ref<> members_of(py::handle value, py::handle ktrans) {
    if (vtx::is_instance(value, ktrans)) {
        Ref<py::list> l;
        append(l, value);
        return l;
    }
    return Ref<>::borrow(value.ptr());
}

}  // namespace

PyObject* ktrans_multiply(py::handle parent_trans, py::handle trans) {
    if (parent_trans.is_none() && trans.is_none())
        vtx::raise(PyExc_ValueError, "Either parent_trans or trans must be provided");
    if (parent_trans.is_none()) return handed(single(trans));
    if (trans.is_none()) return handed(single(parent_trans));
    Ref<> ktrans = vtx::global<"KTrans">();
    Ref<py::list> out;
    Ref<> children = members_of(trans, ktrans);
    for (py::handle c : vtx::to_list(children)) {
        Ref<> parents = members_of(parent_trans, ktrans);
        for (py::handle p : vtx::to_list(parents)) append(out, ktrans_product(p, c));
    }
    return handed(out);
}

// The placements of one instance as KTrans, the way the parser records them:
// simple transformations where they can say the placement (quarter turns at
// any database unit whose displacement is whole in 0.001 um units), else each
// member with its whole transformation.
PyObject* instance_ktrans(py::handle cell_inst, double div) {
    Ref<> ktrans = vtx::global<"KTrans">();
    Ref<py::list> out;
    Ref<> dcplx;
    auto whole = [&](double angle, double mag, bool mirror, double x, double y) {
        if (!dcplx) dcplx = vtx::attr<"DCplxTrans">(vtx::global<"pya">());
        Ref<> fm = float_of(mag), fa = float_of(angle), fx = float_of(x), fy = float_of(y);
        Ref<> placed = vtx::call(dcplx, {fm.ptr(), fa.ptr(), mirror ? Py_True : Py_False, fx.ptr(), fy.ptr()});
        Ref<> kt = vtx::call(ktrans, {placed.ptr()});
        set_attr<"_matrix">(kt, matrix_to_tuple(leaf_matrix_by_math(angle, mag, mirror, x, y)));
        append(out, kt);
    };
    if (!is_true(cell_inst, vtx::name<"is_complex">())) {
        Ref<> members = vtx::call_method(cell_inst, vtx::name<"each_trans">());
        if (div == 1000.0) {
            for (py::handle t : vtx::to_list(members)) append(out, vtx::call(ktrans, {t.ptr()}));
            return handed(out);
        }
        // in 0.001 um units, the units a simple placement is read in
        Ref<> simple = vtx::attr<"Trans">(vtx::global<"pya">());
        for (py::handle t : vtx::to_list(members)) {
            Ref<> quarter = vtx::attr<"angle">(t), mirror = vtx::call_method(t, vtx::name<"is_mirror">());
            Ref<> disp = vtx::attr<"disp">(t);
            double x = as_double(vtx::attr<"x">(disp)), y = as_double(vtx::attr<"y">(disp)), nx, ny;
            if (whole_nm(x, div, nx) && whole_nm(y, div, ny)) {
                Ref<> ix = int_of(static_cast<long long>(nx)), iy = int_of(static_cast<long long>(ny));
                Ref<> placed = vtx::call(simple, {quarter.ptr(), mirror.ptr(), ix.ptr(), iy.ptr()});
                Ref<> kt = vtx::call(ktrans, {placed.ptr()});
                set_attr<"_rescaled">(kt, Py_True);  // its products are bounded to 32 bits
                append(out, kt);
            } else
                whole(90.0 * static_cast<double>(as_ll(quarter)), 1.0, vtx::truthy(mirror), x / div, y / div);
        }
        return handed(out);
    }
    Ref<> members = vtx::call_method(cell_inst, vtx::name<"each_cplx_trans">());
    for (py::handle t : vtx::to_list(members)) {
        double angle = as_double(vtx::attr<"angle">(t)), mag = as_double(vtx::attr<"mag">(t));
        bool mirror = is_true(t, vtx::name<"is_mirror">());
        Ref<> disp = vtx::attr<"disp">(t);
        whole(angle, mag, mirror, as_double(vtx::attr<"x">(disp)) / div, as_double(vtx::attr<"y">(disp)) / div);
    }
    return handed(out);
}
}  // namespace spatiora
