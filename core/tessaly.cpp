// vantorix.core.tessaly: the configured fabkit, its frozen base copy, and the
// registration of the project's cells against the fabkit, the factory
// database and the model registry.
//
// Every module-level name (proxies, helpers, the cached accessors) is read
// from the module dict at call time, so replacing one in a test changes what
// the module does.

#include "support/vtx.hpp"

namespace {

namespace py = pybind11;

// Both FrozenTessaly hooks raise AttributeError with this same text, so setting and deleting an
// attribute on the frozen base fail alike.
constexpr const char* kFrozenMessage = "Frozen TESSALY cannot be modified.";

// The class of error cells, made once at import and kept for the process.
PyObject* error_cell_type = nullptr;

using vtx::compare;
using vtx::concat;
using vtx::contains;
using vtx::formatted;
using vtx::global;
using vtx::raise_text;
using vtx::to_list;
using vtx::truthy;

// A thread the interpreter ends at exit is unwound without the GIL through
// these frames: every object that lives across a call into Python is held in
// a Ref, calls take their arguments on the C stack, and no Python runs inside
// a catch block.
using vtx::logger;
using vtx::name;
using vtx::Ref;
using vtx::set_attr;
using vtx::set_item;
using vtx::str_of;
using vtx::text;

// fn(*args)
Ref<> call_with_list(py::handle fn, py::handle args) {
    // PyObject_Call takes positional arguments only as a tuple, so the list is copied into one; an
    // empty list calls fn with no arguments.
    Ref<> arguments = Ref<>::steal(PySequence_Tuple(args.ptr()));
    // No keyword arguments are passed, so fn(*args) is the whole call.
    return Ref<>::steal(PyObject_Call(fn.ptr(), arguments.ptr(), nullptr));
}

// ---------------------------------------------------------------------------
// Fabkit access
// ---------------------------------------------------------------------------

// logger().debug(<prefix><format(fabkit.name)>)
void log_fabkit(const char* prefix, py::handle fabkit) {
    // The logger and the fabkit's name are read on every call, and the message text is built
    // before debug is called.
    Ref<> log = logger();
    Ref<> fabkit_name = vtx::attr_of(fabkit, name<"name">());
    // formatted turns the name into text, so a name that is not a str still gives a message.
    Ref<py::str> shown = formatted(fabkit_name);
    Ref<py::str> message = concat(prefix, shown);
    vtx::call_method(log, name<"debug">(), {message.ptr()});
}

// get_base_tessaly runs first and its result is dropped. It builds the frozen base and also
// activates the configured fabkit, so the activate call below runs after anything the base build
// did, and the configured fabkit is the active one when this returns.
Ref<> get_tessaly() {
    Ref<> get_base = global("get_base_tessaly");
    vtx::call(get_base);
    Ref<> get = global("_get_tessaly");
    // _get_tessaly is the def_cached binding of build_tessaly registered at import.
    Ref<> tessaly = vtx::call(get);
    vtx::call_method(tessaly, name<"activate">());
    log_fabkit("Activated TESSALY: ", tessaly);
    return tessaly;
}

// Returns the configured fabkit when the project is a TESSALY. Otherwise it makes a second build,
// copies it if needed, freezes its top-level containers, swaps its class to FrozenTessaly and
// reactivates the configured fabkit.
Ref<> get_base_tessaly() {
    Ref<> get = global("_get_tessaly");
    Ref<> tessaly = vtx::call(get);
    Ref<> settings = global("settings");
    Ref<> is_a_tessaly = vtx::call_method(settings, name<"is_a_tessaly">());
    // A project that is itself a TESSALY has no separate base. The configured fabkit comes back
    // unfrozen and is not activated again here.
    if (truthy(is_a_tessaly)) return tessaly;

    Ref<> get_again = global("_get_tessaly");
    // __wrapped__ is the undecorated builder behind _get_tessaly, so calling it gives a build
    // apart from the one _get_tessaly returned.
    Ref<> build = vtx::attr_of(get_again, name<"__wrapped__">());
    Ref<> base = vtx::call(build);
    // If the builder hands back the very object already configured, it is shallow-copied, so the
    // class swap and attribute rewrite below never reach the configured fabkit.
    if (base.is(tessaly)) {
        Ref<> copy = global("copy");
        base = vtx::call(copy, {tessaly.ptr()});
    }

    // Only the top level is frozen: what lies inside the values stays as it is.
    Ref<py::dict> attrs = py::dict(vtx::attr_of(base, name<"__dict__">()));
    // The frozen values are gathered in a separate dict and written back in one update. Example:
    // {'layers': {...}, 'names': [a, b], 'n': 3} becomes {'layers': frozendict({...}), 'names':
    // (a, b), 'n': 3}.
    Ref<py::dict> frozen_attrs = Ref<py::dict>();
    Ref<py::list> items = vtx::items_of(attrs);
    for (auto item : items) {
        auto [key, value] = vtx::unpack2(item);
        // PyDict_Check also accepts dict subclasses, so those are frozen into a frozendict too.
        if (PyDict_Check(value.ptr())) {
            // Read from the module dict for each dict value, like every module-level name here.
            Ref<> frozendict = global("frozendict");
            Ref<> frozen = vtx::call(frozendict, {value.ptr()});
            set_item(frozen_attrs, key, frozen);
        } else if (PyList_Check(value.ptr())) {
            // A list becomes a tuple of the same items; the items themselves are not copied or
            // frozen.
            Ref<> frozen = Ref<>::steal(PySequence_Tuple(value.ptr()));
            set_item(frozen_attrs, key, frozen);
        } else {
            set_item(frozen_attrs, key, value);
        }
    }
    // Written straight into the instance dict: no hook of the fabkit class runs.
    vtx::call_method(attrs, name<"update">(), {frozen_attrs.ptr()});
    // The class is swapped after every other write to the base. Once its class is FrozenTessaly,
    // every setattr through it raises, including an assignment to __class__.
    Ref<> frozen_class = global("FrozenTessaly");
    set_attr(base, name<"__class__">(), frozen_class);

    // Reactivating here undoes any activation the second build performed, so callers keep the
    // configured fabkit active.
    vtx::call_method(tessaly, name<"activate">());
    log_fabkit("Froze base TESSALY: ", base);
    return base;
}

// importlib.reload(module)
Ref<> reloaded(py::handle importlib, py::handle module) {
    return vtx::call_method(importlib, name<"reload">(), {module.ptr()});
}

// A generic name (generic or gtessaly, in any case) selects one of two library modules, unless the
// project itself has one of those names. Otherwise the named module is imported, reloaded if
// already loaded, and its TESSALY, or that of its reloaded .tessaly submodule, is returned.
Ref<> build_tessaly() {
    Ref<> settings = global("settings");
    Ref<> import_name = vtx::call_method(settings, vtx::name<"get_tessaly_name">());
    Ref<> project_name = vtx::call_method(settings, name<"get_project_name">());
    Ref<> submod = py::none();

    Ref<> importlib = global("importlib");
    Ref<> sys = global("sys");
    Ref<> modules = vtx::attr_of(sys, name<"modules">());
    // Example: with the TESSALY name 'GTessaly' and the project 'myproj', 'gtessaly' is generic
    // and 'myproj' is not, so the library path is taken. With the project 'generic', the name is
    // imported as given.
    Ref<py::tuple> generic_tessalys = vtx::tuple_of("generic", "gtessaly");

    Ref<> lowered = vtx::call_method(import_name, name<"lower">());
    bool generic = contains(generic_tessalys, lowered);
    if (generic) {
        Ref<> project_lowered = vtx::call_method(project_name, name<"lower">());
        // A project whose own name is generic builds its fabkit from its own module rather than
        // from the library.
        generic = !contains(generic_tessalys, project_lowered);
    }
    if (generic) {
        Ref<> lowered_again = vtx::call_method(import_name, name<"lower">());
        Ref<> generic_text = text("generic");
        // Only the exact lowered text 'generic' picks brelvane.generic_tech; 'gtessaly' picks
        // brelvane.gtessaly.
        Ref<> lib_name = compare(lowered_again, generic_text, Py_EQ) ? text("brelvane.generic_tech")
                                                                     : text("brelvane.gtessaly");
        // This is checked before import_module, which itself puts the module into sys.modules.
        // Only a module loaded by an earlier run is reloaded, so its current source is executed
        // again.
        bool needs_reload = contains(modules, lib_name);
        Ref<> module = vtx::call_method(importlib, name<"import_module">(), {lib_name.ptr()});
        if (needs_reload) module = reloaded(importlib, module);
        // The undecorated builder: a new generic fabkit on every run.
        Ref<> builder = vtx::attr_of(module, name<"get_generic_tessaly">());
        Ref<> undecorated = vtx::attr_of(builder, name<"__wrapped__">());
        return vtx::call(undecorated);
    }

    // Same rule as the generic branch: reload only what sys.modules already held before this
    // import.
    bool needs_reload = contains(modules, import_name);
    Ref<> module = vtx::call_method(importlib, name<"import_module">(), {import_name.ptr()});
    if (needs_reload) {
        module = reloaded(importlib, module);
        Ref<> suffix = text(".tessaly");
        // String concatenation: 'myfab' gives 'myfab.tessaly'.
        Ref<> submod_name = Ref<>::steal(PyNumber_Add(import_name.ptr(), suffix.ptr()));
        // The submodule is reloaded only when it is already registered. On a first import, or when
        // it is absent, submod stays None.
        if (contains(modules, submod_name)) {
            Ref<> registered = vtx::item(modules, submod_name);
            submod = reloaded(importlib, registered);
        }
    }
    bool module_has = vtx::hasattr(module, name<"TESSALY">());
    // hasattr on None is false, so without a reloaded submodule only the package counts.
    bool submod_has = vtx::hasattr(submod, name<"TESSALY">());
    if (!module_has && !submod_has) {
        Ref<py::str> shown = formatted(import_name);
        Ref<py::str> message = concat("Module '", shown, "' does not expose a TESSALY in its __init__.py.");
        raise_text(PyExc_ImportError, message);
    }
    // When both expose TESSALY, the reloaded submodule's object wins over the package's.
    return vtx::attr_of(submod_has ? submod : module, name<"TESSALY">());
}

// The argument must be a str, but it never chooses the fabkit: the configured name is always used.
// The DeprecationWarning is always issued, and it names both values only when they differ.
Ref<> activate_tessaly_by_name(py::handle name) {
    vtx::check_str(name, "name");
    Ref<> settings = global("settings");
    Ref<> tessaly_name = vtx::call_method(settings, vtx::name<"get_tessaly_name">());
    Ref<py::str> extra_msg = text("");
    // compare with Py_EQ, so names that compare equal as strings add no extra text.
    if (!compare(tessaly_name, name, Py_EQ))
        extra_msg = concat("The given 'name' argument '", formatted(name), "' will be ignored. Using '",
                           formatted(tessaly_name), "' instead (as configured in 'pyproject.toml').");
    Ref<py::str> message = concat("activate_tessaly_by_name is deprecated, use get_tessaly() instead. ", extra_msg);
    vtx::warn(PyExc_DeprecationWarning, message);
    Ref<> get_tessaly = global("get_tessaly");
    // Looked up in the module dict, so a replaced get_tessaly is the one that runs.
    return vtx::call(get_tessaly);
}

// FrozenTessaly's two methods.
void frozen_setattr(py::handle /*self*/, py::handle name, py::handle /*value*/) {
    // The name is checked first, so a non-str name fails that check rather than raising the frozen
    // error.
    vtx::check_str(name, "name");
    vtx::raise(PyExc_AttributeError, kFrozenMessage);
}

void frozen_delattr(py::handle /*self*/, py::handle name) {
    // Same as frozen_setattr: any str name raises, whether the attribute exists or not.
    vtx::check_str(name, "name");
    vtx::raise(PyExc_AttributeError, kFrozenMessage);
}

// ---------------------------------------------------------------------------
// Error cells, import failures and cell lookup
// ---------------------------------------------------------------------------

Ref<> error_cell_call(py::handle self, const py::args&, const py::kwargs&) {
    // _error is read from the instance on every call, whatever the arguments, and raised.
    // Replacing it in the instance dict changes what is raised.
    Ref<> error = vtx::attr_of(self, name<"_error">());
    vtx::raise_object(error);
}

// Builds one ErrorCell instance that stands in for a function that could not be imported. It
// carries the given name and module, annotations and a signature matching def f(*args: Any,
// **kwargs: Any) -> Component, and raises its stored error when called.
Ref<> error_cell(py::handle funcname, py::handle modname, py::handle given_error) {
    vtx::check_str(funcname, "funcname");
    vtx::check_str(modname, "modname");
    Ref<> error = Ref<>::borrow(given_error.ptr());
    // A str error is wrapped in RuntimeError; any other value is stored as given.
    if (PyUnicode_Check(error.ptr())) error = vtx::call(PyExc_RuntimeError, {error.ptr()});

    // error_cell_type is the ErrorCell class set at the end of module init. Each call makes a new
    // instance, and the attributes are set on that instance, not on the class.
    Ref<> cell = vtx::call(error_cell_type);
    Ref<py::dict> attrs = py::dict(vtx::attr_of(cell, name<"__dict__">()));
    set_item(attrs, name<"_error">(), error);
    set_item(attrs, name<"__name__">(), funcname);
    set_item(attrs, name<"__qualname__">(), funcname);
    set_item(attrs, name<"__module__">(), modname);
    Ref<> any = global("Any");
    Ref<> bv = global("bv");
    Ref<> component = vtx::attr_of(bv, name<"Component">());
    Ref<py::dict> annotations = Ref<py::dict>();
    // The resulting annotations are {'args': Any, 'kwargs': Any, 'return': Component}, read
    // through the module's Any and bv names at call time.
    set_item(annotations, name<"args">(), any);
    set_item(annotations, name<"kwargs">(), any);
    set_item(annotations, name<"return">(), component);
    set_item(attrs, name<"__annotations__">(), annotations);
    // What inspect.signature reports, as for `def f(*args: Any, **kwargs: Any) -> Component`.
    Ref<> inspect = vtx::import("inspect");
    Ref<> parameter = vtx::attr_of(inspect, name<"Parameter">());
    Ref<py::list> parameters = Ref<py::list>();
    Ref<> var_positional = vtx::attr_of(parameter, name<"VAR_POSITIONAL">());
    // inspect.Parameter takes the name and kind positionally; annotation is keyword-only there,
    // hence kwnames.
    parameters.append(
        vtx::call(parameter, {name<"args">(), var_positional.ptr(), any.ptr()}, vtx::kwnames<"annotation">()));
    Ref<> var_keyword = vtx::attr_of(parameter, name<"VAR_KEYWORD">());
    parameters.append(
        vtx::call(parameter, {name<"kwargs">(), var_keyword.ptr(), any.ptr()}, vtx::kwnames<"annotation">()));
    Ref<> signature = vtx::attr_of(inspect, name<"Signature">());
    // In inspect.Signature, return_annotation is keyword-only, while the parameter list goes in
    // positionally.
    Ref<> made = vtx::call(signature, {parameters.ptr(), component.ptr()}, vtx::kwnames<"return_annotation">());
    set_item(attrs, name<"__signature__">(), made);
    return cell;
}

// errors maps each failed path to a (modname, error) pair. For every cell name tied to that path,
// one error cell and one ERROR record are made. The result is (error cells by name, error records
// by name), and both are empty when errors is.
Ref<py::tuple> handle_import_errors(py::handle static_records, py::handle errors) {
    vtx::check_dict(static_records, "static_records");
    vtx::check_dict(errors, "errors");
    Ref<py::dict> error_cells = Ref<py::dict>();
    Ref<py::dict> error_records = Ref<py::dict>();

    // Only failed files need the records grouped by source; a registration
    // without failures skips the walk over every record.
    Ref<py::dict> by_source = Ref<py::dict>();
    if (py::len(errors) > 0) {
        Ref<> record_values = vtx::call_method(static_records, name<"values">());
        Ref<py::list> records = to_list(record_values);
        for (auto record : records) {
            Ref<> source = vtx::call_method(record, name<"absolute_source">());
            Ref<py::list> fresh = Ref<py::list>();
            // setdefault groups records by absolute source. Example: records r1 and r2 from
            // /p/a.py give {/p/a.py: [r1, r2]}.
            Ref<> group = vtx::call_method(by_source, name<"setdefault">(), {source.ptr(), fresh.ptr()});
            vtx::call_method(group, name<"append">(), {record.ptr()});
        }
    }

    Ref<py::list> items = vtx::items_of(errors);
    for (auto item : items) {
        // Each entry is a path with its (modname, error) pair; modname becomes the error cell's
        // __module__.
        auto [path, pair] = vtx::unpack2(item);
        auto [modname, error] = vtx::unpack2(pair);
        {
            Ref<> log = logger();
            Ref<> path_name = vtx::attr_of(path, name<"name">());
            Ref<py::str> shown_name = formatted(path_name);
            Ref<py::str> shown_error = formatted(error);
            // path.name is the file name alone. For /p/cells.py the warning reads 'cells.py: '
            // followed by the formatted error.
            Ref<py::str> message = concat(shown_name, ": ", shown_error);
            vtx::call_method(log, name<"warning">(), {message.ptr()});
        }

        // A file the scan cannot read (or no Python file at all) gives no names.
        Ref<py::list> names;
        Ref<> unreadable;
        // Only errors that vtx counts as exceptions are held; anything else is rethrown. The
        // caught error is just stored, because no Python may run inside the catch block.
        try {
            Ref<> imports = global("imports");
            Ref<> found = vtx::call_method(imports, name<"get_cells_from_regex">(), {path.ptr()});
            names = to_list(found);
        } catch (py::error_already_set& e) {
            if (!vtx::is_exception(e)) throw;
            unreadable = vtx::error_of(e);
        }
        // A failed scan leaves names unset, so it becomes an empty list here, outside the catch
        // block.
        if (unreadable) names = Ref<py::list>();
        // Names the static records give for this file are appended after the scanned names;
        // duplicates are skipped below.
        if (vtx::contains(by_source, path)) {
            Ref<> group = vtx::item(by_source, path);
            Ref<> records = vtx::iterate(group);
            while (Ref<> record = vtx::next_item(records)) names.append(vtx::attr_of(record, name<"name">()));
        }

        // seen acts as an ordered set. A name found both by the scan and in the records gets one
        // cell, at its first position.
        Ref<py::dict> seen = Ref<py::dict>();
        // A single str(error) serves as the message for every record of this file.
        Ref<> message = str_of(error);
        for (auto cell_name : names) {
            if (contains(seen, cell_name)) continue;
            set_item(seen, cell_name, Py_None);
            Ref<> make_error_cell = global("_error_cell");
            Ref<> cell = vtx::call(make_error_cell, {cell_name.ptr(), modname.ptr(), error.ptr()});
            set_item(error_cells, cell_name, cell);
            Ref<> record;
            // A known record is deep-copied before being marked ERROR, so the stored record is
            // untouched here. register_cells later merges the copy over it.
            if (contains(static_records, cell_name)) {
                Ref<> deepcopy = global("deepcopy");
                Ref<> stored = vtx::item(static_records, cell_name);
                record = vtx::call(deepcopy, {stored.ptr()});
                Ref<> status = text("ERROR");
                set_attr(record, name<"status">(), status);
                set_attr(record, name<"message">(), message);
            } else {
                Ref<> models = global("m");
                Ref<> source = str_of(path);
                Ref<> status = text("ERROR");
                Ref<> factory_record = vtx::attr_of(models, name<"FactoryRecord">());
                record = vtx::call(factory_record, {cell_name.ptr(), source.ptr(), status.ptr(), message.ptr()},
                                   vtx::kwnames<"name", "source", "status", "message">());
            }
            set_item(error_records, cell_name, record);
        }
    }
    return vtx::tuple_of(error_cells, error_records);
}

// Marks a record as failed, logs why and hands back the error cell that takes
// its place.
Ref<> fail_record(py::handle cell_name, py::handle record, py::handle path, py::handle message, PyObject* error_type) {
    Ref<> status = text("ERROR");
    set_attr(record, name<"status">(), status);
    set_attr(record, name<"message">(), message);
    // The message is read back from the record, so the log line, the raised error and the record
    // all hold the value the record stored.
    Ref<> stored = vtx::attr_of(record, name<"message">());
    Ref<> log = logger();
    vtx::call_method(log, name<"warning">(), {stored.ptr()});
    Ref<> error = vtx::call(error_type, {stored.ptr()});
    Ref<> make_error_cell = global("_error_cell");
    Ref<> path_name = vtx::attr_of(path, name<"name">());
    // The error cell's module is the file name alone (path.name), not a dotted module name.
    return vtx::call(make_error_cell, {cell_name.ptr(), path_name.ptr(), error.ptr()});
}

// Only records whose status equals 'UNKNOWN' are looked up, so the ERROR records merged in by
// register_cells are skipped. Each looked-up name maps to the module's attribute of that name, or
// to an error cell when the module or the attribute is missing.
Ref<py::dict> find_cells(py::handle static_records, py::handle modules) {
    vtx::check_dict(static_records, "static_records");
    vtx::check_dict(modules, "modules");
    Ref<py::dict> new_cells = Ref<py::dict>();
    Ref<> unknown = text("UNKNOWN");
    Ref<py::list> items = vtx::items_of(static_records);
    for (auto item : items) {
        auto [cell_name, record] = vtx::unpack2(item);
        Ref<> status = vtx::attr_of(record, name<"status">());
        if (compare(status, unknown, Py_NE)) continue;
        Ref<> path = vtx::call_method(record, name<"absolute_source">());
        Ref<> mod = vtx::call_method(modules, name<"get">(), {path.ptr()});
        if (mod.is_none()) {
            // One more try; later records of the same file find what it imported.
            Ref<py::list> retry = Ref<py::list>();
            retry.append(path);
            Ref<> imports = global("imports");
            // This is a single-path import without reload, with all three arguments passed by
            // keyword. Its failures are dropped, because a module still missing is reported just
            // below as ModuleNotFoundError.
            Ref<> result = vtx::call_method(imports, name<"import_modules">(), {retry.ptr(), Py_False, Py_False},
                                            vtx::kwnames<"paths", "reload", "from_project">());
            auto [imported, failures] = vtx::unpack2(result);
            (void)failures;
            // The caller's modules dict is updated in place, so the caller also sees the retried
            // module.
            vtx::call_method(modules, name<"update">(), {imported.ptr()});
            mod = vtx::call_method(imported, name<"get">(), {path.ptr()});
        }
        if (mod.is_none()) {
            Ref<> record_name = vtx::attr_of(record, name<"name">());
            Ref<py::str> shown_name = formatted(record_name);
            Ref<py::str> shown_path = formatted(path);
            Ref<py::str> message = concat("Module for cell '", shown_name, "' with path ", shown_path, " not found.");
            Ref<> cell = fail_record(cell_name, record, path, message, PyExc_ModuleNotFoundError);
            set_item(new_cells, cell_name, cell);
            continue;
        }
        // None is the default here, so an attribute that exists but is None is also reported as
        // not found.
        Ref<> cell = vtx::getattr_or(mod, cell_name, Py_None);
        if (cell.is_none()) {
            Ref<> record_name = vtx::attr_of(record, name<"name">());
            Ref<py::str> shown_name = formatted(record_name);
            Ref<py::str> shown_path = formatted(path);
            Ref<py::str> message = concat("Cell '", shown_name, "' not found in '", shown_path, "'.");
            Ref<> failed = fail_record(cell_name, record, path, message, PyExc_ImportError);
            set_item(new_cells, cell_name, failed);
            continue;
        }
        set_item(new_cells, cell_name, cell);
    }
    return new_cells;
}

// ---------------------------------------------------------------------------
// Registration driver and its private steps
// ---------------------------------------------------------------------------

Ref<py::list> sort_paths(py::handle paths) {
    // Each path is resolved, and the resolved Path objects are returned, not the inputs. Example:
    // /a/b/c.py, /a/z.py, /a/y.py sort to /a/y.py, /a/z.py, /a/b/c.py, since three parts come
    // before four and equal lengths fall back to text order.
    Ref<> make_path = global("Path");
    struct Entry {
        Py_ssize_t parts;
        Py_ssize_t length;
        // The resolved text and its length are kept so that the comparator uses only stored
        // numbers and PyUnicode_Compare on str, and no Python code runs during the sort.
        Ref<> text;
        Ref<> path;
    };
    std::vector<Entry> entries;
    Ref<> each = vtx::iterate(paths);
    while (Ref<> p = vtx::next_item(each)) {
        Ref<> made = vtx::call(make_path, {p.ptr()});
        Ref<> resolved = vtx::call_method(made, name<"resolve">());
        Ref<> resolved_text = str_of(resolved);
        Ref<> parts = vtx::attr_of(resolved, name<"parts">());
        // PyUnicode_GET_LENGTH counts code points, not bytes.
        entries.push_back({static_cast<Py_ssize_t>(py::len(parts)), PyUnicode_GET_LENGTH(resolved_text.ptr()),
                           std::move(resolved_text), std::move(resolved)});
    }
    // Fewer components first, then shorter texts, then the texts themselves.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.parts != b.parts) return a.parts < b.parts;
        if (a.length != b.length) return a.length < b.length;
        // The same resolved path given twice compares equal, so both entries stay, in input order.
        return PyUnicode_Compare(a.text.ptr(), b.text.ptr()) < 0;
    });
    Ref<py::list> result = Ref<py::list>();
    for (auto& entry : entries) result.append(entry.path);
    return result;
}

