// What the files of the 3D viewer module share on the Python side: small
// helpers, the layer lookups, and the functions module.cpp binds.
#pragma once

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "support/fast_road.hpp"
#include "support/vtx.hpp"

#include <cmath>
#include <string_view>
#include <vector>

namespace spatiora {

namespace py = pybind11;
using namespace py::literals;

inline constexpr const char* kModuleName = "vantorix.core.spatiora";

// Items of an iterable are always taken into a list first (vtx::to_list):
// range-for over a pybind11 object asks an exhausted iterator for one more
// item, which KLayout's iterators do not survive.

// format(value, spec)
inline py::str format(py::handle value, const char* spec) {
    py::str s(spec);
    PyObject* text = PyObject_Format(value.ptr(), s.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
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

inline py::object value_or(const py::object& value, py::object fallback) { return value ? value : fallback; }

// Off under python -O (set at import), as Python's assert statements are.
inline bool assertions_enabled = true;

inline void check(bool ok) {
    if (assertions_enabled && !ok) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

// ---------------------------------------------------------------------------
// Layer lookups (layers.cpp)
// ---------------------------------------------------------------------------

py::object layer_name(py::handle layers, py::handle spec);
py::object layer_zmin(py::handle layers, py::handle z_scale, py::handle spec);
py::object layer_height(py::handle layers, py::handle z_scale, py::handle spec);
py::object layer_color(py::handle layers, py::handle spec);
bool excluded(py::handle patterns, py::handle layer_name);
py::dict layer_map_of(py::handle layout, py::handle layers);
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

inline py::str join_id(py::handle parent, py::handle name) {
    return py::reinterpret_borrow<py::str>(parent) + py::str("/") + py::str(name);
}

inline py::tuple leaf_loc(py::handle z) { return py::make_tuple(py::make_tuple(0, 0, z), py::make_tuple(0, 0, 0, 1)); }

// ---------------------------------------------------------------------------
// The functions module.cpp binds, by the file that holds them
// ---------------------------------------------------------------------------

// ktrans.cpp
void ktrans_init(py::object self, py::object trans);
py::dict ktrans_to_dict(py::object self);
py::object ktrans_trans_matrix(py::object self);
py::list ktrans_multiply(py::object parent_trans, py::object trans);
// The KTrans records of every member of a placement (parse_gds.cpp).
py::list instance_ktrans(py::handle cell_inst, double div);

// parse_gds.cpp: the step-by-step road
void parser_init(py::object self, py::object layout, py::object layers, py::object z_scale, py::object curve_tolerance,
                 py::object exclude_layers);
py::object parser_get_name(py::object self, py::object spec);
py::object parser_get_zmin(py::object self, py::object spec);
py::object parser_get_height(py::object self, py::object spec);
py::object parser_get_color(py::object self, py::object spec);
void parser_extract_layers(py::object self);
py::list parser_extract_dpolygon(py::object self, py::object polygon);
py::object parser_parse_cells(py::object self, py::object cell);
py::object parser_export_cells(py::object self, py::object combine_arg);
py::object parser_export_layers(py::object self, py::object combine_arg);
py::object parser_combine_references(py::object self, py::object output);
py::object parser_to_viewer(py::object self, py::object output);

// serialise.cpp
py::object parser_asdict(py::object self, py::object obj);
py::str parser_create_json(py::object self, py::object data);
py::object numpy_to_buffer_json(py::object value);

// layer_properties.cpp
py::dict get_layer_properties(py::object layer_stack, py::object layer_views);

// fast_road.cpp
py::object fast_scene(py::handle layout, py::handle layer_properties, py::handle output, py::handle z_scale,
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
void spatiora(py::args args, py::kwargs kwargs);

// records.cpp
py::str tessaly_layer_repr(py::object self);
py::object tessaly_layer_str(py::object self);
struct FieldSpec {
    const char* name;
    const char* annotation;
    py::object default_value;    // empty: none
    py::object default_factory;  // empty: none
};
py::object make_record(py::module_& m, const char* name, py::tuple bases, const char* doc,
                       const std::vector<FieldSpec>& fields, bool kw_only);
void state_signature(py::object& cls);
py::object empty_matrices();

}  // namespace spatiora
