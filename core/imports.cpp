// vantorix.core.imports: the project's source files and schematics as live
// modules, and text scans of sources that cannot (or need not) be imported.
//
// Everything that decides behaviour users rely on (path resolution, the
// import machinery, regular expressions, line splitting, parsing) is
// Python's own, called from here. Module-level names are read at call time.

#include "support/vtx.hpp"

namespace {

namespace py = pybind11;
using vtx::global;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

using vtx::raise_text;

using vtx::concat;
using vtx::formatted;

using vtx::compare;
using vtx::contains;
using vtx::equal;
using vtx::truthy;

py::object resolved_path(const py::handle path) { return global("Path")(path).attr("resolve")(); }

// The exception object of a caught error, with its traceback attached as an
// `except ... as e` clause would see it.
py::object caught(const py::error_already_set& e) {
    if (e.trace() && !e.trace().is_none()) {
        if (PyException_SetTraceback(e.value().ptr(), e.trace().ptr()) < 0) throw py::error_already_set();
    }
    return e.value();
}

py::object sys_modules() { return global("sys").attr("modules"); }

void debug(const py::object& text) { global("log")().attr("debug")(text); }

// Whether a registered module was loaded from `path` (already resolved). A
// module without `__file__` raises AttributeError, as attribute access would.
bool loaded_from(const py::handle module, const py::handle path) {
    py::object file = py::str(module.attr("__file__"));
    return equal(resolved_path(file), path);
}

// ---------------------------------------------------------------------------
// Module naming
// ---------------------------------------------------------------------------

struct Level {
    py::object name;     // dotted module name of this level
    py::object abspath;  // the directory or file it is imported from
};

// The dotted name of one level, from its path relative to the parent of the
// top package.
py::object level_name(const py::object& relpath) {
    py::object Path = global("Path");
    py::object last;
    if (truthy(py::str(relpath).attr("endswith")(".pic.yml"))) {
        last = concat(Path(relpath.attr("stem")).attr("stem"), "_picyml");
    } else {
        last = relpath.attr("stem");
    }
    py::list parts(relpath.attr("parent").attr("parts"));
    parts.append(last);
    py::object tail = parts[py::int_(-1)];
    if (equal(tail, py::str("__init__")) || equal(tail, py::str("__main__"))) parts.attr("pop")();
    return py::str(".").attr("join")(parts);
}

// The resolved start path and every level from the top package down to the
// file itself, with the name each level is imported under.
std::pair<py::object, std::vector<Level>> package_levels(const py::handle path) {
    py::object start_path = resolved_path(path);
    std::vector<py::object> stack;
    py::object current = start_path;
    while (true) {
        py::object parent = current.attr("parent");
        // the file-system root is its own parent: stop there
        if (equal(parent, current) || !truthy(vtx::join_path(parent, vtx::name<"__init__.py">()).attr("exists")()))
            break;
        stack.push_back(current);
        current = parent;
    }
    stack.push_back(current);

    py::object base = stack.back().attr("parent");
    std::vector<Level> levels;
    levels.reserve(stack.size());
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        levels.push_back({level_name(it->attr("relative_to")(base)), *it});
    }
    return {start_path, std::move(levels)};
}

// ---------------------------------------------------------------------------
// The importer
// ---------------------------------------------------------------------------