// Returns two dicts keyed by source: the imported modules and the import failures. Only sources of
// the static records are imported, further limited to paths when paths is not empty.
Ref<py::tuple> import_modules(py::handle static_records, py::handle paths, py::handle reload) {
    vtx::check_dict(static_records, "static_records");
    vtx::check_list(paths, "paths");
    bool do_reload = truthy(reload);

    // Each source once, in record order.
    Ref<py::dict> unique = Ref<py::dict>();
    Ref<> record_values = vtx::call_method(static_records, name<"values">());
    Ref<py::list> records = to_list(record_values);
    for (auto record : records) {
        Ref<> source = vtx::call_method(record, name<"absolute_source">());
        set_item(unique, source, Py_None);
    }
    Ref<py::list> sources = Ref<py::list>();
    // An empty paths list means no filter. Example: records from a.py, b.py, a.py with paths
    // [b.py] leave sources [b.py].
    bool filter = py::len(paths) > 0;
    Ref<> each = vtx::iterate(unique);
    while (Ref<> source = vtx::next_item(each)) {
        if (!filter || contains(paths, source)) sources.append(source);
    }

    Ref<py::dict> module_map = Ref<py::dict>();
    Ref<py::dict> error_map = Ref<py::dict>();
    // Nothing left to import: the importer would take an empty list as a
    // request for the whole pics directory, whose results are dropped anyway.
    if (sources.empty()) return vtx::tuple_of(module_map, error_map);

    Ref<> imports = global("imports");
    Ref<> sort = global("_sort_paths");
    // The import runs in _sort_paths order, shallower paths first, but the results below are
    // collected in record order.
    Ref<> sorted_sources = vtx::call(sort, {sources.ptr()});
    Ref<> result = vtx::call_method(imports, name<"import_modules">(),
                                    {sorted_sources.ptr(), do_reload ? Py_True : Py_False, Py_False},
                                    vtx::kwnames<"paths", "reload", "from_project">());
    auto [imported, failures] = vtx::unpack2(result);
    // Only requested sources are kept, and a falsy module or failure entry is left out of the
    // maps.
    for (auto source : sources) {
        Ref<> module = vtx::call_method(imported, name<"get">(), {source.ptr()});
        if (truthy(module)) set_item(module_map, source, module);
    }
    for (auto source : sources) {
        Ref<> failure = vtx::call_method(failures, name<"get">(), {source.ptr()});
        if (truthy(failure)) set_item(error_map, source, failure);
    }
    return vtx::tuple_of(module_map, error_map);
}

