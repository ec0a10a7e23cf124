// SPICE import: subcircuit text to hierarchical schematic netlists.
//
// Every stage is a module function with its Python behaviour, and each reads
// the names it calls from the module at call time. When none of those names
// has been replaced, the import runs on C++ data instead: the text is scanned
// once as UTF-8 (lone surrogates pass through "surrogatepass"), records are
// plain structs, and Python objects are built only for the results, in the
// same order of evaluation (and so of errors and warnings) as the stages.
//
// This file makes the module; the stages and roads are the other files of the
// folder, each binding its own functions.

#include "netquill/netquill.hpp"

namespace netquill {
namespace {

constexpr const char* kModuleDoc = "Import SPICE subcircuit netlists as hierarchical schematic netlists.";

Ref<> type_object(PyTypeObject* type) { return Ref<>::borrow(reinterpret_cast<PyObject*>(type)); }

// origin[a, b], as an annotation writes it: tuple[str, ...]
Ref<> subscript(py::handle origin, py::handle a, py::handle b) { return vtx::item(origin, vtx::tuple_of(a, b)); }

}  // namespace
}  // namespace netquill

using namespace netquill;

VTX_MODULE(netquill, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;
    vtx::register_in_sys_modules(m);

    for (const char* name : {"ast", "re", "warnings"}) m.attr(name) = vtx::import(name);
    m.attr("suppress") = vtx::from_import("contextlib", "suppress");
    m.attr("dataclass") = vtx::from_import("dataclasses", "dataclass");
    m.attr("lru_cache") = vtx::from_import("functools", "lru_cache");
    m.attr("Path") = vtx::from_import("pathlib", "Path");
    for (const char* name : {"Callable", "Generator", "Iterable", "Sequence"})
        m.attr(name) = vtx::from_import("collections.abc", name);
    m.attr("TextIOWrapper") = vtx::from_import("io", "TextIOWrapper");
    m.attr("Any") = vtx::from_import("typing", "Any");
    m.attr("Literal") = vtx::from_import("typing", "Literal");

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    m.attr("sporle") = vtx::lazy_import("sporle");
    m.attr("tessaly") = vtx::lazy_import("vantorix.core.tessaly");
    m.attr("natsorted") = vtx::lazy_import("natsort", "natsorted");

    m.attr("__all__") = vtx::texts({"parse_oc_spice"});

    vtx::make_exception(m, "ParseError", "Error while parsing spice.", PyExc_RuntimeError);
    vtx::make_exception(m, "ParseWarning", "Warning while parsing spice.", PyExc_Warning);

    Ref<> int_t = type_object(&PyLong_Type), str_t = type_object(&PyUnicode_Type);
    Ref<> float_t = type_object(&PyFloat_Type), tuple_t = type_object(&PyTuple_Type);
    Ref<> dict_t = type_object(&PyDict_Type);
    Ref<> str_tuple = subscript(tuple_t, str_t, Py_Ellipsis);
    Ref<> int_tuple = subscript(tuple_t, int_t, Py_Ellipsis);
    Ref<> settings_t = subscript(dict_t, str_t, vtx::steal(PyNumber_Or(float_t.ptr(), str_t.ptr())));
    Ref<py::tuple> no_bases;
    m.attr("Subckt") = vtx::make_dataclass("Subckt", no_bases, "Subcircuit.",
                                           {{"id", int_t},
                                            {"component", str_t},
                                            {"ports", str_tuple},
                                            {"settings", settings_t},
                                            {"parent_id", int_t},
                                            {"children_ids", int_tuple}});
    m.attr("Conn") = vtx::make_dataclass("Conn", no_bases, "Connection.",
                                         {{"id", int_t},
                                          {"name", str_t},
                                          {"component", str_t},
                                          {"ports", str_tuple},
                                          {"settings", settings_t},
                                          {"parent_id", int_t}});

    bind_stage_class(m);
    bind_entry(m);
    bind_pipeline(m);
    bind_parse(m);
    bind_values(m);
    bind_assembly(m);
    bind_settings(m);
    bind_ports(m);

    // Last: what the C++ road stands in for, once everything is bound.
    vtx::declare_fast_road(m, {"_parse_oc_spice_into_ir",
                               "_iter_relevant_lines",
                               "_chain",
                               "_strip_lines",
                               "_join_continuations",
                               "_standardize_spaces",
                               "_filter_empty",
                               "_parse_into_ir",
                               "_split_comments",
                               "_split_words",
                               "_handle_sources",
                               "_get_ir_ports",
                               "_get_ir_settings",
                               "_get_parent_id",
                               "_parse_value",
                               "_eval",
                               "_recursive_netlist_from_ir",
                               "_netlist_from_subckt",
                               "_parse_location_comment",
                               "_patch_settings",
                               "_map_settings_keys",
                               "_convert_um",
                               "_is_probably_um",
                               "_get_port",
                               "Subckt",
                               "Conn",
                               "re"});
}
