// vantorix.core.freeze: a cell defined in code, frozen into a schematic
// netlist (its top level) or a recursive netlist (its whole hierarchy), as the
// component-layout library's netlist method reads it from the built cell.
//
// Module-level names are read at call time, so replacing one in a test changes
// what the module does.
#include "support/vtx.hpp"

namespace {

namespace py = pybind11;

using vtx::attr;
using vtx::call_method;
using vtx::concat;
using vtx::contains;
using vtx::formatted;
using vtx::items_of;
using vtx::name;
using vtx::Ref;
using vtx::unpack2;

// int(text), the host's conversion of a text.
Ref<> to_int(py::handle text) {
    // Calls the int type on the object directly, so a non-numeric text raises ValueError, which
    // get_brelvane_version treats as an unreadable version.
    return vtx::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), text.ptr()));
}

// text.split(sep)[0]
Ref<> before(py::handle text, const char* sep) {
    // If sep does not occur, split returns the whole text as its only part, so the text comes back
    // unchanged.
    Ref<> parts = call_method(text, name<"split">(), {vtx::text(sep).ptr()});
    return vtx::item(parts, Py_ssize_t{0});
}

Ref<py::tuple> version_tuple(py::handle major, py::handle minor, py::handle patch) {
    return Ref<py::tuple>::steal(PyTuple_Pack(3, major.ptr(), minor.ptr(), patch.ptr()));
}

// Splits the library's __version__ on dots and fills missing fields with zero. For example, "9.34"
// has two parts, so the patch is int("0") and the result is (9, 34, 0).
Ref<py::tuple> read_brelvane_version() {
    Ref<> brelvane = vtx::steal(PyImport_ImportModule("brelvane"));
    Ref<> version = attr<"__version__">(brelvane);
    Ref<> parts = call_method(version, name<"split">(), {name<".">()});
    // PyObject_Length returns a negative count with an error set when the length cannot be taken.
    Py_ssize_t count = PyObject_Length(parts.ptr());
    if (count < 0) throw py::error_already_set();
    Ref<> zero = vtx::steal(PyLong_FromLong(0));
    Ref<> major = count > 0 ? to_int(vtx::item(parts, Py_ssize_t{0})) : zero;
    Ref<> minor = count > 1 ? to_int(vtx::item(parts, Py_ssize_t{1})) : zero;
    // The third field is cut at "+" first and then at "-". For example, "1+local" becomes "1", and
    // "2-rc1" becomes "2".
    Ref<> patch = count > 2 ? to_int(before(before(vtx::item(parts, Py_ssize_t{2}), "+"), "-")) : to_int(name<"0">());
    return version_tuple(major, minor, patch);
}

// A ValueError, IndexError or AttributeError while reading, such as a non-numeric field or a
// missing __version__, yields (0, 0, 0). Any other error, such as a failed import, is re-raised.
Ref<py::tuple> get_brelvane_version() {
    Ref<py::tuple> version;
    Ref<> error = vtx::error_from([&] { version = read_brelvane_version(); });
    if (!error) return version;
    bool unreadable = vtx::matches(error, PyExc_ValueError) || vtx::matches(error, PyExc_IndexError) ||
                      vtx::matches(error, PyExc_AttributeError);
    if (!unreadable) vtx::reraise(error);
    Ref<> zero = vtx::steal(PyLong_FromLong(0));
    return version_tuple(zero, zero, zero);
}

// True from the library version on that takes the netlist policy options.
bool takes_netlist_options() {
    // The version function is fetched from the module global, so replacing _get_brelvane_version
    // changes the result. Tuples compare field by field: (9, 33, 5) is below (9, 34, 0) and gives
    // False, and so does the (0, 0, 0) fallback.
    Ref<> version = vtx::call(vtx::global<"_get_brelvane_version">());
    Ref<> first = vtx::steal(Py_BuildValue("(iii)", 9, 34, 0));
    return !vtx::compare(version, first, Py_LT);
}

