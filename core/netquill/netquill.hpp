// What the files of the SPICE import share on the Python side: small
// helpers, the lazy stage objects, and the binding of each file's functions.
//
// A holder (vtx::Ref) is each file's own type, so what the files share holds
// none: shared records borrow their objects from a list the import's frame
// holds (see records.hpp), functions of one file called from another hand
// back a new reference that the caller takes over at once, and each file
// binds its own module functions.
#pragma once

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
using vtx::call_with_kwargs;
using vtx::Ref;
using vtx::set_item;
using vtx::starts_with;

// Each file's own copy, as the support layer's.
namespace {

// ---------------------------------------------------------------------------
// Small Python helpers
// ---------------------------------------------------------------------------

inline Ref<> u8(string_view s) {
    return vtx::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

// UTF-8 view of a str; texts with lone surrogates go through "surrogatepass".
struct U8 {
    Ref<> holder;
    string_view sv;
};

inline U8 utf8_of(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p) return {Ref<>::borrow(s.ptr()), string_view(p, static_cast<size_t>(n))};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    Ref<> bytes = vtx::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    string_view view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    return {std::move(bytes), view};
}

// obj[start:stop], the slice given with both bounds and step 1.
inline Ref<> slice_of(py::handle obj, Py_ssize_t start, Py_ssize_t stop) {
    Ref<> first = vtx::steal(PyLong_FromSsize_t(start)), last = vtx::steal(PyLong_FromSsize_t(stop));
    Ref<> step = vtx::steal(PyLong_FromLong(1));
    Ref<> range = vtx::steal(PySlice_New(first.ptr(), last.ptr(), step.ptr()));
    return vtx::item(obj, range);
}

}  // namespace

// ---------------------------------------------------------------------------
// The lazy stage objects (pipeline.cpp makes them)
// ---------------------------------------------------------------------------

// The lazy object a stage returns: nothing runs before the first next().
struct Stage {
    virtual ~Stage() = default;
    virtual LineSource* lines() { return nullptr; }  // its lines as C++ text, if it has them
    bool done = false;
};

struct StageHandle {
    std::unique_ptr<Stage> stage;
};

// ---------------------------------------------------------------------------
// Each file binds its own module functions; module.cpp calls these in this
// order
// ---------------------------------------------------------------------------

void bind_stage_class(py::module_& m);  // pipeline.cpp: the class of the lazy stages
void bind_entry(py::module_& m);        // entry.cpp: the entries
void bind_pipeline(py::module_& m);     // pipeline.cpp: the text preprocessing stages
void bind_parse(py::module_& m);        // parse.cpp: the statement parser
void bind_values(py::module_& m);       // values.cpp
void bind_assembly(py::module_& m);     // assembly.cpp
void bind_settings(py::module_& m);     // settings.cpp: settings conversion
void bind_ports(py::module_& m);        // ports.cpp

}  // namespace netquill
