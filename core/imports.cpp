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

// A thread the interpreter ends at exit is unwound without the GIL through
// the importer's frames: every object that lives across a call into Python is
// held in a Ref, calls take their arguments on the C stack, and no Python runs
// inside a catch block.
using vtx::name;
using vtx::raise_from_error;
using vtx::Ref;
using vtx::repr_of;
using vtx::set_attr;
using vtx::set_item;
using vtx::str_of;
using vtx::text;

// Builds `Path(path).resolve()`, so the result is absolute and symlinks are followed. `Path` is
// looked up in the module's globals on every call.
Ref<> resolved_path(py::handle path) {
    Ref<> make_path = global("Path");
    Ref<> made = vtx::call(make_path, {path.ptr()});
    return vtx::call_method(made, name<"resolve">());
}

// Returns the live `sys.modules` dict itself, so `set_item` and `__delitem__` on the result
// register or unregister modules for the whole interpreter.
Ref<> sys_modules() {
    Ref<> sys = global("sys");
    return vtx::attr_of(sys, name<"modules">());
}

// The logger is fetched through the module-level `log` on every message rather than once. Its
// `debug` method gets the already-built text.
void debug(py::handle message) {
    Ref<> get_logger = global("log");
    Ref<> log = vtx::call(get_logger);
    vtx::call_method(log, name<"debug">(), {message.ptr()});
}

// Whether a registered module was loaded from `path` (already resolved). A
// module without `__file__` raises AttributeError, as attribute access would.
bool loaded_from(py::handle module, py::handle path) {
    // `__file__` goes through `str` and `resolve` before the comparison, so a relative or
    // symlinked `__file__` still matches the resolved `path` given by callers.
    Ref<> file_attribute = vtx::attr_of(module, name<"__file__">());
    Ref<> file = str_of(file_attribute);
    Ref<> resolved = resolved_path(file);
    return equal(resolved, path);
}

// `text.endswith(suffix)`
bool ends_with(py::handle text_object, const char* suffix) {
    // Plain `str.endswith`, so the `.pic.yml` test is case-sensitive.
    Ref<> tail = text(suffix);
    Ref<> found = vtx::call_method(text_object, name<"endswith">(), {tail.ptr()});
    return truthy(found);
}

// ---------------------------------------------------------------------------
// Module naming
// ---------------------------------------------------------------------------

struct Level {
    Ref<> name;     // dotted module name of this level
    Ref<> abspath;  // the directory or file it is imported from
};

// The dotted name of one level, from its path relative to the parent of the
// top package.
Ref<> level_name(py::handle relpath) {
    // For schematics the name takes two stems: `amp.pic.yml` gives stem `amp.pic`, then `amp`,
    // then `amp_picyml`. This is the same default name that `import_picyml` builds.
    Ref<> make_path = global("Path");
    Ref<> last;
    Ref<> relpath_text = str_of(relpath);
    if (ends_with(relpath_text, ".pic.yml")) {
        Ref<> stem = vtx::attr_of(relpath, name<"stem">());
        Ref<> made = vtx::call(make_path, {stem.ptr()});
        Ref<> inner_stem = vtx::attr_of(made, name<"stem">());
        Ref<> shown = str_of(inner_stem);
        last = concat(shown, "_picyml");
    } else {
        // A Python file loses its suffix here (`mod.py` gives `mod`), and a package directory
        // keeps its own name.
        last = vtx::attr_of(relpath, name<"stem">());
    }
    Ref<> parent = vtx::attr_of(relpath, name<"parent">());
    Ref<> parent_parts = vtx::attr_of(parent, name<"parts">());
    // The parts are copied into a list so the last name can be appended and popped without
    // touching the path's own tuple.
    Ref<py::list> parts = py::list(parent_parts);
    parts.append(last);
    Ref<> tail = vtx::item(parts, Py_ssize_t{-1});
    Ref<> init = text("__init__");
    Ref<> main = text("__main__");
    // A package's `__init__` or a `__main__` file takes its package's name: `top/sub/__init__.py`
    // gives parts `[top, sub, __init__]`, which becomes `top.sub`.
    if (equal(tail, init) || equal(tail, main)) vtx::call_method(parts, name<"pop">());
    Ref<> dot = text(".");
    return vtx::call_method(dot, name<"join">(), {parts.ptr()});
}

