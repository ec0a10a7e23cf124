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

using vtx::concat;
using vtx::contains;
using vtx::equal;
using vtx::truthy;

// A thread the interpreter ends at exit is unwound without the GIL through
// the frames of the graph build and the records: every object that lives
// across a call into Python is held in a Ref, calls take their arguments on
// the C stack, and no Python runs inside a catch block.
using vtx::name;
using vtx::Ref;
using vtx::set_item;
using vtx::starts_with;
using vtx::str_of;
using vtx::text;

// The last dot-separated part of a dotted name, and everything before it.
std::pair<Ref<>, Ref<>> split_name(py::handle full_name) {
    // Splits on every dot, takes the last part, pops it and rejoins the rest, so
    // "kit.cells.straight" gives ("kit.cells", "straight"). A name without a dot gives an empty
    // head and the whole name as the last part. str.split always returns at least one part, so the
    // last index is valid.
    Ref<> dot = text(".");
    Ref<> split = vtx::call_method(full_name, name<"split">(), {dot.ptr()});
    Ref<py::list> parts = py::list(split);
    Ref<> last = Ref<>::borrow(PyList_GetItem(parts.ptr(), PyList_GET_SIZE(parts.ptr()) - 1));
    if (!last) throw py::error_already_set();
    vtx::call_method(parts, name<"pop">());
    Ref<> head = vtx::call_method(dot, name<"join">(), {parts.ptr()});
    return {std::move(head), std::move(last)};
}

// ---------------------------------------------------------------------------
// Default library paths
// ---------------------------------------------------------------------------

Ref<> default_lib_paths() {
    // Builds an ordered mapping from module name to path for every library whose factories the
    // graph covers: the modules holding the base tessaly's cells, the pics directory and brelvane.
    // The order matters. create_tracemesh takes the first matching key as a function's package,
    // and uses the same order to settle short-name clashes.
    Ref<> settings = global("settings");
    Ref<> log = global("log");
    Ref<> path_type = global("Path");

    // The pics directory's dotted name comes from its place on disk: _find_lib_name walks up its
    // chain of __init__.py files.
    Ref<> pics_found = vtx::call_method(settings, name<"get_pics_dir">());
    Ref<> pics_dir = vtx::call_method(pics_found, name<"resolve">());
    Ref<> find_name = global("_find_lib_name");
    Ref<> pics_mod_name = vtx::call(find_name, {pics_dir.ptr()});
    {
        Ref<> logger = vtx::call(log);
        Ref<> message = concat("pics_mod_name: ", pics_mod_name);
        vtx::call_method(logger, name<"debug">(), {message.ptr()});
    }

    Ref<> tessaly_name = vtx::call_method(settings, name<"get_tessaly_name">());
    Ref<> extract = global("_extract_module_names");
    Ref<> get_base = global("get_base_tessaly");
    Ref<> base = vtx::call(get_base);
    // _extract_module_names reduces the cell modules of the base tessaly to the dotted names where
    // the module tree forks or ends. One library usually yields one name or a few.
    Ref<> extracted = vtx::call(extract, {base.ptr()});

    // The tessaly's own name always goes first. An extracted name is added only when the tessaly
    // name neither equals it nor starts with it.
    Ref<py::list> extra_modules = Ref<py::list>();
    extra_modules.append(tessaly_name);
    Ref<> each_extracted = vtx::iterate(extracted);
    while (Ref<> module_name = vtx::next_item(each_extracted)) {
        // a plain prefix test: kitA also covers kit
        if (!starts_with(tessaly_name, module_name) && !equal(tessaly_name, module_name))
            extra_modules.append(module_name);
    }
    {
        Ref<> logger = vtx::call(log);
        Ref<> message = concat("extra_modules: ", extra_modules);
        vtx::call_method(logger, name<"debug">(), {message.ptr()});
    }

    Ref<> is_submodule_of = global("_is_submodule_of");
    // Drops names that equal the pics module or are a dotted submodule of it. The pics directory
    // is added on its own further down, with its resolved path.
    Ref<py::list> wanted = Ref<py::list>();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(extra_modules.ptr()); ++i) {
        Ref<> module_name = Ref<>::borrow(PyList_GET_ITEM(extra_modules.ptr(), i));
        Ref<> inside = vtx::call(is_submodule_of, {module_name.ptr(), pics_mod_name.ptr()});
        if (!truthy(inside)) wanted.append(module_name);
    }

    Ref<py::dict> lib_paths = Ref<py::dict>();
    Ref<> importlib = global("importlib");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wanted.ptr()); ++i) {
        Ref<> module_name = Ref<>::borrow(PyList_GET_ITEM(wanted.ptr(), i));
        // A trailing ".cells" is removed before the import, so "kit.cells" imports "kit" and the
        // library is mapped to its top-level package.
        Ref<> cells_suffix = text(".cells");
        Ref<> ends = vtx::call_method(module_name, name<"endswith">(), {cells_suffix.ptr()});
        if (truthy(ends)) module_name = vtx::call_method(module_name, name<"removesuffix">(), {cells_suffix.ptr()});
        Ref<> module;
        // Only ImportError becomes a warning and a skip. Any other failure raised by the import
        // propagates to the caller.
        Ref<> error = vtx::error_from(
            [&] { module = vtx::call_method(importlib, name<"import_module">(), {module_name.ptr()}); });
        if (error) {
            if (!vtx::matches(error, PyExc_ImportError)) vtx::reraise(error);
            Ref<> logger = vtx::call(log);
            Ref<> pattern = text("Could not import module {}. Skipping.");
            Ref<> message = vtx::call_method(pattern, name<"format">(), {module_name.ptr()});
            vtx::call_method(logger, name<"warning">(), {message.ptr()});
            continue;
        }
        // A module whose __file__ or __name__ is None is skipped; Python reports a None __file__
        // for namespace packages, for example.
        Ref<> file = vtx::attr_of(module, name<"__file__">());
        if (file.is_none()) continue;
        Ref<> module_dunder_name = vtx::attr_of(module, name<"__name__">());
        if (module_dunder_name.is_none()) continue;
        Ref<> found = vtx::call(path_type, {file.ptr()});
        Ref<> path = vtx::call_method(found, name<"resolve">());
        // A package resolves to its __init__.py, so its directory is stored instead, while a
        // single-file module keeps the file path. The key is the imported module's own __name__,
        // not the name that was asked for.
        Ref<> path_name = vtx::attr_of(path, name<"name">());
        Ref<> init = text("__init__.py");
        if (equal(path_name, init)) path = vtx::attr_of(path, name<"parent">());
        set_item(lib_paths, module_dunder_name, path);
    }

    // In a tessaly project the pics entry is put first, so its definitions win clashes. If
    // lib_paths already had that key, update keeps it first but takes lib_paths' value. Otherwise
    // it is assigned last, and an existing key keeps its earlier place.
    Ref<> is_a_tessaly = vtx::call_method(settings, name<"is_a_tessaly">());
    if (truthy(is_a_tessaly)) {
        Ref<py::dict> ordered = Ref<py::dict>();
        set_item(ordered, pics_mod_name, pics_dir);
        vtx::call_method(ordered, name<"update">(), {lib_paths.ptr()});
        lib_paths = ordered;
    } else {
        set_item(lib_paths, pics_mod_name, pics_dir);
    }

    // The brelvane entry is added after all the others, mapped to the directory that holds its
    // package file.
    Ref<> bv = global("bv");
    Ref<> bv_file = vtx::attr_of(bv, name<"__file__">());
    if (!bv_file.is_none()) {
        Ref<> bv_name = vtx::attr_of(bv, name<"__name__">());
        if (!bv_name.is_none()) {
            Ref<> found = vtx::call(path_type, {bv_file.ptr()});
            Ref<> resolved = vtx::call_method(found, name<"resolve">());
            Ref<> parent = vtx::attr_of(resolved, name<"parent">());
            set_item(lib_paths, bv_name, parent);
        }
    }

    {
        Ref<> logger = vtx::call(log);
        Ref<> message = concat("lib_paths: ", lib_paths);
        vtx::call_method(logger, name<"debug">(), {message.ptr()});
    }
    return lib_paths;
}