py::tuple import_modules(py::object reload, py::object paths, py::object from_project) {
    const bool do_reload = vtx::to_bool(reload);
    const bool project_only = vtx::to_bool(from_project);

    py::object pics_dir = global("settings").attr("get_pics_dir")();
    if (!truthy(pics_dir.attr("is_dir")())) {
        raise_text(PyExc_NotADirectoryError,
                   concat("Given path should be a directory. Got: '", formatted(pics_dir), "'."));
    }

    py::object candidates = paths;
    if (!truthy(paths)) {
        candidates = global("chain")(pics_dir.attr("rglob")("*.py"), pics_dir.attr("rglob")("*.pic.yml"));
    }

    std::vector<py::object> modules;
    py::dict errors;
    for (py::handle candidate : py::iter(candidates)) {
        py::object p = resolved_path(candidate);
        if (project_only) {
            py::object relative;
            try {
                relative = p.attr("relative_to")(pics_dir);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_ValueError)) continue;  // outside the pics directory
                throw;
            }
            py::object ignore = global("settings").attr("get_settings")()[py::str("ignore")];
            if (contains(ignore, py::str(relative))) {
                debug(concat("Skipping ignored path: ", p));
                continue;
            }
        }
        py::object module;
        try {
            module = global("import_path")(p, py::arg("reload") = do_reload);
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
            debug(concat("Failed to import module from ", p));
            errors[p] = py::make_tuple(global("resolve_modname")(p), caught(e));
            continue;
        }
        debug(concat("Imported module '", formatted(module.attr("__name__")), "' from ", formatted(p)));
        modules.push_back(std::move(module));
    }

    // Project package first, then by top-level name, depth and name length;
    // equal keys keep their import order.
    struct Keyed {
        int group;
        py::object top;
        Py_ssize_t depth;
        Py_ssize_t length;
        py::object module;
    };
    py::object project_stem = pics_dir.attr("stem");
    std::vector<Keyed> keyed;
    keyed.reserve(modules.size());
    for (auto& module : modules) {
        py::object name = module.attr("__name__");
        py::list parts(name.attr("split")("."));
        py::object top = parts[0];
        keyed.push_back({equal(project_stem, top) ? 0 : 1, top, static_cast<Py_ssize_t>(parts.size()),
                         static_cast<Py_ssize_t>(py::len(name)), module});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.group != b.group) return a.group < b.group;
        if (!equal(a.top, b.top)) return compare(a.top, b.top, Py_LT);
        if (a.depth != b.depth) return a.depth < b.depth;
        return a.length < b.length;
    });

    py::dict modules_dict;
    for (auto& k : keyed) modules_dict[resolved_path(k.module.attr("__file__"))] = k.module;
    return py::make_tuple(modules_dict, errors);
}

py::object import_path(py::object path, py::object reload) {
    const bool do_reload = vtx::to_bool(reload);
    auto [start_path, levels] = package_levels(path);
    py::object module = py::none();
    for (auto& level : levels) {
        const bool needs_reload = do_reload && equal(level.abspath, start_path);
        module = global("_import_path_with_name")(level.name, level.abspath, py::arg("reload") = needs_reload);
    }
    if (module.is_none()) raise_text(PyExc_ImportError, concat("Could not import path ", py::repr(start_path)));
    return module;
}

py::object resolve_modname(py::object path) { return package_levels(path).second.back().name; }

VTX_CATCHES_FORCED_UNWIND py::object import_path_with_name(py::object module_name, py::object path, py::object reload) {
    vtx::check_str(module_name, "module_name");
    const bool do_reload = vtx::to_bool(reload);

    path = resolved_path(path);
    if (truthy(path.attr("is_dir")())) path = vtx::join_path(path, vtx::name<"__init__.py">());
    if (truthy(py::str(path).attr("endswith")(".pic.yml"))) {
        return global("import_picyml")(path, py::arg("module_name") = module_name, py::arg("reload") = do_reload);
    }

    py::object modules = sys_modules();
    if (!do_reload && contains(modules, module_name)) {
        py::object registered = modules[module_name];
        if (loaded_from(registered, path)) return registered;
    }

    py::object util = global("importlib").attr("util");
    py::object spec = util.attr("spec_from_file_location")(module_name, path);
    if (spec.is_none()) {
        raise_text(PyExc_ImportError,
                   concat("Could not find a module specification for ", py::repr(module_name), " at ", py::repr(path)));
    }
    if (spec.attr("loader").is_none()) {
        raise_text(PyExc_ModuleNotFoundError,
                   concat("Could not find a loader specification for ", py::repr(module_name), " at ", py::repr(path)));
    }
    py::object module = util.attr("module_from_spec")(spec);

    // The module must be importable by name while its body runs (data classes,
    // postponed annotations, self-imports). If the body fails, whatever was
    // registered before comes back.
    const bool had_previous = contains(modules, module_name);
    py::object previous = had_previous ? py::object(modules[module_name]) : py::object();
    py::object exec_module;
    modules[module_name] = module;
    try {
        exec_module = spec.attr("loader").attr("exec_module");
        // A thread the interpreter ends at exit is most likely ended in a
        // module body. Unwound, this frame and its callers would release their
        // objects without the GIL while the main thread collects garbage; so
        // the body runs from a call that leaves no C++ temporary behind, and
        // the thread stops below holding everything.
        vtx::steal(PyObject_CallOneArg(exec_module.ptr(), module.ptr()));
    } catch (abi::__forced_unwind&) {
        vtx::wait_for_process_end();
    } catch (...) {
        if (had_previous) {
            modules[module_name] = previous;
        } else if (contains(modules, module_name)) {
            modules.attr("__delitem__")(module_name);
        }
        throw;
    }

    module.attr("__spec__") = spec;
    module.attr("__loader__") = spec.attr("loader");
    module.attr("__file__") = py::str(path);
    module.attr("__package__") = spec.attr("parent");
    modules[module_name] = module;
    return module;
}