// The resolved start path and every level from the top package down to the
// file itself, with the name each level is imported under.
std::pair<Ref<>, std::vector<Level>> package_levels(py::handle path) {
    // Walks upward from the resolved path while the parent directory holds an `__init__.py`. The
    // stack collects the file first and the topmost package last.
    Ref<> start_path = resolved_path(path);
    std::vector<Ref<>> stack;
    Ref<> current = start_path;
    while (true) {
        Ref<> parent = vtx::attr_of(current, name<"parent">());
        // the file-system root is its own parent: stop there
        if (equal(parent, current)) break;
        Ref<> init = vtx::join_path(parent, name<"__init__.py">());
        Ref<> exists = vtx::call_method(init, name<"exists">());
        // The first parent that is not a package ends the walk. `current` is then the top package,
        // or the file itself when it sits in no package.
        if (!truthy(exists)) break;
        stack.push_back(current);
        current = std::move(parent);
    }
    // The top level is pushed here, after the loop, so the stack always holds at least one entry
    // and `back()` below is valid.
    stack.push_back(current);

    // Relative paths are taken from the directory above the top package. Example: for
    // `/a/top/sub/mod.py` with `__init__.py` in `top` and `sub` only, the base is `/a` and the
    // names are `top`, `top.sub` and `top.sub.mod`.
    Ref<> base = vtx::attr_of(stack.back(), name<"parent">());
    std::vector<Level> levels;
    levels.reserve(stack.size());
    // The stack is read in reverse so levels go from the top package down; `import_path` imports
    // them in this order, parents before children.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        Ref<> relative = vtx::call_method(*it, name<"relative_to">(), {base.ptr()});
        levels.push_back({level_name(relative), *it});
    }
    return {std::move(start_path), std::move(levels)};
}

// ---------------------------------------------------------------------------
// The importer
// ---------------------------------------------------------------------------

Ref<py::tuple> import_modules(py::handle reload, py::handle paths, py::handle from_project) {
    const bool do_reload = vtx::to_bool(reload);
    const bool project_only = vtx::to_bool(from_project);

    Ref<> settings = global("settings");
    // Settings are read at call time. A pics path that is not a directory stops the call before
    // any file is touched.
    Ref<> pics_dir = vtx::call_method(settings, name<"get_pics_dir">());
    Ref<> is_dir = vtx::call_method(pics_dir, name<"is_dir">());
    if (!truthy(is_dir)) {
        Ref<py::str> shown = formatted(pics_dir);
        Ref<py::str> message = concat("Given path should be a directory. Got: '", shown, "'.");
        raise_text(PyExc_NotADirectoryError, message);
    }

    Ref<> candidates = Ref<>::borrow(paths.ptr());
    // Falsy `paths` (the default empty tuple) means every `*.py` and `*.pic.yml` file found
    // recursively below the pics directory, chained into one iterator.
    if (!truthy(paths)) {
        Ref<> chain = global("chain");
        Ref<> python_files = vtx::call_method(pics_dir, name<"rglob">(), {name<"*.py">()});
        Ref<> schematics = vtx::call_method(pics_dir, name<"rglob">(), {name<"*.pic.yml">()});
        candidates = vtx::call(chain, {python_files.ptr(), schematics.ptr()});
    }

    std::vector<Ref<>> modules;
    // Maps each failed resolved path to a `(module name, exception)` tuple.
    Ref<py::dict> errors = Ref<py::dict>();
    Ref<> each = vtx::iterate(candidates);
    while (Ref<> candidate = vtx::next_item(each)) {
        // Each candidate is resolved first, so the `relative_to` test and the result dicts work on
        // absolute paths.
        Ref<> p = resolved_path(candidate);
        if (project_only) {
            Ref<> relative;
            Ref<> outside;
            // `relative_to` raises `ValueError` for a path outside the pics directory. Only that
            // error is caught; it is kept as a value so the decision runs outside the catch block.
            try {
                relative = vtx::call_method(p, name<"relative_to">(), {pics_dir.ptr()});
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                outside = vtx::error_of(e);
            }
            // Files outside the pics directory are skipped without a log message when
            // `from_project` is set.
            if (outside) continue;  // outside the pics directory
            // Settings are fetched again for each candidate, so the ignore list is always the
            // current one.
            Ref<> settings_now = global("settings");
            Ref<> all_settings = vtx::call_method(settings_now, name<"get_settings">());
            Ref<> ignore = vtx::item(all_settings, name<"ignore">());
            Ref<> relative_text = str_of(relative);
            // The ignore list is matched against the whole relative path as `str` renders it, for
            // example `sub/mod.py`; a bare file name matches only files directly in the pics
            // directory.
            if (contains(ignore, relative_text)) {
                Ref<> shown = str_of(p);
                Ref<py::str> message = concat("Skipping ignored path: ", shown);
                debug(message);
                continue;
            }
        }
        Ref<> module;
        Ref<> failure;
        // The import goes through the module-level `import_path`. Errors accepted by
        // `vtx::is_exception` are recorded and the loop continues; any other error propagates.
        try {
            Ref<> import_path = global("import_path");
            module = vtx::call(import_path, {p.ptr(), do_reload ? Py_True : Py_False}, vtx::kwnames<"reload">());
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
            failure = vtx::error_of(e);
        }
        if (failure) {
            Ref<> shown = str_of(p);
            Ref<py::str> message = concat("Failed to import module from ", shown);
            debug(message);
            Ref<> resolve_modname = global("resolve_modname");
            // The error entry records the dotted name `import_path` would have used for this file.
            Ref<> modname = vtx::call(resolve_modname, {p.ptr()});
            Ref<py::tuple> entry = vtx::tuple_of(modname, failure);
            set_item(errors, p, entry);
            continue;
        }
        Ref<> module_name = vtx::attr_of(module, name<"__name__">());
        Ref<py::str> shown_name = formatted(module_name);
        Ref<py::str> shown_path = formatted(p);
        Ref<py::str> message = concat("Imported module '", shown_name, "' from ", shown_path);
        debug(message);
        // Modules are kept in import order, which the stable sort below preserves among equal
        // keys.
        modules.push_back(std::move(module));
    }

    // Project package first, then by top-level name, depth and name length;
    // equal keys keep their import order.
    struct Keyed {
        // The group is 0 for modules whose top-level name equals the pics directory's name, and 1
        // for all others.
        int group;
        Ref<> top;
        Py_ssize_t depth;
        Py_ssize_t length;
        Ref<> module;
    };
    // Example: with pics directory `/x/myproj`, the module `myproj.cells` gets group 0 and
    // `other.cells` gets group 1.
    Ref<> project_stem = vtx::attr_of(pics_dir, name<"stem">());
    std::vector<Keyed> keyed;
    keyed.reserve(modules.size());
    for (auto& module : modules) {
        Ref<> module_name = vtx::attr_of(module, name<"__name__">());
        Ref<> dot = text(".");
        Ref<> split = vtx::call_method(module_name, name<"split">(), {dot.ptr()});
        Ref<py::list> parts = py::list(split);
        Ref<> top = vtx::item(parts, Py_ssize_t{0});
        // The depth is the number of dotted parts and the length is the full name's character
        // count.
        keyed.push_back({equal(project_stem, top) ? 0 : 1, top, static_cast<Py_ssize_t>(parts.size()),
                         static_cast<Py_ssize_t>(py::len(module_name)), module});
    }
    // Example: `myproj.a.b` and `myproj.cells` share group and top name, so depth 3 against 2 puts
    // `myproj.cells` first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.group != b.group) return a.group < b.group;
        // Top names are compared with Python's `<` only when they differ, so equal names fall
        // through to depth and length.
        if (!equal(a.top, b.top)) return compare(a.top, b.top, Py_LT);
        if (a.depth != b.depth) return a.depth < b.depth;
        return a.length < b.length;
    });

    // The result dict is filled in sorted order, which the dict keeps. A later module whose
    // `__file__` resolves to the same path replaces the earlier entry.
    Ref<py::dict> modules_dict = Ref<py::dict>();
    for (auto& k : keyed) {
        Ref<> file = vtx::attr_of(k.module, name<"__file__">());
        Ref<> resolved = resolved_path(file);
        set_item(modules_dict, resolved, k.module);
    }
    return vtx::tuple_of(modules_dict, errors);
}

