// What the files of the SPICE import share on the Python side: small
// helpers, the lazy stage objects, and the module functions module.cpp binds.
#pragma once

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "support/fast_road.hpp"
#include "support/vtx.hpp"

#include "netquill/text.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace netquill {

namespace py = pybind11;
using std::string;
using std::string_view;

// ---------------------------------------------------------------------------
// Small Python helpers
// ---------------------------------------------------------------------------

inline py::object u8(string_view s) {
    return vtx::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

// UTF-8 view of a str; texts with lone surrogates go through "surrogatepass".
struct U8 {
    py::object holder;
    string_view sv;
};

inline U8 utf8_of(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p) return {py::reinterpret_borrow<py::object>(s), string_view(p, static_cast<size_t>(n))};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object bytes = vtx::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return {bytes, string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())))};
}

// `obj.startswith(prefix)` with the fast case for str.
inline bool starts_with(py::handle obj, const char* prefix) {
    if (PyUnicode_Check(obj.ptr())) {
        py::str p(prefix);
        Py_ssize_t r = PyUnicode_Tailmatch(obj.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return vtx::truthy(obj.attr("startswith")(prefix));
}

// ---------------------------------------------------------------------------
// The lazy stage objects (pipeline.cpp)
// ---------------------------------------------------------------------------

// The lazy object a stage returns: nothing runs before the first next().
struct Stage {
    virtual ~Stage() = default;
    virtual py::object produce() = 0;  // next item, or a null object at the end
    virtual LineSource* lines() { return nullptr; }
    bool done = false;
    bool started = false;

    bool running = false;

    VTX_CATCHES_FORCED_UNWIND py::object next() {
        if (running) vtx::raise(PyExc_ValueError, "generator already executing");
        if (done) throw py::stop_iteration();
        started = true;
        py::object item;
        running = true;
        try {
            item = produce();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            running = false;
            done = true;
            throw;
        }
        running = false;
        if (!item) {
            done = true;
            throw py::stop_iteration();
        }
        return item;
    }
};

struct StageHandle {
    std::unique_ptr<Stage> stage;
};

// ---------------------------------------------------------------------------
// The module functions module.cpp binds, by the file that holds them
// ---------------------------------------------------------------------------

// pipeline.cpp: the text preprocessing stages
py::object strip_lines(py::object lines);
py::object join_continuations(py::object lines);
py::object standardize_spaces(py::object lines);
py::object filter_empty(py::object lines);
py::object split_words_py(py::object line);
py::object chain(py::args funcs);
py::object iter_relevant_lines(py::object content);
py::tuple split_comments_py(py::object line);

// values.cpp
py::object eval_py(py::args args, py::kwargs kwargs);
py::object parse_value_py(py::args args, py::kwargs kwargs);
py::dict parse_location_comment_py(py::object comment);

// parse.cpp: the statement parser
py::list handle_sources_py(py::object words);
py::object get_parent_id(py::object parents);
py::tuple get_ir_ports(py::object words);
py::dict get_ir_settings_py(py::args args, py::kwargs kwargs);
py::tuple parse_into_ir_py(py::args args, py::kwargs kwargs);

// ports.cpp
py::object get_ports(py::object component);
py::object get_ports_from_model(py::object component);
py::object get_ports_from_component(py::object component);
py::tuple sort_ports(py::object ports);
py::object get_port(py::object ports, py::object i);

// settings.cpp: settings conversion
py::bool_ is_probably_um(py::object val, py::object low, py::object high);
py::dict map_settings_keys(py::object settings, py::object keymap);
py::dict convert_um(py::object settings);
py::object patch_settings(py::object settings, py::object keymap);

// assembly.cpp
py::dict netlist_from_subckt_py(py::object ir, py::object subckt, py::object keymap, py::object comments);
void patch_ports(py::object netlist);
py::dict recursive_netlist_from_ir_py(py::object ir, py::object keymap, py::object comments);

// entry.cpp
py::tuple parse_oc_spice_into_ir_py(py::args args, py::kwargs kwargs);
py::object parse_oc_spice(py::args args, py::kwargs kwargs);

}  // namespace netquill