// Whether `dir / "__init__.py"` exists.
bool is_package(py::handle dir) {
    Ref<> init = text("__init__.py");
    Ref<> file = vtx::join_path(dir, init);
    Ref<> exists = vtx::call_method(file, name<"exists">());
    return truthy(exists);
}

// Walks up from a directory, or from a file's directory, while each level holds __init__.py,
// remembering the stem of the last package level. With __init__.py in /src/kit and /src/kit/sub,
// /src/kit/sub gives /src/kit. A directory without __init__.py is returned unchanged.
Ref<> find_lib_root(py::handle lib_path) {
    Ref<> is_dir = vtx::call_method(lib_path, name<"is_dir">());
    Ref<> path = truthy(is_dir) ? Ref<>::borrow(lib_path.ptr()) : vtx::attr_of(lib_path, name<"parent">());
    Ref<> stem = vtx::attr_of(path, name<"stem">());
    if (!is_package(path)) return path;
    while (is_package(path)) {
        stem = vtx::attr_of(path, name<"stem">());
        path = vtx::attr_of(path, name<"parent">());
    }
    // The loop ends one level above the topmost package, so joining the remembered stem rebuilds
    // that package's directory.
    return vtx::join_path(path, stem);
}

// Builds a dotted name: the root package's name followed by the path's parts below that root. With
// root /src/kit, /src/kit/sub gives "kit.sub", and the file /src/kit/sub/mod.py gives
// "kit.sub.mod" because the stem drops the suffix. The root itself gives "kit".
Ref<> find_lib_name(py::handle lib_path) {
    Ref<> find_root = global("_find_lib_root");
    Ref<> root = vtx::call(find_root, {lib_path.ptr()});
    // resolve(), then the stem, then the parent: the order the operands were always read in
    Ref<> resolved = vtx::call_method(lib_path, name<"resolve">());
    Ref<> stem = vtx::attr_of(lib_path, name<"stem">());
    Ref<> parent = vtx::attr_of(resolved, name<"parent">());
    Ref<> target = vtx::join_path(parent, stem);
    Ref<py::list> parts = Ref<py::list>();
    Ref<> root_name = vtx::attr_of(root, name<"name">());
    parts.append(root_name);
    // pathlib's relative_to raises ValueError when the target is not under the root, so that case
    // surfaces to the caller.
    Ref<> relative = vtx::call_method(target, name<"relative_to">(), {root.ptr()});
    Ref<> relative_parts = vtx::attr_of(relative, name<"parts">());
    Ref<> each_part = vtx::iterate(relative_parts);
    while (Ref<> part = vtx::next_item(each_part)) parts.append(part);
    Ref<> dot = text(".");
    return vtx::call_method(dot, name<"join">(), {parts.ptr()});
}