Ref<> import_path(py::handle path, py::handle reload) {
    const bool do_reload = vtx::to_bool(reload);
    // The levels run from the top package down to the file; each is imported under its dotted
    // name.
    auto [start_path, levels] = package_levels(path);
    Ref<> module = py::none();
    for (auto& level : levels) {
        // Only the level at the start path itself is re-executed. Parent packages already in
        // `sys.modules` from the same file are reused.
        const bool needs_reload = do_reload && equal(level.abspath, start_path);
        Ref<> import_with_name = global("_import_path_with_name");
        // The call goes through the module-level `_import_path_with_name`. `module` ends as the
        // result for the deepest level, the file itself.
        module = vtx::call(import_with_name, {level.name.ptr(), level.abspath.ptr(), needs_reload ? Py_True : Py_False},
                           vtx::kwnames<"reload">());
    }
    // `package_levels` always yields at least one level, so `module` is still None here only when
    // the last call returned None.
    if (module.is_none()) {
        Ref<> shown = repr_of(start_path);
        Ref<py::str> message = concat("Could not import path ", shown);
        raise_text(PyExc_ImportError, message);
    }
    return module;
}

// Takes the deepest level's name, the same name `import_path` registers for this file. `back()` is
// safe because there is always at least one level.
Ref<> resolve_modname(py::handle path) { return package_levels(path).second.back().name; }