// ---------------------------------------------------------------------------
// Schematics
// ---------------------------------------------------------------------------

// Builds the component of one schematic; a YAML constructor error means the
// netlist itself is malformed, which users read as a syntax error.
py::object build_schematic(const py::object& path) {
    try {
        return global("bv").attr("read").attr("from_yaml")(path);
    } catch (py::error_already_set& e) {
        py::object constructor_error = global("yaml").attr("constructor").attr("ConstructorError");
        if (e.matches(constructor_error)) vtx::raise_from(e, PyExc_SyntaxError, "Syntax error in YAML netlist.");
        throw;
    }
}

// The schematic's factory: a callable without parameters that carries the
// schematic's names, so the cell decorator sees them. A builtin function
// cannot take a name, module or docstring of its own, so the C++ body is
// wrapped in a functools.partial, whose instance dict can.
py::object schematic_factory(const py::object& path, const py::object& name, const py::object& module_name,
                             const py::object& doc) {
    py::object body = vtx::local_function("func", name, "()", nullptr, [path]() { return build_schematic(path); });
    py::object func = py::module_::import("functools").attr("partial")(body);
    func.attr("__module__") = module_name;
    func.attr("__doc__") = doc;
    func.attr("__name__") = name;
    func.attr("__qualname__") = name;
    py::object component = global("bv").attr("Component");
    py::dict annotations;
    annotations["return"] = component;
    func.attr("__annotations__") = annotations;
    func.attr("__signature__") = py::module_::import("inspect").attr("Signature")(
        py::arg("return_annotation") = component);
    return func;
}

py::object import_picyml(py::object path, py::object module_name, py::object reload) {
    vtx::check_str(module_name, "module_name", /*allow_none=*/true);
    const bool do_reload = vtx::to_bool(reload);

    path = resolved_path(path);
    py::object name = global("Path")(path.attr("stem")).attr("stem");
    py::object modname = (!module_name.is_none() && py::len(module_name) > 0) ? module_name : concat(name, "_picyml");

    // Two schematics of one name in different folders must not share a module.
    py::object modules = sys_modules();
    if (!do_reload && contains(modules, modname)) {
        py::object registered = modules[modname];
        if (loaded_from(registered, path)) return registered;
    }

    py::object doc = path.attr("read_text")();
    py::object module = global("ModuleType")(modname, doc);
    module.attr("__file__") = py::str(path);
    py::object func = schematic_factory(path, name, module.attr("__name__"), doc);
    py::setattr(module, name, global("bv").attr("cell")(func));
    modules[module.attr("__name__")] = module;
    return module;
}

// ---------------------------------------------------------------------------
// Cell names from source text
// ---------------------------------------------------------------------------

py::list get_cells_from_regex(py::object path) {
    if (compare(path.attr("suffix"), py::str(".py"), Py_NE)) {
        raise_text(PyExc_ValueError, concat("Expected a Python file, got ", py::repr(path)));
    }
    py::object decorator_lines = global("_find_decorator_lines")(path);
    py::list lines(path.attr("read_text")().attr("splitlines")());
    py::object extract = global("_extract_function_name");
    py::list cells;
    for (py::handle number : py::iter(decorator_lines)) {
        // a decorator on the last line has no definition after it
        if (compare(number, py::int_(py::len(lines)), Py_LT)) {
            cells.append(extract(lines[number]));
        } else {
            cells.append(py::str(""));
        }
    }
    debug(concat(path.attr("name"), ": found cells with regex: ", cells));
    return cells;
}

py::list find_decorator_lines(py::object path) {
    py::object pattern = global("re").attr("compile")(R"(^\s*@.*cell.*)");
    py::object lines = path.attr("read_text")().attr("splitlines")();
    py::object match = pattern.attr("match");
    py::list numbers;
    Py_ssize_t i = 0;
    for (py::handle line : py::iter(lines)) {
        if (!match(line).is_none()) numbers.append(py::int_(i + 1));
        ++i;
    }
    return numbers;
}