// Tree of dotted module names: each level maps one name part to the parts
// seen after it, in the order they were first met.
void insert_parts(py::handle tree, py::handle parts) {
    // Takes the first part at this level, adds an empty dict for it if it is new, and recurses
    // into that dict with the rest. Inserting ["a","b"] and then ["a","c"] into {} gives {"a":
    // {"b": {}, "c": {}}}. An empty list raises the same ValueError as Python's starred unpacking.
    vtx::Depth depth(" while reading module names");
    Py_ssize_t size = PyList_GET_SIZE(parts.ptr());
    if (size == 0) vtx::raise(PyExc_ValueError, "not enough values to unpack (expected at least 1, got 0)");
    Ref<> first = Ref<>::borrow(PyList_GET_ITEM(parts.ptr(), 0));
    int known = PyDict_Contains(tree.ptr(), first.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) {
        Ref<py::dict> fresh = Ref<py::dict>();
        set_item(tree, first, fresh);
    }
    if (size > 1) {
        Ref<> below = vtx::item(tree, first);
        Ref<> rest = Ref<>::steal(PyList_GetSlice(parts.ptr(), 1, size));
        insert_parts(below, rest);
    }
}

// Each branch contributes its dotted path down to the first point where the
// modules fork or end.
void extract_names(py::handle tree, py::handle current, py::handle modules) {
    // Names are built with a leading dot, because the walk starts from an empty string; the
    // one-character slice removes it when a name is recorded. A node with exactly one child is
    // descended into, and a leaf or a fork stops the descent. So {"kit": {"cells": {"a": {}, "b":
    // {}}}} yields the single name "kit.cells".
    vtx::Depth depth(" while reading module names");
    Ref<> dot = text(".");
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(tree.ptr(), &pos, &key, &value)) {
        Ref<> below = Ref<>::borrow(value);
        Ref<> key_text = str_of(key);
        Ref<> head = Ref<>::steal(PyNumber_Add(current.ptr(), dot.ptr()));
        Ref<> module_name = Ref<>::steal(PyNumber_Add(head.ptr(), key_text.ptr()));
        if (PyDict_Size(below.ptr()) == 1) {
            extract_names(below, module_name, modules);
        } else {
            Ref<> tail = Ref<>::steal(PySequence_GetSlice(module_name.ptr(), 1, PY_SSIZE_T_MAX));
            if (PyList_Append(modules.ptr(), tail.ptr()) < 0) throw py::error_already_set();
        }
    }
}

// Every cell's __module__ is split on dots and merged into one tree. A missing or empty module
// comes out falsy through the empty default and is skipped.
Ref<> extract_module_names(py::handle tessaly) {
    Ref<py::dict> tree = Ref<py::dict>();
    Ref<> cells = vtx::attr_of(tessaly, name<"cells">());
    Ref<> values = vtx::call_method(cells, name<"values">());
    Ref<> each_cell = vtx::iterate(values);
    Ref<> empty = text("");
    Ref<> dot = text(".");
    while (Ref<> cell = vtx::next_item(each_cell)) {
        Ref<> module = vtx::getattr_or(cell, "__module__", empty);
        if (!truthy(module)) continue;
        Ref<> split = vtx::call_method(module, name<"split">(), {dot.ptr()});
        Ref<py::list> parts = py::list(split);
        insert_parts(tree, parts);
    }
    // partial objects report functools as their module
    Ref<py::dict> kept = Ref<py::dict>();
    Ref<> functools_name = text("functools");
    // Only top-level keys are filtered, so a functools part deeper inside a dotted name stays in
    // the tree.
    for (auto item : tree) {
        if (!contains(item.first, functools_name)) set_item(kept, item.first, item.second);
    }
    Ref<py::list> modules = Ref<py::list>();
    extract_names(kept, empty, modules);
    return modules;
}

// True for an exact match or a dotted child. "kit.cells" is a submodule of "kit", but "kitA" is
// not, because the tested prefix includes the dot. Non-string arguments are rejected by check_str.
bool is_submodule_of(py::handle module_name, py::handle parent_name) {
    vtx::check_str(module_name, "module_name");
    vtx::check_str(parent_name, "parent_name");
    if (equal(module_name, parent_name)) return true;
    Ref<> dot = text(".");
    Ref<> prefix = Ref<>::steal(PyNumber_Add(parent_name.ptr(), dot.ptr()));
    return starts_with(module_name, prefix);
}

// ---------------------------------------------------------------------------
// Call graph
// ---------------------------------------------------------------------------

bool is_valid_node(py::handle func_info) {
    // A missing "decorators" or "resolved_decorators" defaults to an empty list, so an empty dict
    // is never a node. Membership is exact, so a decorator string must equal one of the listed
    // forms in full. The resolved form is checked first, and the first match returns.
    vtx::check_dict(func_info, "func_info");
    Ref<py::list> no_decorators = Ref<py::list>();
    Ref<> decorators = vtx::call_method(func_info, name<"get">(), {name<"decorators">(), no_decorators.ptr()});
    Ref<py::list> no_resolved = Ref<py::list>();
    Ref<> resolved = vtx::call_method(func_info, name<"get">(), {name<"resolved_decorators">(), no_resolved.ptr()});
    for (const char* accepted : kFactoryDecorators) {
        Ref<> decorator = text(accepted);
        if (contains(resolved, decorator) || contains(decorators, decorator)) return true;
    }
    return false;
}