VTX_CATCHES_FORCED_UNWIND Ref<> import_path_with_name(py::handle module_name, py::handle given_path,
                                                      py::handle reload) {
    // A non-str `module_name` is rejected by `vtx::check_str`.
    vtx::check_str(module_name, "module_name");
    const bool do_reload = vtx::to_bool(reload);

    Ref<> path = resolved_path(given_path);
    Ref<> is_dir = vtx::call_method(path, name<"is_dir">());
    // A package directory is loaded through its `__init__.py`, so `__file__` and the cache check
    // use that file.
    if (truthy(is_dir)) path = vtx::join_path(path, name<"__init__.py">());
    Ref<> path_text = str_of(path);
    // Schematics are handed to `import_picyml` under the same name and reload flag.
    if (ends_with(path_text, ".pic.yml")) {
        Ref<> import_picyml = global("import_picyml");
        return vtx::call(import_picyml, {path.ptr(), module_name.ptr(), do_reload ? Py_True : Py_False},
                         vtx::kwnames<"module_name", "reload">());
    }

    Ref<> modules = sys_modules();
    // A registered module is reused only when it came from this very file. A same-named module
    // from another file is replaced, and one without `__file__` makes `loaded_from` raise
    // `AttributeError`.
    if (!do_reload && contains(modules, module_name)) {
        Ref<> registered = vtx::item(modules, module_name);
        if (loaded_from(registered, path)) return registered;
    }

    Ref<> importlib = global("importlib");
    Ref<> util = vtx::attr_of(importlib, name<"util">());
    Ref<> spec = vtx::call_method(util, name<"spec_from_file_location">(), {module_name.ptr(), path.ptr()});
    if (spec.is_none()) {
        Ref<> shown_name = repr_of(module_name);
        Ref<> shown_path = repr_of(path);
        Ref<py::str> message = concat("Could not find a module specification for ", shown_name, " at ", shown_path);
        raise_text(PyExc_ImportError, message);
    }
    if (vtx::attr_of(spec, name<"loader">()).is_none()) {
        Ref<> shown_name = repr_of(module_name);
        Ref<> shown_path = repr_of(path);
        Ref<py::str> message = concat("Could not find a loader specification for ", shown_name, " at ", shown_path);
        raise_text(PyExc_ModuleNotFoundError, message);
    }
    // `module_from_spec` only creates the module object; its body runs below through
    // `exec_module`.
    Ref<> module = vtx::call_method(util, name<"module_from_spec">(), {spec.ptr()});

    // The module must be importable by name while its body runs (data classes,
    // postponed annotations, self-imports). If the body fails, whatever was
    // registered before comes back.
    const bool had_previous = contains(modules, module_name);
    Ref<> previous = had_previous ? vtx::item(modules, module_name) : Ref<>();
    // The new module is registered before its body runs, so code in the body that imports this
    // name finds the module being built.
    set_item(modules, module_name, module);
    Ref<> failure;
    try {
        Ref<> loader = vtx::attr_of(spec, name<"loader">());
        Ref<> exec_module = vtx::attr_of(loader, name<"exec_module">());
        // A thread the interpreter ends at exit is most likely ended in a
        // module body; it stops here, holding everything, and waits for the
        // process end, so that no frame above releases anything without the GIL.
        vtx::call(exec_module, {module.ptr()});
    } catch (abi::__forced_unwind&) {
        vtx::wait_for_process_end();
    } catch (...) {
        // Any other error is kept as a value, so the registry is repaired outside the catch block.
        failure = vtx::current_error();
    }
    // On failure the previous entry is restored, or the partial module is removed, and then the
    // original error is raised again.
    if (failure) {
        if (had_previous) {
            set_item(modules, module_name, previous);
        } else if (contains(modules, module_name)) {
            vtx::call_method(modules, name<"__delitem__">(), {module_name.ptr()});
        }
        vtx::reraise(failure);
    }

    // These attributes are set after the body runs. `__file__` becomes the resolved path's text,
    // so a later `loaded_from` check on this module matches.
    set_attr(module, name<"__spec__">(), spec);
    Ref<> loader = vtx::attr_of(spec, name<"loader">());
    set_attr(module, name<"__loader__">(), loader);
    Ref<> file = str_of(path);
    set_attr(module, name<"__file__">(), file);
    Ref<> package = vtx::attr_of(spec, name<"parent">());
    set_attr(module, name<"__package__">(), package);
    // The module is stored again so the entry is this module object, even if its body replaced its
    // own `sys.modules` entry.
    set_item(modules, module_name, module);
    return module;
}

// ---------------------------------------------------------------------------
// Schematics
// ---------------------------------------------------------------------------

// Builds the component of one schematic; a YAML constructor error means the
// netlist itself is malformed, which users read as a syntax error.
Ref<> build_schematic(py::handle path) {
    // Errors from `bv.read.from_yaml` are captured as values so the `yaml` lookup and the re-raise
    // happen outside the catch block.
    Ref<> failure;
    try {
        Ref<> bv = global("bv");
        Ref<> read = vtx::attr_of(bv, name<"read">());
        return vtx::call_method(read, name<"from_yaml">(), {path.ptr()});
    } catch (py::error_already_set& e) {
        failure = vtx::error_of(e);
    }
    // `yaml` is a lazy module global, touched here only after a failure.
    Ref<> yaml = global("yaml");
    Ref<> constructor = vtx::attr_of(yaml, name<"constructor">());
    Ref<> constructor_error = vtx::attr_of(constructor, name<"ConstructorError">());
    // Only `ConstructorError` is turned into a `SyntaxError` with this message; any other error is
    // raised unchanged.
    if (vtx::matches(failure, constructor_error.ptr()))
        raise_from_error(failure, PyExc_SyntaxError, "Syntax error in YAML netlist.");
    vtx::reraise(failure);
}