py::object extract_function_name(py::object def_line) {
    vtx::check_str(def_line, "def_line");
    py::object found = global("re").attr("compile")(R"(^def\s+(\w+))").attr("match")(def_line);
    if (found.is_none()) return py::str("");
    return found.attr("group")(1);
}

// ---------------------------------------------------------------------------
// Partial-definition search
// ---------------------------------------------------------------------------

py::object find_partial_definition(py::object partial_name) {
    vtx::check_str(partial_name, "partial_name");
    py::object definition = global("_find_partial_definition_in_base_tessaly")(partial_name);
    if (!definition.is_none()) return definition;
    return global("_find_partial_definition_in_project")(partial_name);
}

py::object find_partial_definition_in_base_tessaly(py::object partial_name) {
    py::object tessaly_name = global("settings").attr("get_tessaly_name")();
    py::object modules = sys_modules();
    py::object glob = py::tuple();
    if (contains(modules, tessaly_name)) {
        py::object file = vtx::getattr_or(modules[tessaly_name], "__file__", py::none());
        if (!file.is_none() && truthy(file)) {
            glob = global("Path")(file).attr("resolve")().attr("parent").attr("rglob")("*.py");
        }
    }
    return global("_find_partial_definition")(partial_name, glob);
}

py::object find_partial_definition_in_project(py::object partial_name) {
    py::object pics_dir = global("settings").attr("get_pics_dir")().attr("resolve")();
    return global("_find_partial_definition")(partial_name, pics_dir.attr("rglob")("*.py"));
}

py::object find_partial_definition_in(py::object partial_name, py::object glob) {
    py::object ast = global("ast");
    for (py::handle file : py::iter(glob)) {
        try {
            py::object tree = ast.attr("parse")(file.attr("read_text")());
            py::object assign_type = ast.attr("Assign");
            for (py::handle node : py::iter(ast.attr("walk")(tree))) {
                if (!py::isinstance(node, assign_type) || !vtx::hasattr(node, "lineno")) continue;
                if (!truthy(global("_is_global_assignment")(tree, node))) continue;
                if (truthy(global("_contains_partial_call")(node, partial_name))) {
                    return py::reinterpret_borrow<py::object>(file);
                }
            }
        } catch (py::error_already_set& e) {
            // unreadable, undecodable and unparsable files are passed over
            if (e.matches(PyExc_UnicodeDecodeError) || e.matches(PyExc_OSError) || e.matches(PyExc_SyntaxError)) {
                continue;
            }
            throw;
        }
    }
    return py::none();
}

bool is_global_assignment(py::object tree, py::object node) {
    if (!py::isinstance(tree, global("ast").attr("Module"))) return false;
    py::object body = tree.attr("body");
    if (!PyList_Check(body.ptr())) return false;
    for (py::handle statement : body) {
        if (statement.is(node)) return true;
    }
    return false;
}

// An assignment `<name> = partial(...)` or `<name> = <module>.partial(...)`,
// one of whose plain-name targets is the partial's name.
bool contains_partial_call(py::object node, py::object partial_name) {
    vtx::check_str(partial_name, "partial_name");
    py::object ast = global("ast");
    py::object value = vtx::getattr_or(node, "value", py::none());
    if (!py::isinstance(value, ast.attr("Call"))) return false;
    py::object func = value.attr("func");
    const bool calls_partial = (py::isinstance(func, ast.attr("Name")) && equal(func.attr("id"), py::str("partial"))) ||
                               (py::isinstance(func, ast.attr("Attribute")) &&
                                equal(func.attr("attr"), py::str("partial")));
    if (!calls_partial) return false;
    py::object name_type = ast.attr("Name");
    for (py::handle target : py::iter(vtx::getattr_or(node, "targets", py::tuple()))) {
        if (py::isinstance(target, name_type) && equal(target.attr("id"), partial_name)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

constexpr const char* kImportModulesDoc = R"(Import all modules from a given directory.

Args:
    reload: Whether to execute modules again that are already imported.
    paths: The files to import. If empty, every Python file and schematic
        below the pics directory is imported.
    from_project: Whether to import only files inside the pics directory,
        skipping the ignored ones.

Returns:
    A mapping from each imported module's resolved file to the module, and a
    mapping from each file that failed to the module name tried and the
    exception raised.)";

constexpr const char* kImportPathDoc = R"(Import a module from a given path.

The packages above the file are imported first.

Args:
    path: The Python file, package directory or schematic to import.
    reload: Whether to execute the file again when it is already imported.

Returns:
    The module of the file itself.)";

constexpr const char* kResolveModnameDoc = R"(Resolve the module name from a given path.

Args:
    path: The file or package directory.

Returns:
    The dotted module name that import_path gives the file.)";