// A missing "modules" key, or a module absent from it, gives a fresh empty list; any other lookup
// error propagates. None read from the module's entry passes through unchanged, and any other
// non-list value raises TypeError naming the module.
Ref<> get_errors(py::handle graph_data, py::handle module) {
    vtx::check_dict(graph_data, "graph_data");
    vtx::check_str(module, "module");
    Ref<> info;
    Ref<> error = vtx::error_from([&] {
        Ref<> modules = vtx::item(graph_data, name<"modules">());
        info = vtx::item(modules, module);
    });
    if (error) {
        if (!vtx::matches(error, PyExc_KeyError)) vtx::reraise(error);
        return Ref<py::list>();
    }
    Ref<py::list> no_errors;
    Ref<> errors = vtx::call_method(info, name<"get">(), {name<"errors">(), no_errors.ptr()});
    if (!errors.is_none() && !PyList_CheckExact(errors.ptr())) {
        vtx::raise_text(PyExc_TypeError, concat("Expected the errors of module ", vtx::repr_of(module),
                                                " to be a list, got ", vtx::type_name(errors)));
    }
    return errors;
}

// One accepted definition of a factory, before the winner of its short name
// is known.
Ref<py::dict> make_definition(py::handle full_name, py::handle short_name, py::handle source, py::handle children,
                              py::handle module, py::handle package, py::handle func_info, py::handle tessaly_type) {
    // has_model starts as False for every definition. parameter_defaults, is_partial and tags are
    // read by item lookup, so func_info must carry all three. "children" still holds full names
    // here; create_tracemesh reduces them to short names for the winning definition only.
    Ref<py::dict> definition = Ref<py::dict>();
    set_item(definition, name<"full_name">(), full_name);
    set_item(definition, name<"short_name">(), short_name);
    set_item(definition, name<"source">(), source);
    set_item(definition, name<"children">(), children);
    set_item(definition, name<"module">(), module);
    set_item(definition, name<"package">(), package);
    set_item(definition, name<"has_model">(), Py_False);
    Ref<> default_settings = vtx::item(func_info, name<"parameter_defaults">());
    set_item(definition, name<"default_settings">(), default_settings);
    Ref<> is_partial = vtx::item(func_info, name<"is_partial">());
    set_item(definition, name<"is_partial">(), is_partial);
    set_item(definition, name<"tessaly_type">(), tessaly_type);
    Ref<> tags = vtx::item(func_info, name<"tags">());
    set_item(definition, name<"tags">(), tags);
    return definition;
}

// References of a function to other functions: calls, components fetched by
// name and parameter defaults that resolve to a function, sorted and limited
// to cell factories.
Ref<py::list> function_children(py::handle functions, py::handle func_info) {
    // A resolved parameter default counts as a reference only when resolution changed it and the
    // result is a string. A default "straight" resolved to "kit.cells.straight" is kept; one that
    // resolves to itself is not. Every key of resolved_parameter_defaults must also be in
    // parameter_defaults.
    Ref<> defaults = vtx::item(func_info, name<"parameter_defaults">());
    // The set merges duplicates across calls, component gets and default references. Sorting then
    // fixes the child order whatever the set's iteration order.
    Ref<py::set> names = Ref<py::set>();
    Ref<py::list> references = Ref<py::list>();
    Ref<> resolved_defaults = vtx::item(func_info, name<"resolved_parameter_defaults">());
    Ref<> default_items = vtx::call_method(resolved_defaults, name<"items">());
    Ref<> each_default = vtx::iterate(default_items);
    while (Ref<> entry = vtx::next_item(each_default)) {
        Ref<> key = vtx::item(entry, 0);
        Ref<> value = vtx::item(entry, 1);
        Ref<> given = vtx::item(defaults, key);
        if (!equal(value, given) && PyUnicode_Check(value.ptr())) references.append(value);
    }
    for (PyObject* field : {name<"resolved_calls">(), name<"resolved_component_gets">()}) {
        Ref<> referenced = vtx::item(func_info, field);
        Ref<> each_name = vtx::iterate(referenced);
        while (Ref<> referenced_name = vtx::next_item(each_name)) names.add(referenced_name);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(references.ptr()); ++i)
        names.add(py::handle(PyList_GET_ITEM(references.ptr(), i)));

    Ref<py::list> sorted = vtx::sorted_list(names);
    Ref<> valid = global("_is_valid_node");
    Ref<py::list> children = Ref<py::list>();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.ptr()); ++i) {
        Ref<> child = Ref<>::borrow(PyList_GET_ITEM(sorted.ptr(), i));
        Ref<py::dict> nothing = Ref<py::dict>();
        // Names the analyser does not know get an empty dict, which _is_valid_node rejects, so
        // only factories remain as children.
        Ref<> child_info = vtx::call_method(functions, name<"get">(), {child.ptr(), nothing.ptr()});
        Ref<> is_node = vtx::call(valid, {child_info.ptr()});
        if (truthy(is_node)) children.append(child);
    }
    return children;
}