// The schematic's factory: a callable without parameters that carries the
// schematic's names, so the cell decorator sees them. A builtin function
// cannot take a name, module or docstring of its own, so the C++ body is
// wrapped in a functools.partial, whose instance dict can.
Ref<> schematic_factory(py::handle path, py::handle factory_name, py::handle module_name, py::handle doc) {
    // The builtin takes no parameters and owns its own reference to `path`, so each call rebuilds
    // the schematic from the file.
    Ref<> body = vtx::local_function("func", Ref<>::borrow(factory_name.ptr()), "()", nullptr,
                                     [path = Ref<>::borrow(path.ptr())]() { return build_schematic(path); });
    Ref<> functools = vtx::import("functools");
    Ref<> partial = vtx::attr_of(functools, name<"partial">());
    // The partial binds no arguments, so calling it calls the builtin with none. Its instance dict
    // takes the name, module and docstring set below.
    Ref<> func = vtx::call(partial, {body.ptr()});
    set_attr(func, name<"__module__">(), module_name);
    set_attr(func, name<"__doc__">(), doc);
    set_attr(func, name<"__name__">(), factory_name);
    set_attr(func, name<"__qualname__">(), factory_name);
    Ref<> bv = global("bv");
    Ref<> component = vtx::attr_of(bv, name<"Component">());
    Ref<py::dict> annotations = Ref<py::dict>();
    set_item(annotations, name<"return">(), component);
    // The return annotation and the signature both name `bv.Component`, so `inspect` reports a
    // parameterless callable returning `Component`.
    set_attr(func, name<"__annotations__">(), annotations);
    Ref<> inspect = vtx::import("inspect");
    Ref<> signature = vtx::attr_of(inspect, name<"Signature">());
    Ref<> made = vtx::call(signature, {component.ptr()}, vtx::kwnames<"return_annotation">());
    set_attr(func, name<"__signature__">(), made);
    return func;
}

Ref<> import_picyml(py::handle given_path, py::handle module_name, py::handle reload) {
    // Here `module_name` may be None as well as a str.
    vtx::check_str(module_name, "module_name", /*allow_none=*/true);
    const bool do_reload = vtx::to_bool(reload);

    Ref<> path = resolved_path(given_path);
    Ref<> make_path = global("Path");
    // Two stems again: `/d/amp.pic.yml` gives the schematic name `amp`.
    Ref<> stem = vtx::attr_of(path, name<"stem">());
    Ref<> made = vtx::call(make_path, {stem.ptr()});
    Ref<> schematic_name = vtx::attr_of(made, name<"stem">());
    // None or an empty string falls back to the default name; `amp` becomes `amp_picyml`.
    Ref<> modname = (!module_name.is_none() && py::len(module_name) > 0) ? Ref<>::borrow(module_name.ptr())
                                                                         : Ref<>(concat(schematic_name, "_picyml"));

    // Two schematics of one name in different folders must not share a module.
    Ref<> modules = sys_modules();
    // Same reuse rule as for Python files: a registered module counts only if its `__file__`
    // resolves to this file.
    if (!do_reload && contains(modules, modname)) {
        Ref<> registered = vtx::item(modules, modname);
        if (loaded_from(registered, path)) return registered;
    }

    // The schematic's full text becomes both the module docstring and the factory's `__doc__`.
    Ref<> doc = vtx::call_method(path, name<"read_text">());
    Ref<> module_type = global("ModuleType");
    Ref<> module = vtx::call(module_type, {modname.ptr(), doc.ptr()});
    Ref<> file = str_of(path);
    // `__file__` holds the resolved path's text, so the `loaded_from` check above matches on the
    // next import.
    set_attr(module, name<"__file__">(), file);
    Ref<> registered_name = vtx::attr_of(module, name<"__name__">());
    Ref<> func = schematic_factory(path, schematic_name, registered_name, doc);
    Ref<> bv = global("bv");
    Ref<> cell = vtx::attr_of(bv, name<"cell">());
    // The factory is passed through `bv.cell` and stored on the module under the schematic name,
    // for example `module.amp`.
    Ref<> decorated = vtx::call(cell, {func.ptr()});
    set_attr(module, schematic_name, decorated);
    Ref<> final_name = vtx::attr_of(module, name<"__name__">());
    // The module is registered under its own `__name__`, which `ModuleType` took from `modname`.
    set_item(modules, final_name, module);
    return module;
}