// log.info(<prefix><str(names)>)
void log_names(py::handle log, const char* prefix, py::handle names) {
    Ref<> shown = str_of(names);
    Ref<py::str> message = concat(prefix, shown);
    vtx::call_method(log, name<"info">(), {message.ptr()});
}

// Returns (records to write, sorted by name; names to remove, sorted). A new name is always
// written. A common name is written when its source changed, when its file is among paths, or when
// it still differs from the stored record after taking over the stored status and message.
Ref<py::tuple> get_database_updates(py::handle static_records, py::handle present_records, py::handle paths) {
    vtx::check_dict(static_records, "static_records");
    vtx::check_dict(present_records, "present_records");
    vtx::check_list(paths, "paths");
    Ref<> log = logger();
    // Nothing can be among no paths: the source is looked up only when there are some.
    Ref<py::list> filter_paths = Ref<py::list>::borrow(paths.ptr());

    Ref<py::list> new_names = Ref<py::list>();
    Ref<py::list> common_names = Ref<py::list>();
    Ref<> each = vtx::iterate(static_records);
    while (Ref<> record_name = vtx::next_item(each)) {
        // A name is common when it is both in the static records and among the stored ones.
        if (contains(present_records, record_name))
            common_names.append(record_name);
        else
            new_names.append(record_name);
    }
    log_names(log, "new factories: ", vtx::sorted_list(new_names));

    Ref<py::list> to_add = Ref<py::list>();
    for (auto record_name : new_names) to_add.append(vtx::item(static_records, record_name));

    Ref<py::list> updated_names = Ref<py::list>();
    for (auto record_name : common_names) {
        Ref<> record = vtx::item(static_records, record_name);
        Ref<> present = vtx::item(present_records, record_name);
        bool updated;
        Ref<> source = vtx::attr_of(record, name<"source">());
        Ref<> present_source = vtx::attr_of(present, name<"source">());
        if (compare(source, present_source, Py_NE)) {
            updated = true;
        } else if (!filter_paths.empty() &&
                   contains(filter_paths, vtx::call_method(record, name<"absolute_source">()))) {
            updated = true;
        } else {
            // The stored status and message win when nothing else changed.
            set_attr(record, name<"status">(), vtx::attr_of(present, name<"status">()));
            set_attr(record, name<"message">(), vtx::attr_of(present, name<"message">()));
            updated = compare(record, present, Py_NE);
        }
        if (updated) {
            to_add.append(record);
            updated_names.append(vtx::attr_of(record, name<"name">()));
        }
    }
    log_names(log, "updated factories: ", vtx::sorted_list(updated_names));

    // With a paths filter, register_cells passes only the stored factories of those names and
    // sources, so stored factories outside them are never listed for removal.
    Ref<py::list> removed = Ref<py::list>();
    Ref<> each_present = vtx::iterate(present_records);
    while (Ref<> record_name = vtx::next_item(each_present)) {
        if (!contains(static_records, record_name)) removed.append(record_name);
    }
    Ref<py::list> removed_sorted = vtx::sorted_list(removed);
    log_names(log, "removed factories: ", removed_sorted);

    Ref<> operator_module = vtx::import("operator");
    Ref<> attrgetter = vtx::attr_of(operator_module, name<"attrgetter">());
    Ref<> by_name = vtx::call(attrgetter, {name<"name">()});
    Ref<> builtins = vtx::import("builtins");
    Ref<> sorted = vtx::attr_of(builtins, name<"sorted">());
    // sorted(to_add, key=attrgetter('name')) interleaves new and updated records by their name
    // attribute.
    Ref<> records = vtx::call(sorted, {to_add.ptr(), by_name.ptr()}, vtx::kwnames<"key">());
    return vtx::tuple_of(records, removed_sorted);
}