// Works in three passes. It collects accepted definitions grouped by short name, picks one winner
// per short name, then builds a networkx DiGraph with all nodes before any edges. Both inputs may
// be None or empty: lib_paths then falls back to default_lib_paths, and graph_data is generated
// from lib_paths.
Ref<> create_tracemesh(py::handle graph_data_given, py::handle lib_paths_given) {
    vtx::check_dict(graph_data_given, "graph_data", true);
    vtx::check_dict(lib_paths_given, "lib_paths", true);
    Ref<> graph_data = Ref<>::borrow(graph_data_given.ptr());
    Ref<> lib_paths = Ref<>::borrow(lib_paths_given.ptr());

    if (!truthy(lib_paths)) {
        Ref<> defaults = global("default_lib_paths");
        lib_paths = vtx::call(defaults);
    }
    if (!truthy(lib_paths)) vtx::raise(PyExc_ValueError, "No library paths given to create tracemesh from.");

    if (!truthy(graph_data)) {
        Ref<py::dict> mapping = Ref<py::dict>();
        // The analyser is given each module name with its path as a string.
        Ref<> path_items = vtx::call_method(lib_paths, name<"items">());
        Ref<> each_path = vtx::iterate(path_items);
        while (Ref<> entry = vtx::next_item(each_path)) {
            // mapping[entry[0]] = str(entry[1]): the value first, as Python assigns
            Ref<> path = vtx::item(entry, 1);
            Ref<> path_text = str_of(path);
            Ref<> module_name = vtx::item(entry, 0);
            set_item(mapping, module_name, path_text);
        }
        Ref<> generate = global("generate_call_graph");
        graph_data = vtx::call(generate, {mapping.ptr()});
        if (!graph_data.is_none() && !PyDict_CheckExact(graph_data.ptr())) {
            vtx::raise(PyExc_TypeError,
                       "Expected dict or None from generate_call_graph, got " + vtx::type_name(graph_data));
        }
        // list() of the mapping gives its keys, so the message shows the library names, not their
        // paths.
        if (!truthy(graph_data)) {
            Ref<py::list> listed = py::list(lib_paths);
            Ref<> shown = Ref<>::steal(PyObject_Repr(listed.ptr()));
            Ref<py::str> message = concat("Could not parse any static call graph data from given lib paths:\n", shown,
                                          ".");
            vtx::raise_text(PyExc_ValueError, message);
        }
    }

    // With more than two libraries, "brelvane" is left out of library_order, so its functions are
    // skipped at the package check below. With one or two libraries every library stays in the
    // order.
    Ref<py::list> libraries = py::list(lib_paths);
    Ref<py::list> library_order = Ref<py::list>();
    Ref<> brelvane = text("brelvane");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(libraries.ptr()); ++i) {
        Ref<> library = Ref<>::borrow(PyList_GET_ITEM(libraries.ptr(), i));
        if (PyList_GET_SIZE(libraries.ptr()) <= 2 || !equal(library, brelvane)) library_order.append(library);
    }

    Ref<> settings = global("settings");
    Ref<> path_type = global("Path");
    Ref<> functions = vtx::item(graph_data, name<"functions">());
    Ref<> samples = text("brelvane.samples");

    // short name -> accepted definitions, in the order short names first appear
    Ref<py::dict> definitions = Ref<py::dict>();
    Ref<> function_items = vtx::call_method(functions, name<"items">());
    Ref<> each_function = vtx::iterate(function_items);
    while (Ref<> entry = vtx::next_item(each_function)) {
        Ref<> full_name = vtx::item(entry, 0);
        Ref<> func_info = vtx::item(entry, 1);
        // The test is a plain prefix, so anything whose full name starts with "brelvane.samples"
        // is never a node.
        if (starts_with(full_name, samples)) continue;
        Ref<> valid = global("_is_valid_node");
        Ref<> is_node = vtx::call(valid, {func_info.ptr()});
        if (!truthy(is_node)) continue;

        // plain prefix, first library of the map wins
        Ref<> package;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(libraries.ptr()); ++i) {
            Ref<> library = Ref<>::borrow(PyList_GET_ITEM(libraries.ptr(), i));
            if (starts_with(full_name, library)) {
                package = library;
                break;
            }
        }
        // A function that matches no library, or only a library left out of library_order, is
        // skipped.
        if (!package || !contains(library_order, package)) continue;

        auto [module, short_name] = split_name(full_name);
        Ref<> modules = vtx::item(graph_data, name<"modules">());
        // A function whose module the analyser did not record is skipped with a debug message
        // rather than an error.
        if (!contains(modules, module)) {
            Ref<> get_logger = global("log");
            Ref<> logger = vtx::call(get_logger);
            Ref<> pattern = text("Module {} not found in graph data for function {}.");
            Ref<> message = vtx::call_method(pattern, name<"format">(), {module.ptr(), full_name.ptr()});
            vtx::call_method(logger, name<"debug">(), {message.ptr()});
            continue;
        }
        Ref<> module_info = vtx::item(modules, module);
        Ref<> source = vtx::item(module_info, name<"path">());
        Ref<> found = vtx::call(path_type, {source.ptr()});
        Ref<> source_path = vtx::call_method(found, name<"resolve">());
        // ignored_paths() is called once per function. A definition whose resolved source is
        // listed there is dropped before its children are computed.
        Ref<> ignored = vtx::call_method(settings, name<"ignored_paths">());
        if (contains(ignored, source_path)) continue;

        Ref<py::list> children = function_children(functions, func_info);
        Ref<> pics_dir = vtx::call_method(settings, name<"get_pics_dir">());
        Ref<> relative = vtx::call_method(source_path, name<"is_relative_to">(), {pics_dir.ptr()});
        // A source under the pics directory marks the definition "tessaly"; every other source
        // marks it "base_tessaly".
        Ref<> tessaly_type = text(truthy(relative) ? "tessaly" : "base_tessaly");

        // Short names enter definitions in first-seen order, which later becomes the graph's node
        // order.
        int known = PyDict_Contains(definitions.ptr(), short_name.ptr());
        if (known < 0) throw py::error_already_set();
        if (!known) {
            Ref<py::list> fresh = Ref<py::list>();
            set_item(definitions, short_name, fresh);
        }
        Ref<> same_name = vtx::item(definitions, short_name);
        Ref<py::dict> definition = make_definition(full_name, short_name, source, children, module, package, func_info,
                                                   tessaly_type);
        vtx::append(same_name, definition);
    }

    // One node per short name; a clash goes to the earliest library in the
    // order, then to the definition the analyser listed first.
    Ref<py::dict> nodes = Ref<py::dict>();
    Ref<> package_key = text("package");
    // Every candidate's package is in library_order, which was checked during collection, so the
    // loops always find a winner. With library_order [proj, kit] and candidates from kit and then
    // proj, the proj definition wins though listed second, and the kit source goes to
    // other_sources.
    for (auto item : definitions) {
        Ref<> short_name = Ref<>::borrow(item.first.ptr());
        Ref<> candidates = Ref<>::borrow(item.second.ptr());
        Py_ssize_t count = PyList_GET_SIZE(candidates.ptr());
        Ref<> winner;
        if (count == 1) {
            winner = Ref<>::borrow(PyList_GET_ITEM(candidates.ptr(), 0));
        } else {
            for (Py_ssize_t l = 0; l < PyList_GET_SIZE(library_order.ptr()) && !winner; ++l) {
                Ref<> library = Ref<>::borrow(PyList_GET_ITEM(library_order.ptr(), l));
                for (Py_ssize_t c = 0; c < PyList_GET_SIZE(candidates.ptr()); ++c) {
                    Ref<> candidate = Ref<>::borrow(PyList_GET_ITEM(candidates.ptr(), c));
                    Ref<> candidate_package = vtx::item(candidate, package_key);
                    if (equal(candidate_package, library)) {
                        winner = candidate;
                        break;
                    }
                }
            }
        }
        // The winner is copied, so the candidate dicts stay unchanged. Losing candidates are found
        // by identity, and their sources are kept in analyser order.
        Ref<> copied = vtx::call_method(winner, name<"copy">());
        Ref<py::dict> node = py::dict(copied);
        Ref<py::list> other_sources = Ref<py::list>();
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(candidates.ptr()); ++c) {
            Ref<> candidate = Ref<>::borrow(PyList_GET_ITEM(candidates.ptr(), c));
            if (candidate.is(winner)) continue;
            Ref<> other = vtx::item(candidate, name<"source">());
            other_sources.append(other);
        }
        set_item(node, name<"other_sources">(), other_sources);

        // Children are reduced to short names because nodes are keyed by short name. A child
        // sharing the node's own short name is dropped even when it lives in another module, so no
        // self-loop appears. Distinct full names with one short name repeat an entry, which the
        // DiGraph stores as one edge.
        Ref<py::list> short_children = Ref<py::list>();
        Ref<> node_children = vtx::item(node, name<"children">());
        Ref<> each_child = vtx::iterate(node_children);
        while (Ref<> child = vtx::next_item(each_child)) {
            Ref<> child_short = split_name(child).second;
            if (!equal(child_short, short_name)) short_children.append(child_short);
        }
        set_item(node, name<"children">(), short_children);
        set_item(nodes, short_name, node);
    }

    Ref<> nx = global("nx");
    // Each node receives exactly the kNodeAttributes keys as attributes. The internal "children"
    // list does not become an attribute.
    Ref<> graph = vtx::call_method(nx, name<"DiGraph">());
    Ref<> add_node = vtx::attr_of(graph, name<"add_node">());
    for (auto item : nodes) {
        Ref<> short_name = Ref<>::borrow(item.first.ptr());
        Ref<> node = Ref<>::borrow(item.second.ptr());
        Ref<py::dict> attributes = Ref<py::dict>();
        for (const char* key : kNodeAttributes) {
            Ref<> attribute = text(key);
            Ref<> value = vtx::item(node, attribute);
            set_item(attributes, attribute, value);
        }
        // add_node(short_name, **attributes)
        vtx::call_with_kwargs(add_node, {short_name.ptr()}, attributes.ptr());
    }
    Ref<> add_edges_from = vtx::attr_of(graph, name<"add_edges_from">());
    // All nodes exist before any edge is added, so an edge to a node that comes later in order is
    // fine. Children that are not nodes get no edge, which keeps add_edges_from from creating
    // nodes without attributes.
    for (auto item : nodes) {
        Ref<> short_name = Ref<>::borrow(item.first.ptr());
        Ref<py::list> edges = Ref<py::list>();
        Ref<> node_children = vtx::item(item.second, name<"children">());
        Ref<> each_child = vtx::iterate(node_children);
        while (Ref<> child = vtx::next_item(each_child)) {
            int known = PyDict_Contains(nodes.ptr(), child.ptr());
            if (known < 0) throw py::error_already_set();
            if (known) {
                Ref<> edge = Ref<>::steal(PyTuple_Pack(2, short_name.ptr(), child.ptr()));
                edges.append(edge);
            }
        }
        vtx::call(add_edges_from, {edges.ptr()});
    }
    return graph;
}