// ---------------------------------------------------------------------------
// Cell names from source text
// ---------------------------------------------------------------------------

Ref<py::list> get_cells_from_regex(py::handle path) {
    Ref<> suffix = vtx::attr_of(path, name<"suffix">());
    Ref<> python_suffix = text(".py");
    // Only the exact suffix `.py` is accepted; any other suffix raises `ValueError` before the
    // file is read.
    if (compare(suffix, python_suffix, Py_NE)) {
        Ref<> shown = repr_of(path);
        Ref<py::str> message = concat("Expected a Python file, got ", shown);
        raise_text(PyExc_ValueError, message);
    }
    // Goes through the module-level `_find_decorator_lines`, which yields 1-based line numbers.
    Ref<> find_lines = global("_find_decorator_lines");
    Ref<> decorator_lines = vtx::call(find_lines, {path.ptr()});
    Ref<> source = vtx::call_method(path, name<"read_text">());
    Ref<> split = vtx::call_method(source, name<"splitlines">());
    Ref<py::list> lines = py::list(split);
    Ref<> extract = global("_extract_function_name");
    Ref<py::list> cells = Ref<py::list>();
    Ref<> each = vtx::iterate(decorator_lines);
    while (Ref<> number = vtx::next_item(each)) {
        // a decorator on the last line has no definition after it
        Ref<> count = Ref<>::steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(py::len(lines))));
        if (compare(number, count, Py_LT)) {
            Ref<> line = vtx::item(lines, number);
            cells.append(vtx::call(extract, {line.ptr()}));
        } else {
            cells.append(text(""));
        }
    }
    Ref<> path_name = vtx::attr_of(path, name<"name">());
    Ref<> shown_name = str_of(path_name);
    Ref<> shown_cells = str_of(cells);
    Ref<py::str> message = concat(shown_name, ": found cells with regex: ", shown_cells);
    debug(message);
    return cells;
}

Ref<py::list> find_decorator_lines(py::handle path) {
    Ref<> re = global("re");
    // Matches a line whose first non-blank character is `@` and which contains `cell` anywhere
    // after it, for example `    @bv.cell(check=False)`.
    Ref<> expression = text(R"(^\s*@.*cell.*)");
    Ref<> pattern = vtx::call_method(re, name<"compile">(), {expression.ptr()});
    Ref<> source = vtx::call_method(path, name<"read_text">());
    Ref<> lines = vtx::call_method(source, name<"splitlines">());
    Ref<> match = vtx::attr_of(pattern, name<"match">());
    Ref<py::list> numbers = Ref<py::list>();
    Py_ssize_t i = 0;
    Ref<> each = vtx::iterate(lines);
    while (Ref<> line = vtx::next_item(each)) {
        Ref<> found = vtx::call(match, {line.ptr()});
        // `i` counts from 0, so `i + 1` stores the 1-based line number that `get_cells_from_regex`
        // relies on.
        if (!found.is_none()) numbers.append(Ref<>::steal(PyLong_FromSsize_t(i + 1)));
        ++i;
    }
    return numbers;
}

Ref<> extract_function_name(py::handle def_line) {
    vtx::check_str(def_line, "def_line");
    Ref<> re = global("re");
    // Anchored at the line start: an indented `def` or an `async def` yields an empty string, not
    // a name.
    Ref<> expression = text(R"(^def\s+(\w+))");
    Ref<> pattern = vtx::call_method(re, name<"compile">(), {expression.ptr()});
    Ref<> found = vtx::call_method(pattern, name<"match">(), {def_line.ptr()});
    if (found.is_none()) return text("");
    Ref<> group = Ref<>::steal(PyLong_FromLong(1));
    return vtx::call_method(found, name<"group">(), {group.ptr()});
}

// ---------------------------------------------------------------------------
// Partial-definition search
// ---------------------------------------------------------------------------

Ref<> find_partial_definition(py::handle partial_name) {
    vtx::check_str(partial_name, "partial_name");
    // The base library is searched first; the project is searched only when that returns None.
    Ref<> in_base_tessaly = global("_find_partial_definition_in_base_tessaly");
    Ref<> definition = vtx::call(in_base_tessaly, {partial_name.ptr()});
    if (!definition.is_none()) return definition;
    Ref<> in_project = global("_find_partial_definition_in_project");
    return vtx::call(in_project, {partial_name.ptr()});
}

// `path.rglob("*.py")`
Ref<> python_files_under(py::handle path) { return vtx::call_method(path, name<"rglob">(), {name<"*.py">()}); }

