// Support layer: Warnings and the module entry (VTX_MODULE).
// Part of vtx.hpp (include that); everything here has internal linkage.
#pragma once

#include "support/types.hpp"

namespace vtx {
namespace {

// ---------------------------------------------------------------------------
// Warnings
// ---------------------------------------------------------------------------

// `warnings.warn(message, category, stacklevel=N)` as a Python function
// called by the user would issue it, through the module's own `warnings`
// binding (read at call time). C frames do not count, so Python's level N is
// the level N - 1 here.
inline void warn(py::handle category, py::handle message, int python_stacklevel = 2) {
    Ref<> warnings = global("warnings");
    Ref<> level = Ref<>::steal(PyLong_FromLong(python_stacklevel > 1 ? python_stacklevel - 1 : 1));
    call_method(warnings, name<"warn">(), {message.ptr(), category.ptr(), level.ptr()}, kwnames<"stacklevel">());
}

// ---------------------------------------------------------------------------
// Module entry
// ---------------------------------------------------------------------------

// Runs a module body so that an import-time failure reaches the importer
// unchanged (pybind11's own entry replaces it by ImportError("initialization
// failed")), and a half-initialised module does not stay in sys.modules.
VTX_CATCHES_FORCED_UNWIND inline PyObject* init_module(const char* name, PyModuleDef* def, void (*body)(py::module_&)) {
    Ref<> created;
    try {
        Ref<py::module_> m = py::module_::create_extension_module(name, nullptr, def);
        created = m;
        bind_module(m);
        py::options options;
        options.disable_function_signatures();
        body(m);
        return m.release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current();
    }
    if (created) {
        PyObject* modules = PySys_GetObject("modules");
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* full = PyObject_GetAttrString(created.ptr(), "__name__");
        if (full && modules && PyDict_GetItemWithError(modules, full) == created.ptr()) PyDict_DelItem(modules, full);
        Py_XDECREF(full);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    return nullptr;
}

// A module entry's first step: the core's modules load only in the main
// interpreter. In a subinterpreter pybind11's set-up waits for a lock the
// importing thread itself holds (through the subinterpreter), for ever; so
// this comes before it and fails the import with ImportError instead. (3.13
// runs the entry of a subinterpreter's import in the main interpreter, then
// refuses the module in an isolated subinterpreter itself.)
inline bool in_main_interpreter(const char* name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError, "vantorix.core.%s loads only in the main interpreter, not in a subinterpreter",
                 name);
    return false;
}

}  // namespace
}  // namespace vtx

// Defines the entry of extension module `name`; the block that follows is its
// body, with `variable` the module. Function signatures in docstrings are
// disabled while it runs (docstrings carry their own, see vtx::def).
#define VTX_MODULE(name, variable)                                       \
    [[gnu::visibility("hidden")]] ::vtx::ModuleState vtx::module_state;  \
    static void vtx_module_body_##name(::pybind11::module_&);            \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {               \
        PYBIND11_CHECK_PYTHON_VERSION                                    \
        if (!::vtx::in_main_interpreter(#name)) return nullptr;          \
        PYBIND11_ENSURE_INTERNALS_READY                                  \
        static PyModuleDef def;                                          \
        return ::vtx::init_module(#name, &def, &vtx_module_body_##name); \
    }                                                                    \
    void vtx_module_body_##name(::pybind11::module_& variable)