// ---------------------------------------------------------------------------
// Static records
// ---------------------------------------------------------------------------

Ref<> get_static_records(py::handle graph_given, py::handle paths) {
    // When G is None, the graph is built with create_tracemesh's defaults. Paths are resolved
    // once, up front. An empty paths, such as the default tuple, turns filtering off, so every
    // node gets a record.
    Ref<> graph = Ref<>::borrow(graph_given.ptr());
    if (graph.is_none()) {
        Ref<> create = global("create_tracemesh");
        graph = vtx::call(create);
    }
    bool filtering = truthy(paths);
    Ref<> path_type = global("Path");
    std::vector<Ref<>> wanted;
    Ref<> each_path = vtx::iterate(paths);
    while (Ref<> path = vtx::next_item(each_path)) {
        Ref<> found = vtx::call(path_type, {path.ptr()});
        wanted.push_back(vtx::call_method(found, name<"resolve">()));
    }

    Ref<> nx = global("nx");
    Ref<> nodes = vtx::attr_of(graph, name<"nodes">());
    Ref<py::dict> records = Ref<py::dict>();
    // Edges point from a factory to its children and the reversed view flips them, so the
    // topological order yields every child before the factories that use it. networkx raises for a
    // graph with a cycle.
    Ref<> reversed = vtx::call_method(nx, name<"reverse_view">(), {graph.ptr()});
    Ref<> order = vtx::call_method(nx, name<"topological_sort">(), {reversed.ptr()});
    Ref<> each_name = vtx::iterate(order);
    while (Ref<> node_name = vtx::next_item(each_name)) {
        Ref<> props = vtx::item(nodes, node_name);
        // A node matches when any wanted path equals its resolved source or any of its
        // other_sources. So the file of a losing definition still selects the node.
        std::vector<Ref<>> relevant;
        Ref<> source = vtx::item(props, name<"source">());
        Ref<> found = vtx::call(path_type, {source.ptr()});
        relevant.push_back(vtx::call_method(found, name<"resolve">()));
        Ref<> other_sources = vtx::item(props, name<"other_sources">());
        Ref<> each_other = vtx::iterate(other_sources);
        while (Ref<> other = vtx::next_item(each_other)) {
            Ref<> other_found = vtx::call(path_type, {other.ptr()});
            relevant.push_back(vtx::call_method(other_found, name<"resolve">()));
        }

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
        Ref<> models = global("m");
        Ref<> record_type = vtx::attr_of(models, name<"FactoryRecord">());
        // Records are keyed by node name and inserted in the topological order, children first.
        Ref<> record = vtx::call_method(record_type, name<"from_tracemesh">(), {graph.ptr(), node_name.ptr()});
        set_item(records, node_name, record);
    }
    return records;
}

