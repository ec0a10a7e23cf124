// vantorix.core.tracemesh: the static factory call graph.
//
// The analyser of the native module reads the sources of the project, its
// fabkit and the layout library; this module decides which of the analysed
// functions are cell factories, which definition wins when a short name is
// defined twice, and which references become edges. The graph's nodes are
// turned into factory records for the database, and can be plotted.

#include "support/vtx.hpp"

namespace {

namespace py = pybind11;
using vtx::global;

// The decorators that make a function a cell factory, as the analyser writes
// them (the "(...)" forms are decorators called with arguments).
constexpr const char* kFactoryDecorators[] = {
    "yaml",
    "tessaly_device",
    "brelvane.cell",
    "brelvane._cell.cell",
    "brelvane._cell.cell_with_module_name",
    "brelvane.cell(...)",
    "brelvane._cell.cell(...)",
    "brelvane._cell.cell_with_module_name(...)",
};

// Node attributes in the order they are added to the graph; "children" stays
// internal to the build.
constexpr const char* kNodeAttributes[] = {
    "full_name",        "short_name", "source",       "module", "package",       "has_model",
    "default_settings", "is_partial", "tessaly_type", "tags",   "other_sources",
};

using vtx::truthy;

// `text.startswith(prefix)`, as Python evaluates it for any object.
bool starts_with(py::handle text, py::handle prefix) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_Check(prefix.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return truthy(text.attr("startswith")(prefix));
}

using vtx::contains;

using vtx::equal;

using vtx::concat;

// The last dot-separated part of a dotted name, and everything before it.
std::pair<py::object, py::object> split_name(py::handle full_name) {
    py::list parts = full_name.attr("split")(".");
    py::object last = parts[parts.size() - 1];
    parts.attr("pop")();
    return {py::str(".").attr("join")(parts), last};
}

// ---------------------------------------------------------------------------
// Default library paths
// ---------------------------------------------------------------------------

py::object default_lib_paths() {
    py::object settings = global("settings");
    py::object log = global("log");
    py::object path_type = global("Path");

    py::object pics_dir = settings.attr("get_pics_dir")().attr("resolve")();
    py::object pics_mod_name = global("_find_lib_name")(pics_dir);
    log().attr("debug")(concat("pics_mod_name: ", pics_mod_name));

    py::object tessaly_name = settings.attr("get_tessaly_name")();
    py::object extracted = global("_extract_module_names")(global("get_base_tessaly")());

    py::list extra_modules;
    extra_modules.append(tessaly_name);
    for (auto name : extracted) {
        // a plain prefix test: kitA also covers kit
        if (!starts_with(tessaly_name, name) && !equal(tessaly_name, name)) extra_modules.append(name);
    }
    log().attr("debug")(concat("extra_modules: ", extra_modules));

    py::object is_submodule_of = global("_is_submodule_of");
    py::list wanted;
    for (auto name : extra_modules) {
        if (!truthy(is_submodule_of(name, pics_mod_name))) wanted.append(name);
    }

    py::dict lib_paths;
    py::object importlib = global("importlib");
    for (auto item : wanted) {
        py::object module_name = py::reinterpret_borrow<py::object>(item);
        if (truthy(module_name.attr("endswith")(".cells"))) module_name = module_name.attr("removesuffix")(".cells");
        py::object module;
        bool imported = true;
        try {
            module = importlib.attr("import_module")(module_name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            imported = false;
        }
        if (!imported) {
            log().attr("warning")(py::str("Could not import module {}. Skipping.").format(module_name));
            continue;
        }
        py::object file = module.attr("__file__");
        if (file.is_none()) continue;
        py::object name = module.attr("__name__");
        if (name.is_none()) continue;
        py::object path = path_type(file).attr("resolve")();
        if (equal(path.attr("name"), py::str("__init__.py"))) path = path.attr("parent");
        lib_paths[name] = path;
    }

    if (truthy(settings.attr("is_a_tessaly")())) {
        py::dict ordered;
        ordered[pics_mod_name] = pics_dir;
        ordered.attr("update")(lib_paths);
        lib_paths = ordered;
    } else {
        lib_paths[pics_mod_name] = pics_dir;
    }

    py::object bv = global("bv");
    py::object bv_file = bv.attr("__file__");
    if (!bv_file.is_none()) {
        py::object bv_name = bv.attr("__name__");
        if (!bv_name.is_none()) lib_paths[bv_name] = path_type(bv_file).attr("resolve")().attr("parent");
    }

    log().attr("debug")(concat("lib_paths: ", lib_paths));
    return lib_paths;
}

py::object find_lib_root(py::object lib_path) {
    py::object path = truthy(lib_path.attr("is_dir")()) ? lib_path : lib_path.attr("parent");
    py::object name = path.attr("stem");
    auto is_package = [](py::handle dir) { return truthy((dir / py::str("__init__.py")).attr("exists")()); };
    if (!is_package(path)) return path;
    while (is_package(path)) {
        name = path.attr("stem");
        path = path.attr("parent");
    }
    return path / name;
}

py::object find_lib_name(py::object lib_path) {
    py::object root = global("_find_lib_root")(lib_path);
    py::object target = lib_path.attr("resolve")().attr("parent") / lib_path.attr("stem");
    py::list parts;
    parts.append(root.attr("name"));
    py::object relative = target.attr("relative_to")(root);
    py::object relative_parts = relative.attr("parts");
    for (auto part : relative_parts) parts.append(part);
    return py::str(".").attr("join")(parts);
}

// Tree of dotted module names: each level maps one name part to the parts
// seen after it, in the order they were first met.
void insert_parts(py::dict tree, py::list parts) {
    vtx::Depth depth(" while reading module names");
    if (parts.empty()) vtx::raise(PyExc_ValueError, "not enough values to unpack (expected at least 1, got 0)");
    py::object first = parts[0];
    if (!tree.contains(first)) tree[first] = py::dict();
    if (parts.size() > 1) {
        py::object below = tree[first];
        insert_parts(py::reinterpret_borrow<py::dict>(below),
                     parts[py::slice(1, static_cast<Py_ssize_t>(parts.size()), 1)]);
    }
}

// Each branch contributes its dotted path down to the first point where the
// modules fork or end.
void extract_names(py::dict tree, const py::object& current, py::list& modules) {
    vtx::Depth depth(" while reading module names");
    for (auto item : tree) {
        py::object name = current + py::str(".") + py::str(item.first);
        py::dict below = py::reinterpret_borrow<py::dict>(item.second);
        if (below.size() == 1) {
            extract_names(below, name, modules);
        } else {
            modules.append(name[py::slice(1, PY_SSIZE_T_MAX, 1)]);
        }
    }
}

py::object extract_module_names(py::object tessaly) {
    py::dict tree;
    for (auto cell : tessaly.attr("cells").attr("values")()) {
        py::object module = vtx::getattr_or(cell, "__module__", py::str(""));
        if (!truthy(module)) continue;
        insert_parts(tree, module.attr("split")("."));
    }
    // partial objects report functools as their module
    py::dict kept;
    for (auto item : tree) {
        if (!contains(item.first, py::str("functools"))) kept[item.first] = item.second;
    }
    py::list modules;
    extract_names(kept, py::str(""), modules);
    return modules;
}

bool is_submodule_of(py::object module_name, py::object parent_name) {
    vtx::check_str(module_name, "module_name");
    vtx::check_str(parent_name, "parent_name");
    if (equal(module_name, parent_name)) return true;
    return starts_with(module_name, parent_name + py::str("."));
}

// ---------------------------------------------------------------------------
// Call graph
// ---------------------------------------------------------------------------

bool is_valid_node(py::object func_info) {
    vtx::check_dict(func_info, "func_info");
    py::dict info = py::reinterpret_borrow<py::dict>(func_info);
    py::object decorators = info.attr("get")("decorators", py::list());
    py::object resolved = info.attr("get")("resolved_decorators", py::list());
    for (const char* accepted : kFactoryDecorators) {
        py::str text(accepted);
        if (contains(resolved, text) || contains(decorators, text)) return true;
    }
    return false;
}

py::object get_errors(py::object graph_data, py::object module) {
    vtx::check_dict(graph_data, "graph_data");
    vtx::check_str(module, "module");
    py::object info;
    bool found = true;
    try {
        info = graph_data[py::str("modules")][module];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        found = false;
    }
    if (!found) return py::list();
    py::object errors = info.attr("get")("errors", py::list());
    if (!errors.is_none() && !PyList_CheckExact(errors.ptr())) {
        vtx::raise_text(PyExc_TypeError, concat("Expected the errors of module ", py::repr(module),
                                                " to be a list, got ", vtx::type_name(errors)));
    }
    return errors;
}

// One accepted definition of a factory, before the winner of its short name
// is known.
py::dict make_definition(py::handle full_name, py::handle short_name, py::handle source, py::handle children,
                         py::handle module, py::handle package, py::handle func_info, py::handle tessaly_type) {
    py::dict definition;
    definition["full_name"] = full_name;
    definition["short_name"] = short_name;
    definition["source"] = source;
    definition["children"] = children;
    definition["module"] = module;
    definition["package"] = package;
    definition["has_model"] = py::bool_(false);
    definition["default_settings"] = func_info[py::str("parameter_defaults")];
    definition["is_partial"] = func_info[py::str("is_partial")];
    definition["tessaly_type"] = tessaly_type;
    definition["tags"] = func_info[py::str("tags")];
    return definition;
}

// References of a function to other functions: calls, components fetched by
// name and parameter defaults that resolve to a function, sorted and limited
// to cell factories.
py::list function_children(py::handle functions, py::handle func_info) {
    py::object defaults = func_info[py::str("parameter_defaults")];
    py::set names;
    py::list references;
    for (auto item : func_info[py::str("resolved_parameter_defaults")].attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (!equal(value, defaults[key]) && PyUnicode_Check(value.ptr())) references.append(value);
    }
    for (auto name : func_info[py::str("resolved_calls")]) names.add(name);
    for (auto name : func_info[py::str("resolved_component_gets")]) names.add(name);
    for (auto name : references) names.add(name);

    py::list sorted = vtx::sorted_list(names);
    py::object valid = global("_is_valid_node");
    py::list children;
    for (auto name : sorted) {
        if (truthy(valid(functions.attr("get")(name, py::dict())))) children.append(name);
    }
    return children;
}

py::object create_tracemesh(py::object graph_data, py::object lib_paths) {
    vtx::check_dict(graph_data, "graph_data", true);
    vtx::check_dict(lib_paths, "lib_paths", true);

    if (!truthy(lib_paths)) lib_paths = global("default_lib_paths")();
    if (!truthy(lib_paths)) vtx::raise(PyExc_ValueError, "No library paths given to create tracemesh from.");

    if (!truthy(graph_data)) {
        py::dict mapping;
        for (auto item : lib_paths.attr("items")()) mapping[item[py::int_(0)]] = py::str(item[py::int_(1)]);
        graph_data = global("generate_call_graph")(mapping);
        if (!graph_data.is_none() && !PyDict_CheckExact(graph_data.ptr())) {
            vtx::raise(PyExc_TypeError,
                       "Expected dict or None from generate_call_graph, got " + vtx::type_name(graph_data));
        }
        if (!truthy(graph_data)) {
            vtx::raise_text(PyExc_ValueError,
                            concat("Could not parse any static call graph data from given lib paths:\n",
                                   py::repr(py::list(lib_paths)), "."));
        }
    }

    py::list libraries(lib_paths);
    py::list library_order;
    py::str brelvane("brelvane");
    for (auto name : libraries) {
        if (libraries.size() <= 2 || !equal(name, brelvane)) library_order.append(name);
    }

    py::object settings = global("settings");
    py::object path_type = global("Path");
    py::object functions = graph_data[py::str("functions")];
    py::str samples("brelvane.samples");

    // short name -> accepted definitions, in the order short names first appear
    py::dict definitions;
    for (auto item : functions.attr("items")()) {
        py::object full_name = item[py::int_(0)];
        py::object func_info = item[py::int_(1)];
        if (starts_with(full_name, samples)) continue;
        if (!truthy(global("_is_valid_node")(func_info))) continue;

        // plain prefix, first library of the map wins
        py::object package;
        for (auto name : libraries) {
            if (starts_with(full_name, name)) {
                package = py::reinterpret_borrow<py::object>(name);
                break;
            }
        }
        if (!package || !contains(library_order, package)) continue;

        auto [module, short_name] = split_name(full_name);
        py::object modules = graph_data[py::str("modules")];
        if (!contains(modules, module)) {
            global("log")().attr("debug")(
                py::str("Module {} not found in graph data for function {}.").format(module, full_name));
            continue;
        }
        py::object source = modules[module][py::str("path")];
        py::object source_path = path_type(source).attr("resolve")();
        if (contains(settings.attr("ignored_paths")(), source_path)) continue;

        py::list children = function_children(functions, func_info);
        bool in_pics = truthy(source_path.attr("is_relative_to")(settings.attr("get_pics_dir")()));
        py::str tessaly_type(in_pics ? "tessaly" : "base_tessaly");

        if (!definitions.contains(short_name)) definitions[short_name] = py::list();
        py::object same_name = definitions[short_name];
        py::reinterpret_borrow<py::list>(same_name).append(
            make_definition(full_name, short_name, source, children, module, package, func_info, tessaly_type));
    }

    // One node per short name; a clash goes to the earliest library in the
    // order, then to the definition the analyser listed first.
    py::dict nodes;
    for (auto item : definitions) {
        py::list candidates = py::reinterpret_borrow<py::list>(item.second);
        py::object winner;
        if (candidates.size() == 1) {
            winner = candidates[0];
        } else {
            for (auto library : library_order) {
                for (auto candidate : candidates) {
                    if (equal(candidate[py::str("package")], library)) {
                        winner = py::reinterpret_borrow<py::object>(candidate);
                        break;
                    }
                }
                if (winner) break;
            }
        }
        py::dict node = py::reinterpret_borrow<py::dict>(winner).attr("copy")();
        py::list other_sources;
        for (auto candidate : candidates) {
            if (!candidate.is(winner)) other_sources.append(candidate[py::str("source")]);
        }
        node["other_sources"] = other_sources;

        py::list short_children;
        for (auto child : node["children"]) {
            py::object child_short = split_name(child).second;
            if (!equal(child_short, item.first)) short_children.append(child_short);
        }
        node["children"] = short_children;
        nodes[item.first] = node;
    }

    py::object graph = global("nx").attr("DiGraph")();
    py::object add_node = graph.attr("add_node");
    for (auto item : nodes) {
        py::dict node = py::reinterpret_borrow<py::dict>(item.second);
        py::dict attributes;
        for (const char* key : kNodeAttributes) attributes[key] = node[key];
        add_node(item.first, **attributes);
    }
    py::object add_edges_from = graph.attr("add_edges_from");
    for (auto item : nodes) {
        py::list edges;
        for (auto child : item.second[py::str("children")]) {
            if (nodes.contains(child)) edges.append(py::make_tuple(item.first, child));
        }
        add_edges_from(edges);
    }
    return graph;
}

// ---------------------------------------------------------------------------
// Static records
// ---------------------------------------------------------------------------

py::object get_static_records(py::object graph, py::object paths) {
    if (graph.is_none()) graph = global("create_tracemesh")();
    bool filtering = truthy(paths);
    py::object path_type = global("Path");
    std::vector<py::object> wanted;
    for (auto p : paths) wanted.push_back(path_type(p).attr("resolve")());

    py::object nx = global("nx");
    py::object nodes = graph.attr("nodes");
    py::dict records;
    for (auto name : nx.attr("topological_sort")(nx.attr("reverse_view")(graph))) {
        py::object props = nodes[name];
        std::vector<py::object> relevant;
        relevant.push_back(path_type(props[py::str("source")]).attr("resolve")());
        for (auto other : props[py::str("other_sources")]) relevant.push_back(path_type(other).attr("resolve")());

        if (filtering) {
            bool match = false;
            for (const auto& want : wanted) {
                for (const auto& have : relevant) {
                    if (equal(want, have)) {
                        match = true;
                        break;
                    }
                }
                if (match) break;
            }
            if (!match) continue;
        }
        records[name] = global("m").attr("FactoryRecord").attr("from_tracemesh")(graph, name);
    }
    return records;
}

// ---------------------------------------------------------------------------
// Plot
// ---------------------------------------------------------------------------

// A digit for a package name: the character values (decimal digits count as
// their value) are summed, and the sum's digits summed again, down to one.
long long int_hash(py::object s) {
    vtx::check_str(s, "s");
    PyObject* text = s.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length == 0) return 0;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    auto value_of = [&](Py_ssize_t i) -> unsigned long long {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        int digit = Py_UNICODE_TODECIMAL(c);
        return digit >= 0 ? static_cast<unsigned long long>(digit) : static_cast<unsigned long long>(c);
    };
    if (length == 1 && Py_UNICODE_TODECIMAL(PyUnicode_READ(kind, data, 0)) >= 0) return value_of(0);
    unsigned long long n = 0;
    for (Py_ssize_t i = 0; i < length; ++i) n += value_of(i);
    while (n >= 10) {
        unsigned long long sum = 0;
        for (; n; n /= 10) sum += n % 10;
        n = sum;
    }
    return static_cast<long long>(n);
}

py::object color_map(py::object graph) {
    py::object nodes = graph.attr("nodes");
    py::object hash = global("_int_hash");
    py::dict first;
    py::dict digits;
    py::int_ ten(10);
    for (auto node : nodes) {
        py::object package = nodes[node][py::str("package")];
        py::object digit = py::reinterpret_steal<py::object>(PyNumber_Remainder(hash(package).ptr(), ten.ptr()));
        if (!digit) throw py::error_already_set();
        first[package] = py::str("C") + py::str(digit);
        digits[package] = digit;
    }
    if (first.size() >= 10) return first;

    // fewer packages than colours: move clashing ones on to the next free colour
    py::dict result;
    bool taken[10] = {};
    for (auto item : digits) {
        long index = item.second.cast<long>();
        while (taken[index]) index = (index + 1) % 10;
        taken[index] = true;
        result[item.first] = py::str("C" + std::to_string(index));
    }
    return result;
}

void plot_tracemesh(py::object graph, py::object prog, py::object show) {
    vtx::check_str(prog, "prog");
    bool do_show = truthy(show);
    py::object nx = global("nx");
    py::object plt = global("plt");

    py::dict colors = global("_color_map")(graph);
    py::object nodes = graph.attr("nodes");
    py::list node_colors;
    for (auto node : nodes) node_colors.append(colors[nodes[node][py::str("package")]]);

    py::object pos = nx.attr("nx_pydot").attr("graphviz_layout")(graph, py::arg("prog") = prog);
    py::object labels = nx.attr("get_node_attributes")(graph, "short_name");
    nx.attr("draw")(graph, pos, py::arg("with_labels") = false, py::arg("node_size") = 100,
                    py::arg("node_color") = node_colors, py::arg("alpha") = 0.3);
    nx.attr("draw_networkx_labels")(graph, pos, labels, py::arg("font_size") = 5);
    for (auto item : colors) {
        // an empty scatter, only for its legend entry
        plt.attr("scatter")(py::list(), py::list(), py::arg("color") = item.second, py::arg("label") = item.first,
                            py::arg("alpha") = 0.3);
    }
    plt.attr("legend")();
    if (do_show) plt.attr("show")();
}

}  // namespace