constexpr const char* kImportPicymlDoc = R"(Import a yaml file as a module.

Args:
    path: The schematic file.
    module_name: The module name; defaults to the file's name followed by
        "_picyml".
    reload: Whether to read the file again when it is already imported.

Returns:
    The module holding the schematic's cell factory.)";

constexpr const char* kGetCellsDoc = R"(Find all cells in a python file decorated with @cell using a regex.

Args:
    path: the path to the python file.)";

constexpr const char* kFindPartialDoc = R"(Find a partial function definition.

Args:
    partial_name: Name of the partial function to find.

Returns:
    Path to the file containing the partial definition, or None if not found.)";

}  // namespace

VTX_MODULE(imports, m) {
    vtx::bind_module(m);

    m.attr("ast") = py::module_::import("ast");
    py::module_ importlib = py::module_::import("importlib");
    py::module_::import("importlib.util");
    m.attr("importlib") = importlib;
    m.attr("re") = py::module_::import("re");
    m.attr("sys") = py::module_::import("sys");
    m.attr("Iterable") = py::module_::import("collections.abc").attr("Iterable");
    m.attr("cache") = py::module_::import("functools").attr("cache");
    m.attr("chain") = py::module_::import("itertools").attr("chain");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("ModuleType") = py::module_::import("types").attr("ModuleType");
    m.attr("TYPE_CHECKING") = py::module_::import("typing").attr("TYPE_CHECKING");

    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("yaml") = lazy_import("yaml");
    m.attr("bv") = lazy_import("brelvane");
    m.attr("log") = lazy_import("vantorix.logger", "get_logger");
    m.attr("settings") = lazy_import("vantorix.settings");

    vtx::def(m, "import_modules", "(*, reload=False, paths=(), from_project=True)", kImportModulesDoc, &import_modules,
             py::kw_only(), py::arg("reload") = false, py::arg("paths") = py::tuple(), py::arg("from_project") = true);
    vtx::def(m, "import_path", "(path, *, reload=False)", kImportPathDoc, &import_path, py::arg("path"), py::kw_only(),
             py::arg("reload") = false);
    vtx::def(m, "resolve_modname", "(path)", kResolveModnameDoc, &resolve_modname, py::arg("path"));
    vtx::def(m, "_import_path_with_name", "(module_name, path, *, reload=False)", nullptr, &import_path_with_name,
             py::arg("module_name"), py::arg("path"), py::kw_only(), py::arg("reload") = false);
    vtx::def(m, "import_picyml", "(path, module_name=None, *, reload=False)", kImportPicymlDoc, &import_picyml,
             py::arg("path"), py::arg("module_name") = py::none(), py::kw_only(), py::arg("reload") = false);

    vtx::def(m, "get_cells_from_regex", "(path)", kGetCellsDoc, &get_cells_from_regex, py::arg("path"));
    vtx::def(m, "_find_decorator_lines", "(path)", nullptr, &find_decorator_lines, py::arg("path"));
    vtx::def(m, "_extract_function_name", "(def_line)", nullptr, &extract_function_name, py::arg("def_line"));

    vtx::def(m, "find_partial_definition", "(partial_name)", kFindPartialDoc, &find_partial_definition,
             py::arg("partial_name"));
    vtx::def_cached(m, "_find_partial_definition_in_base_tessaly", "(partial_name)", nullptr, std::nullopt,
                    &find_partial_definition_in_base_tessaly, py::arg("partial_name"));
    vtx::def(m, "_find_partial_definition_in_project", "(partial_name)", nullptr, &find_partial_definition_in_project,
             py::arg("partial_name"));
    vtx::def(m, "_find_partial_definition", "(partial_name, glob)", nullptr, &find_partial_definition_in,
             py::arg("partial_name"), py::arg("glob"));
    vtx::def(m, "_is_global_assignment", "(tree, node)", nullptr, &is_global_assignment, py::arg("tree"),
             py::arg("node"));
    vtx::def(m, "_contains_partial_call", "(node, partial_name)", nullptr, &contains_partial_call, py::arg("node"),
             py::arg("partial_name"));
}