// Looks the cell up, refuses schematic cells and builds the component.
Ref<> build_cell(py::handle cell_name, const py::kwargs& kwargs, const char* schematic_message) {
    vtx::check_str(cell_name, "cell_name");
    // get_tessaly is also read from the module global at call time.
    Ref<> tessaly = vtx::call(vtx::global<"get_tessaly">());
    Ref<> cells = attr<"cells">(tessaly);
    if (!contains(cells, cell_name)) {
        Ref<> tessaly_name = attr<"name">(tessaly);
        vtx::raise_text(PyExc_FileNotFoundError,
                        concat("Cell ", formatted(cell_name), " not found in TESSALY ", formatted(tessaly_name)));
    }
    Ref<> func = vtx::item(cells, cell_name);
    Ref<> module = attr<"__module__">(func);
    // A cell whose function's module name ends in "_picyml" is refused with the caller's message.
    if (vtx::truthy(call_method(module, name<"endswith">(), {name<"_picyml">()})))
        vtx::raise_text(PyExc_RuntimeError, concat("Cell ", formatted(cell_name), schematic_message));
    Ref<py::dict> settings;
    // The keyword arguments are copied into a fresh dict, which is then passed to the cell
    // function.
    if (PyDict_Update(settings.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    return vtx::call_with_kwargs(func, {}, settings.ptr());
}

// Every entry of the netlist's "warnings", flattened, logged one by one; all
// texts are made before the first is logged.
void log_warnings(py::handle netlist) {
    // A netlist without "warnings" falls back to an empty dict, so nothing is logged.
    Ref<> warnings = call_method(netlist, name<"get">(), {name<"warnings">(), Ref<py::dict>().ptr()});
    Ref<> flatten_dict = attr<"flatten_dict">(vtx::global<"sporle">());
    // Nested keys are joined with a single space.
    Ref<> flat = vtx::call(flatten_dict, {warnings.ptr(), name<" ">()}, vtx::kwnames<"sep">());
    // All messages are built before the first is logged, so a failing format logs nothing at all.
    std::vector<Ref<py::str>> messages;
    for (py::handle entry : items_of(flat)) {
        auto [key, value] = unpack2(entry);
        Ref<py::str> key_text = formatted(key);
        Ref<py::str> value_text = formatted(value);
        messages.push_back(concat(key_text, ": ", value_text));
    }
    for (const Ref<py::str>& message : messages) call_method(vtx::logger(), name<"warning">(), {message.ptr()});
}

Ref<py::dict> freeze(py::handle cell_name, const py::kwargs& kwargs) {
    Ref<> component = build_cell(cell_name, kwargs, " is alreay a YAML cell.");
    Ref<py::dict> options;
    // The option dict stays empty for library versions below 9.34.0.
    if (takes_netlist_options()) vtx::put(options, "on_multi_connect", name<"ignore">());
    Ref<> netlist = vtx::call_with_kwargs(attr<"wirepull">(component), {}, options.ptr());

    Ref<py::dict> result;
    Ref<> get = attr<"get">(netlist);
    // Each of the six keys is copied, with a fresh empty dict standing in when the netlist lacks
    // it. The result therefore always holds all six keys, in this order.
    for (const char* key : {"instances", "connections", "ports", "placements", "routes", "nets"}) {
        Ref<py::str> key_text = vtx::text(key);
        Ref<> value = vtx::call(get, {key_text.ptr(), Ref<py::dict>().ptr()});
        vtx::put(result, key_text, value);
    }
    // A falsy instances value raises RuntimeError before any warning is logged.
    if (!vtx::truthy(vtx::item(result, "instances")))
        vtx::raise_text(PyExc_RuntimeError, concat("Cell ", formatted(cell_name), " has no instances."));
    log_warnings(netlist);
    return result;
}

Ref<> freeze_recursive(py::handle cell_name, const py::kwargs& kwargs) {
    Ref<> component = build_cell(cell_name, kwargs, " is already a YAML cell.");
    Ref<py::dict> options;
    // The recursive flag is passed on every library version. Both ignore policies are added only
    // from 9.34.0 on.
    vtx::put(options, "recursive", Py_True);
    if (takes_netlist_options()) {
        vtx::put(options, "on_multi_connect", name<"ignore">());
        vtx::put(options, "on_dangling_port", name<"ignore">());
    }
    Ref<> netlist = vtx::call_with_kwargs(attr<"wirepull">(component), {}, options.ptr());
    // Unlike freeze, the whole netlist is returned rather than a subset of its keys, and it has no
    // instances check.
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

    // TYPE_CHECKING and Any are exposed as module attributes.
    m.attr("TYPE_CHECKING") = py::handle(Py_False);
    m.attr("Any") = vtx::from_import("typing", "Any");

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    // The functions above reach sporle and get_tessaly through these module globals when they run.
    m.attr("sporle") = vtx::lazy_import("sporle");
    m.attr("get_tessaly") = vtx::lazy_import("vantorix.core.tessaly", "get_tessaly");
    m.attr("log") = vtx::lazy_import("vantorix.logger", "get_logger");

    // _get_brelvane_version is registered as a module function, which lets takes_netlist_options
    // look it up through the module.
    vtx::def(m, "_get_brelvane_version", "()", "Get the brelvane version as a tuple (major, minor, patch).",
             &get_brelvane_version);
    // Only cell_name is a named parameter. Every other keyword goes into kwargs and on to the cell
    // function.
    vtx::def(m, "freeze", "(cell_name, **kwargs)", kFreezeDoc, &freeze, py::arg("cell_name"));
    vtx::def(m, "freeze_recursive", "(cell_name, **kwargs)", kFreezeRecursiveDoc, &freeze_recursive,
             py::arg("cell_name"));
}
