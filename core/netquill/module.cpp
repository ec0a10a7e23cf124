// SPICE import: subcircuit text to hierarchical schematic netlists.
//
// Every stage is a module function with its Python behaviour, and each reads
// the names it calls from the module at call time. When none of those names
// has been replaced, the import runs on C++ data instead: the text is scanned
// once as UTF-8 (lone surrogates pass through "surrogatepass"), records are
// plain structs, and Python objects are built only for the results, in the
// same order of evaluation (and so of errors and warnings) as the stages.
//
// This file binds; the stages and roads are the other files of the folder.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "netquill/netquill.hpp"

namespace netquill {
namespace {

constexpr const char* kModuleDoc = "Import SPICE subcircuit netlists as hierarchical schematic netlists.";

}  // namespace
}  // namespace netquill

using namespace netquill;

VTX_MODULE(netquill, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;
    vtx::register_in_sys_modules(m);

    m.attr("ast") = py::module_::import("ast");
    m.attr("re") = py::module_::import("re");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("suppress") = py::module_::import("contextlib").attr("suppress");
    m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
    m.attr("lru_cache") = py::module_::import("functools").attr("lru_cache");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::module_ abc = py::module_::import("collections.abc");
    for (const char* name : {"Callable", "Generator", "Iterable", "Sequence"}) m.attr(name) = abc.attr(name);
    m.attr("TextIOWrapper") = py::module_::import("io").attr("TextIOWrapper");
    py::module_ typing = py::module_::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Literal") = typing.attr("Literal");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("sporle") = lazy_import("sporle");
    m.attr("tessaly") = lazy_import("vantorix.core.tessaly");
    m.attr("natsorted") = lazy_import("natsort", "natsorted");

    py::list all;
    all.append("parse_oc_spice");
    m.attr("__all__") = all;

    vtx::make_exception(m, "ParseError", "Error while parsing spice.", PyExc_RuntimeError);
    vtx::make_exception(m, "ParseWarning", "Warning while parsing spice.", PyExc_Warning);

    py::object builtins = py::module_::import("builtins");
    py::object int_t = builtins.attr("int"), str_t = builtins.attr("str"), float_t = builtins.attr("float");
    py::object tuple_t = builtins.attr("tuple"), dict_t = builtins.attr("dict");
    py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);
    py::object str_tuple = tuple_t[py::make_tuple(str_t, ellipsis)];
    py::object int_tuple = tuple_t[py::make_tuple(int_t, ellipsis)];
    py::object settings_t = dict_t[py::make_tuple(str_t, vtx::steal(PyNumber_Or(float_t.ptr(), str_t.ptr())))];
    m.attr("Subckt") = vtx::make_dataclass("Subckt", py::tuple(), "Subcircuit.",
                                           {{"id", int_t},
                                            {"component", str_t},
                                            {"ports", str_tuple},
                                            {"settings", settings_t},
                                            {"parent_id", int_t},
                                            {"children_ids", int_tuple}});
    m.attr("Conn") = vtx::make_dataclass("Conn", py::tuple(), "Connection.",
                                         {{"id", int_t},
                                          {"name", str_t},
                                          {"component", str_t},
                                          {"ports", str_tuple},
                                          {"settings", settings_t},
                                          {"parent_id", int_t}});

    py::class_<StageHandle> stage(m, "_Stage", "Lazy stage of the SPICE text pipeline.");
    vtx::add_method(stage, "__iter__", "(self, /)", [](py::object self) { return self; });
    vtx::add_method(stage, "__next__", "(self, /)", [](StageHandle& h) { return h.stage->next(); });

    vtx::def(m, "parse_oc_spice", "(path_or_buf, settings_keymap=None, component_map=None, **kwargs)",
             "Parse OC spice.", &parse_oc_spice);
    vtx::def(m, "_parse_oc_spice_into_ir", "(path_or_buf, component_map, **kwargs)", nullptr,
             &parse_oc_spice_into_ir_py);
    vtx::def(m, "_iter_relevant_lines", "(content)", nullptr, &iter_relevant_lines, py::arg("content"));
    vtx::def(m, "_chain", "(*funcs)", nullptr, &chain);
    vtx::def(m, "_strip_lines", "(lines)", nullptr, &strip_lines, py::arg("lines"));
    vtx::def(m, "_join_continuations", "(lines)", nullptr, &join_continuations, py::arg("lines"));
    vtx::def(m, "_standardize_spaces", "(lines)", nullptr, &standardize_spaces, py::arg("lines"));
    vtx::def(m, "_filter_empty", "(lines)", nullptr, &filter_empty, py::arg("lines"));
    vtx::def(m, "_split_comments", "(line)", nullptr, &split_comments_py, py::arg("line"));
    vtx::def(m, "_split_words", "(line)", nullptr, &split_words_py, py::arg("line"));
    vtx::def(m, "_parse_into_ir", "(lines, component_map, **kwargs)", nullptr, &parse_into_ir_py);
    vtx::def(m, "_handle_sources", "(words)", nullptr, &handle_sources_py, py::arg("words"));
    vtx::def(m, "_get_parent_id", "(parents)", nullptr, &get_parent_id, py::arg("parents"));
    vtx::def(m, "_get_ir_ports", "(words)", nullptr, &get_ir_ports, py::arg("words"));
    vtx::def(m, "_get_ir_settings", "(words, **kwargs)", nullptr, &get_ir_settings_py);
    vtx::def(m, "_parse_value", "(value, **kwargs)", nullptr, &parse_value_py);
    vtx::def(m, "_eval", "(key_or_value, **kwargs)", nullptr, &eval_py);
    vtx::def(m, "_parse_location_comment", "(comment)", nullptr, &parse_location_comment_py, py::arg("comment"));
    vtx::def(m, "_recursive_netlist_from_ir", "(ir, settings_keymap, comments)", nullptr, &recursive_netlist_from_ir_py,
             py::arg("ir"), py::arg("settings_keymap"), py::arg("comments"));
    vtx::def(m, "_netlist_from_subckt", "(ir, subckt, settings_keymap, comments=None)", nullptr,
             &netlist_from_subckt_py, py::arg("ir"), py::arg("subckt"), py::arg("settings_keymap"),
             py::arg("comments").none(true) = py::none());
    vtx::def(m, "_patch_ports", "(netlist)", nullptr, &patch_ports, py::arg("netlist"));
    vtx::def(m, "_patch_settings", "(settings, settings_keymap)", nullptr, &patch_settings, py::arg("settings"),
             py::arg("settings_keymap"));
    vtx::def(m, "_map_settings_keys", "(settings, settings_keymap)", nullptr, &map_settings_keys, py::arg("settings"),
             py::arg("settings_keymap"));
    vtx::def(m, "_convert_um", "(settings)", nullptr, &convert_um, py::arg("settings"));
    vtx::def(m, "_is_probably_um", "(val, low=1e-10, high=0.01)", nullptr, &is_probably_um, py::arg("val"),
             py::arg("low") = 1e-10, py::arg("high") = 1e-2);
    vtx::def_cached(m, "_get_ports", "(component)", nullptr, 128, &get_ports, py::arg("component"));
    vtx::def(m, "_get_ports_from_model", "(component)", nullptr, &get_ports_from_model, py::arg("component"));
    vtx::def(m, "_get_ports_from_component", "(component)", nullptr, &get_ports_from_component, py::arg("component"));
    vtx::def(m, "_sort_ports", "(ports)", nullptr, &sort_ports, py::arg("ports"));
    vtx::def(m, "_get_port", "(ports, i)", nullptr, &get_port, py::arg("ports"), py::arg("i"));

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