// Handles every name that is both in tessaly.containers and in tessaly.cells by deleting one of
// the two entries. A missing or empty __module__ loses, then a module under the project package
// ('<project>.' prefix) is kept, and otherwise the cell is kept.
void clean_containers_also_in_cells(py::handle tessaly) {
    Ref<> settings = global("settings");
    Ref<> project_name = vtx::call_method(settings, name<"get_project_name">());
    Ref<py::str> shown = formatted(project_name);
    Ref<py::str> prefix = concat(shown, ".");
    Ref<> all_containers = vtx::attr_of(tessaly, name<"containers">());
    Ref<py::list> names = to_list(all_containers);
    for (auto cell_name : names) {
        // containers and cells are read again for each name, so each test sees the deletions made
        // for earlier names.
        Ref<> containers = vtx::attr_of(tessaly, name<"containers">());
        Ref<> cells = vtx::attr_of(tessaly, name<"cells">());
        if (!contains(cells, cell_name)) continue;
        Ref<> container = vtx::item(containers, cell_name);
        Ref<> cell = vtx::item(cells, cell_name);
        // The same object under both names keeps the container entry and drops the cell.
        if (container.is(cell)) {
            vtx::call_method(cells, name<"__delitem__">(), {cell_name.ptr()});
            continue;
        }
        Ref<> container_module = vtx::getattr_or(container, "__module__", Py_None);
        Ref<> cell_module = vtx::getattr_or(cell, "__module__", Py_None);
        if (!truthy(container_module)) {
            vtx::call_method(containers, name<"__delitem__">(), {cell_name.ptr()});
        } else if (!truthy(cell_module)) {
            vtx::call_method(cells, name<"__delitem__">(), {cell_name.ptr()});
        } else if (truthy(vtx::call_method(container_module, name<"startswith">(), {prefix.ptr()}))) {
            vtx::call_method(cells, name<"__delitem__">(), {cell_name.ptr()});
        } else if (truthy(vtx::call_method(cell_module, name<"startswith">(), {prefix.ptr()}))) {
            vtx::call_method(containers, name<"__delitem__">(), {cell_name.ptr()});
        } else if (contains(containers, cell_name) && contains(cells, cell_name)) {
            vtx::call_method(containers, name<"__delitem__">(), {cell_name.ptr()});
        }
    }
}

