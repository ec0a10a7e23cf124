// What the files of the 3D viewer module share on the Python side: small
// helpers, the layer lookups, and the functions module.cpp binds.
#pragma once

#include "support/fast_road.hpp"
#include "support/vtx.hpp"

#include <cmath>
#include <string_view>
#include <vector>

namespace spatiora {

namespace py = pybind11;
using vtx::append;
using vtx::put;
using vtx::Ref;
using vtx::set_attr;
using vtx::set_item;

inline constexpr const char* kModuleName = "vantorix.core.spatiora";

// Items of an iterable are always taken into a list first (vtx::to_list):
// range-for over a pybind11 object asks an exhausted iterator for one more
// item, which KLayout's iterators do not survive.

// format(value, spec)
inline Ref<py::str> format(py::handle value, const char* spec) {
    Ref<> s = vtx::text(spec);
    return Ref<py::str>::steal(PyObject_Format(value.ptr(), s.ptr()));
}

inline double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

inline long long as_ll(py::handle v) {
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// `value` when it is a dict, else dict(value).
inline Ref<> as_dict(py::handle value) {
    if (PyDict_Check(value.ptr())) return Ref<>::borrow(value.ptr());
    return vtx::call(reinterpret_cast<PyObject*>(&PyDict_Type), {value.ptr()});
}

// `value` when it is a tuple, else tuple(value).
inline Ref<> as_tuple(py::handle value) {
    if (PyTuple_Check(value.ptr())) return Ref<>::borrow(value.ptr());
    return vtx::to_tuple(value);
}

// obj.method() is true
inline bool is_true(py::handle obj, PyObject* method) { return vtx::truthy(vtx::call_method(obj, method)); }

inline Ref<> value_or(const Ref<>& value, py::handle fallback) { return value ? value : Ref<>::borrow(fallback.ptr()); }

inline Ref<> int_of(long long value) { return vtx::steal(PyLong_FromLongLong(value)); }
inline Ref<> float_of(double value) { return vtx::steal(PyFloat_FromDouble(value)); }

// obj.append(value), whatever obj is.
inline void append_to(py::handle obj, py::handle value) { vtx::call_method(obj, vtx::name<"append">(), {value.ptr()}); }

// The type of `value`, borrowed.
inline py::handle type_of(py::handle value) { return reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())); }

// Off under python -O (set at import), as Python's assert statements are.
inline bool assertions_enabled = true;

inline void check(bool ok) {
    if (assertions_enabled && !ok) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

// The holder has internal linkage, so no function shared between the files of
// the module can take or give one: those give their result as a new reference
// (PyObject*, never null: a failure throws), which the caller holds at once
// (vtx::steal).
template <typename Held>
PyObject* handed(Held&& result) {
    return result.release().ptr();
}

// ---------------------------------------------------------------------------
// Layer lookups (layers.cpp)
// ---------------------------------------------------------------------------

PyObject* layer_name(py::handle layers, py::handle spec);
PyObject* layer_zmin(py::handle layers, py::handle z_scale, py::handle spec);
PyObject* layer_height(py::handle layers, py::handle z_scale, py::handle spec);
PyObject* layer_color(py::handle layers, py::handle spec);
bool excluded(py::handle patterns, py::handle layer_name);
PyObject* layer_map_of(py::handle layout, py::handle layers);
// Database units per micrometre of a layout: 1000.0 exactly for 0.001 um.
double units_per_um(py::handle layout);

// `v` database units (`div` per um) as whole 0.001 um units in `nm`, the units
// of a simple placement's displacement, when those say exactly the um value
// both roads take (v / div) and fit a simple placement; at 0.001 um, v itself.
inline bool whole_nm(double v, double div, double& nm) {
    if (div == 1000.0) {
        nm = v;
        return true;
    }
    double um = v / div, scaled = um * 1000.0;
    if (!(std::fabs(scaled) < 2147483647.0)) return false;
    // the nearest whole number, without a call into the maths library
    nm = static_cast<double>(static_cast<long long>(scaled + (scaled < 0 ? -0.5 : 0.5)));
    return nm / 1000.0 == um;
}

// ---------------------------------------------------------------------------
// Scene nodes, shared by both roads
// ---------------------------------------------------------------------------

// parent + "/" + str(name)
inline Ref<py::str> join_id(py::handle parent, py::handle name) {
    Ref<> head = vtx::steal(PyNumber_Add(parent.ptr(), vtx::name<"/">()));
    Ref<> tail = vtx::str_of(name);
    return Ref<py::str>::steal(PyNumber_Add(head.ptr(), tail.ptr()));
}

inline Ref<py::tuple> leaf_loc(py::handle z) {
    return vtx::tuple_of(vtx::tuple_of(0, 0, z), vtx::tuple_of(0, 0, 0, 1));
}

// ---------------------------------------------------------------------------
// The functions module.cpp binds, by the file that holds them
// ---------------------------------------------------------------------------

// ktrans.cpp
void ktrans_init(py::handle self, py::handle trans);
PyObject* ktrans_to_dict(py::handle self);
PyObject* ktrans_trans_matrix(py::handle self);
PyObject* ktrans_multiply(py::handle parent_trans, py::handle trans);
// The KTrans records of every member of a placement (parse_gds.cpp).
PyObject* instance_ktrans(py::handle cell_inst, double div);

// parse_gds.cpp: the step-by-step road
void parser_init(py::handle self, py::handle layout, py::handle layers, py::handle z_scale, py::handle curve_tolerance,
                 py::handle exclude_layers);
PyObject* parser_get_name(py::handle self, py::handle spec);
PyObject* parser_get_zmin(py::handle self, py::handle spec);
PyObject* parser_get_height(py::handle self, py::handle spec);
PyObject* parser_get_color(py::handle self, py::handle spec);
void parser_extract_layers(py::handle self);
PyObject* parser_extract_dpolygon(py::handle self, py::handle polygon);
PyObject* parser_parse_cells(py::handle self, py::handle cell);
PyObject* parser_export_cells(py::handle self, py::handle combine_arg);
PyObject* parser_export_layers(py::handle self, py::handle combine_arg);
PyObject* parser_combine_references(py::handle self, py::handle output);
PyObject* parser_to_viewer(py::handle self, py::handle output);

// serialise.cpp
PyObject* parser_asdict(py::handle self, py::handle obj);
PyObject* parser_create_json(py::handle self, py::handle data);
PyObject* numpy_to_buffer_json(py::handle value);

// layer_properties.cpp
PyObject* get_layer_properties(py::handle layer_stack, py::handle layer_views);

// fast_road.cpp
PyObject* fast_scene(py::handle layout, py::handle layer_properties, py::handle output, py::handle z_scale,
                     py::handle curve_tolerance, py::handle exclude_layers, bool as_dict);

// entry.cpp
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

PyObject* viewer_function_call(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* viewer_function_repr(PyObject* self);
extern PyMethodDef viewer_function_methods[];
void spatiora(const py::args& args, const py::kwargs& kwargs);

// records.cpp
PyObject* tessaly_layer_repr(py::handle self);
PyObject* tessaly_layer_str(py::handle self);
struct FieldSpec {
    const char* name;
    const char* annotation;
    py::handle default_value;    // empty: none
    py::handle default_factory;  // empty: none
};
PyObject* make_record(py::module_& m, const char* name, py::handle bases, const char* doc,
                      const std::vector<FieldSpec>& fields, bool kw_only);
void state_signature(py::object& cls);
PyObject* empty_matrices();

}  // namespace spatiora
