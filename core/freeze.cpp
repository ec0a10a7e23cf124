// vantorix.core.freeze: a cell defined in code, frozen into a schematic
// netlist (its top level) or a recursive netlist (its whole hierarchy), as the
// component-layout library's netlist method reads it from the built cell.
//
// Module-level names are read at call time, so replacing one in a test changes
// what the module does.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "support/vtx.hpp"

namespace {

namespace py = pybind11;

using vtx::concat;
using vtx::contains;
using vtx::formatted;
using vtx::items_of;
using vtx::unpack2;

// int(text), the host's conversion of a text.
py::object to_int(py::handle text) {
    PyObject* value = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// text.split(sep)[0]
py::object before(py::handle text, const char* sep) { return text.attr("split")(sep)[py::int_(0)]; }

py::tuple read_brelvane_version() {
    py::object version = py::module_::import("brelvane").attr("__version__");
    py::object parts = version.attr("split")(".");
    Py_ssize_t count = py::len(parts);
    py::object major = count > 0 ? to_int(parts[py::int_(0)]) : py::int_(0);
    py::object minor = count > 1 ? to_int(parts[py::int_(1)]) : py::int_(0);
    py::object patch = count > 2 ? to_int(before(before(parts[py::int_(2)], "+"), "-")) : to_int(py::str("0"));
    return py::make_tuple(major, minor, patch);
}

py::tuple get_brelvane_version() {
    try {
        return read_brelvane_version();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_IndexError) && !e.matches(PyExc_AttributeError)) throw;
    }
    return py::make_tuple(0, 0, 0);
}

// True from the library version on that takes the netlist policy options.
bool takes_netlist_options() {
    py::object version = vtx::global<"_get_brelvane_version">()();
    return !vtx::compare(version, py::make_tuple(9, 34, 0), Py_LT);
}

// Looks the cell up, refuses schematic cells and builds the component.
py::object build_cell(py::object cell_name, py::kwargs kwargs, const char* schematic_message) {
    vtx::check_str(cell_name, "cell_name");
    py::object tessaly = vtx::global<"get_tessaly">()();
    py::object cells = tessaly.attr("cells");
    if (!contains(cells, cell_name))
        vtx::raise_text(PyExc_FileNotFoundError, concat("Cell ", formatted(cell_name), " not found in TESSALY ",
                                                        formatted(tessaly.attr("name"))));
    py::object func = cells[cell_name];
    if (vtx::truthy(func.attr("__module__").attr("endswith")("_picyml")))
        vtx::raise_text(PyExc_RuntimeError, concat("Cell ", formatted(cell_name), schematic_message));
    py::dict settings;
    if (PyDict_Update(settings.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    PyObject* component = PyObject_Call(func.ptr(), py::tuple().ptr(), settings.ptr());
    if (!component) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(component);
}

// Every entry of the netlist's "warnings", flattened, logged one by one; all
// texts are made before the first is logged.
void log_warnings(py::handle netlist) {
    py::object warnings = netlist.attr("get")("warnings", py::dict());
    py::object flat = vtx::global<"sporle">().attr("flatten_dict")(warnings, py::arg("sep") = " ");
    std::vector<py::str> messages;
    for (auto entry : items_of(flat)) {
        auto [key, value] = unpack2(entry);
        messages.push_back(concat(formatted(key), ": ", formatted(value)));
    }
    for (auto& message : messages) vtx::global<"log">()().attr("warning")(message);
}

py::dict freeze(py::object cell_name, py::kwargs kwargs) {
    py::object component = build_cell(cell_name, kwargs, " is alreay a YAML cell.");
    py::dict options;
    if (takes_netlist_options()) options["on_multi_connect"] = py::str("ignore");
    PyObject* made = PyObject_Call(component.attr("wirepull").ptr(), py::tuple().ptr(), options.ptr());
    if (!made) throw py::error_already_set();
    py::object netlist = py::reinterpret_steal<py::object>(made);

    py::dict result;
    py::object get = netlist.attr("get");
    for (const char* key : {"instances", "connections", "ports", "placements", "routes", "nets"})
        result[key] = get(key, py::dict());
    if (!vtx::truthy(result["instances"]))
        vtx::raise_text(PyExc_RuntimeError, concat("Cell ", formatted(cell_name), " has no instances."));
    log_warnings(netlist);
    return result;
}

py::object freeze_recursive(py::object cell_name, py::kwargs kwargs) {
    py::object component = build_cell(cell_name, kwargs, " is already a YAML cell.");
    py::dict options;
    options["recursive"] = py::bool_(true);
    if (takes_netlist_options()) {
        options["on_multi_connect"] = py::str("ignore");
        options["on_dangling_port"] = py::str("ignore");
    }
    py::object netlist = vtx::steal(PyObject_Call(component.attr("wirepull").ptr(), py::tuple().ptr(), options.ptr()));
    log_warnings(netlist);
    return vtx::declared_result(netlist, vtx::Exact::Dict);
}

constexpr const char* kModuleDoc = "Freeze cells defined in code into schematic netlists.";

constexpr const char* kFreezeDoc =
    "Freeze a python cell as schematic netlist.\n"
    "\n"
    "Args:\n"
    "    cell_name: name of the cell to freeze.\n"
    "    **kwargs: the keyword arguments to create the cell with.";

constexpr const char* kFreezeRecursiveDoc =
    "Freeze a python cell as a recursive (hierarchical) netlist.\n"
    "\n"
    "Args:\n"
    "    cell_name: name of the cell to freeze.\n"
    "    **kwargs: the keyword arguments to create the cell with.";

}  // namespace

VTX_MODULE(freeze, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;

    py::module_ typing = py::module_::import("typing");
    m.attr("TYPE_CHECKING") = py::bool_(false);
    m.attr("Any") = typing.attr("Any");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("sporle") = lazy_import("sporle");
    m.attr("get_tessaly") = lazy_import("vantorix.core.tessaly", "get_tessaly");
    m.attr("log") = lazy_import("vantorix.logger", "get_logger");

    vtx::def(m, "_get_brelvane_version", "()", "Get the brelvane version as a tuple (major, minor, patch).",
             &get_brelvane_version);
    vtx::def(m, "freeze", "(cell_name, **kwargs)", kFreezeDoc, &freeze, py::arg("cell_name"));
    vtx::def(m, "freeze_recursive", "(cell_name, **kwargs)", kFreezeRecursiveDoc, &freeze_recursive,
             py::arg("cell_name"));
}