// Lexical test: is `path` inside the project package?
bool is_project_source(py::handle path, py::handle project_path) {
    // Only a ValueError, which relative_to raises for a path outside project_path, means outside.
    // The error is stored and dropped outside the catch block; any other error propagates.
    Ref<> outside;
    try {
        vtx::call_method(path, name<"relative_to">(), {project_path.ptr()});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        outside = vtx::error_of(e);
    }
    return !outside;
}

Ref<py::dict> filter_records_for_non_tessaly_project(py::handle static_records, py::handle base_tessaly) {
    vtx::check_dict(static_records, "static_records");
    Ref<> settings = global("settings");
    Ref<> project_dir = vtx::call_method(settings, name<"get_project_dir">());
    Ref<> project_name = vtx::call_method(settings, name<"get_project_name">());
    // The / operator joins the two, e.g. Path('/work') / 'proj' gives /work/proj.
    Ref<> project_path = Ref<>::steal(PyNumber_TrueDivide(project_dir.ptr(), project_name.ptr()));
    Ref<> sys = global("sys");
    Ref<> version = vtx::attr_of(sys, name<"version_info">());
    Ref<py::tuple> walk_up_version = vtx::tuple_of(3, 12);
    // version_info compares as a tuple: (3, 12, 1, ...) >= (3, 12) is true.
    bool has_walk_up = compare(version, walk_up_version, Py_GE);

    Ref<py::dict> result = Ref<py::dict>();
    Ref<py::list> items = vtx::items_of(static_records);
    for (auto item : items) {
        auto [cell_name, record] = vtx::unpack2(item);
        Ref<> source = vtx::call_method(record, name<"absolute_source">());
        bool in_project = is_project_source(source, project_path);
        // base_tessaly.cells is read again for each record.
        Ref<> base_cells = vtx::attr_of(base_tessaly, name<"cells">());
        bool base_cell = contains(base_cells, cell_name);
        if (in_project || base_cell) {
            set_item(result, cell_name, record);
            continue;
        }
        Ref<> found;
        Ref<> ignored = vtx::call_method(record, name<"absolute_ignored_sources_list">());
        Ref<> each_ignored = vtx::iterate(ignored);
        // The first ignored source inside the project wins, and the search stops there.
        while (Ref<> other = vtx::next_item(each_ignored)) {
            if (is_project_source(other, project_path)) {
                found = std::move(other);
                break;
            }
        }
        if (!found) continue;

        // Relative to the project directory, so the text starts with the
        // project name. (Before 3.12 relative_to cannot walk up, and a source
        // inside the project package never needs to.)
        Ref<> relative = has_walk_up ? vtx::call_method(found, name<"relative_to">(), {project_dir.ptr(), Py_True},
                                                        vtx::kwnames<"walk_up">())
                                     : vtx::call_method(found, name<"relative_to">(), {project_dir.ptr()});
        // Example: with the project dir /work and the found source /work/proj/cells/a.py, the new
        // source is 'proj/cells/a.py' on POSIX. Only ignored-source texts equal to it are dropped;
        // the rest keep their order.
        Ref<> new_source = str_of(relative);
        Ref<py::list> remaining = Ref<py::list>();
        Ref<> ignored_texts = vtx::call_method(record, name<"ignored_sources_list">());
        Ref<> each_text = vtx::iterate(ignored_texts);
        while (Ref<> ignored_text = vtx::next_item(each_text)) {
            if (compare(ignored_text, new_source, Py_NE)) remaining.append(ignored_text);
        }
        Ref<py::dict> update = Ref<py::dict>();
        set_item(update, name<"source">(), new_source);
        Ref<> json = global("json");
        // ignored_sources is stored as JSON text of the remaining list, e.g. '["proj/b.py"]'.
        Ref<> dumped = vtx::call_method(json, name<"dumps">(), {remaining.ptr()});
        set_item(update, name<"ignored_sources">(), dumped);
        Ref<> tessaly_type = text("tessaly");
        set_item(update, name<"tessaly_type">(), tessaly_type);
        // model_copy(update=...) returns a new record, and the record stored in static_records
        // stays as it was.
        Ref<> copied = vtx::call_method(record, name<"model_copy">(), {update.ptr()}, vtx::kwnames<"update">());
        set_item(result, cell_name, copied);
    }
    return result;
}