Ref<> find_partial_definition_in_base_tessaly(py::handle partial_name) {
    Ref<> settings = global("settings");
    // The base library is searched only when a module of that name is already in `sys.modules`.
    // Otherwise the empty tuple is passed as the glob and the result is None.
    Ref<> tessaly_name = vtx::call_method(settings, name<"get_tessaly_name">());
    Ref<> modules = sys_modules();
    Ref<> glob = Ref<py::tuple>();
    if (contains(modules, tessaly_name)) {
        Ref<> module = vtx::item(modules, tessaly_name);
        // A missing, None or empty `__file__` also leaves the empty tuple.
        Ref<> file = vtx::getattr_or(module, "__file__", Py_None);
        if (!file.is_none() && truthy(file)) {
            Ref<> path_type = global("Path");
            Ref<> path = vtx::call(path_type, {file.ptr()});
            Ref<> resolved = vtx::call_method(path, name<"resolve">());
            Ref<> parent = vtx::attr_of(resolved, name<"parent">());
            // Every `.py` file below the directory holding the module's file is searched.
            glob = python_files_under(parent);
        }
    }
    Ref<> find = global("_find_partial_definition");
    return vtx::call(find, {partial_name.ptr(), glob.ptr()});
}

Ref<> find_partial_definition_in_project(py::handle partial_name) {
    Ref<> settings = global("settings");
    Ref<> pics_dir = vtx::call_method(settings, name<"get_pics_dir">());
    // The whole project is scanned recursively from the resolved pics directory.
    Ref<> resolved = vtx::call_method(pics_dir, name<"resolve">());
    Ref<> glob = python_files_under(resolved);
    Ref<> find = global("_find_partial_definition");
    return vtx::call(find, {partial_name.ptr(), glob.ptr()});
}

// Whether one file defines the partial at module level.
bool defines_partial(py::handle file, py::handle partial_name) {
    // Each file is read and parsed in full, and `ast.walk` visits every node in it, nested ones
    // included.
    Ref<> ast = global("ast");
    Ref<> source = vtx::call_method(file, name<"read_text">());
    Ref<> tree = vtx::call_method(ast, name<"parse">(), {source.ptr()});
    Ref<> assign_type = vtx::attr_of(ast, name<"Assign">());
    Ref<> nodes = vtx::call_method(ast, name<"walk">(), {tree.ptr()});
    Ref<> each = vtx::iterate(nodes);
    while (Ref<> node = vtx::next_item(each)) {
        // Only plain `Assign` nodes are checked; annotated assignments (`AnnAssign`) never match.
        if (!vtx::is_instance(node, assign_type) || !vtx::hasattr(node, "lineno")) continue;
        Ref<> is_global_assignment = global("_is_global_assignment");
        // Both checks go through module globals: the assignment must sit at module level and call
        // `partial` for this name.
        if (!truthy(vtx::call(is_global_assignment, {tree.ptr(), node.ptr()}))) continue;
        Ref<> contains_partial_call = global("_contains_partial_call");
        if (truthy(vtx::call(contains_partial_call, {node.ptr(), partial_name.ptr()}))) return true;
    }
    return false;
}

// Files are checked in the order the glob yields them, and the first file that defines the name is
// returned.
Ref<> find_partial_definition_in(py::handle partial_name, py::handle glob) {
    Ref<> files = vtx::iterate(glob);
    while (Ref<> file = vtx::next_item(files)) {
        bool found = false;
        // `vtx::error_from` turns a Python error from the check into a value, so the checks below
        // run outside any catch.
        Ref<> error = vtx::error_from([&] { found = defines_partial(file, partial_name); });
        if (found) return file;
        // unreadable, undecodable and unparsable files are passed over
        if (error && !vtx::matches(error, PyExc_UnicodeDecodeError) && !vtx::matches(error, PyExc_OSError) &&
            !vtx::matches(error, PyExc_SyntaxError))
            vtx::reraise(error);
    }
    return vtx::none();
}

// A statement counts only if it is one of the module body's own statements, compared by identity.
// Assignments inside functions, classes or `if` blocks are not in `body` and give false.
bool is_global_assignment(py::handle tree, py::handle node) {
    Ref<> ast = global("ast");
    Ref<> module_type = vtx::attr_of(ast, name<"Module">());
    if (!vtx::is_instance(tree, module_type)) return false;
    Ref<> body = vtx::attr_of(tree, name<"body">());
    if (!PyList_Check(body.ptr())) return false;
    for (py::handle statement : body) {
        if (statement.is(node)) return true;
    }
    return false;
}

// Whether `value.<attribute>` equals the text "partial" (or `partial_name`).
bool attribute_equals(py::handle value, PyObject* attribute, py::handle expected) {
    // Uses `==` on the attribute's value, so for example `node.id == "partial"`.
    Ref<> found = vtx::attr_of(value, attribute);
    return equal(found, expected);
}

