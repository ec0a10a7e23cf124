// Support layer: Paths between Python and C++.
// Part of vtx.hpp (include that); everything here has internal linkage.
#pragma once

#include "support/arguments.hpp"

#include <filesystem>

namespace vtx {
namespace {

// ---------------------------------------------------------------------------
// Paths between Python and C++
// ---------------------------------------------------------------------------

// Whether the str `text` can be one component of a path below a folder: no
// separator ("/", "\\") or NUL, and as a whole name also not "", "." or "..",
// so a name taken from a caller cannot step out of the folder.
inline bool is_path_part(py::handle text, bool whole_name) {
    PyObject* s = text.ptr();
    Py_ssize_t size = PyUnicode_GET_LENGTH(s);
    for (Py_UCS4 c : {U'/', U'\\', U'\0'}) {
        Py_ssize_t at = PyUnicode_FindChar(s, c, 0, size, 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) return false;
    }
    return !whole_name || (size > 0 && PyUnicode_CompareWithASCIIString(s, ".") != 0 &&
                           PyUnicode_CompareWithASCIIString(s, "..") != 0);
}

// `base / part` with Python's operator (pathlib joins, str/bytes refuse).
inline Ref<> join_path(py::handle base, py::handle part) { return steal(PyNumber_TrueDivide(base.ptr(), part.ptr())); }

// os.fspath(path) as a native path: the file system's bytes (names that are
// not valid UTF-8 survive).
inline std::filesystem::path fs_path(py::handle path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(encoded);
    return std::filesystem::path(
        std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded))));
}

// os.fsdecode(name) for a native name or path.
inline Ref<py::str> fs_text(const std::filesystem::path::string_type& name) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// shutil.rmtree(folder, ignore_errors=True), for a folder of the module's own
// that is of no further use: failing to remove it must not fail the work, so
// such a failure is dropped (an interrupt still reaches the caller). shutil is
// imported where used, so that a patched rmtree takes effect.
inline void remove_folder(py::handle folder) {
    exception_from([&] {
        Ref<> shutil = import("shutil");
        call_method(shutil, name<"rmtree">(), {folder.ptr(), Py_True}, kwnames<"ignore_errors">());
    });
}

}  // namespace
}  // namespace vtx