// The order matters: static records are collected and filtered, modules are imported, import
// failures become error records, and cells are found and put into the fabkit. Then the stored
// factories are compared and the database updated, models are registered on reload, and duplicate
// containers are cleaned. Returns (names added or updated, names removed).
Ref<py::tuple> register_cells(py::handle paths, py::handle reload) {
    bool do_reload = truthy(reload);
    Ref<py::list> path_list = to_list(paths);

    Ref<> get_fabkit = global("get_tessaly");
    // get_tessaly also builds the base; get_base_tessaly is called again here for the filter
    // below.
    Ref<> tessaly = vtx::call(get_fabkit);
    Ref<> get_base_fabkit = global("get_base_tessaly");
    Ref<> base_tessaly = vtx::call(get_base_fabkit);

    Ref<> tm = global("tm");
    Ref<> graph = vtx::call_method(tm, name<"create_tracemesh">());
    Ref<> static_records = vtx::call_method(tm, name<"get_static_records">(), {graph.ptr(), path_list.ptr()},
                                            vtx::kwnames<"paths">());
    Ref<> settings = global("settings");
    Ref<> is_a_tessaly = vtx::call_method(settings, name<"is_a_tessaly">());
    // Only a project that is not a TESSALY has its records filtered against the project package
    // and the base cells.
    if (!truthy(is_a_tessaly)) {
        Ref<> filter = global("_filter_records_for_non_tessaly_project");
        static_records = vtx::call(filter, {static_records.ptr(), base_tessaly.ptr()});
    }

    Ref<> import_all = global("_import_modules");
    // path_list goes positionally and reload by keyword, matching _import_modules' keyword-only
    // reload.
    Ref<> imported = vtx::call(import_all, {static_records.ptr(), path_list.ptr(), do_reload ? Py_True : Py_False},
                               vtx::kwnames<"reload">());
    auto [modules, errors] = vtx::unpack2(imported);
    Ref<> handle_errors = global("_handle_import_errors");
    Ref<> handled = vtx::call(handle_errors, {static_records.ptr(), errors.ptr()});
    auto [error_cells, error_records] = vtx::unpack2(handled);
    // The error records replace their static records before _find_cells, whose status check then
    // skips them.
    vtx::call_method(static_records, name<"update">(), {error_records.ptr()});
    Ref<> find = global("_find_cells");
    Ref<> cells = vtx::call(find, {static_records.ptr(), modules.ptr()});
    // An error cell wins over a function found under the same name.
    vtx::call_method(cells, name<"update">(), {error_cells.ptr()});

    Ref<py::dict> known = Ref<py::dict>();
    Ref<py::list> items = vtx::items_of(cells);
    for (auto item : items) {
        auto [cell_name, cell] = vtx::unpack2(item);
        // Only names with a static record, the merged error records included, go into
        // tessaly.cells.
        if (contains(static_records, cell_name)) set_item(known, cell_name, cell);
    }
    Ref<> tessaly_cells = vtx::attr_of(tessaly, name<"cells">());
    vtx::call_method(tessaly_cells, name<"update">(), {known.ptr()});

    Ref<> db = global("db");
    Ref<> present;
    if (!path_list.empty()) {
        // With no static records the by-name query is skipped and an empty dict stands in for it.
        if (truthy(static_records)) {
            Ref<> get_by_name = vtx::attr_of(db, name<"get_factories_by_name">());
            Ref<py::list> record_names = to_list(static_records);
            // call_with_list spreads the names as separate positional arguments.
            present = call_with_list(get_by_name, record_names);
        } else {
            present = Ref<py::dict>();
        }
        Ref<> get_by_source = vtx::attr_of(db, name<"get_factories_by_source">());
        // Stored factories are also fetched by the given sources, so a factory stored for one of
        // these files under a name no longer found can be removed.
        Ref<> by_source = call_with_list(get_by_source, path_list);
        Ref<py::list> missing = Ref<py::list>();
        Ref<> groups = vtx::call_method(by_source, name<"values">());
        Ref<> each_group = vtx::iterate(groups);
        while (Ref<> group = vtx::next_item(each_group)) {
            Ref<> each_name = vtx::iterate(group);
            while (Ref<> record_name = vtx::next_item(each_name)) {
                if (!contains(present, record_name)) missing.append(record_name);
            }
        }
        // Only names not fetched already cost a second by-name query, and its result is merged
        // into present.
        if (!missing.empty()) {
            Ref<> get_by_name = vtx::attr_of(db, name<"get_factories_by_name">());
            Ref<> found = call_with_list(get_by_name, missing);
            vtx::call_method(present, name<"update">(), {found.ptr()});
        }
    } else {
        // Without paths every stored factory is compared, so anything stored but no longer in
        // static_records is removed.
        present = vtx::call_method(db, name<"get_all_factories">());
    }

    Ref<> get_updates = global("_get_database_updates");
    Ref<> updates = vtx::call(get_updates, {static_records.ptr(), present.ptr(), path_list.ptr()});
    auto [to_add, to_remove] = vtx::unpack2(updates);
    // The database is updated before the removed names are dropped from tessaly.cells.
    vtx::call_method(db, name<"update_factories">(), {to_add.ptr(), to_remove.ptr()}, vtx::kwnames<"add", "remove">());
    Ref<> fabkit_cells = vtx::attr_of(tessaly, name<"cells">());
    Ref<> each_removed = vtx::iterate(to_remove);
    while (Ref<> removed_name = vtx::next_item(each_removed)) {
        // Removed names missing from tessaly.cells are skipped rather than deleted.
        if (contains(fabkit_cells, removed_name))
            vtx::call_method(fabkit_cells, name<"__delitem__">(), {removed_name.ptr()});
    }

    Ref<py::list> added_names = Ref<py::list>();
    Ref<> each_added = vtx::iterate(to_add);
    while (Ref<> record = vtx::next_item(each_added)) added_names.append(vtx::attr_of(record, name<"name">()));

    // register_models runs only when reloading, with the same tracemesh graph the static records
    // came from.
    if (do_reload) {
        Ref<> register_models = global("register_models");
        vtx::call(register_models, {graph.ptr(), Py_True}, vtx::kwnames<"reload">());
    }
    // The cleanup runs last, after tessaly.cells has taken its new cells and lost the removed
    // names.
    Ref<> clean = global("_clean_containers_also_in_cells");
    vtx::call(clean, {tessaly.ptr()});
    return vtx::tuple_of(added_names, to_remove);
}