// An assignment `<name> = partial(...)` or `<name> = <module>.partial(...)`,
// one of whose plain-name targets is the partial's name.
bool contains_partial_call(py::handle node, py::handle partial_name) {
    // A non-str `partial_name` is rejected before the tree is looked at.
    vtx::check_str(partial_name, "partial_name");
    Ref<> ast = global("ast");
    Ref<> value = vtx::getattr_or(node, "value", Py_None);
    Ref<> call_type = vtx::attr_of(ast, name<"Call">());
    // A node without `value`, or whose value is not a call, cannot define a partial.
    if (!vtx::is_instance(value, call_type)) return false;
    Ref<> func = vtx::attr_of(value, name<"func">());
    Ref<> name_type = vtx::attr_of(ast, name<"Name">());
    // Accepts a bare `partial(...)` call, whatever `partial` was imported from.
    bool calls_partial = vtx::is_instance(func, name_type) && attribute_equals(func, name<"id">(), name<"partial">());
    if (!calls_partial) {
        Ref<> attribute_type = vtx::attr_of(ast, name<"Attribute">());
        // Also accepts `x.partial(...)` for any object `x`, for example `functools.partial(...)`.
        calls_partial = vtx::is_instance(func, attribute_type) &&
                        attribute_equals(func, name<"attr">(), name<"partial">());
    }
    if (!calls_partial) return false;
    Ref<py::tuple> no_targets;
    // A node without `targets` checks against an empty tuple and gives false.
    Ref<> targets = vtx::getattr_or(node, "targets", no_targets);
    Ref<> each = vtx::iterate(targets);
    while (Ref<> target = vtx::next_item(each)) {
        // Only plain-name targets count: `a = b = partial(f)` matches `a` and `b`, while `x.a =
        // partial(f)` or tuple targets never match.
        if (vtx::is_instance(target, name_type) && attribute_equals(target, name<"id">(), partial_name)) return true;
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

// The functions above look these names up in the module's globals at call time, so rebinding one
// on the module changes their behaviour.
VTX_MODULE(imports, m) {
    vtx::bind_module(m);

    m.attr("ast") = vtx::import("ast");
    Ref<> importlib = vtx::import("importlib");
    // Importing the submodule makes `importlib.util` available as an attribute of the `importlib`
    // stored below.
    vtx::import("importlib.util");
    m.attr("importlib") = importlib;
    m.attr("re") = vtx::import("re");
    m.attr("sys") = vtx::import("sys");
    m.attr("Iterable") = vtx::from_import("collections.abc", "Iterable");
    m.attr("cache") = vtx::from_import("functools", "cache");
    m.attr("chain") = vtx::from_import("itertools", "chain");
    m.attr("Path") = vtx::from_import("pathlib", "Path");
    m.attr("ModuleType") = vtx::from_import("types", "ModuleType");
    m.attr("TYPE_CHECKING") = vtx::from_import("typing", "TYPE_CHECKING");

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    // These four are created through `vtx::lazy_import`.
    m.attr("yaml") = vtx::lazy_import("yaml");
    m.attr("bv") = vtx::lazy_import("brelvane");
    m.attr("log") = vtx::lazy_import("vantorix.logger", "get_logger");
    m.attr("settings") = vtx::lazy_import("vantorix.settings");

    vtx::def(m, "import_modules", "(*, reload=False, paths=(), from_project=True)", kImportModulesDoc, &import_modules,
             py::kw_only(), py::arg("reload") = false, py::arg("paths") = Ref<py::tuple>(),
             py::arg("from_project") = true);
    vtx::def(m, "import_path", "(path, *, reload=False)", kImportPathDoc, &import_path, py::arg("path"), py::kw_only(),
             py::arg("reload") = false);
    vtx::def(m, "resolve_modname", "(path)", kResolveModnameDoc, &resolve_modname, py::arg("path"));
    // `import_path` reaches this function through its global name `_import_path_with_name`.
    vtx::def(m, "_import_path_with_name", "(module_name, path, *, reload=False)", nullptr, &import_path_with_name,
             py::arg("module_name"), py::arg("path"), py::kw_only(), py::arg("reload") = false);
    vtx::def(m, "import_picyml", "(path, module_name=None, *, reload=False)", kImportPicymlDoc, &import_picyml,
             py::arg("path"), py::arg("module_name") = vtx::none(), py::kw_only(), py::arg("reload") = false);

    vtx::def(m, "get_cells_from_regex", "(path)", kGetCellsDoc, &get_cells_from_regex, py::arg("path"));
    vtx::def(m, "_find_decorator_lines", "(path)", nullptr, &find_decorator_lines, py::arg("path"));
    vtx::def(m, "_extract_function_name", "(def_line)", nullptr, &extract_function_name, py::arg("def_line"));

    vtx::def(m, "find_partial_definition", "(partial_name)", kFindPartialDoc, &find_partial_definition,
             py::arg("partial_name"));
    // The base-library search is the only function here registered through `vtx::def_cached`.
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