// ---------------------------------------------------------------------------
// Plot
// ---------------------------------------------------------------------------

// A digit for a package name: the character values (decimal digits count as
// their value) are summed, and the sum's digits summed again, down to one.
long long int_hash(py::handle s) {
    // Non-empty input always yields 0 to 9, and empty input yields 0. For "ab": 97 + 98 = 195,
    // then 1 + 9 + 5 = 15, then 1 + 5 = 6. Digit characters count as their value, so "12" gives 1
    // + 2 = 3.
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

// The package of a graph node: `nodes[node]["package"]`.
Ref<> package_of(py::handle nodes, py::handle node) {
    Ref<> attributes = vtx::item(nodes, node);
    return vtx::item(attributes, name<"package">());
}

// Each package gets a matplotlib cycle colour "C0" to "C9" from its int_hash digit. With ten or
// more packages, that first mapping is returned as it is, clashes included. Otherwise packages are
// walked in first-seen node order and each takes the next free digit modulo 10. Two packages that
// both hash to 6 get C6 and C7.
Ref<> color_map(py::handle graph) {
    Ref<> nodes = vtx::attr_of(graph, name<"nodes">());
    Ref<> hash = global("_int_hash");
    Ref<py::dict> first;
    Ref<py::dict> digits;
    Ref<> ten = vtx::steal(PyLong_FromLong(10));
    Ref<> each = vtx::iterate(nodes);
    while (Ref<> node = vtx::next_item(each)) {
        Ref<> package = package_of(nodes, node);
        Ref<> hashed = vtx::call(hash, {package.ptr()});
        Ref<> digit = vtx::steal(PyNumber_Remainder(hashed.ptr(), ten.ptr()));
        Ref<> colour = concat("C", digit);
        if (PyObject_SetItem(first.ptr(), package.ptr(), colour.ptr()) < 0 ||
            PyObject_SetItem(digits.ptr(), package.ptr(), digit.ptr()) < 0)
            throw py::error_already_set();
    }
    if (PyDict_Size(first.ptr()) >= 10) return first;

    // fewer packages than colours: move clashing ones on to the next free colour
    Ref<py::dict> result;
    // With fewer than ten packages, a free slot always exists, so the probing loop ends.
    bool taken[10] = {};
    for (auto [package, digit] : digits) {
        long index = digit.cast<long>();
        while (taken[index]) index = (index + 1) % 10;
        taken[index] = true;
        Ref<> colour = vtx::steal(PyUnicode_FromFormat("C%ld", index));
        if (PyObject_SetItem(result.ptr(), package.ptr(), colour.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

// Colours are listed in the graph's node order, the order nx.draw pairs with node_color. Nodes are
// drawn without labels, and the short_name labels are drawn separately at font size 5. networkx's
// graphviz_layout needs pydot and Graphviz installed.
void plot_tracemesh(py::handle graph, py::handle prog, py::handle show) {
    vtx::check_str(prog, "prog");
    bool do_show = truthy(show);
    Ref<> nx = global("nx");
    Ref<> plt = global("plt");

    Ref<> color_map = global("_color_map");
    Ref<> colors = vtx::call(color_map, {graph.ptr()});
    Ref<> nodes = vtx::attr_of(graph, name<"nodes">());
    Ref<py::list> node_colors;
    Ref<> each = vtx::iterate(nodes);
    while (Ref<> node = vtx::next_item(each)) {
        Ref<> package = package_of(nodes, node);
        Ref<> colour = vtx::item(colors, package);
        vtx::append(node_colors, colour);
    }

    Ref<> pydot = vtx::attr_of(nx, name<"nx_pydot">());
    Ref<> pos = vtx::call_method(pydot, name<"graphviz_layout">(), {graph.ptr(), prog.ptr()}, vtx::kwnames<"prog">());
    Ref<> labels = vtx::call_method(nx, name<"get_node_attributes">(), {graph.ptr(), name<"short_name">()});
    Ref<> node_size = vtx::steal(PyLong_FromLong(100));
    Ref<> alpha = vtx::steal(PyFloat_FromDouble(0.3));
    vtx::call_method(nx, name<"draw">(),
                     {graph.ptr(), pos.ptr(), Py_False, node_size.ptr(), node_colors.ptr(), alpha.ptr()},
                     vtx::kwnames<"with_labels", "node_size", "node_color", "alpha">());
    Ref<> font_size = vtx::steal(PyLong_FromLong(5));
    vtx::call_method(nx, name<"draw_networkx_labels">(), {graph.ptr(), pos.ptr(), labels.ptr(), font_size.ptr()},
                     vtx::kwnames<"font_size">());
    Ref<py::list> entries = vtx::items_of(colors);
    for (py::handle entry : entries) {
        // an empty scatter, only for its legend entry
        Ref<py::list> no_x, no_y;
        vtx::call_method(
            plt, name<"scatter">(),
            {no_x.ptr(), no_y.ptr(), PyTuple_GET_ITEM(entry.ptr(), 1), PyTuple_GET_ITEM(entry.ptr(), 0), alpha.ptr()},
            vtx::kwnames<"color", "label", "alpha">());
    }
    // The legend is built from the empty scatters, one entry per package with its colour.
    vtx::call_method(plt, name<"legend">());
    if (do_show) vtx::call_method(plt, name<"show">());
}

}  // namespace

// The underscored helpers and default_lib_paths registered here are the names that the functions
// above fetch with global(), such as _is_valid_node, _find_lib_name and _color_map.
VTX_MODULE(tracemesh, m) {
    vtx::bind_module(m);

    m.attr("importlib") = vtx::import("importlib");
    m.attr("Iterable") = vtx::from_import("collections.abc", "Iterable");
    m.attr("cache") = vtx::from_import("functools", "cache");
    m.attr("Path") = vtx::from_import("pathlib", "Path");
    m.attr("TYPE_CHECKING") = vtx::from_import("typing", "TYPE_CHECKING");

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    m.attr("get_base_tessaly") = vtx::lazy_import("vantorix.core.tessaly", "get_base_tessaly");
    m.attr("bv") = vtx::lazy_import("brelvane");
    m.attr("m") = vtx::lazy_import("vantorix.models");
    m.attr("log") = vtx::lazy_import("vantorix.logger", "get_logger");
    m.attr("settings") = vtx::lazy_import("vantorix.settings");
    m.attr("nx") = vtx::lazy_import("networkx");
    m.attr("plt") = vtx::lazy_import("matplotlib.pyplot");
    m.attr("generate_call_graph") = vtx::lazy_import("vantorix.vantorix", "generate_call_graph");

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
             &create_tracemesh, py::arg("graph_data") = vtx::none(), py::pos_only(), py::kw_only(),
             py::arg("lib_paths") = vtx::none());
    vtx::def(m, "get_static_records", "(G=None, /, *, paths=())",
             "Get static records from a call graph.\n"
             "\n"
             "Args:\n"
             "    G: The call graph to extract records from. Generated when not given.\n"
             "    paths: The paths to filter the records by. All records when empty.\n"
             "\n"
             "Returns:\n"
             "    A mapping from factory name to its FactoryRecord.",
             &get_static_records, py::arg("G") = vtx::none(), py::pos_only(), py::kw_only(),
             py::arg("paths") = Ref<py::tuple>());
    vtx::def(m, "plot_tracemesh", "(G, /, *, prog='neato', show=True)",
             "Plot a call graph.\n"
             "\n"
             "Args:\n"
             "    G: the call graph to plot\n"
             "    prog: the graphviz program to use for layout (e.g., 'neato', 'dot')\n"
             "    show: whether to show the plot",
             &plot_tracemesh, py::arg("G"), py::pos_only(), py::kw_only(), py::arg("prog") = "neato",
             py::arg("show") = true);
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