// ---------------------------------------------------------------------------
// Docstrings
// ---------------------------------------------------------------------------

constexpr const char* kModuleDoc = "The configured TESSALY, its frozen base copy and the registration of cells.";

constexpr const char* kGetTessalyDoc =
    "Import a TESSALY by name.\n"
    "\n"
    "Returns:\n"
    "    The configured TESSALY, activated.\n"
    "\n"
    "Raises:\n"
    "    ImportError: If the specified TESSALY cannot be found.";

constexpr const char* kGetBaseTessalyDoc =
    "Get the base TESSALY, which is the generic TESSALY.\n"
    "\n"
    "Returns:\n"
    "    A second, frozen build of the configured TESSALY; the configured TESSALY\n"
    "    itself when the project is a TESSALY.";

constexpr const char* kRegisterCellsDoc =
    "Register TESSALY cells.\n"
    "\n"
    "Args:\n"
    "    paths: Paths to Python modules containing TESSALY cells.\n"
    "        If empty, it will import all modules.\n"
    "    reload: Whether to reload the modules we're importing from.\n"
    "\n"
    "Returns:\n"
    "    The names of the factories added or updated in the database, and the\n"
    "    names of the factories removed from it.";

constexpr const char* kActivateDoc =
    "Activate a TESSALY by name (deprecated).\n"
    "\n"
    "Args:\n"
    "    name: Name of the TESSALY to activate. (deprecated, will be ignored)\n"
    "\n"
    "Returns:\n"
    "    The configured TESSALY.";

