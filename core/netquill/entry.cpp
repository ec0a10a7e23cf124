// The entries: a file or stream to the intermediate form, or to netlists.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "netquill/records.hpp"

namespace netquill {

namespace {

// Reads the text of a file name or stream and hands it to `use`; a file it
// opened is closed on the way out, and an error of closing wins.
template <typename Use>
auto with_text(py::object path_or_buf, Use&& use) {
    bool is_path = PyUnicode_Check(path_or_buf.ptr()) || vtx::is_instance(path_or_buf, vtx::global("Path"));
    py::object stream = is_path ? vtx::global("open")(path_or_buf) : path_or_buf;
    return vtx::finally([&] { return use(py::object(stream.attr("read")())); },
                        [&] {
                            if (is_path) stream.attr("close")();
                        });
}

void run_parser(Parser& parser, py::object content) {
    vtx::check_str(content, "content");
    if (parser.kwargs && vtx::dict_get(parser.kwargs, vtx::name<"lines">()))
        vtx::raise_multiple_values("_parse_into_ir", "lines");
    U8 text = utf8_of(content);
    RelevantLines lines(text.sv);
    parser.run(lines);
}

}  // namespace

py::tuple parse_oc_spice_into_ir_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_parse_oc_spice_into_ir", {"path_or_buf", "component_map"}, 2, 2}, args, kwargs,
                                 &rest);
    py::object cmap = v[1];
    vtx::check_dict(cmap, "component_map");
    if (vtx::fast_road()) {
        return with_text(v[0], [&](py::object content) {
            Parser parser(cmap.ptr(), rest.ptr());
            parser.python_records();
            run_parser(parser, content);
            return py::make_tuple(parser.out->ir, parser.out->comments);
        });
    }
    return with_text(v[0], [&](py::object content) {
        py::object lines = vtx::global("_iter_relevant_lines")(content);
        py::dict kw(rest);
        auto [ir, comments] = vtx::unpack2(vtx::global("_parse_into_ir")(lines, cmap, **kw));
        return py::make_tuple(ir, comments);
    });
}

py::object parse_oc_spice(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"parse_oc_spice", {"path_or_buf", "settings_keymap", "component_map"}, 3, 1}, args,
                                 kwargs, &rest);
    py::object keymap = v[1] ? v[1] : py::object(py::none()), cmap = v[2] ? v[2] : py::object(py::none());
    vtx::check_dict(keymap, "settings_keymap", true);
    vtx::check_dict(cmap, "component_map", true);
    if (keymap.is_none() || PyDict_Size(keymap.ptr()) == 0) keymap = py::dict();
    if (cmap.is_none() || PyDict_Size(cmap.ptr()) == 0) cmap = py::dict();
    py::dict kw(rest);
    if (vtx::fast_road()) {
        auto parser = std::make_unique<Parser>(cmap.ptr(), kw.ptr());
        with_text(v[0], [&](py::object content) {
            run_parser(*parser, content);
            return 0;
        });
        return assemble_fast(*parser, keymap.ptr());
    }
    auto [ir, comments] = vtx::unpack2(vtx::global("_parse_oc_spice_into_ir")(v[0], cmap, **kw));
    py::object result = vtx::global("_recursive_netlist_from_ir")(ir, keymap, comments);
    vtx::declared_result(result, vtx::Exact::Dict);
    return result;
}

}  // namespace netquill
