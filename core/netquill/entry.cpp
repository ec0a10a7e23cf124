// The entries: a file or stream to the intermediate form, or to netlists.

#include "netquill/records.hpp"

namespace netquill {

namespace {

// Reads the text of a file name or stream and hands it to `use`; a file it
// opened is closed on the way out, and an error of closing wins.
template <typename Use>
auto with_text(py::handle path_or_buf, Use&& use) {
    // A str or a Path is a file name to open; anything else is read as a stream through its read
    // method and is never closed here.
    bool is_path = PyUnicode_Check(path_or_buf.ptr()) || vtx::is_instance(path_or_buf, vtx::global<"Path">());
    Ref<> stream = is_path ? vtx::call(vtx::global<"open">(), {path_or_buf.ptr()}) : Ref<>::borrow(path_or_buf.ptr());
    // The close step runs whether reading or `use` returns or raises.
    return vtx::finally(
        [&] {
            Ref<> content = vtx::call_method(stream, vtx::name<"read">());
            return use(content);
        },
        [&] {
            if (is_path) vtx::call_method(stream, vtx::name<"close">());
        });
}

// content must be a str. A "lines" keyword raises the multiple-values error that passing lines
// twice to _parse_into_ir would. The text is scanned as UTF-8 through RelevantLines.
void run_parser(Parser& parser, py::handle content) {
    vtx::check_str(content, "content");
    if (parser.kwargs && vtx::dict_get(parser.kwargs, vtx::name<"lines">()))
        vtx::raise_multiple_values("_parse_into_ir", "lines");
    U8 text = utf8_of(content);
    RelevantLines lines(text.sv);
    parser.run(lines);
}

// None or an empty dict: a new dict of the import's own.
Ref<> given_or_new_dict(py::handle given) {
    if (given.is_none() || PyDict_Size(given.ptr()) == 0) return vtx::steal(PyDict_New());
    return Ref<>::borrow(given.ptr());
}

// Takes exactly two arguments; any further keywords land in `rest` and reach the value parser. The
// fast road builds the record objects directly, and `kept` holds the objects the parser borrows
// for as long as it runs.
Ref<py::tuple> parse_oc_spice_into_ir_py(const py::args& args, const py::kwargs& kwargs) {
    Ref<py::dict> rest;
    std::vector<py::handle> v = vtx::bind_borrowed({"_parse_oc_spice_into_ir", {"path_or_buf", "component_map"}, 2, 2},
                                                   args, kwargs, &rest);
    py::handle cmap = v[1];
    vtx::check_dict(cmap, "component_map");
    if (vtx::fast_road()) {
        return with_text(v[0], [&](py::handle content) {
            Ref<py::list> kept;
            Parser parser(cmap.ptr(), rest.ptr(), kept.ptr());
            parser.python_records();
            run_parser(parser, content);
            return vtx::tuple_of(py::handle(parser.out->ir), py::handle(parser.out->comments));
        });
    }
    // The module's own stages, by their current names, in the same order as the fast road.
    return with_text(v[0], [&](py::handle content) {
        Ref<> lines = vtx::call(vtx::global<"_iter_relevant_lines">(), {content.ptr()});
        Ref<> records = call_with_kwargs(vtx::global<"_parse_into_ir">(), {lines.ptr(), cmap.ptr()}, rest.ptr());
        auto [ir, comments] = vtx::unpack2(records);
        return vtx::tuple_of(ir, comments);
    });
}

// path_or_buf is required; the two maps default to None, and None or an empty dict becomes a new
// dict.
Ref<> parse_oc_spice(const py::args& args, const py::kwargs& kwargs) {
    Ref<py::dict> rest;
    std::vector<py::handle> v = vtx::bind_borrowed(
        {"parse_oc_spice", {"path_or_buf", "settings_keymap", "component_map"}, 3, 1}, args, kwargs, &rest);
    // An argument not given arrives as a null handle.
    py::handle keymap_given = v[1] ? v[1] : py::handle(Py_None), cmap_given = v[2] ? v[2] : py::handle(Py_None);
    vtx::check_dict(keymap_given, "settings_keymap", true);
    vtx::check_dict(cmap_given, "component_map", true);
    Ref<> keymap = given_or_new_dict(keymap_given), cmap = given_or_new_dict(cmap_given);
    if (vtx::fast_road()) {
        Ref<py::list> kept;
        // `kept` is declared first, so it outlives the parser that borrows from it. Without
        // python_records the parser keeps C++ records for assemble_fast.
        auto parser = std::make_unique<Parser>(cmap.ptr(), rest.ptr(), kept.ptr());
        with_text(v[0], [&](py::handle content) {
            run_parser(*parser, content);
            return 0;
        });
        return Ref<>::steal(assemble_fast(*parser, keymap.ptr()));
    }
    Ref<> into_ir = vtx::global<"_parse_oc_spice_into_ir">();
    Ref<> records = call_with_kwargs(into_ir, {v[0].ptr(), cmap.ptr()}, rest.ptr());
    auto [ir, comments] = vtx::unpack2(records);
    Ref<> result = vtx::call(vtx::global<"_recursive_netlist_from_ir">(), {ir.ptr(), keymap.ptr(), comments.ptr()});
    // The generic result must be exactly a dict.
    vtx::declared_result(result, vtx::Exact::Dict);
    return result;
}

}  // namespace

void bind_entry(py::module_& m) {
    vtx::def(m, "parse_oc_spice", "(path_or_buf, settings_keymap=None, component_map=None, **kwargs)",
             "Parse OC spice.", &parse_oc_spice);
    vtx::def(m, "_parse_oc_spice_into_ir", "(path_or_buf, component_map, **kwargs)", nullptr,
             &parse_oc_spice_into_ir_py);
}

}  // namespace netquill