constexpr const char* kErrorCellDoc = "A cell that raises the error that kept it from being imported.";

constexpr const char* kFrozenDoc = "A frozen TESSALY that prevents modification of its attributes.";

constexpr const char* kFilterDoc =
    "Keep the records of a project that is not a TESSALY.\n"
    "\n"
    "A record stays when its source lies in the project package or when its name\n"
    "is a cell of the base TESSALY. Any other record stays only when one of its\n"
    "ignored sources lies in the project package: it is then re-pointed to the\n"
    "first such source, relative to the project directory, with that source\n"
    "taken out of its ignored sources and its TESSALY type set to \"tessaly\".";

}  // namespace

// Every name that the helpers read from the module dict is set here before any bound function can
// be called.
VTX_MODULE(tessaly, m) {
    vtx::bind_module(m);
    m.doc() = kModuleDoc;

    m.attr("importlib") = vtx::import("importlib");
    m.attr("json") = vtx::import("json");
    m.attr("sys") = vtx::import("sys");
    m.attr("warnings") = vtx::import("warnings");
    m.attr("defaultdict") = vtx::from_import("collections", "defaultdict");
    Ref<> abc = vtx::import("collections.abc");
    m.attr("Callable") = abc.attr("Callable");
    m.attr("Iterable") = abc.attr("Iterable");
    Ref<> copy = vtx::import("copy");
    m.attr("copy") = copy.attr("copy");
    m.attr("deepcopy") = copy.attr("deepcopy");
    m.attr("cache") = vtx::from_import("functools", "cache");
    m.attr("Path") = vtx::from_import("pathlib", "Path");
    m.attr("ModuleType") = vtx::from_import("types", "ModuleType");
    Ref<> typing = vtx::import("typing");
    // A plain False, so code in this module that tests TYPE_CHECKING takes its runtime path.
    m.attr("TYPE_CHECKING") = false;
    m.attr("Any") = typing.attr("Any");
    m.attr("cast") = typing.attr("cast");

    m.attr("lazy_import") = vtx::from_import("vantorix.core.lazy", "lazy_import");
    // These are lazy imports; as the bv read below shows, a library is imported when an attribute
    // is first read.
    m.attr("m") = vtx::lazy_import("vantorix.models");
    m.attr("tm") = vtx::lazy_import("vantorix.core.tracemesh");
    m.attr("bv") = vtx::lazy_import("brelvane");
    m.attr("log") = vtx::lazy_import("vantorix.logger", "get_logger");
    m.attr("settings") = vtx::lazy_import("vantorix.settings");
    m.attr("frozendict") = vtx::lazy_import("frozendict", "frozendict");
    m.attr("imports") = vtx::lazy_import("vantorix.core.imports");
    m.attr("db") = vtx::lazy_import("vantorix.core.database");
    m.attr("register_models") = vtx::lazy_import("vantorix.core.models", "register_models");

    vtx::def(m, "get_tessaly", "()", kGetTessalyDoc, &get_tessaly);
    // get_base_tessaly is registered with def_cached and no docstring override beyond
    // kGetBaseTessalyDoc.
    vtx::def_cached(m, "get_base_tessaly", "()", kGetBaseTessalyDoc, std::nullopt, &get_base_tessaly);
    vtx::def(m, "register_cells", "(*, paths=(), reload=True)", kRegisterCellsDoc, &register_cells, py::kw_only(),
             py::arg("paths") = Ref<py::tuple>(), py::arg("reload") = true);
    vtx::def(m, "activate_tessaly_by_name", "(name)", kActivateDoc, &activate_tessaly_by_name, py::arg("name"));

    // Reading bv.Tessaly imports the component-layout library now.
    Ref<> layout_library = global("bv");
    // FrozenTessaly subclasses the Tessaly attribute of bv and must exist before get_base_tessaly
    // runs, which reads it from the module dict.
    Ref<> frozen = vtx::make_class("FrozenTessaly", vtx::tuple_of(vtx::attr<"Tessaly">(layout_library)), kFrozenDoc);
    vtx::add_method(frozen, "__setattr__", "(self, name, value)", &frozen_setattr, "", py::arg("name"),
                    py::arg("value"));
    vtx::add_method(frozen, "__delattr__", "(self, name)", &frozen_delattr, "", py::arg("name"));
    m.attr("FrozenTessaly") = frozen;

    // get_base_tessaly reaches the undecorated build_tessaly through this binding's __wrapped__.
    vtx::def_cached(m, "_get_tessaly", "()", nullptr, std::nullopt, &build_tessaly);
    vtx::def(m, "_sort_paths", "(paths)", nullptr, &sort_paths, py::arg("paths"));
    // Registered on the module so that handle_import_errors and fail_record, which read
    // _error_cell from the module dict, can be given a replacement in tests.
    vtx::def(m, "_error_cell", "(funcname, modname, error)", nullptr, &error_cell, py::arg("funcname"),
             py::arg("modname"), py::arg("error"));
    vtx::def(m, "_import_modules", "(static_records, paths, *, reload=True)", nullptr, &import_modules,
             py::arg("static_records"), py::arg("paths"), py::kw_only(), py::arg("reload") = true);
    vtx::def(m, "_handle_import_errors", "(static_records, errors)", nullptr, &handle_import_errors,
             py::arg("static_records"), py::arg("errors"));
    vtx::def(m, "_find_cells", "(static_records, modules)", nullptr, &find_cells, py::arg("static_records"),
             py::arg("modules"));
    vtx::def(m, "_get_database_updates", "(static_records, present_records, paths)", nullptr, &get_database_updates,
             py::arg("static_records"), py::arg("present_records"), py::arg("paths"));
    vtx::def(m, "_clean_containers_also_in_cells", "(tessaly)", nullptr, &clean_containers_also_in_cells,
             py::arg("tessaly"));
    vtx::def(m, "_filter_records_for_non_tessaly_project", "(static_records, base_tessaly)", kFilterDoc,
             &filter_records_for_non_tessaly_project, py::arg("static_records"), py::arg("base_tessaly"));

    // Error cells: instances carry their own name, module and annotations.
    Ref<> cell_class = vtx::make_class("ErrorCell", Ref<py::tuple>(), kErrorCellDoc);
    vtx::add_method(cell_class, "__call__", "(self, /, *args, **kwargs)", &error_cell_call);
    // Ownership passes to error_cell_type, which keeps the class for the process so that
    // error_cell can instantiate it.
    error_cell_type = cell_class.release().ptr();
}