VTX_MODULE(tracemesh, m) {
    vtx::bind_module(m);

    m.attr("importlib") = py::module_::import("importlib");
    m.attr("Iterable") = py::module_::import("collections.abc").attr("Iterable");
    m.attr("cache") = py::module_::import("functools").attr("cache");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("TYPE_CHECKING") = py::module_::import("typing").attr("TYPE_CHECKING");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("get_base_tessaly") = lazy_import("vantorix.core.tessaly", "get_base_tessaly");
    m.attr("bv") = lazy_import("brelvane");
    m.attr("m") = lazy_import("vantorix.models");
    m.attr("log") = lazy_import("vantorix.logger", "get_logger");
    m.attr("settings") = lazy_import("vantorix.settings");
    m.attr("nx") = lazy_import("networkx");
    m.attr("plt") = lazy_import("matplotlib.pyplot");
    m.attr("generate_call_graph") = lazy_import("vantorix.vantorix", "generate_call_graph");

    vtx::def_cached(m, "default_lib_paths", "()", "Return default library paths.", std::nullopt, &default_lib_paths);
    vtx::def(m, "create_tracemesh", "(graph_data=None, /, *, lib_paths=None)",
             "Create a directed graph from the call graph data.\n"
             "\n"
             "Args:\n"
             "    graph_data: Optional pre-generated call graph data.\n"
             "    lib_paths: Mapping from module name to library path of all relevant libraries.\n"
             "\n"
             "Returns:\n"
             "    The factory call graph.",
             &create_tracemesh, py::arg("graph_data") = py::none(), py::pos_only(), py::kw_only(),
             py::arg("lib_paths") = py::none());
    vtx::def(m, "get_static_records", "(G=None, /, *, paths=())",
             "Get static records from a call graph.\n"
             "\n"
             "Args:\n"
             "    G: The call graph to extract records from. Generated when not given.\n"
             "    paths: The paths to filter the records by. All records when empty.\n"
             "\n"
             "Returns:\n"
             "    A mapping from factory name to its FactoryRecord.",
             &get_static_records, py::arg("G") = py::none(), py::pos_only(), py::kw_only(),
             py::arg("paths") = py::tuple());
    vtx::def(m, "plot_tracemesh", "(G, /, *, prog='neato', show=True)",
             "Plot a call graph.\n"
             "\n"
             "Args:\n"
             "    G: the call graph to plot\n"
             "    prog: the graphviz program to use for layout (e.g., 'neato', 'dot')\n"
             "    show: whether to show the plot",
             &plot_tracemesh, py::arg("G"), py::pos_only(), py::kw_only(), py::arg("prog") = py::str("neato"),
             py::arg("show") = py::bool_(true));
    vtx::def(m, "_get_errors", "(graph_data, module)", nullptr, &get_errors, py::arg("graph_data"), py::arg("module"));
    vtx::def(m, "_is_valid_node", "(func_info)", nullptr, &is_valid_node, py::arg("func_info"));
    vtx::def(m, "_int_hash", "(s)", nullptr, &int_hash, py::arg("s"));
    vtx::def(m, "_color_map", "(G)", nullptr, &color_map, py::arg("G"));
    vtx::def(m, "_find_lib_root", "(lib_path)", "Find the root of a library given its path.", &find_lib_root,
             py::arg("lib_path"));
    vtx::def(m, "_find_lib_name", "(lib_path)", "Find the name of a library given its path.", &find_lib_name,
             py::arg("lib_path"));
    vtx::def(m, "_extract_module_names", "(tessaly)", nullptr, &extract_module_names, py::arg("tessaly"));
    vtx::def(m, "_is_submodule_of", "(module_name, parent_name)", nullptr, &is_submodule_of, py::arg("module_name"),
             py::arg("parent_name"));
}
